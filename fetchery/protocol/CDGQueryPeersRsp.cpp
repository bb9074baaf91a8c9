/*
 * Moves the peer answer between its fields and the tags 1 to 4, where tag 4 repeats for each peer.
 * PeersCount travels as a number of its own: neither Parse nor Build compares it with the entries
 * in PeerList.
 */
#include "CDGQueryPeersRsp.h"

#include <cstring>

void CDGQueryPeersRsp::Clear() {
    ErrorCode = 0;
    PeersCount = 0;
    PeerGroupId = 0;
    PeerList.Clear();
}

int CDGQueryPeersRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, PeersCount, "PeersCount") != 0) return -1;
    if (ParseUInt(3, PeerGroupId, "PeerGroupId") != 0) return -1;
    if (PeerList.ParseForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing PeerList failed");
        return -1;
    }
    return 0;
}

int CDGQueryPeersRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, PeersCount, "PeersCount") != 0) return -1;
    if (BuildUInt(3, PeerGroupId, "PeerGroupId") != 0) return -1;
    // An empty list writes no tag 4 at all, and Parse turns the missing tag back into an empty
    // list.
    if (!PeerList.IsEmpty() && PeerList.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build PeerList fail");
        return -1;
    }
    return 0;
}
