#pragma once
// Siftery's one worker for tasks and connections. Its own message queue is
// the input queue: the program's commands, socket completions, the tick and
// page requests, as pool events (SGEvent.h). It also owns the output queue
// that GuiResponse empties. Only this thread changes tasks, subtasks,
// connection groups and connections.

#include <atomic>
#include <cstdint>

#include <ace/Task.h>

#include "SGEvent.h"

namespace siftery {

class CSGTaskManager;

class CSGProcessThread : public ACE_Task<ACE_MT_SYNCH> {
public:
    CSGProcessThread();
    ~CSGProcessThread() override;

    // Program thread, service init: keeps the task manager and the event
    // pool, creates the output queue and sets both queues' bounds. 0 or -1.
    int init(CSGTaskManager* pTaskManager, int nEventPoolID);
    // Starts the one thread; the activation's result.
    int start();
    // Queues the stop block behind everything already waiting and waits until
    // the thread has handled all of it and ended. Safe when never started.
    void stop();
    // After stop: gives back every event left on both queues (freeing their
    // payloads) and deletes the output queue. Always 0.
    int fini();

    int svc() override;

    // Input from an engine thread: waits while the queue is full.
    int PutEvent(ACE_Message_Block* pmb);
    // Input from a program thread: never waits; -1 when full.
    int PutEventNoWait(ACE_Message_Block* pmb);
    // Input from a thread that must not wait (site parsing under its site
    // lock): queued past the bound; the event pool limits the total.
    int PutEventForced(ACE_Message_Block* pmb);

    // Output event from an engine thread: waits while the output queue is
    // full, except once the service is stopping (event 113 queued): then a
    // full queue gives -1 at once, since nobody may be left to empty it.
    int PutOutputEvent(ACE_Message_Block* pmb);
    // Output event from a program thread (event 113): never waits, not even
    // on a full queue.
    int PutOutputEventForced(ACE_Message_Block* pmb);
    // Takes the oldest output event within `msec` milliseconds (0: no wait).
    int GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec);
    void SetStopping() { m_bStopping = true; }

    SGMessageQueue* GetOutputQueue() { return m_pOutputQueue; }
    // 1 in the loop, 0 before and after it, -1 after fini.
    int GetRunState() const { return m_nRunState; }

    // Both queues hold 104,000 bytes of 52-byte events: 2,000 events.
    enum { QUEUE_MAX_EVENTS = 2000 };

private:
    void HandleEvent(stStdEvent_t* pEvent);
    void HandleCreateTask(stStdEvent_t* pEvent, bool bAndStart);
    void Answer(uint32_t uiCode, int32_t nResult, const stStdEvent_t* pEvent);
    void DrainQueue(SGMessageQueue* pQueue, bool bOutput);
    void SetQueueBounds(SGMessageQueue* pQueue);

    SGMessageQueue* m_pOutputQueue = nullptr;
    CSGTaskManager* m_pTaskManager = nullptr;
    int m_nEventPoolID = -1;
    size_t m_uiEventBytes = 0;  // what one event counts on a queue
    std::atomic<int> m_nRunState{0};
    std::atomic<bool> m_bStopping{false};
};

}  // namespace siftery
