#pragma once
// The metadata store of one library: its definitions, every registered item
// in registration order and by key, loading from the per-item files and the
// observers of the whole store. User-interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoHost.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/TRecordedFiles.h"

class TMetaInfoManager;
class TMIBackupLibManager;

// Which files of a folder exist, from one listing of the folder: what
// kitholm::FileExists says of each path (a regular file, links followed),
// without a look-up per path. A folder that cannot be listed is asked path by
// path. Lives for one load: the folders may change afterwards, so what it
// listed only tells, for a while after, that a file was there.
class TFolderListing {
public:
    bool FileExists(const std::string& APath);
    // FileExists(CombinePath(AFolder, AName)), the folder's path converted
    // once for all its names.
    bool FileExistsIn(const std::string& AFolder, const std::string& AName);
    // The folder of APath is listed again when next asked: a file in it went.
    void Forget(const std::string& APath);
    // Whether APath's folder was listed with APath's file in it; lists nothing.
    bool Listed(const std::string& APath) const;
    // Listed(CombinePath(AFolder, AName)) for a folder FileExistsIn has seen.
    bool ListedIn(const std::string& AFolder, const std::string& AName) const;

private:
    static bool Split(const std::string& ANative, std::string& AFolder, std::string& AName);
    struct TFolder {
        bool Listed = false;
        std::unordered_set<std::string> Files;
    };
    // Lists the native folder when first asked.
    TFolder& Folder(const std::string& ANativeFolder);
    std::unordered_map<std::string, TFolder> m_Folders;
    // GBK folder as the store keeps it -> native folder as Split gives it.
    std::unordered_map<std::string, std::string> m_NativeFolders;
    std::vector<char> m_Entries;
};

struct TMetaInfoListItem {
    TMetaInfo* Item = nullptr;
    TMetaInfoListItem* Prev = nullptr;
    TMetaInfoListItem* Next = nullptr;
};

class TMetaInfoList {
public:
    ~TMetaInfoList();
    TMetaInfoListItem* Append(TMetaInfo* AItem);
    void Delete(TMetaInfoListItem* ANode);
    int32_t Count = 0;
    TMetaInfoListItem* Head = nullptr;
    TMetaInfoListItem* Tail = nullptr;
};

class TMetaInfoManagerContext {
public:
    explicit TMetaInfoManagerContext(TMetaInfoManager* AManager) : Manager(AManager) {}
    virtual ~TMetaInfoManagerContext() { DetachFromManager(); }
    TMetaInfoManagerContext(const TMetaInfoManagerContext&) = delete;
    TMetaInfoManagerContext& operator=(const TMetaInfoManagerContext&) = delete;

    bool AttachToManager();
    void DetachFromManager();

    virtual void AfterMetaInfoRegister(TMetaInfo* /*AItem*/) {}
    virtual void OnDestroyMIInstance(TMetaInfo* /*AItem*/) {}
    virtual void OnDestroyAttachedFile(TMetaInfo* /*AItem*/, TMIAttachedFile* /*AFile*/) {}
    virtual void OnLoadProgress(TMetaInfoDefine* /*ADefine*/, int32_t /*ACount*/,
                                uint16_t /*APercent*/) {}
    virtual void OnMIDPCheckFinished(TMetaInfo* /*AItem*/, const std::string& /*AName*/) {}
    // A registered item's values changed (its NotifyUpdated): a server's
    // answer may have renamed it.
    virtual void AfterMetaInfoUpdated(TMetaInfo* /*AItem*/) {}
    // A song's files are about to be reset for it to be downloaded again:
    // its file is still there. What must outlive a program ended during the
    // reset is written before this returns; false when it could not be
    // (the observer has undone its part): the files must not be reset.
    virtual bool BeforeReDownloadMIInstance(TMetaInfo* /*AItem*/) { return true; }
    // A finished song's files were reset for it to be downloaded again.
    virtual void OnReDownloadMIInstance(TMetaInfo* /*AItem*/) {}
    // The songs one command is about to reset, before the first is: what
    // must outlive a program ended during any of their resets is written
    // once for all of them here. Each is still announced alone before its
    // own reset, where a song whose part could not be written here is
    // refused without another write until AfterReDownloadMIInstances.
    virtual void BeforeReDownloadMIInstances(const std::vector<TMetaInfo*>& AItems) {
        for (TMetaInfo* p : AItems) BeforeReDownloadMIInstance(p);
    }
    // The command that announced AItems is over; those still finished were
    // not reset after all and keep their files.
    virtual void AfterReDownloadMIInstances(const std::vector<TMetaInfo*>& /*AItems*/) {}

