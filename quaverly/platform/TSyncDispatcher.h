#pragma once
// The one door through which a worker thread hands work to the
// user-interface thread and waits for it ("synchronous hand-over").

#include <chrono>
#include <functional>

class TSyncDispatcher {
public:
    virtual ~TSyncDispatcher() = default;

    // Runs AProc on the user-interface thread and returns once it has run. An
    // exception AProc throws is rethrown here, on the calling thread. Called
    // on the user-interface thread it runs AProc at once.
    virtual void Synchronize(const std::function<void()>& AProc) = 0;

    // Queues AProc to run on the user-interface thread at a later turn of its
    // loop and returns at once; any thread. A post queued while posts run
    // waits for the next turn, so that work split over posts leaves the
    // thread's other events their turns in between. Whether the waiting
    // helper runs posts is the dispatcher's: no wait may need one to end. A
    // post still queued when the dispatcher goes is dropped, so AProc holds
    // what it needs itself.
    virtual void Post(std::function<void()> AProc) = 0;

    // User-interface thread only: runs the hand-overs that are waiting now and
    // no other event of the thread (see Post for posts). Returns how many ran.
    virtual int ServePending() = 0;

    // User-interface thread only: blocks until a hand-over may be waiting or
    // ASlice has passed, whichever comes first.
    virtual void WaitForWork(std::chrono::milliseconds ASlice) = 0;

    // True on the user-interface thread.
    virtual bool IsMainThread() const = 0;
};
