/*
 * Stores and loads one node's record as a run of byte positions spread over a doubly linked chain
 * of fixed-size blocks in the file that CSiteRuntimeInfoFile owns. Init places the handle on the
 * first block and has to succeed before the other calls. GotoPos then walks the chain one block at
 * a time, and WriteData and ReadData copy piece by piece and let it carry them over block borders.
 * The current header, the two file offsets and the start position describe one block together, so
 * a move replaces them as a set once its checks have passed.
 */
#include "CNodeRuntimeInfoFileIO.h"

#include <cstring>

#include "CNodeRuntimeInfo.h"
#include "CSiteRuntimeInfoFile.h"
#include "log/CLogger.h"

namespace siftery {

CNodeRuntimeInfoFileIO::CNodeRuntimeInfoFileIO(CSiteRuntimeInfoFile* pOwner, uint32_t uiStartOffset)
    : m_pOwner(pOwner), m_uiStartOffset(uiStartOffset) {}

// Returns -1 from the function that uses it, so it fits functions returning int. The name must be
// a string literal, because it is joined to the literals around it.
#define SRI_NEED_OWNER(name)                                           \
    if (m_pOwner == nullptr || !m_pOwner->IsOpen()) {                  \
        KH_LOG(LOG_LEVEL_ERR,                                          \
               "(PM) Defensive code check, pOwnerFileHandler is NULL<" \
               "CNodeRuntimeInfoFileIO::" name ">");                   \
        return -1;                                                     \
    }

int CNodeRuntimeInfoFileIO::Init() {
    SRI_NEED_OWNER("Init");
    stSriBlockHeader_t stHeader;
    if (!m_pOwner->IsValidBlockOffset(m_uiStartOffset)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't seek to m_uiCurSegmentFileOffset %ld <CNodeRuntimeInfoFileIO::Init>",
               static_cast<long>(m_uiStartOffset));
        return -1;
    }
    if (m_pOwner->ReadBlockHeader(m_uiStartOffset, &stHeader) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Read the header of first block failed<CNodeRuntimeInfoFileIO::Init>");
        return -1;
    }
    // The header was read into a local first, so a failed Init leaves the fields as they were.
    // From here position 0 is the first data byte, just behind the block's header.
    m_stCurHeader = stHeader;
    m_uiCurSegmentFileOffset = m_uiStartOffset;
    m_uiCurSegmentDataFileOffset = m_uiStartOffset + SRI_BLOCK_HEADER_SIZE;
    m_uiCurSegmentStart = 0;
    m_uiCurPos = 0;
    return 0;
}

// With a data size of D and the handle on the first block, position 2D + 5 takes two calls of
// GotoNextSegment and ends at byte 5 of the third block. A failure leaves the handle on the last
// block it reached, not back where it started.
int CNodeRuntimeInfoFileIO::GotoPos(uint32_t uiPos) {
    // Each move goes one block towards the position and either fails or
    // arrives, so the walk ends after at most the blocks in between.
    for (;;) {
        // The lower bound is tested first, because for a position before this block the unsigned
        // subtraction would wrap.
        if (uiPos >= m_uiCurSegmentStart && uiPos - m_uiCurSegmentStart < SRI_BLOCK_DATA_SIZE) {
            m_uiCurPos = uiPos;
            return 0;
        }
        int nRet = uiPos < m_uiCurSegmentStart ? GotoPriorSegment() : GotoNextSegment();
        if (nRet != 0) return -1;
    }
}

