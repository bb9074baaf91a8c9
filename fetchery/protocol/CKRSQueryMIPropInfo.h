#pragma once
// The content of the Kestrum command KRS_OP_QUERYMIPROPINFO; fields in tag order. Used on one
// thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSPropNameList.h"

class CKRSQueryMIPropInfo : public CKRSMsgContent {
public:
    CKRSQueryMIPropInfo() : CKRSMsgContent(KRS_OP_QUERYMIPROPINFO) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint8_t MetaInfoKey[KRS_KEY_SIZE];
    CKRSPropNameList<KRS_MAX_MIPROPNUM> PropNameList;
};
