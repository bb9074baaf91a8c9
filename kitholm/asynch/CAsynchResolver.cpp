/*
 * Turns host names into IPv4 addresses through one c-ares channel and writes them into the waiting
 * request. Lookup registers an entry for the name and starts the query. c-ares asks for its
 * sockets to be watched through OnSocketState, and Process feeds readiness and time-outs back to
 * it. OnAnswer stores the address and tells the service once the request's count of open lookups
 * reaches zero. Open must have succeeded before Lookup, which uses the channel unchecked.
 */
#include "asynch/CAsynchResolver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ares.h>

#include <atomic>
#include <mutex>

#include "asynch/CAsynchIOService.h"
#include "asynch/CAsynchRequest.h"
#include "log/CLogger.h"

namespace kitholm {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_serversLock;
std::string g_strServers;  // under g_serversLock
// Each resolver compares this with its own m_uiServersApplied, so a lookup takes the lock only
// after a change.
std::atomic<unsigned> g_uiServersChanged{0};

bool InitLibrary() {
    // Runs once per process; a failed start is remembered and makes every later Open fail too.
    static const bool s_bReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return s_bReady;
}

}  // namespace

CAsynchResolver::CAsynchResolver(CAsynchIOService& service) : m_service(service) {}

CAsynchResolver::~CAsynchResolver() {
    if (m_pChannel == nullptr) return;
    // Every lookup answers ARES_EDESTRUCTION here; none reaches a request.
    for (auto& entry : m_mapLookups) entry.second->pRequest = nullptr;
    m_mapLookups.clear();
    // Ends the open lookups by calling OnAnswer, which frees each SLookup; that is why the map was
    // cleared without deleting them.
    ares_destroy(m_pChannel);
    m_pChannel = nullptr;
}

bool CAsynchResolver::Open() {
    if (m_pChannel != nullptr) return true;
    if (!InitLibrary()) return false;
    ares_options options{};
    options.sock_state_cb = reinterpret_cast<ares_sock_state_cb>(&CAsynchResolver::OnSocketState);
    options.sock_state_cb_data = this;
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS) {
        KH_LOG(LOG_LEVEL_ERR, "Asynch resolver: c-ares could not start");
        return false;
    }
    m_pChannel = channel;
    std::lock_guard<std::mutex> guard(g_serversLock);
    // Read under the lock, so that the number belongs to the list applied next. A refused list is
    // only logged, and the channel still opens.
    m_uiServersApplied = g_uiServersChanged.load(std::memory_order_acquire);
    if (!g_strServers.empty() &&
        ares_set_servers_ports_csv(m_pChannel, g_strServers.c_str()) != ARES_SUCCESS)
        KH_LOG(LOG_LEVEL_ERR, "Asynch resolver: name servers %s refused", g_strServers.c_str());
    return true;
}

void CAsynchResolver::SetNameServers(const std::string& strServers) {
    std::lock_guard<std::mutex> guard(g_serversLock);
    g_strServers = strServers;
    // Raised after the list is stored and with the lock held: whoever sees the new number and then
    // takes the lock finds this list or a later one.
    g_uiServersChanged.fetch_add(1, std::memory_order_release);
}

void CAsynchResolver::ApplyNameServers() {
    const unsigned uiNow = g_uiServersChanged.load(std::memory_order_acquire);
    if (uiNow == m_uiServersApplied) return;
    // Recorded from before the list is copied, so a change in between is applied twice rather than
    // missed: with 3 read here and the list of change 4 copied, the next lookup sees 4 and applies
    // it again.
    m_uiServersApplied = uiNow;
    std::string strServers;
    {
        std::lock_guard<std::mutex> guard(g_serversLock);
        strServers = g_strServers;
    }
    if (!strServers.empty()) {
        if (ares_set_servers_ports_csv(m_pChannel, strServers.c_str()) != ARES_SUCCESS)
            KH_LOG(LOG_LEVEL_ERR, "Asynch resolver: name servers %s refused", strServers.c_str());
        return;
    }
    // Back to the system's servers: a channel of its own reads them.
    ares_channel fresh = nullptr;
    if (ares_init(&fresh) != ARES_SUCCESS) return;
    ares_addr_port_node* pServers = nullptr;
    if (ares_get_servers_ports(fresh, &pServers) == ARES_SUCCESS) {
        ares_set_servers_ports(m_pChannel, pServers);
        // The channel has made its own copy of the servers by now.
        ares_free_data(pServers);
    }
    ares_destroy(fresh);
}

