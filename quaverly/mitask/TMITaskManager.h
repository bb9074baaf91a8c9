#pragma once
// Owns every metadata-item task of the program: gives each a slot and a
// sequence number, counts running tasks against the configured limit and
// wakes queued ones in slot order, deletes tasks on request, and holds what
// all tasks share: the program's download-task manager with its Fetchery
// event thread, the blacklist with the report that tells the DG server about
// a blacklisted URL, the preferred-file rules, the download settings and the
// switch that turns URL health checks off.
//
// Everything runs on the user-interface thread; engine events arrive there
// through the event thread's synchronous hand-over, posted messages through
// the asynchronous message thread's main-thread step.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/TAsyncMsgProcessThread.h"
#include "quaverly/engineclient/TFixedObjectList.h"
#include "quaverly/engineclient/TguiDGEventProcessThread.h"
#include "quaverly/metadata/MetaInfoHost.h"
#include "quaverly/mitask/TMIDPSelectRule.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDownlaodFileCfg.h"

class TGUISGTask;
class TMetaInfo;
class TMIAttachedFile;
class TMIBlackListManager;
class TMIReDownloadBatch;
class TSyncDispatcher;

// The context every program download task of this manager gets: every
// loaded task is kept, a finished (or upgrade) task goes when its engine
// task ends, a stopped one stays to be resumed.
class TMISYSDGTaskContext : public TGUIDGTaskContext {
public:
    using TGUIDGTaskContext::TGUIDGTaskContext;
    bool OnDGTaskLoaded() override { return true; }
    bool OnDGTaskCreating() override { return false; }
    void OnDGTaskStopped(bool& ARemove) override;
};

class TMISYSDGTaskContextFactory : public TGUIDGTaskContextFactory {
public:
    TGUIDGTaskContext* CreateTaskContext(TGUIDGTask* ATask) override;
};

// What the manager works with besides its settings. Everything not owned
// outlives the manager.
struct TMITaskManagerEnv {
    // For the download-task manager (library, prompter, proxy password,
    // upgrade key, termination); its ProgramFolder is the work folder.
    TDGTaskManagerEnv DG;
    // The event thread's hand-overs to the user-interface thread.
    TSyncDispatcher* Dispatcher = nullptr;
    // Fetchery's GuiResponse unless set.
    TDGEventSource EventSource;
    // Where the event thread hands the metadata server's events (the
    // program's binding); dropped while unset.
    TKRSEventDispatch KRSDispatch;
    // SHA-1 of a server candidate's URL (Siftery's CalculateSHA); false on failure.
    std::function<bool(const std::string&, TMIKey&)> CalculateSHA;
    // Makes a task's subscription to its site task. Unset: a site-task
    // context on the site task, none without one.
    std::function<std::unique_ptr<TMISiteTaskAccess>(TMITask*, TGUISGTask*)> SiteAccessFactory;
};

class TMITaskManager {
public:
    // AClientID: the installation identifier (at most 16 characters kept).
    // AWorkDir: the program folder (GBK); tasks go to its "tasks" folder,
    // the blacklists live in its "cfg" folder.
    TMITaskManager(const std::string& AClientID, int32_t ACapacity,
                   TAsyncMsgProcessThread* AAsyncMsgThread, int32_t AMaxRunningTaskCount,
                   const std::string& AWorkDir, TMITaskManagerEnv AEnv);
    ~TMITaskManager();
    TMITaskManager(const TMITaskManager&) = delete;
    TMITaskManager& operator=(const TMITaskManager&) = delete;

    // Creates the download-task manager with its saved tasks, starts the
    // Fetchery event thread, loads the blacklists. True.
    bool Open();
    // Ends the event thread (Fetchery's service must have stopped, so that
    // its stopping event releases the thread), frees every task, the
    // download-task manager and closes the blacklists.
    void Close();
    // The first of the three moves that end the event thread: asks it to
    // end at its next event. Nothing without a thread.
    void TerminateDGEventThread();

    bool LoadDPSelectRules(const std::vector<std::string>& ARuleNames);

    // A node-based task (not yet run), or null when the table is full or Init failed.
    TMITask* CreateMITask(TMetaInfo* AItem, const TMIKey& ANodeKey, TGUISGTask* ASiteTask);
    // A task not made from a site node; the site task may be null.
    TMITask* CreateMITask(TMetaInfo* AItem, TGUISGTask* ASiteTask);
    bool DeleteMITask(int32_t AIndex, int32_t ASeq);
    // False where DeleteMITask would refuse: no such task, or one with an
    // asynchronous operation under way (a link's check, a download starting
    // or stopping), which its cancel cannot break off.
    bool CanDeleteMITask(int32_t AIndex, int32_t ASeq) const;
    // Null for an empty slot, another task's slot or an index outside 1..capacity.
    TMITask* FindMITask(int32_t AIndex, int32_t ASeq) const;
    bool IsRunningLimitReached() const;
    int32_t GetRunningTaskCount() const;
    int32_t GetUnfinishedRunningTaskCount() const;
    void GetAllMITasks(std::vector<TMITask*>* AList) const;
    bool WakeupOneQueuedTask();
    void SetMaxRunningTaskCount(int32_t ACount);
    // Blacklists the file's current URL and reports it once to the DG server;
    // false when it was listed already.
    bool AddToBlackList(TMIAttachedFile* AFile);
    void AddMetaInfoToBlackList(TMetaInfo* AItem, bool AMandatoryOnly);
    // Every path that downloads a finished song again comes here before it
    // runs the song's task: its files are reset for their next link (the
    // current one blacklisted first for a wrong item), and the store's
    // observers hear of it. False when nothing was reset: a wrong item
    // without another link keeps its file, and so does a song whose reset
    // an observer refused (what keeps it in the person's lists could not be
    // written), which nothing is done to: the person is told, once for a
    // command of several songs (TMIReDownloadBatch). User-interface thread.
    bool ResetForReDownload(TMetaInfo* AItem, bool AWrongItem);
    bool IsBlackListed(TMetaInfo* AItem, const std::string& AFileName,
                       const std::string& AURL) const;
    // Posts a healthy answer for the check, processed one main-thread turn
    // later. The message owns the context.
    int32_t PostIgnoreCheckHealth(TMITask* ATask,
                                  std::unique_ptr<TMITaskCheckHealthContext> AContext);
    // Posts the task's handling of a return code, or its deletion, one
    // main-thread turn later.
    void PostAsyncReturnCode(int32_t AIndex, int32_t ASeq, int32_t ACode);
    void PostAsyncDelete(int32_t AIndex, int32_t ASeq);
    // Posts the end of a stopped task's wait for its query (GiveUpPendingQuery),
    // StopQueryWait from now.
    void PostStopQueryDeadline(int32_t AIndex, int32_t ASeq, uint32_t AStopSerial);
    // Posts a message to the asynchronous message thread (dropped without one).
    void PostAsyncMsg(std::unique_ptr<TAsyncMsg> AMsg);

