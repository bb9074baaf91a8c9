/*
 * Writes and searches runs of tag, length and value items in one buffer, either owned or borrowed
 * from the caller. Writers check the room with Fits, append at the write offset and move the data
 * length along with it. Readers go through Find, which walks the items from head to head and
 * remembers the match as the current item, so that a next call can continue behind it. That cursor
 * is shared by all readers, so a lookup of another tag in the middle of a next loop moves it. A
 * buffer must be attached through init or SetBuffer before items can be written or found.
 */
#include "CMessage.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ByteOrder.h"

namespace {
const uint32_t kHeadSize = 8;
// Offsets and lengths are kept in int32_t, so no capacity may exceed its largest value.
const uint32_t kMaxCapacity = 0x7fffffffu;
}  // namespace

CMessage::CMessage() = default;

CMessage::~CMessage() {
    FreeOwned();
}

// A borrowed buffer is only let go, never deleted. The capacity is left alone, so callers set it
// along with the new pointer.
void CMessage::FreeOwned() {
    if (m_bOwnBuffer) delete[] m_pBuffer;
    m_bOwnBuffer = false;
    m_pBuffer = nullptr;
}

// Forgets the cursor, write position and open nest, but leaves the buffer, capacity and data
// length to the caller.
void CMessage::ClearState() {
    m_uiCount = 0;
    m_nCurOffset = -1;
    m_uiCurTagBE = 0;
    m_uiCurLengthBE = 0;
    m_pCurValue = nullptr;
    m_nReadOffset = 0;
    m_nWriteOffset = 0;
    m_nNestOffset = -1;
    m_uiNestTagBE = 0;
    m_uiNestLengthBE = 0;
}

int CMessage::init(uint32_t uiLength, void* pBuffer) {
    if (uiLength == 0 || uiLength > kMaxCapacity) return -1;
    if (pBuffer != nullptr) {
        FreeOwned();
        m_pBuffer = static_cast<uint8_t*>(pBuffer);
        m_nCapacity = int32_t(uiLength);
        m_nDataLength = int32_t(uiLength);
    } else {
        // An owned buffer that is large enough is reused with its full capacity: after 4096 bytes,
        // a request for 100 keeps 4096 and zeroes them all.
        if (!(m_bOwnBuffer && uint32_t(m_nCapacity) >= uiLength)) {
            // Allocating before the old buffer is freed means a failure leaves the message as it
            // was.
            uint8_t* pNew = new (std::nothrow) uint8_t[uiLength];
            if (pNew == nullptr) {
                printf("Err: Not enough memory.<CMessage::init>\n");
                return -1;
            }
            FreeOwned();
            m_pBuffer = pNew;
            m_bOwnBuffer = true;
            m_nCapacity = int32_t(uiLength);
        }
        memset(m_pBuffer, 0, size_t(m_nCapacity));
        m_nDataLength = 0;
    }
    ClearState();
    return 0;
}

int CMessage::SetBuffer(uint32_t uiLength, void* pBuffer) {
    if (pBuffer == nullptr || uiLength == 0 || uiLength > kMaxCapacity) return -1;
    FreeOwned();
    m_pBuffer = static_cast<uint8_t*>(pBuffer);
    m_nCapacity = int32_t(uiLength);
    // Unlike Reset, attaching does not touch the bytes, so old content stays in the buffer until
    // it is overwritten.
    m_nDataLength = 0;
    ClearState();
    return 0;
}

int CMessage::Reset() {
    ClearState();
    m_nDataLength = 0;
    if (m_pBuffer != nullptr) memset(m_pBuffer, 0, size_t(m_nCapacity));
    return 0;
}

void CMessage::SetLength(uint32_t uiLength) {
    m_nDataLength = uiLength > uint32_t(m_nCapacity) ? m_nCapacity : int32_t(uiLength);
}

uint8_t* CMessage::GetWritePointer() const {
    return m_pBuffer == nullptr ? nullptr : m_pBuffer + m_nWriteOffset;
}

uint32_t CMessage::GetRemaining() const {
    return uint32_t(m_nCapacity - m_nWriteOffset);
}

