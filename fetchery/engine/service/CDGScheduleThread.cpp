/*
 * Turns the passing of time into timer events for the process thread. init has to supply that
 * thread and the event pool before Tick can post.
 */
#include "CDGScheduleThread.h"

#include "CDGProcessThread.h"
#include "DGEvent.h"
#include "log/CLogger.h"

CDGScheduleThread::CDGScheduleThread() : kitholm::CScheduleThread(TICK_MSEC) {}

CDGScheduleThread::~CDGScheduleThread() {
    stop();
}

int CDGScheduleThread::init(CDGProcessThread* pProcessThread, int nEventPoolID) {
    if (pProcessThread == nullptr) return -1;
    m_pProcessThread = pProcessThread;
    m_nEventPoolID = nEventPoolID;
    LogInitialized();
    return 0;
}

// An exhausted pool just costs this tick and returns 0. After a failed put the element still
// belongs here, so it goes back to the pool before -1 is returned.
int CDGScheduleThread::Tick() {
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEventElement(m_nEventPoolID, &pmb);
    if (nTake == EVENT_POOL_FULL) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is full");
        return 0;
    }
    if (nTake != EVENT_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override");
        return 0;
    }
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = ET_TIMER;
    pElement->bSuccess = 1;
    if (m_pProcessThread == nullptr || m_pProcessThread->PutEvent(pmb) == -1) {
        GiveEventElement(pmb, m_nEventPoolID);
        return -1;
    }
    return 0;
}
