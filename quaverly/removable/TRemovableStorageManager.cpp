/*
 * Keeps the list of connected drives in step with what is plugged in, turns requests on songs and
 * folders into messages for one worker thread, and passes changes on to the subscribers. A rescan
 * has two halves: ScanDevices compares the drives with the list and prepares new devices, then
 * ApplyScan changes the list. A device leaves in a fixed order: subscribers let go of it, it comes
 * off the list under Lock, its keys leave PendingIndex, and it waits in m_Retired until its
 * UseCount is zero. Lock is released here before subscribers are called, so their code does not
 * run inside it.
 */
#include "quaverly/removable/TRemovableStorageManager.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/removable/TRSWorkerMsg.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/removable/TRemovableStorageWorker.h"
#include "quaverly/removable/USBDrives.h"

namespace {

// The default for NowText, which ends each new RSID. The text takes 19 characters for a four-digit
// year, so it fits the buffer with its terminator; localtime_r fills the caller's own struct
// instead of one shared between threads.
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
    // Only the index entries go. The folders' own PendingItems lists stay as they are, which is
    // why the walk can read node->Next after the removal.
    AFolder->ForEachInTree([&](TRSCategoryItem* AOne) {
        for (TMetaInfoListItem* node = AOne->PendingItems.Head; node; node = node->Next)
            AIndex.Remove(node->Item->GetMIKeyText());
        return true;
    });
}

}  // namespace

// Calling it again is harmless; it fails only without a manager.
bool TRSManagerContext::Attach() {
    if (Attached) return true;
    if (!Manager) return false;
    Manager->Subscribe(this);
    Attached = true;
    return true;
}

// The destructor calls this too, so it must do nothing when the context is already detached or the
// manager has gone first.
void TRSManagerContext::Detach() {
    if (!Attached) return;
    if (Manager) Manager->Unsubscribe(this);
    Attached = false;
}

// The worker gets this pointer while the manager is still being built. That works because its
// constructor only stores it; the thread starts in Start().
TRemovableStorageManager::TRemovableStorageManager(TMetaInfoHost* AHost,
                                                   TSyncDispatcher& ADispatcher)
    : ScanDrives([](std::vector<std::string>& AList) { GetUSBRemovableDrives(AList); }),
      NowText(&LocalNowText),
      m_pHost(AHost),
      m_Dispatcher(ADispatcher),
      m_pWorker(std::make_unique<TRemovableStorageWorker>(this, ADispatcher)) {}

TRemovableStorageManager::~TRemovableStorageManager() {
    // Queued messages hold copies that name folders: they go before the devices.
    m_pWorker.reset();
    // UseCount is not consulted here: the worker thread has been joined, so none of its steps can
    // still hold a device.
    Devices.clear();
    m_Retired.clear();
    // A context may outlive the manager. With Attached cleared, its later Detach does not call
    // through the dangling Manager pointer.
    for (TRSManagerContext* c : Contexts) c->Attached = false;
}

bool TRemovableStorageManager::Start() {
    WriteLog(2, "try to start RemovableStorageWorker <TRemovableStorageManager.Start>");
    // Messages posted earlier are not lost: PostMsg only queues them, and the thread takes them
    // once it runs.
    m_pWorker->Start();
    WriteLog(2, "start RemovableStorageWorker successfully<TRemovableStorageManager.Start>");
    return true;
}

