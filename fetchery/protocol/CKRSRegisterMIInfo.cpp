/*
 * Carries a registration: a 20-byte key, a type number and two nested lists, properties in tag 3
 * and DP items in tag 4. Both lists work on this content's message and may set its error text
 * themselves.
 */
#include "CKRSRegisterMIInfo.h"

#include <cstring>

void CKRSRegisterMIInfo::Clear() {
    memset(MetaInfoKey, 0, sizeof(MetaInfoKey));
    MetaInfoType = 0;
    PropertyInfo.Clear();
    DPInfo.Clear();
}

int CKRSRegisterMIInfo::Parse() {
    if (ParseBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    if (ParseUInt(2, MetaInfoType, "MetaInfoType") != 0) return -1;
    if (PropertyInfo.ParseForNestTag(3, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing PropertyInfo failed");
        return -1;
    }
    // Runs after PropertyInfo is filled, so a failure here returns -1 with the properties already
    // replaced. Callers must not use a half-parsed content.
    if (DPInfo.ParseForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing DPInfo failed");
        return -1;
    }
    return 0;
}

int CKRSRegisterMIInfo::Build() {
    if (BuildBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    if (BuildUInt(2, MetaInfoType, "MetaInfoType") != 0) return -1;
    if (PropertyInfo.BuildForNestTag(3, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build PropertyInfo failed");
        return -1;
    }
    if (DPInfo.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build DPInfo failed");
        return -1;
    }
    return 0;
}
