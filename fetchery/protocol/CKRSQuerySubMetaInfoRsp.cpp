/*
 * Carries the answer to a metadata query: an error code, then an update time, the next positions
 * and a nested list in tag 4. The rest of the message exists only when ErrorCode is 0.
 */
#include "CKRSQuerySubMetaInfoRsp.h"

#include <cstring>

void CKRSQuerySubMetaInfoRsp::Clear() {
    ErrorCode = 0;
    LastUpdateTime = 0;
    // Starts at the largest 32-bit value, since 0 could be an ordinary index.
    NextOrderIndex = 0xffffffffu;
    SubMetaInfoList.Clear();
    NextPage = 0;
}

int CKRSQuerySubMetaInfoRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    // Success here means only that the message was readable; the other fields keep their earlier
    // values.
    if (ErrorCode != 0) return 0;
    if (ParseUInt(2, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (ParseUInt(3, NextOrderIndex, "NextOrderIndex") != 0) return -1;
    if (SubMetaInfoList.ParseForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing SubMetaInfoList failed");
        return -1;
    }
    return ParseUInt(5, NextPage, "NextPage", true);
}

int CKRSQuerySubMetaInfoRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ErrorCode != 0) return 0;
    if (BuildUInt(2, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (BuildUInt(3, NextOrderIndex, "NextOrderIndex") != 0) return -1;
    if (SubMetaInfoList.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build SubMetaInfoList failed");
        return -1;
    }
    if (NextPage != 0 && BuildUInt(5, NextPage, "NextPage") != 0) return -1;
    return 0;
}
