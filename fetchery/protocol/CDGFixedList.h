#pragma once

#include <cstdint>

// Storage of a fixed-capacity list.
template <typename T, uint32_t N>
class CDGFixedList {
public:
    static const uint32_t CAPACITY = N;
    // The next free element, or null when full.
    T* AddItem() {
        if (m_uiCount >= N) return nullptr;
        m_aItems[m_uiCount] = T();
        return &m_aItems[m_uiCount++];
    }
    // The element, or null unless the index is below the capacity.
    T* GetItem(uint32_t uiIndex) { return uiIndex < N ? &m_aItems[uiIndex] : nullptr; }
    const T* GetItem(uint32_t uiIndex) const { return uiIndex < N ? &m_aItems[uiIndex] : nullptr; }
    uint32_t GetCount() const { return m_uiCount; }
    bool IsEmpty() const { return m_uiCount == 0; }
    void Clear() {
        m_uiCount = 0;
        for (uint32_t i = 0; i < N; ++i) m_aItems[i] = T();
    }

protected:
    uint32_t m_uiCount = 0;
    T m_aItems[N];
};
