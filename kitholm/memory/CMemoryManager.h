#pragma once
// Fixed-block pools for the records the engine threads pass to each other.
// One manager per engine library, up to 200 pools, ids 1..200.
//
// Message-block mode: each block is an ACE_Message_Block whose data buffer has
// the block size (+ room for the pool's own bookkeeping). MemPoolNew returns
// the cell that holds the block's ACE_Message_Block*; callers read it with
// `*static_cast<ACE_Message_Block**>(p)` and give the message block itself
// back to MemPoolDelete. Plain mode: MemPoolNew returns the data area.

#include <atomic>
#include <cstdint>
#include <ostream>

#include <ace/Thread_Mutex.h>

class CMemoryPool;

struct stMemPoolStat_t {
    uint32_t NewHeadFail;
    uint32_t NewTypeIDFail;
    uint32_t NewTailFail;
    uint32_t NewFlagFail;
    uint32_t NewFullFail;
    uint32_t NewFullStreak;
    uint32_t NewFail;
    uint32_t DelHeadFail;
    uint32_t DelTypeIDFail;
    uint32_t DelTailFail;
    uint32_t DelFlagFail;
    uint32_t DelFail;
    uint32_t NewSuccess;
    uint32_t DelSuccess;
    uint32_t NewFullMax;
    uint32_t PoolAllSize;
    uint32_t PoolCurrentSize;
};
static_assert(sizeof(stMemPoolStat_t) == 68, "17 counters");

// null for an id of 0 or less, or one that names no pool (recorded as a bad
// request), or when the pool has no good free block. Any thread.
void* MemPoolNew(int nPoolID);
// Does nothing for null. A pointer that is no in-use block of the pool is
// refused and counted (DelFail). Any thread.
void MemPoolDelete(void* p, int nPoolID);
// Writes the manager's report to `out`.
void MemPoolDump(std::ostream& out);

class CMemoryManager {
public:
    enum { MAX_POOL_NUM = 200 };

    static CMemoryManager* Instance();

    // Returns the pool id (1..200), -2 when all slots are taken, -1 on failure.
    // `pStat` (may be null) must outlive the pool. Creating and releasing pools
    // happens while no other thread uses the pools (service start and clean-up).
    int CreatePool(const char* szName, uint32_t uiBlockCount, uint32_t uiBlockSize,
                   stMemPoolStat_t* pStat, bool bMsgBlockMode, bool bLocked);
    void ReleasePool(int nPoolID);
    void ReleaseAllPools();
    void* New(int nPoolID);
    void Delete(void* p, int nPoolID);
    void Dump(std::ostream& out);

    // Inspection (tests and the report).
    const stMemPoolStat_t* GetPoolStat(int nPoolID) const;
    uint64_t GetTotalSize() const;
    uint64_t GetTotalInUse() const;
    struct stBadRequest_t {
        int32_t nFlag;
        int32_t nPoolID;
        int32_t nOperation;  // 1 New, 2 Delete
    };
    stBadRequest_t GetLastBadRequest() const;

private:
    CMemoryManager();
    void RecordBadRequest(int nPoolID, int nOperation);

    std::atomic<CMemoryPool*> m_apPools[MAX_POOL_NUM];
    mutable ACE_Thread_Mutex m_lock;  // slot changes and the bad-request record
    stBadRequest_t m_stBadRequest{0, 0, 0};
    std::atomic<uint64_t> m_ullTotalSize{0};
    std::atomic<uint64_t> m_ullTotalInUse{0};
};
