/*
 * Maps two unsigned numbers to tags 1 and 2. Parse and Build must keep the same tags, and the
 * second is skipped when the first fails.
 */
#include "CKRSClientHeartBeatRsp.h"

#include <cstring>

void CKRSClientHeartBeatRsp::Clear() {
    ErrorCode = 0;
    HeartBeatInterval = 0;
}

int CKRSClientHeartBeatRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    return ParseUInt(2, HeartBeatInterval, "HeartBeatInterval");
}

int CKRSClientHeartBeatRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    return BuildUInt(2, HeartBeatInterval, "HeartBeatInterval");
}
