#include "quaverly/removable/TRemovableStorageWorker.h"

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/removable/TRSWorkerMsg.h"
#include "quaverly/removable/TRemovableStorageManager.h"

TRemovableStorageWorker::TRemovableStorageWorker(TRemovableStorageManager* AManager, TSyncDispatcher& ADispatcher)
    : TWorkerThread(ADispatcher), Manager(AManager) {}

TRemovableStorageWorker::~TRemovableStorageWorker() {
    {
        // Nobody serves hand-overs here: nothing more runs.
        std::lock_guard<std::mutex> guard(m_QueueLock);
        m_bDiscard = true;
    }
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
    // would also run other threads' hand-overs, which their owners stop
    // later. Otherwise this thread sleeps: another thread's hand-over
    // waiting in the dispatcher must not turn the wait into a spin.
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m_QueueLock);
            m_StateChanged.wait(guard, [this] { return m_bExited || m_bInHandOver; });
            if (m_bExited) break;
        }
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

std::unique_ptr<TRSWorkerMsg> TRemovableStorageWorker::TakeForStop() {
    std::lock_guard<std::mutex> guard(m_QueueLock);
    for (auto it = m_Queue.begin(); it != m_Queue.end(); ++it)
        if ((*it)->RunsAtStop()) {
            std::unique_ptr<TRSWorkerMsg> msg = std::move(*it);
            m_Queue.erase(it);
            return msg;
        }
    return nullptr;
}

void TRemovableStorageWorker::Execute() {
    WriteLog(2, "Start to work <TRemovableStorageWorker.Execute>");
    // Some message's user-interface step ran since the queue was last empty.
    bool stepped = false;
    while (!Terminated()) {
        std::vector<std::unique_ptr<TRSWorkerMsg>> run = TakeRun();
        if (!run.empty()) {
            stepped = ExecuteRun(run) || stepped;
            continue;
        }
        if (stepped) {
            // The queue ran dry: the descriptions what ran changed are written
            // now, once for many songs.
            stepped = false;
            HandOver([this] { Manager->SaveChangedDescriptions(); });
            continue;
        }
        WriteLog(2, "No more msg to process, wait for input <TRemovableStorageWorker.Execute>");
        std::unique_lock<std::mutex> guard(m_QueueLock);
        m_Wake.wait(guard, [this] { return m_bWakeSet || m_bStopping; });
        m_bWakeSet = false;
    }
    // What keeps the drive in step with what the user was shown still runs
    // (folders made and moved, records and descriptions written); copies and
    // removals stay undone.
    for (bool saved = false; !Discarding();) {
        if (std::unique_ptr<TRSWorkerMsg> msg = TakeForStop()) {
            std::vector<std::unique_ptr<TRSWorkerMsg>> one;
            one.push_back(std::move(msg));
            stepped = ExecuteRun(one) || stepped;
            continue;
        }
        if (saved || !stepped) break;
        saved = true;
        HandOver([this] { Manager->SaveChangedDescriptions(); });
    }
    WriteLog(2, "worker stopped <TRemovableStorageWorker.Execute>");
    std::lock_guard<std::mutex> guard(m_QueueLock);
    m_bExited = true;
    m_StateChanged.notify_all();
}

bool TRemovableStorageWorker::Discarding() {
    std::lock_guard<std::mutex> guard(m_QueueLock);
    return m_bDiscard;
}

void TRemovableStorageWorker::HandOver(const std::function<void()>& AProc) {
    SetInHandOver(true);
    try {
        Synchronize(AProc);
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
    }
    SetInHandOver(false);
}

void TRemovableStorageWorker::SetInHandOver(bool AIn) {
    std::lock_guard<std::mutex> guard(m_QueueLock);
    m_bInHandOver = AIn;
    m_StateChanged.notify_all();
}

bool TRemovableStorageWorker::ExecuteRun(std::vector<std::unique_ptr<TRSWorkerMsg>>& ARun) {
    bool done = true;
    try {
        if (ARun.front()->IsExport()) {
            std::vector<TRSExportMIMsg*> exports;
            for (const auto& msg : ARun) exports.push_back(static_cast<TRSExportMIMsg*>(msg.get()));
            done = TRSExportMIMsg::ProcessRun(*this, exports);
        } else {
            bool need = false;
            ARun.front()->ProcessMsg(*this, need);
            ARun.front()->NeedGUI = need;
        }
    } catch (const std::exception& e) {
        WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
    }
    if (!done) {
        // Stopped halfway: the run is as unexecuted as the messages behind it
        // (their copies still named by the folders' pending lists).
        std::lock_guard<std::mutex> guard(m_QueueLock);
        for (auto it = ARun.rbegin(); it != ARun.rend(); ++it) {
            (*it)->ReleaseDevice(*this);
            if ((*it)->IsExport()) ++ExportCount;
            m_Queue.push_front(std::move(*it));
        }
        return false;
    }
    bool need = false;
    for (const auto& msg : ARun) need = need || msg->NeedGUI;
    if (need)
        HandOver([&] {
            for (const auto& msg : ARun) {
                if (!msg->NeedGUI) continue;
                try {
                    msg->SynchronizeGUI(*this);
                } catch (const std::exception& e) {
                    WriteLogFmt(1, "Exception: %s <TRemovableStorageWorker.Execute>", e.what());
                }
            }
            int32_t imports, exports;
            {
                std::lock_guard<std::mutex> guard(m_QueueLock);
                imports = ImportCount;
                exports = ExportCount;
            }
            Manager->NotifyTaskCountChanged(imports, exports);
        });
    for (const auto& msg : ARun) msg->ReleaseDevice(*this);
    return need;
}
