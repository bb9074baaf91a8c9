/*
 * Starts outgoing connects and turns each result into an event for the engine's sink. A start
 * reserves an element, tags it with the connection's pair and passes it along as the operation's
 * token; handle_connect reads the pair back from that token, so one connector serves many connects
 * at once. An address looked up alongside the connect waits in a map under the same token until
 * TakeExtraAddress collects it. That map is shared between threads and guarded by m_extraLock.
 */
#include "connection/CTcpConnector.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <ace/OS_NS_sys_socket.h>

#include "asynch/CAsynchResult.h"
#include "connection/CSocketEventSink.h"
#include "log/CLogger.h"

namespace kitholm {

CTcpConnector::CTcpConnector() = default;

// Connections hold a share of this flag and check it before they cancel a connect through this
// object.
CTcpConnector::~CTcpConnector() {
    *m_pAlive = false;
}

int CTcpConnector::ConnectHost(const char* szHost, uint16_t usPort, int32_t nConnID,
                               uint32_t uiConnSeq, const ACE_Time_Value& tvTimeout,
                               void** ppToken, const char* szAlsoResolve) {
    if (ppToken != nullptr) *ppToken = nullptr;
    if (szHost == nullptr || m_pSink == nullptr) return -1;
    void* pToken = m_pSink->Reserve(SSocketCompletion::eConnect);
    if (pToken == nullptr) return -1;
    // The tag must be in place before the start, because the connect may complete on the I/O
    // thread before connect_host returns.
    m_pSink->TagConnect(pToken, nConnID, uiConnSeq);
    // Port 0 with INADDR_ANY leaves the choice of local port and address to the system.
    const ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));
    if (connect_host(szHost, usPort, szAlsoResolve, local, 1, pToken, tvTimeout) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Connection(%d,%u) can not start connecting host %s: %s", nConnID,
               uiConnSeq, szHost, std::strerror(errno));
        // A connect that did not start brings no completion, so the element has to be given back
        // here.
        m_pSink->Release(pToken);
        return -1;
    }
    if (ppToken != nullptr) *ppToken = pToken;
    return 0;
}

bool CTcpConnector::TakeExtraAddress(const void* pToken, in_addr* pAddr) {
    std::lock_guard<std::mutex> guard(m_extraLock);
    auto it = m_mapExtra.find(pToken);
    if (it == m_mapExtra.end()) return false;
    if (pAddr != nullptr) *pAddr = it->second;
    // An address can be taken once. Elements are reused, so an entry left here could be taken for
    // that of a later connect with the same token.
    m_mapExtra.erase(it);
    return true;
}

int CTcpConnector::Open(CAsynchIOService& service, CSocketEventSink& sink) {
    m_pSink = &sink;
    if (open(service) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connector open failed!");
        return -1;
    }
    // Set only after open succeeded, so a failed Open does not record the service.
    m_pIOService = &service;
    return 0;
}

int CTcpConnector::Connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, int bReuse,
                           int32_t nConnID, uint32_t uiConnSeq, const ACE_Time_Value& tvTimeout,
                           void** ppToken) {
    if (ppToken != nullptr) *ppToken = nullptr;
    if (m_pSink == nullptr) return -1;
    void* pToken = m_pSink->Reserve(SSocketCompletion::eConnect);
    if (pToken == nullptr) return -1;
    m_pSink->TagConnect(pToken, nConnID, uiConnSeq);
    const int nRet = connect(remote, local, bReuse, pToken, tvTimeout);
    if (nRet != 0) {
        char szAddr[64] = "";
        remote.get_host_addr(szAddr, sizeof(szAddr));
        KH_LOG(LOG_LEVEL_ERR, "Connector connect ip:port (%s:%d) failed with RtnCode %d!", szAddr,
               remote.get_port_number(), nRet);
        m_pSink->Release(pToken);
        return -1;
    }
    if (ppToken != nullptr) *ppToken = pToken;
    return 0;
}

void CTcpConnector::CancelConnect(void* pToken) {
    if (pToken == nullptr) return;
    cancel(pToken);
}

void CTcpConnector::handle_connect(const CAsynchResult& result) {
    // The socket stays non-blocking: the completion layer drives it.
    void* pToken = const_cast<void*>(result.act());
    const bool bSuccess = result.success() != 0;
    SSocketCompletion stCompletion{};
    if (m_pSink == nullptr ||
        !m_pSink->ConnectTag(pToken, &stCompletion.nConnID, &stCompletion.uiConnSeq)) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override!");
        // Without a tag there is no connection to report to, so a connected socket is closed here
        // instead of being posted.
        if (bSuccess) ACE_OS::closesocket(result.connect_handle());
        return;
    }
    stCompletion.eKind = SSocketCompletion::eConnect;
    stCompletion.bSuccess = bSuccess;
    stCompletion.nError = result.error();
    stCompletion.hHandle = bSuccess ? result.connect_handle() : ACE_INVALID_HANDLE;
    stCompletion.pBlock = nullptr;
    {
        // Before the event: its reader takes the address after it. A token
        // whose reader never came finds its old entry replaced here.
        ACE_INET_Addr extra;
        std::lock_guard<std::mutex> guard(m_extraLock);
        if (result.extra_address(extra)) {
            in_addr addr{};
            addr.s_addr = htonl(extra.get_ip_address());
            m_mapExtra[pToken] = addr;
        } else {
            m_mapExtra.erase(pToken);
        }
    }
    // Must stay outside the lock. Post can wait for room in a full queue, and the thread that
    // makes room may itself need m_extraLock in TakeExtraAddress; holding it here could leave both
    // waiting on each other.
    m_pSink->Post(pToken, stCompletion);
}

}  // namespace kitholm
