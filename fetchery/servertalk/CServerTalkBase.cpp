/*
 * Runs request and answer traffic with one server over UDP. A built request is cut into packages
 * if needed, sent, and only then entered in the send-ordered list and the ID map. A tick walks the
 * list, resends what is due and hands what has run out to the derived client. Received datagrams
 * go the other way, reassembled where needed, to the client's HandleMessage, which can look the
 * request up by its ID. List and map have no lock, so calls must not overlap. The server address
 * must be set before the socket opens, since the socket filters on it.
 */
#include "CServerTalkBase.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "CDGUdpSocket.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "protocol/CKRSMTUPackageManager.h"
#include "protocol/MTUPackage.h"

CServerTalkBase::CServerTalkBase(const char* szClassName, uint32_t uiRecvEventCode,
                                 bool bResendPackages)
    : m_szClassName(szClassName),
      m_uiRecvEventCode(uiRecvEventCode),
      m_bResendPackages(bResendPackages) {
    // SendServerTalkMsg refuses a request once MAX_REQUESTS are pending, so the list never
    // outgrows this reservation.
    m_RequestMsgList.reserve(MAX_REQUESTS);
    m_RequestMap.reserve(MAX_REQUESTS);
}

CServerTalkBase::~CServerTalkBase() {
    // The derived part is already destroyed here, so pending requests are only deleted; calling
    // its time-out handler is no longer possible.
    CloseSocket();
    ReleaseAllRequests();
}

int CServerTalkBase::SetServerAddr(const char* szServerIP, uint32_t uiServerPort) {
    // Tested before the cast to 16 bits, which would turn 65536 into port 0.
    if (uiServerPort > 65535) return -1;
    return m_ServerAddr.set(static_cast<u_short>(uiServerPort), szServerIP, 1, AF_INET) == 0 ? 0
                                                                                            : -1;
}

int CServerTalkBase::OpenSocket(uint16_t usPort) {
    CloseSocket();
    m_pSocket =
        CDGUdpSocket::Create(*m_Env.pService, m_Env.nEventPoolID, m_Env.pQueue, m_Env.pLoop,
                             m_Env.nMsgPoolID, m_uiRecvEventCode, MSG_BLOCK_SIZE, m_szClassName);
    if (m_pSocket == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // Only the server may answer; anyone else could forge answers, and a
    // stranger's datagram must not hold a block the server's answer needs.
    m_pSocket->AcceptOnlyFrom(m_ServerAddr);
    ACE_INET_Addr local(usPort, static_cast<ACE_UINT32>(INADDR_ANY));
    if (m_pSocket->Open(local) != 0) {
        // CloseSocket may change errno, so the reason Open failed is put aside and restored for
        // the caller.
        const int nError = errno;
        CloseSocket();
        errno = nError;
        return -1;
    }
    return 0;
}

int CServerTalkBase::StartReceiving() {
    if (m_pSocket != nullptr && m_pSocket->StartReceiving() == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) recv error happened and will not callback handler<%s::recvDgram>",
           m_szClassName);
    return -1;
}

void CServerTalkBase::CloseSocket() {
    if (m_pSocket == nullptr) return;
    m_pSocket->Release();
    m_pSocket = nullptr;
}

int CServerTalkBase::GetLocalAddr(ACE_INET_Addr& addr) const {
    return m_pSocket != nullptr ? m_pSocket->GetLocalAddr(addr) : -1;
}

int CServerTalkBase::GetInternetIPAddress(char* szAddress, size_t nSize) {
    // One byte is held back from gethostname, which need not terminate a name it had to cut short;
    // the zeroed last byte ends the string in that case.
    char szHost[1025] = {};
    if (::gethostname(szHost, sizeof(szHost) - 1) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) Gethostname failed<%s::GetInternetIPAddress>", m_szClassName);
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* pList = nullptr;
    if (::getaddrinfo(szHost, nullptr, &hints, &pList) != 0 || pList == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) Gethostbyname return NULL<%s::GetInternetIPAddress>",
               m_szClassName);
        return -1;
    }
    // Points into the list from getaddrinfo, so the address must be turned into text before that
    // list is freed.
    const addrinfo* pLast = nullptr;
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next)
        if (p->ai_family == AF_INET) pLast = p;
    int nRet = -1;
    // NI_NUMERICHOST gives the dotted address without a name lookup. A buffer too small for it
    // makes the call fail, and the method returns -1.
    if (pLast != nullptr &&
        ::getnameinfo(pLast->ai_addr, pLast->ai_addrlen, szAddress, static_cast<socklen_t>(nSize),
                      nullptr, 0, NI_NUMERICHOST) == 0)
        nRet = 0;
    ::freeaddrinfo(pList);
    if (nRet != 0)
        KH_LOG(LOG_LEVEL_ERR, "(ST) can't find internet ip<%s::GetInternetIPAddress>",
               m_szClassName);
    return nRet;
}

