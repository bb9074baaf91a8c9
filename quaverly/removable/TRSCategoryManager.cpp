/*
 * Holds a drive's folder tree, each folder with its items, pending items and failed items, and
 * reads and writes that tree as a nested record. Changes to lists and names are made under the
 * storage manager's lock, and its listeners are told after the method has released its own hold.
 * Creating or renaming a folder changes the tree at once and leaves the work on the drive to the
 * manager's asynchronous calls. Loading takes two steps: LoadFromReader collects keys, then
 * AddLoadedItems turns them into items from the device's store.
 */
#include "quaverly/removable/TRSCategoryManager.h"

#include <mutex>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

const char* const kNewFolder = "\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0";  // 新建文件夹

// The manager's lock when there is a manager.
std::unique_lock<std::recursive_mutex> LockOf(TRemovableStorageManager* AManager) {
    // Without a manager the returned lock owns no mutex, so the same code runs unlocked. The mutex
    // is recursive, so a thread already holding it may call methods here that lock again.
    return AManager ? AManager->Guard() : std::unique_lock<std::recursive_mutex>();
}

}  // namespace

TRSCategoryItem::TRSCategoryItem(TRSCategoryManager* AManager, TRSCategoryItem* AParent)
    : Manager(AManager), Parent(AParent) {}

TRSCategoryItem::~TRSCategoryItem() {
    // One level at a time: freeing a deep tree never recurses.
    std::vector<std::unique_ptr<TRSCategoryItem>> doomed = std::move(Children);
    Children.clear();
    while (!doomed.empty()) {
        std::unique_ptr<TRSCategoryItem> folder = std::move(doomed.back());
        doomed.pop_back();
        // The grandchildren move to the list before their parent is freed at the end of this
        // round, so each folder's own destructor finds no children left.
        for (auto& child : folder->Children) doomed.push_back(std::move(child));
        folder->Children.clear();
    }
    // Failed items belong to the folder and are deleted with it. The entries of Items are not: the
    // folder only counts itself in their RSRefCount.
    for (TMetaInfoListItem* node = FailedItems.Head; node; node = node->Next) {
        node->Item->HasMIKey = false;
        delete node->Item;
    }
}

TRemovableStorageManager* TRSCategoryItem::StorageManager() const {
    // Null if a link in the chain is missing; callers then take no lock and notify nobody.
    return Manager && Manager->Device ? Manager->Device->Manager : nullptr;
}

std::string TRSCategoryItem::PathBy(bool AOnDrive) const {
    std::vector<const std::string*> names;
    const TRSCategoryItem* folder = this;
    // Collects names from this folder upwards and stops before the root, whose own name is not
    // part of a path. For Live inside Rock the list is Live, Rock, and reading it backwards below
    // the music folder gives Rock, then Live.
    for (; folder->Parent; folder = folder->Parent)
        names.push_back(AOnDrive ? &folder->NameOnDrive : &folder->Name);
    TRemovableStorageDevice* device = folder->Manager ? folder->Manager->Device : nullptr;
    if (!device) return std::string();
    std::string path = CombinePath(device->RootPath, device->MusicDir);
    for (auto it = names.rbegin(); it != names.rend(); ++it) path = CombinePath(path, **it);
    return path;
}

std::string TRSCategoryItem::GetFullPath() const {
    return PathBy(false);
}

std::string TRSCategoryItem::GetPathOnDrive() const {
    return PathBy(true);
}

int32_t TRSCategoryItem::Depth() const {
    int32_t depth = 0;
    for (const TRSCategoryItem* f = Parent; f; f = f->Parent) ++depth;
    return depth;
}

TRSCategoryItem* TRSCategoryItem::FindChild(const std::string& AName) const {
    std::string name = Trim(AName);
    // Only the name asked for is trimmed, and case matters.
    for (const auto& child : Children)
        if (child->Name == name) return child.get();
    return nullptr;
}

TRSCategoryItem* TRSCategoryItem::GetChild(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= ChildCount()) return nullptr;
    return Children[static_cast<size_t>(AIndex)].get();
}

