/*
 * Speaks HTTP/1 over a plain loopback socket and reports what the server sent, including broken or
 * cut-off replies. Connect opens a non-blocking socket, Send writes the caller's bytes as they
 * are, and ReadResponse splits head and body out of m_strBuf, which ReadSome fills. Bytes after a
 * complete response stay in that buffer for the next read on the same connection. Exchange does
 * one request on a connection of its own.
 */
#include "support/CRawHttpClient.h"

#include <cerrno>
#include <charconv>
#include <chrono>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

namespace {

int64_t NowMs() {
    // The steady clock is not moved by changes to the system time, so deadlines hold.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string SRawHttpResponse::Header(const std::string& strName) const {
    std::string strLower = Lower(strName);
    for (const auto& kv : m_vecHeaders) {
        // The first header with the name wins. An absent header and one with an empty value both
        // give "".
        if (Lower(kv.first) == strLower) return kv.second;
    }
    return "";
}

// Returns 1 when the body is complete, 0 when more bytes are needed and -1 when it is malformed.
// The outputs are written only on 1, and each call decodes from nStart again, so a caller can
// retry with a longer buffer. "4\r\nWiki\r\n0\r\n\r\n" gives "Wiki" and an end of 14.
int DecodeChunked(const std::string& strIn, size_t nStart, std::string* pstrOut, size_t* pnEnd) {
    std::string strOut;
    size_t nPos = nStart;
    for (;;) {
        size_t nEol = strIn.find("\r\n", nPos);
        // A size line still without an end after more than 1024 bytes counts as malformed rather
        // than unfinished.
        if (nEol == std::string::npos) return strIn.size() - nPos > 1024 ? -1 : 0;
        size_t nDigits = nPos;
        while (nDigits < nEol && IsHex(strIn[nDigits])) ++nDigits;
        // Fifteen hex digits are at most 60 bits, so the sums with nSize below cannot overflow.
        if (nDigits == nPos || nDigits - nPos > 15) return -1;
        // After the digits only whitespace or an extension may follow.
        if (nDigits < nEol && strIn[nDigits] != ';' && strIn[nDigits] != ' ' &&
            strIn[nDigits] != '\t')
            return -1;
        uint64_t nSize = 0;
        std::from_chars(strIn.data() + nPos, strIn.data() + nDigits, nSize, 16);
        nPos = nEol + 2;
        if (nSize == 0) {
            // Trailer lines up to the empty line.
            for (;;) {
                size_t nLineEnd = strIn.find("\r\n", nPos);
                if (nLineEnd == std::string::npos) return 0;
                bool bEmpty = nLineEnd == nPos;
                nPos = nLineEnd + 2;
                if (bEmpty) break;
            }
            *pstrOut = std::move(strOut);
            *pnEnd = nPos;
            return 1;
        }
        // The 2 is for the line break that closes the chunk's data; it must have arrived as well
        // before the chunk is taken.
        if (strIn.size() < nPos + nSize + 2) return 0;
        if (strIn.compare(nPos + nSize, 2, "\r\n") != 0) return -1;
        strOut.append(strIn, nPos, nSize);
        nPos += nSize + 2;
    }
}

CRawHttpClient::~CRawHttpClient() {
    Close();
}

void CRawHttpClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Leftover bytes of this connection must not be read as the start of the next one's reply.
    m_strBuf.clear();
}

bool CRawHttpClient::Connect(uint16_t nPort, int nTimeoutMs) {
    Close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(nPort);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    if (errno != EINPROGRESS) {
        Close();
        return false;
    }
    pollfd pfd = {m_fd, POLLOUT, 0};
    int nErr = 0;
    socklen_t nLen = sizeof(nErr);
    // A failed connect also makes the socket writable, so SO_ERROR decides whether it worked.
    if (::poll(&pfd, 1, nTimeoutMs) != 1 ||
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &nErr, &nLen) != 0 || nErr != 0) {
        Close();
        return false;
    }
    return true;
}

