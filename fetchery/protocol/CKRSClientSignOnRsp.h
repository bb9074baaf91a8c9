#pragma once
// The content of the Kestrum command 61; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSClientSignOnRsp : public CKRSMsgContent {
public:
    CKRSClientSignOnRsp() : CKRSMsgContent(61) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    uint32_t ErrorCode;
    uint32_t HeartBeatInterval;
    int32_t UpgradeType;
    uint32_t UpgradeVersion;
    char DownloadURL[301];
    char PackageName[200];
};
