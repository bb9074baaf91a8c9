#pragma once
// Posts the tick (event 301) to the process thread once a second.

#include "connection/CScheduleThread.h"

class CDGProcessThread;

class CDGScheduleThread : public kitholm::CScheduleThread {
public:
    CDGScheduleThread();
    ~CDGScheduleThread() override;

    // Program thread, service start: the process thread the ticks go to and
    // the event pool they are taken from. -1 without a process thread.
    int init(CDGProcessThread* pProcessThread, int nEventPoolID);

    enum { TICK_MSEC = 1000 };

protected:
    int Tick() override;

private:
    CDGProcessThread* m_pProcessThread = nullptr;
    int m_nEventPoolID = -1;
};
