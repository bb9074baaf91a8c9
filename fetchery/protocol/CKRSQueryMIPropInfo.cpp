/*
 * Carries a query for named properties of one 20-byte key, each name being an item of tag 2.
 */
#include "CKRSQueryMIPropInfo.h"

#include <cstring>

void CKRSQueryMIPropInfo::Clear() {
    memset(MetaInfoKey, 0, sizeof(MetaInfoKey));
    PropNameList.Clear();
}

int CKRSQueryMIPropInfo::Parse() {
    if (ParseBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    if (PropNameList.ParseForTag(2, this, "KRS_MAX_MIPROPNUM") != 0) return -1;
    // ParseForTag succeeds when the tag does not occur, so a query without names is refused here.
    if (PropNameList.GetCount() == 0) {
        SetErrorText("Parsing PropNameList failed");
        return -1;
    }
    return 0;
}

int CKRSQueryMIPropInfo::Build() {
    if (BuildBin(1, MetaInfoKey, KRS_KEY_SIZE, "MetaInfoKey") != 0) return -1;
    return PropNameList.BuildForTag(2, this);
}
