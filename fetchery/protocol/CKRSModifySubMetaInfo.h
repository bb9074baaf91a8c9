#pragma once
// The content of the Kestrum command KRS_OP_MODIFYSUBMETAINFO; fields in tag order. Used on one
// thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSSubMetaInfoList.h"

class CKRSModifySubMetaInfo : public CKRSMsgContent {
public:
    CKRSModifySubMetaInfo() : CKRSMsgContent(KRS_OP_MODIFYSUBMETAINFO) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t CategoryType;
    char SourceIdentify[65];
    char CategoryName[65];
    uint32_t MetaInfoType;
    CKRSSubMetaInfoList SubMetaInfoList;
};
