// Arbitrary response bytes through the head and body states of Fetchery's
// HTTP connection, over a real loopback socket: the connection connects
// through the engine's connector and the socket layer, the fuzzer's server
// end sends the bytes in writes of sizes the input chooses, and every
// completion comes back as event 201, 203 or 204 exactly as the process
// thread gets it. A stand-in task hands out pieces of a size the input
// chooses. Whatever the bytes, the connection ends with one code and leaves
// no operation pending; a piece handed in holds exactly its length.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "httpconnection/CDGHttpLogicConnection.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"

namespace {

using fuzzloop::CServerEnd;
using fuzzloop::kCompletionMs;

// What lives for the whole run: the socket layer, the connector, the event
// pool and queue the process thread would own, and the listening socket.
struct SEngine {
    kitholm::CAsynchIOService service;
    CDGConnector connector;
    DGMessageQueue queue;
    int nPoolID = -1;
    int nListenFd = -1;
    uint16_t usPort = 0;
    fuzzloop::CStandInTask task;

    bool Start() {
        nPoolID = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", 64, sizeof(stEventElement_t), nullptr, true, true);
        queue.high_water_mark(65 * 1024);
        queue.low_water_mark(65 * 1024);
        if (nPoolID < 0 || service.Open(64) != 0 || service.Start() != 0) return false;
        if (connector.init(service, nPoolID, &queue, nullptr) != 0) return false;
        nListenFd = fuzzloop::Listen(&usPort);
        return nListenFd >= 0;
    }
};

SEngine* g_pEngine = nullptr;

void GiveBack(ACE_Message_Block* pmb) {
    CloseUnclaimedConnectSocket(EventOf(pmb));
    GiveEventElement(pmb, g_pEngine->nPoolID);
}

// Hands one completion to the connection as the process thread routes it:
// by the connection's (ID, sequence), so that a late one of an earlier run
// is dropped.
int Dispatch(CDGHttpLogicConnection& conn, ACE_Message_Block* pmb) {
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

bool IsPending(CDGHttpLogicConnection& conn) {
    return conn.IsReadPending() || conn.IsWritePending() ||
           (conn.m_pHttpConn != nullptr && conn.m_pHttpConn->IsConnectPending());
}

bool HasSocket(CDGHttpLogicConnection& conn) {
    return conn.m_pHttpConn != nullptr && conn.m_pHttpConn->GetHandle() != ACE_INVALID_HANDLE;
}

int Tick(CDGHttpLogicConnection& conn) {
    stEventElement_t tick{};
    tick.uiEventCode = ET_TIMER;
    return conn.ProcessTimerEvent(&tick);
}

size_t UnreadAtClient(CDGHttpLogicConnection& conn) {
    return HasSocket(conn) ? fuzzloop::UnreadAt(conn.m_pHttpConn->GetHandle()) : 0;
}

bool IsEnd(int nResult) {
    return nResult != 0 && nResult != CONN_INFO_DONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pEngine = fuzzloop::StartEngine<SEngine>();
    return 0;
}

// Byte 0: bit 0 the task knows the file's size, bits 1-3 the piece size,
// bits 4-6 how often a tick comes (0 never), bit 7 the server closes its end
// once all is sent (else it goes silent). Byte 1 seeds the write sizes. The
// rest is what the server sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint32_t kPieceSizes[8] = {1, 3, 16, 100, 1000, 4096, 16384, 65536};
    const bool bKnownSize = (data[0] & 1) != 0;
    const uint32_t uiPieceSize = kPieceSizes[(data[0] >> 1) & 7];
    const unsigned uTickEvery = (data[0] >> 4) & 7;
    const bool bCloseAtEnd = (data[0] & 0x80) != 0;
    uint32_t uiSplit = 0x9E3779B9u * (data[1] + 1u) | 1;
    const uint8_t* pWire = data + 2;
    const size_t nWire = size - 2;

    SEngine& eng = *g_pEngine;
    std::snprintf(eng.task.m_szURL, sizeof(eng.task.m_szURL), "http://127.0.0.1:%u/dir/song.mp3",
                  unsigned(eng.usPort));
    // A sized file somewhat shorter than what is sent, so that both its end
    // and a short body are reached.
    eng.task.Reset(bKnownSize, uiPieceSize, static_cast<uint32_t>(nWire / 2 + 1));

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

    auto* pConn = new CDGHttpLogicConnection();
    CDGHttpLogicConnection& conn = *pConn;
    conn.SetParts(&eng.task, &eng.connector);
    if (conn.init(info) != 0) __builtin_trap();

    CServerEnd server;
    size_t nPos = 0;
    unsigned uEvents = 0;
    bool bShut = false;
    int nResult = conn.Start();
    for (int nGuard = 0; nGuard < 20000 && !IsEnd(nResult); ++nGuard) {
        if (nResult == CONN_INFO_DONE) {
            // The group has read the head; the body follows.
            nResult = conn.ProcessEvent(START_TASK);
            continue;
        }
        if (!IsPending(conn) || (uTickEvery != 0 && ++uEvents % uTickEvery == 0)) {
            // Also what moves a connection on that waits for its tick (a
            // spent read budget).
            nResult = Tick(conn);
            continue;
        }
        if (!server.IsOpen() && HasSocket(conn) &&
            !server.AcceptFor(eng.nListenFd, conn.m_pHttpConn->GetHandle()))
            __builtin_trap();
        bool bExpect = conn.IsWritePending() || conn.m_pHttpConn->IsConnectPending();
        if (server.IsOpen()) {
            server.Drain();
            if (conn.IsReadPending() && UnreadAtClient(conn) == 0) {
                if (nPos < nWire) {
                    size_t n = std::min(fuzzloop::SplitSize(uiSplit, 700), nWire - nPos);
                    server.Send(pWire + nPos, n);
                    nPos += n;
                } else if (bCloseAtEnd && !bShut) {
                    server.ShutdownWrite();
                    bShut = true;
                }
            }
            bExpect = bExpect || (conn.IsReadPending() && (UnreadAtClient(conn) != 0 || bShut));
        }
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, bExpect ? kCompletionMs : 0) == 0) {
            nResult = Dispatch(conn, pmb);
        } else if (bExpect) {
            __builtin_trap();  // a completion that never came
        } else {
            // A silent server: only the receive countdown moves it on.
            nResult = Tick(conn);
        }
    }
    // A run cut short is stopped; the group then takes the completions it
    // still waits for. On its code the group deletes the connection, also
    // with an operation still pending, as here.
    server.Close();
    if (!IsEnd(nResult)) nResult = conn.Stop();
    for (int nGuard = 0; nGuard < 64 && !IsEnd(nResult) && IsPending(conn); ++nGuard) {
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, kCompletionMs) != 0) __builtin_trap();
        nResult = Dispatch(conn, pmb);
    }
    conn.fini();
    delete pConn;
    if (eng.task.m_nOutstanding != 0) __builtin_trap();
    // Late completions of this run are dropped by the next ones.
    ACE_Message_Block* pmb = nullptr;
    while (TakeHeadWithin(&eng.queue, &pmb, 0) == 0) GiveBack(pmb);
    fuzzloop::ResetStrays(eng.nListenFd);
    return 0;
}
