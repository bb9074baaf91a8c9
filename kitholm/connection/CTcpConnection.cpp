/*
 * Drives one outgoing TCP connection from a single thread, holding a connector to start it and a
 * channel once it has a socket. Connect stores a token, TakeConnect trades the finished connect
 * for a channel, and the streams must then be opened before Read or Write can start. The pending
 * marks follow the handling of events, not the I/O itself, so they outlast the operation in the
 * channel. CloseSocket can be called at any stage and returns the object to having no socket.
 */
#include "connection/CTcpConnection.h"

#include <arpa/inet.h>

#include <ace/INET_Addr.h>

#include "connection/CSocketEventSink.h"
#include "connection/CTcpChannel.h"
#include "connection/CTcpConnector.h"
#include "log/CLogger.h"

namespace kitholm {

CTcpConnection::CTcpConnection() = default;

CTcpConnection::~CTcpConnection() {
    CloseSocket();
}

int CTcpConnection::Bind(CTcpConnector* pConnector) {
    // Both the service and the sink are needed later, when TakeConnect dereferences them to create
    // the channel.
    if (pConnector == nullptr || pConnector->GetService() == nullptr ||
        pConnector->GetEventSink() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_pInstance for ServiceProvider in TcpConnection is null.");
        return -1;
    }
    m_pConnector = pConnector;
    // The shared flag outlives the connector, so CloseSocket can learn that the connector is gone
    // without touching it.
    m_pConnectorAlive = pConnector->GetAliveFlag();
    m_bConnectPending = m_bReadPending = m_bWritePending = false;
    m_pRecvBlock = nullptr;
    m_pSendBlock = nullptr;
    return 0;
}

int CTcpConnection::Connect(const char* szHost, uint16_t usPort, int32_t nConnID,
                            uint32_t uiConnSeq, uint32_t uiTimeoutSec, const char* szSocks4Target) {
    if (m_pConnector == nullptr || szHost == nullptr || m_bConnectPending ||
        m_hHandle != ACE_INVALID_HANDLE)
        return -1;
    m_szSocks4Target[0] = '\0';
    // A name is resolved off this thread; its failure comes as the connect event.
    void* pToken = nullptr;
    if (m_pConnector->ConnectHost(szHost, usPort, nConnID, uiConnSeq,
                                  ACE_Time_Value(static_cast<time_t>(uiTimeoutSec)), &pToken,
                                  szSocks4Target) != 0)
        return -1;
    // Storing the token after the start is no race: the connect event is handled on this same
    // thread, so not before this call returns.
    m_pConnectToken = pToken;
    m_bConnectPending = true;
    return 0;
}

int CTcpConnection::TakeConnect(bool bSuccess, ACE_HANDLE hHandle, int32_t nConnID,
                                uint32_t uiConnSeq) {
    in_addr target{};
    if (m_pConnectToken != nullptr && m_pConnector != nullptr &&
        m_pConnector->TakeExtraAddress(m_pConnectToken, &target))
        inet_ntop(AF_INET, &target, m_szSocks4Target, sizeof(m_szSocks4Target));
    m_bConnectPending = false;
    m_pConnectToken = nullptr;
    if (!bSuccess || hHandle == ACE_INVALID_HANDLE || m_pConnector == nullptr) return 1;
    CTcpChannel* pChannel = CTcpChannel::Create(*m_pConnector->GetService(),
                                                *m_pConnector->GetEventSink(), nConnID, uiConnSeq);
    // No memory: the socket stays in the event and is closed after it.
    if (pChannel == nullptr) return 1;
    // Cannot be refused: the channel is new and the handle was checked above.
    pChannel->Attach(hHandle);
    m_pChannel = pChannel;
    m_hHandle = hHandle;
    return 0;
}

int CTcpConnection::OpenWriteStream() {
    return m_pChannel != nullptr ? m_pChannel->OpenWrite() : -1;
}

int CTcpConnection::OpenReadStream() {
    return m_pChannel != nullptr ? m_pChannel->OpenRead() : -1;
}

int CTcpConnection::Read(ACE_Message_Block& mb, size_t nBytes) {
    // The mark stays set until the owner has handled the event, so a second read is refused even
    // when the first has finished but its event is still queued.
    if (m_pChannel == nullptr || m_bReadPending) return -1;
    if (m_pChannel->Read(mb, nBytes) != 0) return -1;
    m_pRecvBlock = &mb;
    m_bReadPending = true;
    return 0;
}

int CTcpConnection::Write(ACE_Message_Block& mb, size_t nBytes) {
    if (m_pChannel == nullptr || m_bWritePending) return -1;
    if (m_pChannel->Write(mb, nBytes) != 0) return -1;
    m_pSendBlock = &mb;
    m_bWritePending = true;
    return 0;
}

int CTcpConnection::CancelOperations() {
    return m_pChannel != nullptr ? m_pChannel->Cancel() : 0;
}

void CTcpConnection::CloseSocket() {
    if (m_bReadPending || m_bWritePending)
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, Free connection when asyn operation is not finish.");
    // The alive flag must be tested before the call, since m_pConnector keeps its old value after
    // the connector is destroyed.
    if (m_bConnectPending && m_pConnector != nullptr && m_pConnectorAlive && *m_pConnectorAlive) {
        // Its event still comes; a socket in it that nobody takes is closed then.
        m_pConnector->CancelConnect(m_pConnectToken);
    }
    if (m_pChannel != nullptr) {
        // The channel may delete itself inside this call, so the pointer is dropped at once.
        // Operations still pending keep it alive until their completions are posted.
        m_pChannel->Release();
        m_pChannel = nullptr;
    }
    m_bConnectPending = m_bReadPending = m_bWritePending = false;
    m_pConnectToken = nullptr;
    m_pRecvBlock = nullptr;
    m_pSendBlock = nullptr;
    m_hHandle = ACE_INVALID_HANDLE;
}

}  // namespace kitholm
