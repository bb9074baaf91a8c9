#include "quaverly/removable/TRSCategoryManager.h"

#include <cstdio>
#include <mutex>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIValueStream.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "platform/PlatformFile.h"

namespace {

std::string Trim(const std::string& AText) {
    size_t first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = AText.find_last_not_of(" \t\r\n");
    return AText.substr(first, last - first + 1);
}

const char* const kNewFolder = "\xD0\xC2\xBD\xA8\xCE\xC4\xBC\xFE\xBC\xD0";  // 新建文件夹

}  // namespace

TRSCategoryItem::TRSCategoryItem(TRSCategoryManager* AManager, TRSCategoryItem* AParent)
    : Manager(AManager), Parent(AParent) {}

TRSCategoryItem::~TRSCategoryItem() {
    Children.clear();
    for (TMetaInfoListItem* node = FailedItems.Head; node; node = node->Next) {
        node->Item->HasMIKey = false;
        delete node->Item;
    }
}

TRemovableStorageManager* TRSCategoryItem::StorageManager() const {
    return Manager && Manager->Device ? Manager->Device->Manager : nullptr;
}

std::string TRSCategoryItem::GetFullPath() const {
    if (Parent) return CombinePath(Parent->GetFullPath(), Name);
    TRemovableStorageDevice* device = Manager ? Manager->Device : nullptr;
    return device ? CombinePath(device->RootPath, device->MusicDir) : std::string();
}

TRSCategoryItem* TRSCategoryItem::FindChild(const std::string& AName) const {
    std::string name = Trim(AName);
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
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        folder->Parent = this;
        Children.push_back(std::move(AFolder));
    }
    if (sm) sm->NotifyFolderCreated(folder);
}

std::unique_ptr<TRSCategoryItem> TRSCategoryItem::RemoveChild(TRSCategoryItem* AFolder) {
    TRemovableStorageManager* sm = StorageManager();
    std::unique_ptr<TRSCategoryItem> taken;
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        for (auto it = Children.begin(); it != Children.end(); ++it)
            if (it->get() == AFolder) {
                taken = std::move(*it);
                Children.erase(it);
                break;
            }
    }
    if (taken && sm) sm->NotifyFolderDeleted(taken.get());
    return taken;
}

TRSCategoryItem* TRSCategoryItem::CreateChild() {
    std::string name = kNewFolder;
    for (int32_t k = 2; FindChild(name) != nullptr; ++k) name = std::string(kNewFolder) + "(" + std::to_string(k) + ")";
    auto owned = std::make_unique<TRSCategoryItem>(Manager, this);
    TRSCategoryItem* folder = owned.get();
    folder->Name = name;
    AddChild(std::move(owned));
    MakeDirectoryPath(folder->GetFullPath());
    return folder;
}

bool TRSCategoryItem::Rename(const std::string& AName) {
    std::string name = Trim(AName);
    if (name == Trim(Name)) return false;
    if (!IsBareFileName(name)) {
        WriteLogFmt(1, "folder name %s is not a bare name, refused <TRSCategoryItem.Rename>", name.c_str());
        return false;
    }
    std::string oldPath = GetFullPath();
    TRemovableStorageManager* sm = StorageManager();
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        Name = name;
    }
    std::string newPath = GetFullPath();
    // One file system: the folder moves with its files; the result is not checked.
    if (!IsRoot()) ::rename(kitholm::NativePath(oldPath).c_str(), kitholm::NativePath(newPath).c_str());
    MoveRecordedFolders(oldPath, newPath);
    if (sm) sm->NotifyFolderChanged(this, oldPath);
    return true;
}

// The songs below the folder record where their files lie: the part of
// their folder that was the old path becomes the new one.
void TRSCategoryItem::MoveRecordedFolders(const std::string& AOldPath, const std::string& ANewPath) {
    std::string oldDir = CombinePath(AOldPath, std::string());
    std::string newDir = CombinePath(ANewPath, std::string());
    for (TMetaInfoListItem* node = Items.Head; node; node = node->Next) {
        bool changed = false;
        for (const auto& file : node->Item->AttachedFiles) {
            std::string dir = CombinePath(file->LocalDir, std::string());
            if (dir.compare(0, oldDir.size(), oldDir) != 0) continue;
            file->LocalDir = newDir + dir.substr(oldDir.size());
            changed = true;
        }
        if (changed) node->Item->SaveToFile();
    }
    for (const auto& child : Children) child->MoveRecordedFolders(AOldPath, ANewPath);
}

void TRSCategoryItem::AddItem(TMetaInfo* AItem, bool ANotify) {
    TRemovableStorageManager* sm = StorageManager();
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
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
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        ItemIndex.Remove(key);
        --AItem->RSRefCount;
    }
    if (sm) sm->NotifyMIRemoved(AItem, this);
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        Items.Delete(node);
    }
}

void TRSCategoryItem::AddPending(TMetaInfo* AItem) {
    TRemovableStorageManager* sm = StorageManager();
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        AItem->RSState = 1;
        PendingIndex.Add(AItem->GetMIKeyText(), PendingItems.Append(AItem));
    }
    if (sm) sm->NotifyMIPending(AItem, this);
}

