/*
 * Lays out message 1003: the client identifier, then three 4-byte numbers under tags 2 to 4.
 */
#include "CDGPeerMsg1003.h"

namespace {
const CDGPeerMsg::stField_t k1003[] = {
    {"ClientID", PEER_CLIENTID_SIZE}, {"DGRID", 4}, {"ChangeBitNum", 4}, {"ChangeBitValue", 4}};
}  // namespace

CDGPeerMsg1003::CDGPeerMsg1003() : CDGPeerMsg(1003, k1003, PeerFieldCount(k1003)) {}
