#pragma once
// The one interface through which the library view hears of everything it
// shows: the category manager's four events and the downloading-task agent's
// four, merged into eight slots. The library view's adapter is its only
// subscriber and never subscribes to either source itself.
// User-interface thread only.

#include <memory>
#include <string>
#include <vector>

#include "quaverly/category/TCategoryManager.h"
#include "quaverly/category/TDownloadingTaskAgent.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TDownloadOperateInterface;

// A subscriber of the interface. The constructor subscribes it, the
// destructor unsubscribes it.
class TDOIContext {
public:
    explicit TDOIContext(TDownloadOperateInterface* AInterface);
    virtual ~TDOIContext();
    TDOIContext(const TDOIContext&) = delete;
    TDOIContext& operator=(const TDOIContext&) = delete;

    bool Attach();
    void Detach();

    virtual void OnCategoryMIAdded(const std::string& /*APath*/, const TMIKey& /*AKey*/) {}
    virtual void OnCategoryMIRemoved(const std::string& /*APath*/, const TMIKey& /*AKey*/) {}
    // AParentPath is empty for a root.
    virtual void OnCategoryAdded(const std::string& /*AParentPath*/, const std::string& /*APath*/) {
    }
    virtual void OnCategoryRemoved(const std::string& /*AParentPath*/,
                                   const std::string& /*APath*/) {}
    virtual void OnMITaskStatusUpdate(TMITask* /*ATask*/) {}
    virtual void OnMITaskPropertyUpdate(TMITask* /*ATask*/) {}
    virtual void OnDestroyMITaskMIInstance(TMITask* /*ATask*/) {}
    virtual void OnDestroyMIInstance(TMetaInfo* /*AItem*/) {}

    TDownloadOperateInterface* Interface;
    bool Attached = false;
};

// Slots 0 to 3 of the interface, from the category manager.
class TDoiInheritCategoryManagerContext : public TCategoryManagerContext {
public:
    TDoiInheritCategoryManagerContext(TDownloadOperateInterface* AOwner,
                                      TCategoryManager* AManager);
    void OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey) override;
    void OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey) override;
    void OnCategoryAdded(const std::string& AParentPath, const std::string& APath) override;
    void OnCategoryRemoved(const std::string& AParentPath, const std::string& APath) override;
    TDownloadOperateInterface* Owner;
};

// Slots 4 to 7, from the agent.
class TDoiInheritDTAContext : public TDTAContext {
public:
    TDoiInheritDTAContext(TDownloadOperateInterface* AOwner, TDownloadingTaskAgent* AAgent);
    void OnMITaskStatusUpdate(TMITask* ATask) override;
    void OnMITaskPropertyUpdate(TMITask* ATask) override;
    void OnDestroyMITaskMIInstance(TMITask* ATask) override;
    void OnDestroyMIInstance(TMetaInfo* AItem) override;
    TDownloadOperateInterface* Owner;
};

class TDownloadOperateInterface {
public:
    // Both sources outlive the interface's subscriptions (Close).
    TDownloadOperateInterface(TDownloadingTaskAgent* AAgent, TCategoryManager* ACategoryManager);
    ~TDownloadOperateInterface();
    TDownloadOperateInterface(const TDownloadOperateInterface&) = delete;
    TDownloadOperateInterface& operator=(const TDownloadOperateInterface&) = delete;

    // Subscribes to the agent, then to the category manager.
    void Open();
    void Close();
    // False when already subscribed.
    bool Subscribe(TDOIContext* AContext);
    // False when not subscribed.
    bool Unsubscribe(TDOIContext* AContext);

    // The fan-out, one per slot, in registration order.
    void NotifyCategoryMIAdded(const std::string& APath, const TMIKey& AKey);
    void NotifyCategoryMIRemoved(const std::string& APath, const TMIKey& AKey);
    void NotifyCategoryAdded(const std::string& AParentPath, const std::string& APath);
    void NotifyCategoryRemoved(const std::string& AParentPath, const std::string& APath);
    void NotifyMITaskStatusUpdate(TMITask* ATask);
    void NotifyMITaskPropertyUpdate(TMITask* ATask);
    void NotifyDestroyMITaskMIInstance(TMITask* ATask);
    void NotifyDestroyMIInstance(TMetaInfo* AItem);

    std::unique_ptr<TDoiInheritDTAContext> AgentSubscriber;
    std::unique_ptr<TDoiInheritCategoryManagerContext> CategorySubscriber;
    TDownloadingTaskAgent* Agent;
    TCategoryManager* CategoryManager;
    std::vector<TDOIContext*> Subscribers;
};
