#include "quaverly/engineclient/TguiDGEventProcessThread.h"

#include <exception>

#include "quaverly/engineclient/EngineLog.h"

TguiDGEventProcessThread::TguiDGEventProcessThread(TDGTaskEventTarget* AManager,
                                                   bool ACreateSuspended,
                                                   TSyncDispatcher& ADispatcher,
                                                   TDGEventSource ASource,
                                                   TKRSEventDispatch AKRSDispatch)
    : TWorkerThread(ADispatcher),
      FManager(AManager),
      FSource(std::move(ASource)),
      FKRSDispatch(std::move(AKRSDispatch)) {
    if (!ACreateSuspended) Start();
}

TguiDGEventProcessThread::~TguiDGEventProcessThread() {
    TerminateAndJoin();
}

void TguiDGEventProcessThread::Execute() {
    while (!Terminated() && FManager != nullptr && FSource) {
        try {
            // A fetch that hands out nothing writes only the result word, so
            // the code tells a fetched event from a failure: an event's own
            // result may be -1 too (a task that stopped so).
            FEvent.uiEventCode = 0;
            FSource(&FEvent, sizeof(FEvent), -1);
            if (Terminated() || FEvent.uiEventCode == ET_SERVICE_STOP) break;
            if (FEvent.uiEventCode == 0) {
                // Only a stopped service fails every fetch from now on.
                if (FEvent.nReturnCode == FETCHERY_NOT_RUNNING) {
                    WriteLogFmt(1,
                                "(GUI)GuiResponse failed(%d), event thread ends "
                                "<TguiDGEventProcessThread.Execute>",
                                FEvent.nReturnCode);
                    break;
                }
                if (FEvent.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
                    WriteLog(1,
                             "(GUI)EventInfo is GUIFETCH_OUTPUTQUEUE fail! "
                             "<TguiDGEventProcessThread.Execute>");
                } else {
                    // A bad element of the engine's event pool (-1) is lost
                    // alone: the events behind it still come.
                    WriteLogFmt(1,
                                "(GUI)GuiResponse failed(%d), fetching goes on "
                                "<TguiDGEventProcessThread.Execute>",
                                FEvent.nReturnCode);
                }
                SleepUnlessTerminated(std::chrono::milliseconds(1000));
                continue;
            }
            Synchronize([this] { DispatchEvent(); });
        } catch (const std::exception& e) {
            WriteLogFmt(1, "(GUI) Catched a exception: %s <TguiDGEventProcessThread.Execute>",
                        e.what());
        } catch (...) {
            WriteLog(1, "(GUI) Catched a exception: unknown <TguiDGEventProcessThread.Execute>");
        }
    }
}

void TguiDGEventProcessThread::DispatchEvent() {
    uint32_t nCode = FEvent.uiEventCode;
    if (nCode >= 1000 && nCode <= 1099) {
        if (FKRSDispatch) FKRSDispatch(FEvent);
        return;
    }
    FManager->OnProcessDGTaskGUIEvent(nCode, FEvent.nReturnCode, FEvent);
}
