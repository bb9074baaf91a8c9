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

namespace {

// Copies run together up to this many: one sync each, and the songs of a
// long queue still show up as they are done.
constexpr size_t kMaxRun = 16;

}  // namespace

std::vector<std::unique_ptr<TRSWorkerMsg>> TRemovableStorageWorker::TakeRun() {
    std::vector<std::unique_ptr<TRSWorkerMsg>> run;
    std::lock_guard<std::mutex> guard(m_QueueLock);
    if (m_Queue.empty()) {
        m_bWakeSet = false;
        return run;
    }
    do {
        if (m_Queue.front()->IsExport()) --ExportCount;
        run.push_back(std::move(m_Queue.front()));
        m_Queue.pop_front();
    } while (run.front()->IsExport() && run.size() < kMaxRun && !m_Queue.empty() && m_Queue.front()->IsExport());
    return run;
}

void TRemovableStorageWorker::Execute() {
    WriteLog(2, "Start to work <TRemovableStorageWorker.Execute>");
    while (!Terminated()) {
        std::vector<std::unique_ptr<TRSWorkerMsg>> run = TakeRun();
        if (!run.empty()) {
            ExecuteRun(run);
            continue;
        }
        WriteLog(2, "No more msg to process, wait for input <TRemovableStorageWorker.Execute>");
        std::unique_lock<std::mutex> guard(m_QueueLock);
        m_Wake.wait(guard, [this] { return m_bWakeSet || m_bStopping; });
        m_bWakeSet = false;
    }
    WriteLog(2, "worker stopped <TRemovableStorageWorker.Execute>");
}

void TRemovableStorageWorker::ExecuteRun(const std::vector<std::unique_ptr<TRSWorkerMsg>>& ARun) {
    try {
        if (ARun.front()->IsExport()) {
            std::vector<TRSExportMIMsg*> exports;
            for (const auto& msg : ARun) exports.push_back(static_cast<TRSExportMIMsg*>(msg.get()));
            TRSExportMIMsg::ProcessRun(*this, exports);
        } else {
            bool need = false;
            ARun.front()->ProcessMsg(*this, need);
            ARun.front()->NeedGUI = need;
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
    }
    bool need = false;
    for (const auto& msg : ARun) need = need || msg->NeedGUI;
    if (need) {
        m_bInHandOver = true;
        try {
            Synchronize([&] {
                for (const auto& msg : ARun) {
                    if (!msg->NeedGUI) continue;
                    try {
                        msg->SynchronizeGUI(*this);
                    } catch (const std::exception& e) {
                        WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
                    }
                }
                int32_t imports, exports;
                bool drained;
                {
                    std::lock_guard<std::mutex> guard(m_QueueLock);
                    imports = ImportCount;
                    exports = ExportCount;
                    drained = m_Queue.empty();
                }
                if (drained) Manager->SaveChangedDescriptions();
                Manager->NotifyTaskCountChanged(imports, exports);
            });
        } catch (const std::exception& e) {
            WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
        }
        m_bInHandOver = false;
    }
    for (const auto& msg : ARun) msg->ReleaseDevice(*this);
}