void TRSCategoryItem::AddChild(std::unique_ptr<TRSCategoryItem> AFolder) {
    TRSCategoryItem* folder = AFolder.get();
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        folder->Parent = this;
        Children.push_back(std::move(AFolder));
    }
    // Called after the block above has released its lock, when the folder already has its parent
    // and its full path can be formed.
    if (sm) sm->NotifyFolderCreated(folder);
}

std::unique_ptr<TRSCategoryItem> TRSCategoryItem::RemoveChild(TRSCategoryItem* AFolder) {
    TRemovableStorageManager* sm = StorageManager();
    std::unique_ptr<TRSCategoryItem> taken;
    {
        auto guard = LockOf(sm);
        for (auto it = Children.begin(); it != Children.end(); ++it)
            if (it->get() == AFolder) {
                taken = std::move(*it);
                Children.erase(it);
                break;
            }
    }
    // The folder is out of the tree but still alive while listeners look at it; the caller then
    // owns it. If AFolder is not a direct child, nobody is told and null is returned.
    if (taken && sm) sm->NotifyFolderDeleted(taken.get());
    return taken;
}

TRSCategoryItem* TRSCategoryItem::CreateChild(const std::string& AName) {
    // LoadFromReader applies the same limits, so a tree built here is not rejected for its size or
    // depth when it is read back.
    if (Depth() >= TRSCategoryManager::kMaxDepth ||
        (Manager && Manager->FolderCount() >= TRSCategoryManager::kMaxFolders)) {
        WriteLogFmt(1,
                    "no folder made below %s: a drive's tree holds %d folders, %d deep "
                    "<TRSCategoryItem.CreateChild>",
                    GetFullPath().c_str(), TRSCategoryManager::kMaxFolders,
                    TRSCategoryManager::kMaxDepth);
        return nullptr;
    }
    std::string name = Trim(AName);
    // An empty, unusable, taken or reserved name is not an error: the folder gets the default name
    // instead. If that is taken too, "(2)" is appended, then "(3)", until one is free.
    if (name.empty() || !IsBareFileName(name) || FindChild(name) != nullptr ||
        RefusesChildName(name)) {
        name = kNewFolder;
        for (int32_t k = 2; FindChild(name) != nullptr; ++k)
            name = std::string(kNewFolder) + "(" + std::to_string(k) + ")";
    }
    auto owned = std::make_unique<TRSCategoryItem>(Manager, this);
    TRSCategoryItem* folder = owned.get();
    folder->Name = name;
    folder->NameOnDrive = name;
    AddChild(std::move(owned));
    // Comes after AddChild, because the folder's path is formed through its parents.
    if (TRemovableStorageManager* sm = StorageManager()) sm->MakeFolderAsync(folder);
    return folder;
}

bool TRSCategoryItem::RefusesChildName(const std::string& AName) const {
    // The work folder lies directly below the root, so its name is reserved there alone, in any
    // letter case.
    return IsRoot() && SameTextNoCase(Trim(AName), TRemovableStorageDevice::kWorkFolder);
}

// Sets both names without notifying or queuing work on the drive, unlike Rename.
void TRSCategoryItem::SetName(const std::string& AName) {
    auto guard = LockOf(StorageManager());
    Name = AName;
    NameOnDrive = AName;
}

bool TRSCategoryItem::Rename(const std::string& AName) {
    std::string name = Trim(AName);
    if (name == Trim(Name)) return false;
    if (!IsBareFileName(name)) {
        WriteLogFmt(1, "folder name %s is not a bare name, refused <TRSCategoryItem.Rename>", name.c_str());
        return false;
    }
    // The current name on the drive is tested as well as the new one, since moving a folder out of
    // the reserved name would move the work folder itself.
    if (Parent && (Parent->RefusesChildName(name) || Parent->RefusesChildName(NameOnDrive))) {
        WriteLogFmt(1,
                    "folder %s is not renamed to %s: the name is the drive's work folder's "
                    "<TRSCategoryItem.Rename>",
                    Name.c_str(), name.c_str());
        return false;
    }
    // Taken before Name changes, as the listeners are given the path the folder had.
    std::string oldPath = GetFullPath();
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        Name = name;
        // With a manager the drive still has the old name until the queued move is done, so
        // GetPathOnDrive must go on giving it. The root, or a tree without a manager, has no such
        // move and changes both names at once.
        if (!sm || IsRoot()) NameOnDrive = name;
    }
    if (sm && !IsRoot()) sm->MoveFolderAsync(this);
    if (sm) sm->NotifyFolderChanged(this, oldPath);
    return true;
}

