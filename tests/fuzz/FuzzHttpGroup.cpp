// Servers' answers through Fetchery's HTTP connection group: its first
// connection asks for the file's facts (status, size, ranges, a redirect's
// Location, a server-given name), then the group opens its connections, each
// from a piece's offset, and retries or stops them on what they are told.
// Every connection runs over a real loopback socket through the connector and
// the socket layer; every completion reaches the group as the process thread
// hands it on. Whatever the answers, the group ends with one code, leaves no
// connection and no piece out, and what it learnt is a terminated text.
//
// Each accepted connection is answered with the next answer of the input (in
// turn, from the first again when all were used). An answer is a template:
// once the request has come, %S is the first byte it asks for (its Range),
// %T the file's size, %E the last byte (%T - 1), %L the bytes from %S to the
// end, and %B that many bytes of the file.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGConnectionManager.h"
#include "CDGConnector.h"
#include "DGSocketEvent.h"
#include "FuzzQuietLog.h"
#include "LoopbackFuzz.h"
#include "PieceTaskFuzz.h"
#include "asynch/CAsynchIOService.h"
#include "httpconngroup/CDGHttpGroupStates.h"
#include "httpconngroup/CDGHttpLogicConnGroup.h"
#include "httpconnection/CDGHttpLogicConnection.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"

namespace {

using fuzzloop::CServerEnd;
using fuzzloop::kCompletionMs;

void Check(bool b) {
    if (!b) __builtin_trap();
}

struct SEngine {
    kitholm::CAsynchIOService service;
    CDGConnector connector;
    DGMessageQueue queue;
    CDGConnectionManager manager;
    int nPoolID = -1;
    int nListenFd = -1;
    uint16_t usPort = 0;
    fuzzloop::CStandInTask task;

