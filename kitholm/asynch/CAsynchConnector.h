#pragma once
// Asynchronous TCP connector, after ACE's ACE_Asynch_Connector: a handler
// that starts non-blocking connects and receives their completions in
// handle_connect (override it; the default closes a socket nobody takes).
// Any number of connects may be pending. IPv4 only.

#include <atomic>
#include <memory>

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>

#include "asynch/CAsynchHandler.h"

namespace kitholm {

class CAsynchIOService;
struct CAsynchRequest;

class CAsynchConnector : public CAsynchHandler {
public:
    CAsynchConnector();
    ~CAsynchConnector() override;

    // Binds the connector to the service that carries its connects.
    int open(CAsynchIOService& service);

    // Starts connecting a new socket to `remote`, bound first to `local`
    // unless that is the any address with port 0, with SO_REUSEADDR when
    // `reuseAddr`. Completes through handle_connect on the I/O thread: with
    // success and the connected socket (non-blocking, close-on-exec; the
    // handler owns it), or with the error (a refused port at once, an
    // unanswered one with ETIMEDOUT after `timeout` when that is not zero;
    // the layer closes the socket). 0 when started; -1 with errno when it
    // could not start (no completion follows): EAFNOSUPPORT, EBADF (not
    // open), ESHUTDOWN (service not running), or the failed socket or bind.
    int connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, int reuseAddr = 1,
                const void* act = nullptr, const ACE_Time_Value& timeout = ACE_Time_Value::zero);
    // The same from any local address with address reuse.
    int connect(const ACE_INET_Addr& remote, const void* act = nullptr,
                const ACE_Time_Value& timeout = ACE_Time_Value::zero);
    // The same to `host` (a name, or a dotted address used as it is) and
    // `port`. A name is looked up on the I/O thread before the socket is
    // made; one that does not resolve completes with EHOSTUNREACH. The
    // time-out, when not zero, covers the lookups. `extraHost`, when given,
    // is looked up alongside and its address handed to handle_connect
    // (CAsynchResult::extra_address); its failure fails nothing.
    int connect_host(const char* host, u_short port, const char* extraHost,
                     const ACE_INET_Addr& local, int reuseAddr = 1, const void* act = nullptr,
                     const ACE_Time_Value& timeout = ACE_Time_Value::zero);

    // Cancels every pending connect of this connector, or the one started
    // with `act`: each completes with ECANCELED and its socket is closed
    // (a connect that finished first completes normally). 0 when posted.
    int cancel();
    int cancel(const void* act);

    // Connects started and not yet completed (advisory).
    int pending() const { return m_nPending.load(std::memory_order_acquire); }

private:
    std::unique_ptr<CAsynchRequest> NewConnect(const ACE_INET_Addr& local, int reuseAddr,
                                               const void* act, const ACE_Time_Value& timeout);
    int Post(std::unique_ptr<CAsynchRequest> pRequest);

    CAsynchIOService* m_pService = nullptr;
    std::atomic<int> m_nPending{0};
};

}  // namespace kitholm
