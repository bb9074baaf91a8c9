#pragma once
// One connected USB drive that may hold a mobile music library ("移动乐库"):
// its root, the library's name and identity, its metadata store (unified
// file, relocated to the root, incomplete songs dropped) and its folder
// tree, kept in "device.desc" in the folder "quaverly" at the root.
//
// The removable-storage worker reads and writes the drive: it initializes a
// device before the manager lists it, and writes or deletes the description
// the user-interface thread asks for (SaveCategoryToFileAsync,
// RemoveLibrary). Once listed, the device belongs to the user-interface
// thread; the fields the worker reads are changed under the manager's lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/removable/TRSCategoryManager.h"

class TRemovableStorageManager;

class TRemovableStorageDevice {
public:
    // Largest "device.desc" read or written: a full tree of folders and a few
    // hundred thousand songs take less.
    static constexpr size_t kMaxDescriptionBytes = size_t(16) << 20;
    // The folder at the root holding the drive's store and "device.desc".
    static constexpr const char* kWorkFolder = "quaverly";
    // What the worker is to do with "device.desc".
    enum TDescriptionOp { kKeepDescription, kWriteDescription, kDeleteDescription };

    // ARootPath ends in '/'.
    TRemovableStorageDevice(TRemovableStorageManager* AManager, const std::string& ARootPath);
    // The folder tree first, then the store.
    ~TRemovableStorageDevice();
    TRemovableStorageDevice(const TRemovableStorageDevice&) = delete;
    TRemovableStorageDevice& operator=(const TRemovableStorageDevice&) = delete;

    // Worker, before the device is listed. Reads "device.desc" (a missing
    // one leaves NoLibrary set), then opens the drive's store; false when
    // either cannot be read, the drive unchanged. A damaged description, or
    // one past the tree's limits, is set aside as "device.desc.bad": what
    // was read of it is kept and written again, and a description whose
    // head is damaged leaves the drive without a library. A song's finished
    // file that is not where its record says, but lies under its name in a
    // folder listing the song (the folder was renamed after the record was
    // written), is the song's again, unless another record names it: the
    // record is written naming it. Songs of the store that no folder lists
    // (copied just before a crash or an unplugging, the description not yet
    // written) join the folder their files lie in, else the root folder, and
    // the description is written; copies left under their temporary names
    // are deleted. A store folder that is a link, or holds one, is refused.
    bool Initialize();
    // Writes "device.desc" now, through a temporary file; the identity and
    // name written become FileRSID and FileName. Clears NoLibrary and
    // DescriptionChanged. For the worker (and tests).
    bool SaveCategoryToFile();
    // User-interface thread: the same, but the description as it is now is
    // written by the worker after what is queued before it.
    bool SaveCategoryToFileAsync();
    bool LoadCategoryFromFile();
    std::string GetDescFileName() const;
    // The system can tell the free space of the root.
    bool IsAccessible() const;
    // The file still names this library (identity and name).
    bool IsSameLibrary();
    // Worker: the name and identity "device.desc" holds; false when the file
    // is missing or damaged.
    bool ReadLibraryIdentity(std::string& AName, std::string& ARSID) const;
    bool Rename(const std::string& AName);
    // The music folder below the root; a path outside it sets the root.
    void SetMusicDir(const std::string& AFullPath);
    // Sets NoLibrary and sends OnLibraryRemoved; the worker deletes
    // "device.desc".
    void RemoveLibrary();
    // Name becomes "我的移动乐库" followed by the smallest number n >= 1 no
    // listed device has (user-interface thread).
    void PickDefaultName();
    // Does what was asked of "device.desc" (any thread; the worker does it
    // in turn); false when the file is not as last asked.
    bool FlushDescription();
    // How many records of the drive's store name the file APath, compared
    // name by name without case, as a FAT drive compares them. Under the manager's lock,
    // any thread. From the store's index of recorded files; where that cannot
    // tell, from a count by whole path made when first so asked, then kept up
    // by every change of a listed song's files: ForgetRecord before it and
    // NoteRecord after (a song registered: NoteRecord only; freed:
    // ForgetRecord only).
    int32_t RecordsNaming(const std::string& APath);
    void NoteRecord(const TMetaInfo* AItem);
    void ForgetRecord(const TMetaInfo* AItem);

    TRemovableStorageManager* Manager;
    std::unique_ptr<TMetaInfoManager> MetaInfoManager;
    std::unique_ptr<TRSCategoryManager> CategoryManager;
    std::string RootPath;
    std::string MusicDir;
    std::string Name;
    std::string FileRSID;
    // The library name read from or last written to "device.desc".
    std::string FileName;
    std::string RSID;
    int32_t WriteVersion = 2;
    int32_t ReadVersion = 2;
    bool NoLibrary = true;
    // Worker steps using the device now; under the manager's lock.
    int32_t UseCount = 0;
    // The folder tree changed since "device.desc" was written; the worker
    // writes it once its queue is empty (user-interface thread).
    bool DescriptionChanged = false;
    // What the worker is to do with "device.desc" and the bytes to write,
    // and whether its message is queued (under the manager's lock).
    TDescriptionOp PendingDescription = kKeepDescription;
    std::string PendingBytes;
    bool DescriptionQueued = false;

private:
    struct TMoveSearch;
    // The store's FindMovedFile while it opens: the first other folder
    // listing the song that holds a file of that name no record names; the
    // song's further files are looked for in that folder only.
    std::string FindMovedFile(const TMetaInfo& AItem, const TMIAttachedFile& AFile);
    // Once the store is open: a song whose found file another record names
    // too is dropped; the others' records are written naming what was found.
    void KeepMovedFiles();
    // Store songs no folder lists join a folder; true when there were any.
    bool AdoptUnlistedSongs();
    // Copies a crash or an unplugging left under their temporary names in
    // the folders of the tree are deleted.
    void RemoveUnplacedCopies();
    // Version, name and identity of "device.desc"; raises on damage.
    void ReadHeader(TMIReader& AReader, int32_t& AVersion, std::string& AName,
                    std::string& ARSID) const;
    // The description as it is now; false (logged) past its largest size.
    bool BuildDescription(std::string& ABytes);
    // The same, the name first made what the file will give back.
    bool PrepareDescription(std::string& ABytes);
    // The description written (or to be) names this library.
    void MarkDescribed();
    bool WriteDescription(const std::string& ABytes);
    // The store's folder is no link and holds none.
    bool StoreFolderIsSound() const;
    void SetAsideDescription();

    // The description read was cut: it is written again from what was kept.
    bool m_bRewriteDescription = false;
    // The description read is damaged: it is set aside once the store opened.
    bool m_bSetAsideDescription = false;
    // While the store opens.
    std::unique_ptr<TMoveSearch> m_pMoves;
    // RecordsNaming's count by path as compared, once made.
    std::unordered_map<std::string, int32_t> m_RecordedPaths;
    bool m_bRecordsIndexed = false;
};
