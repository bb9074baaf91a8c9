#include "quaverly/removable/TRemovableStorageManager.h"

#include <ctime>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TRSWorkerMsg.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "quaverly/removable/USBDrives.h"

namespace {

std::string LocalNowText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Every key copying into the tree leaves the pending index.
void ForgetPending(TRSCategoryItem* AFolder, THashTable& AIndex) {
    for (TMetaInfoListItem* node = AFolder->PendingItems.Head; node; node = node->Next)
        AIndex.Remove(node->Item->GetMIKeyText());
    for (const auto& child : AFolder->Children) ForgetPending(child.get(), AIndex);
}

}  // namespace

bool TRSManagerContext::Attach() {
    if (Attached) return true;
    if (!Manager) return false;
    Manager->Subscribe(this);
    Attached = true;
    return true;
}

void TRSManagerContext::Detach() {
    if (!Attached) return;
    if (Manager) Manager->Unsubscribe(this);
    Attached = false;
}

TRemovableStorageManager::TRemovableStorageManager(TMetaInfoHost* AHost, TSyncDispatcher& ADispatcher)
    : ScanDrives([](std::vector<std::string>& AList) { GetUSBRemovableDrives(AList); }),
      NowText(&LocalNowText),
      m_pHost(AHost),
      m_pWorker(std::make_unique<TRemovableStorageWorker>(this, ADispatcher)) {}

TRemovableStorageManager::~TRemovableStorageManager() {
    // Queued messages hold copies that name folders: they go before the devices.
    m_pWorker.reset();
    Devices.clear();
    m_Retired.clear();
    for (TRSManagerContext* c : Contexts) c->Attached = false;
}

bool TRemovableStorageManager::Start() {
    WriteLog(2, "try to start RemovableStorageWorker <TRemovableStorageManager.Start>");
    m_pWorker->Start();
    WriteLog(2, "start RemovableStorageWorker successfully<TRemovableStorageManager.Start>");
    return true;
}

void TRemovableStorageManager::Stop() {
    WriteLog(2, "try to stop RemovableStorageWorker <TRemovableStorageManager.Stop>");
    m_pWorker->Stop();
    WriteLog(2, "stop RemovableStorageWorker successfully<TRemovableStorageManager.Stop>");
    SaveChangedDescriptions();
    WriteLog(2, "try to cleanup all RemovableStorageDevice <TRemovableStorageManager.Stop>");
    while (!Devices.empty()) {
        // The view lets go of the drive's folders before they are freed.
        NotifyContexts([&](TRSManagerContext* c) { c->OnDeviceDetached(Devices.front().get()); });
        std::unique_ptr<TRemovableStorageDevice> device;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            device = std::move(Devices.front());
            Devices.erase(Devices.begin());
        }
        ForgetPending(device->CategoryManager->Root.get(), PendingIndex);
        RetireDevice(std::move(device));
    }
    FreeRetiredDevices();
    WriteLog(2, "cleanup all RemovableStorageDevice finished <TRemovableStorageManager.Stop>");
}

void TRemovableStorageManager::SaveChangedDescriptions() {
    for (const auto& device : Devices)
        if (device->DescriptionChanged && !device->NoLibrary && !device->SaveCategoryToFile())
            WriteLogFmt(1, "SaveCategoryToFile Device=%s failed <TRemovableStorageManager.SaveChangedDescriptions>",
                        device->RootPath.c_str());
}

bool TRemovableStorageManager::Subscribe(TRSManagerContext* AContext) {
    for (TRSManagerContext* c : Contexts)
        if (c == AContext) return true;
    Contexts.push_back(AContext);
    return true;
}

