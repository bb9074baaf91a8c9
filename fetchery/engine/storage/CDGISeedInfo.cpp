/*
 * Splits a download into blocks and pieces, picks the piece a connection fetches next, and saves
 * and restores that state as part of the seed body. The file size alone fixes the split, so a seed
 * read back must yield the same blocks. Idle pieces are recorded twice, per block by local number
 * and in one seed-wide list by global number, and the two have to be kept in step. InitForBlock or
 * ReadSeedBodyFromFile sets up both before pieces are requested. Normal requests draw on the
 * seed-wide list, requests for dirty blocks on the blocks' own lists, and UpdateFinishedPercent
 * turns the blocks' finished maps into the header's percentage.
 */
#include "CDGISeedInfo.h"

#include <cstring>
#include <new>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "IDGPieceRequester.h"
#include "SeedFileBytes.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"
#include "protocol/CDGResourceInfo.h"

CDGISeedInfo::CDGISeedInfo(CDGISeedHeaderInfo* pHeader, CDGFileConnectionBase* pOwner)
    : CDGISeedInfoBase(pHeader, pOwner) {}

CDGISeedInfo::~CDGISeedInfo() {
    DeleteBlocks();
}

// Empties the seed-wide list as well, because its ranges are numbers of pieces in the deleted
// blocks. m_BlockCount is left alone: a caller that does not build new blocks has to set it to 0,
// since the loops here run up to the count and use the pointers without a null check.
void CDGISeedInfo::DeleteBlocks() {
    for (auto& p : m_ppBlockData) {
        delete p;
        p = nullptr;
    }
    m_IdlePieceList.Clear();
}

void CDGISeedInfo::ResetSeedInfo() {
    CDGISeedInfoBase::ResetSeedInfo();
    DeleteBlocks();
    m_BlockCount = 0;
}

// Up to 16777216 bytes (128 * 131072) the blocks stay at 131072 bytes; beyond that they grow in
// steps of 131072 so that 128 are enough. For 20000000 bytes, uiMin is 156250, rounded up to a
// block of 262144; that makes 77 blocks, the last with 20000000 - 76 * 262144 = 77056 bytes. A
// size of 0 gives no blocks and a last size of 0.
void CDGISeedInfo::ComputeSplit(uint32_t uiFileSize, uint32_t* puiBlockSize,
                                uint32_t* puiBlockCount, uint32_t* puiLastBlockSize) {
    // The sums are done in 64 bits because rounding up a size close to 4 GiB would wrap around in
    // 32 bits.
    uint64_t uiSize = uiFileSize;
    uint64_t uiBlock = SMALL_BLOCK_SIZE;
    if (uiSize > uint64_t(MAX_BLOCKS) * SMALL_BLOCK_SIZE) {
        uint64_t uiMin = (uiSize + MAX_BLOCKS - 1) / MAX_BLOCKS;
        uiBlock = (uiMin + SMALL_BLOCK_SIZE - 1) / SMALL_BLOCK_SIZE * SMALL_BLOCK_SIZE;
    }
    uint64_t uiCount = (uiSize + uiBlock - 1) / uiBlock;
    *puiBlockSize = uint32_t(uiBlock);
    *puiBlockCount = uint32_t(uiCount);
    *puiLastBlockSize = uiCount == 0 ? 0 : uint32_t(uiSize - (uiCount - 1) * uiBlock);
}