    bool Start() {
        nPoolID = CMemoryManager::Instance()->CreatePool(
            "Standard Event Pool", 256, sizeof(stEventElement_t), nullptr, true, true);
        queue.high_water_mark(256 * 1024);
        queue.low_water_mark(256 * 1024);
        if (nPoolID < 0 || service.Open(256) != 0 || service.Start() != 0) return false;
        if (connector.init(service, nPoolID, &queue, nullptr) != 0) return false;
        stServiceProviderCfg_t cfg{};
        manager.init(cfg, &task, &connector);
        nListenFd = fuzzloop::Listen(&usPort);
        return nListenFd >= 0;
    }
};

SEngine* g_pEngine = nullptr;

// The answers of the input, handed out in turn.
struct SAnswers {
    std::vector<std::string> vTemplates;
    size_t nNext = 0;
    uint32_t uiFileSize = 0;
};

// One connection's server end and what it sends.
struct SServed {
    CServerEnd end;
    std::string strRequest;
    std::string strAnswer;
    bool bAnswered = false;
    size_t pos = 0;
    bool bShut = false;
};

std::string Fill(const std::string& strTemplate, const std::string& strRequest,
                 uint32_t uiFileSize) {
    uint64_t ullStart = 0;
    const size_t nRange = strRequest.find("Range: bytes=");
    if (nRange != std::string::npos)
        ullStart = std::strtoull(strRequest.c_str() + nRange + 13, nullptr, 10);
    const uint64_t ullLeft = ullStart < uiFileSize ? uiFileSize - ullStart : 0;
    std::string strOut;
    for (size_t i = 0; i < strTemplate.size(); ++i) {
        if (strTemplate[i] != '%' || i + 1 >= strTemplate.size()) {
            strOut += strTemplate[i];
            continue;
        }
        switch (strTemplate[++i]) {
            case 'S': strOut += std::to_string(ullStart); break;
            case 'T': strOut += std::to_string(uiFileSize); break;
            case 'E': strOut += std::to_string(uiFileSize == 0 ? 0 : uiFileSize - 1); break;
            case 'L': strOut += std::to_string(ullLeft); break;
            case 'B':
                for (uint64_t k = 0; k < ullLeft; ++k)
                    strOut += static_cast<char>((ullStart + k) * 7 + 1);
                break;
            default:
                strOut += '%';
                strOut += strTemplate[i];
        }
    }
    return strOut;
}

void GiveBack(ACE_Message_Block* pmb) {
    CloseUnclaimedConnectSocket(EventOf(pmb));
    GiveEventElement(pmb, g_pEngine->nPoolID);
}

// Hands a completion to the group as the process thread does.
int Dispatch(CDGHttpLogicConnGroup& group, ACE_Message_Block* pmb) {
    stEventElement_t* pElement = EventOf(pmb);
    int nRet = 0;
    switch (pElement->uiEventCode) {
        case ET_CONNECT: nRet = group.ProcessConnectEvent(pElement); break;
        case ET_MESSAGESEND: nRet = group.ProcessSendEvent(pElement); break;
        case ET_MESSAGERECV: nRet = group.ProcessRecvEvent(pElement); break;
        default: __builtin_trap();
    }
    GiveBack(pmb);
    return nRet;
}

CDGConnection* Channel(CDGLogicConnection* p) {
    return static_cast<CDGHttpLogicConnection*>(p)->m_pHttpConn;
}

bool IsPending(CDGConnection* p) {
    return p != nullptr && (p->IsReadPending() || p->IsWritePending() || p->IsConnectPending());
}

bool AnyPending(CDGHttpLogicConnGroup& group) {
    for (CDGLogicConnection* p = group.m_pConnListHead; p != nullptr; p = p->m_pNext)
        if (IsPending(Channel(p))) return true;
    return false;
}

int Tick(CDGHttpLogicConnGroup& group) {
    stEventElement_t tick{};
    tick.uiEventCode = ET_TIMER;
    return group.ProcessTimerEvent(&tick);
}

// Serves every connection of the group; whether a completion must now come.
bool Serve(CDGHttpLogicConnGroup& group, std::vector<std::unique_ptr<SServed>>& served,
           SAnswers& answers, uint32_t& uiSplit, bool bCloseAtEnd) {
    bool bExpect = false;
    for (CDGLogicConnection* p = group.m_pConnListHead; p != nullptr; p = p->m_pNext) {
        CDGConnection* pChannel = Channel(p);
        if (pChannel == nullptr || pChannel->GetHandle() == ACE_INVALID_HANDLE) continue;
        const ACE_HANDLE h = pChannel->GetHandle();
        SServed* pServed = nullptr;
        const uint16_t usPort = fuzzloop::LocalPort(h);
        for (auto& s : served)
            if (s->end.Serves(usPort)) pServed = s.get();
        if (pServed == nullptr) {
            if (!IsPending(pChannel)) continue;
            served.push_back(std::make_unique<SServed>());
            pServed = served.back().get();
            if (!pServed->end.AcceptFor(g_pEngine->nListenFd, h)) __builtin_trap();
        }
        bExpect = bExpect || pChannel->IsWritePending() || pChannel->IsConnectPending();
        pServed->end.Drain(&pServed->strRequest);
        if (!pServed->bAnswered && pServed->strRequest.find("\r\n\r\n") != std::string::npos) {
            pServed->bAnswered = true;
            if (!answers.vTemplates.empty()) {
                const std::string& strTemplate =
                    answers.vTemplates[answers.nNext++ % answers.vTemplates.size()];
                pServed->strAnswer = Fill(strTemplate, pServed->strRequest, answers.uiFileSize);
            }
        }
        if (pChannel->IsReadPending() && fuzzloop::UnreadAt(h) == 0 && pServed->bAnswered) {
            const std::string& a = pServed->strAnswer;
            if (pServed->pos < a.size()) {
                const size_t n = std::min(fuzzloop::SplitSize(uiSplit, 700), a.size() - pServed->pos);
                pServed->end.Send(reinterpret_cast<const uint8_t*>(a.data()) + pServed->pos, n);
                pServed->pos += n;
            } else if (bCloseAtEnd && !pServed->bShut) {
                pServed->end.ShutdownWrite();
                pServed->bShut = true;
            }
        }
        bExpect = bExpect || (pChannel->IsReadPending() &&
                              (fuzzloop::UnreadAt(h) != 0 || pServed->bShut));
    }
    return bExpect;
}

bool Terminated(const char* p, size_t n) {
    return std::memchr(p, 0, n) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pEngine = fuzzloop::StartEngine<SEngine>();
    return 0;
}

// Byte 0: bits 0-1 the group's connections (1 to 4), bits 2-3 its retries,
// bit 4 the file's facts known before (the group starts fetching at once),
// bit 5 a resumed download (the first piece is not at byte 0), bits 6-7 the
// piece size. Byte 1: bit 0 the server ends close once their answer is sent
// (else they go silent), bits 1-7 the file's size in hundreds of bytes (plus
// one). Byte 2 seeds the write sizes. The rest: the answers, separated by NUL
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    static const uint32_t kPieceSizes[4] = {16, 1000, 4096, 65536};
    const uint32_t uiConns = 1 + (data[0] & 3);
    const uint32_t uiRetries = (data[0] >> 2) & 3;
    const bool bInfoKnown = (data[0] & 0x10) != 0;
    const bool bResumed = (data[0] & 0x20) != 0;
    const uint32_t uiPieceSize = kPieceSizes[data[0] >> 6];
    const bool bCloseAtEnd = (data[1] & 1) != 0;
    SAnswers answers;
    answers.uiFileSize = 1 + (data[1] >> 1) * 100u;
    uint32_t uiSplit = 0x9E3779B9u * (data[2] + 1u) | 1;
    for (size_t at = 3; at <= size;) {
        const void* pNul = std::memchr(data + at, 0, size - at);
        const size_t end = pNul ? size_t(static_cast<const uint8_t*>(pNul) - data) : size;
        answers.vTemplates.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }

