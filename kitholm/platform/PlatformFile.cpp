/*
 * Wraps the Linux file calls for callers that hold GBK paths. Public functions convert the path
 * once with NativePath and then work on UTF-8 names through the internal helpers. Replacing a
 * file's content follows one pattern: write a temporary beside the target, sync it, rename it over
 * the target, then sync the folder. WriteTemporaryFor, SyncFile, RenameReplace and SyncFolderOf
 * offer those steps singly for batches, and the RemoveTemporaries functions clear away what
 * interrupted writes left behind.
 */
#include "platform/PlatformFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CodePage.h"

namespace kitholm {
namespace {

// Stored with release and loaded with acquire, so a thread that sees the hook also sees what was
// set up before it was installed.
std::atomic<SyncHook> g_pfnSyncHook{nullptr};

std::string ParentOf(const std::string& native);

// Runs before the sync itself, on the descriptor about to be synced; no hook means no call.
void RunSyncHook(int fd) {
    if (SyncHook pfnHook = g_pfnSyncHook.load(std::memory_order_acquire)) pfnHook(fd);
}

bool SyncNative(int fd) {
    RunSyncHook(fd);
    return ::fsync(fd) == 0;
}

// A rename or new name lives in the folder, so syncing the file alone would not make it durable.
bool SyncNativeFolderOf(const std::string& native) {
    int dfd = ::open(ParentOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const bool ok = SyncNative(dfd);
    ::close(dfd);
    return ok;
}

// write may take only part of the data, so the loop goes on from where it stopped. On false, an
// unknown part has been written.
bool WriteAll(int fd, const char* p, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives the current folder.
std::string ParentOf(const std::string& native) {
    size_t pos = native.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return native.substr(0, pos);
}

// A unique temporary name beside `native`: ".tmp<pid>_<n>" added.
std::string TempNameFor(const std::string& native) {
    // The counter separates threads and calls within a process, and the process id separates
    // processes.
    static unsigned s_counter = 0;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp%d_%u", static_cast<int>(::getpid()),
                  __atomic_add_fetch(&s_counter, 1, __ATOMIC_RELAXED));
    return native + suffix;
}

// Removes whatever holds the name and creates a new file, so nothing is written through an old
// link or into a file others have open. `flags` must carry the access mode. A folder under that
// name makes unlinkat fail, and so the call.
int CreateFreshNative(int dirFd, const char* name, int flags, mode_t mode) {
    // A few rounds: something may take the name again between the two calls.
    for (int i = 0; i < 3; ++i) {
        if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) return -1;
        const int fd = ::openat(dirFd, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Copies native `from` to a temporary file beside native `to` and renames it into place.
bool CopyNative(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return false;
    }
    // The temporary sits in the target's folder because rename cannot cross file systems.
    std::string tmp = TempNameFor(to);
    // Carries over the permission bits only, and the process umask still applies.
    int out = CreateFreshNative(AT_FDCWD, tmp.c_str(), O_WRONLY, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // Synced before the rename, so that after a crash the target name does not stand for content
    // that never reached the disk.
    if (ok && !SyncNative(out)) ok = false;
    // close can report a write error that came late, so it counts as a failure of the copy.
    if (::close(out) != 0) ok = false;
    ::close(in);
    if (ok && ::rename(tmp.c_str(), to.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Writes `data` to a fresh temporary beside native `target` and answers its
// native name, empty on failure (errno kept, the temporary removed). ASync:
// on the disk before it returns; else only handed to the disk.
std::string WriteTemporaryNative(const std::string& target, const void* data, size_t len,
                                 bool sync) {
    std::string tmp = TempNameFor(target);
    const int fd = CreateFreshNative(AT_FDCWD, tmp.c_str(), O_WRONLY, 0644);
    if (fd < 0) return std::string();
    bool ok = WriteAll(fd, static_cast<const char*>(data), len);
    if (ok && sync)
        ok = SyncNative(fd);
    else if (ok)
        // Starts the write-back at once: the caller's later syncs of a whole
        // batch then mostly find their data on the disk already.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        // unlink may change errno, and the caller is to see the error of the write.
        const int error = errno;
        ::unlink(tmp.c_str());
        errno = error;
        return std::string();
    }
    return tmp;
}

// What TempNameFor puts after a name's ".tmp": digits, one '_', digits.
bool IsTemporaryTail(std::string_view tail) {
    // "12_3" passes; "12_" has no second number, and "1_2_3" fails because the part after the
    // first bar still holds a '_'.
    const size_t nBar = tail.find('_');
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return nBar != std::string_view::npos && digits(tail.substr(0, nBar)) &&
           digits(tail.substr(nBar + 1));
}

// Removes the entries of native `folder` that `isTemporary` picks; answers how many went.
template <class F>
int RemoveEntriesOf(const std::string& folder, F isTemporary) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    // Names are read first: removing while listing may skip an entry.
    std::vector<std::string> left;
    // The predicate sees native UTF-8 names, including "." and "..".
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (isTemporary(name)) left.emplace_back(name);
    }
    int nRemoved = 0;
    // Removal goes through the open folder, so it stays in the folder that was listed even if its
    // path changes. Without AT_REMOVEDIR, subfolders are not removed.
    for (const std::string& name : left)
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++nRemoved;
    ::closedir(dir);
    return nRemoved;
}

}  // namespace

std::string NativePath(std::string_view gbkPath) {
    std::string native = GbkToUtf8(gbkPath);
    // Replaced only after the conversion: in GBK the byte 0x5C can be the second half of a
    // character, while in UTF-8 it is always a real backslash.
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

std::string ExecutablePath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::string();
    // readlink writes no terminating NUL, so the length comes from its result.
    return Utf8ToGbk(std::string_view(buf, static_cast<size_t>(n)));
}

std::string ExecutableDirectory() {
    std::string path = ExecutablePath();
    // Searching the GBK text is sound here, since second bytes start at 0x40 and '/' is 0x2F.
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) return "./";
    return path.substr(0, pos + 1);
}

// The environment variable, taken as UTF-8, wins over the executable's folder. The result ends in
// '/', and callers append relative names directly.
std::string ProgramFolder() {
    const char* szHome = std::getenv("QUAVERLY_HOME");
    if (szHome == nullptr || szHome[0] == '\0') return ExecutableDirectory();
    std::string strDir = Utf8ToGbk(szHome);
    if (strDir.back() != '/') strDir.push_back('/');
    return strDir;
}

// stat follows links, so a link whose target is gone counts as absent.
bool PathExists(std::string_view gbkPath) {
    struct stat st {};
    return ::stat(NativePath(gbkPath).c_str(), &st) == 0;
}

bool FileExists(std::string_view gbkPath) {
    struct stat st {};
    return ::stat(NativePath(gbkPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view gbkPath) {
    struct stat st {};
    return ::stat(NativePath(gbkPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns -1 for a missing path or anything but a regular file, which keeps 0 for a file that is
// empty.
int64_t FileSize(std::string_view gbkPath) {
    struct stat st {};
    if (::stat(NativePath(gbkPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Makes one level only, so the parent must exist. A folder already there counts as success.
bool CreateDirectory(std::string_view gbkPath) {
    std::string native = NativePath(gbkPath);
    if (::mkdir(native.c_str(), 0755) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(std::string_view gbkPath) {
    std::string native = NativePath(gbkPath);
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    if (native.empty()) return false;
    // Starts at 1 to leave a leading '/' alone. For "a/b" it makes "a" at position 1 and "a/b" at
    // position 3, the end of the string.
    for (size_t pos = 1; pos <= native.size(); ++pos) {
        if (pos != native.size() && native[pos] != '/') continue;
        std::string part = native.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported when a plain file has the name, so the last part is checked to be a
    // folder.
    struct stat st {};
    return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(std::string_view gbkPath) {
    return ::unlink(NativePath(gbkPath).c_str()) == 0;
}

bool MoveFileReplace(std::string_view gbkFrom, std::string_view gbkTo) {
    std::string from = NativePath(gbkFrom);
    std::string to = NativePath(gbkTo);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // rename fails with EXDEV across file systems; only then is the file copied, and any other
        // error is final.
        if (errno != EXDEV || !CopyNative(from, to)) return false;
        // The copy is durable under its name before the source goes.
        SyncNativeFolderOf(to);
        ::unlink(from.c_str());
        return true;
    }
    // The move is done either way; a failed sync only leaves it to the system.
    SyncNativeFolderOf(to);
    return true;
}

// Neither syncs nor copies across file systems. The new name is durable only after a sync of the
// folder, which a batch can do once for many renames.
bool RenameReplace(std::string_view gbkFrom, std::string_view gbkTo) {
    return ::rename(NativePath(gbkFrom).c_str(), NativePath(gbkTo).c_str()) == 0;
}

bool MoveFileNoReplace(std::string_view gbkFrom, std::string_view gbkTo) {
    const std::string from = NativePath(gbkFrom);
    const std::string to = NativePath(gbkTo);
    // The kernel tests and renames in one step, so no other process can take the target name in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without the flag: a second link fails as well where
        // the name is taken, and the old name goes only once the new one stands.
        if (errno != EINVAL && errno != ENOSYS) return false;
        if (::link(from.c_str(), to.c_str()) != 0) return false;
        ::unlink(from.c_str());
    }
    SyncNativeFolderOf(to);
    return true;
}

// fdatasync leaves out metadata that is not needed to read the data back, such as the modification
// time.
bool SyncFileData(int fd) {
    RunSyncHook(fd);
    return ::fdatasync(fd) == 0;
}

// Flushes the whole file system that holds `fd`, not just that file.
bool SyncFileSystem(int fd) {
    RunSyncHook(fd);
    return ::syncfs(fd) == 0;
}

bool SyncFolderOf(std::string_view gbkPath) {
    return SyncNativeFolderOf(NativePath(gbkPath));
}

// Null removes the hook. A sync already running may still call the old one, so that must stay
// callable.
void SetSyncHook(SyncHook pfnHook) {
    g_pfnSyncHook.store(pfnHook, std::memory_order_release);
}

bool CopyFileReplace(std::string_view gbkFrom, std::string_view gbkTo) {
    return CopyNative(NativePath(gbkFrom), NativePath(gbkTo));
}

// Adds O_CLOEXEC so that programs started later do not inherit the descriptor. `mode` counts only
// when the flags create a file.
int OpenFile(std::string_view gbkPath, int flags, mode_t mode) {
    return ::open(NativePath(gbkPath).c_str(), flags | O_CLOEXEC, mode);
}

int CreateFreshFile(std::string_view gbkPath, int flags, mode_t mode) {
    return CreateFreshNative(AT_FDCWD, NativePath(gbkPath).c_str(), flags, mode);
}

// The leaf is used as it stands: it must already be UTF-8 and is looked up relative to `dirFd`.
int CreateFreshFileAt(int dirFd, const std::string& nativeLeaf, int flags, mode_t mode) {
    return CreateFreshNative(dirFd, nativeLeaf.c_str(), flags, mode);
}

// Names come in the folder's own order, without "." and "..". A folder that cannot be opened gives
// the same empty list as an empty one. A character GBK lacks becomes '?', so such a name no longer
// leads back to its file.
std::vector<std::string> ListDirectory(std::string_view gbkPath) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(NativePath(gbkPath).c_str());
    if (dir == nullptr) return names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.push_back(Utf8ToGbk(e->d_name));
    }
    ::closedir(dir);
    return names;
}

// Appends to *pData without clearing it, and on a read error leaves there what was read so far.
bool ReadWholeFile(std::string_view gbkPath, std::string* pData) {
    const int fd = OpenFile(gbkPath, O_RDONLY);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        pData->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The loop ends with 0 at the end of the file or with -1 after an error.
    return n == 0;
}

// Readers see the old content or the new, never a mix. The target becomes a new file with mode
// 0644 less the umask, so permissions of the old one are not kept.
bool WriteFileAtomic(std::string_view gbkPath, const void* data, size_t len) {
    const std::string native = NativePath(gbkPath);
    const std::string tmp = WriteTemporaryNative(native, data, len, true);
    if (tmp.empty()) return false;
    if (::rename(tmp.c_str(), native.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        errno = error;
        return false;
    }
    // Make the rename itself durable.
    SyncNativeFolderOf(native);
    return true;
}

// The data is on its way to the disk but not yet durable: call SyncFile on the returned name
// before renaming it into place. The name is GBK again, as those calls expect.
std::string WriteTemporaryFor(std::string_view gbkPath, const void* data, size_t len) {
    const std::string tmp = WriteTemporaryNative(NativePath(gbkPath), data, len, false);
    return tmp.empty() ? tmp : Utf8ToGbk(tmp);
}

bool SyncFile(std::string_view gbkPath) {
    const int fd = OpenFile(gbkPath, O_RDONLY);
    if (fd < 0) return false;
    const bool ok = SyncFileData(fd);
    // close may overwrite errno, so the sync's error is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// For file "a.txt", "a.txt.tmp12_3" is longer than 5 + 4 and its tail "12_3" passes. Both names
// must be in the same encoding.
bool IsTemporaryName(std::string_view leaf, std::string_view fileLeaf) {
    return leaf.size() > fileLeaf.size() + 4 && leaf.compare(0, fileLeaf.size(), fileLeaf) == 0 &&
           leaf.compare(fileLeaf.size(), 4, ".tmp") == 0 &&
           IsTemporaryTail(leaf.substr(fileLeaf.size() + 4));
}

// Compares native names, as the folder listing holds UTF-8. A temporary still being written
// matches as well, so no write to this file may be in progress.
int RemoveTemporariesOf(std::string_view gbkPath) {
    const std::string native = NativePath(gbkPath);
    const size_t nSlash = native.find_last_of('/');
    const std::string leaf = native.substr(nSlash == std::string::npos ? 0 : nSlash + 1);
    return RemoveEntriesOf(ParentOf(native),
                           [&leaf](std::string_view name) { return IsTemporaryName(name, leaf); });
}

int RemoveTemporariesIn(std::string_view gbkFolder,
                        const std::function<bool(std::string_view)>& alsoRemove) {
    return RemoveEntriesOf(NativePath(gbkFolder), [&alsoRemove](std::string_view name) {
        // A temporary of a name: ".tmp" after at least one byte.
        const size_t nTmp = name.rfind(".tmp");
        // The last ".tmp" decides, so a name with ".tmp" in its middle is still judged by its end.
        // A name that begins with its only ".tmp" is left to alsoRemove.
        if (nTmp != std::string_view::npos && nTmp > 0 && IsTemporaryTail(name.substr(nTmp + 4)))
            return true;
        // An empty function means there is nothing more to remove.
        return alsoRemove && alsoRemove(name);
    });
}

}  // namespace kitholm
