#pragma once
// A blocking HTTP client for fixture self-tests: sends the exact bytes it is given and reads
// what comes back, with a deadline on every call. Its parsing is its own on purpose, so that a
// misreading shared with the engines' parsers is not hidden.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

struct SRawHttpResponse {
    bool m_bComplete = false;  // a whole response (head and framed body) was read
    bool m_bTimedOut = false;  // the deadline passed first
    bool m_bClosed = false;    // the peer closed (or reset) the connection
    std::string m_strError;    // framing error ("bad chunk size", ...), else ""
    int m_nStatus = 0;
    std::string m_strHead;  // the head as received, through the empty line
    std::vector<std::pair<std::string, std::string>> m_vecHeaders;
    std::string m_strBody;  // decoded body (chunk framing removed)

    // Value of the first header named strName (case-insensitive), "" when absent.
    std::string Header(const std::string& strName) const;
};

class CRawHttpClient {
public:
    CRawHttpClient() = default;
    ~CRawHttpClient();
    CRawHttpClient(const CRawHttpClient&) = delete;
    CRawHttpClient& operator=(const CRawHttpClient&) = delete;

    // Connects to 127.0.0.1:nPort.
    bool Connect(uint16_t nPort, int nTimeoutMs = 5000);
    bool Send(const std::string& strBytes, int nTimeoutMs = 5000);
    // Reads one response. bHeadRequest: the request was HEAD, so no body follows the head.
    SRawHttpResponse ReadResponse(int nTimeoutMs = 5000, bool bHeadRequest = false);
    // Reads until the peer closes or the deadline; *pbTimedOut says which.
    std::string ReadUntilClose(int nTimeoutMs, bool* pbTimedOut = nullptr);
    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    // Connect, send strRequest, read one response.
    static SRawHttpResponse Exchange(uint16_t nPort, const std::string& strRequest,
                                     int nTimeoutMs = 5000);

private:
    // Appends what arrives before the deadline: 1 data, 0 closed, -1 timed out.
    int ReadSome(int64_t nDeadlineMs);

    int m_fd = -1;
    std::string m_strBuf;  // received, not yet consumed
};

// 1: a whole chunked body starts at strIn[nStart] (decoded into *pstrOut, *pnEnd past its end);
// 0: more bytes are needed; -1: malformed.
int DecodeChunked(const std::string& strIn, size_t nStart, std::string* pstrOut, size_t* pnEnd);

}  // namespace qvtest
