#pragma once
// One piece as handed to a logic connection: its place in the target file and
// a data block for its bytes. A piece and its copies (Duplicate, for the last
// connections of a download) share a holder count and a completion flag.
// Made and destroyed on the process thread; written and destroyed on the
// write-data thread once handed in.

#include <atomic>
#include <cstdint>

class ACE_Message_Block;
class CDGFileHandle;

class CDGPieceData {
public:
    CDGPieceData();
    ~CDGPieceData();
    CDGPieceData(const CDGPieceData&) = delete;
    CDGPieceData& operator=(const CDGPieceData&) = delete;

    // Gives the piece a data block of `uiLength` bytes. false without memory.
    bool AllocateData(uint32_t uiLength);
    // Number of holders of this piece and its copies; 0 without a count cell.
    int32_t RefCount() const;
    bool IsCompleted() const;
    void SetCompleted();
    // A new record for the same piece with its own empty data block, sharing
    // the count and flag cells. Null without memory. Caller owns it.
    CDGPieceData* Duplicate() const;
    // Writes the m_uiLength bytes at m_uiOffset. 0/-1.
    int WriteToFile(CDGFileHandle* pFile) const;
    // The piece bytes (m_uiLength of them), or null.
    const uint8_t* Data() const;
    uint8_t* MutableData();
    // The SHA-1 of the piece bytes, worked out once: the write-data thread
    // does it before it takes the connection's lock. False without bytes.
    bool ComputeDigest();
    // Copies the digest into pOut (20 bytes), computing it if not yet done.
    bool GetDigest(uint8_t* pOut);

    std::atomic<int32_t>* m_pRefCount = nullptr;
    std::atomic<int32_t>* m_pCompleted = nullptr;
    bool m_bExclusive = false;
    ACE_Message_Block* m_pDataBlock = nullptr;
    uint32_t m_uiBlockID = 0xFFFFFFFFu;
    uint32_t m_uiPieceID = 0xFFFFFFFFu;
    uint32_t m_uiLength = 0xFFFFFFFFu;
    uint32_t m_uiOffset = 0xFFFFFFFFu;
    uint32_t m_uiDGRID = 0xFFFFFFFFu;
    uint32_t m_uiFileSize = 0;
    bool m_bContinuous = false;
    bool m_bLastPiece = false;

private:
    bool m_bDigestKnown = false;
    uint8_t m_ucDigest[20] = {};
};
