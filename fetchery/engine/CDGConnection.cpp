/*
 * Takes one TCP connection from an asynchronous connect through to reads and writes, keeping a
 * mark for each outstanding operation. Connect stores the connector's token, and TakeConnectResult
 * exchanges the matching completion for a channel, which the stream, read, write and cancel calls
 * then use. The order is init, Connect, TakeConnectResult, the Open calls, Read and Write, then
 * Close.
 */
#include "CDGConnection.h"

#include <ace/INET_Addr.h>

#include "CDGConnector.h"
#include "CDGLogicConnection.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "connection/CTcpChannel.h"

CDGConnection::CDGConnection() = default;

CDGConnection::~CDGConnection() {
    // Also when never connected: the owner must forget this object.
    Close();
}

int CDGConnection::init(CDGLogicConnection* pOwner) {
    return init(pOwner, CDGConnector::EngineConnector());
}

// The connector is checked before any member changes, so a refused init leaves the former owner
// and marks as they were. A null owner is accepted here, but Connect then returns -1.
int CDGConnection::init(CDGLogicConnection* pOwner, CDGConnector* pConnector) {
    if (pConnector == nullptr || pConnector->GetService() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_pInstance for ServiceProvider in TcpConnection is null.");
        return -1;
    }
    m_pOwner = pOwner;
    m_pConnector = pConnector;
    // The shared flag outlives the connector, so Close can still test it when m_pConnector points
    // to a destroyed object.
    m_pConnectorAlive = pConnector->GetAliveFlag();
    m_bConnectPending = m_bReadPending = m_bWritePending = false;
    m_pRecvBlock = nullptr;
    m_pSendBlock = nullptr;
    if (m_pOwner != nullptr) m_pOwner->AttachTcpConnection(this);
    return 0;
}

int CDGConnection::Connect(const char* szHost, uint16_t usPort) {
    // The handle stays set until Close, so an object that is already connected refuses a second
    // connect.
    if (m_pOwner == nullptr || m_pConnector == nullptr || szHost == nullptr || m_bConnectPending ||
        m_hHandle != ACE_INVALID_HANDLE)
        return -1;
    ACE_INET_Addr remote;
    // The 1 makes ACE convert the port from host to network byte order.
    if (remote.set(usPort, szHost, 1, AF_INET) != 0) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%u) can not resolve host %s", m_pOwner->GetConnID(),
               m_pOwner->GetConnSeq(), szHost);
        return -1;
    }
    // Port 0 lets the system choose the local port.
    ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));
    // The time-out is in whole seconds: 30 gives up after half a minute, and 0 sets no limit.
    const uint32_t uiTimeout = m_pOwner->m_stConnInfo.uiConnectTimeout;
    void* pToken = nullptr;
    if (m_pConnector->Connect(remote, local, 1, m_pOwner->GetConnID(), m_pOwner->GetConnSeq(),
                              ACE_Time_Value(static_cast<time_t>(uiTimeout)), &pToken) != 0)
        return -1;
    m_pConnectToken = pToken;
    m_bConnectPending = true;
    return 0;
}

bool CDGConnection::IsConnectFor(const stEventElement_t* pElement) const {
    return m_bConnectPending && CDGConnector::IsConnectToken(pElement, m_pConnectToken);
}

bool CDGConnection::IsReadFor(const stEventElement_t* pElement) const {
    // Clearing the mark leaves the block pointer in place, so the mark must be tested too, or a
    // finished read would match again.
    return m_bReadPending && SocketEventBlock(pElement) == m_pRecvBlock;
}

bool CDGConnection::IsWriteFor(const stEventElement_t* pElement) const {
    return m_bWritePending && SocketEventBlock(pElement) == m_pSendBlock;
}

int CDGConnection::TakeConnectResult(stEventElement_t* pElement) {
    if (!IsConnectFor(pElement)) return -1;
    // Cleared before the outcome is examined: after a result of 1 the handle is still invalid, and
    // Connect may be called again without init.
    m_bConnectPending = false;
    m_pConnectToken = nullptr;
    const ACE_HANDLE hHandle = SocketEventHandle(pElement);
    if (!pElement->bSuccess || hHandle == ACE_INVALID_HANDLE) return 1;
    kitholm::CTcpChannel* pChannel =
        kitholm::CTcpChannel::Create(*m_pConnector->GetService(), m_pConnector->GetSink(),
                                     m_pOwner->GetConnID(), m_pOwner->GetConnSeq());
    // No memory: the socket stays in the element and is closed after the event.
    if (pChannel == nullptr) return 1;
    pChannel->Attach(hHandle);
    m_pChannel = pChannel;
    m_hHandle = hHandle;
    // An invalid handle in the element means the socket was taken; otherwise
    // CloseUnclaimedConnectSocket would close it under the channel.
    SetSocketEventHandle(pElement, ACE_INVALID_HANDLE);
    return 0;
}

int CDGConnection::OpenWriteStream() {
    return m_pChannel != nullptr ? m_pChannel->OpenWrite() : -1;
}

int CDGConnection::OpenReadStream() {
    return m_pChannel != nullptr ? m_pChannel->OpenRead() : -1;
}

int CDGConnection::Read(ACE_Message_Block& mb, size_t nBytes) {
    // Only one receive block is remembered, so a second read could not be told from the first.
    if (m_pChannel == nullptr || m_bReadPending) return -1;
    if (m_pChannel->Read(mb, nBytes) != 0) return -1;
    m_pRecvBlock = &mb;
    m_bReadPending = true;
    return 0;
}

int CDGConnection::Write(ACE_Message_Block& mb, size_t nBytes) {
    if (m_pChannel == nullptr || m_bWritePending) return -1;
    if (m_pChannel->Write(mb, nBytes) != 0) return -1;
    m_pSendBlock = &mb;
    m_bWritePending = true;
    return 0;
}

int CDGConnection::CancelOperations() {
    return m_pChannel != nullptr ? m_pChannel->Cancel() : 0;
}

void CDGConnection::Close() {
    if (m_bReadPending || m_bWritePending)
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, Free connection when asyn operation is not finish.");
    if (m_bConnectPending && m_pConnector != nullptr && m_pConnectorAlive && *m_pConnectorAlive) {
        // Its 201 still comes; a socket in it that nobody takes is closed then.
        m_pConnector->CancelConnect(m_pConnectToken);
    }
    if (m_pChannel != nullptr) {
        m_pChannel->Release();
        m_pChannel = nullptr;
    }
    m_bConnectPending = m_bReadPending = m_bWritePending = false;
    m_pConnectToken = nullptr;
    m_pRecvBlock = nullptr;
    m_pSendBlock = nullptr;
    // The owner is told while the pointer is still set. The destructor's Close after an explicit
    // one finds no owner or channel and changes nothing.
    if (m_pOwner != nullptr) m_pOwner->DetachTcpConnection(this);
    m_pOwner = nullptr;
    m_hHandle = ACE_INVALID_HANDLE;
}
