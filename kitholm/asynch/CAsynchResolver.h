#pragma once
// Host-name lookups of the completion layer, on c-ares: no thread per name,
// every lookup driven by the I/O service's own loop. The service hands a
// connect to a name here before it makes the socket; the resolver's sockets
// are watched by the service's reactor and its time-outs run in the loop.
//
// Everything but SetNameServers runs on the service's I/O thread.

#include <ace/os_include/os_stddef.h>

#include <chrono>
#include <string>
#include <unordered_map>

struct ares_addrinfo;
struct ares_channeldata;

namespace kitholm {

class CAsynchIOService;
struct CAsynchRequest;

class CAsynchResolver {
public:
    explicit CAsynchResolver(CAsynchIOService& service);
    // Every lookup still out ends without reaching its request.
    ~CAsynchResolver();
    CAsynchResolver(const CAsynchResolver&) = delete;
    CAsynchResolver& operator=(const CAsynchResolver&) = delete;

    // False when c-ares cannot start (no memory, no configuration).
    bool Open();

    // Looks `name` up for the request, as its host or as its second name.
    // The request's lookup count goes up now and down when the answer is
    // in; at zero the service is told (CAsynchIOService::OnLookupsDone),
    // possibly before this returns.
    void Lookup(CAsynchRequest* pRequest, const std::string& name, bool bExtra);
    // The request ended otherwise (cancelled, timed out): answers still to
    // come for it are dropped.
    void Abandon(CAsynchRequest* pRequest);

    // A watched socket is ready (either may be invalid); also runs the
    // lookups' time-outs.
    void Process(ACE_HANDLE hRead, ACE_HANDLE hWrite);
    // When Process must run next for a time-out; false when nothing waits.
    bool NextTimeout(std::chrono::steady_clock::time_point& at) const;

    // The name servers of every resolver made or used from here on, as
    // "host:port,host:port" (tests point it at a server of their own);
    // empty: the system's. Any thread.
    static void SetNameServers(const std::string& strServers);

private:
    struct SLookup {
        CAsynchResolver* pThis;
        CAsynchRequest* pRequest;  // null once abandoned
        bool bExtra;
    };
    static void OnSocketState(void* pData, int fd, int nReadable, int nWritable);
    static void OnAnswer(void* pArg, int nStatus, int nTimeouts, ares_addrinfo* pResult);
    void ApplyNameServers();

    CAsynchIOService& m_service;
    ares_channeldata* m_pChannel = nullptr;
    unsigned m_uiServersApplied = 0;
    std::unordered_multimap<CAsynchRequest*, SLookup*> m_mapLookups;
};

}  // namespace kitholm
