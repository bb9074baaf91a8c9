/*
 * Moves an error code and a DGRID that may be absent between the fields and tags 1 and 2.
 */
#include "CDGRegisterDGIRsp.h"

#include <cstring>

void CDGRegisterDGIRsp::Clear() {
    ErrorCode = 0;
    DGRID = 0;
}

int CDGRegisterDGIRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    return ParseUInt(2, DGRID, "DGRID", true);
}

int CDGRegisterDGIRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    // A DGRID of 0 is left out, hence the extra true for this tag in Parse.
    if (DGRID != 0 && BuildUInt(2, DGRID, "DGRID") != 0) return -1;
    return 0;
}
