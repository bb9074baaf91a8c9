#pragma once
// The content of the DG command 80; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGClientSignOff : public CDGMsgContent {
public:
    CDGClientSignOff() : CDGMsgContent(80) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ClientID[17];
    uint32_t UploadBytes;
    uint32_t DownLoadByes;
};
