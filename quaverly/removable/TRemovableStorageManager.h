#pragma once
// The connected USB drives that hold a mobile music library: which came and
// went (rescan), copying songs of the computer's library onto them and
// removing them again through the worker, and the fan-out of every change
// to the subscribers (TRSManagerContext; the view is the only one).
//
// User-interface thread, except FindDeviceByRSID, AcquireDevice and
// ReleaseDevice, which the worker calls. The device list changes only under
// Guard(); a
// device is freed only when no worker step holds it. The drives themselves
// are read and written on the worker only: rescans, descriptions, folders
// made and moved, copies and removals are queued to it in turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quaverly/engineclient/THashTable.h"

class TMetaInfo;
class TMetaInfoHost;
class TRemovableStorageDevice;
class TRemovableStorageManager;
class TRemovableStorageWorker;
class TRSCategoryItem;
class TSyncDispatcher;

// A subscriber of the manager; every slot is empty here.
class TRSManagerContext {
public:
    explicit TRSManagerContext(TRemovableStorageManager* AManager) : Manager(AManager) {}
    virtual ~TRSManagerContext() { Detach(); }
    TRSManagerContext(const TRSManagerContext&) = delete;
    TRSManagerContext& operator=(const TRSManagerContext&) = delete;

    bool Attach();
    void Detach();

    // A new drive has no library: the answer is ignored, NoLibrary decides.
    virtual bool QueryCreateLibrary(TRemovableStorageDevice* /*ADevice*/) { return false; }
    virtual void OnDeviceAttached(TRemovableStorageDevice* /*ADevice*/, bool /*AFromUSBEvent*/) {}
    // Just before the device is freed.
    virtual void OnDeviceDetached(TRemovableStorageDevice* /*ADevice*/) {}
    virtual void OnDeviceListChanged() {}
    virtual void OnFolderCreated(TRSCategoryItem* /*AFolder*/) {}
    // The folder is freed right after.
    virtual void OnFolderDeleted(TRSCategoryItem* /*AFolder*/) {}
    virtual void OnFolderChanged(TRSCategoryItem* /*AFolder*/, const std::string& /*AOldPath*/) {}
    virtual void OnMIPending(TMetaInfo* /*AItem*/, TRSCategoryItem* /*AFolder*/) {}
    virtual void OnMIFailed(TMetaInfo* /*AItem*/, TRSCategoryItem* /*AFolder*/) {}
    virtual void OnMIAdded(TMetaInfo* /*AItem*/, TRSCategoryItem* /*AFolder*/) {}
    virtual void OnMIRemoved(TMetaInfo* /*AItem*/, TRSCategoryItem* /*AFolder*/) {}
    virtual void OnMIExportStateChanged(const std::string& /*AKeyText*/) {}
    virtual void OnLibraryRemoved(TRemovableStorageDevice* /*ADevice*/) {}
    virtual void OnTaskCountChanged(int32_t /*AImports*/, int32_t /*AExports*/) {}

    TRemovableStorageManager* Manager;
    bool Attached = false;
};

class TRemovableStorageManager {
public:
    // The drives' stores take AHost (the engines' SHA-1); neither it nor the
    // dispatcher is owned.
    TRemovableStorageManager(TMetaInfoHost* AHost, TSyncDispatcher& ADispatcher);
    ~TRemovableStorageManager();
    TRemovableStorageManager(const TRemovableStorageManager&) = delete;
    TRemovableStorageManager& operator=(const TRemovableStorageManager&) = delete;

    // Starts the worker; true.
    bool Start();
    // Stops the worker (queued messages are dropped), then frees every device.
    void Stop();
    bool Subscribe(TRSManagerContext* AContext);
    bool Unsubscribe(TRSManagerContext* AContext);

    // Rescans the drives and answers whether the device list changed, once
    // the rescan is done (serving hand-overs meanwhile when the worker runs;
    // without it, both steps run on this thread): for tests and tools.
    bool NotifyDeviceChanged(bool AFromUSBEvent);
    // Queues a rescan: the worker scans the drives, reads the known ones'
    // descriptions and initializes new ones; the device list then changes
    // on this thread, which runs ADone (may be empty) with whether it did.
    void NotifyDeviceChangedAsync(bool AFromUSBEvent, std::function<void(bool)> ADone);
    // Any thread, under Guard().
    TRemovableStorageDevice* FindDeviceByRSID(const std::string& ARSID);
    // Any thread: the device with a use count taken under Guard() (null when it
    // is gone); every acquired device is released once.
    TRemovableStorageDevice* AcquireDevice(const std::string& ARSID);
    void ReleaseDevice(TRemovableStorageDevice* ADevice);
    int32_t GetDeviceCount();
    TRemovableStorageDevice* GetDevice(int32_t AIndex);

