#pragma once
// The content of the DG command 71; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGClientHeartBeatRsp : public CDGMsgContent {
public:
    CDGClientHeartBeatRsp() : CDGMsgContent(71) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t HeartBeatInterval;
    uint32_t UpdateInterval;
    uint32_t UpdateDGINumbers;
    uint32_t MinFileSize;
};
