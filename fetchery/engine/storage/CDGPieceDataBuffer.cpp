/*
 * Fills a fixed array of piece pointers from the front; the count alone says which slots are
 * owned, so after ReleaseAll the destructor frees nothing and the next Push starts again at slot
 * 0.
 */
#include "CDGPieceDataBuffer.h"

#include "CDGPieceData.h"

CDGPieceDataBuffer::~CDGPieceDataBuffer() {
    for (uint32_t i = 0; i < m_uiCount; ++i) delete m_pItems[i];
}

int CDGPieceDataBuffer::Push(CDGPieceData* pPiece) {
    if (m_uiCount >= MAX_PIECES) return -1;
    m_pItems[m_uiCount++] = pPiece;
    return 0;
}

CDGPieceData* CDGPieceDataBuffer::GetItem(uint32_t i) const {
    return i < m_uiCount && i < MAX_PIECES ? m_pItems[i] : nullptr;
}

uint32_t CDGPieceDataBuffer::GetDataBytes() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_uiCount; ++i)
        if (m_pItems[i] != nullptr && m_pItems[i]->m_uiLength != 0xFFFFFFFFu)
            n += m_pItems[i]->m_uiLength;
    return n;
}
