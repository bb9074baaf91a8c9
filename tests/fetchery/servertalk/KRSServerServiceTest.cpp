// The metadata-server client inside the running service, driven only through
// the krs_ exports of libfetchery.so loaded with dlopen, against the
// metadata test peer serving the content fixture.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CKRSTestPeer.h"
#include "FetcheryLibrary.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "support/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using Lib = qvtest::FetcheryLibrary;
// Hands out the loaded library's table of krs_ functions by reference, so the tests call the
// client as a program would, through the exports.
Lib::KRS& K() {
    return Lib::Get().krs;
}

// Upper bound in milliseconds for waiting on a request to reach the peer; a wait that succeeds
// earlier returns earlier.
constexpr unsigned kWaitMs = 30000;

// A file that can't be opened yet reads as an empty string, so callers that poll the log just
// don't find their text and try again.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a 20-byte song key from one repeated byte, so a key that comes back wrong is easy to
// spot. The length matches the 20-byte buffers given to the key getters.
std::vector<uint8_t> Key(uint8_t b) {
    return std::vector<uint8_t>(20, b);
}

// The three events that end a request. The tests hold the client to exactly one of them per
// accepted request; connection and service-stop events don't count.
bool IsOutcome(uint32_t code) {
    return code == ET_KRS_MSG_RESPONSE || code == ET_KRS_MSG_SENDFAILED ||
           code == ET_KRS_MSG_TIMEOUT;
}

// SetUp fills cfg and starts the peer but leaves the service down, so a test can still change the
// configuration, the content or the faults before it calls Start. Fetched events pile up in one
// vector for the whole test, which lets later checks look back for duplicates and order.
struct KRSServerService : ::testing::Test {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};
    krspeer::CKRSTestPeer peer;
    std::vector<stEventOutputInfo_t> events;  // every event fetched so far
    std::vector<void*> handles;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(Lib::Get().pHandle, nullptr);
        krspeer::Content content;
        std::string error;
        ASSERT_TRUE(krspeer::LoadContent(KRS_FIXTURE, &content, &error)) << error;
        peer.SetContent(content);
        // The peer has to run before its port is read into the configuration below.
        ASSERT_EQ(peer.Start(), 0);
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        cfg.LogLevel = 7;
        cfg.ClientVersion = 7211;
        std::snprintf(cfg.ClientId, sizeof(cfg.ClientId), "QV-CLIENT-000042");
        stKRSServerTalkCfg_t& krs = cfg.KRSServerTalkCfg;
        std::snprintf(krs.ServerIP, sizeof(krs.ServerIP), "127.0.0.1");
        krs.ServerPort = peer.Port();
        krs.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        krs.ServerTimeout = 6;
        // Without resends a lost answer ends in a timeout after the first wait. Tests that need a
        // second try raise this before Start.
        krs.ServerResendTimes = 0;
    }
    // The order matters: the service stops first, then the peer, and the handles go last, when the
    // service they were sent through is down. This also runs after a failed assertion or a test
    // that already stopped the service.
    void TearDown() override {
        Lib::Get().StopService();
        Lib::Get().CleanupService();
        peer.Stop();
        for (void* h : handles) K().DestroyMsgInstance(h);
    }

    // The id comes back as uiGUITaskID in the request's events, so it must be unique within a
    // test. The fixture owns the handle and destroys it in TearDown. The check is an EXPECT
    // because gtest's ASSERT macros can't be used in a function that returns a value.
    void* NewHandle(uint32_t id) {
        void* h = K().CreateMsgInstance(id);
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    // Fetches events until `done` holds over what was fetched, or the bound passes.
    bool Until(const std::function<bool()>& done,
               std::chrono::steady_clock::duration bound = qvtest::kLoadedBound) {
        // Each poll first drains the output queue into events and only then asks `done`, so the
        // condition sees everything that has arrived. A condition that is true at once, as in
        // Until([] { return true; }), therefore makes a single drain.
        return qvtest::WaitUntil(
            [&] {
                for (;;) {
                    stEventOutputInfo_t out{};
                    Lib::Get().Response(&out, sizeof(out), 0);
                    if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE || out.nReturnCode == 101) break;
                    events.push_back(out);
                }
                return done();
            },
            bound);
    }
    // By default the id is ignored. To count for one request, anyId must be passed as false:
    // CountOf(code, 1) still counts every id, CountOf(code, 1, false) only id 1.
    size_t CountOf(uint32_t code, uint32_t id = 0, bool anyId = true) const {
        size_t n = 0;
        for (const auto& e : events)
            n += e.uiEventCode == code && (anyId || e.uiGUITaskID == id);
        return n;
    }
    // The one outcome event of the request `id`, or 0 when none came.
    uint32_t Outcome(uint32_t id) {
        // The search runs over all events since the test began, so an outcome fetched earlier is
        // found at once, and a reused id would find its old one. A second outcome is not noticed
        // here; the tests count for that separately.
        uint32_t code = 0;
        Until([&] {
            for (const auto& e : events)
                if (IsOutcome(e.uiEventCode) && e.uiGUITaskID == id) code = e.uiEventCode;
            return code != 0;
        });
        return code;
    }
    // A refused send returns 0 without waiting, and so does a request whose outcome never came.
    // Either way the comparison with an expected event code fails.
    uint32_t Send(void* h, uint32_t id) {
        if (K().SendMsg(h) != 0) return 0;
        return Outcome(id);
    }
    // The service takes cfg here, so changes to it belong before this call. A failed ASSERT leaves
    // only this helper, not the test that called it.
    void Start() { ASSERT_EQ(Lib::Get().StartService(&cfg, sizeof(cfg)), 0); }
};