int CNodeRuntimeInfoFileIO::GotoNextSegment() {
    SRI_NEED_OWNER("GotoNextSegment");
    // A file offset of 0 means that Init has not succeeded yet. The limit leaves two data sizes
    // above the current start: one for the move itself, one so that the end of the new block still
    // fits in 32 bits.
    if (m_uiCurSegmentFileOffset == 0 || m_uiCurSegmentStart > UINT32_MAX - 2 * SRI_BLOCK_DATA_SIZE)
        return -1;
    if (m_stCurHeader.uiNextSegment == 0 && m_pOwner->RequireEmptyBlock(this) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) RequireEmptyBlock from m_pOwner failed "
               "<CNodeRuntimeInfoFileIO::GotoNextSegment>");
        return -1;
    }
    // The link is read only now because RequireEmptyBlock may have just extended the chain; it
    // gets this handle, and the new block's offset has to be in m_stCurHeader when it returns.
    uint32_t uiNext = m_stCurHeader.uiNextSegment;
    stSriBlockHeader_t stHeader;
    if (!m_pOwner->IsValidBlockOffset(uiNext)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) seek to next segment(%d) failed<CNodeRuntimeInfoFileIO::GotoNextSegment>",
               static_cast<int>(uiNext));
        return -1;
    }
    if (m_pOwner->ReadBlockHeader(uiNext, &stHeader) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Read the header of  block failed<CNodeRuntimeInfoFileIO::GotoNextSegment>");
        return -1;
    }
    // A block that does not point back here belongs to another chain.
    if (stHeader.uiPriorSegment != m_uiCurSegmentFileOffset) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) segment(%u) is not linked back to "
               "segment(%u)<CNodeRuntimeInfoFileIO::GotoNextSegment>",
               uiNext, m_uiCurSegmentFileOffset);
        return -1;
    }
    m_uiCurSegmentStart += SRI_BLOCK_DATA_SIZE;
    m_uiCurPos = m_uiCurSegmentStart;
    m_stCurHeader = stHeader;
    m_uiCurSegmentFileOffset = uiNext;
    m_uiCurSegmentDataFileOffset = uiNext + SRI_BLOCK_HEADER_SIZE;
    return 0;
}

int CNodeRuntimeInfoFileIO::GotoPriorSegment() {
    // Segment number 0 ends the way back without a log entry. A handle that was never initialised
    // has a zeroed header and stops here too.
    if (m_stCurHeader.uiSegmentNum == 0) return -1;
    SRI_NEED_OWNER("GotoPriorSegment");
    uint32_t uiPrior = m_stCurHeader.uiPriorSegment;
    stSriBlockHeader_t stHeader;
    // A start below one data size has no block before it, and the subtraction further down would
    // wrap.
    if (m_uiCurSegmentStart < SRI_BLOCK_DATA_SIZE || !m_pOwner->IsValidBlockOffset(uiPrior)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) seek to prior segment(%d) failed<CNodeRuntimeInfoFileIO::GotoPriorSegment>",
               static_cast<int>(uiPrior));
        return -1;
    }
    if (m_pOwner->ReadBlockHeader(uiPrior, &stHeader) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Read the header of  segment failed<CNodeRuntimeInfoFileIO::GotoPriorSegment>");
        return -1;
    }
    if (stHeader.uiNextSegment != m_uiCurSegmentFileOffset) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) segment(%u) is not linked on to "
               "segment(%u)<CNodeRuntimeInfoFileIO::GotoPriorSegment>",
               uiPrior, m_uiCurSegmentFileOffset);
        return -1;
    }
    m_uiCurSegmentStart -= SRI_BLOCK_DATA_SIZE;
    m_uiCurPos = m_uiCurSegmentStart;
    m_stCurHeader = stHeader;
    m_uiCurSegmentFileOffset = uiPrior;
    m_uiCurSegmentDataFileOffset = uiPrior + SRI_BLOCK_HEADER_SIZE;
    return 0;
}

// With 3 bytes left in the block and a length of 10, the first pass writes 3 and moves on, and the
// second writes 7. A write that fills a block exactly also moves to the next one, which takes a
// new block from the store when the chain ends. A failure part-way leaves the earlier pieces in
// the file.
int CNodeRuntimeInfoFileIO::WriteData(const void* pData, uint32_t uiLen) {
    SRI_NEED_OWNER("WriteData");
    auto* p = static_cast<const uint8_t*>(pData);
    while (uiLen > 0) {
        uint32_t uiInBlock = m_uiCurPos - m_uiCurSegmentStart;
        uint32_t uiRoom = SRI_BLOCK_DATA_SIZE - uiInBlock;
        uint32_t uiNow = uiLen < uiRoom ? uiLen : uiRoom;
        uint32_t uiAt = m_uiCurSegmentDataFileOffset + uiInBlock;
        if (m_pOwner->WriteAt(uiAt, p, uiNow) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) seek to %d failed<CNodeRuntimeInfoFileIO::WriteData>",
                   static_cast<int>(uiAt));
            return -1;
        }
        p += uiNow;
        uiLen -= uiNow;
        if (GotoPos(m_uiCurPos + uiNow) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) GotoPos(%d) failed<CNodeRuntimeInfoFileIO::WriteData>",
                   static_cast<int>(m_uiCurPos + uiNow));
            return -1;
        }
    }
    return 0;
}

