#pragma once
// The folder tree of a mobile music library: every folder is a real folder
// on the drive (the root one is the library's music folder) and lists the
// songs of the drive's store that lie in it, the copies being made into it
// and the copies that failed. Folder names are bare names (never a path).
//
// User-interface thread; every change of a folder's lists happens under the
// removable-storage manager's Lock, so the worker may read counts under it.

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
    // The first child named exactly the trimmed name, or null.
    TRSCategoryItem* FindChild(const std::string& AName) const;
    int32_t ChildCount() const { return static_cast<int32_t>(Children.size()); }
    TRSCategoryItem* GetChild(int32_t AIndex) const;
    int32_t ItemCount() const { return Items.Count; }
    bool IsRoot() const { return Parent == nullptr; }

    // Takes the folder and sends OnFolderCreated.
    void AddChild(std::unique_ptr<TRSCategoryItem> AFolder);
    // Gives the folder back (null when it is no child) after OnFolderDeleted.
    std::unique_ptr<TRSCategoryItem> RemoveChild(TRSCategoryItem* AFolder);
    // "新建文件夹", or "新建文件夹(k)" from k = 2 on, added and made on the drive.
    TRSCategoryItem* CreateChild();
    void SetName(const std::string& AName) { Name = AName; }
    // False for the same trimmed name or a name that is not a bare name;
    // else the folder moves on the drive, its songs' recorded folders follow
    // and OnFolderChanged goes out with the old path.
    bool Rename(const std::string& AName);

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
    // Whether AFolder is this folder or one below it.
    bool Contains(const TRSCategoryItem* AFolder) const;

    // The folder record of "device.desc"; reading raises EMIFormatError on
    // damage, keeping what was read.
    void LoadFromReader(TMIReader& AReader);
    void SaveToWriter(TMIWriter& AWriter);

    TRSCategoryManager* Manager;
    std::string Name;
    std::vector<std::unique_ptr<TRSCategoryItem>> Children;
    TRSCategoryItem* Parent;
    TMetaInfoList Items;
    THashTable ItemIndex{263};
    THashTable PendingIndex{64};
    TMetaInfoList PendingItems;
    THashTable FailedIndex{64};
    TMetaInfoList FailedItems;

private:
    TRemovableStorageManager* StorageManager() const;
    void ClearItems();
    static TMetaInfo* TakeFrom(TMetaInfoList& AList, THashTable& AIndex, const std::string& AKeyText);
    void MoveRecordedFolders(const std::string& AOldPath, const std::string& ANewPath);
};

class TRSCategoryManager {
public:
    explicit TRSCategoryManager(TRemovableStorageDevice* ADevice);
    // Both swallow every error (a damaged record keeps what was read).
    void LoadFromReader(TMIReader& AReader);
    void SaveToWriter(TMIWriter& AWriter);

    TRemovableStorageDevice* Device;
    std::unique_ptr<TRSCategoryItem> Root;
};
