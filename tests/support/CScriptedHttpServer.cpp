/*
 * Runs an HTTP server on loopback whose answers, well-formed or deliberately broken, come from
 * routes the test sets. AcceptLoop gives a connection its own thread in Serve, which parses a
 * request, has PickResponse copy the scripted answer, logs the request and lets Respond write the
 * answer. Body bytes pass through WriteBody, directly or from WriteChunked, down to SendPaced,
 * which applies throttling and cuts. m_mtx guards the routes, the log, the connection list and the
 * closing of connection sockets. Socket waits also poll a pipe that Stop writes to, so stopping
 * does not have to sit out their timeouts.
 */
#include "support/CScriptedHttpServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/BodyPattern.h"

namespace qvtest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIoBlock = 64 * 1024;
constexpr int kSilentHoldMs = 120000;
constexpr int kHoldPollMs = 5;
constexpr int kLingerAfterCloseMs = 1000;

// Changes only A to Z, whatever the locale, and leaves other bytes alone.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(const std::string& s) {
    std::string r(s);
    for (char& c : r) c = LowerAscii(c);
    return r;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The whole string must be decimal digits that fit 64 bits: "12x", "-1" and an empty string all
// give false.
bool ParseU64(const std::string& s, uint64_t* pn) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), *pn);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

const char* ReasonFor(int nStatus) {
    switch (nStatus) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Lower-case digits without a prefix, as a chunk size line needs: 4096 gives "1000". A 64-bit
// value takes at most 16 digits, so the buffer cannot run out.
std::string Hex(uint64_t n) {
    char sz[32];
    auto r = std::to_chars(sz, sz + sizeof(sz), n, 16);
    return std::string(sz, r.ptr);
}

// Parses a single byte range against a body of nTotal bytes. Returns false when the header is to
// be ignored (absent, several ranges, malformed); *pbUnsatisfiable when it starts past the end.
bool ParseRange(const std::string& strValue, uint64_t nTotal, uint64_t* pnFirst, uint64_t* pnLast,
                bool* pbUnsatisfiable) {
    *pbUnsatisfiable = false;
    std::string s = Trim(strValue);
    // substr stops at the end of the string, so a value shorter than six characters simply fails
    // the comparison.
    if (LowerAscii(s.substr(0, 6)) != "bytes=") return false;
    s = Trim(s.substr(6));
    if (s.find(',') != std::string::npos) return false;
    size_t nDash = s.find('-');
    if (nDash == std::string::npos) return false;
    std::string strA = Trim(s.substr(0, nDash)), strB = Trim(s.substr(nDash + 1));
    uint64_t a = 0, b = 0;
    // A suffix range asks for the last b bytes: "bytes=-5" of 20 gives 15 to 19, and a suffix
    // longer than the body gives all of it. An empty body is sorted out first, because nTotal - 1
    // would wrap.
    if (strA.empty()) {
        if (!ParseU64(strB, &b) || b == 0) return false;
        if (nTotal == 0) {
            *pbUnsatisfiable = true;
            return true;
        }
        *pnFirst = nTotal > b ? nTotal - b : 0;
        *pnLast = nTotal - 1;
        return true;
    }
    if (!ParseU64(strA, &a)) return false;
    // An open end becomes the largest value and is cut to the last byte further down: "bytes=10-"
    // of 100 gives 10 to 99. An end before the start makes the header malformed, so it is ignored
    // and not refused.
    if (strB.empty()) {
        b = UINT64_MAX;
    } else if (!ParseU64(strB, &b) || b < a) {
        return false;
    }
    // Catches an empty body as well, so nTotal - 1 below cannot wrap.
    if (a >= nTotal) {
        *pbUnsatisfiable = true;
        return true;
    }
    *pnFirst = a;
    *pnLast = std::min(b, nTotal - 1);
    return true;
}

}  // namespace

// ---- SHttpBody -------------------------------------------------------------------------------

SHttpBody SHttpBody::Bytes(std::string strBytes) {
    SHttpBody b;
    // The text sits behind a shared pointer to const, so the copy of a response that PickResponse
    // makes under the lock does not duplicate the body.
    b.m_pBytes = std::make_shared<const std::string>(std::move(strBytes));
    return b;
}

