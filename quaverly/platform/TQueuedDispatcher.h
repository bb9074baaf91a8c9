#pragma once
// A dispatcher without Qt: the thread that creates it is the user-interface
// thread, and hand-overs run when that thread calls ServePending (directly or
// from the waiting helper). Without an event loop ServePending is the loop's
// turn: after the hand-overs it runs the posts queued when it was called.
// Used by headless programs and by the tests.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "quaverly/platform/TSyncDispatcher.h"

class TQueuedDispatcher : public TSyncDispatcher {
public:
    TQueuedDispatcher();
    ~TQueuedDispatcher() override;

    void Synchronize(const std::function<void()>& AProc) override;
    void Post(std::function<void()> AProc) override;
    // The hand-overs, then ServePosted; how many of both ran.
    int ServePending() override;
    // User-interface thread only: one turn of posts, those queued now (not
    // those they queue). Returns how many ran.
    int ServePosted();
    void WaitForWork(std::chrono::milliseconds ASlice) override;
    bool IsMainThread() const override;

    // Hand-overs waiting to be served (any thread).
    size_t PendingCount() const;
    // Posts waiting to run (any thread).
    size_t PostedCount() const;

protected:
    // Called on the worker after its hand-over was queued, before it waits;
    // a dispatcher with an event loop wakes the loop here.
    virtual void HandOverQueued() {}

private:
    struct THandOver;

    std::thread::id m_MainThread;
    mutable std::mutex m_Lock;
    std::condition_variable m_Arrived;
    std::deque<THandOver*> m_Queue;
    std::deque<std::function<void()>> m_Posted;
};
