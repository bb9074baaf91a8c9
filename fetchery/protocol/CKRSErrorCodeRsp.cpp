/*
 * Carries ErrorCode under tag 1 for the responses derived from it.
 */
#include "CKRSErrorCodeRsp.h"

#include <cstring>

int CKRSErrorCodeRsp::Parse() {
    return ParseUInt(1, ErrorCode, "ErrorCode");
}

int CKRSErrorCodeRsp::Build() {
    return BuildUInt(1, ErrorCode, "ErrorCode");
}
