#include "connection/CTcpConnector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ace/OS_NS_sys_socket.h>

#include "asynch/CAsynchResult.h"
#include "connection/CSocketEventSink.h"
#include "log/CLogger.h"

namespace kitholm {

namespace {
using Clock = std::chrono::steady_clock;

int SystemResolve(const char* szHost, in_addr* pAddr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    if (getaddrinfo(szHost, nullptr, &hints, &pResult) != 0 || pResult == nullptr) return -1;
    *pAddr = reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr;
    freeaddrinfo(pResult);
    return 0;
}

std::atomic<CTcpConnector::HostResolver> g_pfnResolver{nullptr};
}  // namespace

struct CTcpConnector::SLookup {
    void* pToken;
    int32_t nConnID;
    uint32_t uiConnSeq;
    std::string strHost;
    uint16_t usPort;
    bool bTimed;
    Clock::time_point tDeadline;
    bool bDone = false;       // its event is decided; guarded by SLookups::lock
    bool bCancelled = false;  // the watcher posts ECANCELED
};

// Shared with the lookup threads, which may outlive the connector.
struct CTcpConnector::SLookups {
    std::mutex lock;
    std::condition_variable wake;
    CTcpConnector* pConnector = nullptr;  // null once stopped
    std::vector<std::shared_ptr<SLookup>> vPending;
    int nBusy = 0;  // threads using pConnector outside the lock
    bool bWatching = false;
};

CTcpConnector::CTcpConnector() : m_pLookups(std::make_shared<SLookups>()) {
    m_pLookups->pConnector = this;
}

CTcpConnector::~CTcpConnector() {
    *m_pAlive = false;
    // The thin class has given the elements back already; only wait here.
    std::unique_lock<std::mutex> guard(m_pLookups->lock);
    m_pLookups->pConnector = nullptr;
    m_pLookups->vPending.clear();
    m_pLookups->wake.notify_all();
    m_pLookups->wake.wait(guard, [this] { return m_pLookups->nBusy == 0; });
}

void CTcpConnector::SetHostResolver(HostResolver pfnResolver) {
    g_pfnResolver = pfnResolver;
}

void CTcpConnector::StopLookups() {
    std::vector<void*> vTokens;
    {
        std::unique_lock<std::mutex> guard(m_pLookups->lock);
        if (m_pLookups->pConnector == nullptr) return;
        m_pLookups->pConnector = nullptr;
        for (const auto& pLookup : m_pLookups->vPending) {
            pLookup->bDone = true;
            vTokens.push_back(pLookup->pToken);
        }
        m_pLookups->vPending.clear();
        m_pLookups->wake.notify_all();
        m_pLookups->wake.wait(guard, [this] { return m_pLookups->nBusy == 0; });
    }
    if (m_pSink == nullptr) return;
    for (void* pToken : vTokens) m_pSink->Release(pToken);
}

void CTcpConnector::PostConnectFailure(void* pToken, int32_t nConnID, uint32_t uiConnSeq,
                                       int nError) {
    SSocketCompletion stCompletion{};
    stCompletion.eKind = SSocketCompletion::eConnect;
    stCompletion.nConnID = nConnID;
    stCompletion.uiConnSeq = uiConnSeq;
    stCompletion.bSuccess = false;
    stCompletion.nError = nError;
    stCompletion.hHandle = ACE_INVALID_HANDLE;
    stCompletion.pBlock = nullptr;
    m_pSink->Post(pToken, stCompletion);
}

int CTcpConnector::ConnectHost(const char* szHost, uint16_t usPort, int32_t nConnID,
                               uint32_t uiConnSeq, const ACE_Time_Value& tvTimeout,
                               void** ppToken) {
    if (ppToken != nullptr) *ppToken = nullptr;
    if (szHost == nullptr || m_pSink == nullptr) return -1;
    const ACE_INET_Addr local(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));
    in_addr addr{};
    if (inet_pton(AF_INET, szHost, &addr) == 1) {
        const ACE_INET_Addr remote(usPort, static_cast<ACE_UINT32>(ntohl(addr.s_addr)));
        return Connect(remote, local, 1, nConnID, uiConnSeq, tvTimeout, ppToken);
    }
    void* pToken = m_pSink->Reserve(SSocketCompletion::eConnect);
    if (pToken == nullptr) return -1;
    m_pSink->TagConnect(pToken, nConnID, uiConnSeq);
    auto pLookup = std::make_shared<SLookup>();
    pLookup->pToken = pToken;
    pLookup->nConnID = nConnID;
    pLookup->uiConnSeq = uiConnSeq;
    pLookup->strHost = szHost;
    pLookup->usPort = usPort;
    pLookup->bTimed = tvTimeout != ACE_Time_Value::zero;
    pLookup->tDeadline = Clock::now() + std::chrono::milliseconds(tvTimeout.msec());
    std::shared_ptr<SLookups> pLookups = m_pLookups;
    try {
        std::lock_guard<std::mutex> guard(pLookups->lock);
        if (pLookups->pConnector == nullptr) throw std::system_error(ESHUTDOWN, std::generic_category());
        if (!pLookups->bWatching) {
            std::thread(WatchDeadlines, pLookups).detach();
            pLookups->bWatching = true;
        }
        std::thread([pLookups, pLookup] {
            in_addr resolved{};
            const HostResolver pfnResolve = g_pfnResolver.load();
            const int nResolved =
                (pfnResolve != nullptr ? pfnResolve : SystemResolve)(pLookup->strHost.c_str(),
                                                                     &resolved);
            FinishLookup(pLookups, pLookup, nResolved, resolved);
        }).detach();
        pLookups->vPending.push_back(pLookup);
        pLookups->wake.notify_all();
    } catch (const std::system_error& e) {
        KH_LOG(LOG_LEVEL_ERR, "Connection(%d,%u) can not start resolving host %s: %s", nConnID,
               uiConnSeq, szHost, e.what());
        m_pSink->Release(pToken);
        return -1;
    }
    if (ppToken != nullptr) *ppToken = pToken;
    return 0;
}

