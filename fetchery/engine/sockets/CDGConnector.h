#pragma once
// The engine's single asynchronous TCP connector, owned by the task manager.
// Every connect reserves its event element when it starts; the element
// travels as the connect's token and comes back as event 201 on the process
// thread's queue, tagged with the connection's (ID, sequence).
//
// init, Connect, CancelConnect and fini run on the process thread (init and
// fini also at service start and clean-up); handle_connect on the proactor
// thread. The connector also carries the event sink that the engine's TCP
// connections post their read and write completions through.

#include <cstdint>

#include "CDGSocketEventSink.h"
#include "connection/CTcpConnector.h"
#include "IDGEventLoop.h"

class CDGConnector : public kitholm::CTcpConnector {
public:
    CDGConnector();
    ~CDGConnector() override;

    // Opens on the proactor; completions go to the process thread's queue on
    // elements of the event pool. `pLoop` may be null. "Tcp Connector open
    // failed!" and -1 without a queue.
    int init(kitholm::CAsynchIOService& service, int nEventPoolID, DGMessageQueue* pQueue,
             const IDGEventLoop* pLoop);
    // The task manager calls it before deleting the connector.
    void fini();

    // Connect and CancelConnect are kitholm's; a connect's event is 201.

    // True when `pElement` is the 201 of the connect that returned `pToken`.
    static bool IsConnectToken(const stEventElement_t* pElement, const void* pToken);

    CDGSocketEventSink& GetSink() { return m_sink; }

private:
    CDGSocketEventSink m_sink;
};
