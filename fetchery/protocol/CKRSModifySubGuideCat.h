#pragma once
// The content of the Kestrum command KRS_OP_MODIFYSUBGUIDECATEGORY; fields in tag order. Used on
// one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSSubGuideCatList.h"

class CKRSModifySubGuideCat : public CKRSMsgContent {
public:
    CKRSModifySubGuideCat() : CKRSMsgContent(KRS_OP_MODIFYSUBGUIDECATEGORY) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char SourceSiteName[65];
    char CategoryName[65];
    CKRSSubGuideCatList ActionList;
};