std::vector<TMetaInfo*> TRSCategoryItem::MoveRecordedFolders(const std::string& AOldPath,
                                                             const std::string& ANewPath) {
    // Both folders and each LocalDir pass through CombinePath with an empty name, so that they are
    // compared in one form. A file in Live below the old folder then keeps Live and gets the new
    // folder in front.
    std::string oldDir = CombinePath(AOldPath, std::string());
    std::string newDir = CombinePath(ANewPath, std::string());
    std::vector<TMetaInfo*> changed;
    auto guard = LockOf(StorageManager());
    TRemovableStorageDevice* device = Manager ? Manager->Device : nullptr;
    auto under = [&](const TMIAttachedFile& AFile) {
        return CombinePath(AFile.LocalDir, std::string()).compare(0, oldDir.size(), oldDir) == 0;
    };
    ForEachInTree([&](TRSCategoryItem* AFolder) {
        for (TMetaInfoListItem* node = AFolder->Items.Head; node; node = node->Next) {
            TMetaInfo* item = node->Item;
            bool moves = false;
            for (const auto& file : item->AttachedFiles) moves = moves || under(*file);
            if (!moves) continue;
            // ForgetRecord has to run while the item still carries its old folders, and NoteRecord
            // once it carries the new ones.
            if (device) device->ForgetRecord(item);
            for (const auto& file : item->AttachedFiles)
                if (under(*file))
                    file->LocalDir =
                        newDir + CombinePath(file->LocalDir, std::string()).substr(oldDir.size());
            if (device) device->NoteRecord(item);
            changed.push_back(item);
        }
        return true;
    });
    return changed;
}

void TRSCategoryItem::AddItem(TMetaInfo* AItem, bool ANotify) {
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        // The index maps the key text to the list node, so removal needs no search through the
        // list. A key already present is not checked for here; AddLoadedItems tests HasItem before
        // calling.
        ItemIndex.Add(AItem->GetMIKeyText(), Items.Append(AItem));
        ++AItem->RSRefCount;
    }
    if (ANotify && sm) sm->NotifyMIAdded(AItem, this);
}

void TRSCategoryItem::RemoveItem(TMetaInfo* AItem) {
    std::string key = AItem->GetMIKeyText();
    auto* node = static_cast<TMetaInfoListItem*>(ItemIndex.ValueOf(key));
    if (!node) return;
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        ItemIndex.Remove(key);
        --AItem->RSRefCount;
    }
    // Listeners run between two locked steps: the key has left the index, but the node stays in
    // Items until they return.
    if (sm) sm->NotifyMIRemoved(AItem, this);
    auto guard = LockOf(sm);
    Items.Delete(node);
}

void TRSCategoryItem::AddPending(TMetaInfo* AItem) {
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        // RSState is 1 while an item is pending and 2 once it has failed; TakeFrom sets it back to
        // 0.
        AItem->RSState = 1;
        PendingIndex.Add(AItem->GetMIKeyText(), PendingItems.Append(AItem));
    }
    if (sm) sm->NotifyMIPending(AItem, this);
}

TMetaInfo* TRSCategoryItem::TakeFrom(TMetaInfoList& AList, TLazyHashTable& AIndex,
                                     const std::string& AKeyText) {
    // Extract removes the index entry and returns its node, so index and list lose the item
    // together. The caller must hold the lock.
    auto* node = static_cast<TMetaInfoListItem*>(AIndex.Extract(AKeyText));
    if (!node) return nullptr;
    TMetaInfo* item = node->Item;
    AList.Delete(node);
    item->RSState = 0;
    return item;
}

