#pragma once
// The seed of a download of known or unknown size: the body of the base plus
// the block split (at most 128 blocks of 32 KiB pieces), each block's record,
// and the seed-wide list of idle pieces by global number from which pieces
// are handed out. Not locked: the target-file connection's lock covers it.

#include <cstdint>

#include "CDGISeedInfoBase.h"
#include "CDGIdleEmptyPieceList.h"

class CDGBlockData;
class IDGPieceRequester;
class CDGResourceInfo;

class CDGISeedInfo : public CDGISeedInfoBase {
public:
    enum { MAX_BLOCKS = 128, PIECE_SIZE = 32768, SMALL_BLOCK_SIZE = 131072 };
    static const uint32_t NO_PIECE = 0xFFFFFFFFu;

    CDGISeedInfo(CDGISeedHeaderInfo* pHeader, CDGFileConnectionBase* pOwner);
    ~CDGISeedInfo() override;

    // The block split of a file size: block size, block count, last block size.
    static void ComputeSplit(uint32_t uiFileSize, uint32_t* puiBlockSize, uint32_t* puiBlockCount,
                             uint32_t* puiLastBlockSize);

    void ResetSeedInfo() override;
    int StoreSeedBodyToFile() override;
    int ReadSeedBodyFromFile() override;
    void UpdateFinishedPercent() override;
    int SetExclusiveDownload() override;

    // Cuts the file into blocks (every piece idle) and rebuilds the seed list. 0/-1.
    int InitForBlock(uint32_t uiFileSize);
    int CreateBlockData(uint32_t uiFileSize);
    CDGBlockData* GetBlockData(uint32_t uiIndex) const;
    uint32_t GetBlockCount() const { return m_BlockCount; }
    bool IsCompleted() const;
    void MarkFinishedWithoutSize() { m_bFinishedWithoutSize = true; }

    uint32_t ToGlobalPieceId(uint32_t uiBlock, uint32_t uiPiece) const;
    void FromGlobalPieceId(uint32_t uiGlobal, uint32_t* puiBlock, uint32_t* puiPiece) const;
    void RebuildIdlePieceList();
    // Puts piece (block, piece) back into the seed list after it came back unfinished.
    void ReturnGlobalPieceToIdle(uint32_t uiBlock, uint32_t uiPiece);

    bool RequirePieceForURLDownload(uint32_t* puiGlobal, uint32_t uiLastGlobal);
    bool RequirePieceFromDirtyBlock(const IDGPieceRequester* pConnection, uint32_t* puiGlobal,
                                    uint32_t uiLastGlobal);
    bool IsAllPiecesHandedOut() const;
    bool IsAllBlockSHAKnown() const;
    // Takes the DG server's block digests: 0, or -1 when size or count differ.
    int SetDGResourceInfo(const uint8_t* pDGI, const CDGResourceInfo& stResource);

    CDGIdleEmptyPieceList& GetIdlePieceList() { return m_IdlePieceList; }

    uint32_t m_BlockSize = SMALL_BLOCK_SIZE;
    uint32_t m_PieceSize = PIECE_SIZE;
    uint32_t m_BlockCount = 0;
    // A download without a file size.
    bool m_bFinishedWithoutSize = false;
    uint64_t m_uiReceivedBytes = 0;
    bool m_bPieceOut = false;

private:
    void DeleteBlocks();

    CDGBlockData* m_ppBlockData[MAX_BLOCKS] = {};
    CDGIdleEmptyPieceList m_IdlePieceList;
};