void TRemovableStorageManager::Stop() {
    WriteLog(2, "try to stop RemovableStorageWorker <TRemovableStorageManager.Stop>");
    // Blocks until the worker's thread has ended, serving its hand-overs meanwhile, so subscribers
    // can be called from inside this line. Queued messages that answer RunsAtStop are still
    // carried out first, unless the worker is discarding.
    m_pWorker->Stop();
    WriteLog(2, "stop RemovableStorageWorker successfully<TRemovableStorageManager.Stop>");
    // The worker is gone: what it was still to write of the descriptions is
    // written here, the program closing.
    SaveChangedDescriptions();
    for (const auto& device : Devices) device->FlushDescription();
    WriteLog(2, "try to cleanup all RemovableStorageDevice <TRemovableStorageManager.Stop>");
    // Takes the front device until none is left. Subscribers are told while it is still listed and
    // before Lock is taken.
    while (!Devices.empty()) {
        // The view lets go of the drive's folders before they are freed.
        NotifyContexts([&](TRSManagerContext* c) { c->OnDeviceDetached(Devices.front().get()); });
        std::unique_ptr<TRemovableStorageDevice> device;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            device = std::move(Devices.front());
            Devices.erase(Devices.begin());
        }
        // Copies still waiting for this drive will not finish; left in the index, their keys would
        // keep GetMIExportStatus answering 1.
        ForgetPending(device->CategoryManager->Root.get(), PendingIndex);
        RetireDevice(std::move(device));
    }
    FreeRetiredDevices();
    WriteLog(2, "cleanup all RemovableStorageDevice finished <TRemovableStorageManager.Stop>");
}

// Reads the list without Lock because only the user-interface thread changes it, and the worker
// reaches this through a hand-over to that thread. A failure is logged and the loop goes on to the
// next drive.
void TRemovableStorageManager::SaveChangedDescriptions() {
    for (const auto& device : Devices)
        if (device->DescriptionChanged && !device->NoLibrary && !device->SaveCategoryToFileAsync())
            WriteLogFmt(1, "SaveCategoryToFile Device=%s failed <TRemovableStorageManager.SaveChangedDescriptions>",
                        device->RootPath.c_str());
}

// Compares addresses and does not look inside ADevice, so it can be asked about a device that may
// have left the list since the pointer was taken.
bool TRemovableStorageManager::IsListed(const TRemovableStorageDevice* ADevice) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    for (const auto& device : Devices)
        if (device.get() == ADevice) return true;
    return false;
}

void TRemovableStorageManager::QueueDescription(TRemovableStorageDevice* ADevice, int32_t AOp,
                                                std::string ABytes) {
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        // One slot per device, not a queue: two calls before the worker gets there leave a single
        // message and the second call's bytes. AOp is cast unchecked, so it must be a
        // TDescriptionOp value.
        ADevice->PendingDescription = static_cast<TRemovableStorageDevice::TDescriptionOp>(AOp);
        ADevice->PendingBytes = std::move(ABytes);
    }
    // A device the rescan has not listed yet gets its message once it is.
    if (IsListed(ADevice)) PostDescription(ADevice);
}

void TRemovableStorageManager::PostDescription(TRemovableStorageDevice* ADevice) {
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        // Test and set happen under one hold of Lock, so two callers cannot both queue a message.
        // With nothing asked for, it returns quietly, which lets ApplyScan call it for each device
        // it adds.
        if (ADevice->DescriptionQueued ||
            ADevice->PendingDescription == TRemovableStorageDevice::kKeepDescription)
            return;
        ADevice->DescriptionQueued = true;
    }
    // Posted after Lock is released, because PostMsg also runs the subscribers'
    // OnTaskCountChanged.
    m_pWorker->PostMsg(std::make_unique<TRSDescriptionMsg>(ADevice));
}

// AFolder and its Manager must not be null; neither this nor MoveFolderAsync checks, unlike the
// export and remove calls.
void TRemovableStorageManager::MakeFolderAsync(TRSCategoryItem* AFolder) {
    m_pWorker->PostMsg(std::make_unique<TRSMakeFolderMsg>(AFolder->Manager->Device, AFolder));
}

void TRemovableStorageManager::MoveFolderAsync(TRSCategoryItem* AFolder) {
    m_pWorker->PostMsg(std::make_unique<TRSMoveFolderMsg>(AFolder->Manager->Device, AFolder));
}

