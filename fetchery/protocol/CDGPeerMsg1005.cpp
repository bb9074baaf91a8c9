/*
 * Lays out message 1005: the four shared piece fields, then a data block whose length Parse
 * requires to be exactly 131072.
 */
#include "CDGPeerMsg1005.h"

namespace {
// The inherited accessors use indexes 1 to 3, so new entries may only follow the first four.
const CDGPeerMsg::stField_t k1005[] = {{"ClientID", PEER_CLIENTID_SIZE},
                                       {"DGRID", 4},
                                       {"CheckPieceID", 4},
                                       {"TransferPieceID", 4},
                                       {"TransferData", PEER_TRANSFER_DATA_SIZE}};
}  // namespace

CDGPeerMsg1005::CDGPeerMsg1005() : CDGPeerPieceMsg(1005, k1005, PeerFieldCount(k1005)) {}
