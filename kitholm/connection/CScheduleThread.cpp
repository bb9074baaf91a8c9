/*
 * Calls Tick periodically on a thread of its own until stop is called or Tick returns -1. The stop
 * flag, shared under m_stopLock, ends the wait between ticks.
 */
#include "connection/CScheduleThread.h"

#include <chrono>
#include <exception>

#include "log/CLogger.h"

namespace kitholm {

CScheduleThread::CScheduleThread(unsigned uiTickMsec) : m_uiTickMsec(uiTickMsec) {}

CScheduleThread::~CScheduleThread() = default;

void CScheduleThread::LogInitialized() {
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread initialize successfully");
}

int CScheduleThread::start() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        // Cleared before the thread exists; otherwise a start after a stop would end at its first
        // wait.
        m_bStop = false;
    }
    m_nRunState = 0;
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1) == -1) return -1;
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread start up successfully");
    return 0;
}

void CScheduleThread::stop() {
    {
        std::lock_guard<std::mutex> guard(m_stopLock);
        m_bStop = true;
    }
    // Waking the sleep makes the stop immediate instead of up to one tick.
    m_stopWake.notify_all();
    // Read before the join, after which the count would be 0.
    const bool bRunning = thr_count() > 0;
    wait();
    if (bRunning) KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread stop successfully");
}

int CScheduleThread::fini() {
    m_nRunState = -1;
    KH_LOG(LOG_LEVEL_STA, "(SDT)Schedule Thread finalize successfully");
    return 0;
}

int CScheduleThread::svc() {
    m_nRunState = 1;
    int nResult = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_stopLock);
            // The wait comes first, so the first Tick runs one period after the start. A tick's
            // own run time adds to the period: 100 ms with 30 ms of work gives 130 ms. A stop
            // during Tick is seen here without sleeping.
            if (m_stopWake.wait_for(lock, std::chrono::milliseconds(m_uiTickMsec),
                                    [this] { return m_bStop; })) {
                break;
            }
        }
        // Stays 0 when Tick throws, so the loop goes on.
        int nTick = 0;
        // One failed tick must not end the engine's clock.
        try {
            nTick = Tick();
        } catch (const std::exception& e) {
            KH_LOG(LOG_LEVEL_ERR, "(SDT)Schedule Thread tick failed: %s", e.what());
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(SDT)Schedule Thread tick failed");
        }
        if (nTick == -1) {
            nResult = -1;
            break;
        }
    }
    m_nRunState = 0;
    return nResult;
}

}  // namespace kitholm
