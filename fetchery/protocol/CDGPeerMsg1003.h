/*
 * Carries the change of one bit for a DGRID, as the bit's number and its value.
 */
#pragma once
// Peer message 1003.

#include <cstdint>

#include "CDGPeerMsg.h"

class CDGPeerMsg1003 : public CDGPeerMsg {
public:
    CDGPeerMsg1003();
    uint32_t GetDGRID() const { return GetU32(1); }
    void SetDGRID(uint32_t v) { SetU32(1, v); }
    uint32_t GetChangeBitNum() const { return GetU32(2); }
    void SetChangeBitNum(uint32_t v) { SetU32(2, v); }
    // Any value other than 0 reads as set.
    bool GetChangeBitValue() const { return GetU32(3) != 0; }
    // Writes exactly 1 or 0, in a full 32-bit field like the other numbers.
    void SetChangeBitValue(bool b) { SetU32(3, b ? 1 : 0); }
};
