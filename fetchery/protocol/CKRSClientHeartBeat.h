#pragma once
// The content of the Kestrum command 70; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSClientHeartBeat : public CKRSMsgContent {
public:
    CKRSClientHeartBeat() : CKRSMsgContent(70) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ClientID[17];
    uint32_t ExternalIP;
    uint32_t ExternalPort;
};
