#pragma once
// What the DG and metadata-server clients do alike with their own message
// kinds: making a pending request (a block of the message pool, a fresh
// header, the content built into it) and letting everything go at fini.
// TMsg is the client's pending request, THeader and TContent its protocol's
// header and content, TRecvMsg the message answers are parsed into.
// Process thread, except fini (service clean-up, the thread has ended).

#include <cstdint>
#include <new>

#include "CServerTalkBase.h"
#include "log/CLogger.h"

template <class TMsg, class THeader, class TContent, class TRecvMsg>
class CServerTalkClient : public CServerTalkBase {
public:
    // Next RequestID to be used (tests match answers by it).
    uint32_t PeekNextRequestID() const { return m_uiNextRequestID; }

protected:
    // szNoBuffer: logged when no request can be made; szSmallBlock (%u, %u:
    // the block's size and the size needed), when given, for a pool block
    // smaller than a whole message.
    CServerTalkClient(const char* szClassName, uint32_t uiRecvEventCode, bool bResendPackages,
                      const char* szNoBuffer, const char* szSmallBlock)
        : CServerTalkBase(szClassName, uiRecvEventCode, bResendPackages),
          m_szNoBuffer(szNoBuffer),
          m_szSmallBlock(szSmallBlock) {}

    // A pending request over a block of the message pool, or null (logged).
    TMsg* CreateServerTalkMsg() {
        ACE_Message_Block* pBlock = TakeMsgBlock();
        if (pBlock != nullptr && m_szSmallBlock != nullptr && pBlock->size() < MSG_BLOCK_SIZE) {
            KH_LOG(LOG_LEVEL_ERR, m_szSmallBlock, static_cast<unsigned>(pBlock->size()),
                   unsigned(MSG_BLOCK_SIZE));
            GiveEventElement(pBlock, m_Env.nMsgPoolID);
            pBlock = nullptr;
        }
        TMsg* pMsg = nullptr;
        if (pBlock != nullptr) {
            pMsg = new (std::nothrow) TMsg(pBlock, m_Env.nMsgPoolID, m_Env.nPkgPoolID);
            if (pMsg == nullptr) GiveEventElement(pBlock, m_Env.nMsgPoolID);
        }
        if (pMsg == nullptr) KH_LOG(LOG_LEVEL_ERR, "%s", m_szNoBuffer);
        return pMsg;
    }

    // The request header of a new request of uiCommand, under the next RequestID.
    void FillRequestHeader(uint32_t uiCommand) {
        m_RequestHeader.Clear();
        m_RequestHeader.m_uiHeaderField1 = 1;
        m_RequestHeader.m_uiHeaderField2 = 121;
        m_RequestHeader.RequestID = m_uiNextRequestID++;
        m_RequestHeader.m_uiHeaderField4 = 0;
        m_RequestHeader.m_CmdOperationCode = uiCommand;
    }

    // The common steps of every request: a pending request, the header of
    // the command, the content built into it. Null after logging the
    // operation's text (szName: content name in the build text; szMethod and
    // szSuffix name the operation).
    TMsg* MakeRequest(TContent* pContent, const char* szName, const char* szMethod,
                      const char* szSuffix = "") {
        return MakeRequest(pContent->GetCmdOperationCode(), pContent, szName, szMethod, szSuffix);
    }
    // The same under a command the caller names.
    TMsg* MakeRequest(uint32_t uiCommand, TContent* pContent, const char* szName,
                      const char* szMethod, const char* szSuffix = "") {
        TMsg* pMsg = CreateServerTalkMsg();
        if (pMsg == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(ST) CreateServerTalkMsg%s is NULL<%s::%s>", szSuffix,
                   m_szClassName, szMethod);
            return nullptr;
        }
        FillRequestHeader(uiCommand);
        if (pMsg->Build(&m_RequestHeader, pContent) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(ST) Build %s%s error(%d) %s<%s::%s>", szName, szSuffix,
                   pMsg->GetErrorCode(), pMsg->GetErrorText(), m_szClassName, szMethod);
            delete pMsg;
            return nullptr;
        }
        pMsg->m_uiRequestID = m_RequestHeader.RequestID;
        pMsg->m_uiCommand = m_RequestHeader.m_CmdOperationCode;
        pMsg->m_uiHeaderField4 = m_RequestHeader.m_uiHeaderField4;
        return pMsg;
    }

    // The fini of both clients: the socket, every pending request, the
    // receive message and the reassembler go.
    void ReleaseTalking() {
        CloseSocket();
        ReleaseAllRequests();
        delete m_pRecvMsg;
        m_pRecvMsg = nullptr;
        m_pMTUManager.reset();
    }

    uint32_t m_uiNextRequestID = 1;
    THeader m_RequestHeader;
    TRecvMsg* m_pRecvMsg = nullptr;

private:
    const char* m_szNoBuffer;
    const char* m_szSmallBlock;
};
