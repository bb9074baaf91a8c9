/*
 * Keeps the idle piece numbers as a doubly linked list of inclusive ranges, sorted by first
 * number. BuildFromBitFieldMap fills it from the clear bits of a map; later AddIdlePiece puts
 * ranges back, and RemovePiece or TakeIdlePiece cuts single numbers out. AddIdlePiece accepts
 * overlap and reduces it to the case without overlap that AddIdlePieceItem handles. Searches stop
 * early on the strength of the order, so an edit must keep it, along with the links on both sides
 * and the head and tail pointers.
 */
#include "CDGIdleEmptyPieceList.h"

#include <new>

#include "CDGBitFieldMap.h"
#include "log/CLogger.h"

CDGIdleEmptyPieceList::~CDGIdleEmptyPieceList() {
    Clear();
}

// Looks for the first range that starts beyond uiTo; without overlap, only that range and the one
// before it can touch the new one. With [0,3] and [8,9] held, adding [4,7] leaves [0,9], while
// adding [5,6] makes an item of its own.
int CDGIdleEmptyPieceList::AddIdlePieceItem(uint32_t uiFrom, uint32_t uiTo) {
    if (uiTo < uiFrom) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, uiPieceToID(%u) < uiPieceFromID(%u) "
               "<CDGIdleEmptyPieceList::AddIdlePieceItem>\n",
               uiTo, uiFrom);
        return -1;
    }
    auto* pNew = new (std::nothrow) CDGIdleEmptyPieceItem;
    if (pNew == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, can't create CDGIdleEmptyPieceItem "
               "<CDGIdleEmptyPieceList::AddIdlePieceItem>\n");
        return -1;
    }
    pNew->m_uiFromID = uiFrom;
    pNew->m_uiToID = uiTo;
    if (m_pHead == nullptr) {
        m_pHead = m_pTail = pNew;
        return 0;
    }
    CDGIdleEmptyPieceItem* pC = m_pHead;
    while (pC != nullptr && pC->m_uiFromID <= uiTo) pC = pC->m_pNext;
    if (pC == nullptr) {
        // For uiFrom 0 the subtraction would wrap round to 4294967295, hence the test before it.
        if (uiFrom > 0 && m_pTail->m_uiToID == uiFrom - 1) {
            m_pTail->m_uiToID = uiTo;
            delete pNew;
        } else {
            pNew->m_pPrev = m_pTail;
            m_pTail->m_pNext = pNew;
            m_pTail = pNew;
        }
        return 0;
    }
    CDGIdleEmptyPieceItem* pP = pC->m_pPrev;
    if (pP != nullptr && uiFrom > 0 && pP->m_uiToID == uiFrom - 1) {
        pP->m_uiToID = uiTo;
        // The gap is filled exactly, so pP also takes over pC. uiTo + 1 cannot overflow here,
        // because pC starts beyond uiTo.
        if (pC->m_uiFromID == uiTo + 1) {
            pP->m_uiToID = pC->m_uiToID;
            DeleteIdlePieceItem(&pC);
        }
        delete pNew;
    } else if (pC->m_uiFromID == uiTo + 1) {
        pC->m_uiFromID = uiFrom;
        delete pNew;
    } else {
        pNew->m_pPrev = pP;
        pNew->m_pNext = pC;
        pC->m_pPrev = pNew;
        if (pP != nullptr)
            pP->m_pNext = pNew;
        else
            m_pHead = pNew;
    }
    return 0;
}

// Drops the ranges inside, then looks up which ranges hold the two ends. With [0,4] and [10,14]
// held, adding [3,11] finds both ends held and gives [0,14]; adding [3,7] finds only the first and
// gives [0,7] beside [10,14].
int CDGIdleEmptyPieceList::AddIdlePiece(uint32_t uiFrom, uint32_t uiTo) {
    if (uiTo < uiFrom) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, uiPieceToID(%u) < uiPieceFromID(%u) "
               "<CDGIdleEmptyPieceList::AddIdlePiece>\n",
               uiTo, uiFrom);
        return -1;
    }
    // Ranges wholly inside [from, to] go first, so what is left either holds
    // `from`, holds `to`, or lies apart.
    CDGIdleEmptyPieceItem* pItem = m_pHead;
    while (pItem != nullptr) {
        if (pItem->m_uiFromID >= uiFrom && pItem->m_uiToID <= uiTo)
            pItem = DeleteIdlePieceItem(&pItem);
        else
            pItem = pItem->m_pNext;
    }
    CDGIdleEmptyPieceItem* pA = FindIdlePieceItem(uiFrom);
    CDGIdleEmptyPieceItem* pB = FindIdlePieceItem(uiTo);
    if (pA == nullptr && pB == nullptr) return AddIdlePieceItem(uiFrom, uiTo);
    if (pA != nullptr && pA == pB) return 0;
    if (pA != nullptr && pB != nullptr) {
        pA->m_uiToID = pB->m_uiToID;
        DeleteIdlePieceItem(&pB);
        return 0;
    }
    // One end lies in a range: widen that range by the rest, then merge any
    // neighbour it now touches.
    CDGIdleEmptyPieceItem* pGrow = pA != nullptr ? pA : pB;
    uint32_t uiLo = pA != nullptr ? pA->m_uiFromID : uiFrom;
    uint32_t uiHi = pB != nullptr ? pB->m_uiToID : uiTo;
    // Saved before the delete and put on the replacement, or GetLargestFreeItem would offer a
    // range that a connection is working through.
    bool bTaken = pGrow->m_bTaken;
    DeleteIdlePieceItem(&pGrow);
    int nRet = AddIdlePieceItem(uiLo, uiHi);
    if (CDGIdleEmptyPieceItem* pNew = FindIdlePieceItem(uiLo)) pNew->m_bTaken |= bTaken;
    return nRet;
}

