/*
 * Has the same fields as message 1004 under a different command number.
 */
#pragma once
// Peer message 1006.

#include <cstdint>

#include "CDGPeerPieceMsg.h"

class CDGPeerMsg1006 : public CDGPeerPieceMsg {
public:
    CDGPeerMsg1006();
};
