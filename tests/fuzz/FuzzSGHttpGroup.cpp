// Servers' answers through Siftery's HTTP connection group: the page
// requests of a site task become connections (up to the group's limit),
// over real loopback sockets through the connector and the socket layer, and
// the group decides on each answer: read the body, retry, follow a redirect
// (a Location resolved against the page, within the request's budget, the
// request queued again), refuse a redirect to itself, or hand the request
// back. Whatever the answers, every request comes back to the task once,
// with a terminated body when it has one, and no connection is left.
//
// Each accepted connection is answered with the next answer of the input (in
// turn, from the first again when all were used). A redirect to a host other
// than the harness's is handed back by the stand-in task rather than fetched.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <ace/Message_Block.h>

#include "CSGConnection.h"
#include "CSGConnectionManager.h"
#include "CSGConnector.h"
#include "ChechHealthParam.h"
#include "FuzzQuietLog.h"
#include "ISGConnTask.h"
#include "ISGEventLoop.h"
#include "LoopbackFuzz.h"
#include "SGEvent.h"
#include "asynch/CAsynchIOService.h"
#include "httpconngroup/CSGHttpLogicConnGroup.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"

using namespace siftery;

namespace {

using fuzzloop::CServerEnd;
using fuzzloop::kCompletionMs;

void Check(bool b) {
    if (!b) __builtin_trap();
}

// The process thread's input queue as the socket layer sees it; output
// events (none are expected here) are given back.
class CLoop final : public ISGEventLoop {
public:
    explicit CLoop(int nPoolID) : m_nPoolID(nPoolID) {
        m_queue.high_water_mark(256 * 1024);
        m_queue.low_water_mark(256 * 1024);
    }
    kitholm::MessageQueue* GetEventQueue() override { return &m_queue; }
    bool IsLoopRunning() const override { return true; }
    bool IsLoopThread() const override { return false; }
    int PutEvent(ACE_Message_Block* pmb) override { return kitholm::PutTailForced(&m_queue, pmb); }
    int PutEventNoWait(ACE_Message_Block* pmb) override { return PutEvent(pmb); }
    int PutEventForced(ACE_Message_Block* pmb) override { return PutEvent(pmb); }
    int PutOutputEvent(ACE_Message_Block* pmb) override {
        GiveEvent(pmb, m_nPoolID);
        return 0;
    }
    int PutOutputEventForced(ACE_Message_Block* pmb) override { return PutOutputEvent(pmb); }

private:
    kitholm::MessageQueue m_queue;
    int m_nPoolID;
};

// The site task: queues requests again, takes finished ones, and hands back
// a redirect that leaves the harness's host.
class CStandInTask : public ISGConnTask, public ISGConnTaskFinder {
public:
    int32_t GetTaskID() const override { return 1; }
    uint32_t GetTaskSeq() const override { return 1; }
    const stProxyProfile_t& GetProxyProfile() const override { return m_stProxy; }
    CSGConnectionManager* GetConnectionManager() override { return m_pManager; }
    url_addr* GetUrlAddressPointer(int32_t) override { return &m_url; }
    void PushGetPageEvent(stChechHealthParam_t* pRequest, bool bAtHead) override {
        Check(m_out.count(pRequest) == 1);
        if (std::strncmp(pRequest->GetURL(), m_strHostPrefix.c_str(), m_strHostPrefix.size()) != 0) {
            pRequest->nResultCode = SG_PAGE_REFUSED;
            Finish(pRequest);
            return;
        }
        if (bAtHead)
            m_queued.push_front(pRequest);
        else
            m_queued.push_back(pRequest);
    }
    int ProcessGetPageResult(stChechHealthParam_t* pRequest) override {
        Finish(pRequest);
        return 0;
    }
    ISGConnTask* FindConnTask(int32_t, uint32_t) override { return this; }

    void Finish(stChechHealthParam_t* pRequest) {
        // Every request comes back once.
        Check(m_out.erase(pRequest) == 1);
        Check(std::memchr(pRequest->szNodeURL, 0, sizeof pRequest->szNodeURL) != nullptr);
        Check(std::memchr(pRequest->szFailInfo, 0, sizeof pRequest->szFailInfo) != nullptr);
        if (const ACE_Message_Block* pBody = pRequest->pPageBody) {
            Check(pBody->length() > 0 && pBody->rd_ptr()[pBody->length() - 1] == '\0');
            Check(pBody->length() <= CSGHttpLogicConnection::MAX_PAGE_BYTES + 1);
        }
        delete pRequest;
    }