// A failed getter gives "?", which then shows up in the failed name comparison. The buffer is
// turned into a string before it goes out of scope.
std::string SubCatName(void* h, uint32_t i) {
    char buf[80] = {};
    return K().QuerySubGuideCat_Rsp_GetSubCatName(h, i, buf, sizeof(buf)) == 0 ? buf : "?";
}

// Table-driven: `fill` prepares a fresh handle, the loop below sends it and waits for the
// response, and `check` reads the answer through the getters of the same command. Some checks also
// look at what the peer received.
TEST_F(KRSServerService, EveryRequestKindRoundTrips) {
    Start();
    // The client reports itself connected straight after the start; no heartbeat is waited for
    // here.
    EXPECT_EQ(K().SvrIsConnected(), 1);
    const auto k1 = Key(0x11), k3 = Key(0x33), k9 = Key(0x99);
    // Both functions are void so that they can use ASSERT, which then leaves only that function.
    // The loop goes on to send the handle even if `fill` gave up early.
    struct Case {
        const char* name;
        std::function<void(void*)> fill;
        std::function<void(void*)> check;
    };
    const std::vector<Case> cases = {
        {"guide categories",
         [](void* h) { ASSERT_EQ(K().QuerySubGuideCat_Init(h, "qvsite", "Top", 0, 0), 0); },
         [](void* h) {
             // page starts at 9 because 0 is the expected answer; a getter that wrote nothing
             // would be noticed.
             uint32_t n = 0, next = 0, page = 9, time = 0, v = 0;
             ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetErrorCode(h, &v), 0);
             EXPECT_EQ(v, 0u);
             ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatCount(h, &n), 0);
             ASSERT_EQ(n, 3u);
             const char* names[] = {"Pop", "Rock", "Folk Songs"};
             const uint32_t orders[] = {10, 20, 30}, childs[] = {1, 1, 2};
             for (uint32_t i = 0; i < 3; ++i) {
                 EXPECT_EQ(SubCatName(h, i), names[i]);
                 ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatOrderIndex(h, i, &v), 0);
                 EXPECT_EQ(v, orders[i]);
                 ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatChildType(h, i, &v), 0);
                 EXPECT_EQ(v, childs[i]);
             }
             // The three entries have indexes 0 to 2, so 3 is the first one past the end.
             EXPECT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatChildType(h, 3, &v), -1);
             ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetNextOrderIndex(h, &next, &page), 0);
             // 0xFFFFFFFF as next order index, together with page 0, means that the list is
             // complete. The paging loop further down stops on it.
             EXPECT_EQ(next, 0xFFFFFFFFu);
             EXPECT_EQ(page, 0u);
             ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetLastUpdateTime(h, &time), 0);
             EXPECT_EQ(time, 1700000000u);
         }},
        {"system categories",
         [](void* h) { ASSERT_EQ(K().QuerySubSysCat_Init(h, "Charts", 0, 0), 0); },
         [](void* h) {
             uint32_t n = 0, v = 0;
             char buf[16];
             ASSERT_EQ(K().QuerySubSysCat_Rsp_GetSubCatCount(h, &n), 0);
             ASSERT_EQ(n, 2u);
             ASSERT_EQ(K().QuerySubSysCat_Rsp_GetSubCatName(h, 1, buf, sizeof(buf)), 0);
             EXPECT_STREQ(buf, "Monthly");
             ASSERT_EQ(K().QuerySubSysCat_Rsp_GetSubCatChildType(h, 1, &v), 0);
             EXPECT_EQ(v, 3u);
         }},
        {"properties",
         [&](void* h) {
             ASSERT_EQ(K().QueryMIPropInfo_Init(h, k1.data()), 0);
             ASSERT_EQ(K().QueryMIPropInfo_AddProp(h, "Title"), 0);
             ASSERT_EQ(K().QueryMIPropInfo_AddProp(h, "Artist"), 0);
         },
         [](void* h) {
             char buf[300];
             // size goes in as the buffer's capacity and comes back as the value's length without
             // the closing zero: 300 in, 9 out for "The Larks". That is why it is set again before
             // each call.
             uint32_t size = sizeof(buf);
             // Added as "Artist" and read as "artist": property names are matched without regard
             // to case.
             ASSERT_EQ(K().QueryMIPropInfo_Rsp_GetPropValue(h, "artist", buf, &size), 0);
             EXPECT_STREQ(buf, "The Larks");
             EXPECT_EQ(size, 9u);
             size = sizeof(buf);
             ASSERT_EQ(K().QueryMIPropInfo_Rsp_GetPropValue(h, "Title", buf, &size), 0);
             EXPECT_STREQ(buf, "Morning Song");
             size = sizeof(buf);
             // "Album" was never added to the request, so the answer holds no value for it.
             EXPECT_EQ(K().QueryMIPropInfo_Rsp_GetPropValue(h, "Album", buf, &size), -1);
         }},
        {"download points, both lists",
         [&](void* h) { ASSERT_EQ(K().QueryMIDPInfo_Init(h, k1.data(), "morning.mp3", 0), 0); },
         [](void* h) {
             uint32_t n = 0, next = 9, size = 0;
             ASSERT_EQ(K().QueryMIDPInfo_Rsp_GetDPInfoCount(h, &n, &next), 0);
             EXPECT_EQ(n, 5u);
             EXPECT_EQ(next, 0xFFFFFFFFu);
             char type[9], url[301];
             // The sizes 1000 to 1004 prove that the five entries come in order under one running
             // index across both lists. After the loop, url holds the entry of index 4.
             for (uint32_t i = 0; i < 5; ++i) {
                 ASSERT_EQ(K().QueryMIDPInfo_Rsp_GetDPInfo(h, i, &size, type, sizeof(type), url,
                                                           sizeof(url)),
                           0)
                     << i;
                 EXPECT_EQ(size, 1000u + i);
             }
             EXPECT_STREQ(url, "http://127.0.0.1/e/morning.mp3");
             EXPECT_EQ(K().QueryMIDPInfo_Rsp_GetDPInfo(h, 5, &size, type, sizeof(type), url,
                                                        sizeof(url)),
                       -1);
         }},
        {"songs of a site's category",
         [](void* h) {
             // The 1 selects a category of the named site; the next case passes 0 to ask for a
             // system category.
             ASSERT_EQ(K().QuerySubMetaInfo_Init(h, 1, "qvsite", "Pop", 0, 0), 0);
             ASSERT_EQ(K().QuerySubMetaInfo_AddProp(h, "Title"), 0);
         },
         [](void* h) {
             uint32_t n = 0, v = 0;
             uint8_t key[20];
             char buf[64];
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetSubMICount(h, &n), 0);
             ASSERT_EQ(n, 2u);
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetMIKeyInfo(h, 1, key), 0);
             EXPECT_EQ(std::vector<uint8_t>(key, key + 20), Key(0x22));
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetMIOrderIndex(h, 1, &v), 0);
             EXPECT_EQ(v, 200u);
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetMIPropValue(h, 0, "title", buf, sizeof(buf)), 0);
             EXPECT_STREQ(buf, "Morning Song");
         }},
        {"songs of a system category",
         [](void* h) { ASSERT_EQ(K().QuerySubMetaInfo_Init(h, 0, "", "Weekly", 0, 0), 0); },
         [&](void* h) {
             uint32_t n = 0;
             uint8_t key[20];
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetSubMICount(h, &n), 0);
             ASSERT_EQ(n, 1u);
             ASSERT_EQ(K().QuerySubMetaInfo_Rsp_GetMIKeyInfo(h, 0, key), 0);
             EXPECT_EQ(std::vector<uint8_t>(key, key + 20), k3);
         }},
        {"register a song",
         [&](void* h) {
             ASSERT_EQ(K().RegisterMIInfo_Init(h, k9.data(), 1), 0);
             ASSERT_EQ(K().RegisterMIInfo_AddProp(h, "Title", "New Song"), 0);
             ASSERT_EQ(K().RegisterMIInfo_AddDPInfo(h, "new.mp3", 4096, "mp3",
                                                    "http://127.0.0.1/new.mp3"),
                       0);
         },
         [&](void* h) {
             uint32_t v = 9;
             ASSERT_EQ(K().RegisterMIInfo_Rsp_GetErrorCode(h, &v), 0);
             EXPECT_EQ(v, 0u);
             // The peer files requests by command number, 10 for this one. Properties and download
             // points travel as repeated fields 3 and 4, so one of each was added and one of each
             // must arrive.
             auto reqs = peer.Requests(10);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Raw(1), k9);
             EXPECT_EQ(reqs[0].msg.U32(2), 1u);
             EXPECT_EQ(reqs[0].msg.All(3).size(), 1u);
             EXPECT_EQ(reqs[0].msg.All(4).size(), 1u);
         }},
        {"change guide categories",
         [](void* h) {
             ASSERT_EQ(K().ModifySubGuideCat_Init(h, "qvsite", "Top"), 0);
             ASSERT_EQ(K().ModifySubGuideCat_AddActionItem(h, 1, 40, "Jazz"), 0);
             ASSERT_EQ(K().ModifySubGuideCat_AddActionItem(h, 2, 20, "Rock"), 0);
         },
         [&](void* h) {
             uint32_t v = 9;
             ASSERT_EQ(K().ModifySubGuideCat_Rsp_GetErrorCode(h, &v), 0);
             EXPECT_EQ(v, 0u);
             auto reqs = peer.Requests(130);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Text(1), "qvsite");
             // The two action items arrive as two occurrences of field 3.
             EXPECT_EQ(reqs[0].msg.All(3).size(), 2u);
         }},
        {"change a category's songs",
         [&](void* h) {
             uint32_t idx = 9;
             ASSERT_EQ(K().ModifySubMetaInfo_Init(h, 1, "qvsite", "Pop", 1), 0);
             // The call reports the new item's index, counted from 0. Properties are attached
             // through that index, so 0 works below, while 1 names no item yet and fails.
             ASSERT_EQ(K().ModifySubMetaInfo_AddActionItem(h, 1, 300, k9.data(), &idx), 0);
             EXPECT_EQ(idx, 0u);
             ASSERT_EQ(K().ModifySubMetaInfo_AddActionItemProp(h, 0, "Title", "New Song"), 0);
             EXPECT_EQ(K().ModifySubMetaInfo_AddActionItemProp(h, 1, "Title", "x"), -1);
         },
         [&](void* h) {
             uint32_t v = 9;
             ASSERT_EQ(K().ModifySubMetaInfo_Rsp_GetErrorCode(h, &v), 0);
             EXPECT_EQ(v, 0u);
             auto reqs = peer.Requests(150);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Text(3), "Pop");
             EXPECT_EQ(reqs[0].msg.All(5).size(), 1u);
         }},
        {"usage report",
         [](void* h) { ASSERT_EQ(K().ADRReport_Init(h, "played=3;copied=1"), 0); },
         [&](void* h) {
             uint32_t v = 9;
             ASSERT_EQ(K().ADRReport_Rsp_GetErrorCode(h, &v), 0);
             EXPECT_EQ(v, 0u);
             auto reqs = peer.Requests(170);
             ASSERT_EQ(reqs.size(), 1u);
             EXPECT_EQ(reqs[0].msg.Text(1), "played=3;copied=1");
         }},
    };
    // The id is raised before use: the ten cases run as 101 to 110, and the paging requests carry
    // on from 111.
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* h = NewHandle(++id);
        c.fill(h);
        // The getters read the answer stored for the handle, so `check` makes sense only after a
        // response event.
        ASSERT_EQ(Send(h, id), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
        c.check(h);
    }

    // Paging: follow NextOrderIndex and NextPage until the list ends.
    std::vector<std::string> names;
    uint32_t order = 0, page = 0;
    // Each answer's order index and page go unchanged into the next request: 0 and 0 first, then 5
    // and 2. The bound of five rounds keeps a list that never reports its end from looping
    // forever.
    for (int n = 0; n < 5 && order != 0xFFFFFFFFu; ++n) {
        void* h = NewHandle(++id);
        ASSERT_EQ(K().QuerySubGuideCat_Init(h, "qvsite", "Long", order, page), 0);
        ASSERT_EQ(Send(h, id), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
        uint32_t count = 0;
        ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatCount(h, &count), 0);
        for (uint32_t i = 0; i < count; ++i) names.push_back(SubCatName(h, i));
        ASSERT_EQ(K().QuerySubGuideCat_Rsp_GetNextOrderIndex(h, &order, &page), 0);
        if (n == 0) {
            EXPECT_EQ(order, 5u);
            EXPECT_EQ(page, 2u);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"L1", "L2", "L3", "L4", "L5", "L6"}));
    EXPECT_EQ(page, 0u);
    // Every request got exactly one outcome.
    for (uint32_t i = 101; i <= id; ++i) {
        size_t n = 0;
        for (const auto& e : events) n += IsOutcome(e.uiEventCode) && e.uiGUITaskID == i;
        EXPECT_EQ(n, 1u) << i;
    }
}

