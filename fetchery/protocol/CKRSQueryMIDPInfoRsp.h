#pragma once
// The content of the Kestrum command 111; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSDPItemList.h"

class CKRSQueryMIDPInfoRsp : public CKRSMsgContent {
public:
    CKRSQueryMIDPInfoRsp() : CKRSMsgContent(111) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    CKRSDPItemList MIDPInfo1;
    CKRSDPItemList MIDPInfo2;
    uint32_t NextDPInfoIndex;
};
