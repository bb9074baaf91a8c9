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
class TMIAttachedFile;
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
    // Set by the worker step: SynchronizeGUI is to run.
    bool NeedGUI = false;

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
    // Worker: the worker steps of consecutive copies at once. Every file is
    // written under a temporary name and the songs' records are written,
    // the drives are synced once, then the files take their names; a song
    // file on the drive is thus complete or absent after a crash, and a
    // record whose file is absent is dropped when the drive is read. Each
    // message's NeedGUI tells whether its SynchronizeGUI is to run.
    static void ProcessRun(TRemovableStorageWorker& AWorker, const std::vector<TRSExportMIMsg*>& ARun);

    TMetaInfo* MetaInfo = nullptr;
    std::string FolderPath;
    bool Succeeded = false;

private:
    // The copies under their temporary names; false when a mandatory one failed.
    bool CopyAllPhysicalFile(const std::string& ARoot);
    // The copies under their own names; false when a mandatory one failed.
    bool PlaceAllPhysicalFile();
    void RollbackAllPhysicalFile();
    void PostMetaInfoIntoDevice(TRemovableStorageDevice* ADevice);
    void PostMIIntoRSCategoryFailedList();

    struct TCopy {
        TMIAttachedFile* File;
        std::string Temporary;
        std::string Target;
    };
    std::vector<TCopy> m_Copies;
    // The files this message wrote on the drive.
    std::vector<std::string> m_Written;
    bool m_bRecordWritten = false;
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
