/*
 * Handles event elements, pooled message blocks whose buffer holds one stEventElement_t, and their
 * passage through ACE message queues. TakeEventElement supplies a cleared element, the put and
 * take helpers move it with no wait or a limited one, and GiveEventElement returns it. Data hung
 * on pData is allocated and freed apart from the element.
 */
#include "DGEvent.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/Time_Value.h>

#include "memory/CMemoryManager.h"

int TakeEventElement(int nPoolID, ACE_Message_Block** ppmb) {
    *ppmb = nullptr;
    void* pCell = MemPoolNew(nPoolID);
    if (pCell == nullptr) return EVENT_POOL_FULL;
    ACE_Message_Block* pmb = *static_cast<ACE_Message_Block**>(pCell);
    if (pmb == nullptr) return EVENT_POOL_OVERRIDE;
    if (pmb->base() == nullptr || pmb->size() < sizeof(stEventElement_t)) {
        MemPoolDelete(pmb, nPoolID);
        return EVENT_NO_DATA;
    }
    pmb->reset();
    // A reused block still has its old contents; clearing them makes pData null, so no stale
    // pointer is freed later.
    std::memset(pmb->base(), 0, sizeof(stEventElement_t));
    *ppmb = pmb;
    return EVENT_TAKEN;
}

stEventElement_t* EventOf(ACE_Message_Block* pmb) {
    if (pmb == nullptr || pmb->base() == nullptr) return nullptr;
    return reinterpret_cast<stEventElement_t*>(pmb->base());
}

void GiveEventElement(ACE_Message_Block* pmb, int nPoolID) {
    if (pmb == nullptr) return;
    // Links left from a queue must not follow the block into the pool.
    pmb->next(nullptr);
    pmb->prev(nullptr);
    MemPoolDelete(pmb, nPoolID);
}

void* NewEventData(size_t nSize) {
    return ::operator new(nSize, std::nothrow);
}

void FreeEventData(void* p) {
    ::operator delete(p);
}

// Output events own their data whatever the code; for others only the listed codes do. Clearing
// the pointer makes a second call harmless.
void FreeOwnedEventData(stEventElement_t* pElement, bool bOutputEvent) {
    if (pElement == nullptr || pElement->pData == nullptr) return;
    bool bOwned = bOutputEvent;
    if (!bOutputEvent) {
        switch (pElement->uiEventCode) {
            case CREATE_TASK:
            case UPDATE_TASK:
            case CREATE_AND_START_REQ:
            case ET_SENDGUIAPPMSG_REQ:
            case ET_BLOCK_INVALID:
                bOwned = true;
                break;
            default:  // the program's request object, or completion data
                break;
        }
    }
    if (bOwned) {
        FreeEventData(pElement->pData);
        pElement->pData = nullptr;
    }
}

int PutTailNoWait(DGMessageQueue* pQueue, ACE_Message_Block* pmb) {
    ACE_Time_Value tvNow(ACE_Time_Value::zero);  // an absolute time long past: no wait
    return pQueue->enqueue_tail(pmb, &tvNow);
}

int PutTailForced(DGMessageQueue* pQueue, ACE_Message_Block* pmb) {
    // ACE admits a block while the bytes held are below the mark, so with a mark of 1000 and
    // blocks of 64 bytes a full queue may hold 1063. Lifting the mark to 1000 + 64 + 1 = 1065 lets
    // one more in. After 16 lost rounds the answer is -1 and the block stays with the caller.
    for (int i = 0; i < 16; ++i) {
        if (PutTailNoWait(pQueue, pmb) != -1) return 0;
        if (errno != EWOULDBLOCK) return -1;
        // Waiting posters are not woken by a changed mark, so the lifted room
        // is ours unless a non-waiting poster takes it first; then try again.
        size_t uiMark = pQueue->high_water_mark();
        pQueue->high_water_mark(uiMark + pmb->total_size() + 1);
        int nRet = PutTailNoWait(pQueue, pmb);
        // Saved before the mark is restored, since that call may change errno.
        int nErr = errno;
        pQueue->high_water_mark(uiMark);
        if (nRet != -1) return 0;
        if (nErr != EWOULDBLOCK) return -1;
    }
    return -1;
}

int TakeHeadWithin(DGMessageQueue* pQueue, ACE_Message_Block** ppmb, unsigned msec) {
    ACE_Message_Block* pmb = nullptr;
    int nRet;
    if (msec == 0) {
        ACE_Time_Value tvNow(ACE_Time_Value::zero);
        nRet = pQueue->dequeue_head(pmb, &tvNow);
    } else {
        // The deadline is absolute: 1500 ms becomes now plus 1 s and 500000 microseconds.
        ACE_Time_Value tvUntil =
            ACE_OS::gettimeofday() + ACE_Time_Value(msec / 1000, (msec % 1000) * 1000);
        nRet = pQueue->dequeue_head(pmb, &tvUntil);
    }
    if (nRet == -1) return -1;
    *ppmb = pmb;
    return 0;
}
