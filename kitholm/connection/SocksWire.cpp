/*
 * Builds the request bytes of a SOCKS4 or SOCKS5 CONNECT, measures how much of each reply is still
 * due, and steps a handshake from one request to the next without touching a socket. A Begin call
 * puts the first request in the send block; once the caller has written it, BeginReply empties the
 * receive block and gives the first read size. After each read OnReplyBytes asks for more bytes,
 * ends the handshake, or builds the next request in the same send block. The current step ties
 * this together: it selects the expected reply layout, the next request, and what may be logged.
 */
#include "connection/SocksWire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <ace/Message_Block.h>

#include "text/AsciiTable.h"

namespace kitholm {

namespace {

// Network byte order, high byte first: port 8080 (0x1F90) is stored as 1F 90.
void PutPort(uint8_t* p, uint16_t usPort) {
    p[0] = static_cast<uint8_t>(usPort >> 8);
    p[1] = static_cast<uint8_t>(usPort & 0xFF);
}

}  // namespace

// The result counts from what is already there, so a caller can read exactly that many bytes and
// ask again. `p` is not read while `nHave` is 0, which lets BeginReply pass null.
int SocksReplyBytesMissing(ESocksReply eKind, const uint8_t* p, size_t nHave) {
    size_t nWhole = 0;
    switch (eKind) {
        case ESocksReply::Socks4Connect:
            // A refusal is clear from byte 1; some peers close right after it.
            if (nHave >= 2 && p[1] != 0x5A) return 0;
            nWhole = 8;
            break;
        case ESocksReply::Socks5Method:
        case ESocksReply::Socks5Auth:
            nWhole = 2;
            break;
        case ESocksReply::Socks5Connect:
            // A wrong version or a failure status ends the reply after two bytes. Zero therefore
            // means "ready to judge", not "granted", and OnReplyBytes must test these bytes again.
            if (nHave >= 2 && (p[0] != 0x05 || p[1] != 0x00)) return 0;
            // The total length depends on byte 3 (address type) and, for a name, byte 4 (its
            // length), so five bytes must be present before either is used.
            if (nHave < 5) {
                nWhole = 5;
                break;
            }
            switch (p[3]) {
                case 0x01:
                    nWhole = 4 + 4 + 2;
                    break;
                case 0x03:
                    // Header, length byte, name, port: an 11-letter name gives 4 + 1 + 11 + 2 =
                    // 18, so 13 are missing after the first five.
                    nWhole = 4 + 1 + p[4] + 2;
                    break;
                case 0x04:
                    nWhole = 4 + 16 + 2;
                    break;
                default:
                    return -1;
            }
            break;
    }
    return nHave >= nWhole ? 0 : static_cast<int>(nWhole - nHave);
}

size_t BuildSocks4Connect(uint8_t* p, size_t nCap, const uint8_t aucIPv4[4], uint16_t usPort) {
    if (nCap < 9) return 0;
    p[0] = 0x04;
    p[1] = 0x01;
    PutPort(p + 2, usPort);
    // The address is already in network order and is copied unchanged.
    std::memcpy(p + 4, aucIPv4, 4);
    p[8] = 0x00;  // empty user id
    return 9;
}

size_t BuildSocks5Greeting(uint8_t* p, size_t nCap, bool bOfferAuth) {
    // Four bytes are required even for the three-byte greeting without authentication.
    if (nCap < 4) return 0;
    p[0] = 0x05;
    if (!bOfferAuth) {
        p[1] = 0x01;
        p[2] = 0x00;
        return 3;
    }
    p[1] = 0x02;
    p[2] = 0x00;
    p[3] = 0x02;
    return 4;
}

size_t BuildSocks5Auth(uint8_t* p, size_t nCap, const std::string& strUser,
                       const std::string& strPassword) {
    // Each length travels in a single byte, so a longer value would be truncated there and no
    // longer match the data that follows.
    if (strUser.size() > 255 || strPassword.size() > 255) return 0;
    // Three fixed bytes: version and two lengths. User "bob" with an empty password takes 6 bytes:
    // 01 03, the three letters, 00.
    const size_t nLength = 3 + strUser.size() + strPassword.size();
    if (nCap < nLength) return 0;
    p[0] = 0x01;
    p[1] = static_cast<uint8_t>(strUser.size());
    std::memcpy(p + 2, strUser.data(), strUser.size());
    p[2 + strUser.size()] = static_cast<uint8_t>(strPassword.size());
    std::memcpy(p + 3 + strUser.size(), strPassword.data(), strPassword.size());
    return nLength;
}

size_t BuildSocks5Connect(uint8_t* p, size_t nCap, const char* szHost, uint16_t usPort) {
    if (szHost == nullptr || szHost[0] == '\0') return 0;
    if (nCap < 10) return 0;
    p[0] = 0x05;
    p[1] = 0x01;
    p[2] = 0x00;
    if (IsAsciiAlpha(static_cast<unsigned char>(szHost[0]))) {
        const size_t nName = std::strlen(szHost);
        // Seven fixed bytes surround the name: four of header, its length, two of port.
        // "example.com" therefore needs 18.
        if (nName > 255 || nCap < 7 + nName) return 0;
        p[3] = 0x03;
        p[4] = static_cast<uint8_t>(nName);
        std::memcpy(p + 5, szHost, nName);
        PutPort(p + 5 + nName, usPort);
        return 7 + nName;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, szHost, &addr) != 1) return 0;
    p[3] = 0x01;
    std::memcpy(p + 4, &addr.s_addr, 4);
    PutPort(p + 8, usPort);
    return 10;
}