    CSGConnectionManager* m_pManager = nullptr;
    stProxyProfile_t m_stProxy{};
    url_addr m_url;
    std::string m_strHostPrefix;
    std::set<stChechHealthParam_t*> m_out;
    std::deque<stChechHealthParam_t*> m_queued;
};

struct SEngine {
    int nPoolID = -1;
    std::unique_ptr<CLoop> pLoop;
    kitholm::CAsynchIOService service;
    CSGConnector connector;
    CSGConnectionManager manager;
    CStandInTask task;
    int nListenFd = -1;
    uint16_t usPort = 0;

    bool Start() {
        nPoolID = CMemoryManager::Instance()->CreatePool("Standard Event Pool", 256,
                                                         sizeof(stStdEvent_t), nullptr, true, true);
        if (nPoolID < 0) return false;
        pLoop = std::make_unique<CLoop>(nPoolID);
        if (service.Open(256) != 0 || service.Start() != 0) return false;
        if (connector.open(service, nPoolID, pLoop.get()) != 0) return false;
        stSifteryProviderCfg_t cfg{};
        if (manager.init(cfg) != 0) return false;
        manager.SetEnvironment(&task, &connector);
        task.m_pManager = &manager;
        nListenFd = fuzzloop::Listen(&usPort);
        task.m_strHostPrefix = "http://127.0.0.1:" + std::to_string(usPort) + "/";
        return nListenFd >= 0;
    }
};

SEngine* g_pEngine = nullptr;

// One connection's server end and what it sends.
struct SServed {
    CServerEnd end;
    std::string strRequest;
    std::string strAnswer;
    bool bAnswered = false;
    size_t pos = 0;
    bool bShut = false;
};

CSGConnection* Channel(CSGLogicConnection* p) {
    return static_cast<CSGHttpLogicConnection*>(p)->m_pHttpConn;
}

bool IsPending(CSGConnection* p) {
    return p != nullptr && (p->IsReadPending() || p->IsWritePending() || p->IsConnectPending());
}

bool AnyPending(CSGHttpLogicConnGroup& group) {
    for (CSGLogicConnection* p = group.GetHead(); p != nullptr; p = p->m_pNext)
        if (IsPending(Channel(p))) return true;
    return false;
}

void GiveBack(ACE_Message_Block* pmb) {
    stStdEvent_t* pEvent = EventOf(pmb);
    if (pEvent->uiEventCode == ET_TCP_CONNECT) CloseUnclaimedConnectSocket(pEvent);
    GiveEvent(pmb, g_pEngine->nPoolID);
}

// Hands a completion on as the process thread does: to a parked connection
// that still waits for it, else to the group.
int Dispatch(CSGHttpLogicConnGroup& group, ACE_Message_Block* pmb) {
    stStdEvent_t* pEvent = EventOf(pmb);
    int nRet = 0;
    if (!g_pEngine->manager.ReapParked(pEvent)) nRet = group.ProcessEvent(pEvent->uiEventCode, pEvent);
    GiveBack(pmb);
    return nRet;
}

int Tick(CSGHttpLogicConnGroup& group) {
    stStdEvent_t tick{};
    tick.uiEventCode = ET_SCHEDULE_TIMEUP;
    return group.ProcessTimerEvent(&tick);
}

// Serves every connection of the group; whether a completion must now come.
bool Serve(CSGHttpLogicConnGroup& group, std::vector<std::unique_ptr<SServed>>& served,
           const std::vector<std::string>& answers, size_t& nNext, uint32_t& uiSplit,
           bool bCloseAtEnd) {
    bool bExpect = false;
    for (CSGLogicConnection* p = group.GetHead(); p != nullptr; p = p->m_pNext) {
        CSGConnection* pChannel = Channel(p);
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
            if (!answers.empty()) pServed->strAnswer = answers[nNext++ % answers.size()];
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
        bExpect = bExpect ||
                  (pChannel->IsReadPending() && (fuzzloop::UnreadAt(h) != 0 || pServed->bShut));
    }
    return bExpect;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    g_pEngine = fuzzloop::StartEngine<SEngine>();
    return 0;
}

// Byte 0: bits 0-1 the requests (1 to 4), bits 2-3 the group's connections
// (1 to 4), bits 4-5 its retries, bit 6 the requests are health checks (the
// head alone), bit 7 the server ends close once their answer is sent (else
// they go silent). Byte 1 seeds the write sizes; byte 2 is each request's
// redirect budget (0 to 7). The rest: the answers, separated by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int nRequests = 1 + (data[0] & 3);
    const int nConns = 1 + ((data[0] >> 2) & 3);
    const int nRetries = (data[0] >> 4) & 3;
    const bool bHealth = (data[0] & 0x40) != 0;
    const bool bCloseAtEnd = (data[0] & 0x80) != 0;
    uint32_t uiSplit = 0x9E3779B9u * (data[1] + 1u) | 1;
    const uint32_t uiBudget = data[2] & 7;
    std::vector<std::string> answers;
    for (size_t at = 3; at <= size;) {
        const void* pNul = std::memchr(data + at, 0, size - at);
        const size_t end = pNul ? size_t(static_cast<const uint8_t*>(pNul) - data) : size;
        answers.emplace_back(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
    }

    SEngine& eng = *g_pEngine;
    CStandInTask& task = eng.task;
    stConnGroupInfo_t info{};
    info.nGroupID = 1;
    static uint32_t s_uiSeq = 0;
    info.uiGroupSeq = ++s_uiSeq;
    info.eSubTaskType = SG_SUBTASK_DIRECT;
    info.nMaxConns = nConns;
    info.nRetryTimes = nRetries;
    info.nTimeOut = 3;
    auto pGroup = std::make_unique<CSGHttpLogicConnGroup>();
    CSGHttpLogicConnGroup& group = *pGroup;
    if (group.init(info, &task) != 0) __builtin_trap();
    int nResult = group.ProcessStartEvent();

    for (int i = 0; i < nRequests; ++i) {
        auto* pRequest = new stChechHealthParam_t();
        std::memset(pRequest->AccessCode, i + 1, sizeof pRequest->AccessCode);
        pRequest->szHostName[0] = '\0';
        pRequest->szFailInfo[0] = '\0';
        pRequest->uiLeftRedirectCount = uiBudget;
        pRequest->SetURL((task.m_strHostPrefix + "dir/page" + std::to_string(i) + ".htm").c_str());
        pRequest->uiReqFlag = bHealth ? 1 : 0;
        task.m_out.insert(pRequest);
        task.m_queued.push_back(pRequest);
    }

    std::vector<std::unique_ptr<SServed>> served;
    size_t nNext = 0;
    unsigned uIdle = 0;
    for (int nGuard = 0; nGuard < 20000 && !task.m_out.empty(); ++nGuard) {
        if (!task.m_queued.empty()) {
            // The subtask hands the group its queued requests.
            stStdEvent_t ev{};
            ev.uiEventCode = ET_GETPAGE;
            ev.pData = task.m_queued.front();
            task.m_queued.pop_front();
            nResult = group.ProcessEvent(ET_GETPAGE, &ev);
            continue;
        }
        if (!AnyPending(group)) {
            // Only time moves a silent server's connection on.
            nResult = Tick(group);
            if (++uIdle > 64) break;
            continue;
        }
        const bool bExpect = Serve(group, served, answers, nNext, uiSplit, bCloseAtEnd);
        ACE_Message_Block* pmb = nullptr;
        if (kitholm::TakeHeadWithin(eng.pLoop->GetEventQueue(), &pmb, bExpect ? kCompletionMs : 0) == 0) {
            nResult = Dispatch(group, pmb);
        } else if (bExpect) {
            __builtin_trap();  // a completion that never came
        } else {
            nResult = Tick(group);
        }
    }
    (void)nResult;
    // The subtask stops the group; the completions still due are taken.
    served.clear();
    group.ProcessStopEvent();
    for (int nGuard = 0; nGuard < 256 && AnyPending(group); ++nGuard) {
        ACE_Message_Block* pmb = nullptr;
        if (kitholm::TakeHeadWithin(eng.pLoop->GetEventQueue(), &pmb, kCompletionMs) != 0) __builtin_trap();
        Dispatch(group, pmb);
    }
    group.fini();
    pGroup.reset();
    // Requests still queued were never handed to the group.
    while (!task.m_queued.empty()) {
        task.Finish(task.m_queued.front());
        task.m_queued.pop_front();
    }
    Check(task.m_out.empty());
    // Completions of connections parked at the stop.
    ACE_Message_Block* pmb = nullptr;
    while (kitholm::TakeHeadWithin(eng.pLoop->GetEventQueue(), &pmb, 0) == 0) {
        eng.manager.ReapParked(EventOf(pmb));
        GiveBack(pmb);
    }
    fuzzloop::ResetStrays(eng.nListenFd);
    return 0;
}