void TRemovableStorageManager::SaveRecordsAsync(TRemovableStorageDevice* ADevice,
                                                const std::vector<TMetaInfo*>& AItems) {
    // An empty list posts nothing, which spares waking the worker and a task count notice.
    if (!AItems.empty()) m_pWorker->PostMsg(std::make_unique<TRSSaveRecordsMsg>(ADevice, AItems));
}

// A context is listed once however often it subscribes, and is not owned. One added during a
// fan-out goes to the end and is still reached by that fan-out.
bool TRemovableStorageManager::Subscribe(TRSManagerContext* AContext) {
    for (TRSManagerContext* c : Contexts)
        if (c == AContext) return true;
    Contexts.push_back(AContext);
    return true;
}

bool TRemovableStorageManager::Unsubscribe(TRSManagerContext* AContext) {
    for (size_t i = 0; i < Contexts.size(); ++i)
        if (Contexts[i] == AContext) {
            // Later contexts move down one place and keep their order; NotifyContexts relies on
            // this shift.
            Contexts.erase(Contexts.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    return false;
}

// Walks by index because a subscriber may subscribe or unsubscribe from inside its call, which
// would invalidate iterators. If the called context removes itself or an earlier one, the next
// context slides into the current place, so the index stays. With A, B, C and B leaving at index
// 1, the size drops from 3 to 2, place 1 now holds C, and C is called next instead of being
// skipped.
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
    // Without a running worker nobody would take the message and the wait below would not end, so
    // both halves run here.
    if (!m_pWorker->Started() || m_pWorker->Finished()) {
        TRescan scan;
        scan.FromUSBEvent = AFromUSBEvent;
        ScanDevices(scan);
        return ApplyScan(scan);
    }
    bool done = false, changed = false;
    // The callback writes to this function's locals by reference, so the function must not return
    // before done is set. It runs on this same thread, from ServePending, so plain bools are
    // enough.
    NotifyDeviceChangedAsync(AFromUSBEvent, [&](bool AChanged) {
        done = true;
        changed = AChanged;
    });
    while (!done) {
        // The second half of the rescan is handed over to this thread. Sleeping without serving
        // would leave the worker waiting for this thread and this thread waiting for the worker.
        m_Dispatcher.ServePending();
        if (!done) m_Dispatcher.WaitForWork(std::chrono::milliseconds(10));
    }
    return changed;
}

void TRemovableStorageManager::NotifyDeviceChangedAsync(bool AFromUSBEvent,
                                                        std::function<void(bool)> ADone) {
    m_pWorker->PostMsg(std::make_unique<TRSRescanMsg>(AFromUSBEvent, std::move(ADone)));
}

void TRemovableStorageManager::ScanDevices(TRescan& AScan) {
    // RetireDevice only sets devices aside; those dropped by an earlier rescan are freed here,
    // which puts the closing of their stores on the worker when it runs.
    FreeRetiredDevices();
    std::vector<std::string> drives;
    if (ScanDrives) ScanDrives(drives);
    std::vector<TRemovableStorageDevice*> listed;
    {
        std::lock_guard<std::recursive_mutex> guard(Lock);
        DriveList = drives;
        // Plain pointers are copied out so that the slow drive reads below run without Lock.
        for (const auto& device : Devices) listed.push_back(device.get());
    }
    WriteLogFmt(
        2, "AFromUSBEvent(%s) CurDriverList is: %s <TRemovableStorageManager.NotifyDeviceChanged>",
        AScan.FromUSBEvent ? "True" : "False", DriveListText(drives).c_str());
    // Only the user-interface thread takes devices off the list, and it waits
    // for this step to end before it does.
    AScan.Fresh = drives;
    // Fresh starts with all drives and loses the root of each listed device that is confirmed.
    // With drives A and B and a confirmed device on A, only B is left to initialize.
    for (TRemovableStorageDevice* device : listed) {
        std::string name, rsid;
        bool accessible = device->IsAccessible();
        bool read = accessible && device->ReadLibraryIdentity(name, rsid);
        bool same;
        {
            // A description queued and not yet written is this program's own.
            std::lock_guard<std::recursive_mutex> guard(Lock);
            // The comparison uses FileRSID, not RSID, which ApplyScan makes up anew for each
            // listing. While a description is queued, the drive may still hold older text or none,
            // so being accessible is enough.
            same = accessible && (device->DescriptionQueued ||
                                  (read && rsid == device->FileRSID && name == device->FileName));
        }
        // The root of a device that is gone stays in Fresh. If the drive is still there but holds
        // another library, the same scan drops the old device and builds a new one for it.
        if (!same) {
            AScan.Gone.push_back(device);
            continue;
        }
        for (auto it = AScan.Fresh.begin(); it != AScan.Fresh.end(); ++it)
            if (*it == device->RootPath) {
                AScan.Fresh.erase(it);
                break;
            }
    }
    for (const std::string& root : AScan.Fresh) {
        auto device = std::make_unique<TRemovableStorageDevice>(this, root);
        // The device is not listed yet, so no other thread can see it and no lock is needed. A
        // failed one is freed at once, and its drive is tried again at the next scan.
        if (!device->Initialize()) {
            WriteLogFmt(2, "init failed for %s <TRemovableStorageManager.DetectStorageDeviceChange>", root.c_str());
            continue;
        }
        WriteLogFmt(2, "init successful for %s <TRemovableStorageManager.DetectStorageDeviceChange>", root.c_str());
        AScan.Found.push_back(std::move(device));
    }
}

// The dialog a new drive may ask runs here; the worker waits for it.
bool TRemovableStorageManager::ApplyScan(TRescan& AScan) {
    bool changed = false;
    for (TRemovableStorageDevice* device : AScan.Gone) {
        // The list may have changed between the scan and this step.
        if (!IsListed(device)) continue;
        NotifyContexts([&](TRSManagerContext* c) { c->OnDeviceDetached(device); });
        std::unique_ptr<TRemovableStorageDevice> gone;
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            for (auto it = Devices.begin(); it != Devices.end(); ++it)
                if (it->get() == device) {
                    gone = std::move(*it);
                    Devices.erase(it);
                    break;
                }
        }
        ForgetPending(gone->CategoryManager->Root.get(), PendingIndex);
        // Not freed here: a worker step may still hold the device through AcquireDevice.
        RetireDevice(std::move(gone));
        changed = true;
    }
    // Sent once for all removals together. Added drives are announced one by one with
    // OnDeviceAttached instead.
    if (changed) NotifyContexts([](TRSManagerContext* c) { c->OnDeviceListChanged(); });
    WriteLogFmt(2, "vNewDriverList is: %s <TRemovableStorageManager.DetectStorageDeviceChange>",
                DriveListText(AScan.Fresh).c_str());
    for (std::unique_ptr<TRemovableStorageDevice>& device : AScan.Found) {
        changed = true;
        if (device->NoLibrary) {
            device->PickDefaultName();
            TRemovableStorageDevice* asked = device.get();
            NotifyContexts([&](TRSManagerContext* c) { c->QueryCreateLibrary(asked); });
            // Still no library after the question: the device stays in Found and is freed by the
            // clear below. As it was not listed, the next scan asks about its drive again.
            if (device->NoLibrary) continue;
        }
        // Taken before the move into Devices, which leaves the unique_ptr empty.
        TRemovableStorageDevice* added = device.get();
        {
            std::lock_guard<std::recursive_mutex> guard(Lock);
            ++DeviceCounter;
            // The counter keeps RSIDs apart within one second: two drives added together get RSID1
            // and RSID2 before the same time text. It is set under Lock because the worker
            // searches by RSID.
            added->RSID = "RSID" + std::to_string(DeviceCounter) + NowText();
            Devices.push_back(std::move(device));
        }
        // A library made by the question is written now that the worker finds the device.
        PostDescription(added);
        NotifyContexts(
            [&](TRSManagerContext* c) { c->OnDeviceAttached(added, AScan.FromUSBEvent); });
    }
    AScan.Found.clear();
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
            // A retired device's count can only fall, since AcquireDevice searches Devices alone.
            // Once zero is seen here, no new user can appear.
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

// Takes no use count, so the pointer is good only while the caller holds Guard(); AcquireDevice is
// for longer use.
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
            // Counted under the same hold of Lock as the search, so the device cannot be retired
            // and freed in between.
            ++device->UseCount;
            return device.get();
        }
    return nullptr;
}