const char* SocksRefusalText(int nStep) {
    switch (nStep) {
        case CSocksHandshake::SOCKS4_CONNECT_STEP:
            return "recv Error response at STATE_SOCKS4_AUTH";
        case CSocksHandshake::SOCKS5_NON_AUTH_ATTEMPT_STEP:
            return "recv Error response at step SOCKS5_NON_AUTH_ATTEMPT_STEP";
        case CSocksHandshake::SOCKS5_AUTH_ATTEMPT_STEP:
            return "recv Error response at step SOCKS5_AUTH_ATTEMPT_STEP";
        case CSocksHandshake::SOCKS5_AUTH_VERIFICATION_STEP:
            return "recv Error response at step SOCKS5_AUTH_VERIFICATION_STEP";
        // Covers SOCKS5_DEST_DOMAIN_INFO and also any step value not listed above.
        default:
            return "recv Error response at step SOCKS5_DEST_DOMAIN_INFO";
    }
}

CSocksHandshake::~CSocksHandshake() {
    Release();
}

// Blocks that already exist are kept, so a repeated call allocates just what is absent.
bool CSocksHandshake::Create() {
    if (m_pSendBlock == nullptr) m_pSendBlock = new (std::nothrow) ACE_Message_Block(SEND_BLOCK_SIZE);
    if (m_pRecvBlock == nullptr) m_pRecvBlock = new (std::nothrow) ACE_Message_Block(RECV_BLOCK_SIZE);
    for (ACE_Message_Block** pp : {&m_pSendBlock, &m_pRecvBlock}) {
        // The nothrow new covers the block object alone; its data buffer is allocated separately
        // and can be missing, which would leave the builders nowhere to write.
        if (*pp != nullptr && (*pp)->base() == nullptr) {
            (*pp)->release();
            *pp = nullptr;
        }
    }
    return m_pSendBlock != nullptr && m_pRecvBlock != nullptr;
}

// May run repeatedly, since the pointers are nulled. Afterwards the Begin methods answer NO_BUFFER
// until Create succeeds again.
void CSocksHandshake::Release() {
    if (m_pSendBlock != nullptr) m_pSendBlock->release();
    if (m_pRecvBlock != nullptr) m_pRecvBlock->release();
    m_pSendBlock = m_pRecvBlock = nullptr;
    // The credentials leave memory with the connection.
    std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
    m_strPassword.clear();
    m_strUser.clear();
}

// Sends nothing itself: it commits bytes a builder has already placed at the write position. A
// builder's 0 becomes NO_TARGET and leaves the step unchanged, also when the cause was an overlong
// user name or password.
CSocksHandshake::EVerdict CSocksHandshake::Send(size_t nLength, int nStep) {
    if (nLength == 0) return NO_TARGET;
    m_pSendBlock->wr_ptr(nLength);
    m_nStep = nStep;
    return SEND_REQUEST;
}

CSocksHandshake::EVerdict CSocksHandshake::BeginSocks4(const char* szHost, uint16_t usPort) {
    if (m_pSendBlock == nullptr || m_pRecvBlock == nullptr) return NO_BUFFER;
    m_strHost = szHost != nullptr ? szHost : "";
    m_usPort = usPort;
    m_pSendBlock->reset();
    m_pRecvBlock->reset();
    m_nReplyLeft = 0;
    // Never a lookup here: this runs on an engine's process thread.
    in_addr addr{};
    if (inet_pton(AF_INET, m_strHost.c_str(), &addr) != 1) return NO_TARGET;
    uint8_t auc[4];
    std::memcpy(auc, &addr.s_addr, 4);
    uint8_t* p = reinterpret_cast<uint8_t*>(m_pSendBlock->wr_ptr());
    return Send(BuildSocks4Connect(p, m_pSendBlock->space(), auc, usPort), SOCKS4_CONNECT_STEP);
}

CSocksHandshake::EVerdict CSocksHandshake::BeginSocks5(const char* szHost, uint16_t usPort,
                                                       bool bAuth, const std::string& strUser,
                                                       const std::string& strPassword) {
    if (m_pSendBlock == nullptr || m_pRecvBlock == nullptr) return NO_BUFFER;
    // An empty host is not noticed here; it gives NO_TARGET later, when the CONNECT is built after
    // the proxy has accepted the greeting or login.
    m_strHost = szHost != nullptr ? szHost : "";
    m_usPort = usPort;
    m_strUser = strUser;
    m_strPassword = strPassword;
    m_pSendBlock->reset();
    m_pRecvBlock->reset();
    m_nReplyLeft = 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(m_pSendBlock->wr_ptr());
    return Send(BuildSocks5Greeting(p, m_pSendBlock->space(), bAuth),
                bAuth ? SOCKS5_AUTH_ATTEMPT_STEP : SOCKS5_NON_AUTH_ATTEMPT_STEP);
}

