/*
 * Turns the events of the metadata store, its items and their tasks into four notifications for
 * subscribers. A registered item gets a task watcher if it has a task, otherwise an item watcher
 * that adds the task watcher once a task is attached. Task watchers then report changes through
 * the Notify methods, and the destruction of an item removes its watchers before subscribers are
 * told. The agent owns its watchers; subscribers are raw pointers whose Attached flag it
 * maintains.
 */
#include "quaverly/category/TDownloadingTaskAgent.h"

#include <algorithm>

#include "quaverly/category/SubscriberList.h"

// ----------------------------------------------------------------- watchers

void TDtaInheritMetaInfoManagerContext::AfterMetaInfoRegister(TMetaInfo* AItem) {
    Agent->HandleMetaInfoRegister(AItem);
}

void TDtaInheritMetaInfoManagerContext::OnDestroyMIInstance(TMetaInfo* AItem) {
    Agent->HandleDestroyMIInstance(AItem);
}

void TDtaInheritMetaInfoContext::AfterAttachToMITaskObj(TMITask* ATask) {
    // The item watcher stays in ItemWatchers after this; it is removed when the item is destroyed
    // or the agent closes. It must not free itself here, in the middle of its own callback.
    Agent->WatchTask(ATask);
}

void TDtaInheritMITaskContext::OnStatusUpdate() {
    // The watcher may outlast its task, in which case GetMITask gives null and nothing is passed
    // on.
    if (TMITask* p = GetMITask()) Agent->NotifyMITaskStatusUpdate(p);
}

void TDtaInheritMITaskContext::OnPropertyUpdate() {
    if (TMITask* p = GetMITask()) Agent->NotifyMITaskPropertyUpdate(p);
}

// ------------------------------------------------------------------ context

TDTAContext::TDTAContext(TDownloadingTaskAgent* AAgent) : Agent(AAgent) {
    Attach();
}

TDTAContext::~TDTAContext() {
    Detach();
}

bool TDTAContext::Attach() {
    if (Attached) return true;
    if (Agent == nullptr) return false;
    Agent->Subscribe(this);
    return Attached;
}

void TDTAContext::Detach() {
    if (Attached && Agent != nullptr) Agent->Unsubscribe(this);
    Attached = false;
}

// -------------------------------------------------------------------- agent

TDownloadingTaskAgent::TDownloadingTaskAgent(TMetaInfoManager* AStore) : MetaInfoManager(AStore) {}

TDownloadingTaskAgent::~TDownloadingTaskAgent() {
    Close();
    // A context that outlives the agent finds its flag cleared and does not call Unsubscribe on
    // freed memory.
    for (TDTAContext* p : Subscribers) p->Attached = false;
    Subscribers.clear();
}

void TDownloadingTaskAgent::Open() {
    if (MIManagerSubscriber || MetaInfoManager == nullptr) return;
    MIManagerSubscriber =
        std::make_unique<TDtaInheritMetaInfoManagerContext>(this, MetaInfoManager);
    // Construction alone does not start the events; the subscriber is attached explicitly, once
    // the member already holds it.
    MIManagerSubscriber->AttachToManager();
}

void TDownloadingTaskAgent::Close() {
    // The store subscription ends first, so no registration can add a watcher while the two
    // containers are being emptied.
    MIManagerSubscriber.reset();
    TaskWatchers.clear();
    ItemWatchers.clear();
}

bool TDownloadingTaskAgent::Subscribe(TDTAContext* AContext) {
    if (!AddSubscriber(Subscribers, AContext)) return false;
    if (AContext->Agent == this) AContext->Attached = true;
    return true;
}

bool TDownloadingTaskAgent::Unsubscribe(TDTAContext* AContext) {
    if (!RemoveSubscriber(Subscribers, AContext)) return false;
    if (AContext->Agent == this) AContext->Attached = false;
    return true;
}

