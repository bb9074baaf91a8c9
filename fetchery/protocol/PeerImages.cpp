/*
 * Translates resource records and bit maps to and from fixed byte layouts, field by field, so the
 * layout does not depend on how the compiler arranges the structures. The writers zero the image
 * first, which leaves gaps and unused fields at 0. Callers must supply buffers of the full image
 * size, as no length is passed in.
 */
#include "PeerImages.h"

#include <cstring>

#include "ByteOrder.h"

namespace {
// The name fills bytes 1 to 200 and the numbers start at 204, leaving 3 unused bytes between. The
// hashes have the rest of the image: 2,776 - 216 = 2,560 bytes.
const uint32_t kNameOffset = 1;
const uint32_t kNameSize = 200;
const uint32_t kSizeGBOffset = 204;
const uint32_t kSizeBOffset = 208;
const uint32_t kBlockCountOffset = 212;
const uint32_t kHashOffset = 216;

const uint32_t kOwnFlagOffset = 4;
const uint32_t kAddressOffset = 8;
const uint32_t kBitCountOffset = 12;
const uint32_t kByteCountOffset = 16;
const uint32_t kSetCountOffset = 20;
// The bits end the image: 24 + 128 / 8 = 40 bytes, or 24 + 32 / 8 = 28.
const uint32_t kBitsOffset = 24;

uint32_t CountBits(const uint8_t* pBits, uint32_t uiBytes) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < uiBytes; ++i) n += uint32_t(__builtin_popcount(pBits[i]));
    return n;
}
}  // namespace

void WriteResourceInfoImage(const CDGResourceInfo& info, uint8_t* pImage) {
    memset(pImage, 0, PEER_RESOURCE_IMAGE_SIZE);
    pImage[0] = info.m_bEmpty ? 1 : 0;
    // At most 199 bytes are taken, so the zeroed image always keeps a terminator after the name.
    size_t n = strnlen(info.FileName, kNameSize - 1);
    memcpy(pImage + kNameOffset, info.FileName, n);
    WriteU32LE(pImage + kSizeGBOffset, info.FileSizeGB);
    WriteU32LE(pImage + kSizeBOffset, info.FileSizeB);
    WriteU32LE(pImage + kBlockCountOffset, info.BlockCount);
    memcpy(pImage + kHashOffset, info.BlockSHA, sizeof(info.BlockSHA));
}

void ReadResourceInfoImage(const uint8_t* pImage, CDGResourceInfo& info) {
    info.Clear();
    info.m_bEmpty = pImage[0] != 0;
    memcpy(info.FileName, pImage + kNameOffset, kNameSize - 1);
    info.FileName[kNameSize - 1] = '\0';
    info.FileSizeGB = ReadU32LE(pImage + kSizeGBOffset);
    info.FileSizeB = ReadU32LE(pImage + kSizeBOffset);
    info.BlockCount = ReadU32LE(pImage + kBlockCountOffset);
    // GetHashCount depends on BlockCount, which must therefore be read first.
    memcpy(info.BlockSHA, pImage + kHashOffset, size_t(info.GetHashCount()) * DG_SHA_SIZE);
}

void WriteBitMapImage(uint8_t* pImage, uint32_t uiBitCount, const uint8_t* pBits) {
    const uint32_t uiBytes = uiBitCount / 8;
    memset(pImage, 0, kBitsOffset + uiBytes);
    pImage[kOwnFlagOffset] = 0;
    WriteU32LE(pImage + kAddressOffset, 0);
    WriteU32LE(pImage + kBitCountOffset, uiBitCount);
    WriteU32LE(pImage + kByteCountOffset, uiBytes);
    if (pBits != nullptr) memcpy(pImage + kBitsOffset, pBits, uiBytes);
    // Counted from the image rather than from pBits, which may be null.
    WriteU32LE(pImage + kSetCountOffset, CountBits(pImage + kBitsOffset, uiBytes));
}

// Both counts are checked before anything is copied, so on false the outputs are untouched. The
// set count stored in the image is not used.
bool ReadBitMapImage(const uint8_t* pImage, uint32_t uiBitCount, uint8_t* pBits,
                     uint32_t* puiSetCount) {
    const uint32_t uiBytes = uiBitCount / 8;
    if (ReadU32LE(pImage + kBitCountOffset) != uiBitCount ||
        ReadU32LE(pImage + kByteCountOffset) != uiBytes)
        return false;
    memcpy(pBits, pImage + kBitsOffset, uiBytes);
    if (puiSetCount != nullptr) *puiSetCount = CountBits(pBits, uiBytes);
    return true;
}
