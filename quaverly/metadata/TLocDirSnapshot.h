#pragma once
// Snapshots of the store's LocDir folders: each folder's item files copied
// into one file in the store folder's "StartCache", so that a start reads one
// file per folder rather than one per song. The item files stay the store;
// a snapshot only stands in for files that have not changed since it was
// taken. Every save, deletion and rename in a folder gives it a new change
// time (the store writes its item files through a rename), so a snapshot
// names the folder's device, inode and change times and is used only while
// they stand. A file written in place (copied over, restored, edited, or
// written through another hard link) leaves its folder as it was, so each
// record also names its file's device, inode, size and modification and
// change times: the start looks at each file once and reads a changed one
// from itself, then takes the folder's snapshot again. A snapshot is taken
// only when the folder and each file last changed in an earlier tick of the
// file system's clock than the taking began (a change in the same tick
// would keep the times), and kept only when the folder did not change while
// it was read. It is on the medium before it is named, and a file cut short
// lacks its end mark. Its bytes end in their checksum: one damaged in place,
// one that names a file twice and one of another version are passed over.
// A snapshot never decides a deletion: a song its record shows incomplete is
// read again from its file.
// User-interface thread only, like the store; a load looks at the files of
// the folders it reads from snapshots on a thread of its own meanwhile.

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What tells a folder's state: a change of an entry moves the change time.
struct TFolderStamp {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t ChangeSec = 0;
    int64_t ChangeNsec = 0;
    int64_t ModifySec = 0;
    int64_t ModifyNsec = 0;
    bool operator==(const TFolderStamp& AOther) const;
    bool operator!=(const TFolderStamp& AOther) const { return !(*this == AOther); }
};

// False when the descriptor cannot be asked.
bool StampFolder(int AFolderFd, TFolderStamp& AStamp);

// What tells an item file's state. The change time moves with every write
// and cannot be set back, unlike the modification time a restore may keep.
struct TFileStamp {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    int64_t Size = 0;
    int64_t ModifySec = 0;
    int64_t ModifyNsec = 0;
    int64_t ChangeSec = 0;
    int64_t ChangeNsec = 0;
    bool operator==(const TFileStamp& AOther) const;
    bool operator!=(const TFileStamp& AOther) const { return !(*this == AOther); }
};

TFileStamp StampOf(const struct stat& AStat);

// A snapshot file read and checked against the folder as it stands.
class TLocDirSnapshot {
public:
    struct TEntry {
        std::string Name;  // the item file's name (GBK)
        TFileStamp Stamp;  // the file's when its record was read
        std::string_view Record;
    };
    struct TRecord {
        std::string Name;
        TFileStamp Stamp;
        std::string Bytes;
    };
    // False (and nothing kept) when there is no snapshot, it is damaged or
    // cut short (its bytes do not check, a record's name is not a name of
    // the folder's own or names a file twice), it describes another
    // folder or another state of it, or it cannot be read whole (no memory
    // for it included); never throws.
    bool Read(const std::string& APath, const std::string& AFolderName, const TFolderStamp& AStamp);
    const std::vector<TEntry>& Entries() const { return m_Entries; }
    void Clear();

    // The bytes of a snapshot of the folder in that state, holding the
    // records in their order, with their checksum.
    static std::string Encode(const std::string& AFolderName, const TFolderStamp& AStamp,
                              const std::vector<TRecord>& ARecords);

private:
    // The file mapped whole, its pages filled at once: a large library's
    // snapshots are tens of megabytes, which a copy would double. Only this
    // program writes the file, through a rename, so it is never cut short
    // while it is mapped.
    struct TBuffer {
        TBuffer() = default;
        ~TBuffer() { Free(); }
        TBuffer(const TBuffer&) = delete;
        TBuffer& operator=(const TBuffer&) = delete;
        bool Map(int AFd, size_t ASize);
        void Free();
        const char* Data = nullptr;
        size_t Size = 0;
    };
    TBuffer m_Data;
    std::vector<TEntry> m_Entries;
};