// Replaces the blocks for a new size and leaves the seed-wide idle list empty; the callers rebuild
// it once the blocks hold their final state.
int CDGISeedInfo::CreateBlockData(uint32_t uiFileSize) {
    DeleteBlocks();
    m_FileSize = uiFileSize;
    uint32_t uiLast = 0;
    ComputeSplit(uiFileSize, &m_BlockSize, &m_BlockCount, &uiLast);
    // The count is also the bound for indexing m_ppBlockData, which has MAX_BLOCKS entries, so
    // this has to come before the loop.
    if (m_BlockCount > MAX_BLOCKS) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the m_BlockCount %u is not valid <CDGSeedInfo::CreateBlockData>",
               m_BlockCount);
        return -1;
    }
    // A size of 0 stands for an unknown length and is no error: the seed goes on without blocks.
    // The return also keeps the log call at the end from using block 0.
    if (m_BlockCount == 0) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Download unknown size file, split file to %u Block "
               "<CDGSeedInfo::CreateBlockData>",
               m_BlockCount);
        return 0;
    }
    for (uint32_t i = 0; i < m_BlockCount; ++i) {
        m_ppBlockData[i] = new (std::nothrow) CDGBlockData(this, PIECE_SIZE);
        // The last block takes the remainder of the file, all others the full block size. For
        // 300000 bytes the sizes are 131072, 131072 and 37856.
        uint32_t uiSize = i + 1 == m_BlockCount ? uiLast : m_BlockSize;
        if (m_ppBlockData[i] == nullptr ||
            m_ppBlockData[i]->Init(i, i * m_BlockSize, uiSize) != 0) {
            // One failing block drops them all and sets the count to 0, so no loop meets a null
            // pointer.
            DeleteBlocks();
            m_BlockCount = 0;
            return -1;
        }
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Split file to %u Block, %u Piece per Block, Latest Block have %u piece "
           "<CDGSeedInfo::CreateBlockData>",
           m_BlockCount, m_ppBlockData[0]->GetPieceCount(),
           m_ppBlockData[m_BlockCount - 1]->GetPieceCount());
    return 0;
}

// The rebuild has to follow CreateBlockData, which has just emptied the seed-wide list; without it
// normal requests would find nothing to fetch.
int CDGISeedInfo::InitForBlock(uint32_t uiFileSize) {
    if (CreateBlockData(uiFileSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) CreateBlockData failed<CDGISeedInfo::InitForBlock>");
        return -1;
    }
    RebuildIdlePieceList();
    return 0;
}

// Returns null for an index outside the current split, which the piece requests rely on when a
// global number leads to no block.
CDGBlockData* CDGISeedInfo::GetBlockData(uint32_t uiIndex) const {
    if (uiIndex >= m_BlockCount || uiIndex >= MAX_BLOCKS) return nullptr;
    return m_ppBlockData[uiIndex];
}

// Looks at the percentage stored in the header, not at the blocks, so it is as fresh as the last
// UpdateFinishedPercent or header read.
bool CDGISeedInfo::IsCompleted() const {
    return m_pHeader != nullptr && m_pHeader->m_FinishedPercent == 100;
}

// Appends to m_Image in a fixed order: the base's fields, 12 bytes with block size, piece size and
// block count, then the blocks by rising index. ReadSeedBodyFromFile reads in the same order, so
// the two must change together.
int CDGISeedInfo::StoreSeedBodyToFile() {
    if (CDGISeedInfoBase::StoreSeedBodyToFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) CDGISeedInfoBase::StoreSeedBodyToFile() "
               "failed<CDGISeedInfo::StoreSeedBodyToFile>");
        return -1;
    }
    uint8_t ucBuf[12];
    PutU32(ucBuf, m_BlockSize);
    PutU32(ucBuf + 4, m_PieceSize);
    PutU32(ucBuf + 8, m_BlockCount);
    m_Image.append(reinterpret_cast<const char*>(ucBuf), sizeof(ucBuf));
    for (uint32_t i = 0; i < m_BlockCount; ++i)
        if (m_ppBlockData[i] != nullptr) m_ppBlockData[i]->AppendTo(&m_Image);
    return 0;
}

