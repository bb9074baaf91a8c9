#pragma once
// The folder tree of a mobile music library: every folder is a real folder
// on the drive (the root one is the library's music folder) and lists the
// songs of the drive's store that lie in it, the copies being made into it
// and the copies that failed. Folder names are bare names (never a path).
//
// User-interface thread; every change of a folder's lists, names and
// children happens under the removable-storage manager's lock, so the worker
// may read them under it. The worker alone touches the drive: a folder made
// or renamed here is made or moved there by a queued message, and the
// worker's paths and the description follow NameOnDrive, which takes the
// new name as the folder's move starts (and the old one back if the drive
// refuses it).
// Nothing here recurses: a tree read from a drive may be as deep as the file
// allows until the limits below cut it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/metadata/MetaInfoManager.h"

class TMetaInfo;
class TMIReader;
class TMIWriter;
class TRemovableStorageDevice;
class TRemovableStorageManager;
class TRSCategoryManager;

// A hash table made with its first entry: most folders never list a copy
// under way or a failed one, and an empty folder then costs little (a drive's
// tree holds up to ten thousand).
class TLazyHashTable {
public:
    explicit TLazyHashTable(int32_t ABucketCount) : m_nBucketCount(ABucketCount) {}
    void Add(const std::string& AKey, void* AObject) { Table().Add(AKey, AObject); }
    void* ValueOf(const std::string& AKey) const {
        return m_pTable ? m_pTable->ValueOf(AKey) : nullptr;
    }
    void Remove(const std::string& AKey) {
        if (m_pTable) m_pTable->Remove(AKey);
    }
    void* Extract(const std::string& AKey) { return m_pTable ? m_pTable->Extract(AKey) : nullptr; }
    void Clear() { m_pTable.reset(); }

private:
    THashTable& Table() {
        if (!m_pTable) m_pTable = std::make_unique<THashTable>(m_nBucketCount);
        return *m_pTable;
    }

    int32_t m_nBucketCount;
    std::unique_ptr<THashTable> m_pTable;
};

class TRSCategoryItem {
public:
    // The parent is null for the root folder.
    TRSCategoryItem(TRSCategoryManager* AManager, TRSCategoryItem* AParent);
    // Frees the children and the failed copies.
    ~TRSCategoryItem();
    TRSCategoryItem(const TRSCategoryItem&) = delete;
    TRSCategoryItem& operator=(const TRSCategoryItem&) = delete;

    // The root: the drive root combined with the music folder; else the
    // parent's path combined with the name.
    std::string GetFullPath() const;
    // The same by the names the folders have on the drive now (the worker's,
    // under the manager's lock).
    std::string GetPathOnDrive() const;
    // The first child named exactly the trimmed name, or null.
    TRSCategoryItem* FindChild(const std::string& AName) const;
    int32_t ChildCount() const { return static_cast<int32_t>(Children.size()); }
    TRSCategoryItem* GetChild(int32_t AIndex) const;
    int32_t ItemCount() const { return Items.Count; }
    bool IsRoot() const { return Parent == nullptr; }
    // Folders above this one.
    int32_t Depth() const;

    // Takes the folder and sends OnFolderCreated.
    void AddChild(std::unique_ptr<TRSCategoryItem> AFolder);
    // Gives the folder back (null when it is no child) after OnFolderDeleted.
    std::unique_ptr<TRSCategoryItem> RemoveChild(TRSCategoryItem* AFolder);
    // A new child named AName (when it is a bare name no child has and this
    // folder takes), else "新建文件夹", or "新建文件夹(k)" from k = 2 on;
    // added, and made on the drive by the worker. Null (logged) past the
    // tree's depth or size.
    TRSCategoryItem* CreateChild(const std::string& AName = std::string());
    void SetName(const std::string& AName);
    // False for the same trimmed name, a name that is not a bare name, or
    // when the old or the new name is one the parent refuses; else the name
    // changes now, OnFolderChanged goes out with the old path, and the
    // worker moves the folder on the drive (after what is queued before),
    // its songs' recorded folders following. A move the drive refuses gives
    // the folder its old name back.
    bool Rename(const std::string& AName);
    // The root folder refuses the drive's work folder's name for its
    // children, in any case: the root folder may be the drive root, where
    // moving such a folder would move the library's store and description
    // (a FAT drive folds case).
    bool RefusesChildName(const std::string& AName) const;

