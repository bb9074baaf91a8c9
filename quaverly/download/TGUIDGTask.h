#pragma once
// The program-side twin of one Fetchery download task: its task record, the
// status the program asked for and the one the engine confirmed, its task
// file, its one context and its subscribers. Every call runs on the
// user-interface thread; no lock is taken.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FetcheryApi.h"
#include "quaverly/download/TDGTaskSubscriberContext.h"

class TGUIDGTask;
class TGUIDGTaskManager;
struct TFetcheryLib;
enum TTaskStatus : uint8_t { tsStopped = 0, tsRunning = 1 };

// The one per-task context, made by the manager's factory; owned by its task.
class TGUIDGTaskContext {
public:
    // Stores itself as the task's context.
    explicit TGUIDGTaskContext(TGUIDGTask* ATask);
    virtual ~TGUIDGTaskContext() = default;

    // False drops a task just read from its file.
    virtual bool OnDGTaskLoaded() { return true; }
    // False abandons a creation the creator asked about, without a message.
    virtual bool OnDGTaskCreating() { return true; }
    // False makes the program stop the task again. Base: tells the subscribers.
    virtual bool OnDGTaskStarted();
    // ARemove arrives true and decides whether the program task goes.
    virtual void OnDGTaskStopped(bool& ARemove);
    virtual void OnDGFileInfoReady();
    virtual bool OnDGTaskProgress();

    TGUIDGTask* Task() const { return FTask; }

protected:
    TGUIDGTask* FTask;
};

class TGUIDGTaskContextFactory {
public:
    virtual ~TGUIDGTaskContextFactory() = default;
    // A new context for the task (it stores itself there), or null.
    virtual TGUIDGTaskContext* CreateTaskContext(TGUIDGTask* /*ATask*/) { return nullptr; }
};

// What a task needs of the manager that owns it; TGUIDGTaskManager
// implements it. User-interface thread.
class TDGTaskOwner {
public:
    // Fetchery's exports, for the task's engine calls.
    virtual const TFetcheryLib& Engine() const = 0;
    // As many tasks run as may run at once: a task asked to run waits queued.
    virtual bool IsRunningLimitReached() const = 0;
    // A free task file path for the target name.
    virtual std::string NewTaskFilePath(const std::string& ATargetFileName,
                                        const TGUIDGTask* AFor) const = 0;
    // The configured proxy password; empty when none is known.
    virtual std::string ProxyPassword() const = 0;
    // The engine found the file downloaded before, saved under ASavedAs:
    // the user is told.
    virtual void FileDownloadedBefore(const std::string& ASavedAs) = 0;
    // An upgrade download ended without its installer; a mandatory one ends
    // the program.
    virtual void UpgradeFailed(bool AMandatory) = 0;

protected:
    ~TDGTaskOwner() = default;
};

class TGUIDGTask {
public:
    static constexpr int32_t kTaskFileVersion = 3001;

    // A task about to be loaded from its file: an all-zero record. The owner
    // outlives the task.
    explicit TGUIDGTask(TDGTaskOwner* AOwner);
    TGUIDGTask(TDGTaskOwner* AOwner, const stTaskInfo_t& ATaskInfo);
    // Stops the task (GuiStopTask when it runs) and frees the context; the
    // task file stays.
    virtual ~TGUIDGTask();
    TGUIDGTask(const TGUIDGTask&) = delete;
    TGUIDGTask& operator=(const TGUIDGTask&) = delete;

    bool Run() { return RealRun(); }
    bool Stop() { return RealStop(); }
    bool IsRunning() const { return FDesiredStatus == tsRunning || FCurrentStatus == tsRunning; }
    bool IsFinished() const { return FTaskInfo->stBasicProfile.eDownloadStatus == 2; }
    bool IsInTransition() const { return FCurrentStatus != FDesiredStatus; }
    int32_t GetGUISeq() const {
        return static_cast<int32_t>(FTaskInfo->stBasicProfile.uiGUITaskID);
    }
    void SetTaskType(uint8_t AType);

    void AddSubscriber(TDGTaskSubscriberContext* ASub);
    void RemoveSubscriber(TDGTaskSubscriberContext* ASub);
    bool IsOnlySubscriber(const TDGTaskSubscriberContext* ASub) const;
    bool CanStop(const TDGTaskSubscriberContext* ASub);

