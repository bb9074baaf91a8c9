#pragma once
// Posts the tick (event 301) to the process thread once a second.

#include "connection/CScheduleThread.h"

class CDGProcessThread;

class CDGScheduleThread : public kitholm::CScheduleThread {
public:
    CDGScheduleThread();
    ~CDGScheduleThread() override;

    // Program thread, service start: takes the process thread and the event
    // pool from the provider. -1 without a provider.
    int init();

    enum { TICK_MSEC = 1000 };

protected:
    int Tick() override;

private:
    CDGProcessThread* m_pProcessThread = nullptr;
    int m_nEventPoolID = -1;
};
