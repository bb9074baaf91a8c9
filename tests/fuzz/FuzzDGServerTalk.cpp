// The DG server client's answer handling: each input is one answer to a
// request the client really has pending (heartbeat, sign-on, download
// information, URL query or application report), wrapped in a matching
// envelope, or now and then sent as raw bytes; whatever the content says,
// the client must neither crash nor keep bad state. The client runs on a
// real loopback socket whose server end nobody reads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "CDGServerTalk.h"
#include "DGPeerWire.h"
#include "FuzzQuietLog.h"
#include "asynch/CAsynchIOService.h"
#include "fetchery/engine/SocketTestSupport.h"
#include "memory/CMemoryManager.h"

namespace {

class CNullContext : public CDGServerTalkContext {
public:
    void UpdateSeedHeaderInfoBySvrTalker(const uint8_t*, uint32_t, uint32_t) override {}
    void UpdateSeedHeaderInfoBySvrTalker(uint32_t, uint32_t) override {}
    void GetDownloadInfoRsp(uint32_t, uint32_t, CDGGetDownloadInfoRsp* p) override {
        // Touch what a task would read.
        volatile uint32_t sink = p->DGResourceInfo.BlockCount + p->DGResourceInfo.FileSizeB;
        (void)sink;
    }
    void QueryURLsRsp(uint32_t, uint32_t, CDGQueryURLsRsp* p) override {
        for (uint32_t i = 0; i < p->URLList.GetCount(); ++i) {
            volatile size_t n = std::strlen(p->URLList.GetItem(i)->URL);
            (void)n;
        }
    }
    void UpgradeInfoCome() override {}
};

class CFuzzTalk : public CDGServerTalk {
public:
    using CDGServerTalk::HandleMessage;
    void Forget() { ReleaseAllRequests(); }
};

uint16_t BoundUdpPort(int* pFd) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *pFd = fd;
    return ntohs(a.sin_port);
}

struct Harness {
    kitholm::CAsynchIOService service;
    sockettest::CEventPlumbing plumbing{64};
    CNullContext ctx;
    CFuzzTalk talk;
    int serverFd = -1;

    Harness() {
        fuzzlog::Silence();
        CMemoryManager* pm = CMemoryManager::Instance();
        const int msgPool = pm->CreatePool("DG Msg Pool", 300, 5012, nullptr, true, true);
        const int pkgPool = pm->CreatePool("KRS MTU Pkg Pool", 64, 1024, nullptr, true, true);
        service.Open(64);
        service.Start();
        stServiceProviderCfg_t cfg{};
        std::strcpy(cfg.ServerIP, "127.0.0.1");
        cfg.ServerPort = BoundUdpPort(&serverFd);
        int fd = -1;
        cfg.RecvUdpPort = BoundUdpPort(&fd);
        ::close(fd);
        cfg.ServerTimeout = 6;
        cfg.ServerResendTimes = 3;
        cfg.ClientVersion = 7211;
        std::strcpy(cfg.ClientId, "QV-FUZZ-CLIENT");
        stServerTalkEnv_t env;
        env.pService = &service;
        env.nEventPoolID = plumbing.PoolID();
        env.pQueue = plumbing.Queue();
        env.nMsgPoolID = msgPool;
        env.nPkgPoolID = pkgPool;
        talk.init(cfg, env, &ctx);
        talk.Start();
    }

    // Answers the pending request with `content` under the command's answer code.
    void Answer(uint32_t requestId, uint32_t command, const uint8_t* content, size_t n) {
        dgpeer::Bytes message = dgpeer::BuildMessage(1, 272, requestId, 0, command + 1,
                                                     dgpeer::Bytes(content, content + n));
        talk.HandleMessage(message.data(), uint32_t(message.size()));
    }

    void SignOn() {
        if (talk.IsConnected()) return;
        const uint32_t id = talk.PeekNextRequestID();
        if (talk.ClientHeartBeat(nullptr) != 0) return;
        dgpeer::ItemWriter w;
        w.U32(1, 0).U32(2, 3).U32(3, 4294967295u).U32(4, 1).U32(5, 0);
        Answer(id, 70, w.bytes().data(), w.bytes().size());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness();
    if (size < 1) return 0;
    h->SignOn();
    const uint8_t mode = data[0];
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    const uint32_t id = h->talk.PeekNextRequestID();
    static const uint8_t key[20] = {1, 2, 3, 4, 5};
    uint32_t command = 0;
    switch (mode % 5) {
        case 0: command = h->talk.ClientHeartBeat(nullptr) == 0 ? 70 : 0; break;
        case 1: command = h->talk.ClientSignOn() == 0 ? 60 : 0; break;
        case 2: command = h->talk.GetDownloadInfo(1, 1, key) == 0 ? 30 : 0; break;
        case 3: command = h->talk.QueryURLs(1, 1, 9, 5, 0) == 0 ? 40 : 0; break;
        default: command = h->talk.SendGUIAppDefinedReqMsg("r", 1) == 0 ? 100 : 0; break;
    }
    if (command != 0) {
        if (mode & 0x80) {
            std::vector<uint8_t> raw(body, body + n);
            h->talk.HandleMessage(raw.data(), uint32_t(raw.size()));
        } else {
            h->Answer(id, command, body, n);
        }
    }
    // Unanswered requests would pile up to the list's limit.
    h->talk.Forget();
    return 0;
}
