#pragma once
// The metadata-item task of one song: it completes the item's missing
// properties (from its site node, the metadata server or the local backup
// library), has each download point choose a healthy URL among the offered
// candidates, starts the download points, and sums up their progress for
// the views. A checking-only mode completes and checks the locations without
// downloading.
//
// Everything runs on the user-interface thread. Work that must happen one
// main-thread turn later is posted as an asynchronous message that finds the
// task again by (index, sequence), so a task freed in between is never touched.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/EngineExportTypes.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MetaInfoHost.h"

class TGUISGTask;
class TMetaInfo;
class TMITask;
class TMITaskDownloadPoint;
class TMITaskDPSelectTable;
class TMITaskManager;

enum TMITaskStatus : uint8_t { mitsNone = 0, mitsRunning = 1, mitsStopped = 2 };

// What the task's handlers answer; HandleProcessReturnCode acts on it.
enum : int32_t {
    MITASK_OK = 0,
    MITASK_NO_DOWNLOAD_POINT = -1001,  // no download point of that name
    MITASK_NO_ATTACHED_FILE = -1002,   // the item has no attached file for the point
    MITASK_NO_URL = -1003,             // the item has no URL for the point
    MITASK_NO_USABLE_URL = -1004,      // a mandatory point has no usable URL
    MITASK_DGTASK_FAILED = -1005,      // a point could not attach to or run its download
    MITASK_DGTASK_STOPPED = -1006,     // a point's download stopped
    MITASK_CANCEL_BUSY = -1007,        // a point could not be cancelled while busy
    MITASK_SG_ACTION_FAILED = -1008,   // a site node action failed
    MITASK_CONTINUE = -1009,           // state may have changed: look again
    MITASK_KRS_PROP_FAILED = -1010,    // the server's property answer carried an error
};

// The record that travels with one URL health check of a server candidate.
// Siftery carries it as a 32-bit reference into the task manager's table.
struct TMITaskCheckHealthContext {
    std::string DPName;
    std::string URL;
    TMIKey DPAccessCode{};
};

// What a task uses of its site-grab task. The site-task context implements
// it for a real site task; results are those of the site-task context
// (0 success, -1 task gone, else Siftery's result).
class TMISiteTaskAccess {
public:
    virtual ~TMISiteTaskAccess() = default;
    // The site lock and the node variables, read under it.
    virtual TMISGNodeVars& NodeVars() = 0;
    // Expands the node (a download-URL node is health-checked).
    virtual int32_t DoActionNode(const TMIKey& ANodeKey) = 0;
    virtual int32_t GetNodeInfo(const TMIKey& ANodeKey, siftery::stNodeRuntimeInfo_t* AInfo) = 0;
    // False: the node's children only; true: the node itself.
    virtual int32_t ManualDestroyNode(const TMIKey& ANodeKey, bool ADeleteSelf) = 0;
    // The answer comes back with AUserValue (the check context's reference).
    virtual int32_t CheckURLHealth(const TMIKey& AMIKey, uint32_t AUserValue,
                                   const std::string& AURL) = 0;
    virtual int32_t QueryMIPropInfo(const TMIKey& AMIKey,
                                    const std::vector<std::string>& ANames) = 0;
    virtual int32_t QueryMIDPInfo(const TMIKey& AMIKey, const std::string& AFileName,
                                  int32_t ALimit) = 0;
};

// An observer of one task, which it names by (manager, index, sequence), so
// that a task freed meanwhile is found no more. It goes before the manager.
class TMITaskContext {
public:
    // Remembers the task's names and attaches to it.
    explicit TMITaskContext(TMITask* ATask);
    virtual ~TMITaskContext();
    TMITaskContext(const TMITaskContext&) = delete;
    TMITaskContext& operator=(const TMITaskContext&) = delete;

    // The task, or null when it is gone (its slot empty or reused).
    TMITask* GetMITask() const;
    // True when attached (now or before).
    bool AttachToMITask();
    void DetachFromMITask();

    // The task's status or queue state changed.
    virtual void OnStatusUpdate() = 0;
    // The task's progress summary was recomputed.
    virtual void OnPropertyUpdate() = 0;

