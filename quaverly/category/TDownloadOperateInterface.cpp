/*
 * Relays the events of a downloading-task agent and a category manager to one shared list of
 * subscribers. Open creates two forwarder objects, one registered with each source; a source calls
 * its forwarder, the forwarder calls the matching Notify method of its owner, and that method
 * calls the same-named handler on the subscribers. The interface owns the forwarders but not the
 * subscribers, which are held as raw pointers. The Attached flag in each subscriber lets it and
 * the interface be destroyed in either order.
 */
#include "quaverly/category/TDownloadOperateInterface.h"

#include "quaverly/category/SubscriberList.h"

// ------------------------------------------------------------------ context

TDOIContext::TDOIContext(TDownloadOperateInterface* AInterface) : Interface(AInterface) {
    Attach();
}

TDOIContext::~TDOIContext() {
    Detach();
}

// The result is the flag that Subscribe sets, not Subscribe's own return value. A second call
// returns true without touching the list, and a context built with a null interface stays
// detached.
bool TDOIContext::Attach() {
    if (Attached) return true;
    if (Interface == nullptr) return false;
    Interface->Subscribe(this);
    return Attached;
}

void TDOIContext::Detach() {
    // Attached is tested before the pointer is used because the interface clears the flag when it
    // is destroyed first. Interface is not reset to null then, so the flag alone tells that it may
    // still be called.
    if (Attached && Interface != nullptr) Interface->Unsubscribe(this);
    Attached = false;
}

// ------------------------------------------------------------ forwarders

TDoiInheritCategoryManagerContext::TDoiInheritCategoryManagerContext(
    TDownloadOperateInterface* AOwner, TCategoryManager* AManager)
    : TCategoryManagerContext(AManager), Owner(AOwner) {}

void TDoiInheritCategoryManagerContext::OnCategoryMIAdded(const std::string& APath,
                                                          const TMIKey& AKey) {
    // Owner is used without a null test: it holds this forwarder in a unique_ptr and frees it in
    // Close, so it is alive whenever a source calls in.
    Owner->NotifyCategoryMIAdded(APath, AKey);
}

void TDoiInheritCategoryManagerContext::OnCategoryMIRemoved(const std::string& APath,
                                                            const TMIKey& AKey) {
    Owner->NotifyCategoryMIRemoved(APath, AKey);
}

void TDoiInheritCategoryManagerContext::OnCategoryAdded(const std::string& AParentPath,
                                                        const std::string& APath) {
    Owner->NotifyCategoryAdded(AParentPath, APath);
}

void TDoiInheritCategoryManagerContext::OnCategoryRemoved(const std::string& AParentPath,
                                                          const std::string& APath) {
    Owner->NotifyCategoryRemoved(AParentPath, APath);
}

TDoiInheritDTAContext::TDoiInheritDTAContext(TDownloadOperateInterface* AOwner,
                                             TDownloadingTaskAgent* AAgent)
    : TDTAContext(AAgent), Owner(AOwner) {}

void TDoiInheritDTAContext::OnMITaskStatusUpdate(TMITask* ATask) {
    Owner->NotifyMITaskStatusUpdate(ATask);
}

void TDoiInheritDTAContext::OnMITaskPropertyUpdate(TMITask* ATask) {
    Owner->NotifyMITaskPropertyUpdate(ATask);
}

void TDoiInheritDTAContext::OnDestroyMITaskMIInstance(TMITask* ATask) {
    Owner->NotifyDestroyMITaskMIInstance(ATask);
}

void TDoiInheritDTAContext::OnDestroyMIInstance(TMetaInfo* AItem) {
    Owner->NotifyDestroyMIInstance(AItem);
}

// ---------------------------------------------------------------- interface

TDownloadOperateInterface::TDownloadOperateInterface(TDownloadingTaskAgent* AAgent,
                                                     TCategoryManager* ACategoryManager)
    : Agent(AAgent), CategoryManager(ACategoryManager) {}

TDownloadOperateInterface::~TDownloadOperateInterface() {
    // The forwarders go first, so neither source can start a fan-out while the list is being
    // emptied.
    Close();
    // Subscribers may outlive the interface. With the flag cleared, their later Detach skips
    // Unsubscribe, which would otherwise run on a freed object.
    for (TDOIContext* p : Subscribers) p->Attached = false;
    Subscribers.clear();
}

void TDownloadOperateInterface::Open() {
    // Each source is tested on its own, so a null one is left out and the other still works. A
    // forwarder that already exists is kept, which makes a repeated Open harmless; after Close,
    // Open builds new ones.
    if (Agent != nullptr && !AgentSubscriber)
        AgentSubscriber = std::make_unique<TDoiInheritDTAContext>(this, Agent);
    if (CategoryManager != nullptr && !CategorySubscriber)
        CategorySubscriber =
            std::make_unique<TDoiInheritCategoryManagerContext>(this, CategoryManager);
}

// Destroying a forwarder ends its subscription to the source. Subscribers is left alone, so
// contexts stay attached and hear events again after the next Open.
void TDownloadOperateInterface::Close() {
    AgentSubscriber.reset();
    CategorySubscriber.reset();
}

bool TDownloadOperateInterface::Subscribe(TDOIContext* AContext) {
    if (!AddSubscriber(Subscribers, AContext)) return false;
    // Attached speaks only for the interface the context points to. A context added to another
    // interface's list keeps its flag unchanged, since its Detach would not reach that list.
    if (AContext->Interface == this) AContext->Attached = true;
    return true;
}

bool TDownloadOperateInterface::Unsubscribe(TDOIContext* AContext) {
    if (!RemoveSubscriber(Subscribers, AContext)) return false;
    if (AContext->Interface == this) AContext->Attached = false;
    return true;
}

void TDownloadOperateInterface::NotifyCategoryMIAdded(const std::string& APath,
                                                      const TMIKey& AKey) {
    // The lambda holds the arguments by reference, so it must not be kept beyond this call.
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnCategoryMIAdded(APath, AKey); });
}

void TDownloadOperateInterface::NotifyCategoryMIRemoved(const std::string& APath,
                                                        const TMIKey& AKey) {
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnCategoryMIRemoved(APath, AKey); });
}

void TDownloadOperateInterface::NotifyCategoryAdded(const std::string& AParentPath,
                                                    const std::string& APath) {
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnCategoryAdded(AParentPath, APath); });
}

void TDownloadOperateInterface::NotifyCategoryRemoved(const std::string& AParentPath,
                                                      const std::string& APath) {
    NotifySubscribers(Subscribers,
                      [&](TDOIContext* p) { p->OnCategoryRemoved(AParentPath, APath); });
}

void TDownloadOperateInterface::NotifyMITaskStatusUpdate(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnMITaskStatusUpdate(ATask); });
}

void TDownloadOperateInterface::NotifyMITaskPropertyUpdate(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnMITaskPropertyUpdate(ATask); });
}

void TDownloadOperateInterface::NotifyDestroyMITaskMIInstance(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnDestroyMITaskMIInstance(ATask); });
}

void TDownloadOperateInterface::NotifyDestroyMIInstance(TMetaInfo* AItem) {
    // The item is on its way out, so a handler has to drop its pointers to AItem now rather than
    // store them for later.
    NotifySubscribers(Subscribers, [&](TDOIContext* p) { p->OnDestroyMIInstance(AItem); });
}
