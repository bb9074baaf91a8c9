#pragma once
// The identity table of an engine's logic connections: slots 1..N (slot 0 is
// never used) hold connections, each named by (ID = slot, sequence number).
// The sequence counter advances with every new connection, so a freed slot
// never comes back under a pair it had before and a completion still
// carrying the old pair cannot reach the new connection.
//
// Only the table and its counters; logging and ownership stay with the
// engine's connection manager. One thread only (the process thread).

#include <cstddef>
#include <cstdint>

namespace kitholm {

template <class T, int32_t N>
class CConnectionTable {
public:
    CConnectionTable() { Reset(); }

    // Counters back to start: next ID 1, next sequence 1, count 0. The slots
    // are left as they are.
    void Reset() {
        m_nNextFreeID = 1;
        m_uiNextConnSeq = 1;
        m_nConnCount = 0;
    }

    // The identity the next new connection takes; ID 0 when the table is full.
    int32_t NextFreeID() const { return m_nNextFreeID; }
    uint32_t NextConnSeq() const { return m_uiNextConnSeq; }
    int32_t Count() const { return m_nConnCount; }
    bool IsFull() const { return m_nNextFreeID == 0; }

    // The connection in slot `nID` (null when empty or out of range).
    T* At(int32_t nID) const { return IsValidID(nID) ? m_pConnection[nID] : nullptr; }
    static bool IsValidID(int32_t nID) { return nID >= 1 && nID <= N; }

    // Puts a new connection under (NextFreeID(), NextConnSeq()) and moves
    // both counters on. -1 when the table is full.
    int AddNew(T* pConn) {
        if (m_nNextFreeID == 0 || pConn == nullptr) return -1;
        m_pConnection[m_nNextFreeID] = pConn;
        ++m_nConnCount;
        if (++m_uiNextConnSeq == 0) m_uiNextConnSeq = 1;
        FindNextFreeID();
        return 0;
    }
    // Puts a connection back under an identity it had (an empty slot); the
    // counters stay, except that a next free ID naming this slot moves on.
    int AddAt(int32_t nID, T* pConn) {
        if (!IsValidID(nID) || m_pConnection[nID] != nullptr || pConn == nullptr) return -1;
        m_pConnection[nID] = pConn;
        ++m_nConnCount;
        if (m_nNextFreeID == nID) FindNextFreeID();
        return 0;
    }
    // Empties slot `nID` and returns what it held.
    T* Remove(int32_t nID) {
        if (!IsValidID(nID) || m_pConnection[nID] == nullptr) return nullptr;
        T* pConn = m_pConnection[nID];
        m_pConnection[nID] = nullptr;
        --m_nConnCount;
        if (m_nNextFreeID == 0) FindNextFreeID();
        return pConn;
    }

    // The free-slot search: after the current next ID up to N, then once from
    // 1; none free makes the next ID 0.
    void FindNextFreeID() {
        const int32_t nStart = m_nNextFreeID;
        for (int32_t i = nStart + 1; i <= N; ++i) {
            if (m_pConnection[i] == nullptr) {
                m_nNextFreeID = i;
                return;
            }
        }
        for (int32_t i = 1; i <= N; ++i) {
            if (m_pConnection[i] == nullptr) {
                m_nNextFreeID = i;
                return;
            }
        }
        m_nNextFreeID = 0;
    }

private:
    int32_t m_nNextFreeID = 1;
    uint32_t m_uiNextConnSeq = 1;
    int32_t m_nConnCount = 0;
    T* m_pConnection[N + 1] = {};
};

}  // namespace kitholm
