/*
 * Gives DGRID as a number, but the bit map as a pointer into the message buffer, null until set.
 */
#pragma once
// Peer message 1002.

#include <cstdint>

#include "CDGPeerMsg.h"

class CDGPeerMsg1002 : public CDGPeerMsg {
public:
    CDGPeerMsg1002();
    uint32_t GetDGRID() const { return GetU32(1); }
    void SetDGRID(uint32_t v) { SetU32(1, v); }
    uint8_t* GetBitFieldMap() const { return Field(2); }

protected:
    void InitFormattedAreas() override;
};
