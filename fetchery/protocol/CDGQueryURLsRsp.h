#pragma once
// The content of the DG command 41; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"
#include "CDGURLInfoList.h"

class CDGQueryURLsRsp : public CDGMsgContent {
public:
    CDGQueryURLsRsp() : CDGMsgContent(41) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t URLsCount;
    uint32_t URLGroupId;
    CDGURLInfoList URLList;
};
