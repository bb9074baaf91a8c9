/*
 * Carries a category change request: two texts in tags 1 and 2, then a list of nested items in tag
 * 3. Parse and Build walk the tags in the same order and give up with -1 at the first failure.
 */
#include "CKRSModifySubGuideCat.h"

#include <cstring>

void CKRSModifySubGuideCat::Clear() {
    memset(SourceSiteName, 0, sizeof(SourceSiteName));
    memset(CategoryName, 0, sizeof(CategoryName));
    ActionList.Clear();
}

int CKRSModifySubGuideCat::Parse() {
    if (ParseText(1, SourceSiteName, sizeof(SourceSiteName) - 1, "SourceSiteName") != 0) return -1;
    if (ParseText(2, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ActionList.ParseForNestTag(3, this) != 0) {
        // The list may have left a more exact text; this general one only fills the gap.
        if (!HasErrorText()) SetErrorText("Parsing ActionList failed");
        return -1;
    }
    return 0;
}

int CKRSModifySubGuideCat::Build() {
    if (BuildText(1, SourceSiteName, sizeof(SourceSiteName) - 1, "SourceSiteName") != 0) return -1;
    if (BuildText(2, CategoryName, sizeof(CategoryName) - 1, "CategoryName") != 0) return -1;
    if (ActionList.BuildForNestTag(3, this) != 0) {
        if (!HasErrorText()) SetErrorText("Build ActionList failed");
        return -1;
    }
    return 0;
}
