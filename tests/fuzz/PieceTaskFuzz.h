#pragma once
// The stand-in task of the targets that run Fetchery's connections: it hands
// out pieces and checks what comes back.

#include <algorithm>
#include <cstdint>

#include <ace/Message_Block.h>

#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"

namespace fuzzloop {

// A task that hands out pieces of a chosen size: up to the end of a file of
// known size, or 64 of them without one; with gaps, every other piece only
// (each then starts a new stretch). A piece handed in must hold exactly its
// length.
class CStandInTask : public IDGConnTask, public IDGConnTaskFinder {
public:
    void Reset(bool bKnownSize, uint32_t uiPieceSize, uint32_t uiFileSize, bool bGaps = false,
               uint32_t uiFirstOffset = 0) {
        m_bKnownSize = bKnownSize;
        m_uiPieceSize = uiPieceSize;
        m_uiFileSize = uiFileSize;
        m_bGaps = bGaps;
        m_uiNextOffset = uiFirstOffset;
        m_uiHandedOut = 0;
        m_nOutstanding = 0;
    }
    // The size learnt after the pieces were planned (a group's first answer).
    void SetFileSize(uint32_t uiFileSize) {
        m_bKnownSize = true;
        m_uiFileSize = uiFileSize;
    }
    IDGConnTask* FindConnTask(int32_t, uint32_t, bool) override { return this; }

    int GetPieceData(CDGLogicConnection*, CDGPieceData** ppPieceData) override {
        *ppPieceData = nullptr;
        uint32_t uiLength = m_uiPieceSize;
        if (m_bKnownSize) {
            if (m_uiNextOffset >= m_uiFileSize) return CONN_STOPPED;
            uiLength = std::min(uiLength, m_uiFileSize - m_uiNextOffset);
        } else if (m_uiHandedOut >= kMaxUnsizedPieces) {
            return CONN_STOPPED;
        }
        auto* pPiece = new CDGPieceData();
        if (!pPiece->AllocateData(uiLength)) __builtin_trap();
        pPiece->m_uiBlockID = 0;
        pPiece->m_uiPieceID = m_uiHandedOut;
        pPiece->m_uiOffset = m_uiNextOffset;
        pPiece->m_uiLength = uiLength;
        pPiece->m_uiFileSize = m_bKnownSize ? m_uiFileSize : 0;
        pPiece->m_bContinuous = m_uiHandedOut != 0 && !m_bGaps;
        m_uiNextOffset += uiLength * (m_bGaps ? 2 : 1);
        ++m_uiHandedOut;
        ++m_nOutstanding;
        *ppPieceData = pPiece;
        return 0;
    }
    void PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection*) override {
        // A sized piece is handed in full; a chunk piece with what it holds.
        if (pPiece->m_pDataBlock == nullptr) __builtin_trap();
        if (pPiece->m_pDataBlock->length() != pPiece->m_uiLength) __builtin_trap();
        Drop(pPiece);
    }
    void PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection*) override { Drop(pPiece); }
    void SendFileInfoComeEvent(uint32_t) override {}
    const char* GetOriginalURL() const override { return m_szURL; }
    const char* GetRefURL() const override { return ""; }

    char m_szURL[128] = {};
    int m_nOutstanding = 0;

private:
    static constexpr uint32_t kMaxUnsizedPieces = 64;
    void Drop(CDGPieceData* pPiece) {
        --m_nOutstanding;
        delete pPiece;
    }

    bool m_bKnownSize = true;
    uint32_t m_uiPieceSize = 1;
    uint32_t m_uiFileSize = 0;
    bool m_bGaps = false;
    uint32_t m_uiNextOffset = 0;
    uint32_t m_uiHandedOut = 0;
};

}  // namespace fuzzloop