// Reads on from where the base part left the file position. The blocks are created from the file
// size first and then filled from the file; each failure after that point deletes them and zeroes
// the count, so a half-read split is not left behind.
int CDGISeedInfo::ReadSeedBodyFromFile() {
    if (CDGISeedInfoBase::ReadSeedBodyFromFile() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) CDGISeedInfoBase::ReadSeedBodyFromFile() "
               "failed<CDGISeedInfo::ReadSeedBodyFromFile>");
        return -1;
    }
    uint32_t uiBlockSize, uiPieceSize, uiBlockCount;
    if (!ReadU32(&m_File, &uiBlockSize)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read BlockSize failed<CDGISeedInfo::ReadSeedBodyFromFile>");
        return -1;
    }
    if (!ReadU32(&m_File, &uiPieceSize)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read m_PieceSize failed<CDGISeedInfo::ReadSeedBodyFromFile>");
        return -1;
    }
    if (!ReadU32(&m_File, &uiBlockCount)) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) read uiBlockCount failed<CDGISeedInfo::ReadSeedBodyFromFile>");
        return -1;
    }
    if (CreateBlockData(m_FileSize) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) CreateBlockData(%u) failed<CDGISeedInfo::ReadSeedBodyFromFile>",
               m_FileSize);
        return -1;
    }
    // The stored split has to equal the one computed from the size, as the block records that
    // follow are laid out by it. A file of 20000000 bytes, for example, must name 262144 and 77.
    if (uiBlockSize != m_BlockSize || uiBlockCount != m_BlockCount) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) File(%u,%u) != Calc(%u,%u) failed<CDGISeedInfo::ReadSeedBodyFromFile>",
               uiBlockSize, uiBlockCount, m_BlockSize, m_BlockCount);
        DeleteBlocks();
        m_BlockCount = 0;
        return -1;
    }
    // Blocks are created with PIECE_SIZE, so records written for another piece size would not fit
    // their maps.
    if (uiPieceSize != PIECE_SIZE) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) piece size %u is not valid<CDGISeedInfo::ReadSeedBodyFromFile>",
               uiPieceSize);
        DeleteBlocks();
        m_BlockCount = 0;
        return -1;
    }
    m_PieceSize = uiPieceSize;
    for (uint32_t i = 0; i < m_BlockCount; ++i) {
        if (m_ppBlockData[i]->ReadFromFile(&m_File) != 0) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(PM) m_ppBlockData[%i]->ReadFromFile() failed<CDGISeedInfo::ReadSeedBodyFromFile>",
                int(i));
            DeleteBlocks();
            m_BlockCount = 0;
            return -1;
        }
    }
    // Has to wait until the blocks are read: before that their idle lists do not yet show what the
    // file says is done.
    RebuildIdlePieceList();
    return 0;
}

// Sets the header's percentage, and for a known size its downloaded bytes too, from the blocks'
// finished maps. Without a size it is 0 until MarkFinishedWithoutSize has been called, then 100.
void CDGISeedInfo::UpdateFinishedPercent() {
    if (m_pHeader == nullptr) return;
    if (m_FileSize != 0) {
        uint64_t uiTotal = 0, uiFinished = 0;
        for (uint32_t i = 0; i < m_BlockCount; ++i) {
            uiTotal += m_ppBlockData[i]->GetPieceCount();
            uiFinished += m_ppBlockData[i]->m_FinishedMap.GetSetCount();
        }
        // Guards the division and the index m_BlockCount - 1 when there are no blocks. A download
        // finished without a size reaches this on later calls, since it has been given a size but
        // no blocks, and so keeps its 100.
        if (uiTotal == 0) return;
        // Counts each finished piece as full, then takes off what a short last piece lacks. With
        // 300000 bytes in 10 pieces, all finished, this is 327680 - (32768 - 5088) = 300000.
        uint64_t uiBytes = uiFinished * PIECE_SIZE;
        CDGBlockData* pLast = m_ppBlockData[m_BlockCount - 1];
        uint32_t uiLastPiece = pLast->GetPieceCount() - 1;
        // Only the file's last piece may be short.
        if (pLast->IsPieceFinished(uiLastPiece))
            uiBytes -= PIECE_SIZE - pLast->GetPieceSize(uiLastPiece);
        m_pHeader->m_uiDownloadedBytes = uint32_t(uiBytes);
        // Division rounds down, so 199 of 200 pieces give 99, and 100 is reached only when each
        // piece is finished. IsCompleted depends on that.
        m_pHeader->m_FinishedPercent = uint32_t(uiFinished * 100 / uiTotal);
        return;
    }
    if (m_bFinishedWithoutSize) {
        m_pHeader->m_FinishedPercent = 100;
        m_pHeader->m_NeedRegisterURLMapping = 0;
        // The bytes received become the file size, as no server named one.
        m_FileSize = m_pHeader->m_uiDownloadedBytes;
    } else {
        m_pHeader->m_FinishedPercent = 0;
    }
}

