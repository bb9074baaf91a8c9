#include "quaverly/siteclient/TGUISGProcessThread.h"

#include <cstring>
#include <exception>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"

TGUISGProcessThread::TGUISGProcessThread(TGUISGTaskManager* AManager, bool ACreateSuspended,
                                         TSyncDispatcher& ADispatcher, TSGEventSource ASource)
    : TWorkerThread(ADispatcher), FManager(AManager), FSource(std::move(ASource)) {
    if (!ACreateSuspended) Start();
}

TGUISGProcessThread::~TGUISGProcessThread() {
    TerminateAndJoin();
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
            Synchronize([this] { ProcessEvent(); });
        } catch (const std::exception& e) {
            WriteLogFmt(1, "(GUI) Catched a exception: %s <TGUISGProcessThread.Execute>", e.what());
        } catch (...) {
            WriteLog(1, "(GUI) Catched a exception: unknown <TGUISGProcessThread.Execute>");
        }
    }
}

void TGUISGProcessThread::ProcessEvent() {
    if (FManager != nullptr) FManager->ProcessSGEvent(FEvent);
}
