/*
 * Hands out pointers to the three image areas in the message buffer; they are null until Parse or
 * Format sets them.
 */
#pragma once
// Peer message 1001.

#include <cstdint>

#include "CDGPeerMsg.h"

class CDGPeerMsg1001 : public CDGPeerMsg {
public:
    CDGPeerMsg1001();
    uint8_t* GetDGResourceInfo() const { return Field(1); }
    uint8_t* GetBitFieldMap() const { return Field(2); }
    uint8_t* GetStatusBitMap() const { return Field(3); }

protected:
    void InitFormattedAreas() override;
};
