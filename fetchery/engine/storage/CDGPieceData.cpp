#include "CDGPieceData.h"

#include <new>

#include <ace/Message_Block.h>

#include "CDGFileHandle.h"
#include "log/CLogger.h"

CDGPieceData::CDGPieceData() {
    m_pRefCount = new (std::nothrow) std::atomic<int32_t>(0);
    m_pCompleted = new (std::nothrow) std::atomic<int32_t>(0);
}

CDGPieceData::~CDGPieceData() {
    delete m_pDataBlock;
    // The holder that finds no further holders frees the shared cells.
    if (m_pRefCount != nullptr && m_pRefCount->fetch_sub(1) > 0) return;
    delete m_pRefCount;
    delete m_pCompleted;
}

bool CDGPieceData::AllocateData(uint32_t uiLength) {
    delete m_pDataBlock;
    m_pDataBlock = new (std::nothrow) ACE_Message_Block(uiLength);
    if (m_pDataBlock == nullptr) return false;
    if (m_pDataBlock->base() == nullptr) {
        delete m_pDataBlock;
        m_pDataBlock = nullptr;
        return false;
    }
    return true;
}

int32_t CDGPieceData::RefCount() const {
    return m_pRefCount != nullptr ? m_pRefCount->load() + 1 : 0;
}

bool CDGPieceData::IsCompleted() const {
    return m_pCompleted != nullptr && m_pCompleted->load() != 0;
}

void CDGPieceData::SetCompleted() {
    if (m_pCompleted != nullptr) m_pCompleted->store(1);
}

CDGPieceData* CDGPieceData::Duplicate() const {
    auto* pCopy = new (std::nothrow) CDGPieceData;
    if (pCopy == nullptr || (m_uiLength != 0xFFFFFFFFu && !pCopy->AllocateData(m_uiLength))) {
        delete pCopy;
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, new CDGPieceData failed<CDGPieceData::Duplicate>");
        return nullptr;
    }
    delete pCopy->m_pRefCount;
    delete pCopy->m_pCompleted;
    pCopy->m_pRefCount = m_pRefCount;
    pCopy->m_pCompleted = m_pCompleted;
    if (m_pRefCount != nullptr) m_pRefCount->fetch_add(1);
    pCopy->m_uiBlockID = m_uiBlockID;
    pCopy->m_uiPieceID = m_uiPieceID;
    pCopy->m_uiLength = m_uiLength;
    pCopy->m_uiOffset = m_uiOffset;
    pCopy->m_uiDGRID = m_uiDGRID;
    pCopy->m_uiFileSize = m_uiFileSize;
    pCopy->m_bExclusive = m_bExclusive;
    return pCopy;
}

const uint8_t* CDGPieceData::Data() const {
    return m_pDataBlock != nullptr ? reinterpret_cast<const uint8_t*>(m_pDataBlock->base())
                                   : nullptr;
}

uint8_t* CDGPieceData::MutableData() {
    return m_pDataBlock != nullptr ? reinterpret_cast<uint8_t*>(m_pDataBlock->base()) : nullptr;
}

int CDGPieceData::WriteToFile(CDGFileHandle* pFile) const {
    if (pFile == nullptr || Data() == nullptr || m_pDataBlock->size() < m_uiLength) return -1;
    return pFile->WriteAt(Data(), m_uiLength, m_uiOffset) == m_uiLength ? 0 : -1;
}
