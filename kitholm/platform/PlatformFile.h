#pragma once
// The engines' only door to the file system. Every path given here is GBK text
// (the system's own encoding) with '/' or '\' as separators; it is converted to
// UTF-8 before it reaches the operating system, and names read back from the
// system are converted to GBK. All functions are thread-safe and never throw.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace kitholm {

// The GBK path that the operating system uses for `gbkPath` (UTF-8, '\' turned into '/').
std::string NativePath(std::string_view gbkPath);

// Full path of the running executable (not of a library), as GBK text.
std::string ExecutablePath();
// Folder of the running executable, as GBK text, ending in '/'.
std::string ExecutableDirectory();
// The program's folder for what it writes (GBK, ending in '/'): $QUAVERLY_HOME
// when set, else the executable's folder. The program sets the variable to
// the home it chose before it loads an engine.
std::string ProgramFolder();

bool PathExists(std::string_view gbkPath);
bool FileExists(std::string_view gbkPath);       // a regular file
bool DirectoryExists(std::string_view gbkPath);
// Size of a regular file, or -1.
int64_t FileSize(std::string_view gbkPath);

// Creates one folder; true if it exists afterwards.
bool CreateDirectory(std::string_view gbkPath);
// Creates a folder and every missing parent; true if it exists afterwards.
bool CreateDirectories(std::string_view gbkPath);

bool DeleteFile(std::string_view gbkPath);

// Moves a file, replacing the target. Across file systems the file is copied
// beside the target under a temporary name, renamed into place, and only then
// is the source deleted, so a failure never leaves a half-written target.
// The target's folder is synced once the name is in place, so a move that
// returned survives a crash of the machine.
bool MoveFileReplace(std::string_view gbkFrom, std::string_view gbkTo);
// The same without the folder's sync, for a caller that must not wait for the
// disk where it renames (it calls SyncFolderOf later). Never across file systems.
bool RenameReplace(std::string_view gbkFrom, std::string_view gbkTo);

// Moves a file to a name that is free: never replaces what stands at the
// target (false with errno EEXIST then). Within one file system only. The
// target's folder is synced once the name is in place.
bool MoveFileNoReplace(std::string_view gbkFrom, std::string_view gbkTo);

// Copies a file, replacing the target (through a temporary file in its folder).
bool CopyFileReplace(std::string_view gbkFrom, std::string_view gbkTo);

// open(2) on the converted path; returns the descriptor or -1 with errno set.
// O_CLOEXEC is always added.
int OpenFile(std::string_view gbkPath, int flags, mode_t mode = 0644);

// Creates a file for writing afresh: whatever stands at the name (a file a
// write cut short left, a pipe, a device, a link) is removed first, and the
// file is made with O_CREAT|O_EXCL|O_NOFOLLOW, so the write never reaches
// another object nor blocks on a pipe. A folder at the name stays (EISDIR).
// `flags` is O_WRONLY or O_RDWR (O_CLOEXEC is always added). Returns the
// descriptor, or -1 with errno set. Every temporary file goes through here.
int CreateFreshFile(std::string_view gbkPath, int flags, mode_t mode = 0644);
// The same for the native name `nativeLeaf` inside the open folder `dirFd`.
int CreateFreshFileAt(int dirFd, const std::string& nativeLeaf, int flags, mode_t mode = 0644);

// Names (GBK) of the entries of a folder, without "." and "..". Empty on failure.
std::vector<std::string> ListDirectory(std::string_view gbkPath);

// The whole file's bytes appended to *pData. False when it cannot be opened
// or a read fails.
bool ReadWholeFile(std::string_view gbkPath, std::string* pData);

// Writes `data` to `gbkPath` through a temporary file in the same folder that
// is synced and renamed into place: readers see the old or the new file, never a mix.
bool WriteFileAtomic(std::string_view gbkPath, const void* data, size_t len);

// WriteFileAtomic in its steps, for several files that are to replace their
// old versions together (the caller keeps a note of its own, written once
// every new file is whole, that tells a start to finish the renames):
// WriteTemporaryFor writes the bytes to a fresh temporary beside the file
// and hands them to the disk without waiting; once all are written,
// SyncFile waits for each, so the disk takes them together; RenameReplace
// then puts each in place and SyncFolderOf makes the names durable.
// Answers the temporary's path (GBK), empty on failure (errno set; nothing
// is left behind).
std::string WriteTemporaryFor(std::string_view gbkPath, const void* data, size_t len);
// fdatasync(2) of the file at the path; false when it could not be opened
// or synced.
bool SyncFile(std::string_view gbkPath);

// Removes the temporary files beside `gbkPath` that a WriteFileAtomic of it
// left when it was cut short (the process killed, the power gone). Only for a
// file that no other write is under way for. Answers how many went.
int RemoveTemporariesOf(std::string_view gbkPath);
// Whether `leaf` is the name those writes give a temporary of the file
// named `fileLeaf` (both without their folder).
bool IsTemporaryName(std::string_view leaf, std::string_view fileLeaf);
// The same for every file of the folder (WriteTemporaryFor's too), with one
// listing of it, and the entries `alsoRemove` picks by their (native) name.
// Only for a folder no other write is under way in.
int RemoveTemporariesIn(std::string_view gbkFolder,
                        const std::function<bool(std::string_view)>& alsoRemove = {});

// Every sync of the engines and the program goes through these, so that a
// test can watch or slow them with the hook.
// fdatasync(2) of an open file; false when it failed.
bool SyncFileData(int fd);
// syncfs(2) of the file system that holds the open file or folder: every
// file written there so far is on disk afterwards; false when it failed.
bool SyncFileSystem(int fd);
// fsync(2) of the folder that holds `gbkPath`, which makes a name created,
// renamed or removed there durable; false when it failed.
bool SyncFolderOf(std::string_view gbkPath);
// Called with the descriptor (file or folder) before every sync; none by
// default. Any thread.
using SyncHook = void (*)(int fd);
void SetSyncHook(SyncHook pfnHook);

}  // namespace kitholm
