#pragma once
// The content of the Kestrum command KRS_OP_QUERYSUBGUIDECATEGORY; fields in tag order. Used on one
// thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSQuerySubGuideCat : public CKRSMsgContent {
public:
    CKRSQuerySubGuideCat() : CKRSMsgContent(KRS_OP_QUERYSUBGUIDECATEGORY) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char SourceSiteName[65];
    char CategoryName[65];
    uint32_t StartOrderIndex;
    uint32_t LastUpdateTime;
    uint32_t StartPage;
};