bool CMessage::Fits(uint32_t uiLength) const {
    if (m_pBuffer == nullptr) return false;
    // The sum is taken in 64 bits so that a huge length cannot wrap around and seem to fit. With
    // capacity 100 and write offset 90, a 2-byte value just fits (90 + 8 + 2) and a 3-byte value
    // does not.
    return uint64_t(m_nWriteOffset) + kHeadSize + uiLength <= uint64_t(m_nCapacity);
}

// Checks nothing itself: the caller must have passed Fits for the same length.
void CMessage::WriteItem(uint32_t uiTag, uint32_t uiLength, const void* pValue) {
    uint8_t* p = m_pBuffer + m_nWriteOffset;
    WriteU32BE(p, uiTag);
    WriteU32BE(p + 4, uiLength);
    // memmove allows a value that already lies in this buffer, for example at its final place
    // behind the head.
    if (uiLength > 0) memmove(p + kHeadSize, pValue, uiLength);
    m_nWriteOffset += int32_t(kHeadSize + uiLength);
    m_nDataLength = m_nWriteOffset;
}

int CMessage::SetTagValue(uint32_t uiTag, uint32_t uiLength, const void* pValue) {
    if (!Fits(uiLength) || (uiLength > 0 && pValue == nullptr)) return -1;
    WriteItem(uiTag, uiLength, pValue);
    // A top-level item ends the open nest. Children added after it would otherwise be counted into
    // a nest they do not adjoin.
    m_nNestOffset = -1;
    ++m_uiCount;
    return 0;
}

int CMessage::SetTagUIntValue(uint32_t uiTag, uint32_t uiValue) {
    uint8_t b[4];
    WriteU32BE(b, uiValue);
    return SetTagValue(uiTag, 4, b);
}

int CMessage::SetTagIntValue(uint32_t uiTag, int32_t nValue) {
    return SetTagUIntValue(uiTag, uint32_t(nValue));
}

int CMessage::SetNestTag(uint32_t uiTag) {
    if (!Fits(0)) return -1;
    m_nNestOffset = m_nWriteOffset;
    uint8_t* p = m_pBuffer + m_nWriteOffset;
    WriteU32BE(p, uiTag);
    // The nest starts with length 0, so it is a complete, empty item even if no child follows.
    WriteU32BE(p + 4, 0);
    memcpy(&m_uiNestTagBE, p, 4);
    memcpy(&m_uiNestLengthBE, p + 4, 4);
    m_nWriteOffset += int32_t(kHeadSize);
    m_nDataLength = m_nWriteOffset;
    // Only top-level items are counted; SetNestTagValue leaves the count alone.
    ++m_uiCount;
    return 0;
}

int CMessage::SetNestTagValue(uint32_t uiTag, uint32_t uiLength, const void* pValue) {
    if (m_nNestOffset < 0 || !Fits(uiLength) || (uiLength > 0 && pValue == nullptr)) return -1;
    uint8_t* pNest = m_pBuffer + m_nNestOffset;
    // The nest's length grows by the child's head and value: a first 4-byte child makes it 0 + 8 +
    // 4 = 12, a second one 24. Fits has already bounded uiLength, and the head is updated in place
    // on every call, so no closing step is needed.
    uint32_t uiNestLength = ReadU32BE(pNest + 4) + kHeadSize + uiLength;
    WriteU32BE(pNest + 4, uiNestLength);
    memcpy(&m_uiNestLengthBE, pNest + 4, 4);
    WriteItem(uiTag, uiLength, pValue);
    return 0;
}

int CMessage::SetNestTagUIntValue(uint32_t uiTag, uint32_t uiValue) {
    uint8_t b[4];
    WriteU32BE(b, uiValue);
    return SetNestTagValue(uiTag, 4, b);
}

int CMessage::FinishTagValue() {
    if (!Fits(0)) return -1;
    uint8_t* p = m_pBuffer + m_nWriteOffset;
    uint32_t uiTag = 0;
    uint32_t uiLength = 0;
    // The head is in host order here. memcpy is used because a preceding value of odd length can
    // leave it unaligned.
    memcpy(&uiTag, p, 4);
    memcpy(&uiLength, p + 4, 4);
    WriteU32BE(p, uiTag);
    // The caller's length is checked against the capacity before the write offset moves over the
    // value.
    if (!Fits(uiLength)) return -1;
    WriteU32BE(p + 4, uiLength);
    m_nWriteOffset += int32_t(kHeadSize + uiLength);
    m_nNestOffset = -1;
    m_nDataLength = m_nWriteOffset;
    ++m_uiCount;
    return 0;
}

