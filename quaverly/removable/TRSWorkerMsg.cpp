#include "quaverly/removable/TRSWorkerMsg.h"

#include <unistd.h>

#include <mutex>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "platform/PlatformFile.h"

namespace {

bool AtOrBelow(const std::string& APath, const std::string& ARoot) {
    return IsPathInside(CombinePath(APath, "x"), ARoot);
}

bool IsFolderOf(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    return ADevice && ADevice->CategoryManager && ADevice->CategoryManager->Root->Contains(AFolder);
}

TRSCategoryItem* FindFolderListing(TRSCategoryItem* AFolder, const std::string& AKeyText) {
    if (AFolder->HasItem(AKeyText)) return AFolder;
    for (const auto& child : AFolder->Children)
        if (TRSCategoryItem* found = FindFolderListing(child.get(), AKeyText)) return found;
    return nullptr;
}

// Removes an empty folder of the drive; anything else stays.
void RemoveEmptyDirectory(const std::string& APath) {
    ::rmdir(kitholm::NativePath(APath).c_str());
}

}  // namespace

TRSWorkerMsg::~TRSWorkerMsg() = default;

bool TRSWorkerMsg::AcquireDevice(TRemovableStorageWorker& AWorker, const char* AClass) {
    TRemovableStorageManager* manager = AWorker.Manager;
    m_pDevice = manager->AcquireDevice(DeviceRSID);
    bool folderKnown = false;
    if (m_pDevice) {
        std::lock_guard<std::recursive_mutex> guard(manager->Lock);
        folderKnown = IsFolderOf(m_pDevice, Folder);
    }
    if (m_pDevice && folderKnown) return true;
    WriteLogFmt(2, "the device %s changed, ignore the msg <%s.ProcessMsg>", DeviceRSID.c_str(), AClass);
    ReleaseDevice(AWorker);
    return false;
}

void TRSWorkerMsg::ReleaseDevice(TRemovableStorageWorker& AWorker) {
    if (m_pDevice) AWorker.Manager->ReleaseDevice(m_pDevice);
    m_pDevice = nullptr;
}

TRemovableStorageDevice* TRSWorkerMsg::DeviceForGUI(TRemovableStorageWorker& AWorker, const char* AClass) {
    TRemovableStorageDevice* device = AWorker.Manager->FindDeviceByRSID(DeviceRSID);
    if (!device || !IsFolderOf(device, Folder)) {
        WriteLogFmt(1, "the device %s is not exist <%s.SynchronizeGUI>", DeviceRSID.c_str(), AClass);
        return nullptr;
    }
    return device;
}

// ---------------------------------------------------------------- export

TRSExportMIMsg::TRSExportMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
    std::string key = AItem->GetMIKeyText();
    MetaInfo = AFolder->TakeFailed(key);
    if (MetaInfo)
        MetaInfo->Assign(*AItem);
    else if (ADevice->MetaInfoManager)
        MetaInfo = ADevice->MetaInfoManager->DuplicateMetaInfoInstance(AItem);
    FolderPath = AFolder->GetFullPath();
    if (MetaInfo) AFolder->AddPending(MetaInfo);
}

TRSExportMIMsg::~TRSExportMIMsg() {
    if (!MetaInfo) return;
    MetaInfo->HasMIKey = false;
    delete MetaInfo;
}

void TRSExportMIMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSExportMIMsg")) return;
    ANeedGUI = true;
    if (!MetaInfo) return;
    std::recursive_mutex& lock = AWorker.Manager->Lock;
    std::string root = m_pDevice->RootPath;
    {
        // The folder may have been renamed since the copy was queued.
        std::lock_guard<std::recursive_mutex> guard(lock);
        FolderPath = Folder->GetFullPath();
    }
    if (!AtOrBelow(FolderPath, root)) {
        WriteLogFmt(1, "folder %s is not on the drive %s <TRSExportMIMsg.ProcessMsg>", FolderPath.c_str(),
                    root.c_str());
        return;
    }
    MakeDirectoryPath(FolderPath);
    bool ok = CopyAllPhysicalFile(root);
    if (ok) {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // A song the drive already holds keeps its one record.
        TMetaInfoManager* store = m_pDevice->MetaInfoManager.get();
        if (!store->GetMetaInfoByMIKeyText(MetaInfo->GetMIKeyText())) ok = MetaInfo->SaveToFile();
    }
    Succeeded = ok;
    if (!ok) RollbackAllPhysicalFile();
}