// Returns 1 before a socket is opened, so in those cases there is nothing to undo. From OpenSocket
// on, a failure returns -1 and leaves the socket closed. Texts with a placeholder are used as the
// format string itself, so their placeholders must match the arguments passed here.
int CServerTalkBase::StartTalking(const stStartTexts_t& stTexts, const char* szServerIP,
                                  uint32_t uiServerPort, uint32_t uiRecvPort) {
    if (szServerIP[0] == '\0') {
        KH_LOG(LOG_LEVEL_STA, "%s", stTexts.szNoServer);
        return 1;
    }
    KH_LOG(LOG_LEVEL_STA, stTexts.szServerIP, szServerIP);
    if (SetServerAddr(szServerIP, uiServerPort) != 0) {
        KH_LOG(LOG_LEVEL_ERR, stTexts.szUnresolved, szServerIP);
        return 1;
    }
    char szAddress[257] = {};
    if (GetInternetIPAddress(szAddress, sizeof(szAddress)) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s", stTexts.szNoInternetIP);
        return 1;
    }
    ACE_INET_Addr own(static_cast<u_short>(uiRecvPort), szAddress, AF_INET);
    m_uiOwnIP = own.get_ip_address();
    m_usOwnPort = static_cast<uint16_t>(uiRecvPort);
    KH_LOG(LOG_LEVEL_STA, stTexts.szInternetIP, szAddress);
    // The range test short-circuits the open: port 70000 fails here instead of being opened as
    // 4464.
    if (uiRecvPort > 65535 || OpenSocket(static_cast<uint16_t>(uiRecvPort)) != 0) {
        KH_LOG(LOG_LEVEL_ERR, stTexts.szCannotOpen, uiRecvPort);
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA, stTexts.szLocal, szAddress, uiRecvPort);
    BeginTalking();
    if (StartReceiving() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s", stTexts.szCannotReceive);
        // BeginTalking may already have left a request pending. It is deleted without a time-out
        // call, after the client is marked stopped and the socket is closed.
        EndTalking();
        CloseSocket();
        ReleaseAllRequests();
        return -1;
    }
    return 0;
}

ACE_Message_Block* CServerTalkBase::TakeMsgBlock() {
    void* pCell = MemPoolNew(m_Env.nMsgPoolID);
    if (pCell == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) memory DG message Pool is full<%s::CreateNewDGMessageBuffer>",
               m_szClassName);
        return nullptr;
    }
    // A pool cell holds a pointer to a message block, not the block itself, hence the extra
    // dereference.
    ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(pCell);
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) memory DG message Pool is override<%s::CreateNewDGMessageBuffer>",
               m_szClassName);
        return nullptr;
    }
    // Moves both positions back to the start, so whatever the last user left in the block is not
    // counted as content.
    pBlock->reset();
    return pBlock;
}

int CServerTalkBase::sendDgram(ACE_Message_Block* pBlock, size_t nBytes) {
    if (m_pSocket != nullptr && m_pSocket->Send(pBlock, nBytes, m_ServerAddr) == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) send error happened and will not callback handler<%s::sendDgram>",
           m_szClassName);
    return -1;
}

