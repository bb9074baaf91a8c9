/*
 * Carries an error code in tag 1 and, only when that code is 0, a property list in tag 2.
 */
#include "CKRSQueryMIPropInfoRsp.h"

#include <cstring>

void CKRSQueryMIPropInfoRsp::Clear() {
    ErrorCode = 0;
    PropertyInfo.Clear();
}

int CKRSQueryMIPropInfoRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    // Returns success without touching PropertyInfo, so a caller must check ErrorCode before using
    // the list.
    if (ErrorCode != 0) return 0;
    if (PropertyInfo.ParseForNestTag(2, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing PropertyInfo failed");
        return -1;
    }
    return 0;
}

int CKRSQueryMIPropInfoRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ErrorCode != 0) return 0;
    if (PropertyInfo.BuildForNestTag(2, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build PropertyInfo failed");
        return -1;
    }
    return 0;
}