bool CRawHttpClient::Send(const std::string& strBytes, int nTimeoutMs) {
    // One deadline covers the whole text, however many partial sends it takes.
    int64_t nDeadline = NowMs() + nTimeoutMs;
    size_t nOff = 0;
    while (m_fd >= 0 && nOff < strBytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an error return here; otherwise SIGPIPE could end the
        // test process.
        ssize_t w = ::send(m_fd, strBytes.data() + nOff, strBytes.size() - nOff, MSG_NOSIGNAL);
        if (w > 0) {
            nOff += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        int64_t nLeft = nDeadline - NowMs();
        if (nLeft <= 0) return false;
        pollfd pfd = {m_fd, POLLOUT, 0};
        ::poll(&pfd, 1, static_cast<int>(nLeft));
    }
    return m_fd >= 0;
}

// Returns 1 after adding bytes to m_strBuf, 0 when the connection is closed or fails and -1 at the
// deadline. recv comes before the deadline check, so bytes already waiting are taken even when
// time is up.
int CRawHttpClient::ReadSome(int64_t nDeadlineMs) {
    char buf[65536];
    for (;;) {
        if (m_fd < 0) return 0;
        ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
        if (n > 0) {
            m_strBuf.append(buf, static_cast<size_t>(n));
            return 1;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return 0;
        int64_t nLeft = nDeadlineMs - NowMs();
        if (nLeft <= 0) return -1;
        pollfd pfd = {m_fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(nLeft));
    }
}

SRawHttpResponse CRawHttpClient::ReadResponse(int nTimeoutMs, bool bHeadRequest) {
    SRawHttpResponse r;
    int64_t nDeadline = NowMs() + nTimeoutMs;
    // Notes in r why reading stopped, so the early returns below need not set it.
    auto More = [&]() {
        int n = ReadSome(nDeadline);
        if (n == 0) r.m_bClosed = true;
        if (n < 0) r.m_bTimedOut = true;
        return n > 0;
    };
    size_t nEnd;
    while ((nEnd = m_strBuf.find("\r\n\r\n")) == std::string::npos) {
        // An unfinished head stays in m_strBuf and r carries only the reason.
        if (!More()) return r;
    }
    r.m_strHead = m_strBuf.substr(0, nEnd + 4);
    size_t nLineEnd = r.m_strHead.find("\r\n");
    std::string strStatus = r.m_strHead.substr(0, nLineEnd);
    size_t nSp = strStatus.find(' ');
    if (nSp != std::string::npos) {
        // Parsing stops at the first non-digit: "HTTP/1.1 206 Partial Content" gives 206.
        std::from_chars(strStatus.data() + nSp + 1, strStatus.data() + strStatus.size(),
                        r.m_nStatus);
    }
    // nEnd is where the last header line ends, so the position after that line is nEnd + 2 and
    // stops the loop. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" nEnd is 21, the header starts at 17 and
    // the loop stops at 23.
    for (size_t nPos = nLineEnd + 2; nPos < nEnd + 2;) {
        size_t nNext = r.m_strHead.find("\r\n", nPos);
        std::string strH = r.m_strHead.substr(nPos, nNext - nPos);
        nPos = nNext + 2;
        size_t nColon = strH.find(':');
        if (nColon != std::string::npos)
            r.m_vecHeaders.emplace_back(Trim(strH.substr(0, nColon)),
                                        Trim(strH.substr(nColon + 1)));
    }
    m_strBuf.erase(0, nEnd + 4);

    // These replies have no body whatever their headers say. A 1xx reply is returned by itself;
    // the final one takes another call.
    if (bHeadRequest || r.m_nStatus / 100 == 1 || r.m_nStatus == 204 || r.m_nStatus == 304) {
        r.m_bComplete = true;
        return r;
    }
    // Tested before Content-Length, so chunked framing wins when both are present.
    if (Lower(r.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            size_t nBodyEnd = 0;
            int d = DecodeChunked(m_strBuf, 0, &r.m_strBody, &nBodyEnd);
            if (d < 0) {
                r.m_strError = "bad chunk size";
                return r;
            }
            if (d > 0) {
                m_strBuf.erase(0, nBodyEnd);
                r.m_bComplete = true;
                return r;
            }
            if (!More()) {
                // A cut-off chunked body is not handed out in part; its raw bytes stay in
                // m_strBuf.
                r.m_strBody.clear();
                return r;
            }
        }
    }
    std::string strLen = r.Header("Content-Length");
    if (!strLen.empty()) {
        uint64_t nLen = 0;
        auto res = std::from_chars(strLen.data(), strLen.data() + strLen.size(), nLen);
        // The whole value must be digits: "12abc" parses as 12 but leaves the end pointer short
        // and is refused.
        if (res.ec != std::errc() || res.ptr != strLen.data() + strLen.size()) {
            r.m_strError = "bad Content-Length";
            return r;
        }
        while (m_strBuf.size() < nLen) {
            if (!More()) {
                // Here the partial body is handed out, with m_bComplete left unset.
                r.m_strBody = m_strBuf;
                m_strBuf.clear();
                return r;
            }
        }
        r.m_strBody = m_strBuf.substr(0, static_cast<size_t>(nLen));
        m_strBuf.erase(0, static_cast<size_t>(nLen));
        r.m_bComplete = true;
        return r;
    }
    // No length: the body runs to the close.
    while (More()) {
    }
    r.m_strBody = m_strBuf;
    m_strBuf.clear();
    // Only a close marks the end of such a body; after a timeout it holds what had come and counts
    // as incomplete.
    r.m_bComplete = r.m_bClosed;
    return r;
}

// Returns raw bytes, starting with those already buffered, and also what arrived before a timeout.
std::string CRawHttpClient::ReadUntilClose(int nTimeoutMs, bool* pbTimedOut) {
    int64_t nDeadline = NowMs() + nTimeoutMs;
    int n;
    while ((n = ReadSome(nDeadline)) > 0) {
    }
    if (pbTimedOut) *pbTimedOut = n < 0;
    std::string s;
    s.swap(m_strBuf);
    return s;
}

SRawHttpResponse CRawHttpClient::Exchange(uint16_t nPort, const std::string& strRequest,
                                          int nTimeoutMs) {
    CRawHttpClient c;
    SRawHttpResponse r;
    if (!c.Connect(nPort, nTimeoutMs) || !c.Send(strRequest, nTimeoutMs)) {
        r.m_strError = "connect or send failed";
        return r;
    }
    // The time limit applies anew to connecting, sending and reading. A reply to HEAD may announce
    // a length without sending a body, so the method is taken from the request text.
    return c.ReadResponse(nTimeoutMs, strRequest.compare(0, 5, "HEAD ") == 0);
}

}  // namespace qvtest