    // AItem is a song of the computer's library; queues its copy unless the
    // folder lists it or is copying it.
    void ExportMetaInfoToCategory(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    // Into the first drive's root folder; nothing without a drive.
    void ExportMetaInfo(TMetaInfo* AItem);
    // AItem is a song of the drive's store listed in the folder.
    void RemoveMetaInfo(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    // Nothing while a copy is under way below the folder.
    void RemoveCategory(TRSCategoryItem* AFolder);
    // 0 not exported, 1 copy under way, 2 on a drive, 3 copy failed.
    int32_t GetMIExportStatus(const std::string& AKeyText);
    // Has "device.desc" written of every drive whose folder tree changed since.
    void SaveChangedDescriptions();
    // What the worker is to do with the device's "device.desc"; a later call
    // replaces what an earlier one asked and is not yet done.
    void QueueDescription(TRemovableStorageDevice* ADevice, int32_t AOp, std::string ABytes);
    // The worker makes the new folder, or moves the renamed one, on its drive.
    void MakeFolderAsync(TRSCategoryItem* AFolder);
    void MoveFolderAsync(TRSCategoryItem* AFolder);
    // The worker writes the songs' records again.
    void SaveRecordsAsync(TRemovableStorageDevice* ADevice, const std::vector<TMetaInfo*>& AItems);

    // The fan-out, in subscription order (the folders, devices and messages send through these).
    void NotifyFolderCreated(TRSCategoryItem* AFolder);
    void NotifyFolderDeleted(TRSCategoryItem* AFolder);
    void NotifyFolderChanged(TRSCategoryItem* AFolder, const std::string& AOldPath);
    void NotifyMIPending(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    void NotifyMIFailed(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    void NotifyMIAdded(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    void NotifyMIRemoved(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    void NotifyMIExportStateChanged(const std::string& AKeyText);
    void NotifyLibraryRemoved(TRemovableStorageDevice* ADevice);
    void NotifyTaskCountChanged(int32_t AImports, int32_t AExports);

    TMetaInfoHost* Host() const { return m_pHost; }
    TRemovableStorageWorker* Worker() const { return m_pWorker.get(); }
    // Device roots now (GetUSBRemovableDrives); replaceable for tests.
    std::function<void(std::vector<std::string>&)> ScanDrives;
    // The date and time text of a new RSID; replaceable for tests.
    std::function<std::string()> NowText;

    // Holds the manager's lock until the guard goes: the device list, and the
    // devices' folders and stores the worker reads, change under it. Any
    // thread; recursive, so the manager's own calls may take it again.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> Guard();

    // A rescan between its two steps.
    struct TRescan {
        bool FromUSBEvent = false;
        // Listed devices whose drive no longer holds their library.
        std::vector<TRemovableStorageDevice*> Gone;
        // Devices of the drives found new, initialized.
        std::vector<std::unique_ptr<TRemovableStorageDevice>> Found;
        std::vector<std::string> Fresh;
    };
    // Worker: scans the drives, reads the listed devices' descriptions and
    // initializes the devices of new drives.
    void ScanDevices(TRescan& AScan);
    // User-interface thread: the device list follows the scan; true when it changed.
    bool ApplyScan(TRescan& AScan);

private:
    // Out of Devices: freed now, or once its last worker step ends.
    void RetireDevice(std::unique_ptr<TRemovableStorageDevice> ADevice);
    void FreeRetiredDevices();
    template <class F>
    void NotifyContexts(F AOperation);

    // Queues the device's description message unless one is queued (under Guard()).
    void PostDescription(TRemovableStorageDevice* ADevice);
    bool IsListed(const TRemovableStorageDevice* ADevice);

    int32_t DeviceCounter = 0;
    std::vector<std::string> DriveList;
    std::vector<std::unique_ptr<TRemovableStorageDevice>> Devices;
    std::recursive_mutex Lock;
    std::vector<TRSManagerContext*> Contexts;
    THashTable PendingIndex{263};
    TMetaInfoHost* m_pHost;
    TSyncDispatcher& m_Dispatcher;
    std::unique_ptr<TRemovableStorageWorker> m_pWorker;
    std::vector<std::unique_ptr<TRemovableStorageDevice>> m_Retired;
};