CDGIdleEmptyPieceItem* CDGIdleEmptyPieceList::DeleteIdlePieceItem(CDGIdleEmptyPieceItem** ppItem) {
    if (ppItem == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, ppItem is "
               "NULL<CDGIdleEmptyPieceList::DeleteIdlePieceItem>\n");
        return nullptr;
    }
    CDGIdleEmptyPieceItem* pItem = *ppItem;
    if (pItem == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pItem is "
               "NULL<CDGIdleEmptyPieceList::DeleteIdlePieceItem>\n");
        return nullptr;
    }
    CDGIdleEmptyPieceItem* pNext = pItem->m_pNext;
    if (pItem->m_pPrev != nullptr)
        pItem->m_pPrev->m_pNext = pNext;
    else
        m_pHead = pNext;
    if (pNext != nullptr)
        pNext->m_pPrev = pItem->m_pPrev;
    else
        m_pTail = pItem->m_pPrev;
    delete pItem;
    *ppItem = nullptr;
    return pNext;
}

// From [5,5], taking 5 removes the item. From [5,9], taking 5 leaves [6,9], taking 9 leaves [5,8]
// and taking 7 leaves [5,6] and [8,9].
void CDGIdleEmptyPieceList::TakeIdlePiece(CDGIdleEmptyPieceItem** ppItem, uint32_t p) {
    if (ppItem == nullptr || *ppItem == nullptr) return;
    CDGIdleEmptyPieceItem* pItem = *ppItem;
    if (p < pItem->m_uiFromID || p > pItem->m_uiToID) return;
    if (pItem->m_uiFromID == pItem->m_uiToID) {
        DeleteIdlePieceItem(ppItem);
    } else if (p == pItem->m_uiFromID) {
        pItem->m_uiFromID = p + 1;
    } else if (p == pItem->m_uiToID) {
        pItem->m_uiToID = p - 1;
    } else {
        // The item is shortened before the rest is added, since AddIdlePieceItem allows no
        // overlap. The lower part keeps its taken mark; the upper part starts without one.
        uint32_t uiOldTo = pItem->m_uiToID;
        pItem->m_uiToID = p - 1;
        AddIdlePieceItem(p + 1, uiOldTo);
    }
}

bool CDGIdleEmptyPieceList::RemovePiece(uint32_t p) {
    CDGIdleEmptyPieceItem* pItem = FindIdlePieceItem(p);
    if (pItem == nullptr) return false;
    TakeIdlePiece(&pItem, p);
    return true;
}

CDGIdleEmptyPieceItem* CDGIdleEmptyPieceList::FindIdlePieceItem(uint32_t p) const {
    for (CDGIdleEmptyPieceItem* pItem = m_pHead; pItem != nullptr; pItem = pItem->m_pNext) {
        if (pItem->m_uiFromID <= p && p <= pItem->m_uiToID) return pItem;
        if (pItem->m_uiFromID > p) break;
    }
    return nullptr;
}

CDGIdleEmptyPieceItem* CDGIdleEmptyPieceList::GetLargestFreeItem() const {
    CDGIdleEmptyPieceItem* pBest = nullptr;
    for (CDGIdleEmptyPieceItem* pItem = m_pHead; pItem != nullptr; pItem = pItem->m_pNext) {
        if (pItem->m_bTaken) continue;
        if (pBest == nullptr ||
            pItem->m_uiToID - pItem->m_uiFromID > pBest->m_uiToID - pBest->m_uiFromID)
            pBest = pItem;
    }
    return pBest;
}

CDGIdleEmptyPieceItem* CDGIdleEmptyPieceList::GetLargestItem() const {
    CDGIdleEmptyPieceItem* pBest = nullptr;
    for (CDGIdleEmptyPieceItem* pItem = m_pHead; pItem != nullptr; pItem = pItem->m_pNext) {
        if (pBest == nullptr ||
            pItem->m_uiToID - pItem->m_uiFromID > pBest->m_uiToID - pBest->m_uiFromID)
            pBest = pItem;
    }
    return pBest;
}

bool CDGIdleEmptyPieceList::HasLargeItem() const {
    for (CDGIdleEmptyPieceItem* pItem = m_pHead; pItem != nullptr; pItem = pItem->m_pNext) {
        // Summed in 64 bits so that high numbers do not wrap. Ten pieces are enough: [0,9] gives 9
        // - 4 = 5, but [0,8] gives only 4.
        uint64_t uiMid = (uint64_t(pItem->m_uiFromID) + pItem->m_uiToID) / 2;
        if (pItem->m_uiToID - uiMid >= 5) return true;
    }
    return false;
}

void CDGIdleEmptyPieceList::Clear() {
    while (m_pHead != nullptr) {
        CDGIdleEmptyPieceItem* pNext = m_pHead->m_pNext;
        delete m_pHead;
        m_pHead = pNext;
    }
    m_pTail = nullptr;
}

// The old ranges go even when there is no map. Bits 1,0,0,1,0 give [1,2] and [4,4].
int CDGIdleEmptyPieceList::BuildFromBitFieldMap(const CDGBitFieldMap* pMap) {
    Clear();
    if (pMap == nullptr) return -1;
    uint32_t n = pMap->GetBitCount();
    uint32_t i = 0;
    while (i < n) {
        if (pMap->GetBit(i)) {
            ++i;
            continue;
        }
        uint32_t uiFrom = i;
        while (i < n && !pMap->GetBit(i)) ++i;
        if (AddIdlePieceItem(uiFrom, i - 1) != 0) return -1;
    }
    return 0;
}
