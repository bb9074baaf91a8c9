#pragma once
// Owns every program download task in a table of 5120 slots, keeps the
// limit of tasks running at once with a queue, turns Fetchery's task events
// into state changes and notifications, keeps the task files across runs and
// drives the program's upgrade download. Every call runs on the
// user-interface thread (engine events arrive there through the event
// thread's synchronous hand-over); no lock is taken.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "FetcheryApi.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/TFixedObjectList.h"
#include "quaverly/engineclient/TguiDGEventProcessThread.h"

struct TFetcheryLib;
class TPrompter;

// What the manager works with besides its folder, limit and factory. The
// library table and the prompter outlive the manager.
struct TDGTaskManagerEnv {
    const TFetcheryLib* Lib = nullptr;
    TPrompter* Prompter = nullptr;
    // The program's folder (GBK, ending in '/'): upgrades go to its "Upgrade" folder.
    std::string ProgramFolder;
    // The configured proxy password, put back into loaded records that use
    // an authenticated proxy (task files hold it zeroed).
    std::function<std::string()> ProxyPassword;
    // The minisign public key text an upgrade package must be signed with;
    // empty: every upgrade is refused as unverifiable.
    std::string UpgradePublicKey;
    // Asks the application to end through its normal shut-down.
    std::function<void()> Terminate;
    // Live automation objects served to other processes (none on this platform).
    std::function<int32_t()> ServerObjectCount;
    // Starts the verified installer detached; empty: StartDetachedProcess.
    std::function<bool(const std::string&)> StartInstaller;
};

// Whether a download named ACandidate may end on the file AName, or the
// other way round. The engine adds the extension the server gives, or puts
// it in place of the name's own, so a name stands for every name its stem
// may take: "a" meets "a", "a.mp3", "a.mp3.dg!" and "a.lrc", never "a(2).mp3".
// Case is ignored, as a drive from another system ignores it.
bool DownloadNamesMeet(std::string_view AName, std::string_view ACandidate);

// What the creator of a song's download says of its target folder, so that
// CreateDGTask gives the new file a name of its own there.
struct TDGTargetClaims {
    // Names of the creator's other files there: a task of one of them is its
    // own other download, not another song's.
    std::vector<std::string> OwnNames;
    // Names of its finished files there: a file of one of them is its own.
    std::vector<std::string> OwnFiles;
    // Its other downloads, whatever names its records give them meanwhile
    // (a song's completed metadata names its files anew): their names, and
    // the files they write there (unfinished ones too), are its own.
    std::vector<const TGUIDGTask*> OwnTasks;
    // Whether a record other than the creator's holds, there, a name that
    // DownloadNamesMeet the candidate; unset: records are not asked.
    std::function<bool(const std::string& ACandidate)> HeldByOtherRecord;
};

class TGUIDGTaskManager : public TDGTaskEventTarget, public TDGTaskOwner {
public:
    static constexpr int32_t kSlotCount = 5120;

    // Creates ADir with its missing parents. The factory is not owned.
    TGUIDGTaskManager(const std::string& ADir, int32_t ARunningLimit,
                      TGUIDGTaskContextFactory* AContextFactory, TDGTaskManagerEnv AEnv);
    // Frees every task; no task file is deleted.
    ~TGUIDGTaskManager() override;
    TGUIDGTaskManager(const TGUIDGTaskManager&) = delete;
    TGUIDGTaskManager& operator=(const TGUIDGTaskManager&) = delete;

