#pragma once
// One TCP connection of a logic connection: kitholm's TCP connection bound to
// its owner, whose (ID, sequence) its events 201, 204 and 203 carry.
//
// Owned by its logic connection; every call runs on the process thread. The
// pending marks are the logic connection's record of what is outstanding (see
// kitholm::CTcpConnection).

#include <cstdint>

#include "DGEvent.h"
#include "connection/CTcpConnection.h"

class CDGLogicConnection;
class CDGConnector;

class CDGConnection : public kitholm::CTcpConnection {
public:
    CDGConnection();
    // Closes the socket when one is open and leaves the owner's list.
    ~CDGConnection() override;

    // Stores the owner and clears the marks; uses the owner's connector.
    // Without one: "Defence Code Check, m_pInstance for ServiceProvider in
    // TcpConnection is null." and -1.
    int init(CDGLogicConnection* pOwner);
    // The same with an explicit connector (a second engine, tests).
    int init(CDGLogicConnection* pOwner, CDGConnector* pConnector);

    // Starts connecting to `szHost` (a name is resolved off the process
    // thread), bounded by the owner's connect time-out, the lookup included;
    // `szSocks4Target` (a SOCKS4 proxy's target) is looked up alongside.
    // 0 when started (connect mark set; an unresolvable name ends in a failed
    // 201); -1 otherwise.
    int Connect(const char* szHost, uint16_t usPort, const char* szSocks4Target = nullptr);
    // For the owner's 201: -1 when the element is not this connection's
    // pending connect (ignore it); otherwise clears the connect mark and
    // returns 0 when the connect succeeded and the socket is now this
    // connection's (taken out of the element), 1 when it failed.
    int TakeConnectResult(stEventElement_t* pElement);

    // Frees the connection's socket (see kitholm::CTcpConnection) and forgets
    // the owner; init again before the next Connect.
    void Close();

    // Matching of completions to this connection.
    bool IsConnectFor(const stEventElement_t* pElement) const;
    bool IsReadFor(const stEventElement_t* pElement) const;
    bool IsWriteFor(const stEventElement_t* pElement) const;

    // The owner is being destroyed.
    void ForgetOwner() { m_pOwner = nullptr; }

private:
    CDGLogicConnection* m_pOwner = nullptr;
};
