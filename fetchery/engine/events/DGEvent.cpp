/*
 * Wraps the shared kitholm pool and queue helpers for event elements, and settles which discarded
 * elements own heap data. Since giving a block back takes no account of pData, FreeOwnedEventData
 * has to run while the block is still held.
 */
#include "DGEvent.h"

#include <cstring>
#include <new>

#include "queue/EventQueue.h"

int TakeEventElement(int nPoolID, ACE_Message_Block** ppmb) {
    // The pool's result is returned unconverted, so both sets of codes must match.
    static_assert(int{EVENT_TAKEN} == int{kitholm::POOL_BLOCK_TAKEN} &&
                      int{EVENT_POOL_FULL} == int{kitholm::POOL_BLOCK_FULL} &&
                      int{EVENT_POOL_OVERRIDE} == int{kitholm::POOL_BLOCK_OVERRIDE} &&
                      int{EVENT_NO_DATA} == int{kitholm::POOL_BLOCK_NO_DATA},
                  "same outcome codes");
    return kitholm::TakePoolBlock(nPoolID, sizeof(stEventElement_t), ppmb);
}

stEventElement_t* EventOf(ACE_Message_Block* pmb) {
    if (pmb == nullptr || pmb->base() == nullptr) return nullptr;
    // base() is the buffer's start, wherever the read pointer stands.
    return reinterpret_cast<stEventElement_t*>(pmb->base());
}

void GiveEventElement(ACE_Message_Block* pmb, int nPoolID) {
    kitholm::GivePoolBlock(pmb, nPoolID);
}

void* NewEventData(size_t nSize) {
    // Returns null instead of throwing when memory runs out.
    return ::operator new(nSize, std::nothrow);
}

void FreeEventData(void* p) {
    ::operator delete(p);
}

void FreeOwnedEventData(stEventElement_t* pElement, bool bOutputEvent) {
    if (pElement == nullptr || pElement->pData == nullptr) return;
    // Output events own any pData; the flag is needed because code 6 exists in both directions.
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
            // Freeing here could hit a non-pointer: a connect completion with error 111 stores 111
            // in pData.
            default:  // the program's request object, or completion data
                break;
        }
    }
    if (bOwned) {
        FreeEventData(pElement->pData);
        // A repeated call then returns early instead of freeing twice.
        pElement->pData = nullptr;
    }
}

int PutTailNoWait(DGMessageQueue* pQueue, ACE_Message_Block* pmb) {
    return kitholm::PutTailNoWait(pQueue, pmb);
}

int PutTailForced(DGMessageQueue* pQueue, ACE_Message_Block* pmb) {
    return kitholm::PutTailForced(pQueue, pmb);
}

int TakeHeadWithin(DGMessageQueue* pQueue, ACE_Message_Block** ppmb, unsigned msec) {
    return kitholm::TakeHeadWithin(pQueue, ppmb, msec);
}
