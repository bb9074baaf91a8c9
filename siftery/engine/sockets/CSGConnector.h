#pragma once
// Siftery's single asynchronous TCP connector, owned by the task manager.
// Every connect reserves its event when it starts; the event travels as the
// connect's token and comes back as event 201 on the process thread's queue,
// tagged with the page connection's (ID, sequence). It also carries the sink
// that the engine's TCP connections post their read and write completions
// through.
//
// Open, Connect, CancelConnect and close run on the process thread (open and
// close also at service init and clean-up); completions on the proactor thread.

#include "CSGSocketEventSink.h"
#include "ISGEventLoop.h"
#include "connection/CTcpConnector.h"

namespace siftery {

class CSGConnector : public kitholm::CTcpConnector {
public:
    CSGConnector();
    ~CSGConnector() override;

    // Opens on the engine's proactor thread, posting through the process
    // thread's input queue. "Tcp Connector open failed!" and -1 when it cannot.
    int open(kitholm::CAsynchIOService& service, int nEventPoolID, ISGEventLoop* pLoop);
    // Nothing to undo: the task manager deletes the connector.
    void close() {}

    CSGSocketEventSink& GetSink() { return m_sink; }

private:
    CSGSocketEventSink m_sink;
};

// A successful connect event that no page connection took still holds its
// socket: closes it. Process thread.
void CloseUnclaimedConnectSocket(stStdEvent_t* pEvent);

}  // namespace siftery
