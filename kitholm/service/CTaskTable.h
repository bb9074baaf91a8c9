#pragma once
// The slot table of an engine's task manager: up to MAX tasks addressed by a
// handle (index 1..MAX, sequence number). Every creation takes a new
// sequence number, so a handle never names a later task, not even in a slot
// reused while the table was full. The free slot searched next is the one
// after the last taken, wrapping round.
//
// TTask has GetTaskSeq() and GetTaskInfo() (the engine's task record); a
// slot (TSlot) is a raw or a shared pointer to it. The table takes no lock:
// the engine holds its table lock where program threads read along.

#include <cstdint>
#include <cstring>
#include <utility>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include "log/CLogger.h"

namespace kitholm {

template <class TTask, class TSlot, int MAX>
class CTaskTable {
public:
    enum { MAX_TASK_NUM = MAX };

    // The task the handle names; null for an index outside 1..MAX, an empty
    // slot or another sequence number.
    TTask* Find(int32_t nIndex, uint32_t uiSeq) const {
        if (nIndex < 1 || nIndex > MAX) return nullptr;
        TTask* pTask = Raw(m_slots[nIndex]);
        if (pTask == nullptr || pTask->GetTaskSeq() != uiSeq) return nullptr;
        return pTask;
    }
    // The slot itself (0..MAX), for walks and for handing a shared task out.
    TSlot& Slot(int32_t nIndex) { return m_slots[nIndex]; }
    TTask* At(int32_t nIndex) const { return Raw(m_slots[nIndex]); }

    // The handle the next task gets; false when every slot is taken.
    bool NextHandle(int32_t* pnIndex, uint32_t* puiSeq) const {
        if (m_nNextFreeIndex == 0) return false;
        *pnIndex = m_nNextFreeIndex;
        *puiSeq = m_uiNextTaskSeq;
        return true;
    }
    // Puts the task under the handle NextHandle gave, counts it and moves
    // on to the next sequence number and free slot.
    void Add(TSlot pTask) {
        m_slots[m_nNextFreeIndex] = std::move(pTask);
        ++m_nTaskCount;
        if (++m_uiNextTaskSeq == 0) m_uiNextTaskSeq = 1;
        FindNextFreeIndex();
    }
    // Empties the slot and gives what it held to the caller.
    TSlot Remove(int32_t nIndex) {
        TSlot pHeld = std::move(m_slots[nIndex]);
        m_slots[nIndex] = TSlot();
        --m_nTaskCount;
        if (m_nNextFreeIndex == 0) FindNextFreeIndex();
        return pHeld;
    }
    // Forgets the counters; the slots must be empty.
    void Reset() {
        m_nNextFreeIndex = 1;
        m_uiNextTaskSeq = 1;
        m_nTaskCount = 0;
    }

    // Copies one part of the record of the task `fnFind` gives for the handle,
    // under `lock`: 0, or nMissing after logging szMissing (a format taking
    // the index, the sequence number, the program's task number and the index
    // again) when there is no such task.
    template <class TInfo, class TPart, class FFind>
    static int CopyRecordPart(ACE_Thread_Mutex& lock, FFind&& fnFind, int32_t nIndex,
                              uint32_t uiSeq, uint32_t uiGUITaskID, TPart TInfo::*pPart,
                              TPart* pDest, const char* szMissing, int nMissing) {
        {
            ACE_Guard<ACE_Thread_Mutex> guard(lock);
            if (TTask* pTask = fnFind(nIndex, uiSeq)) {
                std::memcpy(pDest, &(pTask->GetTaskInfo().*pPart), sizeof(TPart));
                return 0;
            }
        }
        KH_LOG(LOG_LEVEL_ERR, szMissing, nIndex, uiSeq, uiGUITaskID, nIndex);
        return nMissing;
    }

    int32_t GetTaskCount() const { return m_nTaskCount; }
    int32_t GetNextFreeIndex() const { return m_nNextFreeIndex; }
    uint32_t GetNextTaskSeq() const { return m_uiNextTaskSeq; }

private:
    static TTask* Raw(const TSlot& slot) { return slot ? &*slot : nullptr; }
    void FindNextFreeIndex() {
        int nFrom = m_nNextFreeIndex + 1;
        for (int nPass = 0; nPass < 2; ++nPass) {
            for (int i = nFrom; i <= MAX; ++i) {
                if (!m_slots[i]) {
                    m_nNextFreeIndex = i;
                    return;
                }
            }
            nFrom = 1;
        }
        m_nNextFreeIndex = 0;
    }

    TSlot m_slots[MAX + 1] = {};
    int32_t m_nNextFreeIndex = 1;
    uint32_t m_uiNextTaskSeq = 1;
    int32_t m_nTaskCount = 0;
};

}  // namespace kitholm