void CAsynchResolver::Lookup(CAsynchRequest* pRequest, const std::string& name, bool bExtra) {
    // The count and the map entry must be in place before the query starts, because an immediate
    // answer lowers the one and erases the other. For the same reason nothing here touches the
    // request or the lookup after the call.
    ++pRequest->nLookups;
    auto* pLookup = new SLookup{this, pRequest, bExtra};
    m_mapLookups.emplace(pRequest, pLookup);
    ApplyNameServers();
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // May answer before it returns (a dotted address, the hosts file).
    ares_getaddrinfo(m_pChannel, name.c_str(), nullptr, &hints, &CAsynchResolver::OnAnswer,
                     pLookup);
}

// The SLookup objects are not deleted, since c-ares still holds their addresses; OnAnswer frees
// them when the answer comes. The request's count stays as it is and the service is not told.
void CAsynchResolver::Abandon(CAsynchRequest* pRequest) {
    auto range = m_mapLookups.equal_range(pRequest);
    for (auto it = range.first; it != range.second; ++it) it->second->pRequest = nullptr;
    m_mapLookups.erase(range.first, range.second);
}

void CAsynchResolver::OnAnswer(void* pArg, int nStatus, int /*nTimeouts*/,
                               ares_addrinfo* pResult) {
    auto* pLookup = static_cast<SLookup*>(pArg);
    CAsynchRequest* pRequest = pLookup->pRequest;
    // Null after Abandon or in the destructor; then only the freeing at the end remains.
    if (pRequest != nullptr) {
        CAsynchResolver* pThis = pLookup->pThis;
        auto range = pThis->m_mapLookups.equal_range(pRequest);
        for (auto it = range.first; it != range.second; ++it) {
            // A request may have two entries under the same key, its host and its second name, so
            // the entry is found by the lookup itself.
            if (it->second == pLookup) {
                pThis->m_mapLookups.erase(it);
                break;
            }
        }
        const sockaddr_in* pAddr = nullptr;
        if (nStatus == ARES_SUCCESS && pResult != nullptr) {
            for (ares_addrinfo_node* p = pResult->nodes; p != nullptr && pAddr == nullptr;
                 p = p->ai_next) {
                if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in))
                    pAddr = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            }
        }
        if (pLookup->bExtra) {
            pRequest->bExtraResolved = pAddr != nullptr;
            if (pAddr != nullptr) {
                // Copied because the address belongs to pResult, which is freed below.
                sockaddr_in sin = *pAddr;
                sin.sin_port = 0;
                pRequest->extraAddr.set(&sin, sizeof(sin));
            }
        } else if (pAddr != nullptr) {
            sockaddr_in sin = *pAddr;
            sin.sin_port = htons(pRequest->usPort);
            pRequest->addr.set(&sin, sizeof(sin));
        } else {
            pRequest->bHostFailed = true;
        }
        // With both names out, the count goes from 2 to 1 to 0 and the second answer reports,
        // whichever name it is for. The request is not used after this call.
        if (--pRequest->nLookups == 0) pThis->m_service.OnLookupsDone(pRequest);
    }
    if (pResult != nullptr) ares_freeaddrinfo(pResult);
    delete pLookup;
}

void CAsynchResolver::OnSocketState(void* pData, int fd, int nReadable, int nWritable) {
    static_cast<CAsynchResolver*>(pData)->m_service.WatchResolverSocket(fd, nReadable != 0,
                                                                        nWritable != 0);
}

void CAsynchResolver::Process(ACE_HANDLE hRead, ACE_HANDLE hWrite) {
    if (m_pChannel == nullptr) return;
    // With both handles invalid, c-ares only runs its time-outs.
    ares_process_fd(m_pChannel, hRead == ACE_INVALID_HANDLE ? ARES_SOCKET_BAD : hRead,
                    hWrite == ACE_INVALID_HANDLE ? ARES_SOCKET_BAD : hWrite);
}

bool CAsynchResolver::NextTimeout(Clock::time_point& at) const {
    // Abandoned lookups are no longer in the map, so they alone ask for no wake-up.
    if (m_pChannel == nullptr || m_mapLookups.empty()) return false;
    timeval tvMax{3600, 0};
    timeval tv{};
    // Gives the nearer of c-ares's own time-out and the one-hour cap; 1 s and 500000 us make `at`
    // 1.5 s from now.
    timeval* pTv = ares_timeout(m_pChannel, &tvMax, &tv);
    if (pTv == nullptr) return false;
    at = Clock::now() + std::chrono::seconds(pTv->tv_sec) + std::chrono::microseconds(pTv->tv_usec);
    return true;
}

}  // namespace kitholm
