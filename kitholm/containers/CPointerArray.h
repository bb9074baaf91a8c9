#pragma once
// Growable array of untyped pointers. The array owns its item storage, never
// the objects the items point to. No lock: one owner, one thread.

#include <cstdint>

class CPointerArray {
public:
    // Empty, then Reserve(uiInitialCapacity). A grow step of 0 doubles the
    // capacity (at least one item) whenever the array is full.
    CPointerArray(uint32_t uiInitialCapacity, uint32_t uiGrowStep);
    ~CPointerArray();
    CPointerArray(const CPointerArray&) = delete;
    CPointerArray& operator=(const CPointerArray&) = delete;

    // Grows the storage to at least uiCapacity items, keeping every item. False
    // when no memory is left (nothing changes).
    bool Reserve(uint32_t uiCapacity);
    // Appends; false when the storage could not grow.
    bool Add(void* pItem);
    uint32_t GetCount() const { return m_uiCount; }
    uint32_t GetCapacity() const { return m_uiCapacity; }
    // The item, or null for an index of the count or more.
    void* GetAt(uint32_t uiIndex) const;
    // Removes one item; later items move down. An index of the count or more does nothing.
    void RemoveAt(uint32_t uiIndex);
    // Sets every item to null and the count to 0; the capacity stays.
    void RemoveAll();

private:
    uint32_t m_uiCapacity = 0;
    uint32_t m_uiGrowStep = 0;
    uint32_t m_uiCount = 0;
    void** m_ppItems = nullptr;
};