bool TRemovableStorageManager::Unsubscribe(TRSManagerContext* AContext) {
    for (size_t i = 0; i < Contexts.size(); ++i)
        if (Contexts[i] == AContext) {
            Contexts.erase(Contexts.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    return false;
}

template <class F>
void TRemovableStorageManager::NotifyContexts(F AOperation) {
    for (size_t i = 0; i < Contexts.size();) {
        TRSManagerContext* c = Contexts[i];
        size_t n = Contexts.size();
        AOperation(c);
        if (Contexts.size() < n && (i >= Contexts.size() || Contexts[i] != c)) continue;
        ++i;
    }
}

bool TRemovableStorageManager::NotifyDeviceChanged(bool AFromUSBEvent) {
    std::vector<std::string> drives;
    if (ScanDrives) ScanDrives(drives);
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        DriveList = drives;
    }
    WriteLogFmt(2, "AFromUSBEvent(%s) CurDriverList is: %s <TRemovableStorageManager.NotifyDeviceChanged>",
                AFromUSBEvent ? "True" : "False", DriveListText(drives).c_str());
    return DetectStorageDeviceChange(AFromUSBEvent);
}

// Only this thread changes Devices, so it reads them without Lock; the
// dialog a new drive may ask must not hold the worker up.
bool TRemovableStorageManager::DetectStorageDeviceChange(bool AFromUSBEvent) {
    FreeRetiredDevices();
    std::vector<std::string> fresh = DriveList;
    bool changed = false;
    for (size_t i = 0; i < Devices.size();) {
        TRemovableStorageDevice* device = Devices[i].get();
        if (!device->IsSameLibrary()) {
            NotifyContexts([&](TRSManagerContext* c) { c->OnDeviceDetached(device); });
            std::unique_ptr<TRemovableStorageDevice> gone;
            {
                std::lock_guard<std::recursive_mutex> guard(Lock);
                gone = std::move(Devices[i]);
                Devices.erase(Devices.begin() + static_cast<std::ptrdiff_t>(i));
            }
            ForgetPending(gone->CategoryManager->Root.get(), PendingIndex);
            RetireDevice(std::move(gone));
            changed = true;
            continue;
        }
        for (auto it = fresh.begin(); it != fresh.end(); ++it)
            if (*it == device->RootPath) {
                fresh.erase(it);
                break;
            }
        ++i;
    }
    if (changed) NotifyContexts([](TRSManagerContext* c) { c->OnDeviceListChanged(); });
    WriteLogFmt(2, "vNewDriverList is: %s <TRemovableStorageManager.DetectStorageDeviceChange>",
                DriveListText(fresh).c_str());
    for (const std::string& root : fresh) {
        auto device = std::make_unique<TRemovableStorageDevice>(this, root);
        if (!device->Initialize()) {
            WriteLogFmt(2, "init failed for %s <TRemovableStorageManager.DetectStorageDeviceChange>", root.c_str());
            continue;
        }
        changed = true;
        WriteLogFmt(2, "init successful for %s <TRemovableStorageManager.DetectStorageDeviceChange>", root.c_str());
        if (device->NoLibrary) {
            TRemovableStorageDevice* asked = device.get();
            NotifyContexts([&](TRSManagerContext* c) { c->QueryCreateLibrary(asked); });
            if (device->NoLibrary) continue;
        }
        TRemovableStorageDevice* added = device.get();
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            ++DeviceCounter;
            added->RSID = "RSID" + std::to_string(DeviceCounter) + NowText();
            Devices.push_back(std::move(device));
        }
        NotifyContexts([&](TRSManagerContext* c) { c->OnDeviceAttached(added, AFromUSBEvent); });
    }
    return changed;
}

void TRemovableStorageManager::RetireDevice(std::unique_ptr<TRemovableStorageDevice> ADevice) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    m_Retired.push_back(std::move(ADevice));
}

void TRemovableStorageManager::FreeRetiredDevices() {
    std::vector<std::unique_ptr<TRemovableStorageDevice>> idle;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        for (auto it = m_Retired.begin(); it != m_Retired.end();) {
            if ((*it)->UseCount == 0) {
                idle.push_back(std::move(*it));
                it = m_Retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Freed outside Lock: closing a store writes to the drive.
}

TRemovableStorageDevice* TRemovableStorageManager::FindDeviceByRSID(const std::string& ARSID) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    for (const auto& device : Devices)
        if (device->RSID == ARSID) return device.get();
    return nullptr;
}

TRemovableStorageDevice* TRemovableStorageManager::AcquireDevice(const std::string& ARSID) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    for (const auto& device : Devices)
        if (device->RSID == ARSID) {
            ++device->UseCount;
            return device.get();
        }
    return nullptr;
}

