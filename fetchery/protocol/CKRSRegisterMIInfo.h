#pragma once
// The content of the Kestrum command KRS_OP_REGISTERMIINFO; fields in tag order. Used on one thread
// at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CKRSPropInfoList.h"
#include "CKRSDPItemList.h"

class CKRSRegisterMIInfo : public CKRSMsgContent {
public:
    CKRSRegisterMIInfo() : CKRSMsgContent(KRS_OP_REGISTERMIINFO) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint8_t MetaInfoKey[KRS_KEY_SIZE];
    uint32_t MetaInfoType;
    CKRSPropInfoList PropertyInfo;
    CKRSDPItemList DPInfo;
};
