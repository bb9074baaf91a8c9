#include "support/CLoopbackDnsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
    // tolower takes only unsigned char values or EOF, so a negative char must be cast first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The question's name and where the question ends; false for a message
// that is no single plain query.
bool ReadQuestion(const std::vector<uint8_t>& q, std::string& strName, size_t& nEnd,
                  uint16_t& nType) {
    // Bytes 0 to 11 are the DNS header: the top bit of byte 2 marks a reply, and bytes 4 and 5
    // hold the question count, which must be exactly 1.
    if (q.size() < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return false;
    size_t at = 12;
    strName.clear();
    while (at < q.size() && q[at] != 0) {
        const size_t n = q[at];
        // A plain label length has its top two bits clear; a compression pointer sets both and is
        // refused. The second test keeps the label inside the datagram.
        if ((n & 0xC0) != 0 || at + 1 + n > q.size()) return false;
        if (!strName.empty()) strName += '.';
        strName.append(reinterpret_cast<const char*>(&q[at + 1]), n);
        at += 1 + n;
    }
    if (at + 5 > q.size()) return false;
    nType = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    // After the name come its zero byte, two bytes of type and two of class. For "a.bc" the labels
    // fill bytes 12 to 16, the zero is at 17 and nEnd is 22.
    nEnd = at + 5;
    return true;
}

}  // namespace

CLoopbackDnsServer::~CLoopbackDnsServer() {
    Stop();
}

bool CLoopbackDnsServer::Start() {
    // A restart must end the earlier thread first: assigning to a joinable std::thread terminates
    // the process.
    Stop();
    m_nFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_nFd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(sa);
    // sin_port is still 0, so bind picks a free port and getsockname reads it back into sa.
    if (::bind(m_nFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &nLen) != 0 ||
        ::pipe2(m_nWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        Stop();
        return false;
    }
    m_nPort = ntohs(sa.sin_port);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Stop has just set this flag; left set, it would make Serve return at once.
        m_bStop = false;
    }
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CLoopbackDnsServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bStop = true;
    }
    // Serve may be in a poll without a time limit. The flag is set before the write so that the
    // woken loop finds it.
    if (m_nWake[1] >= 0) (void)!::write(m_nWake[1], "x", 1);
    // Join before closing, because Serve uses the descriptors until it returns.
    if (m_thread.joinable()) m_thread.join();
    for (int* p : {&m_nFd, &m_nWake[0], &m_nWake[1]}) {
        if (*p >= 0) ::close(*p);
        *p = -1;
    }
    m_nPort = 0;
}

std::string CLoopbackDnsServer::Servers() const {
    return "127.0.0.1:" + std::to_string(m_nPort);
}

void CLoopbackDnsServer::SetAnswer(const std::string& strName, const std::string& strIPv4) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mapAnswers[Lower(strName)] = strIPv4;
}

void CLoopbackDnsServer::SetDefaultAnswer(const std::string& strIPv4) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_strDefault = strIPv4;
}

void CLoopbackDnsServer::SetSilent(const std::string& strName) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_setSilent.insert(Lower(strName));
}

void CLoopbackDnsServer::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_delay = delay;
}

void CLoopbackDnsServer::Hold() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bHolding = true;
}

void CLoopbackDnsServer::Release() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bHolding = false;
        for (SPending& p : m_vecHeld) {
            // Due at once, whatever the delay is, so Serve sends them on its next pass.
            p.due = Clock::now();
            m_vecDelayed.push_back(std::move(p));
        }
        m_vecHeld.clear();
    }
    if (m_nWake[1] >= 0) (void)!::write(m_nWake[1], "x", 1);
}

size_t CLoopbackDnsServer::Queries() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_nQueries;
}

size_t CLoopbackDnsServer::Held() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_vecHeld.size();
}

