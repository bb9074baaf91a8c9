#pragma once
// The process thread as the layers below the service see it: the input
// queue their completions go to, whether it is still drained, and the output
// queue their answers to the program go to. CDGProcessThread implements it.

#include "DGEvent.h"

class IDGEventLoop {
public:
    virtual DGMessageQueue* GetEventQueue() = 0;
    // A completion that finds the input queue full waits for room only while
    // this is true: once the loop has ended nobody drains the queue.
    virtual bool IsLoopRunning() const = 0;
    // True on the loop's own thread while it runs: completions may then be
    // read inline, since that thread drains the queue.
    virtual bool IsLoopThread() const = 0;
    // Puts an output event (CDGProcessThread::PutOutputEvent). 0 or -1.
    virtual int PutOutputEvent(ACE_Message_Block* pmb) = 0;

protected:
    ~IDGEventLoop() = default;
};
