#pragma once
// The content of the Kestrum command 60; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSClientSignOn : public CKRSMsgContent {
public:
    CKRSClientSignOn() : CKRSMsgContent(60) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ClientID[17];
    uint32_t ExternalIP;
    uint32_t ExternalPort;
    uint32_t InstallTime;
    uint32_t Version;
    uint32_t ClientType;
};
