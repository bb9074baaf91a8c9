/*
 * Carries an answer with an error code, two lists of the same type kept apart by tags 2 and 3, and
 * an index in tag 4. A nonzero ErrorCode ends both Parse and Build after tag 1.
 */
#include "CKRSQueryMIDPInfoRsp.h"

#include <cstring>

void CKRSQueryMIDPInfoRsp::Clear() {
    ErrorCode = 0;
    MIDPInfo1.Clear();
    MIDPInfo2.Clear();
    NextDPInfoIndex = 0;
}

int CKRSQueryMIDPInfoRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    // An error answer still parses successfully: with ErrorCode 5 the result is 0 and the later
    // fields are not touched, so callers must test ErrorCode as well.
    if (ErrorCode != 0) return 0;
    if (MIDPInfo1.ParseForNestTag(2, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing PropertyInfo1 failed");
        return -1;
    }
    if (MIDPInfo2.ParseForNestTag(3, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing PropertyInfo2 failed");
        return -1;
    }
    return ParseUInt(4, NextDPInfoIndex, "NextDPInfoIndex");
}

int CKRSQueryMIDPInfoRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ErrorCode != 0) return 0;
    if (MIDPInfo1.BuildForNestTag(2, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build MIDPInfo1 failed");
        return -1;
    }
    if (MIDPInfo2.BuildForNestTag(3, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build MIDPInfo2 failed");
        return -1;
    }
    return BuildUInt(4, NextDPInfoIndex, "NextDPInfoIndex");
}
