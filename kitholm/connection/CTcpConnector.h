#pragma once
// The engine-neutral asynchronous TCP connector of an engine. Every connect
// reserves its event element from the engine's sink when it starts; the
// element travels as the connect's token and comes back through the sink as
// the engine's connect event, tagged with the connection's (ID, sequence).
//
// How an engine plugs in: derive a thin connector (CDGConnector,
// CSGConnector) that owns its socket-event sink and calls Open with the I/O
// service and that sink at init. The engine's TCP connections (CTcpConnection)
// start and cancel their connects here.
//
// A connect to a host name resolves the name on a lookup thread, never on the
// process thread, and then connects from there; the connect time-out covers
// the lookup, and a failed lookup arrives as a failed connect event. The thin
// connector's destructor calls StopLookups before its sink goes away.
//
// Open, Connect, ConnectHost and CancelConnect run on the engine's process
// thread; handle_connect on the I/O thread.

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include "asynch/CAsynchConnector.h"

namespace kitholm {

class CSocketEventSink;

class CTcpConnector : public CAsynchConnector {
public:
    CTcpConnector();
    ~CTcpConnector() override;

    // Opens on `service`, posting through `sink`. "Tcp Connector open failed!"
    // and -1 when it cannot.
    int Open(CAsynchIOService& service, CSocketEventSink& sink);

    // Starts connecting `remote` for connection (nConnID, uiConnSeq), bound
    // to `local` (the any address for none), with SO_REUSEADDR when `bReuse`,
    // failing with ETIMEDOUT after `tvTimeout` unless that is zero. 0 when
    // started: exactly one connect event follows, and *ppToken (if given)
    // names this connect for CancelConnect and for matching the event.
    // -1 when it could not start (the line is logged): nothing follows.
    int Connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, int bReuse,
                int32_t nConnID, uint32_t uiConnSeq,
                const ACE_Time_Value& tvTimeout = ACE_Time_Value::zero, void** ppToken = nullptr);
    // The same to `szHost`:`usPort` from any local address with address
    // reuse. A dotted address connects at once; a name is resolved on a
    // lookup thread (the time-out counts from here), then connected. 0 when
    // started: exactly one connect event follows (a failed one when the name
    // does not resolve, ETIMEDOUT when the time-out ends first). -1 when it
    // could not start: nothing follows.
    int ConnectHost(const char* szHost, uint16_t usPort, int32_t nConnID, uint32_t uiConnSeq,
                    const ACE_Time_Value& tvTimeout, void** ppToken);
    // Resolves a name to an IPv4 address: 0, or -1 when it does not resolve.
    // Blocking; called on lookup threads. Null restores the system's lookup.
    using HostResolver = int (*)(const char* szHost, in_addr* pAddr);
    static void SetHostResolver(HostResolver pfnResolver);
    // Ends the lookups in progress: their elements go back to the sink and
    // no event follows. Process thread, at clean-up.
    void StopLookups();

    // Abandons one started connect: it completes as a failed event
    // (ECANCELED), or as the success it already was, which the engine then
    // closes unless someone adopts the socket.
    void CancelConnect(void* pToken);

    CAsynchIOService* GetService() { return m_pIOService; }
    CSocketEventSink* GetEventSink() { return m_pSink; }
    // False once this connector is destroyed: connections that outlive it
    // (freed late at clean-up) must not call it any more.
    std::shared_ptr<const bool> GetAliveFlag() const { return m_pAlive; }

    void handle_connect(const CAsynchResult& result) override;

private:
    struct SLookups;
    struct SLookup;
    // The lookup thread's end of one name: connect, or the failed event.
    static void FinishLookup(const std::shared_ptr<SLookups>& pLookups,
                             const std::shared_ptr<SLookup>& pLookup, int nResolved,
                             const in_addr& addr);
    static void WatchDeadlines(const std::shared_ptr<SLookups>& pLookups);
    void PostConnectFailure(void* pToken, int32_t nConnID, uint32_t uiConnSeq, int nError);

    std::shared_ptr<SLookups> m_pLookups;
    CAsynchIOService* m_pIOService = nullptr;
    CSocketEventSink* m_pSink = nullptr;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace kitholm
