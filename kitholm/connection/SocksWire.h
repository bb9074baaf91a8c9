#pragma once
// The client side of a SOCKS4 or SOCKS5 CONNECT (RFC 1928, with the user name
// and password sub-negotiation of RFC 1929) on a TCP connection that is
// already open to the proxy. The handshake builds each request and judges
// each reply; the caller writes the send block and reads into the receive
// block with whatever I/O it has, so HTTP and FTP connections of both engines
// drive the same bytes and decisions.
//
// Replies are read by their own length: a SOCKS5 reply that names a domain or
// an IPv6 address is longer than one with an IPv4 address, and whatever the
// target sends after the reply (an FTP greeting) must stay in the socket.
//
// One handshake object per connection, reused for every handshake of it;
// used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

class ACE_Message_Block;

namespace kitholm {

// The replies of a handshake, by what was asked.
enum class ESocksReply {
    Socks4Connect,  // 8 bytes; byte 1 is 0x5A when granted
    Socks5Method,   // 2 bytes: version, chosen method
    Socks5Auth,     // 2 bytes: version, status
    Socks5Connect,  // 4 bytes, the bound address by its type, 2 bytes of port
};

// Bytes still missing from a reply of that kind when `nHave` bytes of it are
// at `p`: 0 once it can be judged (whole, or its first bytes already say it is
// a refusal), -1 when the bytes cannot be such a reply (unknown address type).
int SocksReplyBytesMissing(ESocksReply eKind, const uint8_t* p, size_t nHave);

// Request builders over a plain buffer; each returns the length written, or 0
// when the request cannot be made or does not fit `nCap`.
size_t BuildSocks4Connect(uint8_t* p, size_t nCap, const uint8_t aucIPv4[4], uint16_t usPort);
size_t BuildSocks5Greeting(uint8_t* p, size_t nCap, bool bOfferAuth);
// User and password are at most 255 bytes each; an empty password still
// sends its length byte.
size_t BuildSocks5Auth(uint8_t* p, size_t nCap, const std::string& strUser,
                       const std::string& strPassword);
// A host that starts with an ASCII letter goes as a domain name (the proxy
// resolves it); any other must be a dotted IPv4 address.
size_t BuildSocks5Connect(uint8_t* p, size_t nCap, const char* szHost, uint16_t usPort);

// The log text for a refused reply at a handshake step.
const char* SocksRefusalText(int nStep);

class CSocksHandshake {
public:
    enum EStep {
        SOCKS5_NON_AUTH_ATTEMPT_STEP = 0,   // greeting without authentication sent
        SOCKS5_AUTH_ATTEMPT_STEP = 1,       // greeting offering user and password sent
        SOCKS5_AUTH_VERIFICATION_STEP = 2,  // user name and password sent
        SOCKS5_DEST_DOMAIN_INFO = 3,        // CONNECT sent
        SOCKS4_CONNECT_STEP = 4,            // SOCKS4 CONNECT sent
    };
    enum EVerdict {
        SEND_REQUEST,  // the next request is in the send block
        READ_MORE,     // ReplyBytesLeft() more reply bytes are needed
        SUCCEEDED,     // the proxy has connected the target
        REFUSED,       // refusal, or an unexpected version, method or status
        NO_TARGET,     // the target's address cannot be made
        NO_BUFFER,     // Create() was not called or failed
    };
    enum { SEND_BLOCK_SIZE = 600, RECV_BLOCK_SIZE = 272 };

    CSocksHandshake() = default;
    ~CSocksHandshake();
    CSocksHandshake(const CSocksHandshake&) = delete;
    CSocksHandshake& operator=(const CSocksHandshake&) = delete;

    // Allocates the two blocks once; false when memory is short.
    bool Create();
    void Release();

    // The first request: a SOCKS4 CONNECT to a dotted IPv4 address (a name
    // is looked up beforehand, with the connect to the proxy: see
    // CTcpConnection::Socks4TargetAddress; here it gives NO_TARGET) or a
    // SOCKS5 greeting. The credentials are kept for the sub-negotiation and
    // never logged.
    EVerdict BeginSocks4(const char* szHost, uint16_t usPort);
    EVerdict BeginSocks5(const char* szHost, uint16_t usPort, bool bAuth, const std::string& strUser,
                         const std::string& strPassword);

    // The request to write: from rd_ptr(), length() bytes.
    ACE_Message_Block* SendBlock() const { return m_pSendBlock; }
    // The request went out whole: empties the receive block and answers the
    // number of bytes to read first.
    size_t BeginReply();
    // Where the reply is read to; reads append at its write position.
    ACE_Message_Block* RecvBlock() const { return m_pRecvBlock; }
    // Judges the receive block after a read added `nBytes` to it.
    EVerdict OnReplyBytes(size_t nBytes);
    size_t ReplyBytesLeft() const { return m_nReplyLeft; }

    int Step() const { return m_nStep; }
    bool IsSocks4() const { return m_nStep == SOCKS4_CONNECT_STEP; }
    const char* TargetHost() const { return m_strHost.c_str(); }
    // The request as hex for the log; the sub-negotiation shows no credential.
    std::string RequestForLog() const;

private:
    EVerdict Send(size_t nLength, int nStep);
    ESocksReply ReplyKind() const;

    ACE_Message_Block* m_pSendBlock = nullptr;
    ACE_Message_Block* m_pRecvBlock = nullptr;
    int m_nStep = SOCKS5_NON_AUTH_ATTEMPT_STEP;
    size_t m_nReplyLeft = 0;
    std::string m_strHost;
    uint16_t m_usPort = 0;
    std::string m_strUser;
    std::string m_strPassword;
};

}  // namespace kitholm
