/*
 * Carves one zeroed allocation into equal slots and hands them out from a first-in, first-out free
 * list. A slot is a head, then the data (or, in message-block mode, a pointer to an
 * ACE_Message_Block whose buffer lies in a second allocation), then a tail word. Create builds the
 * slots and links them; New takes the first node and Delete appends it at the end, both checking
 * the guard values, state and links first. The list lives in a separate node array, so a write
 * past a block does not reach it directly. Release undoes a complete or a half-finished Create.
 */
#include "memory/CMemoryPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <ace/Message_Block.h>

namespace {

constexpr uint32_t kHeadMagic = 0xABD7;
constexpr uint32_t kTailMagic = 0x9ABC;
constexpr uint16_t kStateFree = 1;
constexpr uint16_t kStateInUse = 2;
constexpr uint16_t kMaxTypeID = 200;
constexpr size_t kHeadSize = 16;
// In message-block mode the slot carries just this pointer, whatever the block size.
constexpr size_t kCellSize = sizeof(ACE_Message_Block*);
constexpr size_t kNameMax = 256;
// The sizes the statistics report per block, from the original 32-bit layout.
constexpr uint64_t kMsgBlockBytesExtra = 24;
constexpr uint64_t kPlainBytesExtra = 16;

// Rounds up to a multiple of 16: 28 gives 43 with the low four bits cleared, 32; a multiple such
// as 32 stays as it is.
constexpr size_t RoundUp16(size_t n) {
    return (n + 15) & ~static_cast<size_t>(15);
}

// Copied byte by byte because the word may be unaligned: the tail of a plain block of 5 bytes
// starts at offset 21 of its slot.
uint32_t Load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void Store32(char* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

}  // namespace

CMemoryPool::CMemoryPool() = default;

CMemoryPool::~CMemoryPool() {
    Release();
}

// A pool created without locking has a null lock, and the guard then does nothing; such a pool
// relies on its callers not to use it from two threads at once.
CMemoryPool::SGuard::SGuard(ACE_Thread_Mutex* pLock) : m_pLock(pLock) {
    if (m_pLock != nullptr) m_pLock->acquire();
}

CMemoryPool::SGuard::~SGuard() {
    if (m_pLock != nullptr) m_pLock->release();
}

char* CMemoryPool::SlotAt(uint32_t uiBlock) const {
    // Widened before the multiplication, so that a large pool's offset is not computed in 32 bits.
    return m_pBlockMemory + static_cast<size_t>(uiBlock) * m_nSlotStride;
}

// The tail follows the data directly, before any padding, so that even a one-byte overrun changes
// it. A plain block of 100 bytes has its tail at 16 + 100 = 116, in a slot of 120 rounded up to
// 128 bytes.
char* CMemoryPool::TailAt(uint32_t uiBlock) const {
    return SlotAt(uiBlock) + kHeadSize + (m_byMsgBlockMode ? kCellSize : m_uiBlockSize);
}

char* CMemoryPool::BufferAt(uint32_t uiBlock) const {
    return m_pBufferMemory + static_cast<size_t>(uiBlock) * m_nBufferStride;
}

ACE_Message_Block* CMemoryPool::MsgBlockAt(uint32_t uiBlock) const {
    return m_pMsgBlocks + uiBlock;
}

// Drops whatever the pool held before, even if the new request is then refused. Any failure after
// that leaves the pool empty, as Release does, and returns -1. No other thread may use the pool
// meanwhile.
int CMemoryPool::Create(const char* szName, uint32_t uiBlockCount, uint32_t uiBlockSize,
                        uint16_t usTypeID, stMemPoolStat_t* pStat, bool bMsgBlockMode,
                        bool bLocked) {
    Release();
    uint64_t ullBlockBytes = static_cast<uint64_t>(uiBlockSize) +
                             (bMsgBlockMode ? kMsgBlockBytesExtra : kPlainBytesExtra);
    // The reported size, not the memory really taken: 1,000 message blocks of 100 bytes count as
    // 124 * 1,000 = 124,000 bytes.
    uint64_t ullAllSize = ullBlockBytes * uiBlockCount;
    // The figures are 32-bit counters; a pool they cannot describe is refused.
    if (uiBlockCount == 0 || ullAllSize > UINT32_MAX) return -1;

    m_byMsgBlockMode = bMsgBlockMode ? 1 : 0;
    m_byLocked = bLocked ? 1 : 0;
    m_uiBlockSize = uiBlockSize;
    m_uiBlockCount = uiBlockCount;
    m_uiBlockBytes = static_cast<uint32_t>(ullBlockBytes);
    m_strName = szName != nullptr ? std::string(szName, strnlen(szName, kNameMax)) : std::string();
    m_pStat = pStat != nullptr ? pStat : &m_stOwnStat;
    // The caller's record is zeroed here, so figures from an earlier pool do not carry over.
    std::memset(m_pStat, 0, sizeof(*m_pStat));

    if (bLocked) {
        m_pLock = new (std::nothrow) ACE_Thread_Mutex;
        if (m_pLock == nullptr) {
            Release();
            return -1;
        }
    }

    // Data areas and message-block buffers start on 16-byte boundaries, as
    // heap blocks would, because callers overlay records on them.
    m_nSlotStride = bMsgBlockMode ? RoundUp16(kHeadSize + kCellSize + sizeof(uint32_t))
                                  : RoundUp16(kHeadSize + uiBlockSize + sizeof(uint32_t));
    m_pBlockMemory = static_cast<char*>(std::calloc(uiBlockCount, m_nSlotStride));
    m_pNodes = static_cast<stFreeNode_t*>(std::calloc(uiBlockCount, sizeof(stFreeNode_t)));
    if (m_pBlockMemory == nullptr || m_pNodes == nullptr) {
        Release();
        return -1;
    }
    if (bMsgBlockMode) {
        // The extra word behind the data holds the node number that SlotIntact compares. A block
        // of 100 bytes needs 104, rounded up to 112.
        m_nBufferStride = RoundUp16(static_cast<size_t>(uiBlockSize) + sizeof(uint32_t));
        m_pBufferMemory = static_cast<char*>(std::calloc(uiBlockCount, m_nBufferStride));
        // Raw memory only; the message blocks are constructed one by one in the loop below, and
        // m_uiMsgBlocksBuilt records how many exist.
        m_pMsgBlocks = static_cast<ACE_Message_Block*>(
            ::operator new(sizeof(ACE_Message_Block) * uiBlockCount, std::nothrow));
        if (m_pBufferMemory == nullptr || m_pMsgBlocks == nullptr) {
            Release();
            return -1;
        }
    }

    for (uint32_t i = 0; i < uiBlockCount; ++i) {
        // Nodes are numbered from 1 so that 0 can mean "none" in the list links, head and tail.
        uint32_t uiNode = i + 1;
        m_pNodes[i].uiNext = 0;
        m_pNodes[i].uiBlock = i;
        stSlotHead_t head{kHeadMagic, kStateFree, usTypeID, uiNode, 0};
        std::memcpy(SlotAt(i), &head, sizeof(head));
        Store32(TailAt(i), kTailMagic);
        if (bMsgBlockMode) {
            char* pBuffer = BufferAt(i);
            // The buffer is ours; the message block only refers to it.
            ACE_Message_Block* pBlock =
                new (MsgBlockAt(i)) ACE_Message_Block(pBuffer, uiBlockSize + sizeof(uint32_t));
            // Counted before the check, because the message block is already constructed and
            // Release must destroy it even when its data block is missing.
            ++m_uiMsgBlocksBuilt;
            if (pBlock->data_block() == nullptr) {
                Release();
                return -1;
            }
            Store32(pBuffer + uiBlockSize, uiNode);
            std::memcpy(SlotAt(i) + kHeadSize, &pBlock, sizeof(pBlock));
        }
        AppendFree(uiNode);
    }

    m_pStat->PoolAllSize = static_cast<uint32_t>(ullAllSize);
    return 0;
}

// Freed blocks go to the end, which puts off their reuse: with 1, 2, 3 free, New takes 1, and
// giving it back leaves 2, 3, 1. Once the pool is in use, the caller holds the pool lock.
void CMemoryPool::AppendFree(uint32_t uiNode) {
    m_pNodes[uiNode - 1].uiNext = 0;
    if (m_uiFreeTail == 0) {
        m_uiFreeHead = uiNode;
    } else {
        m_pNodes[m_uiFreeTail - 1].uiNext = uiNode;
    }
    m_uiFreeTail = uiNode;
}

bool CMemoryPool::SlotIntact(uint32_t uiBlock) const {
    // Beyond the guards, the slot must still point at its own node and, in
    // message-block mode, at its own message block, whose buffer's last word
    // a caller writing past its block would have changed.
    stSlotHead_t head;
    std::memcpy(&head, SlotAt(uiBlock), sizeof(head));
    if (head.uiNode != uiBlock + 1) return false;
    if (m_byMsgBlockMode) {
        ACE_Message_Block* pCell = nullptr;
        std::memcpy(&pCell, SlotAt(uiBlock) + kHeadSize, sizeof(pCell));
        if (pCell != MsgBlockAt(uiBlock)) return false;
        if (Load32(BufferAt(uiBlock) + m_uiBlockSize) != uiBlock + 1) return false;
    }
    return true;
}

void* CMemoryPool::New() {
    if (m_pBlockMemory == nullptr) return nullptr;
    SGuard guard(m_pLock);
    stMemPoolStat_t& stat = *m_pStat;
    if (m_uiFreeHead == 0) {
        ++stat.NewFail;
        ++stat.NewFullFail;
        ++stat.NewFullStreak;
        // The streak counts requests refused for want of a free block since the last successful
        // Delete, and NewFullMax keeps the longest. Three refusals, a Delete and two more refusals
        // leave the streak at 2 and the maximum at 3.
        if (stat.NewFullStreak > stat.NewFullMax) stat.NewFullMax = stat.NewFullStreak;
        return nullptr;
    }
    uint32_t uiNode = m_uiFreeHead;
    // The node is unlinked before its block is checked. A block that fails is not put back, so the
    // next call goes on to the following one instead of meeting the same damage again.
    m_uiFreeHead = m_pNodes[uiNode - 1].uiNext;
    if (m_uiFreeHead == 0) m_uiFreeTail = 0;
    m_pNodes[uiNode - 1].uiNext = 0;
    uint32_t uiBlock = m_pNodes[uiNode - 1].uiBlock;

    char* pSlot = SlotAt(uiBlock);
    stSlotHead_t head;
    std::memcpy(&head, pSlot, sizeof(head));
    bool bOk = false;
    if (head.uiMagic != kHeadMagic) {
        ++stat.NewHeadFail;
    } else if (head.usTypeID == 0 || head.usTypeID > kMaxTypeID) {
        ++stat.NewTypeIDFail;
    } else if (Load32(TailAt(uiBlock)) != kTailMagic || head.usState != kStateFree ||
               !SlotIntact(uiBlock)) {
        // counted in NewFail only
    } else {
        bOk = true;
    }
    if (!bOk) {
        ++stat.NewFail;
        return nullptr;
    }

    if (m_byMsgBlockMode) {
        char* pBuffer = BufferAt(uiBlock);
        // Only the first four bytes are cleared, or fewer for a smaller block; the rest of the
        // buffer keeps what its last user wrote. Plain blocks are cleared in full.
        std::memset(pBuffer, 0,
                    sizeof(uint32_t) <= m_uiBlockSize ? sizeof(uint32_t) : m_uiBlockSize);
        // Puts the read and write pointers back to the start of the buffer, where the last user
        // may have moved them.
        MsgBlockAt(uiBlock)->reset();
    } else {
        std::memset(pSlot + kHeadSize, 0, m_uiBlockSize);
    }
    head.usState = kStateInUse;
    std::memcpy(pSlot, &head, sizeof(head));
    ++stat.NewSuccess;
    stat.PoolCurrentSize += m_uiBlockBytes;
    // The same offset serves both modes: it is the data area of a plain block, or the cell holding
    // the message block pointer.
    return pSlot + kHeadSize;
}

// Turns a pointer from a caller into a block index, or -1 unless it is exactly the start of a
// block. With a stride of 128, an offset of 256 gives block 2, while 264 leaves a remainder of 8
// and is refused.
int64_t CMemoryPool::BlockIndexOf(const void* p) const {
    // Only the address is examined: a foreign pointer is never read.
    uintptr_t uAddr = reinterpret_cast<uintptr_t>(p);
    uintptr_t uBase = 0;
    size_t nStride = 0;
    if (m_byMsgBlockMode) {
        uBase = reinterpret_cast<uintptr_t>(m_pMsgBlocks);
        nStride = sizeof(ACE_Message_Block);
    } else {
        // Without slot memory the stride would be 0 and the remainder below undefined, so Delete
        // tests m_pBlockMemory before it calls here.
        uBase = reinterpret_cast<uintptr_t>(m_pBlockMemory) + kHeadSize;
        nStride = m_nSlotStride;
    }
    if (uBase == 0 || uAddr < uBase) return -1;
    uintptr_t uOffset = uAddr - uBase;
    if (uOffset % nStride != 0 || uOffset / nStride >= m_uiBlockCount) return -1;
    return static_cast<int64_t>(uOffset / nStride);
}

// Expects the data pointer in plain mode, but the message block itself, not the cell New returned,
// in message-block mode.
int CMemoryPool::Delete(void* p) {
    if (p == nullptr || m_pBlockMemory == nullptr) return -1;
    // Needs no lock: it reads only addresses and sizes that stay fixed from Create to Release.
    int64_t nBlock = BlockIndexOf(p);
    SGuard guard(m_pLock);
    stMemPoolStat_t& stat = *m_pStat;
    bool bOk = false;
    uint32_t uiBlock = 0;
    stSlotHead_t head{};
    if (nBlock >= 0) {
        uiBlock = static_cast<uint32_t>(nBlock);
        std::memcpy(&head, SlotAt(uiBlock), sizeof(head));
        // Requiring the in-use state is what refuses a second Delete of the same block, which
        // would otherwise link its node into the list twice.
        bOk = head.uiMagic == kHeadMagic && head.usTypeID != 0 && head.usTypeID <= kMaxTypeID &&
              Load32(TailAt(uiBlock)) == kTailMagic && head.usState == kStateInUse &&
              SlotIntact(uiBlock);
    }
    if (!bOk) {
        ++stat.DelFail;
        return -1;
    }
    ++stat.DelSuccess;
    stat.NewFullStreak = 0;
    stat.PoolCurrentSize -= m_uiBlockBytes;
    // Marked free before it is linked, since New accepts only blocks in that state; both steps
    // happen under the same lock.
    head.usState = kStateFree;
    std::memcpy(SlotAt(uiBlock), &head, sizeof(head));
    AppendFree(uiBlock + 1);
    return 0;
}

stMemPoolStat_t CMemoryPool::GetStatSnapshot() const {
    SGuard guard(m_pLock);
    return *m_pStat;
}

// Leaves the pool empty and ready for another Create, and may be called repeatedly. It destroys
// the lock, so no other thread may still be inside the pool.
void CMemoryPool::Release() {
    delete m_pLock;
    m_pLock = nullptr;
    // Destructors run before the memory under the message blocks goes, and only for those
    // constructed, so a Create that failed halfway is undone correctly.
    for (uint32_t i = 0; i < m_uiMsgBlocksBuilt; ++i) MsgBlockAt(i)->~ACE_Message_Block();
    m_uiMsgBlocksBuilt = 0;
    ::operator delete(m_pMsgBlocks);
    m_pMsgBlocks = nullptr;
    std::free(m_pBufferMemory);
    m_pBufferMemory = nullptr;
    std::free(m_pBlockMemory);
    m_pBlockMemory = nullptr;
    std::free(m_pNodes);
    m_pNodes = nullptr;
    m_uiFreeHead = m_uiFreeTail = 0;
    m_nSlotStride = m_nBufferStride = 0;
    m_uiBlockSize = m_uiBlockCount = m_uiBlockBytes = 0;
    m_strName.clear();
    // A caller's record may already be gone; only the pool's own is cleared.
    m_stOwnStat = stMemPoolStat_t{};
    m_pStat = &m_stOwnStat;
    m_byMsgBlockMode = 0;
    m_byLocked = 1;
}