// Returns the first match from the starting point, so duplicates come out in buffer order. The
// walk is bounded by the capacity and not by the data length; zeroed space behind the written
// items reads as items of tag 0 and length 0.
int CMessage::Find(uint32_t uiTag, bool bNext, uint32_t* puiLength, uint8_t** ppValue) {
    if (m_pBuffer == nullptr) return -1;
    uint64_t uiOffset = 0;
    if (bNext) {
        // A next search starts behind the current item: head at 12 and length 4 gives 12 + 8 + 4 =
        // 24. Without a current item it uses the read offset, which is 0 on a fresh message, so
        // the first next call acts like a first search, and the capacity after a failed search, so
        // the loop does not run.
        uiOffset = m_nCurOffset >= 0 ? uint64_t(m_nCurOffset) + kHeadSize +
                                           ReadU32BE(reinterpret_cast<uint8_t*>(&m_uiCurLengthBE))
                                     : uint64_t(m_nReadOffset);
    }
    const uint64_t uiCapacity = uint64_t(m_nCapacity);
    while (uiOffset + kHeadSize <= uiCapacity) {
        const uint8_t* p = m_pBuffer + uiOffset;
        uint32_t uiItemTag = ReadU32BE(p);
        uint32_t uiItemLength = ReadU32BE(p + 4);
        uint64_t uiEnd = uiOffset + kHeadSize + uiItemLength;
        // An item that claims more bytes than remain ends the search, since no later head can be
        // located; items before it can still be found.
        if (uiEnd > uiCapacity) break;
        if (uiItemTag == uiTag) {
            m_nCurOffset = int32_t(uiOffset);
            memcpy(&m_uiCurTagBE, p, 4);
            memcpy(&m_uiCurLengthBE, p + 4, 4);
            m_pCurValue = m_pBuffer + uiOffset + kHeadSize;
            m_nReadOffset = int32_t(uiOffset);
            if (puiLength != nullptr) *puiLength = uiItemLength;
            if (ppValue != nullptr) *ppValue = m_pCurValue;
            return 0;
        }
        uiOffset = uiEnd;
    }
    // Nothing further: later next calls fail until a first-by-tag search.
    m_nCurOffset = -1;
    m_pCurValue = nullptr;
    m_nReadOffset = m_nCapacity;
    return -1;
}

int CMessage::GetByTag(uint32_t uiTag, uint32_t* puiLength, uint8_t** ppValue) {
    return Find(uiTag, false, puiLength, ppValue);
}

int CMessage::GetNextBySameTag(uint32_t uiTag, uint32_t* puiLength, uint8_t** ppValue) {
    return Find(uiTag, true, puiLength, ppValue);
}

int CMessage::GetCopy(uint32_t uiTag, bool bNext, uint32_t* puiSize, void* pBuffer) {
    if (puiSize == nullptr) return -1;
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    // Find moves the cursor even if the copy is then refused for size, so a following next call
    // goes on to the item after it.
    if (Find(uiTag, bNext, &uiLength, &pValue) != 0) return -1;
    // An empty value needs no buffer and succeeds with size 0.
    if (uiLength > *puiSize || (uiLength > 0 && pBuffer == nullptr)) return -1;
    if (uiLength > 0) memcpy(pBuffer, pValue, uiLength);
    *puiSize = uiLength;
    return 0;
}

int CMessage::GetStrValueByTag(uint32_t uiTag, uint32_t* puiSize, void* pBuffer) {
    return GetCopy(uiTag, false, puiSize, pBuffer);
}

int CMessage::GetStrValueNextBySameTag(uint32_t uiTag, uint32_t* puiSize, void* pBuffer) {
    return GetCopy(uiTag, true, puiSize, pBuffer);
}

