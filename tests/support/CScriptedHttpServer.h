#pragma once
// An HTTP/1.1 server on 127.0.0.1 that answers from a route table, for tests that need behaviour
// no stock server has: split heads, odd chunked bodies, redirect loops, dropped connections,
// silent peers, throttling. Every request is logged byte for byte.
//
// Threads: one accepting thread and one thread per connection, all owned by the server. Every
// public method may be called from any thread. Everything is bounded: head and request body
// sizes, live connections, idle time on a connection, and Stop() interrupts every wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qvtest {

// A response body: given bytes, or a seeded pattern (BodyPattern.h) generated while sending.
struct SHttpBody {
    std::shared_ptr<const std::string> m_pBytes;
    bool m_bPattern = false;
    uint64_t m_nPatternSeed = 0;
    uint64_t m_nPatternSize = 0;

    static SHttpBody Bytes(std::string strBytes);
    static SHttpBody Pattern(uint64_t nSeed, uint64_t nSize);
    uint64_t Size() const;
    // Copies bytes [nOffset, nOffset + nLen) of the body into p; the range must lie inside it.
    void Read(uint64_t nOffset, char* p, size_t nLen) const;
};

enum class EBodyFraming {
    Sized,           // Content-Length
    Chunked,         // Transfer-Encoding: chunked
    CloseDelimited,  // no length; the body ends when the server closes
};

enum class ERangeMode {
    Honour,  // single "bytes=N-", "bytes=N-M", "bytes=-S": 206 + Content-Range, 416 past the end
    Ignore,  // always the whole body with the route's status
};

// What one request on a route gets.
struct SHttpResponse {
    int m_nStatus = 200;
    std::string m_strReason;                // empty: the usual phrase for the status
    std::vector<std::string> m_vecHeaders;  // extra "Name: value" lines, written as given
    SHttpBody m_body;
    EBodyFraming m_eFraming = EBodyFraming::Sized;
    ERangeMode m_eRange = ERangeMode::Honour;

    // Chunked bodies.
    std::vector<size_t> m_vecChunkSizes;  // cycled; empty: 4096
    std::string m_strChunkExt;            // after every size, e.g. ";name=value"
    bool m_bSplitSizeLines = false;       // each size line in two writes, m_nSplitDelayMs apart
    int m_nSplitDelayMs = 20;
    std::string m_strBadSizeLine;  // replaces the first size line (CRLF added)
    std::string m_strTrailer;      // trailer lines, each ending in CRLF

    // The head.
    std::string m_strRawHead;         // sent instead of the built head; must end in CRLF CRLF
    size_t m_nHeadPieceBytes = 0;     // >0: the head in pieces of this size ...
    int m_nHeadPieceDelayMs = 0;      // ... this far apart
    size_t m_nOverlongHeadBytes = 0;  // filler header lines adding about this many bytes
    int m_nDelayBeforeHeadMs = 0;

    // Faults.
    bool m_bSilent = false;              // read the request, never answer, keep the connection
    int64_t m_nDropAfterBodyBytes = -1;  // close after this many body bytes (payload bytes)
    bool m_bResetOnDrop = false;         // drop with a TCP reset instead of a FIN
    bool m_bNoBody = false;              // head only, whatever the framing says (e.g. 304)

    // Pacing.
    size_t m_nWriteBytes = 16384;    // largest single write
    int m_nWriteDelayMs = 0;         // pause after every write of the body
    uint64_t m_nBytesPerSecond = 0;  // throttle the body; 0: as fast as possible
    bool m_bClose = false;           // "Connection: close" and close after this response
    // Until this holds, the body only trickles (kTrickleBytes every kTrickleMs, so that no
    // receive timeout of the client fires); the throttle counts from then. For a test that needs
    // a download still running when some other state is reached. Asked from the connection's
    // thread before every write.
    std::function<bool()> m_fnTrickleUntil;
    // Until this holds, nothing of the body is sent (asked every few milliseconds from the
    // connection's thread): for a test that must see the head arrive alone.
    std::function<bool()> m_fnHoldBodyUntil;

    // A 200 with the given body, sized and range-capable.
    static SHttpResponse Ok(SHttpBody body);
    // A chunked 200 with the given chunk sizes (cycled).
    static SHttpResponse Chunked(SHttpBody body, std::vector<size_t> vecChunkSizes);
    // Any status with a small text body and extra header lines.
    static SHttpResponse Status(int nStatus, std::string strBody,
                                std::vector<std::string> vecHeaders = {});
    // 301/302/303/307/308 to strLocation (relative or absolute, written as given).
    static SHttpResponse Redirect(int nStatus, std::string strLocation);
};

