#pragma once
// The content of the DG command 20; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGRegisterURLMapping : public CDGMsgContent {
public:
    CDGRegisterURLMapping() : CDGMsgContent(20) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t DGRID;
    uint8_t DGI[DG_SHA_SIZE];
    char URL[301];
    uint8_t URLKey[DG_SHA_SIZE];
    int32_t URLType;
    char RefURL[301];
};