void TRemovableStorageManager::ReleaseDevice(TRemovableStorageDevice* ADevice) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (ADevice) --ADevice->UseCount;
}

int32_t TRemovableStorageManager::GetDeviceCount() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return static_cast<int32_t>(Devices.size());
}

TRemovableStorageDevice* TRemovableStorageManager::GetDevice(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(Devices.size())) return nullptr;
    return Devices[static_cast<size_t>(AIndex)].get();
}

void TRemovableStorageManager::ExportMetaInfoToCategory(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    if (!AItem || !AFolder || !AFolder->Manager) return;
    std::string key = AItem->GetMIKeyText();
    if (AFolder->HasItem(key) || AFolder->IsPending(key)) return;
    m_pWorker->PostMsg(std::make_unique<TRSExportMIMsg>(AFolder->Manager->Device, AItem, AFolder));
}

void TRemovableStorageManager::ExportMetaInfo(TMetaInfo* AItem) {
    TRemovableStorageDevice* first = GetDevice(0);
    if (first) ExportMetaInfoToCategory(AItem, first->CategoryManager->Root.get());
}

void TRemovableStorageManager::RemoveMetaInfo(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    if (!AItem || !AFolder || !AFolder->Manager) return;
    m_pWorker->PostMsg(std::make_unique<TRSRemoveMIMsg>(AFolder->Manager->Device, AItem, false, AFolder));
}

void TRemovableStorageManager::RemoveCategory(TRSCategoryItem* AFolder) {
    if (!AFolder || !AFolder->Manager || !AFolder->HasNoPendingInTree()) return;
    for (const auto& child : AFolder->Children) RemoveCategory(child.get());
    TRemovableStorageDevice* device = AFolder->Manager->Device;
    if (AFolder->ItemCount() > 0) {
        for (TMetaInfoListItem* node = AFolder->Items.Head; node; node = node->Next)
            m_pWorker->PostMsg(std::make_unique<TRSRemoveMIMsg>(device, node->Item, true, AFolder));
    } else {
        m_pWorker->PostMsg(std::make_unique<TRSRMCategoryItemMsg>(device, AFolder));
    }
}

int32_t TRemovableStorageManager::GetMIExportStatus(const std::string& AKeyText) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    for (const auto& device : Devices)
        if (device->MetaInfoManager && device->MetaInfoManager->GetMetaInfoByMIKeyText(AKeyText)) return 2;
    int32_t status = PendingIndex.ValueOf(AKeyText) ? 1 : 0;
    for (const auto& device : Devices)
        if (device->CategoryManager && device->CategoryManager->Root->IsFailed(AKeyText)) return 3;
    return status;
}

void TRemovableStorageManager::NotifyFolderCreated(TRSCategoryItem* AFolder) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnFolderCreated(AFolder); });
}

void TRemovableStorageManager::NotifyFolderDeleted(TRSCategoryItem* AFolder) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnFolderDeleted(AFolder); });
}

void TRemovableStorageManager::NotifyFolderChanged(TRSCategoryItem* AFolder, const std::string& AOldPath) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnFolderChanged(AFolder, AOldPath); });
}

void TRemovableStorageManager::NotifyMIPending(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    PendingIndex.Add(AItem->GetMIKeyText(), this);
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIPending(AItem, AFolder); });
}

void TRemovableStorageManager::NotifyMIFailed(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    PendingIndex.Remove(AItem->GetMIKeyText());
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIFailed(AItem, AFolder); });
}

void TRemovableStorageManager::NotifyMIAdded(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    PendingIndex.Remove(AItem->GetMIKeyText());
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIAdded(AItem, AFolder); });
}

void TRemovableStorageManager::NotifyMIRemoved(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIRemoved(AItem, AFolder); });
}

void TRemovableStorageManager::NotifyMIExportStateChanged(const std::string& AKeyText) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIExportStateChanged(AKeyText); });
}

void TRemovableStorageManager::NotifyLibraryRemoved(TRemovableStorageDevice* ADevice) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnLibraryRemoved(ADevice); });
}

void TRemovableStorageManager::NotifyTaskCountChanged(int32_t AImports, int32_t AExports) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnTaskCountChanged(AImports, AExports); });
}