SHttpBody SHttpBody::Pattern(uint64_t nSeed, uint64_t nSize) {
    SHttpBody b;
    b.m_bPattern = true;
    b.m_nPatternSeed = nSeed;
    b.m_nPatternSize = nSize;
    return b;
}

uint64_t SHttpBody::Size() const {
    if (m_bPattern) return m_nPatternSize;
    return m_pBytes ? m_pBytes->size() : 0;
}

// No bounds are checked: the caller must keep nOffset + nLen within Size(). A body that never got
// bytes has size 0, so nLen is 0 there and the null m_pBytes is not followed.
void SHttpBody::Read(uint64_t nOffset, char* p, size_t nLen) const {
    if (m_bPattern) {
        FillPattern(m_nPatternSeed, nOffset, p, nLen);
    } else if (nLen != 0) {
        std::memcpy(p, m_pBytes->data() + nOffset, nLen);
    }
}

// ---- SHttpResponse ---------------------------------------------------------------------------

SHttpResponse SHttpResponse::Ok(SHttpBody body) {
    SHttpResponse r;
    r.m_body = std::move(body);
    return r;
}

SHttpResponse SHttpResponse::Chunked(SHttpBody body, std::vector<size_t> vecChunkSizes) {
    SHttpResponse r;
    r.m_body = std::move(body);
    r.m_eFraming = EBodyFraming::Chunked;
    r.m_vecChunkSizes = std::move(vecChunkSizes);
    return r;
}

SHttpResponse SHttpResponse::Status(int nStatus, std::string strBody,
                                    std::vector<std::string> vecHeaders) {
    SHttpResponse r;
    r.m_nStatus = nStatus;
    r.m_body = SHttpBody::Bytes(std::move(strBody));
    r.m_vecHeaders = std::move(vecHeaders);
    // Keeps a body given with status 200 whole even when the request carries a Range header.
    r.m_eRange = ERangeMode::Ignore;
    return r;
}

SHttpResponse SHttpResponse::Redirect(int nStatus, std::string strLocation) {
    return Status(nStatus, "moved\n", {"Location: " + strLocation});
}

// ---- SLoggedRequest --------------------------------------------------------------------------

std::string SLoggedRequest::Header(const std::string& strName) const {
    std::string strLower = LowerAscii(strName);
    for (const auto& kv : m_vecHeaders) {
        if (LowerAscii(kv.first) == strLower) return kv.second;
    }
    return "";
}

bool SLoggedRequest::HasHeader(const std::string& strName) const {
    std::string strLower = LowerAscii(strName);
    for (const auto& kv : m_vecHeaders) {
        if (LowerAscii(kv.first) == strLower) return true;
    }
    return false;
}

// ---- CScriptedHttpServer ---------------------------------------------------------------------

struct CScriptedHttpServer::SConn {
    int fd = -1;  // closed under m_mtx, so Stop() never touches a reused number
    size_t nIndex = 0;
    std::thread th;
    // Set after Serve has returned, so ReapFinished can join such a thread without waiting for
    // traffic.
    std::atomic<bool> bDone{false};
    int64_t nBodySent = 0;  // payload bytes of the current response
    bool bTrickling = false;  // the current response waits for its m_fnTrickleUntil
    // Marks a cut made on purpose at nLimit, as opposed to a failed send; Serve needs the
    // difference to decide how to close.
    bool bDropped = false;
    // Zero point of the throttle: the time at which the bytes sent so far are due is counted from
    // here.
    Clock::time_point tBodyStart;
    // Payload bytes after which the current response is cut; negative means no cut.
    int64_t nLimit = -1;
};

CScriptedHttpServer::CScriptedHttpServer() = default;

CScriptedHttpServer::~CScriptedHttpServer() {
    Stop();
}

