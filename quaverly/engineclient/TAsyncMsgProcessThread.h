#pragma once
// Work that must not run inside the handler that asks for it is packaged as a
// TAsyncMsg and posted to the one TAsyncMsgProcessThread. Messages are taken
// in posting order, one at a time: ProcessInThread runs on the worker, then
// Process on the user-interface thread while the worker waits, then the
// message is freed. An exception from either is logged and the thread goes
// on with the next message (later messages may return tasks or delete
// objects, and must not be left behind). A message posted with a delay joins
// the queue once its time has come.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "quaverly/platform/TWorkerThread.h"

class TAsyncMsg {
public:
    virtual ~TAsyncMsg() = default;
    // On the worker thread.
    virtual void ProcessInThread() {}
    // On the user-interface thread.
    virtual void Process() {}
};

class TAsyncMsgProcessThread : public TWorkerThread {
public:
    // Created suspended; the dispatcher is not owned and outlives the thread.
    explicit TAsyncMsgProcessThread(TSyncDispatcher& ADispatcher);
    // Stops a thread still running, then frees every message still queued,
    // unprocessed.
    ~TAsyncMsgProcessThread() override;

    // Any thread. The thread owns the message from now on.
    void PostMsg(std::unique_ptr<TAsyncMsg> AMsg);
    // Any thread: queued once ADelay has passed, behind what was queued
    // before then. One still waiting when the thread ends is freed unprocessed.
    void PostMsgAfter(std::unique_ptr<TAsyncMsg> AMsg, std::chrono::milliseconds ADelay);
    // User-interface thread: ends the thread (starting it first when it never
    // ran) after the message in progress; queued messages stay queued.
    void Stop();

    // Messages waiting to be taken, not counting delayed ones not yet due (any thread).
    size_t QueuedCount() const;

protected:
    void Execute() override;

private:
    std::unique_ptr<TAsyncMsg> TakeMsg();
    // Under FLock: moves the delayed messages whose time has come to the queue.
    void QueueDueMsgs();

    mutable std::mutex FLock;
    std::condition_variable FEvent;
    bool FEventSet = false;
    bool FStop = false;
    std::deque<std::unique_ptr<TAsyncMsg>> FQueue;
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<TAsyncMsg>> FDelayed;
};
