/*
 * Reads and writes the category answer that two commands share: an error code and, when it is 0,
 * an update time, the next positions and a nested category list in tag 4.
 */
#include "CKRSSubCategoryRsp.h"

#include <cstring>

void CKRSSubCategoryRsp::Clear() {
    ErrorCode = 0;
    LastUpdateTime = 0;
    NextOrderIndex = 0xffffffffu;
    SubCategoryList.Clear();
    NextPage = 0;
}

int CKRSSubCategoryRsp::Parse() {
    if (ParseUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    // An error answer ends here with success; fields after ErrorCode are neither read nor reset.
    if (ErrorCode != 0) return 0;
    if (ParseUInt(2, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (ParseUInt(3, NextOrderIndex, "NextOrderIndex") != 0) return -1;
    if (SubCategoryList.ParseForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing SubCategoryList failed");
        return -1;
    }
    return ParseUInt(5, NextPage, "NextPage", true);
}

int CKRSSubCategoryRsp::Build() {
    if (BuildUInt(1, ErrorCode, "ErrorCode") != 0) return -1;
    if (ErrorCode != 0) return 0;
    if (BuildUInt(2, LastUpdateTime, "LastUpdateTime") != 0) return -1;
    if (BuildUInt(3, NextOrderIndex, "NextOrderIndex") != 0) return -1;
    if (SubCategoryList.BuildForNestTag(4, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build SubCategoryList failed");
        return -1;
    }
    // Tag 5 appears only for a nonzero NextPage, so an answer with NextPage 0 ends after the list.
    if (NextPage != 0 && BuildUInt(5, NextPage, "NextPage") != 0) return -1;
    return 0;
}
