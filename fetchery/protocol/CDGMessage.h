#pragma once
// CDGMessage: a message of the DG server protocol (magic 239, header field-2
// default 272). See CMsgEnvelope for the layout, the operations and the
// error codes. Used on one thread at a time.

#include <cstdint>

#include "CDGMsgContent.h"
#include "CMsgEnvelope.h"
#include "CDGMsgHeader.h"

const uint32_t DG_MSG_MAGIC = 239;

class CDGMessage : public CMsgEnvelope {
public:
    // Allocates and owns a zeroed buffer of the capacity.
    explicit CDGMessage(uint32_t uiCapacity);
    // Attaches a caller buffer, not owned (null and 0 for none yet).
    CDGMessage(uint8_t* pBuffer, uint32_t uiCapacity);

    int Build(CDGMsgHeader* pHeader, CDGMsgContent* pContent) {
        return CMsgEnvelope::Build(pHeader, pContent);
    }
    int Build() { return CMsgEnvelope::Build(); }
    int ParseContent(CDGMsgContent* pContent) { return CMsgEnvelope::ParseContent(pContent); }

    CDGMsgHeader* GetHeader() const { return static_cast<CDGMsgHeader*>(m_pHeader); }
    CDGMsgContent* GetContent() const { return static_cast<CDGMsgContent*>(m_pContent); }
    // The command factory: a new content of the code (owned by the caller),
    // or null with error 12 for a code without a class.
    CDGMsgContent* CreateContent(uint32_t uiCmdOperationCode) {
        return static_cast<CDGMsgContent*>(CMsgEnvelope::CreateContent(uiCmdOperationCode));
    }
    // The factory without a message object; null for an unknown code.
    static CDGMsgContent* NewContent(uint32_t uiCmdOperationCode);
};
