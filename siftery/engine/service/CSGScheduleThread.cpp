/*
 * Takes an event block from the shared pool on each tick, marks it as the clock's event and queues
 * it to the process thread.
 */
#include "CSGScheduleThread.h"

#include "CSGProcessThread.h"
#include "SGEvent.h"
#include "log/CLogger.h"

namespace siftery {

CSGScheduleThread::CSGScheduleThread() : kitholm::CScheduleThread(TICK_MSEC) {}

// Stops the clock while this object is still whole, since Tick is overridden here and uses its
// members.
CSGScheduleThread::~CSGScheduleThread() {
    stop();
}

int CSGScheduleThread::init(CSGProcessThread* pProcessThread, int nEventPoolID) {
    if (pProcessThread == nullptr) return -1;
    m_pProcessThread = pProcessThread;
    m_nEventPoolID = nEventPoolID;
    LogInitialized();
    return 0;
}

int CSGScheduleThread::Tick() {
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake == kitholm::POOL_BLOCK_FULL) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is full");
        // An empty pool costs one tick and counts as success, so the next tick tries again; a
        // refused event returns -1.
        return 0;
    }
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override");
        return 0;
    }
    stStdEvent_t* pEvent = EventOf(pmb);
    pEvent->uiEventCode = ET_SCHEDULE_TIMEUP;
    pEvent->AccessCode[0] = 1;  // the success flag of the socket events' layout
    if (m_pProcessThread->PutEvent(pmb) == -1) {
        // The queue did not take the block, so it must go back to the pool here.
        GiveEvent(pmb, m_nEventPoolID);
        return -1;
    }
    return 0;
}

}  // namespace siftery
