#pragma once
// The removable-storage worker's messages: copy one song into a folder,
// remove an empty folder, remove one song from a folder. Each looks its
// device up again by RSID in both steps, so a drive that went away (or came
// back with a new RSID) makes the message do nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"

class TMetaInfo;
class TRemovableStorageDevice;
class TRemovableStorageWorker;
class TRSCategoryItem;

class TRSWorkerMsg {
public:
    virtual ~TRSWorkerMsg();
    // Worker: the file work; sets ANeedGUI when SynchronizeGUI is to run.
    virtual void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) = 0;
    // User-interface thread, the worker waiting.
    virtual void SynchronizeGUI(TRemovableStorageWorker& /*AWorker*/) {}
    virtual bool IsExport() const { return false; }
    // Gives back the device the worker step took (any thread).
    void ReleaseDevice(TRemovableStorageWorker& AWorker);

    std::string DeviceRSID;
    TRSCategoryItem* Folder = nullptr;

protected:
    // Worker: takes the device and checks the folder is still in its tree;
    // logs "the device %s changed" and answers false otherwise.
    bool AcquireDevice(TRemovableStorageWorker& AWorker, const char* AClass);
    // User-interface thread: the device and folder again, or the log line.
    TRemovableStorageDevice* DeviceForGUI(TRemovableStorageWorker& AWorker, const char* AClass);

    TRemovableStorageDevice* m_pDevice = nullptr;
};

class TRSExportMIMsg : public TRSWorkerMsg {
public:
    // User-interface thread: AItem is a song of the computer's library. The
    // folder's failed copy is reused, else a copy for the drive's store is
    // made; it goes into the folder's pending list.
    TRSExportMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, TRSCategoryItem* AFolder);
    // A copy still held is freed without touching a store.
    ~TRSExportMIMsg() override;
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;
    bool IsExport() const override { return true; }

    TMetaInfo* MetaInfo = nullptr;
    std::string FolderPath;
    bool Succeeded = false;

private:
    bool CopyAllPhysicalFile(const std::string& ARoot);
    void RollbackAllPhysicalFile();
    void PostMetaInfoIntoDevice(TRemovableStorageDevice* ADevice);
    void PostMIIntoRSCategoryFailedList();

    // The files this message wrote on the drive.
    std::vector<std::string> m_Written;
};

class TRSRMCategoryItemMsg : public TRSWorkerMsg {
public:
    TRSRMCategoryItemMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;
};

class TRSRemoveMIMsg : public TRSWorkerMsg {
public:
    // User-interface thread: AItem is a song of the drive's store listed in
    // the folder; only this folder's copies of its files are deleted.
    TRSRemoveMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, bool ARemoveFolderIfEmpty,
                   TRSCategoryItem* AFolder);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;

    std::vector<std::string> Files;
    TMIKey MIKey{};
    bool RemoveFolderIfEmpty = false;
};
