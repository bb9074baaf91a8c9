/*
 * Plays the proxy side of a SOCKS handshake, with the answers taken from the script given to
 * Start. Start opens the listening socket and runs AcceptLoop, which gives each connection a
 * session slot and a thread running Serve. Serve records the client's complete messages, sends the
 * scripted answers and, on a grant, lets Relay copy bytes until one side ends. m_mutex guards
 * m_sessions and m_threads; m_script needs no lock because it changes only after Stop has joined
 * the threads that read it. Waits for input are cut into slices so that m_bStop is noticed.
 */
#include "support/CScriptedSocksPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace qvtest {

namespace {

constexpr int kWaitSliceMs = 100;

// Reads exactly n bytes, giving up when the peer closes, on error or when told to stop.
bool ReadExact(int nFd, std::string& strOut, size_t n, const std::atomic<bool>& bStop) {
    // Appends to strOut, so Serve can build one message from several reads and look at its last
    // byte. After a false return the tail may be zero bytes that were never received; the callers
    // then return without recording it.
    size_t nStart = strOut.size();
    strOut.resize(nStart + n);
    size_t nHave = 0;
    while (nHave < n) {
        if (bStop) return false;
        pollfd pfd{nFd, POLLIN, 0};
        int r = ::poll(&pfd, 1, kWaitSliceMs);
        if (r == 0) continue;
        if (r < 0) return false;
        ssize_t got = ::recv(nFd, &strOut[nStart + nHave], n - nHave, 0);
        if (got <= 0) return false;
        nHave += static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int nFd, const std::string& s) {
    size_t nDone = 0;
    while (nDone < s.size()) {
        // send may take only part of the data, so the rest is offered again from nDone.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the test process.
        ssize_t n = ::send(nFd, s.data() + nDone, s.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// On success the caller owns the descriptor and must close it; -1 means there is nothing to close.
int ConnectUpstream(uint16_t nPort) {
    int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

void Relay(int a, int b, const std::atomic<bool>& bStop) {
    char buf[16384];
    while (!bStop) {
        pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // After a timeout both revents are 0, so the loop below does nothing and bStop is checked
        // again.
        int r = ::poll(pfd, 2, kWaitSliceMs);
        if (r < 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is read as well: recv first delivers bytes still queued and then 0, which
            // ends the relay in both directions.
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(pfd[i].fd, buf, sizeof(buf), 0);
            if (n <= 0) return;
            if (!WriteAll(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)))) return;
        }
    }
}

}  // namespace

std::string HexBytes(const std::string& strBytes) {
    std::string strOut;
    char sz[4];
    for (size_t i = 0; i < strBytes.size(); ++i) {
        // Four chars hold a blank, two digits and the NUL. The uint8_t cast keeps a byte such as
        // 0xFF from being sign-extended and printed as FFFFFFFF.
        std::snprintf(sz, sizeof(sz), "%s%02X", i ? " " : "",
                      static_cast<unsigned>(static_cast<uint8_t>(strBytes[i])));
        strOut += sz;
    }
    return strOut;
}

CScriptedSocksPeer::~CScriptedSocksPeer() {
    Stop();
}

bool CScriptedSocksPeer::Start(const SSocksScript& script) {
    // Joins the threads of an earlier run first, since Serve reads m_script through a reference
    // without a lock.
    Stop();
    m_script = script;
    m_bStop = false;
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListenFd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sa);
    // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back into
    // sa. The socket listens before the thread starts, so a client may connect as soon as Start
    // returns true.
    if (::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(m_nListenFd, 64) != 0 ||
        ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) {
        ::close(m_nListenFd);
        m_nListenFd = -1;
        return false;
    }
    m_nPort = ntohs(sa.sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void CScriptedSocksPeer::Stop() {
    m_bStop = true;
    // The accepting thread goes first: once it is joined, nothing can add to m_threads or use the
    // listening socket, which may then be closed.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are moved out and joined without the lock, because a Serve still running may
        // need m_mutex in Record; joining under the lock could deadlock.
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
    if (m_nListenFd >= 0) ::close(m_nListenFd);
    m_nListenFd = -1;
    m_nPort = 0;
}

std::vector<std::vector<std::string>> CScriptedSocksPeer::Sessions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions;
}

void CScriptedSocksPeer::Record(size_t nSession, const std::string& strMessage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[nSession].push_back(strMessage);
}

void CScriptedSocksPeer::AcceptLoop() {
    while (!m_bStop) {
        pollfd pfd{m_nListenFd, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitSliceMs) <= 0) continue;
        int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (nFd < 0) continue;
        // Slot and thread are added under one lock. The thread gets an index, not a reference,
        // because m_sessions may reallocate when later connections arrive. It also closes nFd
        // after Serve, so Serve can return from anywhere.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.emplace_back();
        size_t nSession = m_sessions.size() - 1;
        m_threads.emplace_back([this, nFd, nSession] {
            Serve(nFd, nSession);
            ::close(nFd);
        });
    }
}

void CScriptedSocksPeer::Serve(int nFd, size_t nSession) {
    const SSocksScript& s = m_script;
    std::string strMsg;
    if (s.m_nVersion == 4) {
        // VN CD DSTPORT DSTIP USERID NUL
        if (!ReadExact(nFd, strMsg, 8, m_bStop)) return;
        // Byte by byte, so that nothing after the user name's NUL is consumed. At least one byte
        // is read before the test, since the eighth byte belongs to the address and may itself be
        // 0; an empty user name gives a message of 9 bytes.
        do {
            if (!ReadExact(nFd, strMsg, 1, m_bStop)) return;
        } while (strMsg.back() != '\0');
        Record(nSession, strMsg);
        // The explicit length is needed because the literal starts with a NUL and would otherwise
        // give an empty string.
        std::string strReply("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
        strReply[1] = static_cast<char>(s.m_ucReplyCode);
        if (s.m_ucReplyCode != 0x5A) {
            WriteAll(nFd, strReply.substr(0, 2));  // a bare refusal, then the door shuts
            return;
        }
        const uint16_t nAsked =
            static_cast<uint16_t>((uint8_t(strMsg[2]) << 8) | uint8_t(strMsg[3]));
        // The upstream is connected before the grant is sent; if that fails, the client sees the
        // connection close without an answer.
        int nUp = ConnectUpstream(s.m_nUpstreamPort != 0 ? s.m_nUpstreamPort : nAsked);
        if (nUp < 0 || !WriteAll(nFd, strReply)) {
            if (nUp >= 0) ::close(nUp);
            return;
        }
        Relay(nFd, nUp, m_bStop);
        ::close(nUp);
        return;
    }
    // Greeting: VER NMETHODS METHODS
    if (!ReadExact(nFd, strMsg, 2, m_bStop)) return;
    // The cast keeps a count of 128 or more from turning negative and then into a huge size. For
    // 05 01 00 this reads one byte.
    if (!ReadExact(nFd, strMsg, static_cast<uint8_t>(strMsg[1]), m_bStop)) return;
    Record(nSession, strMsg);
    // Braces make a string of these two bytes; parentheses would select the constructor that
    // repeats one character.
    std::string strAnswer{'\x05', static_cast<char>(s.m_ucMethod)};
    if (!WriteAll(nFd, strAnswer) || s.m_ucMethod == 0xFF) return;
    if (s.m_ucMethod == 0x02) {
        strMsg.clear();
        if (!ReadExact(nFd, strMsg, 2, m_bStop)) return;
        // The extra byte is the password's length, which back() yields for the next read. User
        // "ab" and password "xyz" are read as 2, 3 and 3 bytes. Both are only recorded; the answer
        // comes from the script.
        if (!ReadExact(nFd, strMsg, static_cast<uint8_t>(strMsg[1]) + 1, m_bStop)) return;
        if (!ReadExact(nFd, strMsg, static_cast<uint8_t>(strMsg.back()), m_bStop)) return;
        Record(nSession, strMsg);
        strAnswer = std::string{'\x01', static_cast<char>(s.m_ucAuthStatus)};
        if (!WriteAll(nFd, strAnswer) || s.m_ucAuthStatus != 0) return;
    }
    // CONNECT: VER CMD RSV ATYP ADDR PORT
    strMsg.clear();
    if (!ReadExact(nFd, strMsg, 4, m_bStop)) return;
    size_t nAddr = 0;
    switch (static_cast<uint8_t>(strMsg[3])) {
        case 1:
            nAddr = 4;
            break;
        case 3:
            // The length byte stays in strMsg, so the recorded message is complete.
            if (!ReadExact(nFd, strMsg, 1, m_bStop)) return;
            nAddr = static_cast<uint8_t>(strMsg.back());
            break;
        case 4:
            nAddr = 16;
            break;
        default:
            // The length of an unknown address type can't be told, so only the four header bytes
            // are recorded and no answer is sent.
            Record(nSession, strMsg);
            return;
    }
    if (!ReadExact(nFd, strMsg, nAddr + 2, m_bStop)) return;
    Record(nSession, strMsg);
    std::string strReply{'\x05', static_cast<char>(s.m_ucReplyCode), '\x00',
                         static_cast<char>(s.m_ucAddressType)};
    if (s.m_ucAddressType == 3) {
        // The length field is one byte, so the script's name must not exceed 255 bytes.
        strReply += static_cast<char>(s.m_strBoundName.size());
        strReply += s.m_strBoundName;
    } else {
        // A type other than 3 or 4 gets a four-byte address, so a script can also send a type the
        // client doesn't know.
        strReply.append(s.m_ucAddressType == 4 ? 16 : 4, '\x7F');
    }
    strReply += std::string("\x04\x38", 2);
    const uint16_t nAsked = static_cast<uint16_t>((uint8_t(strMsg[strMsg.size() - 2]) << 8) |
                                                  uint8_t(strMsg[strMsg.size() - 1]));
    // The scripted answer is sent even if this connect fails; without an upstream the session ends
    // after it.
    int nUp = s.m_ucReplyCode == 0
                  ? ConnectUpstream(s.m_nUpstreamPort != 0 ? s.m_nUpstreamPort : nAsked)
                  : -1;
    // An IPv4 answer has 10 bytes: a split at 4 sends 4 and then 6, while 0 or anything from 10 up
    // sends it whole.
    size_t nFirst = s.m_nSplitAt > 0 && s.m_nSplitAt < strReply.size() ? s.m_nSplitAt
                                                                          : strReply.size();
    bool bOk = WriteAll(nFd, strReply.substr(0, nFirst));
    if (bOk && nFirst < strReply.size()) {
        // Apart in time, so the client sees two reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bOk = WriteAll(nFd, strReply.substr(nFirst));
    }
    if (bOk && nUp >= 0) Relay(nFd, nUp, m_bStop);
    if (nUp >= 0) ::close(nUp);
}

}  // namespace qvtest
