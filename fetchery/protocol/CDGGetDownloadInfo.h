#pragma once
// The content of the DG command 30; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGGetDownloadInfo : public CDGMsgContent {
public:
    CDGGetDownloadInfo() : CDGMsgContent(30) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint8_t URLKey[DG_SHA_SIZE];
};
