#pragma once
// One block of a seed: its place in the file, which of its 32 KiB pieces are
// finished (stored), handed out or idle (not stored), its SHA-1 and whether it
// failed that check (dirty). Not locked: the owning target-file connection's
// lock covers it.

#include <cstdint>
#include <string>

#include "CDGBitFieldMap.h"
#include "CDGDownloadResourceInfo.h"
#include "CDGIdleEmptyPieceList.h"

class CDGISeedInfo;
class CDGFileHandle;
class CDGPieceData;

class CDGBlockData {
public:
    enum { PIECE_SIZE = 32768, RECORD_FIXED_SIZE = 33 };

    CDGBlockData(CDGISeedInfo* pOwner, uint32_t uiPieceSize = PIECE_SIZE);

    // Block `uiBlockId` of `uiSize` bytes at `uiOffset`; every piece idle. 0/-1.
    int Init(uint32_t uiBlockId, uint32_t uiOffset, uint32_t uiSize);
    // The stored record (33 bytes and the map) at the file's position. 0/-1;
    // reading refuses a record other than the one expected for this block
    // (`Init` gave the expected place) and a map with bits beyond its pieces.
    int ReadFromFile(CDGFileHandle* pFile);
    // Appends the stored record to the image of the seed file.
    void AppendTo(std::string* pImage) const;

    uint32_t GetPieceCount() const { return m_uiPieceCount; }
    uint32_t GetPieceSize(uint32_t i) const;
    uint32_t GetPieceOffset(uint32_t i) const;
    bool IsAllPiecesFinished() const { return m_FinishedMap.GetSetCount() == m_uiPieceCount; }
    bool HasPieceInWork() const { return m_AssignedMap.HasAnySetBit(); }
    bool IsPieceFinished(uint32_t i) const { return m_FinishedMap.GetBit(i); }
    bool IsPieceAssigned(uint32_t i) const { return m_AssignedMap.GetBit(i); }
    void SetPieceAssigned(uint32_t i, bool b) { m_AssignedMap.SetBit(i, b); }

    // The next piece for a connection of a dirty block: after `uiAfter`, or
    // the start of the largest idle range with 0xFFFFFFFF. Marks it handed out.
    bool GetIdlePiece(uint32_t* puiPiece, uint32_t uiAfter);
    // Writes the piece at its offset and marks it finished. The write's result.
    int WritePieceDataToFile(CDGPieceData* pPieceData, CDGFileHandle* pFile);
    // Takes a handed-out, unfinished piece back into the idle lists (the
    // block's, and the seed's unless the block is dirty). true when it was out.
    bool ReturnPieceToIdle(uint32_t uiPiece);
    // Takes a finished piece back to idle: what recorded it failed to reach the disk.
    void UnfinishPiece(uint32_t uiPiece);
    // Compares (or, the first time, stores) the block's SHA-1. false empties
    // the block and makes it dirty.
    bool VerifyBlockBySHA(const uint8_t* pSHA);
    void ResetBlock();

    uint32_t m_BlockSize = 0;
    uint32_t m_BlockId = 0;
    uint32_t m_OffsetBytes = 0;

    CDGISeedInfo* m_pOwnerSeedInfo;
    uint32_t m_uiPieceSize;
    CDGBitFieldMap m_FinishedMap;
    bool m_bSHAKnown = false;
    uint8_t m_SHA[20] = {};
    uint32_t m_uiPieceCount = 0;
    CDGBitFieldMap m_AssignedMap;
    bool m_bDirty = false;
    CDGDownloadResourceInfo m_ReservingResource;
    CDGIdleEmptyPieceList m_IdleList;
};