    TMITaskManager* Manager;
    int32_t TaskIndex;
    int32_t TaskSeq;
    bool Attached = false;
};

class TMITask {
public:
    // A task made from a site node: the node key names the song's MetaInfo
    // node of the site task. The manager sets TaskIndex and TaskSeq, then Init.
    TMITask(TMITaskManager* AManager, TMetaInfo* AItem, const TMIKey& ANodeKey,
            TGUISGTask* ASiteTask);
    // A task not made from a site node; the site task may be null.
    TMITask(TMITaskManager* AManager, TMetaInfo* AItem, TGUISGTask* ASiteTask);
    // Frees the download points, the site-task context and the health checks
    // still in flight; no observer or item is told.
    ~TMITask();
    TMITask(const TMITask&) = delete;
    TMITask& operator=(const TMITask&) = delete;

    // Makes one download point per attached-file property of the item's
    // definition. False without an item or such a property.
    bool Init();
    // Runs, or queues when the running limit is reached. True when running,
    // queued or nothing to do; false when busy or the start failed.
    bool Run();
    // False (with the stop remembered) while asynchronous work is in flight.
    // A stop that waits for the song node's action or the server property
    // query waits for it at most the manager's StopQueryWait.
    bool Stop();
    // Cancels every download point and detaches every observer; false while
    // asynchronous work is in flight.
    bool Calcel();
    bool RealRun();
    bool RealStop();
    void CheckStatus();
    void HandleProcessReturnCode(int32_t ACode);
    // The stop's wait for the node action or server property query ran out
    // (posted by the manager): the query is given up and the stop carried
    // on. Nothing unless AStopSerial names the current wait and the query is
    // still out at a stop.
    void GiveUpPendingQuery(uint32_t AStopSerial);

    bool IsAsyncOperationProcessing() const;
    bool IsRunning() const;
    bool NeedDownloadAttachFile() const { return FNeedDownloadAttachFile; }
    void SetNeedDownloadAttachFile(bool AValue) { FNeedDownloadAttachFile = AValue; }

    bool AttachContext(TMITaskContext* AContext);
    bool DetachContext(TMITaskContext* AContext);
    // Exact, case-sensitive; null when none.
    TMITaskDownloadPoint* GetDownloadPointByName(const std::string& AName) const;
    void RecalcProgress();
    void NotifyStatusUpdate();
    void PostAsyncDelete();
    void PostAsyncReturnCode(int32_t ACode);
    bool StopAllDownloadPoint();
    bool RunAllDownloadPoint();

    // Download-location selection.
    bool SelectDPRecord(TMITaskDPSelectTable& ATable);
    bool StartSelectDPRecord();
    int32_t ProcessSGNodeCreated(const siftery::stEventOutput_t& AEvent);
    int32_t ProcessSGNodeActioned(const siftery::stEventOutput_t& AEvent);
    int32_t ProcessSGMIURLNodeActioned(const siftery::stEventOutput_t& AEvent);
    int32_t ProcessCheckHealthReturn(const siftery::stEventOutput_t& AEvent, bool AHealthy,
                                     bool ADegrade);
    int32_t ProcessKRSMIDPInfoCreated(const std::string& ADPName, const std::string& AURL,
                                      const std::string& AFileType, uint32_t ASizeKB);
    int32_t ProcessKRSQueryMIDPInfoActioned(const std::string& ADPName);
    int32_t ProcessKRSCheckHealthReturn(const TMITaskCheckHealthContext& AContext, int32_t ACode);
    int32_t ProcessKRSQueryMIPropActioned(int32_t ACode, const std::vector<std::string>* ANames,
                                          const std::vector<std::string>* AValues);

