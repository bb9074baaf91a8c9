/*
 * Links heap nodes through two helpers, Unlink and LinkTail, which repair the neighbours and the
 * head and tail pointers; their callers keep the count.
 */
#include "containers/CPointerList.h"

#include <new>

CPointerList::~CPointerList() {
    RemoveAll();
}

stPointerListNode_t* CPointerList::AddTail(void* pData) {
    stPointerListNode_t* pNode = new (std::nothrow) stPointerListNode_t{nullptr, nullptr, pData};
    if (pNode == nullptr) return nullptr;
    LinkTail(pNode);
    ++m_uiCount;
    return pNode;
}

void CPointerList::RemoveNode(stPointerListNode_t* pNode) {
    if (pNode == nullptr) return;
    Unlink(pNode);
    delete pNode;
    --m_uiCount;
}

// Reuses the node, so pointers to it stay valid and the count does not change.
void CPointerList::MoveToTail(stPointerListNode_t* pNode) {
    if (pNode == nullptr) return;
    Unlink(pNode);
    LinkTail(pNode);
}

void CPointerList::RemoveAll() {
    stPointerListNode_t* pNode = m_pHead;
    while (pNode != nullptr) {
        // Read before the delete, since the link goes with the node.
        stPointerListNode_t* pNext = pNode->pNext;
        delete pNode;
        pNode = pNext;
    }
    m_pHead = m_pTail = nullptr;
    m_uiCount = 0;
}

// The node must be linked in this list: a missing neighbour is taken to mean that it is the head
// or tail, and that end pointer is overwritten.
void CPointerList::Unlink(stPointerListNode_t* pNode) {
    if (pNode->pPrev != nullptr)
        pNode->pPrev->pNext = pNode->pNext;
    else
        m_pHead = pNode->pNext;
    if (pNode->pNext != nullptr)
        pNode->pNext->pPrev = pNode->pPrev;
    else
        m_pTail = pNode->pPrev;
    pNode->pPrev = pNode->pNext = nullptr;
}

void CPointerList::LinkTail(stPointerListNode_t* pNode) {
    pNode->pPrev = m_pTail;
    pNode->pNext = nullptr;
    if (m_pTail != nullptr)
        m_pTail->pNext = pNode;
    else
        m_pHead = pNode;
    m_pTail = pNode;
}