TMetaInfo* TRSCategoryItem::TakePending(const std::string& AKeyText) {
    auto guard = LockOf(StorageManager());
    return TakeFrom(PendingItems, PendingIndex, AKeyText);
}

// From here on the destructor deletes the item with the folder, unless TakeFailed takes it out
// first and passes it to the caller.
void TRSCategoryItem::AddFailed(TMetaInfo* AItem) {
    TRemovableStorageManager* sm = StorageManager();
    {
        auto guard = LockOf(sm);
        AItem->RSState = 2;
        FailedIndex.Add(AItem->GetMIKeyText(), FailedItems.Append(AItem));
    }
    if (sm) sm->NotifyMIFailed(AItem, this);
}

TMetaInfo* TRSCategoryItem::TakeFailed(const std::string& AKeyText) {
    auto guard = LockOf(StorageManager());
    return TakeFrom(FailedItems, FailedIndex, AKeyText);
}

bool TRSCategoryItem::HasNoPendingInTree() const {
    bool none = true;
    // The assignment is also the callback's result, so the walk stops at the first folder with a
    // pending item.
    ForEachInTree(
        [&](TRSCategoryItem* AFolder) { return none = AFolder->PendingItems.Count == 0; });
    return none;
}

bool TRSCategoryItem::Contains(const TRSCategoryItem* AFolder) const {
    bool found = false;
    ForEachInTree([&](TRSCategoryItem* AOne) { return !(found = AOne == AFolder); });
    return found;
}

void TRSCategoryItem::ClearItems() {
    auto guard = LockOf(StorageManager());
    ForEachInTree([](TRSCategoryItem* AFolder) {
        // The head is read afresh each round because Delete removes the node. The items themselves
        // live on with one reference less.
        while (TMetaInfoListItem* node = AFolder->Items.Head) {
            --node->Item->RSRefCount;
            AFolder->Items.Delete(node);
        }
        AFolder->ItemIndex.Clear();
        AFolder->LoadedKeys.clear();
        return true;
    });
    // Declared after the guard and so destroyed before it: the old child folders are freed while
    // the lock is still held.
    std::vector<std::unique_ptr<TRSCategoryItem>> gone = std::move(Children);
    Children.clear();
}

void TRSCategoryItem::LoadFromReader(TMIReader& AReader) {
    ClearItems();
    // One folder's record up to its child count. A null folder is one being
    // stepped over (its name led out of its parent): its keys are read only.
    auto readRecord = [&](TRSCategoryItem* AFolder) {
        int32_t count = AReader.ReadInteger();
        if (count < 0) throw EMIFormatError("Negative item count");
        for (int32_t i = 0; i < count; ++i) {
            TMIKey key{};
            AReader.ReadBytes(key.data(), key.size());
            if (AFolder) AFolder->LoadedKeys.push_back(key);
        }
        int32_t children = AReader.ReadInteger();
        if (children < 0) throw EMIFormatError("Negative folder count");
        return children;
    };
    {
        auto guard = LockOf(StorageManager());
        Name = AReader.ReadString();
        NameOnDrive = Name;
    }
    // The folders whose children are still to come, each with how many.
    struct TFrame {
        TRSCategoryItem* Folder;
        int32_t Left;
    };
    // An explicit stack replaces recursion. For a root with children A and B, where A holds A1,
    // the counts left run: root 2; root 1, A 1; root 1, A 0, A1 0; then A1 and A are popped, and B
    // follows with root 0, B 0.
    std::vector<TFrame> open{{this, readRecord(this)}};
    int32_t folders = 1;
    while (!open.empty()) {
        if (open.back().Left == 0) {
            open.pop_back();
            continue;
        }
        // Counted down before the child is pushed, since push_back may move the frames and leave a
        // reference to this one dangling.
        --open.back().Left;
        TRSCategoryItem* parent = open.back().Folder;
        // The number of open frames is the depth of the child about to be read: with only the root
        // open it is 1.
        if (static_cast<int32_t>(open.size()) > TRSCategoryManager::kMaxDepth)
            throw EMIFormatError("Folders nested deeper than " +
                                 std::to_string(TRSCategoryManager::kMaxDepth));
        // Dropped folders count too, so the limit bounds what is read from the stream and not just
        // what is kept.
        if (++folders > TRSCategoryManager::kMaxFolders)
            throw EMIFormatError("More than " + std::to_string(TRSCategoryManager::kMaxFolders) +
                                 " folders");
        std::string name = AReader.ReadString();
        TRSCategoryItem* child = nullptr;
        if (parent && IsBareFileName(name)) {
            auto owned = std::make_unique<TRSCategoryItem>(Manager, parent);
            child = owned.get();
            child->Name = name;
            child->NameOnDrive = name;
            auto guard = LockOf(StorageManager());
            parent->Children.push_back(std::move(owned));
        } else if (parent) {
            // A folder name from the drive must not lead out of its parent.
            WriteLogFmt(
                1, "folder name %s is not a bare name, dropped <TRSCategoryItem.LoadFromReader>",
                name.c_str());
        }
        int32_t children = readRecord(child);
        // A dropped folder is pushed with a null pointer. Its whole subtree must still be read, or
        // the next sibling's record would start at the wrong place.
        open.push_back({child, children});
    }
}

