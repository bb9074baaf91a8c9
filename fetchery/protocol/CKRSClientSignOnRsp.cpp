/*
 * Maps the sign-on answer to tags 1 to 6, stopping at the first field that fails.
 */
#include "CKRSClientSignOnRsp.h"

#include <cstring>

// The constructor relies on this for the first values, since the fields have no initializers of
// their own. A new field must be added here too.
void CKRSClientSignOnRsp::Clear() {
    ErrorCode = 0;
    HeartBeatInterval = 0;
    UpgradeType = 0;
    UpgradeVersion = 0;
    memset(DownloadURL, 0, sizeof(DownloadURL));
    memset(PackageName, 0, sizeof(PackageName));
}

int CKRSClientSignOnRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    // UpgradeType is the one signed field, so it goes through ParseInt here and BuildInt in Build;
    // the two must stay paired.
    if (ParseInt(3, UpgradeType, "UpgradeType") != 0) return -1;
    if (ParseUInt(4, UpgradeVersion, "UpgradeVersion") != 0) return -1;
    if (ParseText(5, DownloadURL, sizeof(DownloadURL) - 1, "DownloadURL") != 0) return -1;
    return ParseText(6, PackageName, sizeof(PackageName) - 1, "PackageName");
}

int CKRSClientSignOnRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    if (BuildInt(3, UpgradeType, "UpgradeType") != 0) return -1;
    if (BuildUInt(4, UpgradeVersion, "UpgradeVersion") != 0) return -1;
    if (BuildText(5, DownloadURL, sizeof(DownloadURL) - 1, "DownloadURL") != 0) return -1;
    return BuildText(6, PackageName, sizeof(PackageName) - 1, "PackageName");
}