int CMessage::GetFixed(uint32_t uiTag, bool bNext, uint32_t uiSize, uint8_t* pOut) {
    uint32_t uiLength = 0;
    uint8_t* pValue = nullptr;
    // The length must match exactly; a 2-byte value is not widened to 4. On failure pOut is
    // untouched, but a wrongly sized item has become the current one.
    if (Find(uiTag, bNext, &uiLength, &pValue) != 0 || uiLength != uiSize) return -1;
    memcpy(pOut, pValue, uiSize);
    return 0;
}

int CMessage::GetUIntValueByTag(uint32_t uiTag, uint32_t* puiValue) {
    uint8_t b[4];
    // The value is decoded only after success, so a failed read leaves the caller's variable
    // unchanged.
    if (puiValue == nullptr || GetFixed(uiTag, false, 4, b) != 0) return -1;
    *puiValue = ReadU32BE(b);
    return 0;
}

int CMessage::GetUIntValueNextBySameTag(uint32_t uiTag, uint32_t* puiValue) {
    uint8_t b[4];
    if (puiValue == nullptr || GetFixed(uiTag, true, 4, b) != 0) return -1;
    *puiValue = ReadU32BE(b);
    return 0;
}

int CMessage::GetIntValueByTag(uint32_t uiTag, int32_t* pnValue) {
    uint32_t v = 0;
    // Signed values travel as the same 32 bits, so FF FF FF FF reads as -1.
    if (pnValue == nullptr || GetUIntValueByTag(uiTag, &v) != 0) return -1;
    *pnValue = int32_t(v);
    return 0;
}

int CMessage::GetIntValueNextBySameTag(uint32_t uiTag, int32_t* pnValue) {
    uint32_t v = 0;
    if (pnValue == nullptr || GetUIntValueNextBySameTag(uiTag, &v) != 0) return -1;
    *pnValue = int32_t(v);
    return 0;
}

int CMessage::GetCharValueByTag(uint32_t uiTag, char* pcValue) {
    if (pcValue == nullptr) return -1;
    return GetFixed(uiTag, false, 1, reinterpret_cast<uint8_t*>(pcValue));
}

int CMessage::GetCharValueNextBySameTag(uint32_t uiTag, char* pcValue) {
    if (pcValue == nullptr) return -1;
    return GetFixed(uiTag, true, 1, reinterpret_cast<uint8_t*>(pcValue));
}

int CMessage::GetCharValueByTag(uint32_t uiTag, unsigned char* pucValue) {
    if (pucValue == nullptr) return -1;
    return GetFixed(uiTag, false, 1, pucValue);
}

int CMessage::GetCharValueNextBySameTag(uint32_t uiTag, unsigned char* pucValue) {
    if (pucValue == nullptr) return -1;
    return GetFixed(uiTag, true, 1, pucValue);
}

namespace {
// The wire holds IEEE-754 bytes big-endian; the host is little-endian x86-64.
template <typename T>
void FromReversed(const uint8_t* pWire, T* pOut) {
    uint8_t b[sizeof(T)];
    // Reversing the bytes gives host order: 3F 80 00 00 becomes 00 00 80 3F, which is 1.0f.
    // Copying them with memcpy avoids reading the byte array through a float or double pointer.
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = pWire[sizeof(T) - 1 - i];
    memcpy(pOut, b, sizeof(T));
}
}  // namespace

int CMessage::GetFloatValueByTag(uint32_t uiTag, float* pfValue) {
    uint8_t b[4];
    if (pfValue == nullptr || GetFixed(uiTag, false, 4, b) != 0) return -1;
    FromReversed(b, pfValue);
    return 0;
}

int CMessage::GetFloatValueNextBySameTag(uint32_t uiTag, float* pfValue) {
    uint8_t b[4];
    if (pfValue == nullptr || GetFixed(uiTag, true, 4, b) != 0) return -1;
    FromReversed(b, pfValue);
    return 0;
}

int CMessage::GetDoubleValueByTag(uint32_t uiTag, double* pdValue) {
    uint8_t b[8];
    if (pdValue == nullptr || GetFixed(uiTag, false, 8, b) != 0) return -1;
    FromReversed(b, pdValue);
    return 0;
}

int CMessage::GetDoubleValueNextBySameTag(uint32_t uiTag, double* pdValue) {
    uint8_t b[8];
    if (pdValue == nullptr || GetFixed(uiTag, true, 8, b) != 0) return -1;
    FromReversed(b, pdValue);
    return 0;
}
