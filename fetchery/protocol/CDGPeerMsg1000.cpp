/*
 * Gives message 1000 its table: the client identifier and a 4-byte version.
 */
#include "CDGPeerMsg1000.h"

namespace {
const CDGPeerMsg::stField_t k1000[] = {{"ClientID", PEER_CLIENTID_SIZE}, {"Version", 4}};
}  // namespace

CDGPeerMsg1000::CDGPeerMsg1000() : CDGPeerMsg(1000, k1000, PeerFieldCount(k1000)) {}