    // Writes the task file (its remembered name, else a new free one); true
    // without a target name. Throws std::runtime_error when the file cannot
    // be created.
    bool SaveTaskFile();
    // Deletes the engine's unfinished data and the remembered task file.
    void DeleteTaskFiles();
    // Reads the task file; false for a running task, a version below 3001, a
    // short file or a bad value. The path becomes the remembered file.
    bool LoadFromFile(const std::string& APath);
    // Writes the task file with the proxy password zeroed. False when a value
    // could not be written; throws std::runtime_error when the file cannot be
    // created at all.
    bool SaveToFile(const std::string& APath);

    // 0, 2 (remove the program task) or 3 (failed: notify and remove).
    int32_t OnProcessDGTaskGUIEvent(uint32_t ACode, int32_t AResult, stEventOutputInfo_t& AEvent);
    void OnTimer() { UpdateProgress(); }
    // For an upgrade task: the upgrade is over; a mandatory one ends the program.
    void CheckUpgradeFailure();

    // Whether an engine event belongs to this task: a create answer while
    // the create is pending, any other event for the task's engine handle.
    bool OwnsEvent(uint32_t ACode, const stEventOutputInfo_t& AEvent) const;

    // Calls AFn on every open subscriber; one that closes itself inside the
    // call does not make the next one be skipped.
    template <class F>
    void ForEachOpenSubscriber(F AFn);

    // The record, its texts terminated within their fields.
    stTaskInfo_t& TaskInfo() { return *FTaskInfo; }
    const stTaskInfo_t& TaskInfo() const { return *FTaskInfo; }
    std::string OriginalURL() const;
    std::string TargetFileName() const;
    // The task file this task reads and writes (full path), empty before the first save.
    const std::string& TaskFileName() const { return FTaskFileName; }

    TDGTaskOwner* Owner() const { return FOwner; }
    TGUIDGTaskContext* Context() const { return FContext.get(); }
    void SetContext(TGUIDGTaskContext* AContext);

    int32_t FVersion = kTaskFileVersion;
    bool FIsUpgradeTask = false;
    int32_t FUpgradeMode = 1;
    uint8_t FStartMode = 0;
    bool FQueued = false;
    TTaskStatus FDesiredStatus = tsStopped;
    TTaskStatus FCurrentStatus = tsStopped;
    int32_t FStopReason = -2;
    int32_t FSerial = 0;
    uint8_t FTaskType = 0;
    bool FURLParsed = false;
    bool FFinalURLParsed = false;
    stURLParseInfo_t FURLParseInfo{};
    stURLParseInfo_t FFinalURLParseInfo{};

private:
    // SaveTaskFile, with a failure to create the file logged instead of
    // thrown; true when the record is written (or needs no file).
    bool SaveTaskFileOrLog();
    bool RealRun();
    bool RealStop();
    void ParseURL();
    void ParseFinalURL();
    void UpdateProgress();
    int32_t OnCreateResponse(int32_t AResult, stEventOutputInfo_t& AEvent);
    int32_t OnStartResponse(int32_t AResult);
    int32_t OnStopResponse(int32_t AResult);
    int32_t OnDeleteResponse(int32_t AResult);
    int32_t OnFileInfoResponse(int32_t AResult);
    int32_t OnTaskInfoChanged(int32_t AResult);
    // Refreshes the record from the engine; false when a getter failed.
    bool RefreshTaskInfo(stTaskInfo_t& AInto);
    void RequestDelete();
    // Closes every text of the record within its field.
    void TerminateTexts();
    void DeleteTaskFile();

    TDGTaskOwner* FOwner;
    std::unique_ptr<TGUIDGTaskContext> FContext;
    std::vector<TDGTaskSubscriberContext*> FSubscribers;
    std::unique_ptr<stTaskInfo_t> FTaskInfo;
    std::string FTaskFileName;
    // GuiNewTask was accepted and its create answer has not come yet.
    bool FCreatePending = false;

    friend class TGUIDGTaskManager;
};

// Whether a target name can name a file inside a folder: not empty, no '/'
// or '\' (the second byte of a GBK character is none), not "." or "..", no
// control bytes.
bool IsBareFileName(const std::string& AName);

template <class F>
void TGUIDGTask::ForEachOpenSubscriber(F AFn) {
    size_t i = 0;
    while (i < FSubscribers.size()) {
        TDGTaskSubscriberContext* pSub = FSubscribers[i];
        const size_t nBefore = FSubscribers.size();
        bool bCalled = false;
        if (pSub->IsOpened()) {
            AFn(pSub);
            bCalled = true;
        }
        // A subscriber that removed itself left its index to the next one.
        if (bCalled && FSubscribers.size() < nBefore &&
            (i >= FSubscribers.size() || FSubscribers[i] != pSub))
            continue;
        ++i;
    }
}
