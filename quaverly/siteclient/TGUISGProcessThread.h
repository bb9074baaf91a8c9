#pragma once
// The program's one thread that waits for Siftery's events (GuiResponse) and
// hands them to the user-interface thread, where the site-task manager
// dispatches them. The thread decides nothing about tasks.
//
// Events wait in a queue of kMaxQueued; the thread waits for room when it is
// full, so the engine's parsing worker waits for the program to read, as it
// would for a hand-over. The user-interface thread takes them at its turns
// (a post), each turn what is waiting, in order, up to kMaxPerTurn events or
// kTurnBudget of work, as one batch of the manager's: the views change once
// a turn, and the window's own events come between the turns. Before the
// thread ends, the events it queued are dispatched through one hand-over, so
// none is lost to the stop.
//
// It ends at Siftery's service-stopping event 113, at the first fetch after
// Terminate, and when GuiResponse reports the service not running (101).
// When nothing was fetched for another reason (1002, -1) it waits 1000 ms
// before asking again, so it never spins. The heartbeat 108 is dropped here.
// Stopping takes three moves on the user-interface thread: Terminate, then
// Siftery's GuiStopService (whose event 113 releases the wait), then WaitFor.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/platform/TWorkerThread.h"

class TGUISGTaskManager;

// Siftery's GuiResponse, or a scripted stand-in.
using TSGEventSource = std::function<void(siftery::stEventOutput_t*, uint32_t, int32_t)>;

class TGUISGProcessThread : public TWorkerThread {
public:
    // Events waiting for the user-interface thread (888 bytes each).
    static constexpr size_t kMaxQueued = 1024;
    // One turn's batch at most, whichever comes first.
    static constexpr size_t kMaxPerTurn = 1024;
    static constexpr std::chrono::milliseconds kTurnBudget{5};

    // The manager and the dispatcher are not owned and outlive the thread.
    TGUISGProcessThread(TGUISGTaskManager* AManager, bool ACreateSuspended, TSyncDispatcher& ADispatcher,
                        TSGEventSource ASource);
    ~TGUISGProcessThread() override;

    // Events fetched and not yet dispatched (any thread).
    size_t QueuedCount() const;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    // What the thread and the posted turns share: a turn may still be
    // posted when the thread object goes, and then finds no manager.
    struct TShared {
        std::mutex Lock;
        std::condition_variable Room;
        std::deque<siftery::stEventOutput_t> Queue;
        // A turn is posted and has not started yet.
        bool TurnPosted = false;
        bool Terminated = false;
        // User-interface thread only.
        TGUISGTaskManager* Manager = nullptr;
        bool Dispatching = false;
    };

    // Worker: waits for room (or the stop), queues the event, and posts a
    // turn unless one is posted.
    void Enqueue(const siftery::stEventOutput_t& AEvent);
    // User-interface thread: one turn, bounded unless AAll; posts the next
    // turn while events are left.
    static void DispatchTurn(const std::shared_ptr<TShared>& AShared, TSyncDispatcher& ADispatcher,
                             bool AAll);

    TGUISGTaskManager* FManager;
    siftery::stEventOutput_t FEvent{};
    TSGEventSource FSource;
    std::shared_ptr<TShared> FShared;
};
