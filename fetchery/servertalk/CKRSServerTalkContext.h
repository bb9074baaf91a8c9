#pragma once
// How the metadata-server client reaches the program: the provider puts its
// events (1000 to 1004) on the output queue. Process thread, and the
// program's thread at service stop.

#include <cstdint>

class CKRSMsgHandle;

class CKRSServerTalkContext {
public:
    virtual ~CKRSServerTalkContext() = default;
    // The event carries the handle's program reference (0 without a handle).
    virtual void GuiKRSResponse(uint32_t uiEventCode, int32_t nValue,
                                const CKRSMsgHandle* pHandle) = 0;
};
