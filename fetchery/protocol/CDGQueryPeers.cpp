/*
 * Moves the peer query between its four fields and the tags 1 to 4, in that order; the first
 * failure ends the work with a non-zero result.
 */
#include "CDGQueryPeers.h"

#include <cstring>

void CDGQueryPeers::Clear() {
    DGRID = 0;
    memset(ClientID, 0, sizeof(ClientID));
    NeedPeerCount = 0;
    PeerGroupID = 0;
}

int CDGQueryPeers::Parse() {
    if (ParseUInt(1, DGRID, "DGRID") != 0) return -1;
    // The limit is one less than the array, 16 of 17, which keeps a byte for the terminator.
    if (ParseText(2, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (ParseUInt(3, NeedPeerCount, "NeedPeerCount") != 0) return -1;
    return ParseUInt(4, PeerGroupID, "PeerGroupID");
}

int CDGQueryPeers::Build() {
    if (BuildUInt(1, DGRID, "DGRID") != 0) return -1;
    if (BuildText(2, ClientID, sizeof(ClientID) - 1, "ClientID") != 0) return -1;
    if (BuildUInt(3, NeedPeerCount, "NeedPeerCount") != 0) return -1;
    return BuildUInt(4, PeerGroupID, "PeerGroupID");
}
