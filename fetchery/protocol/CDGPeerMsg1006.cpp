/*
 * Lays out message 1006 with the same four fields as 1004, in its own table.
 */
#include "CDGPeerMsg1006.h"

namespace {
const CDGPeerMsg::stField_t kPiece[] = {
    {"ClientID", PEER_CLIENTID_SIZE}, {"DGRID", 4}, {"CheckPieceID", 4}, {"TransferPieceID", 4}};
}  // namespace

CDGPeerMsg1006::CDGPeerMsg1006() : CDGPeerPieceMsg(1006, kPiece, PeerFieldCount(kPiece)) {}
