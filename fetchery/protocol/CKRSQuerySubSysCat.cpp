/*
 * Carries a category query with one text and three numbers in tags 1 to 4. It has no site name, so
 * its tags run one lower than in CKRSQuerySubGuideCat.
 */
#include "CKRSQuerySubSysCat.h"

#include <cstring>

void CKRSQuerySubSysCat::Clear() {
    memset(CategoryName, 0, sizeof(CategoryName));
    StartOrderIndex = 0;
    LastUpdateTime = 0;
    StartPage = 0;
}

int CKRSQuerySubSysCat::Parse() {
    if (ParseText(1, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ParseUInt(2, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    if (ParseUInt(3, LastUpdateTime, "LastUpdateTime", true) != 0) return -1;
    return ParseUInt(4, StartPage, "StartPage", true);
}

int CKRSQuerySubSysCat::Build() {
    if (BuildText(1, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (BuildUInt(2, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    // Zero values of the last two fields are not sent; with both 0 the message ends after tag 2.
    if (LastUpdateTime != 0 && BuildUInt(3, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (StartPage != 0 && BuildUInt(4, StartPage, "StartPage") != 0) return -1;
    return 0;
}
