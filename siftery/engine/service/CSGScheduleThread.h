#pragma once
// Siftery's one-second clock: puts the tick (event 301) on the process
// thread's input queue once a second.

#include "connection/CScheduleThread.h"

namespace siftery {

class CSGProcessThread;

class CSGScheduleThread : public kitholm::CScheduleThread {
public:
    CSGScheduleThread();
    ~CSGScheduleThread() override;

    // Program thread, service init: the queue the ticks go to and the pool
    // they come from. -1 without a process thread.
    int init(CSGProcessThread* pProcessThread, int nEventPoolID);

    enum { TICK_MSEC = 1000 };

protected:
    int Tick() override;

private:
    CSGProcessThread* m_pProcessThread = nullptr;
    int m_nEventPoolID = -1;
};

}  // namespace siftery