// Takes ownership of pMsg whatever the result: it is deleted on every failure, so the caller must
// not touch it after -1.
int CServerTalkBase::SendServerTalkMsg(CServerTalkMsg* pMsg, uint32_t uiRequestID) {
    if (pMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSvrTalkMsg is NULL<%s::SendServerTalkMsg>", m_szClassName);
        return -1;
    }
    ACE_Message_Block* pBlock = pMsg->MessageBlock();
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSvrTalkMsg->MessageBlock() is NULL<%s::SendServerTalkMsg>",
               m_szClassName);
        delete pMsg;
        return -1;
    }
    // A request that could not be kept must not go out: its answer would
    // find nobody, and its caller would believe it pending.
    if (m_RequestMsgList.size() >= MAX_REQUESTS) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) m_RequestMsgList is FULL<%s::PutRequestMsgToList>",
               m_szClassName);
        delete pMsg;
        return -1;
    }
    // Makes the block's length() equal the message length, which is the size sent when the message
    // is not cut up.
    pBlock->rd_ptr(pBlock->base());
    pBlock->wr_ptr(pBlock->base() + pMsg->GetLength());
    if (pMsg->SplitToMTUPackages(uiRequestID) != 0) {
        delete pMsg;
        return -1;
    }
    int nRet = 0;
    // A package count of 0 means the message goes out whole from its own block. Otherwise sending
    // stops at the first package that fails, and the request is dropped even if earlier packages
    // have left.
    if (pMsg->GetPackageCount() > 0) {
        for (size_t i = 0; i < pMsg->GetPackageCount() && nRet == 0; ++i)
            nRet = sendDgram(pMsg->GetPackage(i), pMsg->GetPackage(i)->length());
    } else {
        nRet = sendDgram(pBlock, pBlock->length());
    }
    if (nRet != 0) {
        delete pMsg;
        return nRet;
    }
    m_RequestMsgList.push_back(pMsg);
    // A request reusing a pending ID takes over the map entry, while the older one stays in the
    // list until its own time-out.
    m_RequestMap[uiRequestID] = pMsg;
    return 0;
}

// Unlike the first send, a failure here does not delete pMsg; it is still in the list and the
// caller decides.
int CServerTalkBase::ReSendServerTalkMsg(CServerTalkMsg* pMsg) {
    if (pMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSvrTalkMsg is NULL<%s::ReSendServerTalkMsg>", m_szClassName);
        return -1;
    }
    ACE_Message_Block* pBlock = pMsg->MessageBlock();
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSvrTalkMsg->MessageBlock() is NULL<%s::ReSendServerTalkMsg>",
               m_szClassName);
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG, "(ST) m_CmdOperationCode=%d RequestId=%u MsgLength=%u <%s::ReSendServerTalkMsg>",
           pMsg->GetCommand(), pMsg->GetRequestID(), pMsg->GetLength(), m_szClassName);
    if (m_bResendPackages && pMsg->GetPackageCount() > 0) {
        int nRet = -1;
        for (size_t i = 0; i < pMsg->GetPackageCount(); ++i) {
            ACE_Message_Block* pPkg = pMsg->GetPackage(i);
            nRet = sendDgram(pPkg, pPkg->length());
        }
        return nRet;
    }
    pBlock->rd_ptr(pBlock->base());
    pBlock->wr_ptr(pBlock->base() + pMsg->GetLength());
    return sendDgram(pBlock, pBlock->length());
}

// The wait grows by three ticks with each resend. With uiFirstDue 5 and uiResendTimes 2, a request
// is resent after 5 ticks, again after 8 more, and times out after another 11, so 24 ticks after
// it was sent.
void CServerTalkBase::TickRequests(uint32_t uiFirstDue, uint32_t uiResendTimes) {
    // Requests added by a time-out handler wait for the next tick.
    const size_t nCount = m_RequestMsgList.size();
    // Walks a copy because RemoveRequest erases from the list during the loop. A time-out handler
    // must not delete another pending request, as the copy would still hold its pointer.
    std::vector<CServerTalkMsg*> walk(m_RequestMsgList.begin(), m_RequestMsgList.begin() + nCount);
    for (CServerTalkMsg* pMsg : walk) {
        ++pMsg->m_uiTickCount;
        // A request that is never resent (resend count all ones) is due three
        // ticks early; kept from wrapping round, so that with a short time-out
        // it still leaves the list.
        const uint64_t ulDue = pMsg->m_uiResendCount == NEVER_RESEND
                                   ? (uiFirstDue > 3 ? uiFirstDue - 3 : 1)
                                   : uint64_t(pMsg->m_uiResendCount) * 3u + uiFirstDue;
        if (pMsg->m_uiTickCount < ulDue) continue;
        // NEVER_RESEND is the largest 32-bit value, so it is never below uiResendTimes and such a
        // request goes straight to its time-out. A failed resend also ends the request at once,
        // even with resends left.
        if (pMsg->m_uiResendCount < uiResendTimes && ReSendServerTalkMsg(pMsg) == 0) {
            ++pMsg->m_uiResendCount;
            pMsg->m_uiTickCount = 0;
            continue;
        }
        // Taken out first, so the handler can no longer find this request by ID and its place is
        // free for a new one.
        RemoveRequest(pMsg);
        ProcessServerTalkMsgTimeOut(pMsg);
        delete pMsg;
    }
}

