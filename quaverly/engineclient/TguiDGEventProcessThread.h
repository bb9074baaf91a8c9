#pragma once
// The program's one thread that waits for Fetchery's events (GuiResponse) and
// hands each one, synchronously, to the user-interface thread: metadata-server
// events (1000 to 1099) to the metadata-server dispatch, every other code to
// the download-task manager. The thread decides nothing about tasks.
//
// It ends at the first event after Terminate, at Fetchery's service-stopping
// event 113, and when GuiResponse answers that the service is not running
// (101). Any other fetch that hands out no event (1002, or -1 for a bad
// element of the engine's event pool) is logged and, after a pause, fetched
// again; the record then still holds the previous event, which is not
// dispatched again.
// Stopping takes three moves on the user-interface thread: Terminate, then
// Fetchery's GuiStopService (whose event 113 releases the wait), then WaitFor.
// Waiting before the stop would wait for an event that may never come.

#include <cstdint>
#include <functional>

#include "FetcheryApi.h"
#include "quaverly/platform/TWorkerThread.h"

// What the thread hands task events to; the program's download-task manager
// implements it. Runs on the user-interface thread.
class TDGTaskEventTarget {
public:
    virtual ~TDGTaskEventTarget() = default;
    virtual void OnProcessDGTaskGUIEvent(uint32_t AEventCode, int32_t AResult,
                                         stEventOutputInfo_t& AEvent) = 0;
};

// Fetchery's GuiResponse, or a scripted stand-in.
using TDGEventSource = std::function<int32_t(stEventOutputInfo_t*, uint32_t, int32_t)>;
// The metadata-server dispatch (OnProcessKRSGUIEvent); runs on the user-interface thread.
using TKRSEventDispatch = std::function<void(stEventOutputInfo_t&)>;

class TguiDGEventProcessThread : public TWorkerThread {
public:
    // The manager and the dispatcher are not owned and outlive the thread.
    TguiDGEventProcessThread(TDGTaskEventTarget* AManager, bool ACreateSuspended,
                             TSyncDispatcher& ADispatcher, TDGEventSource ASource,
                             TKRSEventDispatch AKRSDispatch);
    ~TguiDGEventProcessThread() override;

protected:
    void Execute() override;

private:
    // User-interface thread, while the worker waits.
    void DispatchEvent();

    TDGTaskEventTarget* FManager;
    stEventOutputInfo_t FEvent{};
    TDGEventSource FSource;
    TKRSEventDispatch FKRSDispatch;
};
