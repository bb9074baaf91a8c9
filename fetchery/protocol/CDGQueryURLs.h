#pragma once
// The content of the DG command 40; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGQueryURLs : public CDGMsgContent {
public:
    CDGQueryURLs() : CDGMsgContent(40) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t DGRID;
    uint32_t NeedURLCount;
    uint32_t URLGroupID;
};
