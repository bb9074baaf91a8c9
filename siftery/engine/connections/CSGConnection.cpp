/*
 * Ties a TCP connection to its owner, whose ID and sequence number go into each connect and into
 * the check of its result. A successful init has to come before Connect. Completions are matched
 * to the pending operation through its message block.
 */
#include "CSGConnection.h"

#include "CSGConnector.h"
#include "CSGLogicConnection.h"
#include "log/CLogger.h"

namespace siftery {

CSGConnection::CSGConnection() = default;

CSGConnection::~CSGConnection() {
    if (GetHandle() != ACE_INVALID_HANDLE) KH_LOG(LOG_LEVEL_MSG, "ACE Close TcpSocket by destructor.");
    CloseSocket();
}

int CSGConnection::init(CSGLogicConnection* pOwner, CSGConnector* pConnector) {
    if (Bind(pConnector) != 0) return -1;
    // Set only once Bind has succeeded, so after a failed first init Connect still returns -1.
    m_pOwner = pOwner;
    return 0;
}

int CSGConnection::Connect(const char* szHost, uint16_t usPort, uint32_t uiTimeoutSec,
                           const char* szSocks4Target) {
    if (m_pOwner == nullptr) return -1;
    return kitholm::CTcpConnection::Connect(szHost, usPort, m_pOwner->GetConnID(),
                                            m_pOwner->GetConnSeq(), uiTimeoutSec, szSocks4Target);
}

int CSGConnection::TakeConnectResult(stStdEvent_t* pEvent) {
    // The connect event's pool block is the connect's token.
    const void* pToken = GetConnectToken();
    // A null token means no connect is pending and ends the test before EventOf is reached; the
    // owner is read only after a match.
    if (pToken == nullptr || EventOf(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken))) !=
                                 pEvent)
        return -1;
    const int nRet = TakeConnect(SocketSuccess(pEvent) != 0, SocketHandle(pEvent),
                                 m_pOwner->GetConnID(), m_pOwner->GetConnSeq());
    // The connection holds the socket now, so the event's handle is invalidated and the socket
    // keeps a single holder. A failed connect leaves the event unchanged.
    if (nRet == 0) SetSocketFields(pEvent, true, SocketErrorNo(pEvent), ACE_INVALID_HANDLE);
    return nRet;
}

bool CSGConnection::IsReadFor(const stStdEvent_t* pEvent) const {
    // Needs both the mark and the same block: two null pointers would compare equal even with no
    // read outstanding.
    return IsReadPending() && pEvent->pData == GetRecvBlock();
}

bool CSGConnection::IsWriteFor(const stStdEvent_t* pEvent) const {
    return IsWritePending() && pEvent->pData == GetSendBlock();
}

void CSGConnection::Close() {
    if (GetHandle() != ACE_INVALID_HANDLE) KH_LOG(LOG_LEVEL_MSG, "ACE Close TcpSocket by free.");
    CloseSocket();
}

}  // namespace siftery
