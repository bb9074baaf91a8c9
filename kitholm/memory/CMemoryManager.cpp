/*
 * Maps small integer ids to fixed-block pools and forwards each allocation or release to the pool
 * that the id names. An id is the slot index plus one, so 0 never names a pool. Slots are filled
 * and emptied under m_lock, while New and Delete load the slot atomically and take that lock only
 * to record a bad id. Two atomic totals follow the pools: creating and releasing pools moves the
 * total size, handing blocks out and taking them back moves the bytes in use. A loaded pool
 * pointer is used without the lock, so a pool must be out of use before it is released.
 */
#include "memory/CMemoryManager.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <new>

#include <ace/Guard_T.h>

#include "memory/CMemoryPool.h"

namespace {

enum { OPERATION_NEW = 1, OPERATION_DELETE = 2 };

}  // namespace

void* MemPoolNew(int nPoolID) {
    // Ids of 0 or less stop here and leave no bad-request record; an id above 200 goes on and is
    // recorded by New.
    if (nPoolID <= 0) return nullptr;
    return CMemoryManager::Instance()->New(nPoolID);
}

void MemPoolDelete(void* p, int nPoolID) {
    if (p == nullptr) return;
    CMemoryManager::Instance()->Delete(p, nPoolID);
}

void MemPoolDump(std::ostream& out) {
    CMemoryManager::Instance()->Dump(out);
}

CMemoryManager* CMemoryManager::Instance() {
    // Never destroyed: blocks may be given back during static destruction.
    static CMemoryManager* s_pInstance = new CMemoryManager();
    return s_pInstance;
}

CMemoryManager::CMemoryManager() {
    for (auto& slot : m_apPools) slot.store(nullptr);
}

// Takes the lowest empty slot, so ids of released pools are used again. With slots 0 and 1 taken,
// the new pool lands in slot 2 and gets id 3.
int CMemoryManager::CreatePool(const char* szName, uint32_t uiBlockCount, uint32_t uiBlockSize,
                               stMemPoolStat_t* pStat, bool bMsgBlockMode, bool bLocked) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    int nSlot = -1;
    for (int i = 0; i < MAX_POOL_NUM; ++i) {
        if (m_apPools[i].load() == nullptr) {
            nSlot = i;
            break;
        }
    }
    if (nSlot < 0) return -2;
    CMemoryPool* pPool = new (std::nothrow) CMemoryPool();
    if (pPool == nullptr) return -1;
    // The id is also written into the head of each block as its type id, which the pool's checks
    // require to lie within 1..200.
    if (pPool->Create(szName, uiBlockCount, uiBlockSize, static_cast<uint16_t>(nSlot + 1), pStat,
                      bMsgBlockMode, bLocked) != 0) {
        delete pPool;
        return -1;
    }
    m_ullTotalSize += pPool->GetStat()->PoolAllSize;
    // The slot is filled last, so New and Delete cannot reach a pool whose blocks are still being
    // built.
    m_apPools[nSlot].store(pPool);
    return nSlot + 1;
}

void CMemoryManager::ReleasePool(int nPoolID) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    if (nPoolID < 1 || nPoolID > MAX_POOL_NUM) return;
    // Once the slot is empty, further calls with this id count as bad requests. The statistics are
    // read before the delete because they may live inside the pool object.
    CMemoryPool* pPool = m_apPools[nPoolID - 1].exchange(nullptr);
    if (pPool == nullptr) return;
    m_ullTotalSize -= pPool->GetStat()->PoolAllSize;
    // Blocks still handed out no longer count once their pool is gone.
    m_ullTotalInUse -= pPool->GetStat()->PoolCurrentSize;
    delete pPool;
}

void CMemoryManager::ReleaseAllPools() {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    // Deleting null does nothing, so empty slots need no check. With every pool gone the totals
    // are simply set to 0.
    for (auto& slot : m_apPools) delete slot.exchange(nullptr);
    m_stBadRequest = stBadRequest_t{0, 0, 0};
    m_ullTotalSize = 0;
    m_ullTotalInUse = 0;
}

// Keeps only the latest bad request. It takes m_lock, which is not recursive, so a caller must not
// hold it already.
void CMemoryManager::RecordBadRequest(int nPoolID, int nOperation) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    m_stBadRequest = stBadRequest_t{1, nPoolID, nOperation};
}

