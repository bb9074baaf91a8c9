#pragma once
// The content of the Kestrum command 141; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSSubMetaInfoList.h"

class CKRSQuerySubMetaInfoRsp : public CKRSMsgContent {
public:
    CKRSQuerySubMetaInfoRsp() : CKRSMsgContent(141) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t LastUpdateTime;
    uint32_t NextOrderIndex;
    CKRSSubMetaInfoList SubMetaInfoList;
    uint32_t NextPage;
};
