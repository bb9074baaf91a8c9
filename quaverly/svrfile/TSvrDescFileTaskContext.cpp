#include "quaverly/svrfile/TSvrDescFileTaskContext.h"

#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"

void TSvrDescFileTaskContext::OnDGTaskStarted() {
    WriteLog(2, "download server desc file task started <TSvrDescFileTaskContext.OnDGTaskStarted>");
}

void TSvrDescFileTaskContext::OnDGTaskStopped() {
    WriteLog(2, "download server desc file task stopped <TSvrDescFileTaskContext.OnDGTaskStarted>");
    TGUIDGTask* pTask = GetDGTask();
    if (pTask != nullptr && pTask->IsFinished())
        FOwner.OnSvrDescFileDownloadSuccess();
    else
        FOwner.DeleteSeedFile(FOwner.DescURL());
}
