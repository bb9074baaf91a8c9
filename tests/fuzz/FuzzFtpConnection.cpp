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
#include "LoopbackFuzz.h"
#include "PieceTaskFuzz.h"
#include "IDGConnTask.h"
#include "asynch/CAsynchIOService.h"
#include "ftpconnection/CDGFtpLogicConnection.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"

namespace {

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

using fuzzloop::CServerEnd;
using fuzzloop::kCompletionMs;

struct SEngine {
    kitholm::CAsynchIOService service;
    CDGConnector connector;
    DGMessageQueue queue;
    int nPoolID = -1;
    int nCommandListenFd = -1;
    int nDataListenFd = -1;
    fuzzloop::CStandInTask task;

    bool Start() {
        nPoolID = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", 64, sizeof(stEventElement_t), nullptr, true, true);
        queue.high_water_mark(65 * 1024);
        queue.low_water_mark(65 * 1024);
        if (nPoolID < 0 || service.Open(64) != 0 || service.Start() != 0) return false;
        if (connector.init(service, nPoolID, &queue, nullptr) != 0) return false;
        nCommandListenFd = fuzzloop::Listen(&g_usCommandPort);
        nDataListenFd = fuzzloop::Listen(&g_usDataPort);
        return nCommandListenFd >= 0 && nDataListenFd >= 0;
    }
};

SEngine* g_pEngine = nullptr;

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
    return HasSocket(p) ? fuzzloop::UnreadAt(p->GetHandle()) : 0;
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
            const size_t n = std::min(fuzzloop::SplitSize(uiSplit, 300), nUpTo - s.pos);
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
    g_pEngine = fuzzloop::StartEngine<SEngine>();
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
    eng.task.Reset(true, uiPieceSize, static_cast<uint32_t>(file.n / 2 + 1), bGaps);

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
    fuzzloop::ResetStrays(eng.nCommandListenFd);
    fuzzloop::ResetStrays(eng.nDataListenFd);
    return 0;
}
