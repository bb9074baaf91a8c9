#pragma once
// The content of the DG command 70; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"
#include "CDGUpdateDGIList.h"

class CDGClientHeartBeat : public CDGMsgContent {
public:
    CDGClientHeartBeat() : CDGMsgContent(70) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ClientID[17];
    CDGUpdateDGIList UpdateDGIList;
    uint32_t ExternalIP;
    uint32_t ExternalPort;
    uint32_t UploadBytes;
    uint32_t DownLoadByes;
};