TEST_F(KRSServerService, GettersOfAnotherCommandOrWithAShortBufferFailAndTouchNothing) {
    Start();
    void* h = NewHandle(7);
    ASSERT_EQ(K().QuerySubGuideCat_Init(h, "qvsite", "Top", 0, 0), 0);
    // The refused second Init leaves the first command in place: the handle is still sent and
    // answered as a guide category query.
    EXPECT_EQ(K().QueryMIPropInfo_Init(h, Key(1).data()), -1);  // one command per handle
    ASSERT_EQ(Send(h, 7), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));

    // A recognisable start value, so that a getter which fails but still writes to its output is
    // caught.
    uint32_t v = 0xA5A5A5A5u, next = 0xA5A5A5A5u;
    EXPECT_EQ(K().QueryMIPropInfo_Rsp_GetErrorCode(h, &v), -1);
    EXPECT_EQ(K().QuerySubSysCat_Rsp_GetSubCatCount(h, &v), -1);
    EXPECT_EQ(K().QuerySubMetaInfo_Rsp_GetNextOrderIndex(h, &v, &next), -1);
    EXPECT_EQ(K().QueryMIDPInfo_Rsp_GetDPInfoCount(h, &v, &next), -1);
    EXPECT_EQ(v, 0xA5A5A5A5u);
    EXPECT_EQ(next, 0xA5A5A5A5u);
    EXPECT_EQ(K().QueryMIPropInfo_AddProp(h, "Title"), -1);

    // "Folk Songs" is 10 characters: 10 bytes are one too few.
    char buf[16];
    // The fill shows whether the failed call wrote anything. With 11 bytes, ten characters and the
    // closing zero just fit.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatName(h, 2, buf, 10), -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatName(h, 2, buf, 11), 0);
    EXPECT_STREQ(buf, "Folk Songs");
    EXPECT_EQ(K().QuerySubGuideCat_Rsp_GetSubCatName(nullptr, 2, buf, 11), -1);

    // Polls the file, since a log line may reach it later than the call that caused it returns.
    auto logged = [&](const std::string& text) {
        return qvtest::WaitUntil(
            [&] { return ReadFile(dir / "engine.log").find(text) != std::string::npos; });
    };
    // 120 is the command the handle was made for; 100 and 160 are the commands of the getters that
    // were called on it.
    EXPECT_TRUE(logged("(ST) defensive code check, m_RealCMDOperationCode(120) != "
                       "KRS_OP_QUERYMIPROPINFO(100) <CKRSServerTalk::QueryMIPropInfo_Rsp_GetErrorCode>"));
    EXPECT_TRUE(logged("(ST) defensive code check, m_RealCMDOperationCode(120) != "
                       "KRS_OP_QUERYSUBSYSCATEGORY(160)"));
}

