#pragma once
// The content of the DG command 51; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"
#include "CDGPeerInfoList.h"

class CDGQueryPeersRsp : public CDGMsgContent {
public:
    CDGQueryPeersRsp() : CDGMsgContent(51) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t PeersCount;
    uint32_t PeerGroupId;
    CDGPeerInfoList PeerList;
};
