/*
 * Lays out message 1002 as client identifier, DGRID and a 128-bit map, whose image is written at
 * the end of Format.
 */
#include "CDGPeerMsg1002.h"

#include "PeerImages.h"

namespace {
const CDGPeerMsg::stField_t k1002[] = {
    {"ClientID", PEER_CLIENTID_SIZE}, {"DGRID", 4}, {"BitFieldMap", PEER_BITMAP128_IMAGE_SIZE}};
}  // namespace

CDGPeerMsg1002::CDGPeerMsg1002() : CDGPeerMsg(1002, k1002, PeerFieldCount(k1002)) {}

void CDGPeerMsg1002::InitFormattedAreas() {
    WriteBitMapImage(Field(2), 128, nullptr);
}