// Limits of the filling functions; no service is needed to fill a handle.
TEST_F(KRSServerService, FillingStopsAtEachListsLimit) {
    void* h = NewHandle(1);
    ASSERT_EQ(K().QueryMIPropInfo_Init(h, Key(1).data()), 0);
    // P0 to P5 fill the six places, so P6 is refused.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(K().QueryMIPropInfo_AddProp(h, ("P" + std::to_string(i)).c_str()), 0) << i;
    EXPECT_EQ(K().QueryMIPropInfo_AddProp(h, "P6"), -1);

    h = NewHandle(2);
    ASSERT_EQ(K().RegisterMIInfo_Init(h, Key(2).data(), 1), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(K().RegisterMIInfo_AddProp(h, ("P" + std::to_string(i)).c_str(), "v"), 0);
    // The list is already full, yet this succeeds because "p0" matches the existing "P0" and needs
    // no new place. "P6" would need a seventh and fails.
    EXPECT_EQ(K().RegisterMIInfo_AddProp(h, "p0", "again"), 0);  // same name, other case
    EXPECT_EQ(K().RegisterMIInfo_AddProp(h, "P6", "v"), -1);
    // Download points are not matched against each other: three identical ones take three places,
    // and the fourth is refused.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(K().RegisterMIInfo_AddDPInfo(h, "a", 1, "mp3", "u"), 0);
    EXPECT_EQ(K().RegisterMIInfo_AddDPInfo(h, "a", 1, "mp3", "u"), -1);

    h = NewHandle(3);
    ASSERT_EQ(K().ModifySubMetaInfo_Init(h, 1, "s", "c", 1), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        // Starts at 99, outside the expected indexes 0 to 2, so an index that was never written
        // can't pass.
        uint32_t idx = 99;
        ASSERT_EQ(K().ModifySubMetaInfo_AddActionItem(h, 1, i, Key(uint8_t(i)).data(), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(K().ModifySubMetaInfo_AddActionItemProp(h, 3, "Title", "x"), -1);
    // Each item has room for three properties of its own. Unlike in RegisterMIInfo_AddProp, a
    // repeated name is not merged here, so "T" uses up all three places.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(K().ModifySubMetaInfo_AddActionItemProp(h, 2, "T", "x"), 0);
    EXPECT_EQ(K().ModifySubMetaInfo_AddActionItemProp(h, 2, "T", "x"), -1);

    h = NewHandle(4);
    ASSERT_EQ(K().QuerySubMetaInfo_Init(h, 1, "s", "c", 0, 0), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(K().QuerySubMetaInfo_AddProp(h, "T"), 0);
    EXPECT_EQ(K().QuerySubMetaInfo_AddProp(h, "T"), -1);
    // Even the same command can't be initialised twice on one handle.
    EXPECT_EQ(K().QuerySubMetaInfo_Init(h, 1, "s", "c", 0, 0), -1);
}

// A 256-character property value fits a 257-byte buffer exactly.
TEST_F(KRSServerService, ALongestPropertyValueFitsItsBufferExactly) {
    // SetUp has already given the peer the plain fixture. It is loaded again here so that one song
    // can be added, and the peer gets the result before the service starts.
    krspeer::Content content;
    std::string error;
    ASSERT_TRUE(krspeer::LoadContent(KRS_FIXTURE, &content, &error)) << error;
    content.props[Key(0x55)] = {{"Lyrics", std::string(256, 'l')}};
    peer.SetContent(content);
    Start();
    void* h = NewHandle(8);
    ASSERT_EQ(K().QueryMIPropInfo_Init(h, Key(0x55).data()), 0);
    ASSERT_EQ(K().QueryMIPropInfo_AddProp(h, "Lyrics"), 0);
    ASSERT_EQ(Send(h, 8), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
    char buf[257];
    // One byte short: 256 characters need 257 bytes with the closing zero. The failed call leaves
    // size alone; the successful one turns 257 into the length, 256.
    uint32_t size = 256;
    EXPECT_EQ(K().QueryMIPropInfo_Rsp_GetPropValue(h, "lyrics", buf, &size), -1);
    EXPECT_EQ(size, 256u);
    size = 257;
    ASSERT_EQ(K().QueryMIPropInfo_Rsp_GetPropValue(h, "lyrics", buf, &size), 0);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(std::string(buf), std::string(256, 'l'));
}

TEST_F(KRSServerService, ALongRequestGoesAsTwoPackagesAndIsResentAsTheSameTwo) {
    cfg.KRSServerTalkCfg.ServerTimeout = 2;
    cfg.KRSServerTalkCfg.ServerResendTimes = 1;
    // The peer records the first request but doesn't answer it, which forces the single resend
    // allowed above. The second one gets its answer, so the send still ends in a response.
    peer.AddFault(10, dgpeer::Fault::Drop);
    Start();
    void* h = NewHandle(5);
    ASSERT_EQ(K().RegisterMIInfo_Init(h, Key(0x44).data(), 1), 0);
    const std::string value(200, 'v');
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(K().RegisterMIInfo_AddProp(h, ("Prop" + std::to_string(i)).c_str(), value.c_str()), 0);
    ASSERT_EQ(Send(h, 5), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));

    auto reqs = peer.Requests(10);
    ASSERT_EQ(reqs.size(), 2u);
    // A package carries 1012 bytes of payload, so a request between 1400 and 2024 bytes needs
    // exactly two. The six 200-character values alone make up 1200 bytes.
    EXPECT_GT(reqs[0].bytes, 1400u);
    EXPECT_LT(reqs[0].bytes, 2024u);
    std::vector<krspeer::Bytes> packages;
    // Heartbeats and other datagrams are recorded too, so only those that begin with the package
    // magic are kept. The length is tested first because Get32 reads four bytes.
    for (const auto& d : peer.Datagrams())
        if (d.size() >= 4 && dgpeer::Get32(d.data()) == dgpeer::kPackageMagic) packages.push_back(d);
    ASSERT_EQ(packages.size(), 4u);
    // A full package: 12 bytes of head and 1012 of payload.
    EXPECT_EQ(packages[0].size(), 1024u);
    // The first sending gives packages 0 and 1, the resend 2 and 3. They must match byte for byte,
    // heads included, so a resend keeps its sequence numbers.
    EXPECT_EQ(packages[2], packages[0]);
    EXPECT_EQ(packages[3], packages[1]);
    EXPECT_EQ(dgpeer::Get32(packages[1].data() + 8), 5u);  // sequence 2, the last
}

// Each fault of the server's answer ends the request with its one outcome.
TEST_F(KRSServerService, FaultyAnswersEndTheRequestWithOneOutcome) {
    // Resends stay at 0 from SetUp. With a resend, the second try would meet no fault and be
    // answered, which would hide the timeout expected here.
    cfg.KRSServerTalkCfg.ServerTimeout = 2;
    Start();
    // Only the duplicate leaves a usable answer, and its second copy must not raise a second
    // event. The other answers must not be accepted, so those requests run into their timeout.
    const std::vector<std::pair<dgpeer::Fault, uint32_t>> cases = {
        {dgpeer::Fault::Drop, ET_KRS_MSG_TIMEOUT},
        {dgpeer::Fault::WrongSourcePort, ET_KRS_MSG_TIMEOUT},
        {dgpeer::Fault::WrongField4, ET_KRS_MSG_TIMEOUT},
        {dgpeer::Fault::WrongCommand, ET_KRS_MSG_TIMEOUT},
        {dgpeer::Fault::Garbage, ET_KRS_MSG_TIMEOUT},
        {dgpeer::Fault::Duplicate, ET_KRS_MSG_RESPONSE},
    };
    uint32_t id = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.first));
        peer.AddFault(120, c.first);
        void* h = NewHandle(++id);
        ASSERT_EQ(K().QuerySubGuideCat_Init(h, "qvsite", "Top", 0, 0), 0);
        // An EXPECT, so one failing fault doesn't keep the remaining ones from being tried.
        EXPECT_EQ(Send(h, id), c.second);
    }
    // A last, clean request: everything before it has been handled.
    void* h = NewHandle(++id);
    ASSERT_EQ(K().QuerySubSysCat_Init(h, "Charts", 0, 0), 0);
    EXPECT_EQ(Send(h, id), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
    // Covers the six faulty requests, 201 to 206, and the last one, 207. Counting only now also
    // catches a second outcome that came in after Send had already returned.
    for (uint32_t i = 201; i <= id; ++i) {
        size_t n = 0;
        for (const auto& e : events) n += IsOutcome(e.uiEventCode) && e.uiGUITaskID == i;
        EXPECT_EQ(n, 1u) << i;
    }
    // Left in the log by the answer that came from the wrong port.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        return ReadFile(dir / "engine.log").find("is not from the server, dropped") !=
               std::string::npos;
    }));
}

