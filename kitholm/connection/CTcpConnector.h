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
// A connect to a host name looks the name up on the I/O service's loop
// (c-ares, no thread per name) and then connects from there; the connect
// time-out covers the lookup, and a failed lookup arrives as a failed connect
// event. A SOCKS4 connect also has its target's name looked up alongside,
// on the same path, for the handshake.
//
// Open, Connect, ConnectHost and CancelConnect run on the engine's process
// thread; handle_connect on the I/O thread.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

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
    // reuse. A dotted address connects at once; a name is looked up first
    // on the I/O thread (the time-out counts from here). `szAlsoResolve`,
    // when given, is looked up alongside (a SOCKS4 proxy's target); its
    // address is kept for TakeExtraAddress and its failure fails nothing.
    // 0 when started: exactly one connect event follows (a failed one when
    // the name does not resolve, ETIMEDOUT when the time-out ends first). -1
    // when it could not start: nothing follows.
    int ConnectHost(const char* szHost, uint16_t usPort, int32_t nConnID, uint32_t uiConnSeq,
                    const ACE_Time_Value& tvTimeout, void** ppToken,
                    const char* szAlsoResolve = nullptr);
    // The address `szAlsoResolve` resolved to, for the connect whose event
    // carried `pToken`; false when it did not resolve or none was asked.
    // Taken once, on the process thread after that event.
    bool TakeExtraAddress(const void* pToken, in_addr* pAddr);
    // Kept for the thin connectors' clean-up: lookups are pending connects of
    // the I/O service now and end with it.
    void StopLookups() {}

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
    // Second-name addresses by connect token, from handle_connect to TakeExtraAddress.
    std::mutex m_extraLock;
    std::unordered_map<const void*, in_addr> m_mapExtra;
    CAsynchIOService* m_pIOService = nullptr;
    CSocketEventSink* m_pSink = nullptr;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace kitholm
