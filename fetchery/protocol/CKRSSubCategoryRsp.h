/*
 * Declares one answer layout for two category queries, whose derived classes supply only the
 * command code.
 */
#pragma once

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSSubGuideCatList.h"

// The answer of 120 and of 160.
class CKRSSubCategoryRsp : public CKRSMsgContent {
public:
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t LastUpdateTime;
    uint32_t NextOrderIndex;
    CKRSSubGuideCatList SubCategoryList;
    uint32_t NextPage;

protected:
    // Clear resolves to this class's version during construction.
    explicit CKRSSubCategoryRsp(uint32_t uiCmd) : CKRSMsgContent(uiCmd) { Clear(); }
};
