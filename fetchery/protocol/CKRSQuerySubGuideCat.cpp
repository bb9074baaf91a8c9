/*
 * Carries a category query: two texts and three numbers in tags 1 to 5. Build leaves out tags 4
 * and 5 when their values are 0, and these are the two fields Parse reads with the extra true
 * argument.
 */
#include "CKRSQuerySubGuideCat.h"

#include <cstring>

void CKRSQuerySubGuideCat::Clear() {
    memset(SourceSiteName, 0, sizeof(SourceSiteName));
    memset(CategoryName, 0, sizeof(CategoryName));
    StartOrderIndex = 0;
    LastUpdateTime = 0;
    StartPage = 0;
}

int CKRSQuerySubGuideCat::Parse() {
    if (ParseText(1, SourceSiteName, sizeof(SourceSiteName) - 1, "SourceSiteName") != 0) return -1;
    if (ParseText(2, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ParseUInt(3, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    if (ParseUInt(4, LastUpdateTime, "LastUpdateTime", true) != 0) return -1;
    return ParseUInt(5, StartPage, "StartPage", true);
}

int CKRSQuerySubGuideCat::Build() {
    if (BuildText(1, SourceSiteName, sizeof(SourceSiteName) - 1, "SourceSiteName") != 0) return -1;
    if (BuildText(2, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (BuildUInt(3, StartOrderIndex, "StartOrderIndex") != 0) return -1;
    // A 0 skips the write and counts as success. With LastUpdateTime 0 and StartPage 2, tags 1, 2,
    // 3 and 5 are written.
    if (LastUpdateTime != 0 && BuildUInt(4, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (StartPage != 0 && BuildUInt(5, StartPage, "StartPage") != 0) return -1;
    return 0;
}
