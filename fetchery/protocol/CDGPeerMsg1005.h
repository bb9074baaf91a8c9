/*
 * Adds the data block, at index 4, to the shared piece fields.
 */
#pragma once
// Peer message 1005.

#include <cstdint>

#include "CDGPeerPieceMsg.h"

class CDGPeerMsg1005 : public CDGPeerPieceMsg {
public:
    CDGPeerMsg1005();
    uint8_t* GetTransferData() const { return Field(4); }
};
