/*
 * Tracks the pieces of one block through three states: idle in m_IdleList, handed out in
 * m_AssignedMap, and written in m_FinishedMap. GetIdlePiece hands a piece out,
 * WritePieceDataToFile finishes it and ReturnPieceToIdle takes it back unfinished.
 * VerifyBlockBySHA then judges the block's hash, and a mismatch makes its pieces idle again and
 * marks the block dirty. ReadFromFile and AppendTo move the lasting part, which is position, hash
 * and finished map, to and from the seed record; assignments are not saved.
 */
#include "CDGBlockData.h"

#include <cstring>

#include "CDGFileConnectionBase.h"
#include "CDGISeedInfo.h"
#include "CDGPieceData.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "protocol/BinToHexString.h"

CDGBlockData::CDGBlockData(CDGISeedInfo* pOwner, uint32_t uiPieceSize)
    : m_pOwnerSeedInfo(pOwner), m_uiPieceSize(uiPieceSize) {}

int CDGBlockData::Init(uint32_t uiBlockId, uint32_t uiOffset, uint32_t uiSize) {
    m_BlockId = uiBlockId;
    m_OffsetBytes = uiOffset;
    m_BlockSize = uiSize;
    // Rounds up in 64 bits so that the sum cannot wrap: a block of 100 bytes with pieces of 32
    // gives (100 + 31) / 32 = 4 pieces. The piece size must not be zero.
    m_uiPieceCount = uint32_t((uint64_t(uiSize) + m_uiPieceSize - 1) / m_uiPieceSize);
    if (!m_FinishedMap.Reset(m_uiPieceCount) || !m_AssignedMap.Reset(m_uiPieceCount)) return -1;
    m_bDirty = false;
    m_bSHAKnown = false;
    std::memset(m_SHA, 0, sizeof(m_SHA));
    m_ReservingResource.Reset();
    // The finished map is all clear here, so the list starts with every piece idle.
    return m_IdleList.BuildFromBitFieldMap(&m_FinishedMap);
}

int CDGBlockData::ReadFromFile(CDGFileHandle* pFile) {
    uint32_t uiId, uiOffset, uiSize;
    if (!ReadU32(pFile, &uiId)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_BlockId failed<CDGBlockData::ReadFromFile>");
        return -1;
    }
    if (!ReadU32(pFile, &uiOffset)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_OffsetBytes failed<CDGBlockData::ReadFromFile>");
        return -1;
    }
    if (!ReadU32(pFile, &uiSize)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_BlockSize failed<CDGBlockData::ReadFromFile>");
        return -1;
    }
    // A record is trusted only where it agrees with the split of the file
    // size: its map size follows from it.
    if (uiId != m_BlockId || uiOffset != m_OffsetBytes || uiSize != m_BlockSize) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) block record (%u,%u,%u) != Calc(%u,%u,%u) <CDGBlockData::ReadFromFile>", uiId,
               uiOffset, uiSize, m_BlockId, m_OffsetBytes, m_BlockSize);
        return -1;
    }
    // Init sizes and clears the maps, so it must come before the hash and map are read. A failure
    // after this point does not bring back the block's earlier state.
    if (Init(uiId, uiOffset, uiSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Init failed<CDGBlockData::ReadFromFile>");
        return -1;
    }
    uint8_t ucKnown = 0;
    // The flag byte must be 0 or 1; another value marks the record as bad.
    if (pFile->Read(&ucKnown, 1) != 1 || ucKnown > 1) return -1;
    if (pFile->Read(m_SHA, sizeof(m_SHA)) != sizeof(m_SHA)) return -1;
    m_bSHAKnown = ucKnown != 0;
    // The map's length is not stored in the record; it follows from the piece count, so 10 pieces
    // mean 2 bytes.
    uint32_t n = m_FinishedMap.GetByteCount();
    if (n > 0 && pFile->Read(m_FinishedMap.GetBuffer(), n) != n) return -1;
    if (m_FinishedMap.HasStrayBits()) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) map of block %u has bits beyond its %u pieces<CDGBlockData::ReadFromFile>",
               m_BlockId, m_uiPieceCount);
        return -1;
    }
    // The bytes were read straight into the buffer, past SetBit, so the set count is still zero
    // until this recount.
    m_FinishedMap.RecountSetBits();
    // Replaces the all-idle list from Init with one that leaves out the finished pieces.
    return m_IdleList.BuildFromBitFieldMap(&m_FinishedMap);
}

