// Metadata-server answers as the program reads them: one of the program's
// request kinds (quaverly/krs) is built through the engine's krs_ exports,
// handed to the metadata-server client, answered with the datagrams of the
// input, and read back through the program's own getters (counts, indexes,
// names, property values, song keys, download points, times).
//
// Input: as for fuzz_krs_server_talk: byte 0 picks the request kind (modulo
// 9, in command order) and, bit 7, whether whole messages get its RequestID
// so that answers match; then datagrams, each after a two-byte length.
//
// Checks beyond the sanitizers: texts stay within the sizes the program
// gives them (file type 8 bytes, URL 300), counts are never negative and
// times are finite.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CDGUdpSocket.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGSocketEvent.h"
#include "FuzzQuietLog.h"
#include "asynch/CAsynchIOService.h"
#include "memory/CMemoryManager.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/krs/TKRSBinding.h"
#include "quaverly/krs/TKRSRequests.h"

namespace {

void Check(bool b) {
    if (!b) __builtin_trap();
}

class CNullContext : public CKRSServerTalkContext {
public:
    void GuiKRSResponse(uint32_t, int32_t, const CKRSMsgHandle*) override {}
};

// The engine side (the metadata-server client on a loopback socket) and the
// program side (a binding whose table holds the krs_ exports of this binary).
struct World {
    kitholm::CAsynchIOService service;
    DGMessageQueue queue;
    CNullContext context;
    CKRSServerTalk talk;
    TFetcheryLib lib;
    std::unique_ptr<TKRSBinding> pBinding;
    int nMsgPool = -1;
    int serverFd = -1;
    uint16_t serverPort = 0;
    bool ok = false;

