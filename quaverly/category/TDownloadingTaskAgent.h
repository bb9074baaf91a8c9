#pragma once
// One place where the shell hears of every song being downloaded: the agent
// watches the metadata store, puts a watcher on every item without a task
// (to hear when it gets one) and on every task, and passes four events on to
// its subscribers. The category manager subscribes before the download-
// operate interface, so a finished song is filed before the library view
// hears of its task's last change. User-interface thread only.

#include <memory>
#include <unordered_map>
#include <vector>

#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"

class TDownloadingTaskAgent;

// A subscriber of the agent. The constructor subscribes it, the destructor
// unsubscribes it.
class TDTAContext {
public:
    explicit TDTAContext(TDownloadingTaskAgent* AAgent);
    virtual ~TDTAContext();
    TDTAContext(const TDTAContext&) = delete;
    TDTAContext& operator=(const TDTAContext&) = delete;

    bool Attach();
    void Detach();

    // The task's state changed.
    virtual void OnMITaskStatusUpdate(TMITask* /*ATask*/) {}
    // The task's progress or properties were recomputed.
    virtual void OnMITaskPropertyUpdate(TMITask* /*ATask*/) {}
    // The item of this task is being destroyed.
    virtual void OnDestroyMITaskMIInstance(TMITask* /*ATask*/) {}
    // An item without a task is being destroyed.
    virtual void OnDestroyMIInstance(TMetaInfo* /*AItem*/) {}

    TDownloadingTaskAgent* Agent;
    bool Attached = false;
};

// The agent's subscription to the store.
class TDtaInheritMetaInfoManagerContext : public TMetaInfoManagerContext {
public:
    TDtaInheritMetaInfoManagerContext(TDownloadingTaskAgent* AAgent, TMetaInfoManager* AStore)
        : TMetaInfoManagerContext(AStore), Agent(AAgent) {}
    void AfterMetaInfoRegister(TMetaInfo* AItem) override;
    void OnDestroyMIInstance(TMetaInfo* AItem) override;
    TDownloadingTaskAgent* Agent;
};

// A watcher of one item without a task: it hears when one is attached.
class TDtaInheritMetaInfoContext : public TMetaInfoContext {
public:
    TDtaInheritMetaInfoContext(TDownloadingTaskAgent* AAgent, TMetaInfo* AItem)
        : TMetaInfoContext(AItem), Agent(AAgent) {}
    void AfterAttachToMITaskObj(TMITask* ATask) override;
    void BeforeDettachFromMITaskObj(TMITask*) override {}
    void AfterMetaInfoUpdated() override {}
    void BeforeMetaInfoDestroy() override {}
    TDownloadingTaskAgent* Agent;
};

// A watcher of one task.
class TDtaInheritMITaskContext : public TMITaskContext {
public:
    TDtaInheritMITaskContext(TDownloadingTaskAgent* AAgent, TMITask* ATask)
        : TMITaskContext(ATask), Agent(AAgent) {}
    void OnStatusUpdate() override;
    void OnPropertyUpdate() override;
    TDownloadingTaskAgent* Agent;
};

class TDownloadingTaskAgent {
public:
    // The store outlives the agent.
    explicit TDownloadingTaskAgent(TMetaInfoManager* AStore);
    ~TDownloadingTaskAgent();
    TDownloadingTaskAgent(const TDownloadingTaskAgent&) = delete;
    TDownloadingTaskAgent& operator=(const TDownloadingTaskAgent&) = delete;

    // Starts watching the store.
    void Open();
    // Frees every watcher; subscribers stay subscribed.
    void Close();
    // False when already subscribed.
    bool Subscribe(TDTAContext* AContext);
    // False when not subscribed.
    bool Unsubscribe(TDTAContext* AContext);

    void WatchTask(TMITask* ATask);
    void WatchItem(TMetaInfo* AItem);
    void UnwatchTask(TDtaInheritMITaskContext* AWatcher);
    void UnwatchItem(TDtaInheritMetaInfoContext* AWatcher);

    // The fan-out to the subscribers, in registration order.
    void NotifyMITaskStatusUpdate(TMITask* ATask);
    void NotifyMITaskPropertyUpdate(TMITask* ATask);
    void NotifyDestroyMITaskMIInstance(TMITask* ATask);
    void NotifyDestroyMIInstance(TMetaInfo* AItem);

    // The store told of an item registered or about to be destroyed.
    void HandleMetaInfoRegister(TMetaInfo* AItem);
    void HandleDestroyMIInstance(TMetaInfo* AItem);

    std::unique_ptr<TDtaInheritMetaInfoManagerContext> MIManagerSubscriber;
    std::vector<std::unique_ptr<TDtaInheritMITaskContext>> TaskWatchers;
    // By item: a library of many songs registers each one at start.
    std::unordered_map<TMetaInfo*, std::unique_ptr<TDtaInheritMetaInfoContext>> ItemWatchers;
    std::vector<TDTAContext*> Subscribers;
    TMetaInfoManager* MetaInfoManager;
};