// Splits the read at block borders in the same way as WriteData. After -1 the buffer may hold some
// of the pieces, so its content is not to be used.
int CNodeRuntimeInfoFileIO::ReadData(void* pData, uint32_t uiLen) {
    SRI_NEED_OWNER("ReadData");
    auto* p = static_cast<uint8_t*>(pData);
    while (uiLen > 0) {
        uint32_t uiInBlock = m_uiCurPos - m_uiCurSegmentStart;
        uint32_t uiRoom = SRI_BLOCK_DATA_SIZE - uiInBlock;
        uint32_t uiNow = uiLen < uiRoom ? uiLen : uiRoom;
        uint32_t uiAt = m_uiCurSegmentDataFileOffset + uiInBlock;
        if (m_pOwner->ReadAt(uiAt, p, uiNow) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) read(%d) failed<CNodeRuntimeInfoFileIO::ReadData>",
                   static_cast<int>(uiNow));
            return -1;
        }
        p += uiNow;
        uiLen -= uiNow;
        if (GotoPos(m_uiCurPos + uiNow) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) GotoPos(%d) failed<CNodeRuntimeInfoFileIO::ReadData>",
                   static_cast<int>(m_uiCurPos + uiNow));
            return -1;
        }
    }
    return 0;
}

// Writes the structure's bytes as they lie in memory, so a change to its layout also changes what
// ReadNodeInfo gets from existing stores.
int CNodeRuntimeInfoFileIO::WriteNodeInfo(const stNodeRuntimeInfo_t* pInfo) {
    if (GotoPos(0) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) GotoPos(0) failed<CNodeRuntimeInfoFileIO::WriteNodeInfo>");
        return -1;
    }
    return WriteData(pInfo, sizeof(*pInfo));
}

int CNodeRuntimeInfoFileIO::ReadNodeInfo(stNodeRuntimeInfo_t* pInfo) {
    if (GotoPos(0) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) GotoPos(0) failed<CNodeRuntimeInfoFileIO::ReadNodeInfo>");
        return -1;
    }
    return ReadData(pInfo, sizeof(*pInfo));
}

// Rewrites just three 4-byte fields, at positions 0, 4 and 8, and leaves the position at 12; the
// rest of the record stays as it is. The order of the writes is the file layout.
int CNodeRuntimeInfoFileIO::WriteNodeInfo(const CNodeRuntimeInfo* pNode) {
    if (pNode == nullptr) return -1;
    if (GotoPos(0) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) GotoPos(0) failed<CNodeRuntimeInfoFileIO::WriteNodeInfo>");
        return -1;
    }
    uint32_t uiStatus = pNode->GetCurStatus();
    uint32_t uiChildNum = pNode->GetChildCount();
    uint32_t uiResult = pNode->GetExpandResultCode();
    if (WriteData(&uiStatus, 4) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Write CurStatus to File failed <CNodeRuntimeInfoFileIO::WriteNodeInfo>");
        return -1;
    }
    if (WriteData(&uiChildNum, 4) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Write uiChildNum to File failed <CNodeRuntimeInfoFileIO::WriteNodeInfo>");
        return -1;
    }
    if (WriteData(&uiResult, 4) != 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) Write ExpandResultCode to File failed <CNodeRuntimeInfoFileIO::WriteNodeInfo>");
        return -1;
    }
    return 0;
}

}  // namespace siftery