bool CScriptedHttpServer::Start() {
    if (m_fdListen >= 0) return true;
    if (::pipe2(m_fdWake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // Non-blocking, so that a client that vanishes between poll and accept4 cannot leave the
    // accepting thread stuck in the call.
    m_fdListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fdListen < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    if (::bind(m_fdListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_fdListen, 128) != 0 ||
        ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        ::close(m_fdListen);
        m_fdListen = -1;
        return false;
    }
    m_nPort = ntohs(addr.sin_port);
    // Must be cleared before the thread starts, since AcceptLoop ends as soon as it sees the flag
    // set.
    m_bStopping = false;
    m_thAccept = std::thread([this] { AcceptLoop(); });
    return true;
}

// The order matters. The flag goes up before the pipe is written, so a woken thread sees it; the
// accepting thread is joined before the connections are walked, so none is added afterwards; the
// pipe is closed last, because the serving threads poll it until they are joined.
void CScriptedHttpServer::Stop() {
    if (m_fdWake[1] < 0) return;
    m_bStopping = true;
    // Never read: the pipe stays readable and wakes every poll of every thread from now on.
    char c = 1;
    (void)!::write(m_fdWake[1], &c, 1);
    if (m_thAccept.joinable()) m_thAccept.join();
    if (m_fdListen >= 0) {
        ::close(m_fdListen);
        m_fdListen = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        for (auto& p : m_vecConns) {
            if (p->fd >= 0) ::shutdown(p->fd, SHUT_RDWR);
        }
    }
    ReapFinished(true);
    ::close(m_fdWake[0]);
    ::close(m_fdWake[1]);
    m_fdWake[0] = m_fdWake[1] = -1;
}

std::string CScriptedHttpServer::Url(const std::string& strPath) const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + strPath;
}

void CScriptedHttpServer::SetRoute(const std::string& strPath, SHttpResponse resp) {
    SetRoute("*", strPath, std::move(resp));
}

void CScriptedHttpServer::SetRoute(const std::string& strMethod, const std::string& strPath,
                                   SHttpResponse resp) {
    std::lock_guard<std::mutex> lock(m_mtx);
    SRoute& r = m_mapRoutes[strMethod + " " + strPath];
    // The hit count of an existing route is kept. With a single answer the index is clamped to 0,
    // so the count does not affect which one is served.
    r.vecResp.assign(1, std::move(resp));
}

void CScriptedHttpServer::SetRouteSequence(const std::string& strPath,
                                           std::vector<SHttpResponse> vecResp) {
    std::lock_guard<std::mutex> lock(m_mtx);
    SRoute& r = m_mapRoutes["* " + strPath];
    r.vecResp = std::move(vecResp);
}

std::vector<SLoggedRequest> CScriptedHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vecLog;
}

// Looks at the log as it stands, so requests that came before the call count and those removed by
// ClearLog do not. False means the timeout passed first.
bool CScriptedHttpServer::WaitForRequests(size_t nCount, int nTimeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mtx);
    return m_cvLog.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                            [&] { return m_vecLog.size() >= nCount; });
}

// Adds up the routes for this path over all methods, so hits on "GET /a" and "* /a" both count for
// "/a". The key is split at its first space, which follows the method.
size_t CScriptedHttpServer::HitCount(const std::string& strPath) const {
    std::lock_guard<std::mutex> lock(m_mtx);
    size_t n = 0;
    for (const auto& kv : m_mapRoutes) {
        size_t nSpace = kv.first.find(' ');
        if (kv.first.compare(nSpace + 1, std::string::npos, strPath) == 0) n += kv.second.nHits;
    }
    return n;
}

void CScriptedHttpServer::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vecLog.clear();
}