// Takes a snapshot of one folder while the load reads it.
class TLocDirSnapshotWriter {
public:
    ~TLocDirSnapshotWriter() { Abandon(); }
    // Before the folder is listed: creates the temporary file, whose time
    // dates the taking, then stamps the folder. False when no snapshot can be
    // taken now (the folder changed in this clock tick, or no file). With
    // AListed, the folder's names were listed earlier, in that state: it
    // must still be in it.
    bool Begin(const std::string& APath, int AFolderFd, const std::string& AFolderName,
               const TFolderStamp* AListed = nullptr);
    bool Active() const { return m_Fd >= 0; }
    size_t Count() const { return m_Records.size(); }
    // The record of the file in the state stamped before it was read; a file
    // changed since the taking began drops the snapshot.
    void Add(const std::string& AName, const TFileStamp& AStamp, std::string ARecord);
    // Writes the snapshot and puts it in place when the folder is as Begin
    // found it; otherwise drops it. False when none was put in place.
    bool Finish();
    void Abandon();

private:
    int m_Fd = -1;
    int m_FolderFd = -1;
    std::string m_Path;
    std::string m_Temporary;
    std::string m_FolderName;
    TFolderStamp m_Stamp;
    struct timespec m_Begun {};
    std::vector<TLocDirSnapshot::TRecord> m_Records;
};

// One load of a definition's folders: lists each folder from its snapshot
// or from the disk, and gives every key's record, from the snapshot while
// its file is unchanged or read from its file (then kept for the folder's
// new snapshot).
class TLocDirLoad {
public:
    // ASnapshotFolder: where the snapshots lie (GBK, ending in '/').
    explicit TLocDirLoad(std::string ASnapshotFolder);
    ~TLocDirLoad();
    TLocDirLoad(const TLocDirLoad&) = delete;
    TLocDirLoad& operator=(const TLocDirLoad&) = delete;

    // The names (GBK) of the folder's item files (regular files, links
    // followed, ending in ".mfd" in any case), in the order the file system
    // lists them; AFirstKey is the load's index of the first of them.
    std::vector<std::string> ListFolder(const std::string& APath, const std::string& AFolderName,
                                        size_t AFirstKey);
    // The bytes of key AIndex's item file AName in AFolder (the folder the
    // store binds the key to), false when it cannot be read. They stay
    // until the next call.
    bool Record(size_t AIndex, const std::string& AFolder, const std::string& AName,
                std::string_view& AData);
    // The last Record came from a snapshot, not from the item file.
    bool FromSnapshot() const { return m_bFromSnapshot; }
    // Key AIndex's record came from the snapshot but its song is read again
    // from its file: the snapshot may not stand for the folder, which the
    // next start reads from its files and snapshots again.
    void Distrust(size_t AIndex);
    // The key's item is loaded and has met its fate: after the last key of
    // a folder, its new snapshot is put in place.
    void Done(size_t AIndex);
    // Folders read from their snapshots and from their files, and the item
    // files of the former that changed since their snapshot, for the log.
    int32_t FromSnapshots() const { return m_nFromSnapshots; }
    int32_t FromFiles() const { return m_nFromFiles; }
    int32_t ChangedFiles() const { return m_nChangedFiles; }

private:
    struct TFolder;
    TFolder* FolderOf(size_t AIndex);
    // The folder's files as they stand, compared with its snapshot: the
    // first record of the folder waits for them, then a folder with changed
    // files begins its new snapshot.
    void AwaitCheck(TFolder& AFolder);
    // On the checking thread.
    void CheckFiles();
    // Compares the folder's files with its snapshot; answers how many changed.
    static int32_t CompareFiles(const TFolder& AFolder, std::vector<bool>& AUnchanged);
    std::string m_SnapshotFolder;
    std::vector<std::unique_ptr<TFolder>> m_Folders;
    int32_t m_nFromSnapshots = 0;
    int32_t m_nFromFiles = 0;
    int32_t m_nChangedFiles = 0;
    std::string m_Read;
    bool m_bFromSnapshot = false;
    // The folders for the checking thread, in the order the load reads them.
    std::mutex m_Lock;
    std::condition_variable m_Checked;
    std::condition_variable m_ToCheck;
    std::deque<TFolder*> m_Unchecked;
    bool m_bStopping = false;
    std::thread m_Checker;
    bool m_bCheckHere = false;  // no thread could be started
};