    TMetaInfoManager* Manager;
    bool Attached = false;
};

class TMetaInfoManager {
public:
    // AHost and ASettings are not owned and must outlive the manager; a null
    // settings object gives the defaults.
    TMetaInfoManager(const std::string& AWorkDir, TMetaInfoHost* AHost,
                     const TMIMusicSettings* ASettings = nullptr);
    virtual ~TMetaInfoManager();
    TMetaInfoManager(const TMetaInfoManager&) = delete;
    TMetaInfoManager& operator=(const TMetaInfoManager&) = delete;

    // False also when the load stopped early (LoadStopped).
    bool Open();
    void Close();
    bool InitAllMetaInfoDefines();
    TMetaInfoDefine* GetMetaInfoDefine(const std::string& AID);
    bool RegisterMetaInfo(TMetaInfo* AItem);
    bool UnregisterMetaInfo(TMetaInfo* AItem);
    TMetaInfo* GetMetaInfoByMIKey(const TMIKey& AKey);
    TMetaInfo* GetMetaInfoByMIKeyText(const std::string& AText);
    TMetaInfo* DuplicateMetaInfoInstance(TMetaInfo* AItem);
    void GetUnfinishedMetaInfoList(std::vector<TMetaInfo*>& AList);
    bool AddContext(TMetaInfoManagerContext* AContext);
    bool RemoveContext(TMetaInfoManagerContext* AContext);
    void NotifyLoadProgress(TMetaInfoDefine* ADefine, int32_t ACount, uint16_t APercent);
    void NotifyDestroyMIInstance(TMetaInfo* AItem);
    void NotifyDestroyAttachedFile(TMetaInfo* AItem, TMIAttachedFile* AFile);
    void NotifyMIDPCheckFinished(TMetaInfo* AItem, const std::string& AName);
    // Tells the observers, when AItem is the registered item of its key.
    void NotifyMetaInfoUpdated(TMetaInfo* AItem);
    // False when an observer refused the reset of AItem's files.
    bool NotifyBeforeReDownload(TMetaInfo* AItem);
    void NotifyBeforeReDownload(const std::vector<TMetaInfo*>& AItems);
    void NotifyAfterReDownload(const std::vector<TMetaInfo*>& AItems);
    void NotifyReDownload(TMetaInfo* AItem);
    void ReadAllMetaInfoFromFile(TMetaInfoDefine* ADefine);

    // The unified file: one append-only file of records per definition.
    std::string GetUnifiedIOFileName(TMetaInfoDefine* ADefine);
    // Scans the records from the reader's start; answers the end of the last
    // whole record (below the file size when the scan stopped on damage).
    int64_t GetMIIOPositionInfo(TMIReader& AReader, int64_t AFileSize, int32_t& AInvalidCount,
                                std::vector<int32_t>& APositions);
    void ReadAllMetaInfoFromUnidiedIOFile(TMetaInfoDefine* ADefine);
    bool SaveMIToUnifiedIOFile(TMetaInfo* AItem, bool ATemporary);
    void DestroyMIFromUnifiedIOFile(TMetaInfo* AItem);
    void OptimizeUnifiedIOFile();

    // The backup library.
    void SaveAllMetaInfoToBackupDataFile();
    // The store's part of the program's stop: the backup library is written
    // only when the configuration's BackupOfflineData is set and the store
    // loaded whole; then Close.
    void StopStore(bool ABackupOfflineData);
    // Asked between units of the per-item load (each folder listed, each
    // percent of the items read): true stops the load there, for a program
    // that is to end. The store then holds what it read so far and has
    // deleted and written nothing since; Open answers false and LoadStopped
    // is set until the next Open.
    std::function<bool()> StopLoadRequested;
    bool LoadStopped = false;
    // StopLoadRequested asked once more; true once it said so.
    bool StopLoadHere();

