/*
 * Ties a TCP connection to the logic connection that owns it. init binds the connector and enters
 * the object in its owner, Connect borrows the owner's identity and time-out, and the matching
 * methods decide whether a completion belongs here. TakeConnectResult then moves the socket out of
 * the event, and Close undoes the tie.
 */
#include "CDGConnection.h"

#include "CDGConnector.h"
#include "CDGLogicConnection.h"
#include "DGSocketEvent.h"

CDGConnection::CDGConnection() = default;

CDGConnection::~CDGConnection() {
    // Also when never connected: the owner must forget this object.
    Close();
}

int CDGConnection::init(CDGLogicConnection* pOwner) {
    return init(pOwner, pOwner != nullptr ? pOwner->GetConnector() : nullptr);
}

int CDGConnection::init(CDGLogicConnection* pOwner, CDGConnector* pConnector) {
    // Binding comes first, so a failure leaves the owner unset and its list untouched.
    if (Bind(pConnector) != 0) return -1;
    m_pOwner = pOwner;
    if (m_pOwner != nullptr) m_pOwner->AttachTcpConnection(this);
    return 0;
}

int CDGConnection::Connect(const char* szHost, uint16_t usPort, const char* szSocks4Target) {
    if (m_pOwner == nullptr) return -1;
    return kitholm::CTcpConnection::Connect(szHost, usPort, m_pOwner->GetConnID(),
                                            m_pOwner->GetConnSeq(),
                                            m_pOwner->m_stConnInfo.uiConnectTimeout,
                                            szSocks4Target);
}

bool CDGConnection::IsConnectFor(const stEventElement_t* pElement) const {
    return CDGConnector::IsConnectToken(pElement, GetConnectToken());
}

bool CDGConnection::IsReadFor(const stEventElement_t* pElement) const {
    // The pending mark alone is not enough: the element must also carry this connection's own
    // receive block, which keeps out completions of other reads.
    return IsReadPending() && SocketEventBlock(pElement) == GetRecvBlock();
}

bool CDGConnection::IsWriteFor(const stEventElement_t* pElement) const {
    return IsWritePending() && SocketEventBlock(pElement) == GetSendBlock();
}

int CDGConnection::TakeConnectResult(stEventElement_t* pElement) {
    if (!IsConnectFor(pElement)) return -1;
    const int32_t nConnID = m_pOwner != nullptr ? m_pOwner->GetConnID() : 0;
    const uint32_t uiConnSeq = m_pOwner != nullptr ? m_pOwner->GetConnSeq() : 0;
    const int nRet = TakeConnect(pElement->bSuccess != 0, SocketEventHandle(pElement), nConnID,
                                 uiConnSeq);
    // Once the socket is taken over, the element must no longer name it, or two holders could
    // close the same handle. On failure the element is left as it was.
    if (nRet == 0) SetSocketEventHandle(pElement, ACE_INVALID_HANDLE);
    return nRet;
}

void CDGConnection::Close() {
    CloseSocket();
    // Clearing the owner afterwards makes a second Close, such as the destructor's, skip the
    // detach.
    if (m_pOwner != nullptr) m_pOwner->DetachTcpConnection(this);
    m_pOwner = nullptr;
}
