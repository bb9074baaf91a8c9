/*
 * Cuts a message into numbered packages, one per call, with the caller's pointer and remaining
 * count carrying the position between calls. The caller raises the sequence and stops at the last
 * flag.
 */
#include "MTUPackage.h"

#include <cstring>

#include "ByteOrder.h"

bool IsMTUPackage(const uint8_t* pData, uint32_t uiLength) {
    return pData != nullptr && uiLength >= 4 && ReadU32BE(pData) == MTU_PACKAGE_MAGIC;
}

bool NeedSplitToMTUPackages(uint32_t uiMessageLength) {
    return uiMessageLength > MTU_PACKAGE_PAYLOAD_MAX;
}

// For 2,500 bytes and sequences 1 to 3, the slices are 1,012, 1,012 and 476 bytes, the sequence
// words 2, 4 and 7, and the last package is 488 bytes long.
uint32_t BuildMTUPackage(const uint8_t** ppMessage, uint32_t* puiRemaining, uint32_t uiRequestID,
                         uint32_t uiSequence, bool* pbLast, uint8_t* pOut,
                         uint32_t* puiPackageLength) {
    const uint32_t uiSlice =
        *puiRemaining < MTU_PACKAGE_PAYLOAD_MAX ? *puiRemaining : MTU_PACKAGE_PAYLOAD_MAX;
    // Exactly 1,012 remaining bytes also end the message, so no empty package follows.
    const bool bLast = *puiRemaining <= MTU_PACKAGE_PAYLOAD_MAX;
    WriteU32BE(pOut, MTU_PACKAGE_MAGIC);
    WriteU32BE(pOut + 4, uiRequestID);
    WriteU32BE(pOut + 8, uiSequence * 2 + (bLast ? 1 : 0));
    if (uiSlice > 0) memcpy(pOut + MTU_PACKAGE_HEAD_SIZE, *ppMessage, uiSlice);
    *ppMessage += uiSlice;
    *puiRemaining -= uiSlice;
    *pbLast = bLast;
    const uint32_t uiLength = uiSlice + MTU_PACKAGE_HEAD_SIZE;
    if (puiPackageLength != nullptr) *puiPackageLength = uiLength;
    return uiLength;
}
