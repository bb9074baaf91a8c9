#pragma once
// Posts the tick (event 301) to the process thread once a second.

#include <condition_variable>
#include <mutex>

#include <ace/Task.h>

class CDGProcessThread;

class CDGScheduleThread : public ACE_Task_Base {
public:
    CDGScheduleThread();
    ~CDGScheduleThread() override;

    // Program thread, service start: takes the process thread and the event
    // pool from the provider. -1 without a provider.
    int init();
    // Starts the one thread. 0 or -1.
    int start();
    // Sets the stop flag, wakes the sleeping thread and waits for it to end.
    void stop();
    int fini();

    int svc() override;

    int GetRunState() const { return m_nRunState; }

    enum { TICK_MSEC = 1000 };

private:
    CDGProcessThread* m_pProcessThread = nullptr;
    int m_nEventPoolID = -1;
    bool m_bStop = false;  // guarded by m_stopLock
    int m_nRunState = 0;   // 1 in svc, 0 after, -1 after fini
    std::mutex m_stopLock;
    std::condition_variable m_stopWake;
};
