#pragma once
// CDGMsgContent: base of the DG command contents and the peer messages.

#include <cstdint>

#include "CMsgContent.h"

const uint32_t DG_MAX_BLOCK_COUNT = 128;
const uint32_t DG_SHA_SIZE = 20;

class CDGMsgContent : public CMsgContent {
public:
    explicit CDGMsgContent(uint32_t uiCmdOperationCode) : CMsgContent(uiCmdOperationCode) {}
};