// Called when a reply is due, not when its query arrives, so table changes made while the query
// was delayed or held still count.
std::vector<uint8_t> CLoopbackDnsServer::Answer(const std::vector<uint8_t>& q) {
    std::string strName;
    size_t nEnd = 0;
    uint16_t nType = 0;
    if (!ReadQuestion(q, strName, nEnd, nType)) return {};
    strName = Lower(strName);
    std::string strAddr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_setSilent.count(strName) != 0) return {};
        auto it = m_mapAnswers.find(strName);
        strAddr = it != m_mapAnswers.end() ? it->second : m_strDefault;
    }
    in_addr addr{};
    // An address that inet_pton cannot parse is treated like an empty one: the name does not
    // exist.
    const bool bExists = !strAddr.empty() && inet_pton(AF_INET, strAddr.c_str(), &addr) == 1;
    // Only header and question are copied; whatever followed them is dropped, so the record counts
    // in bytes 6 to 11 are zeroed below.
    std::vector<uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(nEnd));
    a[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // an answer, recursion asked as asked
    a[3] = bExists ? 0x80 : 0x83;                        // recursion available; NXDOMAIN
    a[6] = a[7] = a[8] = a[9] = a[10] = a[11] = 0;
    // An existing name asked for a type other than A gets a success reply without records.
    if (bExists && nType == 1) {
        a[7] = 1;
        // The name as a pointer to offset 12, where the question starts, then type A, class IN, 60
        // seconds to live and an address length of 4.
        const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        a.insert(a.end(), std::begin(record), std::end(record));
        const auto* p = reinterpret_cast<const uint8_t*>(&addr.s_addr);
        a.insert(a.end(), p, p + 4);
    }
    return a;
}

void CLoopbackDnsServer::Serve() {
    for (;;) {
        std::vector<SPending> vecDue;
        int nWaitMs = -1;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_bStop) return;
            const auto now = Clock::now();
            for (auto it = m_vecDelayed.begin(); it != m_vecDelayed.end();) {
                if (it->due <= now) {
                    vecDue.push_back(std::move(*it));
                    it = m_vecDelayed.erase(it);
                } else {
                    // The cast drops fractions, so 0.4 ms left would give 0 and make poll spin;
                    // adding 1 waits 1 ms instead.
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        it->due - now)
                                        .count() +
                                    1;
                    nWaitMs = nWaitMs < 0 ? static_cast<int>(ms)
                                          : std::min(nWaitMs, static_cast<int>(ms));
                    ++it;
                }
            }
        }
        // Done without the lock, because Answer takes the same non-recursive mutex.
        for (const SPending& p : vecDue) {
            std::vector<uint8_t> a = Answer(p.vecQuery);
            if (!a.empty())
                ::sendto(m_nFd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&p.from),
                         sizeof(p.from));
        }
        pollfd pfd[2] = {{m_nFd, POLLIN, 0}, {m_nWake[0], POLLIN, 0}};
        if (::poll(pfd, 2, nWaitMs) < 0) continue;
        if ((pfd[1].revents & POLLIN) != 0) {
            // Empties the pipe; bytes left in it would make the next poll return at once.
            char buf[64];
            while (::read(m_nWake[0], buf, sizeof(buf)) > 0) {
            }
        }
        if ((pfd[0].revents & POLLIN) == 0) continue;
        SPending p;
        p.vecQuery.resize(1500);
        socklen_t nLen = sizeof(p.from);
        const ssize_t n = ::recvfrom(m_nFd, p.vecQuery.data(), p.vecQuery.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&p.from), &nLen);
        if (n <= 0) continue;
        p.vecQuery.resize(static_cast<size_t>(n));
        std::lock_guard<std::mutex> guard(m_mutex);
        // Counts queries for silent names and malformed datagrams too.
        ++m_nQueries;
        p.due = Clock::now() + m_delay;
        (m_bHolding ? m_vecHeld : m_vecDelayed).push_back(std::move(p));
    }
}

}  // namespace qvtest