void TDownloadingTaskAgent::WatchTask(TMITask* ATask) {
    if (ATask == nullptr) return;
    // Watchers of tasks that are gone go here, not only with their item.
    TaskWatchers.erase(std::remove_if(TaskWatchers.begin(), TaskWatchers.end(),
                                      [](const auto& w) { return w->GetMITask() == nullptr; }),
                       TaskWatchers.end());
    // One watcher per task keeps subscribers from hearing each change twice. With watchers for A
    // and a vanished B, watching A again leaves one entry, while watching C drops B and ends with
    // A and C.
    for (const auto& w : TaskWatchers)
        if (w->GetMITask() == ATask) return;
    TaskWatchers.push_back(std::make_unique<TDtaInheritMITaskContext>(this, ATask));
}

void TDownloadingTaskAgent::WatchItem(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    // A single lookup both tests for the item and reserves its entry. An item already present
    // keeps its watcher; a new entry is null until the next lines fill it.
    auto [it, bAdded] = ItemWatchers.try_emplace(AItem);
    if (!bAdded) return;
    it->second = std::make_unique<TDtaInheritMetaInfoContext>(this, AItem);
    it->second->AttachToMetaInfo();
}

void TDownloadingTaskAgent::UnwatchTask(TDtaInheritMITaskContext* AWatcher) {
    TaskWatchers.erase(std::remove_if(TaskWatchers.begin(), TaskWatchers.end(),
                                      [&](const auto& w) { return w.get() == AWatcher; }),
                       TaskWatchers.end());
}

void TDownloadingTaskAgent::UnwatchItem(TDtaInheritMetaInfoContext* AWatcher) {
    if (AWatcher == nullptr) return;
    auto it = ItemWatchers.find(AWatcher->MetaInfo);
    // The entry is erased only if it still holds this very watcher, so another watcher stored for
    // the same item survives. Erasing frees AWatcher, which the caller must not use afterwards.
    if (it != ItemWatchers.end() && it->second.get() == AWatcher) ItemWatchers.erase(it);
}

void TDownloadingTaskAgent::HandleMetaInfoRegister(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    if (AItem->MITask != nullptr)
        WatchTask(AItem->MITask);
    else
        WatchItem(AItem);
}

void TDownloadingTaskAgent::HandleDestroyMIInstance(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    // Whether the item has a task decides which one of the two destroy events goes out. The
    // watchers are dropped before that, so handlers run when the agent no longer follows the item.
    TMITask* pTask = AItem->MITask;
    if (pTask != nullptr) {
        for (const auto& w : TaskWatchers)
            if (w->GetMITask() == pTask) {
                UnwatchTask(w.get());
                // UnwatchTask erases from the vector being walked, which invalidates the loop's
                // iterators, so the loop has to end here.
                break;
            }
    }
    // Done for items with a task too: one registered without a task and given one later still has
    // its item watcher.
    ItemWatchers.erase(AItem);
    if (pTask != nullptr)
        NotifyDestroyMITaskMIInstance(pTask);
    else
        NotifyDestroyMIInstance(AItem);
}

void TDownloadingTaskAgent::NotifyMITaskStatusUpdate(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDTAContext* p) { p->OnMITaskStatusUpdate(ATask); });
}

void TDownloadingTaskAgent::NotifyMITaskPropertyUpdate(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDTAContext* p) { p->OnMITaskPropertyUpdate(ATask); });
}

void TDownloadingTaskAgent::NotifyDestroyMITaskMIInstance(TMITask* ATask) {
    NotifySubscribers(Subscribers, [&](TDTAContext* p) { p->OnDestroyMITaskMIInstance(ATask); });
}

void TDownloadingTaskAgent::NotifyDestroyMIInstance(TMetaInfo* AItem) {
    NotifySubscribers(Subscribers, [&](TDTAContext* p) { p->OnDestroyMIInstance(AItem); });
}
