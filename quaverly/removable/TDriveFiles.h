#pragma once
// Files on one USB drive, reached from the drive's root one name at a time
// without following a symbolic link. What lies on a drive comes from anywhere:
// a folder that is a link to the user's music must not make a copy write
// there or a removal delete there. A link met on the way is refused with a
// log line; a name ".." or "." never reaches the system.
//
// Paths are GBK: the root itself or a path below it ('/' and '\' separate);
// anything else is refused. No descriptor on the drive stays open between
// calls, so the drive can always be unmounted. Any thread; never throws.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// A folder of a drive held open (not followed if it is a link), for work in
// it and below it without resolving the path from the root again; closed
// with the object. Any thread; never throws.
class TDriveFolder {
public:
    TDriveFolder() = default;
    TDriveFolder(int AFd, std::string APath) : m_Fd(AFd), m_sPath(std::move(APath)) {}
    ~TDriveFolder();
    TDriveFolder(TDriveFolder&& AOther) noexcept;
    TDriveFolder& operator=(TDriveFolder&& AOther) noexcept;
    TDriveFolder(const TDriveFolder&) = delete;
    TDriveFolder& operator=(const TDriveFolder&) = delete;

    bool IsOpen() const { return m_Fd >= 0; }
    const std::string& Path() const { return m_sPath; }
    // The child folder named AName (GBK), closed when it cannot be reached
    // (a link is refused with a log line).
    TDriveFolder Child(const std::string& AName) const;
    // Entry names (GBK), without "." and ".."; empty when unreadable.
    std::vector<std::string> List() const;
    // Deletes the entry AName (a file, or a link itself).
    bool DeleteFile(const std::string& AName) const;

private:
    int m_Fd = -1;
    std::string m_sPath;
};

class TDriveFiles {
public:
    // ARoot is the drive root (its mount point), GBK.
    explicit TDriveFiles(std::string ARoot);

    const std::string& Root() const { return m_sRoot; }
    // The names of APath below the root (empty for the root itself); false
    // when APath is not the root or below it, or names "." or "..".
    bool RelativeParts(const std::string& APath, std::vector<std::string>& AParts) const;
    // APath is the root or below it (text only).
    bool AtOrBelow(const std::string& APath) const;

    // open(2) of a file below the root; O_NOFOLLOW and O_CLOEXEC are added,
    // and opening for reading never blocks on a pipe. -1 with errno set.
    int OpenFile(const std::string& APath, int AFlags, mode_t AMode = 0644) const;
    // A folder below the root (or the root) for reading its entries or
    // syncing it; -1 with errno set. The caller closes it.
    int OpenFolder(const std::string& APath) const;
    // A folder below the root (or the root) held open; closed when it cannot
    // be reached.
    TDriveFolder Folder(const std::string& APath) const;
    // Makes the folder and every missing one above it; true when it exists.
    bool MakeFolders(const std::string& APath) const;
    bool DeleteFile(const std::string& APath) const;
    // An empty folder only.
    bool RemoveFolder(const std::string& APath) const;
    // Renames within the drive, replacing a file (or an empty folder) of the
    // target name; the target's folder must exist.
    bool Rename(const std::string& AFrom, const std::string& ATo) const;
    // The same, but false (errno EEXIST) when the target name is taken.
    bool RenameNoReplace(const std::string& AFrom, const std::string& ATo) const;
    // Entry names (GBK), without "." and ".."; empty when the folder cannot
    // be read.
    std::vector<std::string> List(const std::string& APath) const;
    // A regular file, not a link.
    bool FileExists(const std::string& APath) const;
    // A symbolic link (not followed).
    bool IsLink(const std::string& APath) const;
    // Any entry at APath, a link included (not followed).
    bool Exists(const std::string& APath) const;
    // Two different regular files with the same bytes: ACopy can go and
    // nothing is lost.
    bool IsCopyOf(const std::string& ACopy, const std::string& AOriginal) const;
    // The whole regular file into AData. False when it cannot be read; a
    // file larger than AMax is not read and sets ATooLarge.
    bool ReadFile(const std::string& APath, size_t AMax, std::string& AData,
                  bool* ATooLarge = nullptr) const;
    // Through a temporary file in the same folder, synced and renamed into
    // place, the folder synced after: the old or the new file, never a mix.
    bool WriteFileAtomic(const std::string& APath, const std::string& AData) const;
    // fsync of the folder, making names created or renamed in it durable.
    bool SyncFolder(const std::string& APath) const;
    // Everything written to the drive's file system on the medium.
    bool SyncFileSystem() const;

private:
    // The folder that holds the last name of APath, opened O_PATH, with that
    // name (native) in ALeaf and the names below the root in AParts; -1
    // (errno set, a link logged) when it cannot be reached.
    int OpenParent(const std::string& APath, std::string& ALeaf, std::vector<std::string>& AParts) const;
    int OpenParent(const std::string& APath, std::string& ALeaf) const;
    // The mode of APath itself (a link not followed); 0 when there is none.
    mode_t LeafMode(const std::string& APath) const;
    // Walks AParts[0..ACount) from the root; -1 as above. AMake creates
    // missing folders on the way.
    int Walk(const std::vector<std::string>& AParts, size_t ACount, bool AMake) const;
    int OpenRoot() const;
    void LogLinkIfAny(int ADirFd, const std::vector<std::string>& AParts, size_t AIndex) const;

    std::string m_sRoot;
};
