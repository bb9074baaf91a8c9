#include "quaverly/svrfile/TSvrFileDownloadItemTaskContext.h"

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"

void TSvrFileDownloadItemTaskContext::OnDGTaskStarted() {
    WriteLogFmt(
        2,
        "download server file(%s) task started <TSvrFileDownloadItemTaskContext.OnDGTaskStarted>",
        FItem.Identify.c_str());
}

void TSvrFileDownloadItemTaskContext::OnDGTaskStopped() {
    WriteLogFmt(
        2,
        "download server file(%s) task stopped <TSvrFileDownloadItemTaskContext.OnDGTaskStarted>",
        FItem.Identify.c_str());
    TGUIDGTask* pTask = GetDGTask();
    // A copy: the owner's notice may replace this subscriber's item.
    TSvrFileDownloadItem item = FItem;
    if (pTask != nullptr && pTask->IsFinished())
        FOwner.OnSvrFileDownloadSuccess(item);
    else
        FOwner.OnSvrFileDownloadFailed(item);
}
