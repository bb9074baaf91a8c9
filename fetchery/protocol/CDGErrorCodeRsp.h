#pragma once

#include <cstdint>

#include "CDGMsgContent.h"

// Base of the responses that carry only ErrorCode.
class CDGErrorCodeRsp : public CDGMsgContent {
public:
    explicit CDGErrorCodeRsp(uint32_t uiCmd) : CDGMsgContent(uiCmd) { ErrorCode = 0; }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
};
