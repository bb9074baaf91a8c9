#pragma once
// Siftery's one worker for tasks and connections. Its own message queue is
// the input queue: the program's commands, socket completions, the tick and
// page requests, as pool events (SGEvent.h). It also owns the output queue
// that GuiResponse empties. Only this thread changes tasks, subtasks,
// connection groups and connections. The queues, the stop and the loop are
// kitholm's; this class routes Siftery's events.

#include <cstdint>

#include "SGEvent.h"
#include "service/CProcessThreadBase.h"

namespace siftery {

class CSGTaskManager;

class CSGProcessThread final : public kitholm::CEventLoop<stStdEvent_t> {
public:
    CSGProcessThread();
    ~CSGProcessThread() override;

    // Program thread, service init: keeps the task manager and the event
    // pool, creates the output queue and sets both queues' bounds. 0 or -1.
    int init(CSGTaskManager* pTaskManager, int nEventPoolID);

    // Both queues hold 104,000 bytes of 52-byte events: 2,000 events.
    enum { QUEUE_MAX_EVENTS = 2000 };

protected:
    // Routes one event; the task manager decides.
    void HandleEvent(stStdEvent_t* pEvent) override;
    void FreePayload(stStdEvent_t* pEvent, bool bOutput) override;

private:
    void Answer(uint32_t uiCode, int32_t nResult, const stStdEvent_t* pEvent);

    CSGTaskManager* m_pTaskManager = nullptr;
};

}  // namespace siftery