// Datagrams from another port come faster than the process thread takes them:
// a request sent after them is still answered (resends cover an answer that
// meets a moment without a free block).
TEST_F(KRSServerService, ABurstFromAnotherPortLeavesTheServerHeard) {
    cfg.KRSServerTalkCfg.ServerTimeout = 2;
    cfg.KRSServerTalkCfg.ServerResendTimes = 3;
    Start();
    // A heartbeat at the peer shows that the client is up before the burst goes to its receive
    // port.
    ASSERT_TRUE(peer.WaitFor(70, 1, kWaitMs));
    ASSERT_GT(qvtest::SendUdpBurst(static_cast<uint16_t>(cfg.KRSServerTalkCfg.RecvUdpPort), 200000),
              0u);
    void* h = NewHandle(1);
    ASSERT_EQ(K().QuerySubSysCat_Init(h, "Charts", 0, 0), 0);
    EXPECT_EQ(Send(h, 1), static_cast<uint32_t>(ET_KRS_MSG_RESPONSE));
}

TEST_F(KRSServerService, ASilentServerIsLostOnceAfterTenHeartbeatsAndFoundWhenItAnswers) {
    // The peer leaves the next ten heartbeats unanswered and then answers again, so this one
    // setting produces both the loss and the recovery.
    peer.GoSilent(10);
    Start();
    ASSERT_TRUE(Until([&] { return CountOf(ET_KRS_SVR_DISCONNECTED) > 0; }, 120s));
    // None of the ten may be left when the loss is reported: a client that gave up earlier would
    // leave some over.
    EXPECT_EQ(peer.SilentHeartBeatsLeft(), 0u);
    // At least ten, since a further heartbeat may have gone out before the event was fetched.
    EXPECT_GE(peer.Count(70), 10u);
    ASSERT_TRUE(Until([&] { return CountOf(ET_KRS_SVR_CONNECTED) > 0; }, 60s));
    EXPECT_EQ(K().SvrIsConnected(), 1);
    // Two more answered heartbeats change nothing.
    const size_t beats = peer.Count(70);
    ASSERT_TRUE(peer.WaitFor(70, beats + 2, 60000));
    // Drains the queue once more, so that any extra event raised during those two heartbeats is
    // counted below.
    Until([] { return true; });
    EXPECT_EQ(CountOf(ET_KRS_SVR_DISCONNECTED), 1u);
    EXPECT_EQ(CountOf(ET_KRS_SVR_CONNECTED), 1u);
    size_t lost = 0, found = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].uiEventCode == ET_KRS_SVR_DISCONNECTED) lost = i;
        if (events[i].uiEventCode == ET_KRS_SVR_CONNECTED) found = i;
    }
    // With one event of each kind, the two positions are unique and show that the loss came before
    // the recovery.
    EXPECT_LT(lost, found);
}