void* CMemoryManager::New(int nPoolID) {
    CMemoryPool* pPool =
        (nPoolID >= 1 && nPoolID <= MAX_POOL_NUM) ? m_apPools[nPoolID - 1].load() : nullptr;
    if (pPool == nullptr) {
        RecordBadRequest(nPoolID, OPERATION_NEW);
        return nullptr;
    }
    void* p = pPool->New();
    // Added only for a block really handed out, and after the pool has let go of its own lock, so
    // the total can trail the pool's figures for a moment.
    if (p != nullptr) m_ullTotalInUse += pPool->GetBlockBytes();
    return p;
}

void CMemoryManager::Delete(void* p, int nPoolID) {
    CMemoryPool* pPool =
        (nPoolID >= 1 && nPoolID <= MAX_POOL_NUM) ? m_apPools[nPoolID - 1].load() : nullptr;
    if (pPool == nullptr) {
        RecordBadRequest(nPoolID, OPERATION_DELETE);
        return;
    }
    // A refused pointer, such as one given back twice, leaves the total as it was.
    if (pPool->Delete(p) == 0) m_ullTotalInUse -= pPool->GetBlockBytes();
}

// The pointer leads to the live counters, which other threads may be changing; Dump uses
// GetStatSnapshot instead to get a copy made under the pool's lock.
const stMemPoolStat_t* CMemoryManager::GetPoolStat(int nPoolID) const {
    if (nPoolID < 1 || nPoolID > MAX_POOL_NUM) return nullptr;
    CMemoryPool* pPool = m_apPools[nPoolID - 1].load();
    return pPool != nullptr ? pPool->GetStat() : nullptr;
}

uint64_t CMemoryManager::GetTotalSize() const {
    return m_ullTotalSize.load();
}

uint64_t CMemoryManager::GetTotalInUse() const {
    return m_ullTotalInUse.load();
}

CMemoryManager::stBadRequest_t CMemoryManager::GetLastBadRequest() const {
    ACE_Guard<ACE_Thread_Mutex> guard(m_lock);
    return m_stBadRequest;
}

// Must not overlap with the release of a pool, since no manager lock is held while the pool
// pointers are used. Each pool is copied at its own moment, so the figures of different pools and
// the totals at the end need not agree exactly while threads are working.
void CMemoryManager::Dump(std::ostream& out) {
    char szLine[512];
    out << "\n======================= Memory Manager Dump info start============================";
    for (int i = 0; i < MAX_POOL_NUM; ++i) {
        CMemoryPool* pPool = m_apPools[i].load();
        if (pPool == nullptr) continue;
        stMemPoolStat_t s = pPool->GetStatSnapshot();
        const char* szName = pPool->GetName();
        // The number printed is the slot index, one less than the pool id: the pool with id 1
        // appears as 0.
        std::snprintf(szLine, sizeof(szLine), "\n[Pool %s=%d] Detail Infomation start:", szName, i);
        out << szLine;
        std::snprintf(szLine, sizeof(szLine),
                      "\nNewFail %d: HeadFail(ABR) %d, TypeIDFail(ABR) %d, FlagFail(redelete) %d, "
                      "TailFail(ABR) %d",
                      static_cast<int>(s.NewFail), static_cast<int>(s.NewHeadFail),
                      static_cast<int>(s.NewTypeIDFail), static_cast<int>(s.NewFlagFail),
                      static_cast<int>(s.NewTailFail));
        out << szLine;
        std::snprintf(szLine, sizeof(szLine),
                      "\nDelFail %d: HeadFail(ABR) %d, TypeIDFail(ABR) %d, FlagFail %d, "
                      "TailFail(ABR) %d",
                      static_cast<int>(s.DelFail), static_cast<int>(s.DelHeadFail),
                      static_cast<int>(s.DelTypeIDFail), static_cast<int>(s.DelFlagFail),
                      static_cast<int>(s.DelTailFail));
        out << szLine;
        std::snprintf(szLine, sizeof(szLine),
                      "\nNewSuccess %d, NewFullFail %d, NewFullMax %d, DelSuccess %d, "
                      "PoolAllSize %dbyte, PoolCurrentSize %dbyte",
                      static_cast<int>(s.NewSuccess), static_cast<int>(s.NewFullFail),
                      static_cast<int>(s.NewFullMax), static_cast<int>(s.DelSuccess),
                      static_cast<int>(s.PoolAllSize), static_cast<int>(s.PoolCurrentSize));
        out << szLine;
        std::snprintf(szLine, sizeof(szLine), "\n[Pool %s=%d] Detail Infomation End.", szName, i);
        out << szLine;
    }
    std::snprintf(szLine, sizeof(szLine),
                  "\nAllMemorySize: %" PRIu64 ", AllMemoryOccupyed: %" PRIu64, GetTotalSize(),
                  GetTotalInUse());
    out << szLine;
    out << "\n======================= Memory Manager Dump info End============================";
}