    // The songs of this folder and those below record where their files
    // lie: the part of their folder that was AOldPath becomes ANewPath.
    // Answers the songs changed, whose records are to be saved.
    std::vector<TMetaInfo*> MoveRecordedFolders(const std::string& AOldPath,
                                                const std::string& ANewPath);

    void AddItem(TMetaInfo* AItem, bool ANotify);
    void RemoveItem(TMetaInfo* AItem);
    // The copies belong to their export messages while pending.
    void AddPending(TMetaInfo* AItem);
    TMetaInfo* TakePending(const std::string& AKeyText);
    // Failed copies belong to the folder.
    void AddFailed(TMetaInfo* AItem);
    TMetaInfo* TakeFailed(const std::string& AKeyText);
    bool HasItem(const std::string& AKeyText) const { return ItemIndex.ValueOf(AKeyText) != nullptr; }
    bool IsPending(const std::string& AKeyText) const { return PendingIndex.ValueOf(AKeyText) != nullptr; }
    bool IsFailed(const std::string& AKeyText) const { return FailedIndex.ValueOf(AKeyText) != nullptr; }
    bool HasNoPendingInTree() const;
    // Whether AFolder is this folder or one below it (AFolder is only
    // compared, so it may be gone).
    bool Contains(const TRSCategoryItem* AFolder) const;
    // This folder and every folder below it, parents before their children
    // in child order; AVisit answers false to stop.
    template <class F>
    void ForEachInTree(F AVisit) const;

    // The folder record of "device.desc" for this folder and those below it;
    // reading raises EMIFormatError on damage or past the tree's limits,
    // keeping what was read. The songs' keys are kept in LoadedKeys, for
    // AddLoadedItems once the drive's store is open. A folder is written
    // under NameOnDrive: the description names a folder by a name the drive
    // does not have only while the folder moves to it.
    void LoadFromReader(TMIReader& AReader);
    void SaveToWriter(TMIWriter& AWriter) const;
    // This folder and those below it list the items of the drive's store
    // their LoadedKeys name (without notification); unknown keys are
    // dropped, and LoadedKeys is emptied.
    void AddLoadedItems();

    TRSCategoryManager* Manager;
    std::string Name;
    // The folder's name on the drive, or the one its move under way gives
    // it: Name, until the worker moves a renamed folder.
    std::string NameOnDrive;
    std::vector<std::unique_ptr<TRSCategoryItem>> Children;
    TRSCategoryItem* Parent;
    TMetaInfoList Items;
    TLazyHashTable ItemIndex{263};
    TLazyHashTable PendingIndex{64};
    TMetaInfoList PendingItems;
    TLazyHashTable FailedIndex{64};
    TMetaInfoList FailedItems;
    // The keys the description lists in this folder, until AddLoadedItems.
    std::vector<TMIKey> LoadedKeys;

private:
    TRemovableStorageManager* StorageManager() const;
    void ClearItems();
    static TMetaInfo* TakeFrom(TMetaInfoList& AList, TLazyHashTable& AIndex,
                               const std::string& AKeyText);
    std::string PathBy(bool AOnDrive) const;
};

class TRSCategoryManager {
public:
    // Deepest folder (counted by its ancestors), as deep as the library's
    // categories go: no user nests folders two hundred deep.
    static constexpr int32_t kMaxDepth = 200;
    // Most folders of one drive's tree: each costs a few KiB here and a node
    // in the view.
    static constexpr int32_t kMaxFolders = 10000;

    explicit TRSCategoryManager(TRemovableStorageDevice* ADevice);
    // False (logged) when the record is damaged or goes past the limits;
    // what was read stays.
    bool LoadFromReader(TMIReader& AReader);
    // Swallows every error.
    void SaveToWriter(TMIWriter& AWriter);
    // Folders of the tree, the root included.
    int32_t FolderCount() const;

    TRemovableStorageDevice* Device;
    std::unique_ptr<TRSCategoryItem> Root;
};

template <class F>
void TRSCategoryItem::ForEachInTree(F AVisit) const {
    std::vector<const TRSCategoryItem*> stack{this};
    while (!stack.empty()) {
        const TRSCategoryItem* folder = stack.back();
        stack.pop_back();
        if (!AVisit(const_cast<TRSCategoryItem*>(folder))) return;
        for (auto it = folder->Children.rbegin(); it != folder->Children.rend(); ++it)
            stack.push_back(it->get());
    }
}