void TRemovableStorageManager::ReleaseDevice(TRemovableStorageDevice* ADevice) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // Null is accepted, so the result of a failed AcquireDevice can be passed on. Reaching zero
    // frees nothing by itself; FreeRetiredDevices does that later.
    if (ADevice) --ADevice->UseCount;
}

std::unique_lock<std::recursive_mutex> TRemovableStorageManager::Guard() {
    return std::unique_lock<std::recursive_mutex>(Lock);
}

int32_t TRemovableStorageManager::GetDeviceCount() {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    return static_cast<int32_t>(Devices.size());
}

TRemovableStorageDevice* TRemovableStorageManager::GetDevice(int32_t AIndex) {
    std::lock_guard<std::recursive_mutex> guard(Lock);
    // An index is a position of the moment: when a drive leaves, those after it move down by one.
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
    if (!AFolder || !AFolder->Manager) return;
    TRemovableStorageDevice* device = AFolder->Manager->Device;
    // Children before their parent, in child order, without recursion.
    struct TFrame {
        TRSCategoryItem* Folder;
        size_t Next;
    };
    if (!AFolder->HasNoPendingInTree()) return;
    // Each frame remembers the next child to visit. For a folder A with children B and C, the
    // frames finish in the order B, C, A.
    std::vector<TFrame> stack{{AFolder, 0}};
    while (!stack.empty()) {
        TFrame& top = stack.back();
        if (top.Next < top.Folder->Children.size()) {
            // Next is advanced before the push, which may move the stack's storage and leave top
            // dangling; the continue fetches it afresh.
            stack.push_back({top.Folder->Children[top.Next++].get(), 0});
            continue;
        }
        TRSCategoryItem* folder = top.Folder;
        stack.pop_back();
        // A folder with three songs gets three TRSRemoveMIMsg and no TRSRMCategoryItemMsg from
        // here; a folder without songs gets only the latter.
        if (folder->ItemCount() > 0) {
            for (TMetaInfoListItem* node = folder->Items.Head; node; node = node->Next)
                m_pWorker->PostMsg(
                    std::make_unique<TRSRemoveMIMsg>(device, node->Item, true, folder));
        } else {
            m_pWorker->PostMsg(std::make_unique<TRSRMCategoryItemMsg>(device, folder));
        }
    }
}

// The order of the tests decides: a copy present on some drive wins over a failure, and a failure
// in a listed drive's tree wins over a copy under way.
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
    // The stored value is only a non-null marker for ValueOf. The index changes before the
    // fan-out, so a subscriber asking for the status from its slot already meets the new state;
    // NotifyMIFailed and NotifyMIAdded keep the same order.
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

// The index is left alone, as it holds only keys with a copy under way.
void TRemovableStorageManager::NotifyMIRemoved(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIRemoved(AItem, AFolder); });
}

void TRemovableStorageManager::NotifyMIExportStateChanged(const std::string& AKeyText) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnMIExportStateChanged(AKeyText); });
}

void TRemovableStorageManager::NotifyLibraryRemoved(TRemovableStorageDevice* ADevice) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnLibraryRemoved(ADevice); });
}

// The worker reads both numbers under its queue lock and calls this after releasing it, so a
// subscriber that posts more work does not block on that lock.
void TRemovableStorageManager::NotifyTaskCountChanged(int32_t AImports, int32_t AExports) {
    NotifyContexts([&](TRSManagerContext* c) { c->OnTaskCountChanged(AImports, AExports); });
}