    // The site-task events as the task's site-task context passes them on;
    // each keeps only what belongs to this task.
    void OnSiteNodeCreated(const siftery::stEventOutput_t& AEvent);
    void OnSiteNodeActioned(const siftery::stEventOutput_t& AEvent);
    // The check context named by the reference is freed after the answer.
    void OnCheckURLHealthActioned(const TMIKey& AMIKey, uint32_t AUserValue, int32_t ACode);
    void OnQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t ACode,
                                   const std::vector<std::string>* ANames,
                                   const std::vector<std::string>* AValues);
    void OnMIDPInfoCreated(const TMIKey& AMIKey, const std::string& AFileName,
                           const std::string& AURL, uint32_t ASizeKB, const std::string& AFileType);
    void OnQueryMIDPInfoActioned(const TMIKey& AMIKey, const std::string& AFileName);

    // "MITask(index,seq)", the name of the task in log lines.
    std::string Name() const;
    // The number of download points; the point at an index (null outside).
    int32_t GetDownloadPointCount() const { return static_cast<int32_t>(DownloadPoints.size()); }
    TMITaskDownloadPoint* GetDownloadPoint(int32_t AIndex) const;

    TMITaskManager* Manager;
    int32_t TaskIndex = 0;
    int32_t TaskSeq = 0;
    TMetaInfo* MetaInfo;
    TMIKey NodeKey{};
    bool NodeBased;
    // The task's subscription to its site-grab task; null without one.
    std::unique_ptr<TMISiteTaskAccess> SGTaskContext;
    bool Queued = false;
    TMITaskStatus CurrentStatus = mitsNone;
    TMITaskStatus DesiredStatus = mitsNone;
    bool StopPending = false;
    bool QueryPending = false;
    // A query given up at a stop: its answer, when it comes, is dropped,
    // unless a new query went out meanwhile (whose answer it then stands for).
    bool QueryGivenUp = false;
    std::unique_ptr<siftery::stNodeRuntimeInfo_t> NodeInfo;
    std::vector<std::unique_ptr<TMITaskDownloadPoint>> DownloadPoints;
    std::vector<TMITaskContext*> Contexts;

    // Progress summary of the mandatory points that have their URL.
    int32_t Percent = 0;
    uint32_t TotalSize = 0;
    uint32_t Speed = 0;
    uint32_t AccelerationLevel = 0;
    TDateTime StartTime = 0;
    int32_t ElapsedSeconds = 0;
    int32_t RemainingSeconds = 0;
    uint32_t Downloaded = 0;

    int32_t HealthOkRequirement = 5;
    int32_t DPQueryLimit = 0;
    // Raised by the navigation each time it moved its automatic run on.
    int32_t AutoRunCounter = 0;

    // References of the health-check contexts this task has in flight.
    std::vector<uint32_t> CheckRefs;

private:
    bool CreateDownloadPointList();
    void ResetForRun();
    bool QueryAllMetaInfoPropFromSiftery();
    bool QueryMIPropFromKestrumSvr();
    bool QueryMIDPInfoFromKestrumSvr();
    bool QueryAllMetaInfoPropFromBackupLib();
    // A query goes out: its answer is awaited.
    void SetQueryPending();
    // A stop begins to wait while the query is out: bounds the wait, once a run.
    void BoundQueryWaitAtStop();
    // An answer to a query given up at a stop: logged and to be dropped.
    bool DropGivenUpAnswer(const char* AWhere);
    void BackupLibFallback();
    // No download point works any more and no candidates are awaited.
    bool AllDownloadPointsEnded() const;
    // A mandatory file not yet downloaded has a black-listed link.
    bool HasBlackListedMandatoryURL() const;
    // Every mandatory point (and at least one point) drives a download.
    bool EveryMandatoryPointHasDownloadTask() const;
    // The choosing steps common to both roads; AFill fills the item from the
    // chosen healthy record.
    template <class F>
    int32_t ChooseAfterHealthAnswer(TMITaskDownloadPoint& APoint, bool AHealthy, const char* AWhere,
                                    F AFill);
    int32_t FinishCheckingOnly(TMITaskDownloadPoint& APoint);
    template <class F>
    void WalkContexts(F AOperation);

    bool FNeedDownloadAttachFile = true;
    // The current bounded wait for the query at a stop, and whether this run has one.
    uint32_t FStopSerial = 0;
    bool FQueryWaitBounded = false;
};