void CDGBlockData::AppendTo(std::string* pImage) const {
    // The layout must match the read order in ReadFromFile: three 32-bit values at 0, 4 and 8, the
    // hash flag at 12, the 20 hash bytes from 13, then the finished map.
    uint8_t ucRec[RECORD_FIXED_SIZE];
    PutU32(ucRec, m_BlockId);
    PutU32(ucRec + 4, m_OffsetBytes);
    PutU32(ucRec + 8, m_BlockSize);
    ucRec[12] = m_bSHAKnown ? 1 : 0;
    std::memcpy(ucRec + 13, m_SHA, 20);
    pImage->append(reinterpret_cast<const char*>(ucRec), sizeof(ucRec));
    uint32_t n = m_FinishedMap.GetByteCount();
    if (n > 0) pImage->append(reinterpret_cast<const char*>(m_FinishedMap.GetBuffer()), n);
}

uint32_t CDGBlockData::GetPieceSize(uint32_t i) const {
    if (i >= m_uiPieceCount) return 0;
    // The last piece takes what is left: for 100 bytes in pieces of 32, piece 3 has 100 - 96 = 4
    // bytes.
    if (i == m_uiPieceCount - 1) return m_BlockSize - i * m_uiPieceSize;
    return m_uiPieceSize;
}

uint32_t CDGBlockData::GetPieceOffset(uint32_t i) const {
    if (i >= m_uiPieceCount) return 0;
    return m_OffsetBytes + i * m_uiPieceSize;
}

bool CDGBlockData::GetIdlePiece(uint32_t* puiPiece, uint32_t uiAfter) {
    uint32_t uiPiece;
    // This value asks for a piece from anywhere, and the first one of the largest idle run is
    // taken. Any other value asks for exactly the piece after uiAfter, to continue a sequence.
    if (uiAfter == 0xFFFFFFFFu) {
        CDGIdleEmptyPieceItem* pItem = m_IdleList.GetLargestItem();
        if (pItem == nullptr) return false;
        uiPiece = pItem->m_uiFromID;
        m_IdleList.TakeIdlePiece(&pItem, uiPiece);
    } else {
        uiPiece = uiAfter + 1;
        // There is no fallback to another run: if the following piece is past the end, finished or
        // already out, the caller gets false and *puiPiece is not written.
        if (uiPiece >= m_uiPieceCount || m_FinishedMap.GetBit(uiPiece) ||
            m_AssignedMap.GetBit(uiPiece))
            return false;
        m_IdleList.RemovePiece(uiPiece);
    }
    // Marking the piece assigned, together with its removal from the idle list, keeps it from
    // being handed out twice.
    m_AssignedMap.SetBit(uiPiece, true);
    *puiPiece = uiPiece;
    return true;
}

int CDGBlockData::WritePieceDataToFile(CDGPieceData* pPieceData, CDGFileHandle* pFile) {
    if (pPieceData == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pPieceData is NULL<CDGBlockData::WritePieceDataToFile>");
        return -1;
    }
    int nRet = pPieceData->WriteToFile(pFile);
    // The maps change only after a successful write. On failure the piece stays assigned until
    // ReturnPieceToIdle releases it.
    if (nRet == 0) {
        m_FinishedMap.SetBit(pPieceData->m_uiPieceID, true);
        m_AssignedMap.SetBit(pPieceData->m_uiPieceID, false);
    }
    return nRet;
}

bool CDGBlockData::ReturnPieceToIdle(uint32_t uiPiece) {
    // Only a piece that is out can come back, so a second return of the same piece gives false and
    // does not add it to the idle list again.
    if (uiPiece >= m_uiPieceCount || !m_AssignedMap.GetBit(uiPiece)) return false;
    m_AssignedMap.SetBit(uiPiece, false);
    // A piece that was finished meanwhile just loses its assigned mark; putting it back in the
    // idle list would have it fetched again.
    if (m_FinishedMap.GetBit(uiPiece)) return true;
    m_IdleList.AddIdlePiece(uiPiece, uiPiece);
    // A dirty block keeps its returned pieces to itself; the owner's global idle record is told
    // only for a block that is not dirty.
    if (!m_bDirty && m_pOwnerSeedInfo != nullptr)
        m_pOwnerSeedInfo->ReturnGlobalPieceToIdle(m_BlockId, uiPiece);
    return true;
}

