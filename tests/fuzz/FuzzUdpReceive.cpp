// Datagrams on the wire to the engine's server clients: each is really sent
// to the DG client's or the metadata-server client's UDP socket, received by
// the socket layer into a message block (events 206 and 208), and handed to
// the client as the process thread does: package reassembly and the
// message handling behind it.
//
// Input: byte 0 bit 0 the metadata-server client (else the DG client), bit 1
// the datagrams come from a stranger's port (else from the server's); then
// up to 16 datagrams, each after a two-byte length (longer ones than a
// message block holds are cut by the receive).
//
// Checks beyond the sanitizers: every datagram from the server arrives as
// exactly one event, of the client's code, holding at most a message block's
// 5,012 bytes and naming its sender; a stranger's never does (a probe from
// the server sent after it is the next event); nothing is lost while a
// million go through (a block never given back would soon leave the
// receive without one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "CDGServerTalk.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGSocketEvent.h"
#include "FuzzQuietLog.h"
#include "asynch/CAsynchIOService.h"
#include "memory/CMemoryManager.h"

namespace {

constexpr unsigned kArrivalMs = 20000;
constexpr size_t kBlock = 5012;

void Check(bool b) {
    if (!b) __builtin_trap();
}

class CDGContext : public CDGServerTalkContext {
public:
    void UpdateSeedHeaderInfoBySvrTalker(const uint8_t*, uint32_t, uint32_t) override {}
    void UpdateSeedHeaderInfoBySvrTalker(uint32_t, uint32_t) override {}
    void GetDownloadInfoRsp(uint32_t, uint32_t, CDGGetDownloadInfoRsp*) override {}
    void QueryURLsRsp(uint32_t, uint32_t, CDGQueryURLsRsp*) override {}
    void UpgradeInfoCome() override {}
};

class CKRSContext : public CKRSServerTalkContext {
public:
    void GuiKRSResponse(uint32_t, int32_t, const CKRSMsgHandle*) override {}
};

// A bound UDP socket on a free loopback port.
int BoundUdp(uint16_t* pusPort) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *pusPort = ntohs(a.sin_port);
    return fd;
}

struct World {
    kitholm::CAsynchIOService service;
    DGMessageQueue queue;
    int nEventPool = -1;
    CDGContext dgContext;
    CKRSContext krsContext;
    CDGServerTalk dg;
    CKRSServerTalk krs;
    int serverFd = -1, strangerFd = -1;
    uint16_t usServerPort = 0, usStrangerPort = 0, usDGPort = 0, usKRSPort = 0;
    bool ok = false;

    World() {
        fuzzlog::Silence();
        CMemoryManager* pm = CMemoryManager::Instance();
        nEventPool = pm->CreatePool("Standard Event Pool", 64, sizeof(stEventElement_t), nullptr,
                                    true, true);
        const int nMsgPool = pm->CreatePool("DG Msg Pool", 64, kBlock, nullptr, true, true);
        const int nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 64, 1024, nullptr, true, true);
        queue.high_water_mark(65 * 1024);
        queue.low_water_mark(65 * 1024);
        serverFd = BoundUdp(&usServerPort);
        strangerFd = BoundUdp(&usStrangerPort);
        if (serverFd < 0 || strangerFd < 0) return;
        if (service.Open(64) != 0 || service.Start() != 0) return;
        stServiceProviderCfg_t cfg{};
        std::strcpy(cfg.ServerIP, "127.0.0.1");
        cfg.ServerPort = usServerPort;
        cfg.ServerTimeout = 6;
        cfg.ServerResendTimes = 3;
        std::strcpy(cfg.KRSServerTalkCfg.ServerIP, "127.0.0.1");
        cfg.KRSServerTalkCfg.ServerPort = usServerPort;
        cfg.KRSServerTalkCfg.ServerTimeout = 6;
        cfg.ClientVersion = 7211;
        std::strcpy(cfg.ClientId, "QV-FUZZ-UDP");
        stServerTalkEnv_t env;
        env.pService = &service;
        env.nEventPoolID = nEventPool;
        env.pQueue = &queue;
        env.nMsgPoolID = nMsgPool;
        env.nPkgPoolID = nPkgPool;
        // Ports found free a moment ago; another may be tried if one was taken.
        for (int i = 0; i < 50 && !ok; ++i) {
            int fd = BoundUdp(&usDGPort);
            ::close(fd);
            fd = BoundUdp(&usKRSPort);
            ::close(fd);
            cfg.RecvUdpPort = usDGPort;
            cfg.KRSServerTalkCfg.RecvUdpPort = usKRSPort;
            ok = dg.init(cfg, env, &dgContext) == 0 && dg.Start() == 0 &&
                 krs.init(cfg, env, &krsContext) == 0 && krs.Start() == 0 &&
                 krs.GetState() == CKRSServerTalk::STATE_STARTED;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* pWorld = new World();
    World& w = *pWorld;
    if (!w.ok) __builtin_trap();
    if (size < 1) return 0;
    const bool bKRS = (data[0] & 1) != 0;
    const bool bStranger = (data[0] & 2) != 0;
    const uint32_t uiCode = bKRS ? ET_KRS_UDPMESSAGERECV : ET_DG_UDPMESSAGERECV;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(bKRS ? w.usKRSPort : w.usDGPort);
    const int fd = bStranger ? w.strangerFd : w.serverFd;

    size_t at = 1;
    for (int nSent = 0; nSent < 16 && at + 2 <= size; ++nSent) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        n = std::min(n, size - at);
        if (::sendto(fd, data + at, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
            static_cast<ssize_t>(n))
            __builtin_trap();
        at += n;
        ACE_Message_Block* pmb = nullptr;
        if (bStranger) {
            // Dropped by the socket: the next event is a probe from the server.
            const uint8_t probe = 0x5A;
            if (::sendto(w.serverFd, &probe, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
                1)
                __builtin_trap();
            Check(TakeHeadWithin(&w.queue, &pmb, kArrivalMs) == 0);
            stEventElement_t* pElement = EventOf(pmb);
            Check(pElement->uiEventCode == uiCode && pElement->bSuccess);
            Check(SocketEventBytesTransferred(pElement) == 1);
            Check(SocketEventPeerPort(pElement) == w.usServerPort);
        } else {
            Check(TakeHeadWithin(&w.queue, &pmb, kArrivalMs) == 0);
            stEventElement_t* pElement = EventOf(pmb);
            Check(pElement->uiEventCode == uiCode && pElement->bSuccess);
            Check(SocketEventBytesTransferred(pElement) == std::min(n, kBlock));
            Check(SocketEventPeerIP(pElement) == INADDR_LOOPBACK &&
                  SocketEventPeerPort(pElement) == w.usServerPort);
            ACE_Message_Block* pBlock = SocketEventBlock(pElement);
            Check(pBlock != nullptr && pBlock->length() == std::min(n, kBlock) &&
                  std::memcmp(pBlock->rd_ptr(), data + at - n, pBlock->length()) == 0);
        }
        stEventElement_t* pElement = EventOf(pmb);
        if (bKRS)
            w.krs.processRecvEvent(pElement);
        else
            w.dg.processRecvEvent(pElement);
        GiveEventElement(pmb, w.nEventPool);
        // Nothing else arrives for one datagram.
        Check(TakeHeadWithin(&w.queue, &pmb, 0) != 0);
    }
    return 0;
}
