#pragma once
// The content of the DG command 31; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"
#include "CDGResourceInfo.h"
#include "CDGPeerInfoList.h"

class CDGGetDownloadInfoRsp : public CDGMsgContent {
public:
    CDGGetDownloadInfoRsp() : CDGMsgContent(31) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t DGRID;
    uint8_t DGI[DG_SHA_SIZE];
    CDGResourceInfo DGResourceInfo;
    uint32_t PeersCount;
    uint32_t PeerGroupID;
    CDGPeerInfoList PeerList;
};