// Numbers the pieces through the whole file. Multiplying by block 0's piece count works because
// all blocks but the last are equally long: with 8 pieces per block, piece 5 of block 3 is 3 * 8 +
// 5 = 29. With fewer than two blocks the numbers are equal, and block 0, which may not exist, is
// not touched.
uint32_t CDGISeedInfo::ToGlobalPieceId(uint32_t uiBlock, uint32_t uiPiece) const {
    if (m_BlockCount < 2) return uiPiece;
    return uiBlock * m_ppBlockData[0]->GetPieceCount() + uiPiece;
}

// The inverse of ToGlobalPieceId: with 8 pieces per block, 29 gives block 3 and piece 5. It does
// no range check; RequirePieceForURLDownload and RequirePieceFromDirtyBlock pass the block number
// through GetBlockData for that.
void CDGISeedInfo::FromGlobalPieceId(uint32_t uiGlobal, uint32_t* puiBlock,
                                     uint32_t* puiPiece) const {
    if (m_BlockCount < 2) {
        *puiBlock = 0;
        *puiPiece = uiGlobal;
        return;
    }
    uint32_t uiPer = m_ppBlockData[0]->GetPieceCount();
    *puiBlock = uiGlobal / uiPer;
    *puiPiece = uiGlobal % uiPer;
}

// Takes the blocks' idle lists as the truth and translates their ranges to global numbers. Call it
// after blocks were created, read or reset as a whole.
void CDGISeedInfo::RebuildIdlePieceList() {
    m_IdlePieceList.Clear();
    for (uint32_t b = 0; b < m_BlockCount; ++b) {
        for (CDGIdleEmptyPieceItem* p = m_ppBlockData[b]->m_IdleList.Head(); p; p = p->m_pNext)
            m_IdlePieceList.AddIdlePiece(ToGlobalPieceId(b, p->m_uiFromID),
                                         ToGlobalPieceId(b, p->m_uiToID));
    }
}

// Updates the seed-wide list alone; the block's own record of the piece is not changed here. If
// piece 9 comes back while 10 to 20 is marked taken, the mark goes, because the download that
// would have run on from 9 to 10 has ended.
void CDGISeedInfo::ReturnGlobalPieceToIdle(uint32_t uiBlock, uint32_t uiPiece) {
    uint32_t g = ToGlobalPieceId(uiBlock, uiPiece);
    // Nobody works toward the range behind it any more.
    if (CDGIdleEmptyPieceItem* pNext = m_IdlePieceList.FindIdlePieceItem(g + 1))
        if (pNext->m_uiFromID == g + 1) pNext->m_bTaken = false;
    m_IdlePieceList.AddIdlePiece(g, g);
}