TEST_F(KRSServerService, AStoppedServiceRefusesAndASwitchedOffClientAnswers1003) {
    void* h = NewHandle(1);
    ASSERT_EQ(K().ADRReport_Init(h, "report"), 0);
    EXPECT_EQ(K().SvrIsConnected(), 0);
    // While the service is down a send is refused by its return value, and no event follows.
    EXPECT_EQ(K().SendMsg(h), -1);
    EXPECT_EQ(K().SendMsg(nullptr), -1);

    // Without a server address the service still starts, but this client stays off. SendMsg then
    // accepts the handle, and the refusal arrives as an event instead of a return value.
    cfg.KRSServerTalkCfg.ServerIP[0] = '\0';
    Start();
    EXPECT_EQ(K().SvrIsConnected(), 0);
    for (uint32_t id = 2; id < 5; ++id) {
        void* q = NewHandle(id);
        ASSERT_EQ(K().QuerySubSysCat_Init(q, "Charts", 0, 0), 0);
        EXPECT_EQ(Send(q, id), static_cast<uint32_t>(ET_KRS_MSG_SENDFAILED));
    }
    // A handle that was never initialised is refused too.
    void* empty = NewHandle(9);
    EXPECT_EQ(Send(empty, 9), static_cast<uint32_t>(ET_KRS_MSG_SENDFAILED));
    // A client that is switched off sends no heartbeats either.
    EXPECT_EQ(peer.Count(70), 0u);

    Lib::Get().StopService();
    EXPECT_EQ(K().SendMsg(h), -1);
    Until([] { return true; });
    // The first handle was refused by return value both before the start and after the stop, so no
    // event may carry its id. The false is needed to filter by id.
    EXPECT_EQ(CountOf(ET_KRS_MSG_SENDFAILED, 1, false), 0u);
}

