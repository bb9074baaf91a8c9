#include "CDGPieceData.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <ace/Message_Block.h>

#include "CDGFileHandle.h"
#include "CDGISeedInfo.h"
#include "hash/SHA1.h"
#include "log/CLogger.h"

namespace {

// Piece blocks are made on the process thread and freed on the write-data
// thread, one per 32 KiB: through the allocator that makes its arena give
// pages back and fault them in again on the next receive. Full-size blocks
// are kept for reuse instead, up to what the write queue may hold (4 MiB).
class CPieceBlockCache {
public:
    enum : size_t { BLOCK_SIZE = CDGISeedInfo::PIECE_SIZE, MAX_KEPT = 128 };

    ACE_Message_Block* Take(uint32_t uiLength) {
        // An empty block has no buffer, as before.
        if (uiLength == 0) return new (std::nothrow) ACE_Message_Block(size_t{0});
        if (uiLength <= size_t{BLOCK_SIZE}) {
            ACE_Message_Block* p = nullptr;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                if (!m_vKept.empty()) {
                    p = m_vKept.back();
                    m_vKept.pop_back();
                }
            }
            if (p != nullptr) {
                p->reset();
                p->size(uiLength);  // within the capacity: no new buffer
                return p;
            }
        }
        // Full size, so that it can be kept once freed.
        const size_t uiMake = uiLength < size_t{BLOCK_SIZE} ? size_t{BLOCK_SIZE} : uiLength;
        auto* p = new (std::nothrow) ACE_Message_Block(uiMake);
        if (p != nullptr && p->base() != nullptr && uiLength < uiMake) p->size(uiLength);
        return p;
    }

    void Give(ACE_Message_Block* p) {
        if (p == nullptr) return;
        if (p->capacity() == size_t{BLOCK_SIZE} && p->base() != nullptr && p->cont() == nullptr &&
            p->data_block() != nullptr && p->data_block()->reference_count() == 1) {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_vKept.size() < MAX_KEPT) {
                m_vKept.push_back(p);
                return;
            }
        }
        delete p;
    }

private:
    std::mutex m_mutex;
    std::vector<ACE_Message_Block*> m_vKept;
};

CPieceBlockCache& BlockCache() {
    // Never destroyed: pieces may still be freed while statics go away.
    static auto* pCache = new CPieceBlockCache;
    return *pCache;
}

}  // namespace

CDGPieceData::CDGPieceData() {
    m_pRefCount = new (std::nothrow) std::atomic<int32_t>(0);
    m_pCompleted = new (std::nothrow) std::atomic<int32_t>(0);
}

CDGPieceData::~CDGPieceData() {
    BlockCache().Give(m_pDataBlock);
    // The holder that finds no further holders frees the shared cells.
    if (m_pRefCount != nullptr && m_pRefCount->fetch_sub(1) > 0) return;
    delete m_pRefCount;
    delete m_pCompleted;
}

bool CDGPieceData::AllocateData(uint32_t uiLength) {
    m_bDigestKnown = false;
    BlockCache().Give(m_pDataBlock);
    m_pDataBlock = BlockCache().Take(uiLength);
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

bool CDGPieceData::ComputeDigest() {
    if (m_bDigestKnown) return true;
    if (Data() == nullptr || m_uiLength == 0xFFFFFFFFu || m_pDataBlock->size() < m_uiLength)
        return false;
    SHA1Digest(Data(), m_uiLength, m_ucDigest);
    m_bDigestKnown = true;
    return true;
}

bool CDGPieceData::GetDigest(uint8_t* pOut) {
    if (!ComputeDigest()) return false;
    std::memcpy(pOut, m_ucDigest, sizeof(m_ucDigest));
    return true;
}

int CDGPieceData::WriteToFile(CDGFileHandle* pFile) const {
    if (pFile == nullptr || Data() == nullptr || m_pDataBlock->size() < m_uiLength) return -1;
    return pFile->WriteAt(Data(), m_uiLength, m_uiOffset) == m_uiLength ? 0 : -1;
}
