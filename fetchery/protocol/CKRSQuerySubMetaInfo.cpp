/*
 * Carries a metadata query with a category selector, its texts, paging numbers and a list of
 * wanted property names in tag 6. Parse and Build make tag 2 depend on the selector.
 */
#include "CKRSQuerySubMetaInfo.h"

#include <cstring>

void CKRSQuerySubMetaInfo::Clear() {
    // Starts at 1, the one value for which SourceIdentify is read and written.
    CategoryType = 1;
    memset(SourceIdentify, 0, sizeof(SourceIdentify));
    memset(CategoryName, 0, sizeof(CategoryName));
    StartOrderIndex = 0;
    LastUpdateTime = 0;
    PropNameList.Clear();
    StartPage = 0;
}

int CKRSQuerySubMetaInfo::Parse() {
    if (ParseUInt(1, CategoryType, "CategoryType") != 0) return -1;
    if (CategoryType == 1 &&
        ParseText(2, SourceIdentify, sizeof(SourceIdentify) - 1, "SourceIdentify") != 0)
        return -1;
    if (ParseText(3, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ParseUInt(4, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    if (ParseUInt(5, LastUpdateTime, "LastUpdateTime", true) != 0) return -1;
    // An empty name list is accepted here, unlike in CKRSQueryMIPropInfo; a fourth name fails with
    // the limit's name in the error text.
    if (PropNameList.ParseForTag(6, this, "KRS_MAX_SUBMETAINFO_PROPNUM") != 0) return -1;
    return ParseUInt(7, StartPage, "StartPage", true);
}

int CKRSQuerySubMetaInfo::Build() {
    if (BuildUInt(1, CategoryType, "CategoryType") != 0) return -1;
    if (CategoryType == 1 &&
        BuildText(2, SourceIdentify, sizeof(SourceIdentify) - 1, "SourceIdentify") != 0)
        return -1;
    if (BuildText(3, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (BuildUInt(4, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    // Written even when 0, whereas StartPage below is left out at 0.
    if (BuildUInt(5, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (PropNameList.BuildForTag(6, this) != 0) return -1;
    if (StartPage != 0 && BuildUInt(7, StartPage, "StartPage") != 0) return -1;
    return 0;
}
