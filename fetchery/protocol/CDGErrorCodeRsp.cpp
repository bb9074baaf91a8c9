/*
 * Handles the single ErrorCode field, under tag 1, for the responses derived from this class.
 */
#include "CDGErrorCodeRsp.h"

#include <cstring>

int CDGErrorCodeRsp::Parse() {
    return ParseUInt(1, ErrorCode, "ErrorCode");
}

int CDGErrorCodeRsp::Build() {
    return BuildUInt(1, ErrorCode, "ErrorCode");
}

void CDGErrorCodeRsp::Clear() {
    ErrorCode = 0;
}
