#pragma once
// One pending request of the metadata-server client: a Kestrum message built
// into a "DG Msg Pool" block, with what CServerTalkMsg adds and the program's
// handle it was built from (none for the client's own requests). Process
// thread.

#include "CServerTalkMsg.h"
#include "protocol/CKRSMessage.h"

class CKRSMsgHandle;

class CKRSServerTalkMsg : public CKRSMessage, public CServerTalkMsg {
public:
    CKRSServerTalkMsg(ACE_Message_Block* pBlock, int nMsgPoolID, int nPkgPoolID)
        : CKRSMessage(reinterpret_cast<uint8_t*>(pBlock->base()),
                      static_cast<uint32_t>(pBlock->size())),
          CServerTalkMsg(pBlock, nMsgPoolID, nPkgPoolID) {}

    uint32_t GetRequestID() const override { return m_uiRequestID; }
    uint32_t GetCommand() const override { return m_uiCommand; }
    uint32_t GetLength() const override { return GetMsgLength(); }

    // Set when the request is built, from the header it was built with.
    uint32_t m_uiRequestID = 0;
    uint32_t m_uiCommand = 0;
    uint32_t m_uiHeaderField4 = 0;
    CKRSMsgHandle* m_pHandle = nullptr;
};
