// An FTP server's replies and data through the command and data states of
// Fetchery's FTP connection, over real loopback sockets: the connection logs
// in, asks for the size, takes pieces from a stand-in task, opens passive data
// connections and reads the file, every completion coming back as event 201,
// 203 or 204 exactly as the process thread gets it. The fuzzer's server ends
// send the replies and the data in writes of sizes the input chooses.
// Whatever the bytes, the connection ends with one code and leaves no
// operation pending; a piece handed in holds exactly its length.
//
// Every data connection reaches the harness's data listener whatever address
// a 227 reply names (the connect below redirects it), so the data states are
// reached without the fuzzer guessing a port, and no other local service is
// ever connected to.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGConnector.h"
#include "CDGPieceData.h"
#include "DGSocketEvent.h"
#include "FuzzQuietLog.h"
#include "IDGConnTask.h"
#include "asynch/CAsynchIOService.h"
#include "ftpconnection/CDGFtpLogicConnection.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"

namespace {

constexpr unsigned kCompletionMs = 20000;

uint16_t g_usCommandPort = 0;
uint16_t g_usDataPort = 0;
// Set before a run starts: its first TCP connect is the command connection's.
std::atomic<bool> g_bCommandNext{false};

}  // namespace

// Every TCP connect of the process over IPv4: the first of a run goes to the
// command listener, every later one (a data connection) to the data listener.
extern "C" int connect(int fd, const struct sockaddr* pAddr, socklen_t len) {
    sockaddr_in to{};
    int nType = 0;
    socklen_t nTypeLen = sizeof(nType);
    if (pAddr != nullptr && pAddr->sa_family == AF_INET && len >= sizeof(to) &&
        g_usDataPort != 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &nTypeLen) == 0 &&
        nType == SOCK_STREAM) {
        std::memcpy(&to, pAddr, sizeof(to));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(g_bCommandNext.exchange(false) ? g_usCommandPort : g_usDataPort);
        pAddr = reinterpret_cast<const sockaddr*>(&to);
    }
    return static_cast<int>(::syscall(SYS_connect, fd, pAddr, len));
}

namespace {

class CStandInTask : public IDGConnTask, public IDGConnTaskFinder {
public:
    void Reset(uint32_t uiPieceSize, uint32_t uiFileSize, bool bGaps) {
        m_uiPieceSize = uiPieceSize;
        m_uiFileSize = uiFileSize;
        m_bGaps = bGaps;
        m_uiNextOffset = 0;
        m_uiHandedOut = 0;
        m_nOutstanding = 0;
    }
    IDGConnTask* FindConnTask(int32_t, uint32_t, bool) override { return this; }

    int GetPieceData(CDGLogicConnection*, CDGPieceData** ppPieceData) override {
        *ppPieceData = nullptr;
        if (m_uiNextOffset >= m_uiFileSize || m_uiHandedOut >= kMaxPieces) return CONN_STOPPED;
        const uint32_t uiLength = std::min(m_uiPieceSize, m_uiFileSize - m_uiNextOffset);
        auto* pPiece = new CDGPieceData();
        if (!pPiece->AllocateData(uiLength)) __builtin_trap();
        pPiece->m_uiBlockID = 0;
        pPiece->m_uiPieceID = m_uiHandedOut;
        pPiece->m_uiOffset = m_uiNextOffset;
        pPiece->m_uiLength = uiLength;
        pPiece->m_uiFileSize = m_uiFileSize;
        // With gaps every other piece skips one: a new data connection from
        // its offset (REST) each time.
        pPiece->m_bContinuous = m_uiHandedOut != 0 && !m_bGaps;
        m_uiNextOffset += uiLength * (m_bGaps ? 2 : 1);
        ++m_uiHandedOut;
        ++m_nOutstanding;
        *ppPieceData = pPiece;
        return 0;
    }
    void PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection*) override {
        if (pPiece->m_pDataBlock == nullptr) __builtin_trap();
        if (pPiece->m_pDataBlock->length() != pPiece->m_uiLength) __builtin_trap();
        Drop(pPiece);
    }
    void PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection*) override { Drop(pPiece); }
    void SendFileInfoComeEvent(uint32_t) override {}
    const char* GetOriginalURL() const override { return m_szURL; }
    const char* GetRefURL() const override { return ""; }

    char m_szURL[128] = {};
    int m_nOutstanding = 0;

private:
    static constexpr uint32_t kMaxPieces = 64;
    void Drop(CDGPieceData* pPiece) {
        --m_nOutstanding;
        delete pPiece;
    }

    uint32_t m_uiPieceSize = 1;
    uint32_t m_uiFileSize = 0;
    bool m_bGaps = false;
    uint32_t m_uiNextOffset = 0;
    uint32_t m_uiHandedOut = 0;
};

