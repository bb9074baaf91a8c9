/*
 * Keeps a bit array and its set count in step over either a heap buffer or storage lent by a
 * subclass. SetBit and Clear maintain the count themselves; code that writes the buffer directly
 * must call RecountSetBits afterwards.
 */
#include "CDGBitFieldMap.h"

#include <cstring>
#include <new>

CDGBitFieldMap::CDGBitFieldMap(uint32_t uiBitCount) {
    Reset(uiBitCount);
}

CDGBitFieldMap::~CDGBitFieldMap() {
    Release();
}

void CDGBitFieldMap::Release() {
    // Storage passed to UseStorage is not freed here, only forgotten.
    if (m_bOwnsBuffer) delete[] m_pBuffer;
    m_bOwnsBuffer = false;
    m_pBuffer = nullptr;
    m_uiBitCount = m_uiByteCount = m_uiSetCount = 0;
}

bool CDGBitFieldMap::Reset(uint32_t uiBitCount) {
    Release();
    if (uiBitCount == 0) return true;
    // Rounds up to whole bytes without overflowing near the top of the range: 8 bits need 1 byte,
    // 9 bits need 2.
    uint32_t uiBytes = ((uiBitCount - 1) >> 3) + 1;
    m_pBuffer = new (std::nothrow) uint8_t[uiBytes];
    if (m_pBuffer == nullptr) return false;
    m_bOwnsBuffer = true;
    m_uiByteCount = uiBytes;
    m_uiBitCount = uiBitCount;
    Clear();
    return true;
}

void CDGBitFieldMap::UseStorage(uint8_t* pStorage, uint32_t uiBitCount) {
    Release();
    m_pBuffer = pStorage;
    m_uiBitCount = uiBitCount;
    // Expects at least one bit, and storage of the rounded-up size: 128 bits take 16 bytes.
    m_uiByteCount = ((uiBitCount - 1) >> 3) + 1;
    Clear();
}

bool CDGBitFieldMap::GetBit(uint32_t i) const {
    if (m_pBuffer == nullptr || i >= m_uiBitCount) return false;
    return (m_pBuffer[i >> 3] >> (i & 7)) & 1;
}

void CDGBitFieldMap::SetBit(uint32_t i, bool bValue) {
    if (m_pBuffer == nullptr || i >= m_uiBitCount) return;
    uint8_t uiMask = static_cast<uint8_t>(1u << (i & 7));
    bool bOld = (m_pBuffer[i >> 3] & uiMask) != 0;
    // The count moves only when the bit really changes, so setting a bit twice counts once.
    if (bValue && !bOld) {
        m_pBuffer[i >> 3] |= uiMask;
        ++m_uiSetCount;
    } else if (!bValue && bOld) {
        m_pBuffer[i >> 3] &= static_cast<uint8_t>(~uiMask);
        --m_uiSetCount;
    }
}

void CDGBitFieldMap::Clear() {
    if (m_pBuffer == nullptr) return;
    std::memset(m_pBuffer, 0, m_uiByteCount);
    m_uiSetCount = 0;
}

void CDGBitFieldMap::RecountSetBits() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m_uiBitCount; ++i)
        if (GetBit(i)) ++n;
    m_uiSetCount = n;
}

bool CDGBitFieldMap::HasStrayBits() const {
    if (m_pBuffer == nullptr || (m_uiBitCount & 7) == 0) return false;
    // With 10 bits, 2 are used in the last byte: the used mask is 0x03 and a bit within 0xFC is
    // stray.
    uint8_t uiUsed = static_cast<uint8_t>((1u << (m_uiBitCount & 7)) - 1);
    return (m_pBuffer[m_uiByteCount - 1] & static_cast<uint8_t>(~uiUsed)) != 0;
}
