#pragma once
// The content of the Kestrum command 101; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSPropInfoList.h"

class CKRSQueryMIPropInfoRsp : public CKRSMsgContent {
public:
    CKRSQueryMIPropInfoRsp() : CKRSMsgContent(101) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    CKRSPropInfoList PropertyInfo;
};
