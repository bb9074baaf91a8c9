#pragma once
// MTU packages: a message longer than 1,012 bytes travels as packages of at
// most 1,024 bytes, each a 12-byte head (magic 6954, the request ID, the
// sequence word = sequence * 2 + last flag, all big-endian) and a slice of the
// message. Sequences start at 1. Any thread.

#include <cstdint>

const uint32_t MTU_PACKAGE_MAGIC = 6954;
const uint32_t MTU_PACKAGE_HEAD_SIZE = 12;
const uint32_t MTU_PACKAGE_PAYLOAD_MAX = 1012;
const uint32_t MTU_PACKAGE_SIZE = 1024;

// True when the datagram's first four bytes, big-endian, are 6954.
bool IsMTUPackage(const uint8_t* pData, uint32_t uiLength);
// True when a message of this length must be cut into packages.
bool NeedSplitToMTUPackages(uint32_t uiMessageLength);
// Writes the next package of a message into pOut (at least 1,024 bytes):
// the slice is the smaller of *puiRemaining and 1,012 bytes, taken at
// *ppMessage; both advance over it. *pbLast is set when the slice ends the
// message. Gives the package length (slice + 12), also in *puiPackageLength.
uint32_t BuildMTUPackage(const uint8_t** ppMessage, uint32_t* puiRemaining, uint32_t uiRequestID,
                         uint32_t uiSequence, bool* pbLast, uint8_t* pOut,
                         uint32_t* puiPackageLength);
