// Answer datagrams as the metadata-server client receives them (event 208),
// with program requests pending: matching, package reassembly, parsing into
// the handle's response, and the handle getters reading what was parsed.
//
// Input: byte 0 picks the pending request's command (and whether whole
// messages get its RequestID, so answers can match), then datagrams, each
// after a two-byte length. Packages get a fixed RequestID and a sequence
// below 8, so that reassembly groups stay few over a long run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "CDGUdpSocket.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGSocketEvent.h"
#include "FuzzQuietLog.h"
#include "asynch/CAsynchIOService.h"
#include "memory/CMemoryManager.h"

namespace {

class CCountingContext : public CKRSServerTalkContext {
public:
    // A notification code outside 1000 to 1004 ends the run as a crash, so a new code in the
    // client needs this range widened.
    void GuiKRSResponse(uint32_t uiCode, int32_t, const CKRSMsgHandle*) override {
        if (uiCode < 1000 || uiCode > 1004) __builtin_trap();
        ++events;
    }
    unsigned events = 0;
};

// Built once and shared by all runs. The talk object is given pointers to service, queue and
// context, so those are declared first and must live as long as it does.
struct World {
    kitholm::CAsynchIOService service;
    DGMessageQueue queue;
    CCountingContext context;
    CKRSServerTalk talk;
    int nMsgPool = -1;
    int serverFd = -1;
    uint16_t serverPort = 0;
    // Becomes true only when the client has started; each early return in the constructor leaves
    // it false, and every input is then skipped.
    bool ok = false;

    World() {
        fuzzlog::Silence();
        CMemoryManager* pm = CMemoryManager::Instance();
        const int nEventPool = pm->CreatePool("Standard Event Pool", 64, sizeof(stEventElement_t),
                                              nullptr, true, true);
        // The 5012 is also the cap on a datagram in the input loop below; the two must change
        // together, or the copy could outgrow its block.
        nMsgPool = pm->CreatePool("DG Msg Pool", 64, 5012, nullptr, true, true);
        const int nPkgPool = pm->CreatePool("KRS MTU Pkg Pool", 64, 1024, nullptr, true, true);
        // The server's port: bound and never read, so sends are swallowed
        // without an error coming back to the client's socket.
        serverFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Port 0 in the zeroed address lets the system choose a free one, and getsockname reads
        // the choice back. The client is configured with it and injected answers claim to come
        // from it.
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
        // Any free port for the client.
        for (uint16_t port = 40000; port < 40100 && !ok; ++port) {
            cfg.KRSServerTalkCfg.RecvUdpPort = port;
            // A failed try calls init again on the same object with the next port; the first full
            // success ends the loop.
            ok = talk.init(cfg, env, &context) == 0 && talk.Start() == 0 &&
                 talk.GetState() == CKRSServerTalk::STATE_STARTED;
        }
    }
};

// Indexed by the first input byte modulo 9, so the count here and that 9 belong together. Byte
// 0x83 is 131, which gives index 5, command 140, with matching switched on by bit 7.
const uint32_t kCommands[] = {10, 100, 110, 120, 130, 140, 150, 160, 170};

void FillRequest(CKRSMsgHandle& h, uint32_t cmd) {
    const uint8_t key[20] = {1};
    switch (cmd) {
        case 10: h.RegisterMIInfo_Init(key, 1); break;
        case 100: h.QueryMIPropInfo_Init(key); h.QueryMIPropInfo_AddProp("Title"); break;
        case 110: h.QueryMIDPInfo_Init(key, "a.mp3", 0); break;
        case 120: h.QuerySubGuideCat_Init("site", "cat", 0, 0); break;
        case 130: h.ModifySubGuideCat_Init("site", "cat"); break;
        case 140: h.QuerySubMetaInfo_Init(1, "site", "cat", 0, 0); h.QuerySubMetaInfo_AddProp("Title"); break;
        case 150: h.ModifySubMetaInfo_Init(1, "site", "cat", 1); break;
        case 160: h.QuerySubSysCat_Init("cat", 0, 0); break;
        default: h.ADRReport_Init("r"); break;
    }
}

// A text getter's result must end inside the buffer it was given.
void CheckText(int nRet, const char* buf, size_t size) {
    // Only a zero return promises text: after a failure the buffer may never have been written.
    // strnlen stops at size, so a missing terminator is caught without reading past the end.
    if (nRet == 0 && ::strnlen(buf, size) >= size) __builtin_trap();
}

void ReadResponse(CKRSMsgHandle& h, uint32_t cmd) {
    // Zeroed so that a count getter that fails without writing leaves a defined loop bound.
    uint32_t a = 0, b = 0;
    char text[301];
    char small[9];
    uint8_t key[20];
    switch (cmd) {
        case 100: {
            // Passed by address, so the call may change it; the check below therefore uses sizeof.
            uint32_t size = sizeof(small);
            CheckText(h.QueryMIPropInfo_Rsp_GetPropValue("title", small, &size), small, sizeof(small));
            break;
        }
        case 110:
            h.QueryMIDPInfo_Rsp_GetDPInfoCount(&a, &b);
            // Runs over fixed indexes whatever count was reported, so a wrong count cannot hide an
            // entry from the getter.
            for (uint32_t i = 0; i < 7; ++i) {
                const int n = h.QueryMIDPInfo_Rsp_GetDPInfo(i, &b, small, sizeof(small), text, sizeof(text));
                CheckText(n, small, sizeof(small));
                CheckText(n, text, sizeof(text));
            }
            break;
        case 120:
        case 160:
            h.SubCat_Rsp_GetSubCatCount(int32_t(cmd), &a);
            // Goes one past the count on purpose: with a count of 3, index 3 must be refused or
            // handled. The cap of 31 keeps a huge count from stalling the run.
            for (uint32_t i = 0; i <= a && i < 31; ++i) {
                h.SubCat_Rsp_GetSubCatOrderIndex(int32_t(cmd), i, &b);
                CheckText(h.SubCat_Rsp_GetSubCatName(int32_t(cmd), i, small, sizeof(small)), small,
                          sizeof(small));
            }
            break;
        case 140:
            h.QuerySubMetaInfo_Rsp_GetSubMICount(&a);
            for (uint32_t i = 0; i <= a && i < 16; ++i) {
                h.QuerySubMetaInfo_Rsp_GetMIKeyInfo(i, key);
                CheckText(h.QuerySubMetaInfo_Rsp_GetMIPropValue(i, "Title", text, sizeof(text)),
                          text, sizeof(text));
            }
            break;
        default:
            break;
    }
}

// Writes the highest byte first, as network order wants: 300 becomes 00 00 01 2C.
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
    if (!w.ok || size < 1) return 0;
    const uint32_t cmd = kCommands[data[0] % 9];
    const bool bMatch = (data[0] & 0x80) != 0;
    CKRSMsgHandle handle(7);
    FillRequest(handle, cmd);
    // Must be read before the send, which uses the number up; afterwards it would name the
    // following request.
    const uint32_t uiRequestID = w.talk.PeekNextRequestID();
    if (w.talk.SendGUIKRSReqMsg(&handle) != 0) return 0;

