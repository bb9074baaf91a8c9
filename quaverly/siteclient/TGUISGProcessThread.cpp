#include "quaverly/siteclient/TGUISGProcessThread.h"

#include <cstring>
#include <exception>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"

TGUISGProcessThread::TGUISGProcessThread(TGUISGTaskManager* AManager, bool ACreateSuspended,
                                         TSyncDispatcher& ADispatcher, TSGEventSource ASource)
    : TWorkerThread(ADispatcher),
      FManager(AManager),
      FSource(std::move(ASource)),
      FShared(std::make_shared<TShared>()) {
    FShared->Manager = AManager;
    if (!ACreateSuspended) Start();
}

TGUISGProcessThread::~TGUISGProcessThread() {
    TerminateAndJoin();
    // A turn still posted finds nothing to hand its events to.
    FShared->Manager = nullptr;
}

size_t TGUISGProcessThread::QueuedCount() const {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    return FShared->Queue.size();
}

void TGUISGProcessThread::TerminatedSet() {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    FShared->Terminated = true;
    FShared->Room.notify_all();
}

void TGUISGProcessThread::Execute() {
    while (!Terminated() && FManager != nullptr && FSource) {
        try {
            std::memset(&FEvent, 0, sizeof FEvent);
            FSource(&FEvent, sizeof FEvent, -1);
            if (Terminated() || FEvent.EventType == siftery::ET_SERVICE_STOP) break;
            if (FEvent.EventType == siftery::ET_HEARTBEAT) continue;
            // Nothing fetched: the record holds no event, only the reason.
            if (FEvent.EventType == 0) {
                if (FEvent.nReturnCode == siftery::SG_NOT_RUNNING) {
                    WriteLog(1, "(GUI)GuiResponse reports the service not running, event thread ends "
                                "<TGUISGProcessThread.Execute>");
                    break;
                }
                WriteLog(1, "(GUI)EventInfo is GUIFETCH_OUTPUTQUEUE fail! <TGUISGProcessThread.Execute>");
                SleepUnlessTerminated(std::chrono::milliseconds(1000));
                continue;
            }
            Enqueue(FEvent);
        } catch (const std::exception& e) {
            WriteLogFmt(1, "(GUI) Catched a exception: %s <TGUISGProcessThread.Execute>", e.what());
        } catch (...) {
            WriteLog(1, "(GUI) Catched a exception: unknown <TGUISGProcessThread.Execute>");
        }
    }
    // What was fetched is the program's: a task's end or failure among it
    // must reach its task, whether or not the loop runs another turn.
    if (QueuedCount() == 0) return;
    try {
        Synchronize([this] { DispatchTurn(FShared, Dispatcher(), true); });
    } catch (const std::exception& e) {
        WriteLogFmt(1, "(GUI) Catched a exception: %s <TGUISGProcessThread.Execute>", e.what());
    } catch (...) {
        WriteLog(1, "(GUI) Catched a exception: unknown <TGUISGProcessThread.Execute>");
    }
}

void TGUISGProcessThread::Enqueue(const siftery::stEventOutput_t& AEvent) {
    std::unique_lock<std::mutex> guard(FShared->Lock);
    // Past the stop the user-interface thread may be waiting for this thread
    // and take no turn: the event goes in over the bound, the last one.
    FShared->Room.wait(guard,
                       [&] { return FShared->Queue.size() < kMaxQueued || FShared->Terminated; });
    FShared->Queue.push_back(AEvent);
    if (FShared->TurnPosted) return;
    FShared->TurnPosted = true;
    guard.unlock();
    TSyncDispatcher& dispatcher = Dispatcher();
    dispatcher.Post([shared = FShared, &dispatcher] { DispatchTurn(shared, dispatcher, false); });
}

void TGUISGProcessThread::DispatchTurn(const std::shared_ptr<TShared>& AShared,
                                       TSyncDispatcher& ADispatcher, bool AAll) {
    TShared& s = *AShared;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        s.TurnPosted = false;
        // An earlier turn (or the thread's last hand-over) took them.
        if (s.Queue.empty()) return;
    }
    // A turn run from inside an event's dispatch (a box's own loop) would
    // overtake that event: the turn under way posts the next one instead.
    if (s.Manager == nullptr || s.Dispatching) return;
    s.Dispatching = true;
    TGUISGTaskManager* pManager = s.Manager;
    pManager->BeginSGEventBatch();
    const auto deadline = std::chrono::steady_clock::now() + kTurnBudget;
    size_t nDone = 0;
    for (;;) {
        const bool bOver = !AAll && (nDone >= kMaxPerTurn ||
                                     (nDone > 0 && std::chrono::steady_clock::now() >= deadline));
        siftery::stEventOutput_t event;
        {
            std::lock_guard<std::mutex> guard(s.Lock);
            if (s.Queue.empty() || bOver) break;
            event = s.Queue.front();
            s.Queue.pop_front();
        }
        s.Room.notify_one();
        try {
            pManager->ProcessSGEvent(event);
        } catch (const std::exception& e) {
            WriteLogFmt(1, "(GUI) Catched a exception: %s <TGUISGProcessThread.Execute>", e.what());
        } catch (...) {
            WriteLog(1, "(GUI) Catched a exception: unknown <TGUISGProcessThread.Execute>");
        }
        ++nDone;
    }
    pManager->EndSGEventBatch();
    s.Dispatching = false;
    {
        std::lock_guard<std::mutex> guard(s.Lock);
        if (s.Queue.empty() || s.TurnPosted) return;
        s.TurnPosted = true;
    }
    ADispatcher.Post([AShared, &ADispatcher] { DispatchTurn(AShared, ADispatcher, false); });
}
