#pragma once
// The TCP connection of one page connection: kitholm's TCP connection bound
// to its owner, whose (ID, sequence) its events 201, 203 and 204 carry.
// Owned by the page connection; process thread only. The pending marks are
// the page connection's record of what is outstanding; the page connection
// keeps the receive countdown itself.

#include <cstdint>

#include "SGEvent.h"
#include "connection/CTcpConnection.h"

namespace siftery {

class CSGConnector;
class CSGLogicConnection;

class CSGConnection : public kitholm::CTcpConnection {
public:
    CSGConnection();
    // Closes a socket still open ("ACE Close TcpSocket by destructor.").
    ~CSGConnection() override;

    // Binds to the owner and the engine's connector; clears the marks and
    // the countdown. -1 without a connector.
    int init(CSGLogicConnection* pOwner, CSGConnector* pConnector);
    // Starts connecting to host:port (a name is resolved off the process
    // thread), bounded by `uiTimeoutSec`; `szSocks4Target` (a SOCKS4 proxy's
    // target) is looked up alongside. 0 when started, -1 otherwise.
    int Connect(const char* szHost, uint16_t usPort, uint32_t uiTimeoutSec,
                const char* szSocks4Target = nullptr);
    // For a 201: -1 when the event is not this connection's pending connect;
    // else 0 when connected (the socket taken out of the event), 1 when failed.
    int TakeConnectResult(stStdEvent_t* pEvent);
    bool IsReadFor(const stStdEvent_t* pEvent) const;
    bool IsWriteFor(const stStdEvent_t* pEvent) const;
    void Close();

private:
    CSGLogicConnection* m_pOwner = nullptr;
};

}  // namespace siftery
