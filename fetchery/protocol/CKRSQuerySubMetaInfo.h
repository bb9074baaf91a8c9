#pragma once
// The content of the Kestrum command KRS_OP_QUERYSUBMETAINFO; fields in tag order. Used on one
// thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSPropNameList.h"

class CKRSQuerySubMetaInfo : public CKRSMsgContent {
public:
    CKRSQuerySubMetaInfo() : CKRSMsgContent(KRS_OP_QUERYSUBMETAINFO) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t CategoryType;
    char SourceIdentify[65];
    char CategoryName[65];
    uint32_t StartOrderIndex;
    uint32_t LastUpdateTime;
    CKRSPropNameList<KRS_MAX_SUBMETAINFO_PROPNUM> PropNameList;
    uint32_t StartPage;
};