    // A registered (and, unless AAutoStart is false, running) task, or null
    // after the failure was shown. With AClaims the target file name becomes
    // the first of it, "name(2).ext", "name(3).ext"... that no file, other
    // task or other record there holds (DownloadNamesMeet), before the
    // engine hears of the task: the task's record carries the name it got.
    TGUIDGTask* CreateDGTask(const stTaskInfo_t& ATaskInfo, bool AAskContext, bool AAutoStart,
                             const TDGTargetClaims* AClaims = nullptr);
    TGUIDGTask* GetTask(int32_t ASlot) const;
    TGUIDGTask* FindTask(int32_t ASlot, int32_t ASerial) const;
    TGUIDGTask* FindTaskByURL(const std::string& AURL) const;
    // Puts the task into the next free slot; false when the table is full.
    bool AddTask(TGUIDGTask* ATask);
    // Frees the task (deleting its files when it is finished or ADeleteFiles
    // is set). A task whose event or callback is in progress goes when that ends.
    void DeleteTask(TGUIDGTask* ATask, bool ADeleteFiles);
    int32_t GetRunningTaskCount() const;
    bool IsRunningLimitReached() const override { return GetRunningTaskCount() >= FRunningLimit; }
    void RunQueuedTasks();
    void LoadTasks();
    void SaveAllTasks();
    void SetUpgradeContext(TDGTaskSubscriberContext* ASub);
    int32_t DeleteSeedFile(const std::string& AText);

    void OnProcessDGTaskGUIEvent(uint32_t ACode, int32_t AResult,
                                 stEventOutputInfo_t& AEvent) override;
    void OnTimerEvent();
    void OnProcessUpgradeEvent(const stAutoUpgradeInfo_t& AUpgradeInfo);
    // Checks the package named by the finished signature task and starts it.
    // False (nothing started) when the check fails.
    bool RunUpgradeInstaller(TGUIDGTask* ATask);

    const std::string& TaskDir() const { return FTaskDir; }
    bool Upgrading() const { return FUpgrading; }
    const TDGTaskManagerEnv& Env() const { return FEnv; }
    int32_t RunningLimit() const { return FRunningLimit; }

    // A free task file path for the target name: "<name>.tsk", else
    // "<name>~2.tsk", "<name>~3.tsk"... (held by a file or another task).
    std::string NewTaskFilePath(const std::string& ATargetFileName,
                                const TGUIDGTask* AFor) const override;

    // TDGTaskOwner.
    const TFetcheryLib& Engine() const override { return *FEnv.Lib; }
    std::string ProxyPassword() const override;
    void FileDownloadedBefore(const std::string& ASavedAs) override;
    void UpgradeFailed(bool AMandatory) override;

private:
    void TerminateProgram();
    // The first free form of AName in AFolder (CreateDGTask); empty when none fits.
    std::string FreeTargetName(const std::string& AFolder, const std::string& AName,
                               const TDGTargetClaims& AClaims) const;
    void ShowMessage(const char* AUtf8Text, const char* AUtf8Caption, uint32_t AFlags,
                     const std::string& AArg = {});
    void AttachContext(TGUIDGTask* ATask);
    void FreeAllTasks();
    // Marks the task busy while AFn runs, so that a delete inside waits.
    template <class F>
    void WithBusyTask(TGUIDGTask* ATask, F AFn);
    void HandleUpgradeDelete(TGUIDGTask* ATask, int32_t& AResult, bool& ADeleteFiles);
    bool StartSignatureDownload(TGUIDGTask* APackageTask);
    // A failed check or signature download: both files go, the user is told.
    void FailUpgradeCheck(TGUIDGTask* ASignatureTask);
    void ShowUpgradeDownloadFailed(const std::string& AURL);

    TFixedObjectList FTaskList;
    std::string FTaskDir;
    int32_t FSerialCounter = 0;
    int32_t FRunningLimit;
    bool FUpgrading = false;
    TGUIDGTaskContextFactory* FGUITaskContextFactory;
    TDGTaskSubscriberContext* FUpgradeContext = nullptr;
    TDGTaskManagerEnv FEnv;
    TGUIDGTask* FBusyTask = nullptr;
    bool FBusyDelete = false;
    bool FBusyDeleteFiles = false;
};

// Whether the task is the signature download of an upgrade package.
bool IsUpgradeSignatureTask(const TGUIDGTask& ATask);
// Starts the file as a new process in its own session, no shell, not waited for.
bool StartDetachedProcess(const std::string& AGbkPath);
