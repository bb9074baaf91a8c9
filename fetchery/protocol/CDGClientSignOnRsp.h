#pragma once
// The content of the DG command 61; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

class CDGClientSignOnRsp : public CDGMsgContent {
public:
    CDGClientSignOnRsp() : CDGMsgContent(61) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t HeartBeatInterval;
    uint32_t UpdateInterval;
    uint32_t UpdateDGINumbers;
    int32_t UpgradeType;
    uint32_t UpgradeVersion;
    char DownloadURL[301];
    char PackageName[200];
};
