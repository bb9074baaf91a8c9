#pragma once
// CKRSMessage: a message of the Kestrum metadata-server protocol (magic 2799,
// header field-2 default 256). See CMsgEnvelope for the layout, the
// operations and the error codes. Used on one thread at a time.

#include <cstdint>

#include "CKRSMsgContent.h"
#include "CMsgEnvelope.h"
#include "CKRSMsgHeader.h"

const uint32_t KRS_MSG_MAGIC = 2799;

class CKRSMessage : public CMsgEnvelope {
public:
    explicit CKRSMessage(uint32_t uiCapacity);
    CKRSMessage(uint8_t* pBuffer, uint32_t uiCapacity);

    int Build(CKRSMsgHeader* pHeader, CKRSMsgContent* pContent) {
        return CMsgEnvelope::Build(pHeader, pContent);
    }
    int ParseContent(CKRSMsgContent* pContent) { return CMsgEnvelope::ParseContent(pContent); }

    CKRSMsgHeader* GetHeader() const { return static_cast<CKRSMsgHeader*>(m_pHeader); }
    CKRSMsgContent* GetContent() const { return static_cast<CKRSMsgContent*>(m_pContent); }
    // The command factory: a new content (owned by the caller), or null with
    // error 12 for a code without a class.
    CKRSMsgContent* CreateContent(uint32_t uiCmdOperationCode) {
        return static_cast<CKRSMsgContent*>(CMsgEnvelope::CreateContent(uiCmdOperationCode));
    }
    static CKRSMsgContent* NewContent(uint32_t uiCmdOperationCode);
};
