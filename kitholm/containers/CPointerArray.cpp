/*
 * Keeps the items packed at the front of one heap block and swaps it for a larger one when an
 * append finds it full. Slots from the count up to the capacity stay null, through growing,
 * removing and clearing.
 */
#include "containers/CPointerArray.h"

#include <cstring>
#include <new>

CPointerArray::CPointerArray(uint32_t uiInitialCapacity, uint32_t uiGrowStep)
    : m_uiGrowStep(uiGrowStep) {
    Reserve(uiInitialCapacity);
}

CPointerArray::~CPointerArray() {
    delete[] m_ppItems;
}

bool CPointerArray::Reserve(uint32_t uiCapacity) {
    if (m_uiCapacity >= uiCapacity) return true;
    void** ppItems = new (std::nothrow) void*[uiCapacity]();
    if (ppItems == nullptr) return false;
    if (m_ppItems != nullptr) std::memcpy(ppItems, m_ppItems, sizeof(void*) * m_uiCapacity);
    delete[] m_ppItems;
    m_ppItems = ppItems;
    m_uiCapacity = uiCapacity;
    return true;
}

bool CPointerArray::Add(void* pItem) {
    // Step 0 gives capacities 1, 2, 4, 8; step 10 takes a full 16 to 26.
    uint32_t uiStep = m_uiGrowStep != 0 ? m_uiGrowStep : (m_uiCapacity != 0 ? m_uiCapacity : 1);
    if (m_ppItems == nullptr || m_uiCapacity == 0) {
        if (!Reserve(uiStep)) return false;
    } else if (m_uiCount == m_uiCapacity) {
        // Tested by subtraction because the 32-bit sum could wrap to a smaller capacity, which
        // Reserve would accept without growing.
        if (m_uiCapacity > UINT32_MAX - uiStep || !Reserve(m_uiCapacity + uiStep)) return false;
    }
    m_ppItems[m_uiCount++] = pItem;
    return true;
}

void* CPointerArray::GetAt(uint32_t uiIndex) const {
    if (uiIndex >= m_uiCount) return nullptr;
    return m_ppItems[uiIndex];
}

void CPointerArray::RemoveAt(uint32_t uiIndex) {
    if (uiIndex >= m_uiCount) return;
    // Taking index 1 out of 4 items moves 2 pointers; the last index moves none.
    std::memmove(m_ppItems + uiIndex, m_ppItems + uiIndex + 1,
                 sizeof(void*) * (m_uiCount - uiIndex - 1));
    m_ppItems[--m_uiCount] = nullptr;
}

void CPointerArray::RemoveAll() {
    if (m_ppItems != nullptr) std::memset(m_ppItems, 0, sizeof(void*) * m_uiCapacity);
    m_uiCount = 0;
}
