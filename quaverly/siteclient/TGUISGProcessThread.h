#pragma once
// The program's one thread that waits for Siftery's events (GuiResponse) and
// hands each one, synchronously, to the user-interface thread, where the
// site-task manager dispatches it. The thread decides nothing about tasks;
// it owns the one event record, which is never refilled while the
// user-interface thread reads it.
//
// It ends at Siftery's service-stopping event 113, at the first fetch after
// Terminate, and when GuiResponse reports the service not running (101).
// When nothing was fetched for another reason (1002, -1) it waits 1000 ms
// before asking again, so it never spins. The heartbeat 108 is dropped here.
// Stopping takes three moves on the user-interface thread: Terminate, then
// Siftery's GuiStopService (whose event 113 releases the wait), then WaitFor.

#include <cstdint>
#include <functional>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/platform/TWorkerThread.h"

class TGUISGTaskManager;

// Siftery's GuiResponse, or a scripted stand-in.
using TSGEventSource = std::function<void(siftery::stEventOutput_t*, uint32_t, int32_t)>;

class TGUISGProcessThread : public TWorkerThread {
public:
    // The manager and the dispatcher are not owned and outlive the thread.
    TGUISGProcessThread(TGUISGTaskManager* AManager, bool ACreateSuspended, TSyncDispatcher& ADispatcher,
                        TSGEventSource ASource);
    ~TGUISGProcessThread() override;

protected:
    void Execute() override;

private:
    // User-interface thread, while the worker waits.
    void ProcessEvent();

    TGUISGTaskManager* FManager;
    siftery::stEventOutput_t FEvent{};
    TSGEventSource FSource;
};
