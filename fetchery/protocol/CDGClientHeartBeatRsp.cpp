/*
 * Reads and writes the five unsigned fields of command 71 under tags 1 to 5; both directions must
 * use the same numbering.
 */
#include "CDGClientHeartBeatRsp.h"

#include <cstring>

void CDGClientHeartBeatRsp::Clear() {
    ErrorCode = 0;
    HeartBeatInterval = 0;
    UpdateInterval = 0;
    UpdateDGINumbers = 0;
    MinFileSize = 0;
}

// Stops at the first field that fails, so after -1 the later fields still hold what they had
// before, zero if Clear ran just before.
int CDGClientHeartBeatRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ParseUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    if (ParseUInt(3, UpdateInterval, "UpdateInterval") != 0) return -1;
    if (ParseUInt(4, UpdateDGINumbers, "UpdateDGINumbers") != 0) return -1;
    return ParseUInt(5, MinFileSize, "MinFileSize");
}

int CDGClientHeartBeatRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (BuildUInt(2, HeartBeatInterval, "HeartBeatInterval") != 0) return -1;
    if (BuildUInt(3, UpdateInterval, "UpdateInterval") != 0) return -1;
    if (BuildUInt(4, UpdateDGINumbers, "UpdateDGINumbers") != 0) return -1;
    return BuildUInt(5, MinFileSize, "MinFileSize");
}