    SEngine& eng = *g_pEngine;
    std::snprintf(eng.task.m_szURL, sizeof(eng.task.m_szURL), "http://127.0.0.1:%u/dir/song.mp3",
                  unsigned(eng.usPort));
    eng.task.Reset(bInfoKnown, uiPieceSize, answers.uiFileSize, false,
                   bResumed ? uiPieceSize : 0);

    stProxyProfile_t stProxy{};
    stConnGroupInfo_t info{};
    info.nGroupID = 1;
    static uint32_t s_uiSeq = 0;
    info.uiGroupSeq = ++s_uiSeq;
    info.eSubTaskType = DG_SUBTASK_TYPE_URL;
    info.uiMaxConnections = uiConns;
    info.uiRetryTimes = uiRetries;
    std::snprintf(info.sURL, sizeof(info.sURL), "%s", eng.task.m_szURL);
    info.bFileInfoKnown = bInfoKnown ? 1 : 0;
    info.uiFileSizeB = bInfoKnown ? answers.uiFileSize : 0;
    info.pUrlAddress = new url_addr();
    if (!info.pUrlAddress->ParseUrl(info.sURL, 0)) __builtin_trap();
    info.uiConnectTimeout = 5;

    auto* pGroup = new CDGHttpLogicConnGroup();
    CDGHttpLogicConnGroup& group = *pGroup;
    group.SetBelongTaskInfo(3, 11, &stProxy);
    if (group.init(info, &eng.task) != 0) __builtin_trap();
    group.SetConnectionManager(&eng.manager);

    std::vector<std::unique_ptr<SServed>> served;
    int nResult = group.Start();
    int nStarts = 0;
    for (int nGuard = 0; nGuard < 20000 && group.m_nConnCounts > 0; ++nGuard) {
        if (nResult == GRP_STOP_FILEINFO) {
            // The subtask takes the facts and starts the group again.
            const stConnGroupInfo_t& learnt = group.m_stConnGroupInfo;
            Check(Terminated(learnt.sFileName, sizeof(learnt.sFileName)));
            if (learnt.uiFileSizeB != 0) eng.task.SetFileSize(learnt.uiFileSizeB);
            if (++nStarts > 4) break;
            nResult = group.ProcessEvent(START_TASK);
            continue;
        }
        if (nResult != 0) break;
        if (!AnyPending(group)) {
            nResult = Tick(group);
            continue;
        }
        const bool bExpect = Serve(group, served, answers, uiSplit, bCloseAtEnd);
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, bExpect ? kCompletionMs : 0) == 0) {
            nResult = Dispatch(group, pmb);
        } else if (bExpect) {
            __builtin_trap();  // a completion that never came
        } else {
            nResult = Tick(group);
        }
    }
    Check(Terminated(group.m_stConnGroupInfo.sRedirectURL, sizeof(group.m_stConnGroupInfo.sRedirectURL)));
    // The subtask stops a group that still has connections and takes the
    // completions they wait for.
    served.clear();
    if (group.m_nConnCounts > 0) nResult = group.Stop();
    for (int nGuard = 0; nGuard < 256 && group.m_nConnCounts > 0 && AnyPending(group); ++nGuard) {
        ACE_Message_Block* pmb = nullptr;
        if (TakeHeadWithin(&eng.queue, &pmb, kCompletionMs) != 0) __builtin_trap();
        nResult = Dispatch(group, pmb);
    }
    if (group.m_nConnCounts > 0) group.StopAllConnections(GRP_STOP_REQUEST);
    Check(group.m_nConnCounts == 0);
    group.fini();
    delete pGroup;
    if (eng.task.m_nOutstanding != 0) __builtin_trap();
    ACE_Message_Block* pmb = nullptr;
    while (TakeHeadWithin(&eng.queue, &pmb, 0) == 0) GiveBack(pmb);
    fuzzloop::ResetStrays(eng.nListenFd);
    return 0;
}
