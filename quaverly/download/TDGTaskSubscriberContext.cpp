/*
 * Ties a subscriber to a download task by slot and serial numbers instead of a pointer. Open
 * records the numbers and registers with the task, and every later operation looks the task up
 * again through the manager, so a task that has gone is simply skipped.
 */
#include "quaverly/download/TDGTaskSubscriberContext.h"

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"

TDGTaskSubscriberContext::~TDGTaskSubscriberContext() {
    Close();
}

bool TDGTaskSubscriberContext::Open(TGUIDGTask* ATask) {
    if (FOpened || ATask == nullptr) return true;
    FGUISeq = ATask->GetGUISeq();
    FSerial = ATask->FSerial;
    ATask->AddSubscriber(this);
    FOpened = true;
    return true;
}

void TDGTaskSubscriberContext::Close() {
    if (!FOpened) return;
    // The lookup needs both numbers, so they are zeroed only after the subscriber is removed.
    if (TGUIDGTask* pTask = GetDGTask()) pTask->RemoveSubscriber(this);
    FGUISeq = 0;
    FSerial = 0;
    FOpened = false;
}

TGUIDGTask* TDGTaskSubscriberContext::GetDGTask() const {
    return FManager != nullptr ? FManager->FindTask(FGUISeq, FSerial) : nullptr;
}

int32_t TDGTaskSubscriberContext::RunDGTask() {
    TGUIDGTask* pTask = GetDGTask();
    // The && binds tighter than the conditional: a missing task and a failed Run both give -1.
    return pTask != nullptr && pTask->Run() ? 0 : -1;
}

void TDGTaskSubscriberContext::StopDGTask() {
    TGUIDGTask* pTask = GetDGTask();
    if (pTask != nullptr && pTask->CanStop(this)) pTask->Stop();
}

void TDGTaskSubscriberContext::DeleteDGTask() {
    TGUIDGTask* pTask = GetDGTask();
    if (pTask == nullptr) return;
    if (pTask->IsOnlySubscriber(this)) {
        // FManager needs no null test, since GetDGTask found a task through it.
        FManager->DeleteTask(pTask, true);
        return;
    }
    WriteLogFmt(2,
                "GUITask(%d,%d) can't be delte, because there have other SubscriberContext care it",
                FGUISeq, FSerial);
}
