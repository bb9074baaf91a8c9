#pragma once
// The removable-storage worker's messages: copy one song into a folder,
// remove an empty folder, remove one song from a folder, make or move a
// folder on the drive, write songs' records again, write or delete the
// description, and rescan the drives. Each looks its device up again by
// RSID in both steps, so a drive that went away (or came back with a new
// RSID) makes the message do nothing. Every file of a drive is reached
// through TDriveFiles, never through a link.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/removable/TRemovableStorageManager.h"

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
    // Still run when the worker stops: what keeps the drive in step with
    // what the user was shown.
    virtual bool RunsAtStop() const { return false; }
    // Gives back the device the worker step took (any thread).
    void ReleaseDevice(TRemovableStorageWorker& AWorker);

    std::string DeviceRSID;
    // Null for a message about the whole device.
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
    // message's NeedGUI tells whether its SynchronizeGUI is to run. False
    // when the worker was asked to stop before the run was done: the copies
    // made so far stay under their temporary names for the next start to
    // delete, and no message has done anything else.
    static bool ProcessRun(TRemovableStorageWorker& AWorker,
                           const std::vector<TRSExportMIMsg*>& ARun);

    TMetaInfo* MetaInfo = nullptr;
    std::string FolderPath;
    bool Succeeded = false;

private:
    enum TCopied { kCopied, kFailed, kStopped };
    struct TRunNames;
    // The copies under their temporary names. A song new to the drive takes
    // its own file names, or the same names numbered as a file manager
    // numbers them, where those are all free: no entry on the drive, no
    // record and no other copy of the run names them. A song the drive holds
    // already is copied under the names its record gives (so that a removal
    // finds the copy), and only where those are free.
    TCopied CopyAllPhysicalFile(TRemovableStorageWorker& AWorker, TRunNames& ANames);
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
    // the folder. The worker deletes the files the song's record names once
    // no other folder lists it, never one another record names. A copy in a
    // further folder is not recorded: the one where the folder is now, under
    // the record's names, goes only when it is a copy of the recorded file,
    // which stays until the last folder lets the song go. When the record
    // named this folder's copy, it names another listing folder's instead,
    // if that one is a copy: the record naming it is on the drive, synced,
    // before this folder's file goes, so that no moment leaves the song
    // without a file in the folders still listing it.
    TRSRemoveMIMsg(TRemovableStorageDevice* ADevice, TMetaInfo* AItem, bool ARemoveFolderIfEmpty,
                   TRSCategoryItem* AFolder);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;

    // The song's own record file, when the store keeps one per song.
    std::string RecordFile;
    TMIKey MIKey{};
    bool RemoveFolderIfEmpty = false;

private:
    // A file of the record that is to name another folder's copy.
    struct TRecordMove {
        std::string File;
        std::string OldDir;
        std::string NewDir;
        // The file the record named, to go once the record names the copy.
        std::string Recorded;
    };
    // User-interface thread, in a hand-over of the worker step: the record
    // names the copies (Moved tells); or, with AUndo, names again the files
    // it named, its new form not saved.
    void MoveRecord(TRemovableStorageDevice* ADevice, bool AUndo);

    std::vector<TRecordMove> m_RecordMoves;
    // The record in memory names the copies, and on the drive too when Saved.
    bool m_bMoved = false;
    bool m_bSaved = false;
};

// Makes a new folder on the drive.
class TRSMakeFolderMsg : public TRSWorkerMsg {
public:
    TRSMakeFolderMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    bool RunsAtStop() const override { return true; }
};

// Moves a renamed folder on the drive; its songs' records follow it. The
// description naming the new name is on the drive before the move, the
// records naming the new folder after it: a start in between finds a song's
// file, under its name, in the folder that lists it. A move the drive
// refuses gives the folder back the name it has there.
class TRSMoveFolderMsg : public TRSWorkerMsg {
public:
    TRSMoveFolderMsg(TRemovableStorageDevice* ADevice, TRSCategoryItem* AFolder);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    bool RunsAtStop() const override { return true; }
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;

private:
    std::string m_sTarget;
    std::string m_sOldPath;
    std::string m_sNewPath;
    bool m_bMoved = false;
};

// Writes songs' records again (their files' folders changed).
class TRSSaveRecordsMsg : public TRSWorkerMsg {
public:
    TRSSaveRecordsMsg(TRemovableStorageDevice* ADevice, const std::vector<TMetaInfo*>& AItems);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    bool RunsAtStop() const override { return true; }

private:
    std::vector<TMIKey> m_Keys;
};

// Writes or deletes "device.desc", as the device last asked.
class TRSDescriptionMsg : public TRSWorkerMsg {
public:
    explicit TRSDescriptionMsg(TRemovableStorageDevice* ADevice);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    bool RunsAtStop() const override { return true; }
};

// A rescan of the drives: the drive work on the worker, the device list's
// changes on the user-interface thread.
class TRSRescanMsg : public TRSWorkerMsg {
public:
    TRSRescanMsg(bool AFromUSBEvent, std::function<void(bool)> ADone);
    void ProcessMsg(TRemovableStorageWorker& AWorker, bool& ANeedGUI) override;
    void SynchronizeGUI(TRemovableStorageWorker& AWorker) override;

private:
    TRemovableStorageManager::TRescan m_Scan;
    std::function<void(bool)> m_Done;
};
