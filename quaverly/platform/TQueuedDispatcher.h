#pragma once
// A dispatcher without Qt: the thread that creates it is the user-interface
// thread, and hand-overs run when that thread calls ServePending (directly or
// from the waiting helper). Used by headless programs and by the tests.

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
    int ServePending() override;
    void WaitForWork(std::chrono::milliseconds ASlice) override;
    bool IsMainThread() const override;

    // Hand-overs waiting to be served (any thread).
    size_t PendingCount() const;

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
};