bool TRSExportMIMsg::CopyAllPhysicalFile(const std::string& ARoot) {
    try {
        for (const auto& file : MetaInfo->AttachedFiles) {
            if (file->FileName.empty()) continue;
            std::string source = file->GetLocalFileName();
            std::string target = CombinePath(FolderPath, file->FileName);
            file->LocalDir = CombinePath(FolderPath, std::string());
            WriteLogFmt(4, "copying file %s to %s <TRSExportMIMsg.CopyAllPhysicalFile>", source.c_str(),
                        target.c_str());
            bool copied = IsBareFileName(file->FileName) && IsPathInside(target, ARoot) &&
                          kitholm::CopyFileReplace(source, target);
            if (copied) {
                m_Written.push_back(target);
            } else {
                WriteLogFmt(1, "copy file %s to %s failed <TRSExportMIMsg.CopyAllPhysicalFile>", source.c_str(),
                            target.c_str());
                if (file->Mandatory) return false;
            }
            file->CheckLocalFile();
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRSExportMIMsg.CopyAllPhysicalFile>", e.what());
        return false;
    }
    return true;
}

void TRSExportMIMsg::RollbackAllPhysicalFile() {
    for (const std::string& file : m_Written) {
        WriteLogFmt(4, "rollback file %s <TRSExportMIMsg.RollbackAllPhysicalFile>", file.c_str());
        kitholm::DeleteFile(file);
    }
    m_Written.clear();
}

void TRSExportMIMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSExportMIMsg");
    if (!device || !MetaInfo) return;
    Folder->TakePending(MetaInfo->GetMIKeyText());
    if (Succeeded)
        PostMetaInfoIntoDevice(device);
    else
        PostMIIntoRSCategoryFailedList();
}

void TRSExportMIMsg::PostMetaInfoIntoDevice(TRemovableStorageDevice* ADevice) {
    std::string key = MetaInfo->GetMIKeyText();
    WriteLogFmt(4, "post metainfo %s into device %s <TRSExportMIMsg.PostMetaInfoIntoDevice>", key.c_str(),
                ADevice->RootPath.c_str());
    TMetaInfoManager* store = ADevice->MetaInfoManager.get();
    if (TMetaInfo* known = store->GetMetaInfoByMIKeyText(key)) {
        Folder->AddItem(known, true);
    } else {
        TMetaInfo* copy = MetaInfo;
        {
            std::lock_guard<std::recursive_mutex> guard(ADevice->Manager->Lock);
            store->RegisterMetaInfo(copy);
        }
        MetaInfo = nullptr;
        Folder->AddItem(copy, true);
    }
    if (!ADevice->SaveCategoryToFile())
        WriteLogFmt(1, "SaveCategoryToFile(MIKey=%s) Device=%s failed <TRSExportMIMsg.PostMetaInfoIntoDevice>",
                    key.c_str(), ADevice->RootPath.c_str());
    WriteLog(4, "post metainfo into device successfully <TRSExportMIMsg.PostMetaInfoIntoDevice>");
}

void TRSExportMIMsg::PostMIIntoRSCategoryFailedList() {
    WriteLogFmt(2, "post metainfo %s into RSCategoryFailedList <TRSExportMIMsg.PostMIIntoRSCategoryFailedList>",
                MetaInfo->GetMIKeyText().c_str());
    TMetaInfo* copy = MetaInfo;
    MetaInfo = nullptr;
    Folder->AddFailed(copy);
}

// ---------------------------------------------------------------- empty folder

TRSRMCategoryItemMsg::TRSRMCategoryItemMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder) {
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSRMCategoryItemMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSRMCategoryItemMsg")) return;
    ANeedGUI = true;
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
        if (Folder->ChildCount() > 0 || Folder->ItemCount() > 0 || Folder->IsRoot()) return;
        path = Folder->GetFullPath();
    }
    if (IsPathInside(path, m_pDevice->RootPath)) RemoveEmptyDirectory(path);
}

void TRSRMCategoryItemMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSRMCategoryItemMsg");
    if (!device) return;
    // A copy queued into the folder since keeps it.
    if (Folder->ChildCount() > 0 || Folder->ItemCount() > 0 || !Folder->HasNoPendingInTree()) return;
    if (Folder->IsRoot()) {
        device->RemoveLibrary();
        return;
    }
    std::unique_ptr<TRSCategoryItem> gone = Folder->Parent->RemoveChild(Folder);
    gone.reset();
    device->SaveCategoryToFile();
}

// ---------------------------------------------------------------- one song

TRSRemoveMIMsg::TRSRemoveMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, bool ARemoveFolderIfEmpty,
                               TRSCategoryItem* AFolder) {
    // This folder's copies only: another folder listing the song keeps its own.
    std::string folderPath = AFolder->GetFullPath();
    for (const auto& file : AItem->AttachedFiles)
        if (!file->FileName.empty()) Files.push_back(CombinePath(folderPath, file->FileName));
    if (AItem->RSRefCount < 2) {
        std::string record = AItem->GetMIFileName();
        if (!record.empty()) Files.push_back(record);
    }
    MIKey = AItem->MIKey;
    RemoveFolderIfEmpty = ARemoveFolderIfEmpty;
    DeviceRSID = ADevice->RSID;
    Folder = AFolder;
}

void TRSRemoveMIMsg::ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) {
    if (!AcquireDevice(AWorker, "TRSRemoveMIMsg")) return;
    ANeedGUI = true;
    const std::string& root = m_pDevice->RootPath;
    for (const std::string& file : Files) {
        if (!IsPathInside(file, root)) {
            WriteLogFmt(1, "file %s is not on the drive %s, kept <TRSRemoveMIMsg.ProcessMsg>", file.c_str(),
                        root.c_str());
            continue;
        }
        kitholm::DeleteFile(file);
    }
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
        if (!RemoveFolderIfEmpty || Folder->ChildCount() > 0 || Folder->ItemCount() > 1 || Folder->IsRoot()) return;
        path = Folder->GetFullPath();
    }
    if (IsPathInside(path, root)) RemoveEmptyDirectory(path);
}

void TRSRemoveMIMsg::SynchronizeGUI(TRemovableStorageWorker& AWorker) {
    std::string key = MIKeyToHexStr(MIKey);
    WriteLogFmt(4, "RemoveCategoryIfEmpty=%s MIKey=%s <TRSRemoveMIMsg.SynchronizeGUI>",
                RemoveFolderIfEmpty ? "True" : "False", key.c_str());
    TRemovableStorageDevice* device = DeviceForGUI(AWorker, "TRSRemoveMIMsg");
    if (!device) return;
    TMetaInfoManager* store = device->MetaInfoManager.get();
    if (TMetaInfo* item = store->GetMetaInfoByMIKey(MIKey)) {
        std::string folderDir = CombinePath(Folder->GetFullPath(), std::string());
        Folder->RemoveItem(item);
        if (item->RSRefCount <= 0) {
            {
                std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
                item->DestroyMIFile();
                delete item;
            }
            AWorker.Manager->NotifyMIExportStateChanged(key);
        } else {
            // The record named this folder's copies: it now names those of a
            // folder that still lists the song.
            TRSCategoryItem* other = FindFolderListing(device->CategoryManager->Root.get(), key);
            if (other) {
                std::string otherDir = CombinePath(other->GetFullPath(), std::string());
                bool moved = false;
                for (const auto& file : item->AttachedFiles)
                    if (CombinePath(file->LocalDir, std::string()) == folderDir) {
                        file->LocalDir = otherDir;
                        moved = true;
                    }
                if (moved) {
                    std::lock_guard<std::recursive_mutex> guard(AWorker.Manager->Lock);
                    item->SaveToFile();
                }
            }
        }
    }
    if (!RemoveFolderIfEmpty || Folder->ChildCount() > 0 || Folder->ItemCount() > 0 ||
        !Folder->HasNoPendingInTree()) {
        device->SaveCategoryToFile();
    } else if (Folder->IsRoot()) {
        device->RemoveLibrary();
    } else {
        std::unique_ptr<TRSCategoryItem> gone = Folder->Parent->RemoveChild(Folder);
        gone.reset();
        device->SaveCategoryToFile();
    }
}