CServerTalkMsg* CServerTalkBase::FindRequest(uint32_t uiRequestID) const {
    auto it = m_RequestMap.find(uiRequestID);
    return it == m_RequestMap.end() ? nullptr : it->second;
}

void CServerTalkBase::RemoveRequest(CServerTalkMsg* pMsg) {
    auto it = std::find(m_RequestMsgList.begin(), m_RequestMsgList.end(), pMsg);
    if (it != m_RequestMsgList.end()) m_RequestMsgList.erase(it);
    auto itMap = m_RequestMap.find(pMsg->GetRequestID());
    // The entry may belong to a newer request with the same ID; comparing pointers keeps that one
    // reachable.
    if (itMap != m_RequestMap.end() && itMap->second == pMsg) m_RequestMap.erase(itMap);
}

// Calls no time-out handler, so a client that owes someone a result for a pending request must
// deliver it beforehand.
void CServerTalkBase::ReleaseAllRequests() {
    for (CServerTalkMsg* pMsg : m_RequestMsgList) delete pMsg;
    m_RequestMsgList.clear();
    m_RequestMap.clear();
}

void CServerTalkBase::ReceiveDatagram(stEventElement_t* pElement) {
    ACE_Message_Block* pBlock = SocketEventBlock(pElement);
    const uint32_t uiBytes = SocketEventBytesTransferred(pElement);
    KH_LOG(LOG_LEVEL_MSG, "(ST)%s=%d,%s=%d,%s=%d,%s=%d,%s=%d", "EventCode", pElement->uiEventCode,
           "BytesPlan", SocketEventBytesRequested(pElement), "BytesTranfer", uiBytes, "Success",
           pElement->bSuccess, "ErrorNo", SocketEventErrorNo(pElement));
    if (pBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST)Defensive code check, v_pstConnEvent->pMessageBlock is NULL<%s::processRecvEvent>",
               m_szClassName);
        return;
    }
    // A failed or empty receive carries no message, but its block is still given back below.
    if (pElement->bSuccess && uiBytes > 0) {
        uint8_t* pBytes = reinterpret_cast<uint8_t*>(pBlock->rd_ptr());
        // The socket has dropped datagrams that are not from the server.
        if (pBytes == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ST)Defensive code check, v_pstConnEvent->pMessageBlock->rd_ptr() is "
                   "NULL<%s::processRecvEvent>",
                   m_szClassName);
        } else if (IsMTUPackage(pBytes, uiBytes)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(ST) The incoming package is MTU package, need mediation <%s::processRecvEvent>",
                   m_szClassName);
            uint8_t* pOut = reinterpret_cast<uint8_t*>(pBlock->base());
            uint32_t uiOutLength = static_cast<uint32_t>(pBlock->size());
            // The receive block doubles as the output buffer: uiOutLength goes in as its capacity
            // and is then used as the message length. pBytes must not be read after this call.
            // Without a manager, or when Mediate returns false, nothing is handed on.
            if (m_pMTUManager && m_pMTUManager->Mediate(nullptr, pBytes, uiBytes, pOut, &uiOutLength))
                HandleMessage(pOut, uiOutLength);
        } else {
            HandleMessage(pBytes, uiBytes);
        }
    }
    // Must stay last, since the bytes given to HandleMessage lie inside this block.
    CDGUdpSocket::GiveRecvBlock(pBlock, m_Env.nMsgPoolID);
}