// One request as the server received it.
struct SLoggedRequest {
    std::string m_strRaw;  // head and body exactly as read
    std::string m_strMethod;
    std::string m_strTarget;  // as in the request line
    std::string m_strPath;    // the target's path: scheme and authority dropped
    std::string m_strVersion;
    std::vector<std::pair<std::string, std::string>> m_vecHeaders;
    std::string m_strBody;
    size_t m_nConnection = 0;    // 1-based number of the connection it came on
    size_t m_nOnConnection = 0;  // 1-based index of the request on that connection

    // Value of the first header named strName (case-insensitive), "" when absent.
    std::string Header(const std::string& strName) const;
    bool HasHeader(const std::string& strName) const;
};

class CScriptedHttpServer {
public:
    CScriptedHttpServer();
    // Stops the server.
    ~CScriptedHttpServer();
    CScriptedHttpServer(const CScriptedHttpServer&) = delete;
    CScriptedHttpServer& operator=(const CScriptedHttpServer&) = delete;

    // Listens on 127.0.0.1 on a free port. False when it cannot.
    bool Start();
    // Closes the listener and every live connection, and joins all threads. Returns promptly
    // (every wait of the server is interruptible). Safe to call twice.
    void Stop();

    uint16_t Port() const { return m_nPort; }
    // "http://127.0.0.1:<port>" + strPath.
    std::string Url(const std::string& strPath) const;

    // Serves resp for requests on strPath with any method. strPath may carry a query; a request
    // with a query falls back to the route without it. Unknown paths get 404.
    void SetRoute(const std::string& strPath, SHttpResponse resp);
    // Only for requests with this method (taken before an any-method route).
    void SetRoute(const std::string& strMethod, const std::string& strPath, SHttpResponse resp);
    // The n-th request on the route gets vecResp[n] (0-based); later ones the last entry.
    void SetRouteSequence(const std::string& strPath, std::vector<SHttpResponse> vecResp);

    // Copy of the log, in arrival order.
    std::vector<SLoggedRequest> Requests() const;
    // Waits up to nTimeoutMs for at least nCount logged requests.
    bool WaitForRequests(size_t nCount, int nTimeoutMs) const;
    // Requests served on strPath so far (by route key).
    size_t HitCount(const std::string& strPath) const;
    // Connections accepted so far.
    size_t ConnectionCount() const { return m_nConnections.load(); }
    void ClearLog();

    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxRequestBody = 1024 * 1024;
    static constexpr size_t kMaxLiveConnections = 128;
    static constexpr int kIdleTimeoutMs = 30000;
    static constexpr size_t kTrickleBytes = 1024;
    static constexpr int kTrickleMs = 100;

private:
    struct SRoute {
        std::vector<SHttpResponse> vecResp;
        size_t nHits = 0;
    };
    struct SConn;

    void AcceptLoop();
    void Serve(SConn* pConn);
    bool PickResponse(const SLoggedRequest& req, SHttpResponse* pResp);
    bool Respond(SConn* pConn, const SLoggedRequest& req, const SHttpResponse& resp, bool* pbKeep);
    bool WriteBody(SConn* pConn, const SHttpResponse& resp, uint64_t nFirst, uint64_t nLen);
    bool WriteChunked(SConn* pConn, const SHttpResponse& resp, uint64_t nFirst, uint64_t nLen);
    // Sends all of p; false on stop, error or peer gone.
    bool SendAll(SConn* pConn, const char* p, size_t n);
    // Sends body payload with pacing; counts toward the drop limit. False when the connection
    // ended.
    bool SendPaced(SConn* pConn, const SHttpResponse& resp, const char* p, size_t n);
    // Sleeps up to nMs; false when the server is stopping.
    bool Pause(int nMs);
    void ReapFinished(bool bAll);

    std::atomic<bool> m_bStopping{false};
    int m_fdListen = -1;
    int m_fdWake[2] = {-1, -1};
    uint16_t m_nPort = 0;
    std::thread m_thAccept;
    std::atomic<size_t> m_nConnections{0};

    mutable std::mutex m_mtx;
    mutable std::condition_variable m_cvLog;
    std::map<std::string, SRoute> m_mapRoutes;  // key "METHOD path" or "* path"
    std::vector<SLoggedRequest> m_vecLog;
    std::vector<std::unique_ptr<SConn>> m_vecConns;
};

}  // namespace qvtest