void TRSCategoryItem::AddLoadedItems() {
    TMetaInfoManager* store =
        Manager && Manager->Device ? Manager->Device->MetaInfoManager.get() : nullptr;
    ForEachInTree([&](TRSCategoryItem* AFolder) {
        for (const TMIKey& key : AFolder->LoadedKeys) {
            TMetaInfo* item = store ? store->GetMetaInfoByMIKey(key) : nullptr;
            // Keys the store does not know are dropped; the next save leaves them out.
            if (item && !AFolder->HasItem(item->GetMIKeyText())) AFolder->AddItem(item, false);
        }
        // Swapping with an empty vector releases the memory, which clear would keep.
        std::vector<TMIKey>().swap(AFolder->LoadedKeys);
        return true;
    });
}

void TRSCategoryItem::SaveToWriter(TMIWriter& AWriter) const {
    ForEachInTree([&](TRSCategoryItem* AFolder) {
        // The name on the drive is saved, so a rename not yet carried out there loads again under
        // the name the folder really has. Pending and failed items are not part of the record.
        AWriter.WriteString(AFolder->NameOnDrive);
        AWriter.WriteInteger(AFolder->Items.Count);
        for (TMetaInfoListItem* node = AFolder->Items.Head; node; node = node->Next)
            AWriter.WriteBytes(node->Item->MIKey.data(), node->Item->MIKey.size());
        // The reader expects each folder's children straight after its own record, so the walk
        // must visit a parent before its children and finish one child's subtree before the next.
        AWriter.WriteInteger(AFolder->ChildCount());
        return true;
    });
}

TRSCategoryManager::TRSCategoryManager(TRemovableStorageDevice* ADevice)
    : Device(ADevice), Root(std::make_unique<TRSCategoryItem>(this, nullptr)) {}

bool TRSCategoryManager::LoadFromReader(TMIReader& AReader) {
    try {
        Root->LoadFromReader(AReader);
        return true;
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSCategoryManager.LoadFromReader>", e.what());
        // The old tree was cleared before reading began, so after a failure Root holds whatever
        // had been read up to that point.
        return false;
    }
}

void TRSCategoryManager::SaveToWriter(TMIWriter& AWriter) {
    try {
        Root->SaveToWriter(AWriter);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSCategoryManager.SaveToWriter>", e.what());
    }
}

int32_t TRSCategoryManager::FolderCount() const {
    int32_t count = 0;
    // The comma yields true after counting, which keeps the walk going through the whole tree.
    Root->ForEachInTree([&](TRSCategoryItem*) { return ++count, true; });
    return count;
}
