/*
 * Runs one thread that sleeps a tick at a time, then takes an event element from the pool, marks
 * it ET_TIMER and puts it on the process thread's queue. init has to come before start, because
 * the loop uses the process thread and pool id stored there. stop raises a flag under m_stopLock
 * and joins the thread, and the destructor calls it too.
 */
#include "CDGScheduleThread.h"

#include <chrono>

#include "CDGProcessThread.h"
#include "CFetcheryProvider.h"
#include "DGEvent.h"
#include "log/CLogger.h"

CDGScheduleThread::CDGScheduleThread() = default;

CDGScheduleThread::~CDGScheduleThread() {
    stop();
}

int CDGScheduleThread::init() {
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    if (pProvider == nullptr) return -1;
    m_pProcessThread = pProvider->GetProcessThread();
    m_nEventPoolID = pProvider->GetEventPoolID();
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread initialize successfully");
    return 0;
}

int CDGScheduleThread::start() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        // Cleared before the thread exists; otherwise a restart after stop would leave the loop at
        // its first wait.
        m_bStop = false;
    }
    // Written before activate, since svc sets 1 and a later 0 from here could overwrite it.
    m_nRunState = 0;
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) == -1) return -1;
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread start up successfully");
    return 0;
}

void CDGScheduleThread::stop() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_bStop = true;
    }
    // Waking the sleep makes the stop immediate instead of up to one tick.
    m_stopWake.notify_all();
    if (thr_count() > 0) {
        wait();
        KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread stop successfully");
    } else {
        wait();
    }
}

int CDGScheduleThread::fini() {
    m_nRunState = -1;
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread finalize successfully");
    return 0;
}

int CDGScheduleThread::svc() {
    m_nRunState = 1;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_stopLock);
            // True means a stop was requested; false means the full 1000 ms passed and a tick is
            // due.
            if (m_stopWake.wait_for(lock, std::chrono::milliseconds(TICK_MSEC),
                                    [this] { return m_bStop; })) {
                break;
            }
        }
        ACE_Message_Block* pmb = nullptr;
        int nTake = TakeEventElement(m_nEventPoolID, &pmb);
        if (nTake == EVENT_POOL_FULL) {
            KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is full");
            continue;
        }
        if (nTake != EVENT_TAKEN) {
            KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override");
            continue;
        }
        stEventElement_t* pElement = EventOf(pmb);
        pElement->uiEventCode = ET_TIMER;
        pElement->bSuccess = 1;
        // An element that was not queued still belongs to this thread, so it goes back to the pool
        // before the loop ends.
        if (m_pProcessThread->PutEvent(pmb) == -1) {
            GiveEventElement(pmb, m_nEventPoolID);
            m_nRunState = 0;
            return -1;
        }
    }
    m_nRunState = 0;
    return 0;
}
