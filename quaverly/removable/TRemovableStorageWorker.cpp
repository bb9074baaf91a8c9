#include "quaverly/removable/TRemovableStorageWorker.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/removable/TRSWorkerMsg.h"
#include "quaverly/removable/TRemovableStorageManager.h"

TRemovableStorageWorker::TRemovableStorageWorker(TRemovableStorageManager* AManager, TSyncDispatcher& ADispatcher)
    : TWorkerThread(ADispatcher), Manager(AManager) {}

TRemovableStorageWorker::~TRemovableStorageWorker() {
    TerminateAndJoin();
}

void TRemovableStorageWorker::TerminatedSet() {
    std::lock_guard<std::mutex> guard(m_QueueLock);
    m_bStopping = true;
    m_bWakeSet = true;
    m_Wake.notify_all();
}

void TRemovableStorageWorker::Stop() {
    WriteLog(2, "Try to stop <TRemovableStorageWorker.Stop>");
    // A thread never started still runs once, to find itself stopping.
    Start();
    Terminate();
    WriteLog(2, "Wait for thread exit <TRemovableStorageWorker.Stop>");
    // Hand-overs are served only while this worker waits in one: serving
    // would also run other threads' hand-overs, which their owners stop later.
    while (!Finished()) {
        if (m_bInHandOver.load())
            Dispatcher().ServePending();
        Dispatcher().WaitForWork(std::chrono::milliseconds(5));
    }
    TerminateAndJoin();
    WriteLog(2, "Stop successfuly <TRemovableStorageWorker.Stop>");
}

void TRemovableStorageWorker::PostMsg(std::unique_ptr<TRSWorkerMsg> AMsg) {
    int32_t imports, exports;
    {
        std::lock_guard<std::mutex> guard(m_QueueLock);
        if (AMsg->IsExport()) ++ExportCount;
        m_Queue.push_back(std::move(AMsg));
        m_bWakeSet = true;
        m_Wake.notify_all();
        imports = ImportCount;
        exports = ExportCount;
    }
    Manager->NotifyTaskCountChanged(imports, exports);
}

std::unique_ptr<TRSWorkerMsg> TRemovableStorageWorker::TakeMsg() {
    std::lock_guard<std::mutex> guard(m_QueueLock);
    if (m_Queue.empty()) {
        m_bWakeSet = false;
        return nullptr;
    }
    std::unique_ptr<TRSWorkerMsg> msg = std::move(m_Queue.front());
    m_Queue.pop_front();
    if (msg->IsExport()) --ExportCount;
    return msg;
}

void TRemovableStorageWorker::Execute() {
    WriteLog(2, "Start to work <TRemovableStorageWorker.Execute>");
    while (!Terminated()) {
        std::unique_ptr<TRSWorkerMsg> msg = TakeMsg();
        if (msg) {
            ExecuteMsg(*msg);
            continue;
        }
        WriteLog(2, "No more msg to process, wait for input <TRemovableStorageWorker.Execute>");
        std::unique_lock<std::mutex> guard(m_QueueLock);
        m_Wake.wait(guard, [this] { return m_bWakeSet || m_bStopping; });
        m_bWakeSet = false;
    }
    WriteLog(2, "worker stopped <TRemovableStorageWorker.Execute>");
}

void TRemovableStorageWorker::ExecuteMsg(TRSWorkerMsg& AMsg) {
    bool need = false;
    try {
        AMsg.ProcessMsg(*this, need);
        if (need) {
            m_bInHandOver = true;
            Synchronize([&] {
                AMsg.SynchronizeGUI(*this);
                int32_t imports, exports;
                {
                    std::lock_guard<std::mutex> guard(m_QueueLock);
                    imports = ImportCount;
                    exports = ExportCount;
                }
                Manager->NotifyTaskCountChanged(imports, exports);
            });
            m_bInHandOver = false;
        }
    } catch (const std::exception& e) {
        m_bInHandOver = false;
        WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
    }
    AMsg.ReleaseDevice(*this);
}
