/*
 * Adds a 32-bit version, at index 1, to the common client identifier.
 */
#pragma once
// Peer message 1000.

#include <cstdint>

#include "CDGPeerMsg.h"

class CDGPeerMsg1000 : public CDGPeerMsg {
public:
    CDGPeerMsg1000();
    uint32_t GetVersion() const { return GetU32(1); }
    void SetVersion(uint32_t v) { SetU32(1, v); }
};
