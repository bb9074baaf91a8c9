/*
 * Moves the download answer between its fields and the items with tags 1 to 7. Parse and Build go
 * in tag order and return -1 at the first failure; the nested resource record and the peer list
 * are handed this object so that they can work on its items.
 */
#include "CDGGetDownloadInfoRsp.h"

#include <cstring>

void CDGGetDownloadInfoRsp::Clear() {
    ErrorCode = 0;
    DGRID = 0;
    memset(DGI, 0, sizeof(DGI));
    DGResourceInfo.Clear();
    PeersCount = 0;
    PeerGroupID = 0;
    PeerList.Clear();
}

int CDGGetDownloadInfoRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, DGRID, "DGRID") != 0) return -1;
    if (ParseBin(3, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (DGResourceInfo.ParseForNestTag(4, this) != 0) {
        // A text left by the nested parser is more exact, so the general one is set only when
        // there is none.
        if (!HasErrorText()) SetErrorText("Parse DGResourceInfo fail");
        return -1;
    }
    if (ParseUInt(5, PeersCount, "PeersCount", true) != 0) return -1;
    if (ParseUInt(6, PeerGroupID, "PeerGroupID", true) != 0) return -1;
    if (PeerList.ParseForNestTag(7, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parse PeerList fail");
        return -1;
    }
    return 0;
}

int CDGGetDownloadInfoRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, DGRID, "DGRID") != 0) return -1;
    if (BuildBin(3, DGI, DG_SHA_SIZE, "DGI") != 0) return -1;
    if (!DGResourceInfo.IsEmpty() && DGResourceInfo.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build DGResourceInfo fail");
        return -1;
    }
    // Tags 5 to 7 depend on PeersCount: at 0 none of them is written, even if PeerList holds
    // entries. This is why Parse passes the extra true for tags 5 and 6.
    if (PeersCount != 0) {
        if (BuildUInt(5, PeersCount, "PeersCount") != 0) return -1;
        if (BuildUInt(6, PeerGroupID, "PeerGroupID") != 0) return -1;
        if (!PeerList.IsEmpty() && PeerList.BuildForNestTag(7, this) != 0) {
            if (!HasErrorText()) SetErrorText("Build PeerList fail");
            return -1;
        }
    }
    return 0;
}
