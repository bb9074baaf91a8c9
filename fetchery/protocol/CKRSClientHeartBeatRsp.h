#pragma once
// The content of the Kestrum command 71; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSClientHeartBeatRsp : public CKRSMsgContent {
public:
    CKRSClientHeartBeatRsp() : CKRSMsgContent(71) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t HeartBeatInterval;
};