    // Whether the store may delete the file: it lies in a library folder of
    // its definition or on the device root.
    bool MayDeleteFile(TMetaInfoDefine* ADefine, const std::string& APath);
    // Whether a registered item other than AExcept has an attached file in
    // AFolder (kitholm::SamePathNoCase) named AName (kitholm::GbkEqualNoCase).
    // From the index of recorded files: its cost does not grow with the store.
    bool AnyOtherRecordNames(const TMetaInfo* AExcept, const std::string& AFolder,
                             const std::string& AName) const;
    // The same for the names of AFolder a new download named ACandidate may
    // meet: AMeets decides of those whose stem family holds ACandidate or
    // lies in its stem family (TRecordedFiles::AnyOtherInStemFamily).
    bool AnyOtherRecordNamesMeeting(const TMetaInfo* AExcept, const std::string& AFolder,
                                    const std::string& ACandidate,
                                    const std::function<bool(const std::string&)>& AMeets) const;
    // How many attached files of the registered items name APath, compared
    // name by name without case; -1 when the index cannot tell
    // (TRecordedFiles::CountNaming).
    int32_t RecordsNaming(const std::string& APath) const;
    // Whether a song's or lyric's file is there: during Open from one listing
    // of each folder (ListFoldersAtLoad), else by its own look-up.
    bool AttachedFileExists(const std::string& APath);
    bool AttachedFileExists(const std::string& AFolder, const std::string& AName);
    // Whether the last Open found APath's file in its folder's listing, until
    // ForgetLoadListing. False for what it did not list: a caller that must
    // know asks the file system then.
    bool ListedAtLoad(const std::string& APath) const;
    bool ListedAtLoad(const std::string& AFolder, const std::string& AName) const;
    void ForgetLoadListing() { KeptListing.reset(); }

    std::string WorkDir;
    std::string RelocateDrive;
    std::vector<TMetaInfoManagerContext*> Contexts;
    TMetaInfoList MetaInfoList;
    std::vector<std::unique_ptr<TMetaInfoDefine>> MetaInfoDefines;
    THashTable MIKeyIndex{10247};
    // The files the registered items name.
    TRecordedFiles RecordedFiles;
    bool BackupLibEnabled = true;
    bool LargeLocDirIndex = true;
    uint32_t MaxFilesPerLocDir = 5000;
    std::unique_ptr<TMIBackupLibManager> BackupLib;
    bool UnifiedIOMode = false;
    TMIWriter UnifiedIOBuffer;
    bool Loading = false;
    std::unique_ptr<std::vector<std::string>> PendingSaves;
    bool DropIncomplete = false;
    bool ListFoldersAtLoad = true;
    // The per-item load reads each LocDir folder from its snapshot while the
    // folder is unchanged, and takes a new one of a folder it read file by file.
    bool FolderSnapshots = true;
    std::unique_ptr<TFolderListing> LoadListing;
    std::unique_ptr<TFolderListing> KeptListing;
    // A song's first record in the unified file is not synced: the owner
    // syncs the file system itself, with other writes (a drive's copies).
    bool DeferNewRecordSync = false;
    // While a record is read: a finished file whose recorded file is not
    // there; answers the folder (with a trailing '/') where the owner finds
    // that file now, which the record then names, or empty. A drive's store
    // sets it: a folder of the drive may have taken another name after the
    // record was written. The owner writes the record again.
    std::function<std::string(const TMetaInfo&, const class TMIAttachedFile&)> FindMovedFile;
    TMetaInfoHost* Host;
    const TMIMusicSettings* Settings;

private:
    template <class F>
    void NotifyContexts(F AOperation);
    void RewriteUnifiedIOFile(TMetaInfoDefine* ADefine);
    // Makes and registers the item of the unified file's record at APos of
    // AData; a record that cannot be read or registered is dropped.
    void LoadUnifiedIORecord(TMetaInfoDefine* ADefine, const std::string& AData, int32_t APos);
    // RegisterMetaInfo of an item read from the store: its key is taken
    // from another item that holds it only as its secondary key.
    bool RegisterLoadedMetaInfo(TMetaInfo* AItem);
    // Registers AItem, whose key text AText the index does not hold.
    void AddRegistration(TMetaInfo* AItem, const TMIKeyHex& AText);
    // A loaded item the load does not keep but deletes with its files.
    bool DroppedAtLoad(TMetaInfo* AItem);
    // Replaces AItem, read from a snapshot, by a fresh item read from its own
    // file; false when that cannot be read.
    bool ReloadFromItemFile(TMetaInfoDefine* ADefine, TMetaInfo*& AItem);
};

// Rounds to the nearest integer, halves to even.
int32_t RoundHalfEven(double AValue);
