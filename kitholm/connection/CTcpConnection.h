#pragma once
// The engine-neutral TCP connection of one engine connection: an asynchronous
// connect through the engine's connector, then a read and a write stream on
// the connected socket. Every started operation ends in exactly one event on
// the engine's process thread, tagged with the owner's (ID, sequence).
//
// How an engine plugs in: a thin class (CDGConnection, CSGConnection) derives
// from this one, keeps its owner (the logic or page connection), reads the
// engine's event record to hand Adopt the socket of a connect event, and adds
// its own log lines around Close. Its destructor must call its Close.
//
// Every call runs on the engine's process thread. The pending marks are the
// owner's record of what is outstanding: Connect/Read/Write set them when the
// operation starts, the owner clears them when it handles the completion
// (TakeConnect clears the connect mark itself). The socket part lives on until
// its last completion has been posted, so releasing a connection with an
// operation outstanding never touches freed memory.

#include <cstdint>
#include <memory>

#include <ace/Message_Block.h>
#include <ace/os_include/os_stddef.h>

namespace kitholm {

class CTcpChannel;
class CTcpConnector;

class CTcpConnection {
public:
    CTcpConnection();
    virtual ~CTcpConnection();
    CTcpConnection(const CTcpConnection&) = delete;
    CTcpConnection& operator=(const CTcpConnection&) = delete;

    // Binds to the engine's connector and clears the marks. Without one:
    // "Defence Code Check, m_pInstance for ServiceProvider in TcpConnection
    // is null." and -1.
    int Bind(CTcpConnector* pConnector);

    // Starts connecting to `szHost` (a dotted IPv4 address, or a name the
    // connector resolves off this thread) for (nConnID, uiConnSeq), from any
    // local address with address reuse, bounded by `uiTimeoutSec` (0: none),
    // the lookup included. `szSocks4Target`, when given, is looked up on the
    // same path alongside (see Socks4TargetAddress). 0 when started (connect
    // mark set; a name that does not resolve ends in a failed connect
    // event); -1 otherwise.
    int Connect(const char* szHost, uint16_t usPort, int32_t nConnID, uint32_t uiConnSeq,
                uint32_t uiTimeoutSec, const char* szSocks4Target = nullptr);
    // The connect ended: clears the connect mark; on success adopts
    // `hHandle` for (nConnID, uiConnSeq). 0 when the socket is now this
    // connection's, 1 when the connect failed or the socket could not be
    // taken (it stays with the event then).
    int TakeConnect(bool bSuccess, ACE_HANDLE hHandle, int32_t nConnID, uint32_t uiConnSeq);
    // The dotted address the SOCKS4 target of the last connect resolved to,
    // or null when it did not (or none was asked).
    const char* Socks4TargetAddress() const {
        return m_szSocks4Target[0] != '\0' ? m_szSocks4Target : nullptr;
    }
    // The token of the pending connect (the engine matches its event by it), or null.
    const void* GetConnectToken() const { return m_bConnectPending ? m_pConnectToken : nullptr; }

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

    bool IsConnectPending() const { return m_bConnectPending; }
    bool IsReadPending() const { return m_bReadPending; }
    bool IsWritePending() const { return m_bWritePending; }
    void ClearReadPending() { m_bReadPending = false; }
    void ClearWritePending() { m_bWritePending = false; }
    ACE_HANDLE GetHandle() const { return m_hHandle; }
    ACE_Message_Block* GetRecvBlock() const { return m_pRecvBlock; }
    ACE_Message_Block* GetSendBlock() const { return m_pSendBlock; }

protected:
    // Frees the socket: with a read or write still pending logs "Defence Code
    // Check, Free connection when asyn operation is not finish."; a pending
    // connect is abandoned. Clears the marks, handle -1; Bind again before
    // the next Connect.
    void CloseSocket();
    CTcpConnector* GetConnector() const { return m_pConnector; }

private:
    bool m_bConnectPending = false;
    bool m_bReadPending = false;
    bool m_bWritePending = false;
    ACE_Message_Block* m_pRecvBlock = nullptr;
    ACE_Message_Block* m_pSendBlock = nullptr;
    ACE_HANDLE m_hHandle = ACE_INVALID_HANDLE;
    CTcpConnector* m_pConnector = nullptr;
    std::shared_ptr<const bool> m_pConnectorAlive;
    CTcpChannel* m_pChannel = nullptr;
    void* m_pConnectToken = nullptr;
    char m_szSocks4Target[16] = {};
};

}  // namespace kitholm