// Picks the piece in three steps: the one right after uiLastGlobal, so a connection can read on
// without a new request; else the start of the largest range nobody works toward; else the middle
// of the largest range. Returns false with NO_PIECE when nothing is idle.
bool CDGISeedInfo::RequirePieceForURLDownload(uint32_t* puiGlobal, uint32_t uiLastGlobal) {
    *puiGlobal = NO_PIECE;
    CDGIdleEmptyPieceItem* pRange = nullptr;
    uint32_t uiCandidate = NO_PIECE;
    bool bMiddle = false;
    if (uiLastGlobal != NO_PIECE) {
        uiCandidate = uiLastGlobal + 1;
        pRange = m_IdlePieceList.FindIdlePieceItem(uiCandidate);
        // The next piece is already gone or past the end, so the search starts afresh as for a
        // connection without a last piece.
        if (pRange == nullptr) uiLastGlobal = NO_PIECE;
    }
    if (uiLastGlobal == NO_PIECE) {
        if (m_IdlePieceList.IsEmpty()) return false;
        pRange = m_IdlePieceList.GetLargestFreeItem();
        if (pRange != nullptr) {
            uiCandidate = pRange->m_uiFromID;
        } else {
            // All ranges are being worked toward, so the largest is shared: its present worker
            // continues from the front and the new one starts halfway. For 41 to 99 that is (41 +
            // 99) / 2 = 70.
            pRange = m_IdlePieceList.GetLargestItem();
            uiCandidate = uint32_t((uint64_t(pRange->m_uiFromID) + pRange->m_uiToID) / 2);
            bMiddle = true;
        }
    }
    // pRange goes in by address and is tested for null afterwards, so below this line it is
    // whatever the call left there, not the range found above.
    m_IdlePieceList.TakeIdlePiece(&pRange, uiCandidate);
    // After a split the new connection moves upward from the middle, so the part behind its piece
    // is the one to mark: with 70 taken from 41 to 99, that is 71 to 99. No such part exists if
    // the piece was the last of its range.
    if (bMiddle) {
        if (CDGIdleEmptyPieceItem* pUpper = m_IdlePieceList.FindIdlePieceItem(uiCandidate + 1))
            pUpper->m_bTaken = true;
    } else if (pRange != nullptr) {
        pRange->m_bTaken = true;
    }
    uint32_t uiBlock, uiPiece;
    FromGlobalPieceId(uiCandidate, &uiBlock, &uiPiece);
    CDGBlockData* pBlock = GetBlockData(uiBlock);
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, can't find the block by uiBlockId = %u"
               "<CDGISeedInfo::RequirePieceForURLDownload>",
               uiBlock);
        return false;
    }
    // The block's own records follow the seed-wide list; otherwise the next RebuildIdlePieceList
    // would offer this piece a second time.
    pBlock->SetPieceAssigned(uiPiece, true);
    pBlock->m_IdleList.RemovePiece(uiPiece);
    *puiGlobal = uiCandidate;
    return true;
}

