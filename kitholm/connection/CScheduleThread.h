#pragma once
// The engine-neutral one-second timer thread of an engine.
//
// How an engine plugs in: derive a thin class (CDGScheduleThread,
// CSGScheduleThread), take the process thread and the event pool in its init
// (then call LogInitialized), and implement Tick: take one event from the
// engine's pool, make it the tick, put it on the process thread's queue.
// Tick returns 0 to go on (also when the pool had nothing: that tick is
// skipped) and -1 when the put was refused, which ends the thread. The thin
// class's destructor must call stop() so no tick runs into a half-destroyed
// object.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <ace/Task.h>

namespace kitholm {

class CScheduleThread : public ACE_Task_Base {
public:
    explicit CScheduleThread(unsigned uiTickMsec = 1000);
    ~CScheduleThread() override;

    // Starts the one thread. 0 or -1.
    int start();
    // Sets the stop flag, wakes the sleeping thread and waits for it to end.
    void stop();
    int fini() override;

    int svc() override;

    // 1 in svc, 0 before and after, -1 after fini. Any thread.
    int GetRunState() const { return m_nRunState.load(); }

protected:
    // Schedule thread: one tick. 0 goes on, -1 ends the thread.
    virtual int Tick() = 0;
    void LogInitialized();

private:
    const unsigned m_uiTickMsec;
    bool m_bStop = false;  // guarded by m_stopLock
    std::atomic<int> m_nRunState{0};
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
};

}  // namespace kitholm