void CTcpConnector::FinishLookup(const std::shared_ptr<SLookups>& pLookups,
                                 const std::shared_ptr<SLookup>& pLookup, int nResolved,
                                 const in_addr& addr) {
    CTcpConnector* pConnector = nullptr;
    {
        std::lock_guard<std::mutex> guard(pLookups->lock);
        if (pLookup->bDone || pLookup->bCancelled || pLookups->pConnector == nullptr) return;
        pLookup->bDone = true;
        auto& v = pLookups->vPending;
        v.erase(std::remove(v.begin(), v.end(), pLookup), v.end());
        pConnector = pLookups->pConnector;
        ++pLookups->nBusy;
    }
    int nError = 0;
    if (nResolved != 0) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%u) can not resolve host %s", pLookup->nConnID,
               pLookup->uiConnSeq, pLookup->strHost.c_str());
        nError = EHOSTUNREACH;
    } else {
        const auto tLeft = pLookup->tDeadline - Clock::now();
        const long lLeftMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tLeft).count());
        if (pLookup->bTimed && lLeftMs <= 0) {
            nError = ETIMEDOUT;
        } else {
            ACE_Time_Value tvLeft = ACE_Time_Value::zero;
            if (pLookup->bTimed) tvLeft.msec(std::max(lLeftMs, 1L));
            const ACE_INET_Addr remote(pLookup->usPort,
                                       static_cast<ACE_UINT32>(ntohl(addr.s_addr)));
            const ACE_INET_Addr local(static_cast<u_short>(0),
                                      static_cast<ACE_UINT32>(INADDR_ANY));
            if (pConnector->connect(remote, local, 1, pLookup->pToken, tvLeft) != 0) {
                nError = errno != 0 ? errno : ECONNREFUSED;
                char szAddr[64] = "";
                remote.get_host_addr(szAddr, sizeof(szAddr));
                KH_LOG(LOG_LEVEL_ERR, "Connector connect ip:port (%s:%d) failed with RtnCode %d!",
                       szAddr, remote.get_port_number(), -1);
            }
        }
    }
    if (nError != 0)
        pConnector->PostConnectFailure(pLookup->pToken, pLookup->nConnID, pLookup->uiConnSeq,
                                       nError);
    std::lock_guard<std::mutex> guard(pLookups->lock);
    --pLookups->nBusy;
    pLookups->wake.notify_all();
}

void CTcpConnector::WatchDeadlines(const std::shared_ptr<SLookups>& pLookups) {
    std::unique_lock<std::mutex> guard(pLookups->lock);
    while (pLookups->pConnector != nullptr) {
        const Clock::time_point tNow = Clock::now();
        std::vector<std::pair<std::shared_ptr<SLookup>, int>> vEnded;
        Clock::time_point tNext = Clock::time_point::max();
        auto& v = pLookups->vPending;
        for (auto it = v.begin(); it != v.end();) {
            const std::shared_ptr<SLookup>& p = *it;
            if (p->bCancelled || (p->bTimed && p->tDeadline <= tNow)) {
                p->bDone = true;
                vEnded.emplace_back(p, p->bCancelled ? ECANCELED : ETIMEDOUT);
                it = v.erase(it);
                continue;
            }
            if (p->bTimed) tNext = std::min(tNext, p->tDeadline);
            ++it;
        }
        if (!vEnded.empty()) {
            CTcpConnector* pConnector = pLookups->pConnector;
            ++pLookups->nBusy;
            guard.unlock();
            // The connect time-out covers the lookup: its event comes even
            // while the resolver still hangs.
            for (const auto& ended : vEnded)
                pConnector->PostConnectFailure(ended.first->pToken, ended.first->nConnID,
                                               ended.first->uiConnSeq, ended.second);
            guard.lock();
            --pLookups->nBusy;
            pLookups->wake.notify_all();
            continue;
        }
        if (tNext == Clock::time_point::max())
            pLookups->wake.wait(guard);
        else
            pLookups->wake.wait_until(guard, tNext);
    }
    pLookups->bWatching = false;
}

int CTcpConnector::Open(CAsynchIOService& service, CSocketEventSink& sink) {
    m_pSink = &sink;
    if (open(service) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connector open failed!");
        return -1;
    }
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
    {
        std::lock_guard<std::mutex> guard(m_pLookups->lock);
        for (const auto& pLookup : m_pLookups->vPending) {
            if (pLookup->pToken != pToken || pLookup->bDone) continue;
            // Posted by the watcher: this thread may be the queue's only drainer.
            pLookup->bCancelled = true;
            m_pLookups->wake.notify_all();
            return;
        }
    }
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
        if (bSuccess) ACE_OS::closesocket(result.connect_handle());
        return;
    }
    stCompletion.eKind = SSocketCompletion::eConnect;
    stCompletion.bSuccess = bSuccess;
    stCompletion.nError = result.error();
    stCompletion.hHandle = bSuccess ? result.connect_handle() : ACE_INVALID_HANDLE;
    stCompletion.pBlock = nullptr;
    m_pSink->Post(pToken, stCompletion);
}

}  // namespace kitholm