int Listen(uint16_t* pusPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0)
        return -1;
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *pusPort = ntohs(a.sin_port);
    return fd;
}

// Resets the connects nobody accepted, so the backlog never fills.
void ResetStrays(int nListenFd) {
    int fd;
    while ((fd = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(fd);
    }
}

struct SEngine {
    kitholm::CAsynchIOService service;
    CDGConnector connector;
    DGMessageQueue queue;
    int nPoolID = -1;
    int nCommandListenFd = -1;
    int nDataListenFd = -1;
    CStandInTask task;

    bool Start() {
        nPoolID = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", 64, sizeof(stEventElement_t), nullptr, true, true);
        queue.high_water_mark(65 * 1024);
        queue.low_water_mark(65 * 1024);
        if (nPoolID < 0 || service.Open(64) != 0 || service.Start() != 0) return false;
        if (connector.init(service, nPoolID, &queue, nullptr) != 0) return false;
        nCommandListenFd = Listen(&g_usCommandPort);
        nDataListenFd = Listen(&g_usDataPort);
        return nCommandListenFd >= 0 && nDataListenFd >= 0;
    }
};

SEngine* g_pEngine = nullptr;

// One server end: takes what the client sends, sends its share of the input
// in writes of chosen sizes, and closes with a reset.
class CServerEnd {
public:
    ~CServerEnd() { Close(); }
    // Accepts the connection whose client end is `hClient`.
    bool AcceptFor(int nListenFd, ACE_HANDLE hClient) {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (::getsockname(hClient, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
        for (int i = 0; i < 64; ++i) {
            pollfd pfd{nListenFd, POLLIN, 0};
            if (::poll(&pfd, 1, int(kCompletionMs)) != 1) return false;
            int fd = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            sockaddr_in peer{};
            len = sizeof(peer);
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            m_fd = fd;
            m_usClientPort = local.sin_port;
            if (peer.sin_port == local.sin_port) return true;
            Close();
        }
        return false;
    }
    bool IsOpenFor(ACE_HANDLE hClient) const {
        if (m_fd < 0) return false;
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        return ::getsockname(hClient, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
               local.sin_port == m_usClientPort;
    }
    bool IsOpen() const { return m_fd >= 0; }
    // Takes what the client sent; gives the number of lines it ended.
    size_t Drain() {
        char buf[4096];
        size_t nLines = 0;
        ssize_t r;
        while (m_fd >= 0 && (r = ::recv(m_fd, buf, sizeof(buf), 0)) > 0)
            nLines += static_cast<size_t>(std::count(buf, buf + r, '\n'));
        return nLines;
    }
    void Send(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return;
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    void ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void Close() {
        if (m_fd < 0) return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    uint16_t m_usClientPort = 0;
};

// What one server end has left to send. A reply stream answers each command
// line with one reply (the greeting comes unasked), the way a server does;
// an eager one sends everything as soon as the client reads.
struct SStream {
    const uint8_t* p = nullptr;
    size_t n = 0;
    bool bReplies = false;
    size_t pos = 0;
    bool bShut = false;
    size_t nCredits = 1;
    size_t nUnitEnd = 0;
};

// The end of the reply that starts at `pos`: after the line break of its last
// line, "ddd text" (a "ddd-" line opens a multi-line reply that runs to a
// line starting with the same "ddd "), or the end of the stream.
size_t ReplyEnd(const SStream& s, size_t pos) {
    const uint8_t* p = s.p;
    auto lineEnd = [&](size_t at) {
        const void* q = std::memchr(p + at, '\n', s.n - at);
        return q ? size_t(static_cast<const uint8_t*>(q) - p) + 1 : s.n;
    };
    auto isCode = [&](size_t at) {
        return at + 3 < s.n && p[at] >= '0' && p[at] <= '9' && p[at + 1] >= '0' &&
               p[at + 1] <= '9' && p[at + 2] >= '0' && p[at + 2] <= '9';
    };
    size_t end = lineEnd(pos);
    if (!isCode(pos) || p[pos + 3] != '-') return end;
    while (end < s.n) {
        const size_t next = lineEnd(end);
        if (isCode(end) && p[end + 3] == ' ' && std::memcmp(p + end, p + pos, 3) == 0) return next;
        end = next;
    }
    return end;
}

uint32_t NextSplit(uint32_t& ui) {
    ui ^= ui << 13;
    ui ^= ui >> 17;
    ui ^= ui << 5;
    return ui;
}

void GiveBack(ACE_Message_Block* pmb) {
    CloseUnclaimedConnectSocket(EventOf(pmb));
    GiveEventElement(pmb, g_pEngine->nPoolID);
}

int Dispatch(CDGFtpLogicConnection& conn, ACE_Message_Block* pmb) {
    stEventElement_t* pElement = EventOf(pmb);
    int nRet = 0;
    if (pElement->uiID != uint32_t(conn.GetConnID()) || pElement->uiSeq != conn.GetConnSeq()) {
        GiveBack(pmb);
        return 0;
    }
    switch (pElement->uiEventCode) {
        case ET_CONNECT: nRet = conn.ProcessConnectEvent(pElement); break;
        case ET_MESSAGESEND: nRet = conn.ProcessSendEvent(pElement); break;
        case ET_MESSAGERECV: nRet = conn.ProcessRecvEvent(pElement); break;
        default: __builtin_trap();
    }
    GiveBack(pmb);
    return nRet;
}

bool IsPending(CDGConnection* p) {
    return p != nullptr && (p->IsReadPending() || p->IsWritePending() || p->IsConnectPending());
}

bool HasSocket(CDGConnection* p) {
    return p != nullptr && p->GetHandle() != ACE_INVALID_HANDLE;
}

size_t UnreadAt(CDGConnection* p) {
    if (!HasSocket(p)) return 0;
    int n = 0;
    if (::ioctl(p->GetHandle(), FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

int Tick(CDGFtpLogicConnection& conn) {
    // The group renews every connection's budget before its tick.
    conn.ResetCounters();
    stEventElement_t tick{};
    tick.uiEventCode = ET_TIMER;
    return conn.ProcessTimerEvent(&tick);
}

bool IsEnd(int nResult) {
    return nResult != 0 && nResult != CONN_INFO_DONE && nResult != CONN_PIECE_DONE;
}

// Serves one channel: accepts it, drains what it sent, and when it waits for
// bytes with none unread, sends the next part of the stream (or ends it).
// Whether a completion must now come.
bool Serve(CDGConnection* pChannel, CServerEnd& server, int nListenFd, SStream& s,
           uint32_t& uiSplit, bool bCloseAtEnd) {
    if (!HasSocket(pChannel)) return false;
    if (!server.IsOpenFor(pChannel->GetHandle())) {
        server.Close();
        if (pChannel->IsConnectPending() || pChannel->IsReadPending() ||
            pChannel->IsWritePending()) {
            if (!server.AcceptFor(nListenFd, pChannel->GetHandle())) __builtin_trap();
            s.bShut = false;
        }
    }
    bool bExpect = pChannel->IsWritePending() || pChannel->IsConnectPending();
    if (!server.IsOpen()) return bExpect;
    s.nCredits += server.Drain();
    if (pChannel->IsReadPending() && UnreadAt(pChannel) == 0) {
        size_t nUpTo = s.n;
        if (s.bReplies && s.pos < s.n) {
            if (s.pos >= s.nUnitEnd) {
                if (s.nCredits == 0) return bExpect;  // waits for the next command
                --s.nCredits;
                s.nUnitEnd = ReplyEnd(s, s.pos);
            }
            nUpTo = s.nUnitEnd;
        }
        if (s.pos < nUpTo) {
            const uint32_t ui = NextSplit(uiSplit);
            const size_t nScale = (ui >> 24) < 32 ? 8192 : 300;
            const size_t n = std::min(static_cast<size_t>(1 + ui % nScale), nUpTo - s.pos);
            server.Send(s.p + s.pos, n);
            s.pos += n;
        } else if (bCloseAtEnd && !s.bShut) {
            server.ShutdownWrite();
            s.bShut = true;
        }
    }
    return bExpect || (pChannel->IsReadPending() && (UnreadAt(pChannel) != 0 || s.bShut));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pEngine = new SEngine();
    if (!g_pEngine->Start()) {
        std::fprintf(stderr, "the socket layer did not start\n");
        __builtin_trap();
    }
    return 0;
}

// Byte 0: bits 0-2 the piece size, bit 3 pieces with gaps (each a new data
// connection), bits 4-5 how often a tick comes (0 never), bit 6 the URL names
// a user and password, bit 7 each server end closes once its part is sent
// (else it goes silent). Byte 1 seeds the write sizes; its bit 0 set sends
// the replies eagerly, not one a command. Then the command connection's
// replies up to the first NUL byte; the rest is the file's data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t kPieceSizes[8] = {1, 3, 16, 100, 1000, 4096, 16384, 65536};
    const uint32_t uiPieceSize = kPieceSizes[data[0] & 7];
    const bool bGaps = (data[0] & 8) != 0;
    const unsigned uTickEvery = (data[0] >> 4) & 3;
    const bool bUser = (data[0] & 0x40) != 0;
    const bool bCloseAtEnd = (data[0] & 0x80) != 0;
    uint32_t uiSplit = 0x9E3779B9u * (data[1] + 1u) | 1;
    const uint8_t* pRest = data + 2;
    const size_t nRest = size - 2;
    const uint8_t* pNul = static_cast<const uint8_t*>(std::memchr(pRest, 0, nRest));
    SStream command{pRest, pNul ? size_t(pNul - pRest) : nRest, (data[1] & 1) == 0};
    SStream file{pNul ? pNul + 1 : pRest + nRest, pNul ? nRest - size_t(pNul - pRest) - 1 : 0};

    SEngine& eng = *g_pEngine;
    std::snprintf(eng.task.m_szURL, sizeof(eng.task.m_szURL), "ftp://%s127.0.0.1:%u/dir/song.mp3",
                  bUser ? "ann:s3cret@" : "", unsigned(g_usCommandPort));
    eng.task.Reset(uiPieceSize, static_cast<uint32_t>(file.n / 2 + 1), bGaps);

    url_addr url;
    if (!url.ParseUrl(eng.task.m_szURL, 0)) __builtin_trap();
    stProxyProfile_t stProxy{};
    stConnInfo_t info{};
    info.stParent.nTaskID = 3;
    info.stParent.uiTaskSeq = 1;
    info.stParent.eSubTaskType = DG_SUBTASK_TYPE_URL;
    info.stParent.nGroupID = 1;
    info.stParent.uiGroupSeq = 1;
    info.nConnID = 1;
    static uint32_t s_uiSeq = 0;
    info.uiConnSeq = ++s_uiSeq;
    std::snprintf(info.sURL, sizeof(info.sURL), "%s", eng.task.m_szURL);
    info.pstProxyInfo = &stProxy;
    info.pUrlAddress = &url;
    info.uiConnectTimeout = 5;

    auto* pConn = new CDGFtpLogicConnection();
    CDGFtpLogicConnection& conn = *pConn;
    conn.SetParts(&eng.task, &eng.connector);
    if (conn.init(info) != 0) __builtin_trap();

    CServerEnd commandEnd, dataEnd;
    unsigned uEvents = 0;
    g_bCommandNext = true;
    int nResult = conn.Start();
    for (int nGuard = 0; nGuard < 20000 && !IsEnd(nResult); ++nGuard) {
        if (nResult == CONN_INFO_DONE || nResult == CONN_PIECE_DONE) {
            // The group takes the size, or the piece, and asks for more.
            nResult = conn.ProcessEvent(START_TASK);
            continue;
        }
        const bool bPending = IsPending(conn.m_pCommandConn) || IsPending(conn.m_pDataConn);
        if (!bPending || (uTickEvery != 0 && ++uEvents % uTickEvery == 0)) {
            nResult = Tick(conn);
            continue;
        }
        bool bExpect = Serve(conn.m_pCommandConn, commandEnd, eng.nCommandListenFd, command,
                             uiSplit, bCloseAtEnd);
        bExpect = Serve(conn.m_pDataConn, dataEnd, eng.nDataListenFd, file, uiSplit,
                        bCloseAtEnd) ||
                  bExpect;
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, bExpect ? kCompletionMs : 0) == 0) {
            nResult = Dispatch(conn, pmb);
        } else if (bExpect) {
            __builtin_trap();  // a completion that never came
        } else {
            nResult = Tick(conn);
        }
    }
    // A run cut short is stopped; the group then takes the completions it
    // still waits for, and deletes the connection on its code.
    commandEnd.Close();
    dataEnd.Close();
    if (!IsEnd(nResult)) nResult = conn.Stop();
    for (int nGuard = 0; nGuard < 64 && !IsEnd(nResult) &&
                         (IsPending(conn.m_pCommandConn) || IsPending(conn.m_pDataConn));
         ++nGuard) {
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, kCompletionMs) != 0) __builtin_trap();
        nResult = Dispatch(conn, pmb);
    }
    conn.fini();
    delete pConn;
    if (eng.task.m_nOutstanding != 0) __builtin_trap();
    ACE_Message_Block* pmb = nullptr;
    while (TakeHeadWithin(&eng.queue, &pmb, 0) == 0) GiveBack(pmb);
    ResetStrays(eng.nCommandListenFd);
    ResetStrays(eng.nDataListenFd);
    return 0;
}