// Hands out pieces of dirty blocks, each kept for one resource at a time. It tries the block the
// connection is already in, then dirty blocks that are unreserved or reserved for its resource,
// and last those reserved for another resource that no longer has a piece in work. False means no
// dirty block has a piece for this connection.
bool CDGISeedInfo::RequirePieceFromDirtyBlock(const IDGPieceRequester* pConnection,
                                              uint32_t* puiGlobal, uint32_t uiLastGlobal) {
    *puiGlobal = NO_PIECE;
    uint32_t uiPiece = 0;
    if (uiLastGlobal != NO_PIECE) {
        uint32_t uiBlock, uiLast;
        FromGlobalPieceId(uiLastGlobal, &uiBlock, &uiLast);
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) continue get next piece form the piece %u of dirty block %u "
               "<CDGISeedInfo::RequirePieceFromDirtyBlock>",
               uiLast, uiBlock);
        CDGBlockData* pBlock = GetBlockData(uiBlock);
        if (pBlock == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) can't get block data with "
                   "uiBlockId=%u<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                   uiBlock);
            return false;
        }
        // Only a connection that works on this dirty block goes on in it.
        if (pBlock->m_bDirty && pBlock->m_ReservingResource.IsSameResource(pConnection)) {
            // Looks behind the last piece first to keep reading in order, then anywhere in the
            // block, so pieces left out earlier are fetched too.
            bool bGot = pBlock->GetIdlePiece(&uiPiece, uiLast);
            if (!bGot) {
                KH_LOG(LOG_LEVEL_MSG,
                       "(PM) can't get next piece form the piece %u , try with 0xFFFFFFFF "
                       "<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                       uiLast);
                bGot = pBlock->GetIdlePiece(&uiPiece, NO_PIECE);
            }
            if (bGot) {
                *puiGlobal = ToGlobalPieceId(uiBlock, uiPiece);
                return true;
            }
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) can't get next piece, try to get piece from next dirty block"
               "<CDGISeedInfo::RequirePieceFromDirtyBlock>");
    }
    for (uint32_t b = 0; b < m_BlockCount; ++b) {
        CDGBlockData* pBlock = m_ppBlockData[b];
        if (!pBlock->m_bDirty) continue;
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Block %u is a dirty block, try to get idle piece from it"
               "<CDGISeedInfo::RequirePieceFromDirtyBlock>",
               b);
        // Remembered before a piece is taken, because the reservation is written only for a block
        // that had none and only once it gave a piece. A block with nothing idle is therefore not
        // tied to this connection.
        bool bReserved = pBlock->m_ReservingResource.IsValid();
        if (!bReserved || pBlock->m_ReservingResource.IsSameResource(pConnection)) {
            if (pBlock->GetIdlePiece(&uiPiece, NO_PIECE)) {
                KH_LOG(LOG_LEVEL_MSG,
                       "(PM) finded a idle piece %u from dirty block %u"
                       "<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                       uiPiece, b);
                *puiGlobal = ToGlobalPieceId(b, uiPiece);
                if (!bReserved) pBlock->m_ReservingResource.ReadInfoFromConnection(pConnection);
                return true;
            }
            KH_LOG(LOG_LEVEL_MSG,
                   "(PM) can't get idle piece from dirty block "
                   "%u<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                   b);
        } else {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PM) Block %u is reserved for %s, but current ResourceInfo=%s, try to get next "
                   "dirty block<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                   b, UrlForLog(pBlock->m_ReservingResource.GetURL()).c_str(),
                   UrlForLog(pConnection ? pConnection->GetResourceURL() : "").c_str());
        }
    }
    // Reached when the connection found nothing under the reservation rule. Without this pass, a
    // block whose reserving resource has stopped would keep its idle pieces for good.
    for (uint32_t b = 0; b < m_BlockCount; ++b) {
        CDGBlockData* pBlock = m_ppBlockData[b];
        if (!pBlock->m_bDirty || !pBlock->m_ReservingResource.IsValid() || pBlock->HasPieceInWork())
            continue;
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) Block %u is a dirty block but is not working, exclusive by URL %s, try to get "
               "idle piece from it<CDGISeedInfo::RequirePieceFromDirtyBlock>",
               b, UrlForLog(pBlock->m_ReservingResource.GetURL()).c_str());
        if (pBlock->GetIdlePiece(&uiPiece, NO_PIECE)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PM) finded a idle piece %u from dirty block "
                   "%u<CDGISeedInfo::RequirePieceFromDirtyBlock>",
                   uiPiece, b);
            *puiGlobal = ToGlobalPieceId(b, uiPiece);
            KH_LOG(
                LOG_LEVEL_MSG,
                "(PM) Block %u reset to normal status <CDGISeedInfo::RequirePieceFromDirtyBlock>",
                b);
            // The dirty mark and the reservation go together, so the block's remaining pieces are
            // open to any resource. This happens only after a piece was obtained; a block without
            // one stays dirty and reserved.
            pBlock->m_bDirty = false;
            pBlock->m_ReservingResource.Reset();
            // Back to normal: its other idle pieces are handed out like any
            // other, or nobody would ever fetch them.
            for (CDGIdleEmptyPieceItem* p = pBlock->m_IdleList.Head(); p; p = p->m_pNext)
                m_IdlePieceList.AddIdlePiece(ToGlobalPieceId(b, p->m_uiFromID),
                                             ToGlobalPieceId(b, p->m_uiToID));
            return true;
        }
        KH_LOG(LOG_LEVEL_MSG,
               "(PM) can't get idle piece from dirty block "
               "%u<CDGISeedInfo::RequirePieceFromDirtyBlock>",
               b);
    }
    return false;
}

