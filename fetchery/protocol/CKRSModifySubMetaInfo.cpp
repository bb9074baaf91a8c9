/*
 * Moves a metadata change request between its fields and the message: a category selector, the
 * texts, a type number and a nested list in tag 5. Parse and Build apply the same condition to tag
 * 2, so both sides agree on when it is present.
 */
#include "CKRSModifySubMetaInfo.h"

#include <cstring>

void CKRSModifySubMetaInfo::Clear() {
    CategoryType = 1;
    memset(SourceIdentify, 0, sizeof(SourceIdentify));
    memset(CategoryName, 0, sizeof(CategoryName));
    MetaInfoType = 0;
    SubMetaInfoList.Clear();
}

int CKRSModifySubMetaInfo::Parse() {
    if (ParseUInt(1, CategoryType, "CategoryType") != 0) return -1;
    // CategoryType has to be read before this test, as it decides whether tag 2 is read. With
    // CategoryType 2, tag 2 is skipped and SourceIdentify keeps its former content.
    if (CategoryType == 1 &&
        ParseText(2, SourceIdentify, sizeof(SourceIdentify) - 1, "SourceIdentify") != 0)
        return -1;
    if (ParseText(3, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ParseUInt(4, MetaInfoType, "MetaInfoType") != 0) return -1;
    if (SubMetaInfoList.ParseForNestTag(5, this) != 0) {
        if (!HasErrorText()) SetErrorText("Parsing SubMetaInfoList failed");
        return -1;
    }
    return 0;
}

int CKRSModifySubMetaInfo::Build() {
    if (BuildUInt(1, CategoryType, "CategoryType") != 0) return -1;
    if (CategoryType == 1 &&
        BuildText(2, SourceIdentify, sizeof(SourceIdentify) - 1, "SourceIdentify") != 0)
        return -1;
    if (BuildText(3, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (BuildUInt(4, MetaInfoType, "MetaInfoType") != 0) return -1;
    if (SubMetaInfoList.BuildForNestTag(5, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build SubMetaInfoList failed");
        return -1;
    }
    return 0;
}
