/*
 * Plays an FTP server on loopback for tests. Start copies the script, opens a listener and runs
 * AcceptLoop, which gives each control connection a thread in Serve. Serve reads CR LF lines,
 * records them under m_mutex, answers from the scripted replies first and from its own small
 * command set otherwise, and sends the file over a data socket that PASV prepared. The threads
 * read m_script without a lock, as it changes only while none of them runs. Waits for a readable
 * socket go in short slices, so Stop can raise m_bStop and join the threads.
 */
#include "support/CScriptedFtpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qvtest {

namespace {

constexpr int kWaitSliceMs = 100;

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back for
// *pnPort. Returns a listening socket the caller must close, or -1 with nothing left open.
int ListenLoopback(uint16_t* pnPort) {
    int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sa);
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(nFd, 8) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0) {
        ::close(nFd);
        return -1;
    }
    *pnPort = ntohs(sa.sin_port);
    return nFd;
}

// True when nFd has data, a pending connection or a hang-up to collect; false once bStop is set or
// poll fails. There is no deadline: a silent client is waited for until Stop.
bool WaitReadable(int nFd, const std::atomic<bool>& bStop) {
    while (!bStop) {
        pollfd pfd{nFd, POLLIN, 0};
        int r = ::poll(&pfd, 1, kWaitSliceMs);
        if (r > 0) return true;
        if (r < 0) return false;
    }
    return false;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a write to a departed
// client return an error instead of raising SIGPIPE, which would end the test process.
bool Send(int nFd, const std::string& s) {
    size_t nDone = 0;
    while (nDone < s.size()) {
        ssize_t n = ::send(nFd, s.data() + nDone, s.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

// One command line, without its CR LF; false when the client went away.
bool ReadLine(int nFd, std::string& strBuffer, std::string& strLine,
              const std::atomic<bool>& bStop) {
    // The buffer is searched before reading, since one recv can bring several commands; what
    // follows the first CR LF stays for the next call.
    for (;;) {
        size_t nEol = strBuffer.find("\r\n");
        if (nEol != std::string::npos) {
            strLine = strBuffer.substr(0, nEol);
            strBuffer.erase(0, nEol + 2);
            return true;
        }
        if (!WaitReadable(nFd, bStop)) return false;
        char buf[1024];
        ssize_t n = ::recv(nFd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        strBuffer.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

CScriptedFtpPeer::~CScriptedFtpPeer() {
    Stop();
}

bool CScriptedFtpPeer::Start(const SFtpScript& script) {
    Stop();
    // Stop has joined the old threads by now, so nobody is reading the script while it is
    // replaced.
    m_script = script;
    m_bStop = false;
    m_nTransfers = 0;
    m_bFirstTransferDone = false;
    m_nListenFd = ListenLoopback(&m_nPort);
    if (m_nListenFd < 0) return false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

// The accepting thread is joined first so that m_threads can no longer grow. The rest are joined
// without m_mutex, because Serve takes it for every command it records and would otherwise
// deadlock.
void CScriptedFtpPeer::Stop() {
    m_bStop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
    if (m_nListenFd >= 0) ::close(m_nListenFd);
    m_nListenFd = -1;
    m_nPort = 0;
}

std::string CScriptedFtpPeer::Url(const std::string& strPath) const {
    return "ftp://127.0.0.1:" + std::to_string(m_nPort) + strPath;
}

std::vector<std::vector<std::string>> CScriptedFtpPeer::Sessions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions;
}

void CScriptedFtpPeer::AcceptLoop() {
    while (!m_bStop) {
        if (!WaitReadable(m_nListenFd, m_bStop)) continue;
        int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (nFd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.emplace_back();
        // Serve gets an index and not a reference, because a later emplace_back may move the
        // elements.
        size_t nSession = m_sessions.size() - 1;
        m_threads.emplace_back([this, nFd, nSession] {
            Serve(nFd, nSession);
            ::close(nFd);
        });
    }
}

void CScriptedFtpPeer::Serve(int nFd, size_t nSession) {
    const SFtpScript& s = m_script;
    if (!Send(nFd, s.m_strGreeting)) return;
    std::string strBuffer, strLine, strUser;
    int nDataListen = -1;
    uint64_t ullRest = 0;
    for (;;) {
        if (!ReadLine(nFd, strBuffer, strLine, m_bStop)) break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions[nSession].push_back(strLine);
        }
        const std::string strWord = strLine.substr(0, strLine.find(' '));
        const std::string strArg =
            strLine.find(' ') == std::string::npos ? "" : strLine.substr(strLine.find(' ') + 1);
        // Scripted replies win over the branches below, so a scripted PASV opens no listener and a
        // scripted REST leaves ullRest unchanged.
        auto it = s.m_mapReplies.find(strWord);
        if (it != s.m_mapReplies.end()) {
            if (!Send(nFd, it->second)) break;
            continue;
        }
        std::string strReply;
        if (strWord == "USER") {
            strUser = strArg;
            strReply = strUser == s.m_strUserWithoutPassword ? "230 Logged in.\r\n"
                                                             : "331 Password please.\r\n";
        } else if (strWord == "PASS") {
            strReply = "230 Logged in.\r\n";
        } else if (strWord == "TYPE") {
            strReply = "200 Binary it is.\r\n";
        } else if (strWord == "SIZE") {
            strReply = "213 " + std::to_string(s.m_strFile.size()) + "\r\n";
        } else if (strWord == "REST") {
            ullRest = std::strtoull(strArg.c_str(), nullptr, 10);
            strReply = "350 Restarting at " + strArg + ".\r\n";
        } else if (strWord == "PASV") {
            if (nDataListen >= 0) ::close(nDataListen);
            uint16_t nDataPort = 0;
            nDataListen = ListenLoopback(&nDataPort);
            char sz[128];
            // The port goes out as two decimal bytes, high one first: 50000 becomes 195,80, since
            // 195 * 256 + 80 = 50000.
            std::snprintf(sz, sizeof(sz), "227 Entering Passive Mode (%s,%d,%d).\r\n",
                          s.m_strPasvAddress.c_str(), nDataPort >> 8, nDataPort & 0xFF);
            strReply = sz;
        } else if (strWord == "RETR") {
            // Each listener serves one transfer and is then closed, so every RETR needs its own
            // PASV before it.
            if (nDataListen < 0 || !WaitReadable(nDataListen, m_bStop)) {
                strReply = "425 No data connection.\r\n";
            } else {
                int nData = ::accept4(nDataListen, nullptr, nullptr, SOCK_CLOEXEC);
                ::close(nDataListen);
                nDataListen = -1;
                if (!Send(nFd, "150 Opening data connection.\r\n")) break;
                const bool bFirst = m_nTransfers++ == 0;
                while (s.m_bHoldLaterTransfers && !bFirst && !m_bFirstTransferDone && !m_bStop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                bool bWhole = true;
                // Starts at the REST offset: with 20000 of 50000 bytes skipped, the pieces are
                // 16384 and 13616 bytes. An offset past the end sends nothing and still counts as
                // whole.
                for (uint64_t ull = ullRest; ull < s.m_strFile.size() && bWhole; ull += 16384) {
                    if (m_bStop) bWhole = false;
                    bWhole = bWhole && Send(nData, s.m_strFile.substr(ull, 16384));
                }
                // Sent is not read: the bytes may all sit in socket buffers
                // while the client is still far from the held pieces. The
                // others wait until the client has dropped this transfer.
                if (bFirst && s.m_bHoldLaterTransfers) {
                    char sink[4096];
                    while (WaitReadable(nData, m_bStop) && ::recv(nData, sink, sizeof sink, 0) > 0) {
                    }
                }
                ::close(nData);
                if (bFirst) m_bFirstTransferDone = true;
                strReply = bWhole ? "226 Transfer complete.\r\n"
                                  : std::to_string(s.m_nCutTransferCode) + " Transfer cut short.\r\n";
            }
            ullRest = 0;
        } else if (strWord == "QUIT") {
            Send(nFd, "221 Bye.\r\n");
            break;
        } else {
            strReply = "502 Not implemented.\r\n";
        }
        if (!Send(nFd, strReply)) break;
    }
    if (nDataListen >= 0) ::close(nDataListen);
}

}  // namespace qvtest