    World() {
        fuzzlog::Silence();
        // Only the krs_ exports are in this binary (linked with
        // --export-dynamic); the rest of the table stays empty.
#define QV_FUZZ_BIND(name) lib.name = reinterpret_cast<qvfetchery::name*>(::dlsym(RTLD_DEFAULT, #name));
        QV_FETCHERY_EXPORTS(QV_FUZZ_BIND)
#undef QV_FUZZ_BIND
        if (lib.krs_CreateMsgInstance == nullptr || lib.krs_QueryMIDPInfo_Rsp_GetDPInfo == nullptr)
            return;
        pBinding = std::make_unique<TKRSBinding>(lib);
        CMemoryManager* pm = CMemoryManager::Instance();
        const int nEventPool = pm->CreatePool("Standard Event Pool", 64, sizeof(stEventElement_t),
                                              nullptr, true, true);
        nMsgPool = pm->CreatePool("DG Msg Pool", 64, 5012, nullptr, true, true);
        const int nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 64, 1024, nullptr, true, true);
        serverFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(serverFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::getsockname(serverFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        serverPort = ntohs(a.sin_port);
        if (service.Open(64) != 0 || service.Start() != 0) return;
        stServiceProviderCfg_t cfg{};
        std::strcpy(cfg.KRSServerTalkCfg.ServerIP, "127.0.0.1");
        cfg.KRSServerTalkCfg.ServerPort = serverPort;
        cfg.KRSServerTalkCfg.ServerTimeout = 6;
        std::strcpy(cfg.ClientId, "FUZZ");
        stServerTalkEnv_t env;
        env.pService = &service;
        env.nEventPoolID = nEventPool;
        env.pQueue = &queue;
        env.nMsgPoolID = nMsgPool;
        env.nPkgPoolID = nPkgPool;
        for (uint16_t port = 40100; port < 40200 && !ok; ++port) {
            cfg.KRSServerTalkCfg.RecvUdpPort = port;
            ok = talk.init(cfg, env, &context) == 0 && talk.Start() == 0 &&
                 talk.GetState() == CKRSServerTalk::STATE_STARTED;
        }
    }
};

const TMIKey kKey = {1, 2, 3};

// Builds the request of kind `uiKind` (the metadata-server command order of
// fuzz_krs_server_talk) through the program's classes.
std::unique_ptr<TKRSMsgHandle> MakeRequest(uint32_t uiKind, TKRSBinding* pBinding) {
    switch (uiKind) {
        case 0: {
            auto p = std::make_unique<TKRSRegisterMIInfo>(pBinding);
            p->Init(kKey, 1);
            p->AddProp("Title", "t");
            p->AddDPInfo("a.mp3", 100, "mp3", "http://h/a.mp3");
            return p;
        }
        case 1: {
            auto p = std::make_unique<TKRSQueryMIPropInfo>(pBinding);
            p->Init(kKey);
            p->AddProp("Title");
            p->AddProp("Singer");
            return p;
        }
        case 2: {
            auto p = std::make_unique<TKRSQueryDPInfo>(pBinding);
            p->Init(kKey, "a.mp3", 0);
            return p;
        }
        case 3: {
            auto p = std::make_unique<TKRSQuerySubGuideCategory>(pBinding);
            p->Init("site", "cat", 0, 0);
            p->SetLastUpdateTime(40000.5);
            return p;
        }
        case 4: {
            auto p = std::make_unique<TKRSModifySubGuideCategory>(pBinding);
            p->Init("site", "cat");
            p->AddActionItem(1, "new", 3);
            return p;
        }
        case 5: {
            auto p = std::make_unique<TKRSQueryCategorySubMetaInfo>(pBinding);
            p->Init("site", "cat", 0, 0);
            p->AddProp("Title");
            return p;
        }
        case 6: {
            auto p = std::make_unique<TKRSModifyGuideCategorySubMetaInfo>(pBinding);
            p->Init("site", "cat", 1);
            int32_t nItem = -1;
            p->AddActionItem(1, kKey, 0, nItem);
            p->AddActionItemProp(nItem, "Title", "t");
            return p;
        }
        case 7: {
            auto p = std::make_unique<TKRSQuerySubSysCategory>(pBinding);
            p->Init("cat", 0, 0);
            return p;
        }
        default: {
            auto p = std::make_unique<TKRSADRReport>(pBinding);
            p->Init("report");
            return p;
        }
    }
}

void CheckTime(TDateTime t) {
    Check(std::isfinite(t));
}

void ReadAnswer(TKRSMsgHandle* pRequest) {
    if (auto* p = dynamic_cast<TKRSQueryMIPropInfo*>(pRequest)) {
        p->GetErrorCode();
        std::string s = p->GetPropValue("title");
        Check(s.find('\0') == std::string::npos);
        p->GetPropValue(std::string(300, 'x'));
    } else if (auto* p = dynamic_cast<TKRSQueryDPInfo*>(pRequest)) {
        p->GetErrorCode();
        p->GetDPInfoCount();
        p->GetNextDPInfoIndex();
        for (int32_t i = -1; i < 8; ++i) {
            int32_t nSize = 0;
            std::string sType, sURL;
            if (p->GetDPInfo(i, nSize, sType, sURL)) Check(sType.size() <= 8 && sURL.size() <= 300);
        }
    } else if (auto* p = dynamic_cast<TKRSSubCategoryQuery*>(pRequest)) {
        p->GetErrorCode();
        p->GetNextOrderIndex();
        p->GetNextPage();
        const int32_t n = p->GetSubCatCount();
        Check(n >= 0);
        for (int32_t i = -1; i <= n && i < 32; ++i) {
            p->GetSubCatName(i);
            p->GetSubCatOrderIndex(i);
            p->GetSubCatChildType(i);
        }
        CheckTime(p->GetLastUpdateTime());
    } else if (auto* p = dynamic_cast<TKRSQueryCategorySubMetaInfo*>(pRequest)) {
        p->GetErrorCode();
        p->GetNextOrderIndex();
        p->GetNextPage();
        const int32_t n = p->GetSubMICount();
        Check(n >= 0);
        for (int32_t i = -1; i <= n && i < 16; ++i) {
            std::string sValue = "kept";
            p->GetMIPropValue(i, "Title", sValue);
            TMIKey key = kKey;
            p->GetMIKeyInfo(i, key);
            p->GetMIOrderIndex(i);
        }
        CheckTime(p->GetLastUpdateTime());
    }
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* pWorld = new World();
    World& w = *pWorld;
    if (!w.ok) __builtin_trap();
    if (size < 1) return 0;
    const bool bMatch = (data[0] & 0x80) != 0;
    std::unique_ptr<TKRSMsgHandle> pRequest = MakeRequest(data[0] % 9, w.pBinding.get());
    auto* pHandle = static_cast<CKRSMsgHandle*>(pRequest->MsgInstance());
    Check(pHandle != nullptr);
    const uint32_t uiRequestID = w.talk.PeekNextRequestID();
    if (w.talk.SendGUIKRSReqMsg(pHandle) != 0) return 0;

    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        if (n > 5012) n = 5012;
        ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(MemPoolNew(w.nMsgPool));
        pBlock->reset();
        uint8_t* p = reinterpret_cast<uint8_t*>(pBlock->base());
        std::memcpy(p, data + at, n);
        at += n;
        if (n >= 12 && p[0] == 0 && p[1] == 0 && p[2] == 0x1B && p[3] == 0x2A) {
            Put32(p + 4, 1);                         // package: fixed RequestID
            p[8] = p[9] = p[10] = 0, p[11] &= 0x0F;  // sequence below 8
        } else if (bMatch && n >= 52) {
            Put32(p + 4, uint32_t(n));   // whole message: its length
            Put32(p + 48, uiRequestID);  // header tag 3 value
        }
        pBlock->wr_ptr(n);
        stEventElement_t element{};
        element.uiEventCode = ET_KRS_UDPMESSAGERECV;
        element.bSuccess = 1;
        element.uiParam = 5012;
        element.nValue = int32_t(n);
        SetSocketEventPeer(&element, INADDR_LOOPBACK, w.serverPort);
        SetSocketEventBlock(&element, pBlock);
        w.talk.processRecvEvent(&element);
    }
    ReadAnswer(pRequest.get());
    // The engine lets the instance go before the program's request frees it.
    w.talk.FailPendingHandles();
    return 0;
}
