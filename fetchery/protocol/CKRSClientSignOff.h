#pragma once
// The content of the Kestrum command 80; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"

class CKRSClientSignOff : public CKRSMsgContent {
public:
    CKRSClientSignOff() : CKRSMsgContent(80) { Clear(); }
    int Parse() override;
    int Build() override;
    void Clear() override;
    char ClientID[17];
};