    size_t at = 1;
    // A lone byte left at the end cannot hold a length and is ignored. A length beyond the input
    // is cut to what remains: 00 10 with five bytes left gives a datagram of five. Zero is allowed
    // and delivers an empty one.
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        if (n > 5012) n = 5012;
        ACE_Message_Block* pBlock = *static_cast<ACE_Message_Block**>(MemPoolNew(w.nMsgPool));
        // Pool blocks are reused, so the read and write pointers go back to the start before
        // filling.
        pBlock->reset();
        uint8_t* p = reinterpret_cast<uint8_t*>(pBlock->base());
        std::memcpy(p, data + at, n);
        at += n;
        // The size test comes first because bytes up to p[11] are read or written. A datagram with
        // this opening is never patched as a whole message, even when matching is on.
        if (n >= 12 && p[0] == 0 && p[1] == 0 && p[2] == 0x1B && p[3] == 0x2A) {
            Put32(p + 4, 1);                            // package: fixed RequestID
            p[8] = p[9] = p[10] = 0, p[11] &= 0x0F;     // sequence below 8
        } else if (bMatch && n >= 52) {
            // The last byte patched is p[51], hence the minimum of 52. The length field is made
            // true to the datagram, so that a random value there does not get the message dropped
            // before matching.
            Put32(p + 4, uint32_t(n));                  // whole message: its length
            Put32(p + 48, uiRequestID);                 // header tag 3 value
        }
        // Moves the write pointer so that the block's length is n, the same size the event
        // reports.
        pBlock->wr_ptr(n);
        stEventElement_t element{};
        element.uiEventCode = ET_KRS_UDPMESSAGERECV;
        element.bSuccess = 1;
        element.uiParam = 5012;
        element.nValue = int32_t(n);
        SetSocketEventPeer(&element, INADDR_LOOPBACK, w.serverPort);
        SetSocketEventBlock(&element, pBlock);
        // Called directly on this thread, so each datagram is handled in input order without
        // passing through a socket.
        w.talk.processRecvEvent(&element);
    }
    // Runs even if no datagram matched, so the getters also meet a handle that has no answer.
    ReadResponse(handle, cmd);
    // The handle must be let go before it dies.
    w.talk.FailPendingHandles();
    return 0;
}