// With the server silent, requests pile up: those beyond the pending list
// are refused with 1003, and at stop every other one gets 1004, all before
// the service-stopping event.
TEST_F(KRSServerService, AFullListRefusesAndStopAnswersEveryHeldRequestBefore113) {
    // The test makes 300 + 40 = 340 requests, which stays below this size.
    cfg.DGMsgPoolSize = 600;
    // Long enough that no held request times out by itself; the timeouts counted at the end must
    // come from the stop.
    cfg.KRSServerTalkCfg.ServerTimeout = 600;
    peer.GoSilent(1000000);
    Start();
    std::vector<uint32_t> accepted;
    for (uint32_t id = 1000; id < 1300; ++id) {
        void* h = NewHandle(id);
        ASSERT_EQ(K().QuerySubSysCat_Init(h, "Charts", 0, 0), 0);
        // Only requests that SendMsg took are owed an outcome, so ids refused on the spot are left
        // out of the reckoning.
        if (K().SendMsg(h) == 0) accepted.push_back(id);
    }
    // The pending list holds 256 requests. The check also guards the unsigned subtraction below:
    // with all 300 accepted, 300 - 256 = 44 refusals are awaited.
    ASSERT_GT(accepted.size(), 256u);
    // Wait until the list is full: the first refusals arrive.
    ASSERT_TRUE(Until([&] { return CountOf(ET_KRS_MSG_SENDFAILED) >= accepted.size() - 256; }));
    // More requests while others are still queued.
    for (uint32_t id = 1300; id < 1340; ++id) {
        void* h = NewHandle(id);
        ASSERT_EQ(K().QuerySubSysCat_Init(h, "Charts", 0, 0), 0);
        if (K().SendMsg(h) == 0) accepted.push_back(id);
    }
    // An event thread fetching through the stop, and on after it returned.
    std::thread fetcher([&] {
        // While this thread runs, it alone touches `events`; the main thread only stops the
        // service and then joins. That is why the vector needs no lock.
        for (;;) {
            stEventOutputInfo_t out{};
            Lib::Get().Response(&out, sizeof(out), 1);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE || out.nReturnCode == 101) break;
            events.push_back(out);
            if (out.uiEventCode == ET_SERVICE_STOP) break;
        }
    });
    EXPECT_EQ(Lib::Get().StopService(), 0);
    // The join has to come before any look at `events`, which the fetcher may still be filling
    // after StopService has returned.
    fetcher.join();
    ASSERT_EQ(CountOf(ET_SERVICE_STOP), 1u);
    size_t stopAt = 0;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].uiEventCode == ET_SERVICE_STOP) stopAt = i;
    std::map<uint32_t, int> outcomes;
    size_t timeouts = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (!IsOutcome(events[i].uiEventCode)) continue;
        // A program may stop fetching at the service-stopping event, so an outcome queued behind
        // it could be missed.
        EXPECT_LT(i, stopAt);
        ++outcomes[events[i].uiGUITaskID];
        timeouts += events[i].uiEventCode == ET_KRS_MSG_TIMEOUT;
    }
    for (uint32_t id : accepted) EXPECT_EQ(outcomes[id], 1) << id;
    // The loop above has looked up every accepted id, so equal sizes mean that no outcome came for
    // an id outside that list.
    EXPECT_EQ(outcomes.size(), accepted.size());
    // The 256 held requests end in timeouts at the stop; the bound leaves a margin of six.
    EXPECT_GE(timeouts, 250u);
}

}  // namespace
