#pragma once
// The engine's single event loop. Its own message queue is the input queue:
// requests of the program, socket completions, ticks and file events, as pool
// event elements (DGEvent.h). It also owns the output queue that GuiResponse
// drains. Only this thread changes tasks, connections and the server talks'
// request tables.

#include <atomic>
#include <cstdint>

#include <ace/Task.h>

#include "DGEvent.h"
#include "IDGEventLoop.h"

class CDGTaskManager;
class CDGPieceManager;
class CDGConnectionManager;
class CDGServerTalk;
class CKRSServerTalk;

class CDGProcessThread : public ACE_Task<ACE_MT_SYNCH>, public IDGEventLoop {
public:
    CDGProcessThread();
    ~CDGProcessThread() override;

    // Program thread, service start. Takes the components it drives and the
    // event pool, creates the output queue and sets the queue bounds.
    int init(CDGTaskManager* pTaskManager, CDGPieceManager* pPieceManager,
             CDGConnectionManager* pConnectionManager, CDGServerTalk* pDGServerTalk,
             CKRSServerTalk* pKRSServerTalk, int nEventPoolID);
    // Starts the one thread. 0 or -1.
    int start();
    // Queues the stop block behind everything already waiting and waits until
    // the thread has handled all of it and ended.
    void stop();
    // After stop: gives back every element left on both queues and frees the
    // output queue. Always 0.
    int fini();

    int svc() override;

    // Puts an input element from an engine thread, waiting while the queue is full.
    int PutEvent(ACE_Message_Block* pmb);
    // Puts an input element from a program thread: never waits; -1 when full.
    int PutEventNoWait(ACE_Message_Block* pmb);

    // Puts an output event. Waits while the output queue is full, except once
    // the service is stopping (event 113 queued): then a full queue gives -1 at
    // once, since nobody is left to drain it.
    int PutOutputEvent(ACE_Message_Block* pmb) override;
    // Puts an output event from a program thread, never waiting (event 113).
    int PutOutputEventForced(ACE_Message_Block* pmb);
    // Takes the oldest output event within `msec` milliseconds (0: no wait).
    int GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec);
    // Marks the service as stopping (see PutOutputEvent).
    void SetStopping() { m_bStopping = true; }

    DGMessageQueue* GetEventQueue() override { return msg_queue(); }
    DGMessageQueue* GetOutputQueue() { return m_pOutputQueue; }
    int GetRunState() const { return m_nRunState; }
    // True on the event loop's own thread while it runs.
    bool IsLoopThread() const override;
    bool IsLoopRunning() const override { return m_nRunState == 1; }

    // Queue bounds: 450 elements, waiting puts resume at 409.
    enum { QUEUE_MAX_ELEMENTS = 450, QUEUE_RESUME_ELEMENTS = 409 };

private:
    void HandleEvent(stEventElement_t* pElement);
    void HandleCreateTask(stEventElement_t* pElement, bool bAndStart);
    void Answer(uint32_t uiCode, int32_t nValue, const stEventElement_t* pElement);
    void DrainQueue(DGMessageQueue* pQueue, bool bOutput);
    void SetQueueBounds(DGMessageQueue* pQueue);

    DGMessageQueue* m_pOutputQueue = nullptr;
    CDGTaskManager* m_pTaskManager = nullptr;
    CDGPieceManager* m_pPieceManager = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    CDGServerTalk* m_pDGServerTalk = nullptr;
    CKRSServerTalk* m_pKRSServerTalk = nullptr;
    int m_nEventPoolID = -1;
    std::atomic<int> m_nRunState{0};  // -1 after fini, 0 started or ended, 1 in svc
    std::atomic<bool> m_bStopping{false};
    std::atomic<ACE_thread_t> m_loopThread{};
    size_t m_uiElementBytes = 0;  // what one element counts on a queue
};
