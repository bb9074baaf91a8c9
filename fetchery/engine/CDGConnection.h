#pragma once
// One TCP connection of a logic connection: an asynchronous connect through
// the engine's connector, then a read and a write stream on the connected
// socket. Every started operation ends in exactly one event on the process
// thread (201, 204, 203) tagged with the owner's (ID, sequence).
//
// Owned by its logic connection; every call runs on the process thread. The
// pending marks are the logic connection's record of what is outstanding:
// Connect/Read/Write set them when the operation starts, the logic connection
// clears them when it handles the completion (TakeConnectResult clears the
// connect mark itself). The socket part lives on until its last completion
// has been posted, so releasing a connection with an operation outstanding is
// logged but never touches freed memory.

#include <cstdint>
#include <memory>

#include <ace/Message_Block.h>
#include <ace/os_include/os_stddef.h>

#include "DGEvent.h"

namespace kitholm {
class CTcpChannel;
}
class CDGLogicConnection;
class CDGConnector;

class CDGConnection {
public:
    CDGConnection();
    // Closes the socket when one is open and leaves the owner's list.
    ~CDGConnection();
    CDGConnection(const CDGConnection&) = delete;
    CDGConnection& operator=(const CDGConnection&) = delete;

    // Stores the owner and clears the marks; uses the engine's connector.
    // Without one: "Defence Code Check, m_pInstance for ServiceProvider in
    // TcpConnection is null." and -1.
    int init(CDGLogicConnection* pOwner);
    // The same with an explicit connector (a second engine, tests).
    int init(CDGLogicConnection* pOwner, CDGConnector* pConnector);

    // Resolves `szHost` (IPv4) and starts connecting to it, from any local
    // address with address reuse, bounded by the owner's connect time-out.
    // 0 when started (connect mark set); -1 otherwise.
    int Connect(const char* szHost, uint16_t usPort);
    // For the owner's 201: -1 when the element is not this connection's
    // pending connect (ignore it); otherwise clears the connect mark and
    // returns 0 when the connect succeeded and the socket is now this
    // connection's (taken out of the element), 1 when it failed.
    int TakeConnectResult(stEventElement_t* pElement);
    // Open the streams on the adopted socket. 0 or -1.
    int OpenWriteStream();
    int OpenReadStream();

    // Start one read of up to `nBytes` into `mb` / one write of `nBytes` from
    // `mb`; the block must live until the completion. 0 when started (mark
    // set); -1 when not (event pool exhausted, not open, one pending).
    int Read(ACE_Message_Block& mb, size_t nBytes);
    int Write(ACE_Message_Block& mb, size_t nBytes);
    // Ends the pending read and write with failed completions (their marks
    // stay until those are handled). 0 or -1.
    int CancelOperations();

    // Frees the connection's socket. With a read or write still pending:
    // "Defence Code Check, Free connection when asyn operation is not finish."
    // A pending connect is abandoned. Clears the marks, forgets the owner,
    // handle -1; init again before the next Connect.
    void Close();

    // Matching of completions to this connection.
    bool IsConnectFor(const stEventElement_t* pElement) const;
    bool IsReadFor(const stEventElement_t* pElement) const;
    bool IsWriteFor(const stEventElement_t* pElement) const;

    bool IsConnectPending() const { return m_bConnectPending; }
    bool IsReadPending() const { return m_bReadPending; }
    bool IsWritePending() const { return m_bWritePending; }
    void ClearReadPending() { m_bReadPending = false; }
    void ClearWritePending() { m_bWritePending = false; }
    ACE_HANDLE GetHandle() const { return m_hHandle; }
    ACE_Message_Block* GetRecvBlock() const { return m_pRecvBlock; }

    // The owner is being destroyed.
    void ForgetOwner() { m_pOwner = nullptr; }

private:
    bool m_bConnectPending = false;
    bool m_bReadPending = false;
    bool m_bWritePending = false;
    ACE_Message_Block* m_pRecvBlock = nullptr;
    ACE_Message_Block* m_pSendBlock = nullptr;
    ACE_HANDLE m_hHandle = ACE_INVALID_HANDLE;
    CDGLogicConnection* m_pOwner = nullptr;
    CDGConnector* m_pConnector = nullptr;
    std::shared_ptr<const bool> m_pConnectorAlive;
    kitholm::CTcpChannel* m_pChannel = nullptr;
    void* m_pConnectToken = nullptr;
};
