/*
 * Keeps object pointers in numbered slots and makes references that stop resolving once their slot
 * is emptied. Add takes the slot already chosen in m_nNextFree and then searches for the next one;
 * 0 there means that no slot is free. Delete and Reset advance the generation of an occupied slot,
 * and Resolve compares it with the one inside the reference.
 */
#include "quaverly/engineclient/TFixedObjectList.h"

namespace {

int32_t ClampCapacity(int32_t ACapacity) {
    if (ACapacity < 0) return 0;
    return ACapacity > 0xFFFF ? 0xFFFF : ACapacity;
}

}  // namespace

// m_nCapacity is declared before the vectors, so it is already clamped when their sizes are
// computed.
TFixedObjectList::TFixedObjectList(int32_t ACapacity)
    : m_nCapacity(ClampCapacity(ACapacity)),
      m_Items(static_cast<size_t>(m_nCapacity) + 1, nullptr),
      m_Generations(static_cast<size_t>(m_nCapacity) + 1, 0) {}

void TFixedObjectList::Reset() {
    for (int32_t i = 1; i <= m_nCapacity; ++i) {
        // Generations are advanced, not zeroed, so references from before the reset do not match
        // new occupants.
        if (m_Items[i] != nullptr) ++m_Generations[i];
        m_Items[i] = nullptr;
    }
    m_nNextFree = 1;
    m_nCount = 0;
}

// The search starts after the current slot and wraps once. With three slots, slot 3 just filled
// and slot 1 free, it steps to 4, wraps and settles on 1.
void TFixedObjectList::FindNextFree() {
    if (m_nCapacity == 0) {
        m_nNextFree = 0;
        return;
    }
    int32_t nSlot = m_nNextFree;
    bool bWrapped = false;
    for (;;) {
        ++nSlot;
        if (nSlot > m_nCapacity) {
            if (bWrapped) {
                m_nNextFree = 0;
                return;
            }
            bWrapped = true;
            nSlot = 1;
        }
        if (m_Items[nSlot] == nullptr) {
            m_nNextFree = nSlot;
            return;
        }
    }
}

int32_t TFixedObjectList::Add(void* AObject) {
    // A null object would leave its slot looking free while counted.
    if (AObject == nullptr || m_nCount >= m_nCapacity) return 0;
    if (m_nNextFree == 0) {
        FindNextFree();
        if (m_nNextFree == 0) return 0;
    }
    int32_t nSlot = m_nNextFree;
    m_Items[nSlot] = AObject;
    ++m_nCount;
    FindNextFree();
    return nSlot;
}

void TFixedObjectList::Delete(int32_t ASlot) {
    if (ASlot < 1 || ASlot > m_nCapacity) return;
    if (m_Items[ASlot] != nullptr) {
        --m_nCount;
        ++m_Generations[ASlot];
    }
    m_Items[ASlot] = nullptr;
    // Only a full list takes the freed slot as its next one; otherwise the slot already chosen
    // stands and this one waits its turn.
    if (m_nNextFree == 0) m_nNextFree = ASlot;
}

void* TFixedObjectList::GetItem(int32_t ASlot) const {
    if (ASlot < 1 || ASlot > m_nCapacity) return nullptr;
    return m_Items[ASlot];
}

uint32_t TFixedObjectList::AddRef(void* AObject) {
    return RefOf(Add(AObject));
}

uint32_t TFixedObjectList::RefOf(int32_t ASlot) const {
    if (GetItem(ASlot) == nullptr) return 0;
    // Slot 5 in generation 2 gives 0x00020005. The slot is at least 1, so the result cannot be 0
    // even in generation 0.
    return (static_cast<uint32_t>(m_Generations[ASlot]) << 16) | static_cast<uint32_t>(ASlot);
}

void* TFixedObjectList::Resolve(uint32_t ARef) const {
    int32_t nSlot = SlotOf(ARef);
    if (ARef == 0 || RefOf(nSlot) != ARef) return nullptr;
    return m_Items[nSlot];
}

void TFixedObjectList::DeleteRef(uint32_t ARef) {
    if (Resolve(ARef) != nullptr) Delete(SlotOf(ARef));
}