ESocksReply CSocksHandshake::ReplyKind() const {
    switch (m_nStep) {
        case SOCKS4_CONNECT_STEP:
            return ESocksReply::Socks4Connect;
        case SOCKS5_AUTH_VERIFICATION_STEP:
            return ESocksReply::Socks5Auth;
        case SOCKS5_DEST_DOMAIN_INFO:
            return ESocksReply::Socks5Connect;
        default:
            return ESocksReply::Socks5Method;
    }
}

// First read sizes are 8 for SOCKS4, 2 for a method or login reply, and 5 for a SOCKS5 CONNECT,
// whose remainder is requested through READ_MORE.
size_t CSocksHandshake::BeginReply() {
    if (m_pRecvBlock == nullptr) return 0;
    m_pRecvBlock->reset();
    int n = SocksReplyBytesMissing(ReplyKind(), nullptr, 0);
    m_nReplyLeft = n > 0 ? static_cast<size_t>(n) : 0;
    return m_nReplyLeft;
}

// The count is ignored: the reply is measured by the block's length, so the reader must have
// advanced its write position before this call.
CSocksHandshake::EVerdict CSocksHandshake::OnReplyBytes(size_t /*nBytes*/) {
    if (m_pSendBlock == nullptr || m_pRecvBlock == nullptr) return NO_BUFFER;
    const uint8_t* r = reinterpret_cast<const uint8_t*>(m_pRecvBlock->rd_ptr());
    const size_t nHave = m_pRecvBlock->length();
    int nMissing = SocksReplyBytesMissing(ReplyKind(), r, nHave);
    if (nMissing < 0) return REFUSED;
    if (nMissing > 0) {
        // Never more than the block holds: the longest reply (a 255-byte name) fits.
        if (static_cast<size_t>(nMissing) > m_pRecvBlock->space()) return REFUSED;
        m_nReplyLeft = static_cast<size_t>(nMissing);
        return READ_MORE;
    }
    m_nReplyLeft = 0;
    // The previous request is discarded here, so it must have been written out completely. The
    // reply at `r` lies in the other block and stays readable.
    m_pSendBlock->reset();
    uint8_t* p = reinterpret_cast<uint8_t*>(m_pSendBlock->wr_ptr());
    const size_t nCap = m_pSendBlock->space();
    switch (m_nStep) {
        case SOCKS4_CONNECT_STEP:
            return r[1] == 0x5A ? SUCCEEDED : REFUSED;
        case SOCKS5_NON_AUTH_ATTEMPT_STEP:
            if (r[0] != 0x05 || r[1] != 0x00) return REFUSED;
            return Send(BuildSocks5Connect(p, nCap, m_strHost.c_str(), m_usPort),
                        SOCKS5_DEST_DOMAIN_INFO);
        case SOCKS5_AUTH_ATTEMPT_STEP:
            if (r[0] != 0x05) return REFUSED;
            // The proxy picks one of the two offered methods: 0x02 leads to the login, 0x00 skips
            // it and goes straight to CONNECT.
            if (r[1] == 0x02)
                return Send(BuildSocks5Auth(p, nCap, m_strUser, m_strPassword),
                            SOCKS5_AUTH_VERIFICATION_STEP);
            if (r[1] == 0x00)
                return Send(BuildSocks5Connect(p, nCap, m_strHost.c_str(), m_usPort),
                            SOCKS5_DEST_DOMAIN_INFO);
            return REFUSED;
        case SOCKS5_AUTH_VERIFICATION_STEP:
            if (r[1] != 0x00) return REFUSED;
            return Send(BuildSocks5Connect(p, nCap, m_strHost.c_str(), m_usPort),
                        SOCKS5_DEST_DOMAIN_INFO);
        case SOCKS5_DEST_DOMAIN_INFO:
            return r[0] == 0x05 && r[1] == 0x00 ? SUCCEEDED : REFUSED;
        default:
            return REFUSED;
    }
}

std::string CSocksHandshake::RequestForLog() const {
    if (m_pSendBlock == nullptr) return std::string();
    // Send sets this step together with the credential bytes, so the hex dump below is not reached
    // while they are in the block.
    if (m_nStep == SOCKS5_AUTH_VERIFICATION_STEP) return "(user name and password)";
    std::string strOut;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(m_pSendBlock->rd_ptr());
    char sz[4];
    for (size_t i = 0; i < m_pSendBlock->length(); ++i) {
        // A space, two hex digits and the terminator fill `sz` exactly. A greeting offering a
        // login reads "05 02 00 02".
        std::snprintf(sz, sizeof(sz), "%s%02X", i == 0 ? "" : " ", p[i]);
        strOut += sz;
    }
    return strOut;
}

}  // namespace kitholm