    // Health checks in flight: the 32-bit reference Siftery carries back
    // (0 when the table is full), the context it names (null once freed),
    // and freeing it (a stale reference frees nothing).
    uint32_t AddCheckContext(std::unique_ptr<TMITaskCheckHealthContext> AContext);
    TMITaskCheckHealthContext* ResolveCheckContext(uint32_t ARef) const;
    void FreeCheckContext(uint32_t ARef);
    int32_t CheckContextCount() const { return FCheckContexts.Count(); }

    // The task hooks of the metadata store.
    void GetMITaskIds(TMITask* ATask, int32_t& AIndex, uint32_t& ASeq) const;
    bool IsMITaskRunning(TMITask* ATask) const;
    void DeleteSeedFile(const std::string& AURL);

    // SHA-1 of a server candidate's URL; false when it cannot be made.
    bool CalculateURLCode(const std::string& AURL, TMIKey& ACode) const;
    std::unique_ptr<TMISiteTaskAccess> MakeSiteAccess(TMITask* ATask, TGUISGTask* ASiteTask);

    TGUIDGTaskManager* DGTaskManager() const { return FDGTaskManager.get(); }
    TguiDGEventProcessThread* DGEventThread() const { return FDGEventThread.get(); }
    TMIBlackListManager* BlackListManager() const { return FBlackListManager.get(); }
    TMIDPSelectRuleList& DPSelectRules() { return FDPSelectRules; }
    int32_t Capacity() const { return FTasks.Capacity(); }
    int32_t MaxRunningTaskCount() const { return FMaxRunningTaskCount; }
    const std::string& ClientID() const { return FClientID; }
    const std::string& WorkDir() const { return FWorkDir; }

    bool IgnoreKRSCheckHealth = false;
    TMITaskDownlaodFileCfg DownloadCfg;
    // How long a stopped task waits for the answer to its song node's action
    // or its server property query before it gives the query up: the
    // metadata server's request time-out.
    std::chrono::milliseconds StopQueryWait{6000};

private:
    friend class TMIReDownloadBatch;
    TMITask* AddNewTask(std::unique_ptr<TMITask> ATask);
    // Tells the person that ACount songs were not downloaded again.
    void TellReDownloadsRefused(size_t ACount);

    std::string FWorkDir;
    std::string FClientID;
    int32_t FMaxRunningTaskCount;
    int32_t FTaskSeqCounter = 0;
    TMISYSDGTaskContextFactory FDGContextFactory;
    TMITaskManagerEnv FEnv;
    TAsyncMsgProcessThread* FAsyncMsgThread;
    TMIDPSelectRuleList FDPSelectRules;
    TFixedObjectList FTasks;
    TFixedObjectList FCheckContexts;
    std::unique_ptr<TMIBlackListManager> FBlackListManager;
    // The command of several songs under way, which tells of its refused
    // resets once at its end.
    TMIReDownloadBatch* FReDownloadBatch = nullptr;
    // Declared after the task table and the download-task manager it
    // dispatches to, so that it goes first.
    std::unique_ptr<TGUIDGTaskManager> FDGTaskManager;
    std::unique_ptr<TguiDGEventProcessThread> FDGEventThread;
};

// The metadata store's host: the engines' SHA-1, the task hooks answered by
// the metadata-item task manager once it exists, and the program's
// metadata-server binding that songs are uploaded through.
class TMITaskMetaInfoHost : public TMetaInfoSHAHost {
public:
    using TMetaInfoSHAHost::TMetaInfoSHAHost;
    void GetMITaskIds(TMITask* ATask, int32_t& AIndex, uint32_t& ASeq) override;
    bool IsMITaskRunning(TMITask* ATask) override;
    bool CanDeleteMITask(int32_t AIndex, uint32_t ASeq) override;
    bool DeleteMITask(int32_t AIndex, uint32_t ASeq) override;
    void DeleteSeedFile(const std::string& AURL) override;
    TKRSBinding* KRSBinding() override { return Binding; }

    TMITaskManager* Manager = nullptr;
    TKRSBinding* Binding = nullptr;
};
