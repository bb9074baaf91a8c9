#pragma once
// An engine's process thread as the layers below its service see it: the
// input queue their events and completions go to, whether that queue is
// still drained, and the output queue their answers to the program go to.
// CProcessThreadBase implements it; each engine names it for its layers
// (IDGEventLoop, ISGEventLoop).

#include <cstddef>

#include <ace/Message_Block.h>

#include "queue/EventQueue.h"

namespace kitholm {

class IEventLoop {
public:
    virtual MessageQueue* GetEventQueue() = 0;
    // A completion that finds the input queue full waits for room only while
    // this is true: once the loop has ended nobody drains the queue.
    virtual bool IsLoopRunning() const = 0;
    // True on the loop's own thread while it runs: completions may then be
    // read inline, since that thread drains the queue.
    virtual bool IsLoopThread() const = 0;

    // Input from an engine thread: waits while the queue is full. 0 or -1.
    virtual int PutEvent(ACE_Message_Block* pmb) = 0;
    // Input from a program thread: never waits; -1 when full.
    virtual int PutEventNoWait(ACE_Message_Block* pmb) = 0;
    // Input from a thread that must not wait: queued past the bound.
    virtual int PutEventForced(ACE_Message_Block* pmb) = 0;
    // An output event: waits while the output queue is full, except once the
    // service is stopping. 0 or -1.
    virtual int PutOutputEvent(ACE_Message_Block* pmb) = 0;
    // An output event that never waits, not even on a full queue. 0 or -1.
    virtual int PutOutputEventForced(ACE_Message_Block* pmb) = 0;
    // Events on the output queue that the program has not fetched yet (0
    // where there is no such queue).
    virtual size_t GetOutputEventCount() { return 0; }

protected:
    ~IEventLoop() = default;
};

}  // namespace kitholm
