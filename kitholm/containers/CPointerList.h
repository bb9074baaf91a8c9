#pragma once
// Doubly linked list of untyped pointers. The list owns its nodes, never the
// objects they point to. No lock: it belongs to one object on one thread.

#include <cstdint>

struct stPointerListNode_t {
    stPointerListNode_t* pPrev;
    stPointerListNode_t* pNext;
    void* pData;
};

class CPointerList {
public:
    CPointerList() = default;
    ~CPointerList();
    CPointerList(const CPointerList&) = delete;
    CPointerList& operator=(const CPointerList&) = delete;

    uint32_t GetCount() const { return m_uiCount; }
    stPointerListNode_t* GetHead() const { return m_pHead; }
    stPointerListNode_t* GetTail() const { return m_pTail; }

    // Appends a node for pData; null when no memory is left.
    stPointerListNode_t* AddTail(void* pData);
    // Unlinks and frees the node (not its data); null does nothing.
    void RemoveNode(stPointerListNode_t* pNode);
    // Unlinks the node and appends it again; null does nothing.
    void MoveToTail(stPointerListNode_t* pNode);
    // Frees every node.
    void RemoveAll();

private:
    void Unlink(stPointerListNode_t* pNode);
    void LinkTail(stPointerListNode_t* pNode);

    uint32_t m_uiCount = 0;
    stPointerListNode_t* m_pHead = nullptr;
    stPointerListNode_t* m_pTail = nullptr;
};