void CDGBlockData::UnfinishPiece(uint32_t uiPiece) {
    if (uiPiece >= m_uiPieceCount || !m_FinishedMap.GetBit(uiPiece)) return;
    m_FinishedMap.SetBit(uiPiece, false);
    // ReturnPieceToIdle accepts only assigned pieces, so the piece is marked assigned for a moment
    // to pass through the same path.
    m_AssignedMap.SetBit(uiPiece, true);
    ReturnPieceToIdle(uiPiece);
}

bool CDGBlockData::VerifyBlockBySHA(const uint8_t* pSHA) {
    char szMine[41] = {}, szOther[41] = {};
    BinToHexString(pSHA, 20, szOther, sizeof(szOther));
    bool bOk;
    // With no hash known there is nothing to compare, so the given one is stored and counts as a
    // match; later calls are measured against it.
    if (!m_bSHAKnown) {
        std::memcpy(m_SHA, pSHA, 20);
        m_bSHAKnown = true;
        KH_LOG(LOG_LEVEL_STA, "(PM) Store SHA(%s) to Block(%u) <CDGBlockData::VerifyBlockBySHA>",
               szOther, m_BlockId);
        bOk = true;
    } else {
        BinToHexString(m_SHA, 20, szMine, sizeof(szMine));
        bOk = std::memcmp(m_SHA, pSHA, 20) == 0;
        if (bOk)
            KH_LOG(LOG_LEVEL_STA,
                   "(PM) VerifyBlockSHA(%u) ok %s == CalculatedSHA %s "
                   "<CDGBlockData::VerifyBlockBySHA>",
                   m_BlockId, szMine, szOther);
        else
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) Block SHA %s != CalculatedSHA %s <CDGBlockData::VerifyBlockBySHA>", szMine,
                   szOther);
    }
    if (!bOk) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Block %d verify SHA failed <CDGBlockData::VerifyBlockBySHA>",
               int(m_BlockId));
        // A hash covers the whole block and cannot tell which piece is bad, so all finished pieces
        // are given up.
        m_FinishedMap.Clear();
        m_IdleList.BuildFromBitFieldMap(&m_FinishedMap);
        // Pieces still out come back later and are written again; they must
        // not be handed out twice.
        for (uint32_t i = 0; i < m_uiPieceCount; ++i)
            if (m_AssignedMap.GetBit(i)) m_IdleList.RemovePiece(i);
        // m_bDirty still holds the previous outcome here. The first mismatch therefore only sets
        // it, and the event goes out when a block that is already dirty fails again while a
        // reservation is valid.
        if (m_bDirty && m_ReservingResource.IsValid()) {
            if (m_pOwnerSeedInfo == nullptr)
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Try to send block invalid event, but m_pOwnerSeedInfo is NULL "
                       "<CDGBlockData::VerifyBlockBySHA>");
            else if (m_pOwnerSeedInfo->OwnerFileConnection() == nullptr)
                KH_LOG(LOG_LEVEL_ERR,
                       "(PM) Try to send block invalid event, but "
                       "m_pOwnerSeedInfo->OwnerFileConnection() is NULL "
                       "<CDGBlockData::VerifyBlockBySHA>");
            else
                m_pOwnerSeedInfo->OwnerFileConnection()->SendBlockInvalidEvent(this);
        }
        m_bDirty = true;
    } else {
        m_bDirty = false;
    }
    // The reservation ends with either outcome, but only after SendBlockInvalidEvent has been
    // given the block with it still in place.
    m_ReservingResource.Reset();
    return bOk;
}

// Makes every piece idle, including those still out, whose later return is then refused because
// their assigned bit is gone. The bytes in m_SHA remain, but with the flag cleared the next
// verification overwrites them.
void CDGBlockData::ResetBlock() {
    m_FinishedMap.Clear();
    m_AssignedMap.Clear();
    m_IdleList.BuildFromBitFieldMap(&m_FinishedMap);
    m_bDirty = false;
    m_ReservingResource.Reset();
    m_bSHAKnown = false;
}
