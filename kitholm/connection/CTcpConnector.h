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
// Open, Connect and CancelConnect run on the engine's process thread;
// handle_connect on the I/O thread.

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
    CAsynchIOService* m_pIOService = nullptr;
    CSocketEventSink* m_pSink = nullptr;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace kitholm
