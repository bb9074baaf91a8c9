#pragma once
// The content of the DG command 100; fields in tag order. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"

const uint32_t DG_APPDEFINED_MSG_MAX = 2048;

class CDGGUIAppDefinedReq : public CDGMsgContent {
public:
    CDGGUIAppDefinedReq() : CDGMsgContent(100) { Clear(); }
    // A parsed AppDefinedMsgLen never exceeds the payload bytes read.
    int Parse() override;
    // Fails when AppDefinedMsgLen exceeds 2,048.
    int Build() override;
    void Clear() override;
    uint8_t AppDefinedMsg[DG_APPDEFINED_MSG_MAX];
    uint32_t AppDefinedMsgLen;
};
