#pragma once
// The content of the Kestrum command KRS_OP_QUERYSUBSYSCATEGORY; fields in tag order. Used on one
// thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSQuerySubSysCat : public CKRSMsgContent {
public:
    CKRSQuerySubSysCat() : CKRSMsgContent(KRS_OP_QUERYSUBSYSCATEGORY) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char CategoryName[65];
    uint32_t StartOrderIndex;
    uint32_t LastUpdateTime;
    uint32_t StartPage;
};