// Entries are moved out under the lock but joined after it is released: Serve takes m_mtx to log
// and to close its socket, so joining with the lock held would deadlock. With bAll the connections
// still running are waited for too.
void CScriptedHttpServer::ReapFinished(bool bAll) {
    std::vector<std::unique_ptr<SConn>> vecDone;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        for (auto it = m_vecConns.begin(); it != m_vecConns.end();) {
            if (bAll || (*it)->bDone) {
                vecDone.push_back(std::move(*it));
                it = m_vecConns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& p : vecDone) {
        if (p->th.joinable()) p->th.join();
    }
}

void CScriptedHttpServer::AcceptLoop() {
    while (!m_bStopping) {
        pollfd pfd[2] = {{m_fdListen, POLLIN, 0}, {m_fdWake[0], POLLIN, 0}};
        // The time limit lets finished threads be joined even when no new client arrives.
        int r = ::poll(pfd, 2, 200);
        ReapFinished(false);
        if (m_bStopping) break;
        if (r <= 0 || (pfd[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(m_fdListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(m_mtx);
        // Finished connections were reaped just above, so they do not use up the limit. A client
        // beyond it sees its connection closed without an answer.
        if (m_vecConns.size() >= kMaxLiveConnections) {
            ::close(fd);
            continue;
        }
        // Without TCP_NODELAY the kernel could hold back small writes and merge them, which would
        // blur the scripted pieces and delays.
        int nOne = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        auto p = std::make_unique<SConn>();
        p->fd = fd;
        p->nIndex = ++m_nConnections;
        // The raw pointer stays valid while the vector grows, because only the unique_ptr moves,
        // and ReapFinished joins the thread before the object is freed.
        SConn* pConn = p.get();
        m_vecConns.push_back(std::move(p));
        pConn->th = std::thread([this, pConn] {
            Serve(pConn);
            pConn->bDone = true;
        });
    }
}

// Sleeps by polling the wake pipe, so Stop cuts the wait short. Returns false when the server is
// stopping, and callers then give up; a wait of 0 only makes that check.
bool CScriptedHttpServer::Pause(int nMs) {
    if (nMs > 0 && !m_bStopping) {
        pollfd pfd = {m_fdWake[0], POLLIN, 0};
        ::poll(&pfd, 1, nMs);
    }
    return !m_bStopping;
}

// Sends all n bytes or returns false. The socket is non-blocking, so a full send buffer shows up
// as EAGAIN and is waited out with poll; a peer that takes nothing for kIdleTimeoutMs counts as
// gone.
bool CScriptedHttpServer::SendAll(SConn* pConn, const char* p, size_t n) {
    while (n > 0) {
        if (m_bStopping) return false;
        ssize_t w = ::send(pConn->fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd[2] = {{pConn->fd, POLLOUT, 0}, {m_fdWake[0], POLLIN, 0}};
            if (::poll(pfd, 2, kIdleTimeoutMs) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool CScriptedHttpServer::SendPaced(SConn* pConn, const SHttpResponse& resp, const char* p,
                                    size_t n) {
    bool bDrop = false;
    // Trims the piece so that exactly nLimit payload bytes go out: with a limit of 100 and 64
    // sent, a 64-byte piece shrinks to 36. A body that just reaches the limit is dropped too, as
    // the test is >=.
    if (pConn->nLimit >= 0 && pConn->nBodySent + static_cast<int64_t>(n) >= pConn->nLimit) {
        n = static_cast<size_t>(pConn->nLimit - pConn->nBodySent);
        bDrop = true;
    }
    size_t nPiece = std::max<size_t>(1, resp.m_nWriteBytes);
    // A throttled piece is a twentieth of the rate, about 50 ms of data: 100000 bytes per second
    // gives pieces of at most 5000. The lower bound of 1 keeps the loop moving at very low rates.
    if (resp.m_nBytesPerSecond > 0) {
        nPiece = std::min<size_t>(nPiece, std::max<uint64_t>(1, resp.m_nBytesPerSecond / 20));
    }
    while (n > 0) {
        size_t nNow = std::min(n, nPiece);
        // The condition is asked again before each piece. Until it holds, only kTrickleBytes go
        // out per kTrickleMs and the throttle is not consulted.
        if (pConn->bTrickling) {
            if (resp.m_fnTrickleUntil()) {
                pConn->bTrickling = false;
                // The throttle goes on as if what trickled had come at its rate.
                if (resp.m_nBytesPerSecond > 0)
                    pConn->tBodyStart =
                        Clock::now() - std::chrono::milliseconds(static_cast<int64_t>(
                                           static_cast<uint64_t>(pConn->nBodySent) * 1000 /
                                           resp.m_nBytesPerSecond));
            } else {
                nNow = std::min(nNow, kTrickleBytes);
                if (!SendAll(pConn, p, nNow)) return false;
                p += nNow;
                n -= nNow;
                pConn->nBodySent += static_cast<int64_t>(nNow);
                if (!Pause(kTrickleMs)) return false;
                continue;
            }
        }
        if (!SendAll(pConn, p, nNow)) return false;
        p += nNow;
        n -= nNow;
        pConn->nBodySent += static_cast<int64_t>(nNow);
        if (resp.m_nWriteDelayMs > 0 && !Pause(resp.m_nWriteDelayMs)) return false;
        // Sleeps until the total sent is due, not for a fixed time per piece, so delays in sending
        // do not add up: at 100000 bytes per second, 5000 bytes are due 50 ms after tBodyStart.
        if (resp.m_nBytesPerSecond > 0) {
            auto tDue =
                pConn->tBodyStart +
                std::chrono::milliseconds(static_cast<int64_t>(
                    static_cast<uint64_t>(pConn->nBodySent) * 1000 / resp.m_nBytesPerSecond));
            auto tNow = Clock::now();
            if (tDue > tNow &&
                !Pause(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(tDue - tNow).count()))) {
                return false;
            }
        }
    }
    // The false return unwinds through the writers like a send error; bDropped tells Serve that
    // the cut was scripted.
    if (bDrop) {
        pConn->bDropped = true;
        return false;
    }
    return true;
}

bool CScriptedHttpServer::WriteBody(SConn* pConn, const SHttpResponse& resp, uint64_t nFirst,
                                    uint64_t nLen) {
    // One block is reused for the whole body, so memory stays at 64 KiB whatever the size: 100000
    // bytes go out as 65536 and then 34464.
    std::string strBlock(
        static_cast<size_t>(std::min<uint64_t>(kIoBlock, std::max<uint64_t>(nLen, 1))), '\0');
    uint64_t nDone = 0;
    while (nDone < nLen) {
        size_t nNow = static_cast<size_t>(std::min<uint64_t>(strBlock.size(), nLen - nDone));
        resp.m_body.Read(nFirst + nDone, strBlock.data(), nNow);
        if (!SendPaced(pConn, resp, strBlock.data(), nNow)) return false;
        nDone += nNow;
    }
    return true;
}

bool CScriptedHttpServer::WriteChunked(SConn* pConn, const SHttpResponse& resp, uint64_t nFirst,
                                       uint64_t nLen) {
    auto SendLine = [&](const std::string& strLine) {
        // Splitting makes the client meet a size line in two reads: "1000" with its CR LF is sent
        // as "100", then "0" and the CR LF after the delay.
        if (!resp.m_bSplitSizeLines || strLine.size() < 2)
            return SendAll(pConn, strLine.data(), strLine.size());
        size_t nHalf = strLine.size() / 2;
        return SendAll(pConn, strLine.data(), nHalf) && Pause(resp.m_nSplitDelayMs) &&
               SendAll(pConn, strLine.data() + nHalf, strLine.size() - nHalf);
    };
    uint64_t nOff = 0;
    size_t i = 0;
    while (nOff < nLen) {
        // The sizes are used in turn and the last chunk is cut to fit: {3, 5} over 10 bytes gives
        // 3, 5 and 2. A size of 0 is raised to 1, because a zero chunk would end the body early.
        uint64_t nSize = resp.m_vecChunkSizes.empty()
                             ? 4096
                             : resp.m_vecChunkSizes[i % resp.m_vecChunkSizes.size()];
        nSize = std::min<uint64_t>(std::max<uint64_t>(nSize, 1), nLen - nOff);
        // Only the first chunk can get the bad size line; its data still follows at the real size.
        std::string strLine = (i == 0 && !resp.m_strBadSizeLine.empty())
                                  ? resp.m_strBadSizeLine
                                  : Hex(nSize) + resp.m_strChunkExt;
        if (!SendLine(strLine + "\r\n")) return false;
        // Only the payload goes through SendPaced, so size lines and chunk ends count neither
        // towards the throttle nor towards the drop limit.
        if (!WriteBody(pConn, resp, nFirst + nOff, nSize)) return false;
        if (!SendAll(pConn, "\r\n", 2)) return false;
        nOff += nSize;
        ++i;
    }
    if (!SendLine("0" + resp.m_strChunkExt + "\r\n")) return false;
    // The added CR LF is the empty line that ends the body, so trailer lines must bring their own
    // CR LF.
    std::string strEnd = resp.m_strTrailer + "\r\n";
    return SendAll(pConn, strEnd.data(), strEnd.size());
}

// Tries the exact path before the path without its query, and within each the request's method
// before "*". Each hit moves one step along the route's list and the last answer repeats: with two
// answers, hits get 0, 1, 1 and so on.
bool CScriptedHttpServer::PickResponse(const SLoggedRequest& req, SHttpResponse* pResp) {
    std::string strNoQuery = req.m_strPath.substr(0, req.m_strPath.find('?'));
    const std::string vecKeys[] = {req.m_strMethod + " " + req.m_strPath, "* " + req.m_strPath,
                                   req.m_strMethod + " " + strNoQuery, "* " + strNoQuery};
    std::lock_guard<std::mutex> lock(m_mtx);
    for (const std::string& strKey : vecKeys) {
        auto it = m_mapRoutes.find(strKey);
        if (it == m_mapRoutes.end() || it->second.vecResp.empty()) continue;
        SRoute& r = it->second;
        *pResp = r.vecResp[std::min(r.nHits, r.vecResp.size() - 1)];
        ++r.nHits;
        return true;
    }
    *pResp = SHttpResponse::Status(404, "no such route\n");
    return false;
}

// *pbKeep becomes true only after the whole response went out, so every early return makes Serve
// close the connection.
bool CScriptedHttpServer::Respond(SConn* pConn, const SLoggedRequest& req,
                                  const SHttpResponse& resp, bool* pbKeep) {
    *pbKeep = false;
    if (resp.m_bSilent) {
        // Hold the connection without a word until the peer leaves or the server stops.
        auto tEnd = Clock::now() + std::chrono::milliseconds(kSilentHoldMs);
        char buf[4096];
        while (!m_bStopping && Clock::now() < tEnd) {
            pollfd pfd[2] = {{pConn->fd, POLLIN, 0}, {m_fdWake[0], POLLIN, 0}};
            if (::poll(pfd, 2, 500) <= 0) continue;
            if (pfd[1].revents != 0) break;
            // What arrives is thrown away; reading is needed to notice the peer leaving, which
            // shows as a result of 0.
            ssize_t n = ::recv(pConn->fd, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        return false;
    }
    if (!Pause(resp.m_nDelayBeforeHeadMs)) return false;

    int nStatus = resp.m_nStatus;
    uint64_t nTotal = resp.m_body.Size();
    uint64_t nFirst = 0, nLen = nTotal;
    std::string strContentRange;
    // These cases send a head only. The length is still worked out, so HEAD gets the
    // Content-Length that GET would get.
    bool bNoBody = resp.m_bNoBody || req.m_strMethod == "HEAD" || nStatus / 100 == 1 ||
                   nStatus == 204 || nStatus == 304;
    // Only a scripted 200 turns into 206 or 416. For "bytes=10-19" of 100, nFirst is 10, nLen is
    // 10 and the header says 10-19/100. A range ParseRange rejects leaves the full 200.
    if (nStatus == 200 && resp.m_eRange == ERangeMode::Honour && req.HasHeader("Range")) {
        uint64_t a = 0, b = 0;
        bool bUnsatisfiable = false;
        if (ParseRange(req.Header("Range"), nTotal, &a, &b, &bUnsatisfiable)) {
            if (bUnsatisfiable) {
                nStatus = 416;
                nLen = 0;
                strContentRange = "Content-Range: bytes */" + std::to_string(nTotal);
            } else {
                nStatus = 206;
                nFirst = a;
                nLen = b - a + 1;
                strContentRange = "Content-Range: bytes " + std::to_string(a) + "-" +
                                  std::to_string(b) + "/" + std::to_string(nTotal);
            }
        }
    }

    std::string strConn = LowerAscii(req.Header("Connection"));
    // HTTP/1.0 closes unless the client asks for keep-alive; other versions stay open unless it
    // asks for close.
    bool bKeep = req.m_strVersion == "HTTP/1.0" ? strConn.find("keep-alive") != std::string::npos
                                                : strConn.find("close") == std::string::npos;
    EBodyFraming eFraming = nStatus == 416 ? EBodyFraming::Sized : resp.m_eFraming;
    // A close-delimited body has no other end mark than the close itself, so the connection cannot
    // be kept.
    if (resp.m_bClose || eFraming == EBodyFraming::CloseDelimited) bKeep = false;

    std::string strHead = resp.m_strRawHead;
    if (strHead.empty()) {
        // A scripted reason belongs to the scripted status, so it is passed over when range
        // handling changed the status.
        strHead = "HTTP/1.1 " + std::to_string(nStatus) + " " +
                  (resp.m_strReason.empty() || nStatus != resp.m_nStatus ? ReasonFor(nStatus)
                                                                         : resp.m_strReason) +
                  "\r\n";
        if (eFraming == EBodyFraming::Sized)
            strHead += "Content-Length: " + std::to_string(nLen) + "\r\n";
        if (eFraming == EBodyFraming::Chunked) strHead += "Transfer-Encoding: chunked\r\n";
        if (!strContentRange.empty()) strHead += strContentRange + "\r\n";
        if (resp.m_eRange == ERangeMode::Honour) strHead += "Accept-Ranges: bytes\r\n";
        for (const std::string& h : resp.m_vecHeaders) strHead += h + "\r\n";
        // Adds whole filler lines until the wanted size is reached or passed: for 1000 bytes, ten
        // lines of 94 and one of 95 make 1035.
        for (size_t nFill = 0, i = 0; nFill < resp.m_nOverlongHeadBytes; ++i) {
            std::string strLine =
                "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
            nFill += strLine.size();
            strHead += strLine;
        }
        strHead += bKeep ? (req.m_strVersion == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "")
                         : "Connection: close\r\n";
        strHead += "\r\n";
    }

    if (resp.m_nHeadPieceBytes > 0) {
        for (size_t nOff = 0; nOff < strHead.size(); nOff += resp.m_nHeadPieceBytes) {
            if (nOff > 0 && !Pause(resp.m_nHeadPieceDelayMs)) return false;
            if (!SendAll(pConn, strHead.data() + nOff,
                         std::min(resp.m_nHeadPieceBytes, strHead.size() - nOff))) {
                return false;
            }
        }
    } else if (!SendAll(pConn, strHead.data(), strHead.size())) {
        return false;
    }

    if (!bNoBody && nStatus != 416) {
        if (resp.m_fnHoldBodyUntil) {
            while (!resp.m_fnHoldBodyUntil())
                if (!Pause(kHoldPollMs)) return false;
        }
        pConn->nBodySent = 0;
        pConn->bTrickling = static_cast<bool>(resp.m_fnTrickleUntil);
        pConn->nLimit = resp.m_nDropAfterBodyBytes;
        pConn->tBodyStart = Clock::now();
        // Handled before any body write, because WriteChunked would otherwise send its first size
        // line, and an empty sized body would never reach the limit check in SendPaced.
        if (pConn->nLimit == 0) {
            pConn->bDropped = true;
            return false;
        }
        bool bOk = eFraming == EBodyFraming::Chunked ? WriteChunked(pConn, resp, nFirst, nLen)
                                                     : WriteBody(pConn, resp, nFirst, nLen);
        if (!bOk) return false;
    }
    *pbKeep = bKeep;
    return true;
}

void CScriptedHttpServer::Serve(SConn* pConn) {
    std::string strBuf;
    size_t nOnConn = 0;
    bool bResetOnDrop = false;
    auto ReadMore = [&](int nTimeoutMs) -> bool {
        // The deadline is fixed on entry, so wake-ups that bring no data do not extend it.
        auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
        char buf[16384];
        while (!m_bStopping) {
            int nLeft = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count());
            if (nLeft <= 0) return false;
            pollfd pfd[2] = {{pConn->fd, POLLIN, 0}, {m_fdWake[0], POLLIN, 0}};
            if (::poll(pfd, 2, nLeft) <= 0) continue;
            if (pfd[1].revents != 0) return false;
            ssize_t n = ::recv(pConn->fd, buf, sizeof(buf), 0);
            if (n > 0) {
                strBuf.append(buf, static_cast<size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        }
        return false;
    };

    while (!m_bStopping) {
        size_t nEnd;
        bool bGot = true;
        // strBuf may already hold the next request from the previous read, so it is searched
        // before more is read. A head that grows past kMaxHeadBytes without its empty line ends
        // the connection.
        while ((nEnd = strBuf.find("\r\n\r\n")) == std::string::npos) {
            if (strBuf.size() > kMaxHeadBytes || !ReadMore(kIdleTimeoutMs)) {
                bGot = false;
                break;
            }
        }
        if (!bGot) break;

        SLoggedRequest req;
        std::string strHead = strBuf.substr(0, nEnd + 4);
        size_t nLineEnd = strHead.find("\r\n");
        std::string strLine = strHead.substr(0, nLineEnd);
        // Cutting at the first and the last space keeps spaces inside the target: "GET /a b
        // HTTP/1.1" gives "/a b". A line with fewer than two spaces ends the connection
        // unanswered.
        size_t s1 = strLine.find(' '), s2 = strLine.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) break;
        req.m_strMethod = strLine.substr(0, s1);
        req.m_strTarget = strLine.substr(s1 + 1, s2 - s1 - 1);
        req.m_strVersion = strLine.substr(s2 + 1);
        req.m_strPath = req.m_strTarget;
        size_t nScheme = req.m_strPath.find("://");
        if (nScheme != std::string::npos && req.m_strPath[0] != '/') {
            size_t nSlash = req.m_strPath.find('/', nScheme + 3);
            req.m_strPath = nSlash == std::string::npos ? "/" : req.m_strPath.substr(nSlash);
        }
        // nEnd is where the last header's own CR LF begins, so the bound nEnd + 2 includes that
        // header and leaves out the empty line. A head without headers skips the loop.
        for (size_t nPos = nLineEnd + 2; nPos < nEnd + 2;) {
            size_t nNext = strHead.find("\r\n", nPos);
            std::string strH = strHead.substr(nPos, nNext - nPos);
            nPos = nNext + 2;
            size_t nColon = strH.find(':');
            if (nColon == std::string::npos) continue;
            req.m_vecHeaders.emplace_back(Trim(strH.substr(0, nColon)),
                                          Trim(strH.substr(nColon + 1)));
        }
        strBuf.erase(0, nEnd + 4);
        uint64_t nBody = 0;
        if (req.HasHeader("Content-Length") &&
            (!ParseU64(req.Header("Content-Length"), &nBody) || nBody > kMaxRequestBody)) {
            break;
        }
        while (strBuf.size() < nBody) {
            if (!ReadMore(kIdleTimeoutMs)) break;
        }
        if (strBuf.size() < nBody) break;
        req.m_strBody = strBuf.substr(0, static_cast<size_t>(nBody));
        strBuf.erase(0, static_cast<size_t>(nBody));
        req.m_strRaw = strHead + req.m_strBody;
        req.m_nConnection = pConn->nIndex;
        req.m_nOnConnection = ++nOnConn;

        SHttpResponse resp;
        PickResponse(req, &resp);
        {
            // The request is logged before any answer byte is sent, so a test that has its
            // response already finds the request in the log.
            std::lock_guard<std::mutex> lock(m_mtx);
            m_vecLog.push_back(req);
        }
        m_cvLog.notify_all();
        bool bKeep = false;
        Respond(pConn, req, resp, &bKeep);
        bResetOnDrop = pConn->bDropped && resp.m_bResetOnDrop;
        if (!bKeep) break;
    }

    std::unique_lock<std::mutex> lock(m_mtx);
    if (pConn->fd < 0) return;
    // Lingering with a zero timeout makes close send a reset instead of an orderly end, which the
    // script can ask for after a cut.
    if (bResetOnDrop) {
        linger lg{1, 0};
        ::setsockopt(pConn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (!m_bStopping) {
        // FIN first and drain what the peer still sends, so that unread request bytes do not
        // turn the close into a reset that could destroy the response in flight.
        ::shutdown(pConn->fd, SHUT_WR);
        // The lock is released while draining so that other connections and Stop can go on. The
        // descriptor stays valid, as only this thread closes it.
        int fd = pConn->fd;
        lock.unlock();
        auto tEnd = Clock::now() + std::chrono::milliseconds(kLingerAfterCloseMs);
        char buf[4096];
        while (!m_bStopping && Clock::now() < tEnd) {
            pollfd pfd[2] = {{fd, POLLIN, 0}, {m_fdWake[0], POLLIN, 0}};
            if (::poll(pfd, 2, 100) <= 0) continue;
            if (pfd[1].revents != 0) break;
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        // Closing and setting fd to -1 must happen under one lock, because Stop tests fd and shuts
        // it down under the same mutex.
        lock.lock();
    }
    ::close(pConn->fd);
    pConn->fd = -1;
}

}  // namespace qvtest