TMetaInfo* TRSCategoryItem::TakeFrom(TMetaInfoList& AList, THashTable& AIndex, const std::string& AKeyText) {
    auto* node = static_cast<TMetaInfoListItem*>(AIndex.Extract(AKeyText));
    if (!node) return nullptr;
    TMetaInfo* item = node->Item;
    AList.Delete(node);
    item->RSState = 0;
    return item;
}

TMetaInfo* TRSCategoryItem::TakePending(const std::string& AKeyText) {
    TRemovableStorageManager* sm = StorageManager();
    std::unique_lock<std::recursive_mutex> guard;
    if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
    return TakeFrom(PendingItems, PendingIndex, AKeyText);
}

void TRSCategoryItem::AddFailed(TMetaInfo* AItem) {
    TRemovableStorageManager* sm = StorageManager();
    {
        std::unique_lock<std::recursive_mutex> guard;
        if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
        AItem->RSState = 2;
        FailedIndex.Add(AItem->GetMIKeyText(), FailedItems.Append(AItem));
    }
    if (sm) sm->NotifyMIFailed(AItem, this);
}

TMetaInfo* TRSCategoryItem::TakeFailed(const std::string& AKeyText) {
    TRemovableStorageManager* sm = StorageManager();
    std::unique_lock<std::recursive_mutex> guard;
    if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
    return TakeFrom(FailedItems, FailedIndex, AKeyText);
}

bool TRSCategoryItem::HasNoPendingInTree() const {
    if (PendingItems.Count > 0) return false;
    for (const auto& child : Children)
        if (!child->HasNoPendingInTree()) return false;
    return true;
}

bool TRSCategoryItem::Contains(const TRSCategoryItem* AFolder) const {
    if (AFolder == this) return true;
    for (const auto& child : Children)
        if (child->Contains(AFolder)) return true;
    return false;
}

void TRSCategoryItem::ClearItems() {
    TRemovableStorageManager* sm = StorageManager();
    std::unique_lock<std::recursive_mutex> guard;
    if (sm) guard = std::unique_lock<std::recursive_mutex>(sm->Lock);
    while (TMetaInfoListItem* node = Items.Head) {
        --node->Item->RSRefCount;
        Items.Delete(node);
    }
    ItemIndex.Clear();
    Children.clear();
}

void TRSCategoryItem::LoadFromReader(TMIReader& AReader) {
    ClearItems();
    Name = AReader.ReadString();
    int32_t count = AReader.ReadInteger();
    if (count < 0) throw EMIFormatError("Negative item count");
    TMetaInfoManager* store = Manager && Manager->Device ? Manager->Device->MetaInfoManager.get() : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        TMIKey key{};
        AReader.ReadBytes(key.data(), key.size());
        TMetaInfo* item = store ? store->GetMetaInfoByMIKey(key) : nullptr;
        // Keys the store does not know are dropped; the next save leaves them out.
        if (item && !HasItem(item->GetMIKeyText())) AddItem(item, false);
    }
    int32_t children = AReader.ReadInteger();
    if (children < 0) throw EMIFormatError("Negative folder count");
    for (int32_t i = 0; i < children; ++i) {
        auto owned = std::make_unique<TRSCategoryItem>(Manager, this);
        TRSCategoryItem* child = owned.get();
        Children.push_back(std::move(owned));
        bool bare = false;
        try {
            child->LoadFromReader(AReader);
            bare = IsBareFileName(child->Name);
        } catch (...) {
            if (!IsBareFileName(child->Name)) {
                child->ClearItems();
                Children.pop_back();
            }
            throw;
        }
        if (!bare) {
            // A folder name from the drive must not lead out of its parent.
            WriteLogFmt(1, "folder name %s is not a bare name, dropped <TRSCategoryItem.LoadFromReader>",
                        child->Name.c_str());
            child->ClearItems();
            Children.pop_back();
        }
    }
}

void TRSCategoryItem::SaveToWriter(TMIWriter& AWriter) {
    AWriter.WriteString(Name);
    AWriter.WriteInteger(Items.Count);
    for (TMetaInfoListItem* node = Items.Head; node; node = node->Next)
        AWriter.WriteBytes(node->Item->MIKey.data(), node->Item->MIKey.size());
    AWriter.WriteInteger(ChildCount());
    for (const auto& child : Children) child->SaveToWriter(AWriter);
}

TRSCategoryManager::TRSCategoryManager(TRemovableStorageDevice* ADevice)
    : Device(ADevice), Root(std::make_unique<TRSCategoryItem>(this, nullptr)) {}

void TRSCategoryManager::LoadFromReader(TMIReader& AReader) {
    try {
        Root->LoadFromReader(AReader);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSCategoryManager.LoadFromReader>", e.what());
    }
}

void TRSCategoryManager::SaveToWriter(TMIWriter& AWriter) {
    try {
        Root->SaveToWriter(AWriter);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSCategoryManager.SaveToWriter>", e.what());
    }
}
