#pragma once
// The engine-neutral process thread: the one event loop of an engine, whose
// own message queue is the input queue, and the output queue the program
// empties. Both queues are bounded in events; a stop block queued behind
// everything waiting ends the loop; what is left after the stop is drained
// and its payloads freed.
//
// How an engine plugs in: derive from CEventLoop<its event record> (the
// record has a uint32_t uiEventCode), hand the bounds and the engine's log
// texts to the constructor, call InitQueues from its init and implement
// HandleEvent (route one event) and FreePayload (what an unhandled event
// still owns); its destructor calls fini unless GetRunState() is -1, while
// its hooks still exist. The loop frees an event's payload after its handler, also
// when the handler threw, and gives the block back to the pool.
//
// Threads: InitQueues, start, stop and fini on the program's thread while no
// engine thread is inside the loop; the puts from any thread as each says;
// HandleEvent on the loop's own thread.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ace/Task.h>

#include "queue/EventQueue.h"
#include "service/IEventLoop.h"

namespace kitholm {

class CProcessThreadBase : public ACE_Task<ACE_MT_SYNCH>, public IEventLoop {
public:
    // The engine's own log lines. Null leaves a line out.
    struct STexts {
        const char* szStopNoMemory;   // no stop block could be made
        const char* szStopNotQueued;  // the stop block was refused
        const char* szStopped;        // stop has waited for the loop
        const char* szLoopEnded;      // the loop itself ends
        const char* szEventFailed;    // "%u": a handler threw
        const char* szEventFailedWhat;  // "%u", "%s": a handler threw a std::exception
    };

    // The queues hold at most uiMaxEvents events; a put waiting for room
    // resumes once uiResumeEvents are left.
    CProcessThreadBase(const STexts& stTexts, size_t uiRecordSize, size_t uiMaxEvents,
                       size_t uiResumeEvents);
    ~CProcessThreadBase() override;

    // Measures what one pool event counts on a queue, creates the output
    // queue and bounds both. 0 or -1 (logged).
    int InitQueues(int nEventPoolID);
    // Starts the one thread; 0 or -1.
    int start();
    // Queues the stop block behind everything already waiting and waits until
    // the thread has handled all of it and ended. Safe when never started.
    void stop();
    // After stop: gives back every event left on both queues (freeing their
    // payloads) and deletes the output queue. Always 0.
    int fini() override;

    int svc() override;

    // IEventLoop. A forced input is limited by the event pool alone. Once
    // the service is stopping, an output event that finds the queue full
    // gives -1 at once, since nobody may be left to empty it.
    int PutEvent(ACE_Message_Block* pmb) override { return putq(pmb); }
    int PutEventNoWait(ACE_Message_Block* pmb) override {
        return kitholm::PutTailNoWait(msg_queue(), pmb);
    }
    int PutEventForced(ACE_Message_Block* pmb) override {
        return kitholm::PutTailForced(msg_queue(), pmb);
    }
    int PutOutputEvent(ACE_Message_Block* pmb) override;
    int PutOutputEventForced(ACE_Message_Block* pmb) override;
    size_t GetOutputEventCount() override;
    // Takes the oldest output event within `msec` milliseconds (0: no wait).
    int GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec);
    void SetStopping() { m_bStopping = true; }
    bool IsStopping() const { return m_bStopping; }

    MessageQueue* GetEventQueue() override { return msg_queue(); }
    MessageQueue* GetOutputQueue() { return m_pOutputQueue; }
    // 1 in the loop, 0 before and after it, -1 after fini.
    int GetRunState() const { return m_nRunState; }
    bool IsLoopRunning() const override { return m_nRunState == 1; }
    bool IsLoopThread() const override;

protected:
    int EventPoolID() const { return m_nEventPoolID; }

    // Loop thread: one event whose block has its record.
    virtual void HandleBlock(ACE_Message_Block* pmb) = 0;
    // What the event still owns goes (bOutput: it waited on the output queue).
    virtual void FreeBlockPayload(ACE_Message_Block* pmb, bool bOutput) = 0;
    virtual uint32_t BlockEventCode(ACE_Message_Block* pmb) const = 0;

private:
    void DrainQueue(MessageQueue* pQueue, bool bOutput);
    void SetQueueBounds(MessageQueue* pQueue);
    void HandleGuarded(ACE_Message_Block* pmb);

    const STexts m_stTexts;
    const size_t m_uiRecordSize;
    const size_t m_uiMaxEvents;
    const size_t m_uiResumeEvents;
    MessageQueue* m_pOutputQueue = nullptr;
    int m_nEventPoolID = -1;
    size_t m_uiEventBytes = 0;  // what one event counts on a queue
    std::atomic<int> m_nRunState{0};
    std::atomic<bool> m_bStopping{false};
    std::atomic<ACE_thread_t> m_loopThread{};
};

// The base bound to one engine's event record.
template <class TEvent>
class CEventLoop : public CProcessThreadBase {
public:
    CEventLoop(const STexts& stTexts, size_t uiMaxEvents, size_t uiResumeEvents)
        : CProcessThreadBase(stTexts, sizeof(TEvent), uiMaxEvents, uiResumeEvents) {}

protected:
    // Loop thread: routes one event. Its payload is freed afterwards by FreePayload.
    virtual void HandleEvent(TEvent* pEvent) = 0;
    virtual void FreePayload(TEvent* pEvent, bool bOutput) = 0;

private:
    static TEvent* Of(ACE_Message_Block* pmb) {
        return pmb->base() != nullptr ? reinterpret_cast<TEvent*>(pmb->base()) : nullptr;
    }
    void HandleBlock(ACE_Message_Block* pmb) override { HandleEvent(Of(pmb)); }
    void FreeBlockPayload(ACE_Message_Block* pmb, bool bOutput) override {
        if (TEvent* pEvent = Of(pmb)) FreePayload(pEvent, bOutput);
    }
    uint32_t BlockEventCode(ACE_Message_Block* pmb) const override {
        const TEvent* pEvent = Of(pmb);
        return pEvent != nullptr ? pEvent->uiEventCode : 0;
    }
};

}  // namespace kitholm
