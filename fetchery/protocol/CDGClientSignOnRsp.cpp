/*
 * Reads and writes the eight fields of command 61: numbers under tags 1 to 6, then two texts under
 * tags 7 and 8. A failure at any field ends the call with -1 and leaves the later ones untouched.
 */
#include "CDGClientSignOnRsp.h"

#include <cstring>

void CDGClientSignOnRsp::Clear() {
    ErrorCode = 0;
    HeartBeatInterval = 0;
    UpdateInterval = 0;
    UpdateDGINumbers = 0;
    UpgradeType = 0;
    UpgradeVersion = 0;
    memset(DownloadURL, 0, sizeof(DownloadURL));
    memset(PackageName, 0, sizeof(PackageName));
}

int CDGClientSignOnRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    if (ParseUInt(3, UpdateInterval, "UpdateInterval") != 0) return -1;
    if (ParseUInt(4, UpdateDGINumbers, "UpdateDGINumbers") != 0) return -1;
    // The one signed field here; Build writes it with the matching signed call, and the two must
    // change together.
    if (ParseInt(5, UpgradeType, "UpgradeType") != 0) return -1;
    if (ParseUInt(6, UpgradeVersion, "UpgradeVersion") != 0) return -1;
    // Text limits follow the array sizes less one for the terminator: 300 for DownloadURL and 199
    // for PackageName.
    if (ParseText(7, DownloadURL, sizeof(DownloadURL) - 1, "DownloadURL") != 0) return -1;
    return ParseText(8, PackageName, sizeof(PackageName) - 1, "PackageName");
}

int CDGClientSignOnRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    if (BuildUInt(3, UpdateInterval, "UpdateInterval") != 0) return -1;
    if (BuildUInt(4, UpdateDGINumbers, "UpdateDGINumbers") != 0) return -1;
    if (BuildInt(5, UpgradeType, "UpgradeType") != 0) return -1;
    if (BuildUInt(6, UpgradeVersion, "UpgradeVersion") != 0) return -1;
    if (BuildText(7, DownloadURL, sizeof(DownloadURL) - 1, "DownloadURL") != 0) return -1;
    return BuildText(8, PackageName, sizeof(PackageName) - 1, "PackageName");
}
