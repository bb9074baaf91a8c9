#pragma once

#include <cstdint>

#include "CKRSMsgContent.h"

// Base of the responses that carry only ErrorCode.
class CKRSErrorCodeRsp : public CKRSMsgContent {
public:
    explicit CKRSErrorCodeRsp(uint32_t uiCmd) : CKRSMsgContent(uiCmd) {}
    int Parse() override;
    int Build() override;
    void Clear() override { ErrorCode = 0; }
    uint32_t ErrorCode = 0;
};
