#pragma once
// Numbered slots 1..N for objects (not owned). Slots are handed out in rising
// order and wrap to 1 after N, so a freed slot is normally not reused before
// the higher free ones.
//
// The 32-bit references that cross a library (a task's uiGUITaskID, a
// metadata-server request, a health-check user value) are slot numbers with
// the slot's generation in the upper 16 bits: the generation changes every
// time the slot is emptied, so an answer that names an old occupant resolves
// to nothing instead of to the slot's new object. References are never 0.
// Not thread-safe: the user-interface thread owns the list.

#include <cstddef>
#include <cstdint>
#include <vector>

class TFixedObjectList {
public:
    // ACapacity slots, at most 65,535 (references keep the slot in 16 bits).
    explicit TFixedObjectList(int32_t ACapacity);

    void Reset();
    // The slot number, or 0 when the list is full (or the object is null).
    int32_t Add(void* AObject);
    // Empties a slot; ignored outside 1..N.
    void Delete(int32_t ASlot);
    // The object in the slot; null outside 1..N.
    void* GetItem(int32_t ASlot) const;

    int32_t Capacity() const { return m_nCapacity; }
    int32_t Count() const { return m_nCount; }

    // Add, answering the slot's reference (0 when the list is full).
    uint32_t AddRef(void* AObject);
    // The reference of an occupied slot, 0 for an empty one or outside 1..N.
    uint32_t RefOf(int32_t ASlot) const;
    // The object the reference was made for, or null when its slot has been
    // emptied since (whatever occupies it now).
    void* Resolve(uint32_t ARef) const;
    // Empties the slot only when the reference is still current.
    void DeleteRef(uint32_t ARef);
    // The slot number inside a reference.
    static int32_t SlotOf(uint32_t ARef) { return static_cast<int32_t>(ARef & 0xFFFFu); }

private:
    void FindNextFree();

    int32_t m_nCapacity;
    std::vector<void*> m_Items;           // N + 1 entries; entry 0 unused
    std::vector<uint16_t> m_Generations;  // per slot, advanced when it is emptied
    int32_t m_nNextFree = 1;
    int32_t m_nCount = 0;
};
