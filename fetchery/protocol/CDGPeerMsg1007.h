/*
 * Needs no accessors of its own, since the base handles the identifier.
 */
#pragma once
// Peer message 1007.

#include <cstdint>

#include "CDGPeerMsg.h"

class CDGPeerMsg1007 : public CDGPeerMsg {
public:
    CDGPeerMsg1007();
};
