/*
 * Moves event blocks between a memory pool and ACE message queues. A block leaves its pool with a
 * zeroed record, travels on a queue and is given back under the same pool ID, which the caller
 * must keep. A put that returns -1 leaves the block with the caller.
 */
#include "queue/EventQueue.h"

#include <cerrno>
#include <cstring>

#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

#include "memory/CMemoryManager.h"

namespace kitholm {

int TakePoolBlock(int nPoolID, size_t uiRecordSize, ACE_Message_Block** ppmb) {
    *ppmb = nullptr;
    void* pCell = MemPoolNew(nPoolID);
    if (pCell == nullptr) return POOL_BLOCK_FULL;
    // The cell does not hold the record itself but starts with a pointer to the message block.
    ACE_Message_Block* pmb = *static_cast<ACE_Message_Block**>(pCell);
    if (pmb == nullptr) return POOL_BLOCK_OVERRIDE;
    if (pmb->base() == nullptr || pmb->size() < uiRecordSize) {
        MemPoolDelete(pmb, nPoolID);
        return POOL_BLOCK_NO_DATA;
    }
    pmb->reset();
    std::memset(pmb->base(), 0, uiRecordSize);
    *ppmb = pmb;
    return POOL_BLOCK_TAKEN;
}

void GivePoolBlock(ACE_Message_Block* pmb, int nPoolID) {
    if (pmb == nullptr) return;
    pmb->next(nullptr);
    pmb->prev(nullptr);
    MemPoolDelete(pmb, nPoolID);
}

int PutTailNoWait(MessageQueue* pQueue, ACE_Message_Block* pmb) {
    ACE_Time_Value tvNow(ACE_Time_Value::zero);  // an absolute time long past: no wait
    return pQueue->enqueue_tail(pmb, &tvNow);
}

int PutHeadNoWait(MessageQueue* pQueue, ACE_Message_Block* pmb) {
    ACE_Time_Value tvNow(ACE_Time_Value::zero);
    return pQueue->enqueue_head(pmb, &tvNow);
}

int PutTailForced(MessageQueue* pQueue, ACE_Message_Block* pmb) {
    for (int i = 0; i < 16; ++i) {
        // A successful enqueue returns the queue's message count, so success is tested against -1
        // and turned into 0.
        if (PutTailNoWait(pQueue, pmb) != -1) return 0;
        // More room cures only a full queue; a deactivated one (ESHUTDOWN) fails at once.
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

int TakeHeadWithin(MessageQueue* pQueue, ACE_Message_Block** ppmb, unsigned msec) {
    ACE_Message_Block* pmb = nullptr;
    int nRet;
    if (msec == 0) {
        ACE_Time_Value tvNow(ACE_Time_Value::zero);
        nRet = pQueue->dequeue_head(pmb, &tvNow);
    } else {
        // ACE expects an absolute deadline: 1500 ms becomes now plus 1 s and 500000 µs.
        ACE_Time_Value tvUntil =
            ACE_OS::gettimeofday() + ACE_Time_Value(msec / 1000, (msec % 1000) * 1000);
        nRet = pQueue->dequeue_head(pmb, &tvUntil);
    }
    // *ppmb stays untouched on failure.
    if (nRet == -1) return -1;
    *ppmb = pmb;
    return 0;
}

}  // namespace kitholm
