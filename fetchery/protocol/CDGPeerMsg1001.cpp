/*
 * Lays out message 1001 as the client identifier, a resource record and two bit maps.
 */
#include "CDGPeerMsg1001.h"

#include "PeerImages.h"

namespace {
const CDGPeerMsg::stField_t k1001[] = {{"ClientID", PEER_CLIENTID_SIZE},
                                       {"DGResourceInfo", PEER_RESOURCE_IMAGE_SIZE},
                                       {"BitFieldMap", PEER_BITMAP128_IMAGE_SIZE},
                                       {"StatusBitMap", PEER_BITMAP32_IMAGE_SIZE}};
}  // namespace

CDGPeerMsg1001::CDGPeerMsg1001() : CDGPeerMsg(1001, k1001, PeerFieldCount(k1001)) {}

// Format calls this once the field pointers are set. The bit counts 128 and 32 must agree with the
// image sizes in the table.
void CDGPeerMsg1001::InitFormattedAreas() {
    CDGResourceInfo empty;
    WriteResourceInfoImage(empty, Field(1));
    WriteBitMapImage(Field(2), 128, nullptr);
    WriteBitMapImage(Field(3), 32, nullptr);
}