// Also true when the largest idle range is a single piece: with 5 to 5 and 90 to 90 left the
// answer is true, with 5 to 6 it is false. An unknown size gives false, since the empty list then
// says nothing about what is left.
bool CDGISeedInfo::IsAllPiecesHandedOut() const {
    if (m_FileSize == 0) return false;
    if (m_IdlePieceList.IsEmpty()) return true;
    CDGIdleEmptyPieceItem* pItem = m_IdlePieceList.GetLargestItem();
    return pItem->m_uiFromID == pItem->m_uiToID;
}

// With no blocks the answer is true, as there is no digest to miss.
bool CDGISeedInfo::IsAllBlockSHAKnown() const {
    for (uint32_t i = 0; i < m_BlockCount; ++i)
        if (!m_ppBlockData[i]->m_bSHAKnown) return false;
    return true;
}

// Size and block count must both match before a digest is used, because the digests are matched to
// blocks by index. A return of 0 does not tell whether the blocks' data agreed with them.
int CDGISeedInfo::SetDGResourceInfo(const uint8_t* pDGI, const CDGResourceInfo& stResource) {
    KH_LOG(LOG_LEVEL_STA,
           "(PM) SetDGResourceInfo with DGResourceInfo.BlockCount=%u DGResourceInfo.FileSizeB=%u "
           "DGResourceInfo.FileSizeGB=%u <<CDGISeedInfo::SetDGResourceInfo>>",
           stResource.BlockCount, stResource.FileSizeB, stResource.FileSizeGB);
    // The size arrives in two parts, whole GiB and the remaining bytes: 1 and 5 make 1073741829.
    uint32_t uiSize = stResource.FileSizeGB * (1u << 30) + stResource.FileSizeB;
    if (uiSize != m_FileSize) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the FileSize %u in DGResourceInfo is not match with the file size %u in "
               "SeedInfo <CDGISeedInfo::SetDGResourceInfo>",
               uiSize, m_FileSize);
        return -1;
    }
    if (stResource.BlockCount != m_BlockCount) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) the BlockCount %u in DGResourceInfo is not match with the BlockCount %u in "
               "SeedInfo <CDGISeedInfo::SetDGResourceInfo>",
               stResource.BlockCount, m_BlockCount);
        return -1;
    }
    // Digests already known for all blocks take precedence: the server's are ignored, m_DGI stays
    // as it is, and the call still counts as a success.
    if (IsAllBlockSHAKnown()) {
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Already have completed SHA information from original URL "
               "<CDGISeedInfo::SetDGResourceInfo>");
        return 0;
    }
    // Each block gets its digest by index; a null pDGI leaves m_DGI unchanged but does not stop
    // this.
    for (uint32_t i = 0; i < m_BlockCount; ++i)
        m_ppBlockData[i]->VerifyBlockBySHA(stResource.BlockSHA[i]);
    if (pDGI != nullptr) std::memcpy(m_DGI, pDGI, sizeof(m_DGI));
    return 0;
}

// Starts the pieces over for a download from one source. The rebuild must come after the blocks
// are reset, since it copies their idle lists.
int CDGISeedInfo::SetExclusiveDownload() {
    CDGISeedInfoBase::SetExclusiveDownload();
    for (uint32_t i = 0; i < m_BlockCount; ++i) m_ppBlockData[i]->ResetBlock();
    RebuildIdlePieceList();
    return 0;
}
