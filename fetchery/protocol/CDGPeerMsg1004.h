/*
 * Adds only the command number and field table; the accessors are inherited.
 */
#pragma once
// Peer message 1004.

#include <cstdint>

#include "CDGPeerPieceMsg.h"

class CDGPeerMsg1004 : public CDGPeerPieceMsg {
public:
    CDGPeerMsg1004();
};
