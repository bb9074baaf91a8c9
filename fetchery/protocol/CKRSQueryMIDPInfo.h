#pragma once
// The content of the Kestrum command KRS_OP_QUERYMIDPINFO; fields in tag order. Used on one thread
// at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSQueryMIDPInfo : public CKRSMsgContent {
public:
    CKRSQueryMIDPInfo() : CKRSMsgContent(KRS_OP_QUERYMIDPINFO) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint8_t MetaInfoKey[KRS_KEY_SIZE];
    char AttachFileName[33];
    uint32_t StartIndex;
};
