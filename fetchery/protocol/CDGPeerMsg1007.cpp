/*
 * Lays out message 1007, which carries the client identifier and nothing else.
 */
#include "CDGPeerMsg1007.h"

namespace {
const CDGPeerMsg::stField_t k1007[] = {{"ClientID", PEER_CLIENTID_SIZE}};
}  // namespace

CDGPeerMsg1007::CDGPeerMsg1007() : CDGPeerMsg(1007, k1007, PeerFieldCount(k1007)) {}
