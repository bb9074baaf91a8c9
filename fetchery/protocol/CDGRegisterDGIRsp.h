#pragma once
// The content of the DG command 11; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGRegisterDGIRsp : public CDGMsgContent {
public:
    CDGRegisterDGIRsp() : CDGMsgContent(11) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t DGRID;
};
