#pragma once
// One pool of equal-sized blocks with guard words, handed out first-in
// first-out. Created and released by CMemoryManager; New and Delete may be
// called from any thread of a locked pool.
//
// Layout on x86-64 (internal, never stored or sent): each slot starts with a
// 16-byte head (magic 0xABD7, state, type id, 32-bit free-list node index),
// followed by the data area (plain mode) or an 8-byte cell holding the block's
// ACE_Message_Block* (message-block mode), then the tail magic 0x9ABC. The
// message block's data buffer is block size + 4 bytes; its last 4 bytes hold
// the node index. The statistics keep the sizes of the original layout
// (block size + 16 plain, + 24 message-block) so callers size pools by them.

#include <cstdint>
#include <string>

#include <ace/Thread_Mutex.h>

#include "memory/CMemoryManager.h"

class ACE_Message_Block;

class CMemoryPool {
public:
    CMemoryPool();
    ~CMemoryPool();
    CMemoryPool(const CMemoryPool&) = delete;
    CMemoryPool& operator=(const CMemoryPool&) = delete;

    // Allocates every block (and message block) at once. `pStat` (may be null)
    // is the caller's record, which must outlive the pool; its counters are
    // zeroed. Returns 0, or -1 (no memory, no blocks, or a pool whose size
    // figure does not fit 32 bits); a failed pool holds nothing.
    int Create(const char* szName, uint32_t uiBlockCount, uint32_t uiBlockSize, uint16_t usTypeID,
               stMemPoolStat_t* pStat, bool bMsgBlockMode, bool bLocked);
    // A free block: the data area (plain) or the cell holding its message block.
    // Null when no block is free or the next one fails its guards (that block
    // is taken out of use for good).
    void* New();
    // Gives a block back: the data area (plain) or the message block itself.
    // -1 for a pointer that is not an in-use block of this pool (given back
    // twice, foreign, guard overwritten); the pool is then unchanged.
    int Delete(void* p);
    // Frees everything; also run by the destructor. No block may be in use.
    void Release();

    // Bytes one block counts in the statistics: block size + 24 or + 16.
    uint32_t GetBlockBytes() const { return m_uiBlockBytes; }
    const stMemPoolStat_t* GetStat() const { return m_pStat; }
    // A consistent copy of the statistics.
    stMemPoolStat_t GetStatSnapshot() const;
    const char* GetName() const { return m_strName.c_str(); }

private:
    struct stSlotHead_t {
        uint32_t uiMagic;
        uint16_t usState;
        uint16_t usTypeID;
        uint32_t uiNode;  // free-list node index, 1-based
        uint32_t uiPad;
    };
    struct stFreeNode_t {
        uint32_t uiNext;   // node index, 0 = end
        uint32_t uiBlock;  // block index, 0-based
    };

    // The pool's lock for one scope; no lock for an unlocked pool.
    class SGuard {
    public:
        explicit SGuard(ACE_Thread_Mutex* pLock);
        ~SGuard();
        SGuard(const SGuard&) = delete;
        SGuard& operator=(const SGuard&) = delete;

    private:
        ACE_Thread_Mutex* m_pLock;
    };

    char* SlotAt(uint32_t uiBlock) const;
    char* TailAt(uint32_t uiBlock) const;
    char* BufferAt(uint32_t uiBlock) const;
    ACE_Message_Block* MsgBlockAt(uint32_t uiBlock) const;
    void AppendFree(uint32_t uiNode);
    // Index of the block `p` names, or -1 when it is no block of this pool.
    int64_t BlockIndexOf(const void* p) const;
    bool SlotIntact(uint32_t uiBlock) const;

    ACE_Thread_Mutex* m_pLock = nullptr;
    uint32_t m_uiFreeHead = 0;
    uint32_t m_uiFreeTail = 0;
    stFreeNode_t* m_pNodes = nullptr;  // m_pNodes[i - 1] is node i
    char* m_pBlockMemory = nullptr;
    char* m_pBufferMemory = nullptr;
    ACE_Message_Block* m_pMsgBlocks = nullptr;
    uint32_t m_uiMsgBlocksBuilt = 0;
    size_t m_nSlotStride = 0;
    size_t m_nBufferStride = 0;
    uint32_t m_uiBlockSize = 0;
    uint32_t m_uiBlockCount = 0;
    uint32_t m_uiBlockBytes = 0;
    uint8_t m_byMsgBlockMode = 0;
    uint8_t m_byLocked = 1;
    stMemPoolStat_t m_stOwnStat{};
    stMemPoolStat_t* m_pStat = &m_stOwnStat;
    std::string m_strName;
};
