#pragma once
// The content of the DG command 50; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGQueryPeers : public CDGMsgContent {
public:
    CDGQueryPeers() : CDGMsgContent(50) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t DGRID;
    char ClientID[17];
    uint32_t NeedPeerCount;
    uint32_t PeerGroupID;
};
