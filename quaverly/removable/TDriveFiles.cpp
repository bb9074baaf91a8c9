/*
 * Does the work on a drive through folder descriptors instead of whole paths. Walk opens the root
 * and then each name relative to the folder before it, refusing links. Operations on a single
 * entry use OpenParent to reach the folder holding it and then act on the last name there, while
 * operations on a whole folder walk to its end. TDriveFolder keeps such a descriptor for repeated
 * work in one folder. Failures travel in errno, so the descriptor holder and the link logging take
 * care to preserve it.
 */
#include "quaverly/removable/TDriveFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/EngineLog.h"

namespace {

std::string Native(const std::string& AName) {
    return kitholm::NativePath(AName);
}

// Closes on every way out.
class TFd {
public:
    explicit TFd(int AFd = -1) : m_Fd(AFd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return m_Fd; }
    // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
    // nothing.
    int Release() { return std::exchange(m_Fd, -1); }
    void Reset(int AFd = -1) {
        if (m_Fd >= 0) {
            // close may change errno, and this often runs while a function is returning -1 with
            // the cause of an earlier failure in it.
            int saved = errno;
            ::close(m_Fd);
            errno = saved;
        }
        m_Fd = AFd;
    }

private:
    int m_Fd;
};

// For "a.mp3" in process 1200 the first call gives "a.mp3.tmp1200_1". The process id separates
// programs and the atomic counter separates threads and repeated writes.
std::string TemporaryName(const std::string& ALeaf) {
    static std::atomic<unsigned> s_Counter{0};
    return ALeaf + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(++s_Counter);
}

// The child folder ANative of the folder ADirFd, not followed if it is a
// link; -1 with errno set (ENOTDIR for anything but a folder).
int OpenChildFolder(int ADirFd, const std::string& ANative) {
    // O_PATH gives a descriptor that serves as a starting point for further *at calls but cannot
    // be read or synced. Whoever needs that opens "." through it again.
    int fd = ::openat(ADirFd, ANative.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Some kernels hand back the link itself for O_PATH: never a folder.
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
        ::close(fd);
        fd = -1;
        // Must not be ENOENT, which Walk takes as a missing folder it may create.
        errno = ENOTDIR;
    }
    return fd;
}

// Logs APath when ANative in ADirFd is a link, which errno then says; a
// missing name is no link.
void LogIfLink(int ADirFd, const std::string& ANative, const std::string& APath) {
    // Taken first because fstatat overwrites errno. The caller gets back its own error, or ELOOP
    // when the name proved to be a link.
    int saved = errno;
    struct stat st {};
    if (saved != ENOENT && ::fstatat(ADirFd, ANative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        WriteLogFmt(1, "%s on the drive is a symbolic link, refused <TDriveFiles.Resolve>", APath.c_str());
        saved = ELOOP;
    }
    errno = saved;
}

}  // namespace

TDriveFiles::TDriveFiles(std::string ARoot) : m_sRoot(std::move(ARoot)) {}

bool TDriveFiles::RelativeParts(const std::string& APath, std::vector<std::string>& AParts) const {
    return kitholm::PathPartsBelow(APath, m_sRoot, AParts);
}

bool TDriveFiles::AtOrBelow(const std::string& APath) const {
    std::vector<std::string> parts;
    return RelativeParts(APath, parts);
}

int TDriveFiles::OpenRoot() const {
    return kitholm::OpenFile(m_sRoot, O_PATH | O_DIRECTORY);
}

void TDriveFiles::LogLinkIfAny(int ADirFd, const std::vector<std::string>& AParts, size_t AIndex) const {
    std::string path = m_sRoot;
    // Rebuilds the path up to and including the failing name: index 1 of Music, Rock, a.mp3 gives
    // the root plus Music and Rock.
    for (size_t i = 0; i <= AIndex; ++i) path = kitholm::JoinPath(path, AParts[i]);
    LogIfLink(ADirFd, Native(AParts[AIndex]), path);
}

// Returns an O_PATH descriptor the caller owns. With the parts Music, Rock, a.mp3 and ACount 2 it
// ends in Rock; with ACount 0 it is the root itself.
int TDriveFiles::Walk(const std::vector<std::string>& AParts, size_t ACount, bool AMake) const {
    TFd dir(OpenRoot());
    if (dir.Get() < 0) return -1;
    for (size_t i = 0; i < ACount; ++i) {
        std::string name = Native(AParts[i]);
        int next = OpenChildFolder(dir.Get(), name);
        if (next < 0 && errno == ENOENT && AMake) {
            // EEXIST means somebody made the name in the meantime. It is opened again below like
            // any other, so a link put there is still refused.
            if (::mkdirat(dir.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
            next = OpenChildFolder(dir.Get(), name);
        }
        if (next < 0) {
            LogLinkIfAny(dir.Get(), AParts, i);
            return -1;
        }
        // Closes the parent only now that the child is open, so a walk of any depth holds two
        // descriptors at the most.
        dir.Reset(next);
    }
    return dir.Release();
}

int TDriveFiles::OpenParent(const std::string& APath, std::string& ALeaf, std::vector<std::string>& AParts) const {
    if (!RelativeParts(APath, AParts)) {
        errno = EACCES;
        return -1;
    }
    // The root has no last name below itself, so opening, deleting or renaming it through this
    // path fails.
    if (AParts.empty()) {
        errno = EISDIR;
        return -1;
    }
    ALeaf = Native(AParts.back());
    // The last name is neither opened nor checked here. Callers must use calls or flags that do
    // not follow it if it is a link.
    return Walk(AParts, AParts.size() - 1, false);
}

int TDriveFiles::OpenParent(const std::string& APath, std::string& ALeaf) const {
    std::vector<std::string> parts;
    return OpenParent(APath, ALeaf, parts);
}

mode_t TDriveFiles::LeafMode(const std::string& APath) const {
    std::string leaf;
    TFd dir(OpenParent(APath, leaf));
    struct stat st {};
    // Zero also covers an entry that cannot be reached. No existing entry has mode 0, since the
    // file type bits are never all clear, so Exists can test for it.
    if (dir.Get() < 0 || ::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode;
}

int TDriveFiles::OpenFile(const std::string& APath, int AFlags, mode_t AMode) const {
    std::vector<std::string> parts;
    std::string leaf;
    TFd dir(OpenParent(APath, leaf, parts));
    if (dir.Get() < 0) return -1;
    // Never blocks on a pipe someone left under a song's name.
    TFd fd(::openat(dir.Get(), leaf.c_str(), AFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, AMode));
    if (fd.Get() < 0) {
        // The names were kept for this: the log line needs the full path, and errno becomes ELOOP
        // if the last name is a link.
        LogLinkIfAny(dir.Get(), parts, parts.size() - 1);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return -1;
    // Tested on the open descriptor, so the file that is checked is the one handed out. Folders,
    // pipes and devices end here.
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK was needed for the open alone and is cleared again, unless the caller asked for
    // it.
    if ((AFlags & O_NONBLOCK) == 0)
        ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd.Release();
}

int TDriveFiles::OpenFolder(const std::string& APath) const {
    std::vector<std::string> parts;
    if (!RelativeParts(APath, parts)) {
        errno = EACCES;
        return -1;
    }
    TFd dir(Walk(parts, parts.size(), false));
    if (dir.Get() < 0) return -1;
    // Walk's descriptor cannot list or sync; "." opens the same folder for reading without looking
    // up its name a second time.
    return ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool TDriveFiles::MakeFolders(const std::string& APath) const {
    std::vector<std::string> parts;
    if (!RelativeParts(APath, parts)) return false;
    // Folders created before a later name fails are left in place.
    TFd dir(Walk(parts, parts.size(), true));
    return dir.Get() >= 0;
}

bool TDriveFiles::DeleteFile(const std::string& APath) const {
    std::string leaf;
    TFd dir(OpenParent(APath, leaf));
    // Without flags unlinkat removes a file or a link itself, never the link's target, and fails
    // on a folder.
    return dir.Get() >= 0 && ::unlinkat(dir.Get(), leaf.c_str(), 0) == 0;
}

bool TDriveFiles::RemoveFolder(const std::string& APath) const {
    std::string leaf;
    TFd dir(OpenParent(APath, leaf));
    return dir.Get() >= 0 && ::unlinkat(dir.Get(), leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool TDriveFiles::Rename(const std::string& AFrom, const std::string& ATo) const {
    std::string fromLeaf, toLeaf;
    // Both parent folders are held open across the rename, and renameat follows a link in neither
    // last name.
    TFd fromDir(OpenParent(AFrom, fromLeaf));
    if (fromDir.Get() < 0) return false;
    TFd toDir(OpenParent(ATo, toLeaf));
    return toDir.Get() >= 0 &&
           ::renameat(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str()) == 0;
}

bool TDriveFiles::RenameNoReplace(const std::string& AFrom, const std::string& ATo) const {
    std::string fromLeaf, toLeaf;
    TFd fromDir(OpenParent(AFrom, fromLeaf));
    if (fromDir.Get() < 0) return false;
    TFd toDir(OpenParent(ATo, toLeaf));
    if (toDir.Get() < 0) return false;
    // With the flag the kernel tests the target and renames in one step, so nothing can take the
    // name in between.
    if (::renameat2(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str(),
                    RENAME_NOREPLACE) == 0)
        return true;
    // These two errors are taken as the flag or the call not being supported. Others, such as
    // EEXIST for a taken name, are the final answer.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: only this program's worker writes
    // here, so a look first does.
    struct stat st {};
    if (::fstatat(toDir.Get(), toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(fromDir.Get(), fromLeaf.c_str(), toDir.Get(), toLeaf.c_str()) == 0;
}

namespace {

// The entries of the folder open as AFd, which this takes over.
std::vector<std::string> ListOpenFolder(int AFd) {
    std::vector<std::string> names;
    int fd = AFd;
    if (fd < 0) return names;
    // On success the stream owns the descriptor and closedir closes it; only when this fails must
    // it be closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(kitholm::Utf8ToGbk(name));
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::vector<std::string> TDriveFiles::List(const std::string& APath) const {
    return ListOpenFolder(OpenFolder(APath));
}

TDriveFolder TDriveFiles::Folder(const std::string& APath) const {
    std::vector<std::string> parts;
    if (!RelativeParts(APath, parts)) return TDriveFolder();
    int fd = Walk(parts, parts.size(), false);
    return fd < 0 ? TDriveFolder() : TDriveFolder(fd, APath);
}

TDriveFolder::~TDriveFolder() {
    if (m_Fd >= 0) ::close(m_Fd);
}

TDriveFolder::TDriveFolder(TDriveFolder&& AOther) noexcept
    : m_Fd(std::exchange(AOther.m_Fd, -1)), m_sPath(std::move(AOther.m_sPath)) {}

TDriveFolder& TDriveFolder::operator=(TDriveFolder&& AOther) noexcept {
    // Without this test, assigning an object to itself would close the very descriptor it is to
    // keep.
    if (this != &AOther) {
        if (m_Fd >= 0) ::close(m_Fd);
        m_Fd = std::exchange(AOther.m_Fd, -1);
        m_sPath = std::move(AOther.m_sPath);
    }
    return *this;
}

TDriveFolder TDriveFolder::Child(const std::string& AName) const {
    // O_NOFOLLOW covers only the last component, so with "a/b" a link at "a" would be followed.
    // Hence just one bare name is accepted.
    if (m_Fd < 0 || !kitholm::IsBareName(AName)) return TDriveFolder();
    std::string path = kitholm::JoinPath(m_sPath, AName);
    int fd = OpenChildFolder(m_Fd, Native(AName));
    if (fd < 0) {
        LogIfLink(m_Fd, Native(AName), path);
        return TDriveFolder();
    }
    return TDriveFolder(fd, path);
}

std::vector<std::string> TDriveFolder::List() const {
    // ListOpenFolder closes what it is given, so it gets a descriptor of its own. That one also
    // starts at the first entry each time, while m_Fd stays open.
    return ListOpenFolder(m_Fd < 0 ? -1 : ::openat(m_Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool TDriveFolder::DeleteFile(const std::string& AName) const {
    if (m_Fd < 0 || !kitholm::IsBareName(AName)) return false;
    return ::unlinkat(m_Fd, Native(AName).c_str(), 0) == 0;
}

bool TDriveFiles::FileExists(const std::string& APath) const {
    return S_ISREG(LeafMode(APath));
}

bool TDriveFiles::IsLink(const std::string& APath) const {
    return S_ISLNK(LeafMode(APath));
}

bool TDriveFiles::Exists(const std::string& APath) const {
    return LeafMode(APath) != 0;
}

bool TDriveFiles::IsCopyOf(const std::string& ACopy, const std::string& AOriginal) const {
    TFd copy(OpenFile(ACopy, O_RDONLY));
    TFd original(OpenFile(AOriginal, O_RDONLY));
    struct stat a {};
    struct stat b {};
    if (copy.Get() < 0 || original.Get() < 0 || ::fstat(copy.Get(), &a) != 0 ||
        ::fstat(original.Get(), &b) != 0)
        return false;
    // Two names of one inode are the same file, not a copy. Different sizes settle the question
    // without reading.
    if ((a.st_dev == b.st_dev && a.st_ino == b.st_ino) || a.st_size != b.st_size) return false;
    // Read whole blocks on both sides; a file that changes meanwhile differs.
    constexpr size_t kBlock = size_t(1) << 16;
    std::vector<char> left(kBlock), right(kBlock);
    for (;;) {
        ssize_t n = ::read(copy.Get(), left.data(), kBlock);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        size_t got = 0;
        // A read may return less than asked. If the copy gave 65536 bytes and the original 40000,
        // the next round asks for the remaining 25536, so equal stretches are compared.
        while (got < static_cast<size_t>(n)) {
            ssize_t m = ::read(original.Get(), right.data() + got, static_cast<size_t>(n) - got);
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return false;
            got += static_cast<size_t>(m);
        }
        if (std::memcmp(left.data(), right.data(), got) != 0) return false;
        // The copy has ended, so the original must end here too; one more byte would mean that it
        // grew after the size check.
        if (n == 0) {
            char extra;
            return ::read(original.Get(), &extra, 1) == 0;
        }
    }
}

bool TDriveFiles::ReadFile(const std::string& APath, size_t AMax, std::string& AData,
                           bool* ATooLarge) const {
    if (ATooLarge) *ATooLarge = false;
    AData.clear();
    TFd fd(OpenFile(APath, O_RDONLY));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) return false;
    // A file of exactly AMax bytes is still read.
    if (static_cast<uint64_t>(st.st_size) > AMax) {
        if (ATooLarge) *ATooLarge = true;
        return false;
    }
    AData.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // A file that grows while it is read is read up to its size at the open.
    while (done < AData.size()) {
        ssize_t n = ::read(fd.Get(), &AData[done], AData.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // Cuts the buffer to what arrived if the file shrank after its size was taken.
    AData.resize(done);
    return true;
}

bool TDriveFiles::WriteFileAtomic(const std::string& APath, const std::string& AData) const {
    std::string leaf;
    TFd dir(OpenParent(APath, leaf));
    if (dir.Get() < 0) return false;
    std::string temporary = TemporaryName(leaf);
    // O_EXCL makes the open fail if the temporary name exists, even as a link, so no existing file
    // is written through.
    TFd fd(::openat(dir.Get(), temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.Get() < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < AData.size();) {
        ssize_t n = ::write(fd.Get(), AData.data() + done, AData.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // The data must be on the medium before the rename. Otherwise a power cut could leave the
    // final name on a file without its contents.
    ok = ok && kitholm::SyncFileData(fd.Get());
    // close stands first so that it runs even after a failed write. Its own error counts as a
    // failed write, and Release keeps the destructor from closing again.
    ok = ::close(fd.Release()) == 0 && ok;
    ok = ok && ::renameat(dir.Get(), temporary.c_str(), dir.Get(), leaf.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        return false;
    }
    // The rename is done by now. False from here on means that the new file is in place but its
    // name may not be durable yet.
    TFd folder(::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.Get() >= 0 && kitholm::SyncFileData(folder.Get());
}

bool TDriveFiles::SyncFolder(const std::string& APath) const {
    TFd fd(OpenFolder(APath));
    return fd.Get() >= 0 && kitholm::SyncFileData(fd.Get());
}

bool TDriveFiles::SyncFileSystem() const {
    // syncfs does not take an O_PATH descriptor, so the root is opened for reading here instead of
    // through OpenRoot.
    TFd fd(kitholm::OpenFile(m_sRoot, O_RDONLY | O_DIRECTORY));
    return fd.Get() >= 0 && ::syncfs(fd.Get()) == 0;
}
