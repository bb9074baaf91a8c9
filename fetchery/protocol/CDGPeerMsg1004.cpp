/*
 * Lays out message 1004 with just the four fields that the piece messages share.
 */
#include "CDGPeerMsg1004.h"

namespace {
const CDGPeerMsg::stField_t kPiece[] = {
    {"ClientID", PEER_CLIENTID_SIZE}, {"DGRID", 4}, {"CheckPieceID", 4}, {"TransferPieceID", 4}};
}  // namespace

CDGPeerMsg1004::CDGPeerMsg1004() : CDGPeerPieceMsg(1004, kPiece, PeerFieldCount(kPiece)) {}
