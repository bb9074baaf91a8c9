// Site parsing end to end through the exports of the loaded library: a small
// site on a loopback server (an index with categories, multi-page song
// lists, song pages with mirrors, download pages and files of different
// sizes and types), its node events, the node reads under the site lock, the
// manual commands, and the refusals of the parsing registry.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CSiteConfigInfo.h"
#include "siftery/engine/SifteryTestSupport.h"
#include "siftery/rules/RuleFileTestUtil.h"
#include "platform/CodePage.h"
#include "support/CMusicSite.h"
#include "support/GbkNames.h"
#include "support/CScriptedHttpServer.h"

namespace {

using namespace qvtest;
using namespace siftery;

std::string Hex(const uint8_t* p) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < SG_ACCESS_CODE_LEN; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string SiteRules(const std::string& strBase, const char* szIdentify = "MusicSite",
                      const std::string& strSongRegex = CMusicSite::DefaultSongRegex()) {
    return MusicSiteRules(strBase, szIdentify, strSongRegex);
}

SHttpResponse Html(const std::string& strBody) {
    return HtmlResponse(strBody);
}

SHttpResponse File(const char* szType, uint64_t nSize) {
    return FileResponse(szType, nSize);
}

struct SifteryParsing : SifteryService {
    CScriptedHttpServer server;
    std::string strBase;
    std::string strOldDir;
    std::deque<stEventOutput_t> events;  // pointers into it stay valid

    void SetUp() override {
        SifteryService::SetUp();
        ASSERT_TRUE(server.Start());
        strBase = "http://127.0.0.1:" + std::to_string(server.Port());
        CMusicSite site(server);
        char sz[4096];
        ASSERT_NE(getcwd(sz, sizeof(sz)), nullptr);
        strOldDir = sz;
        // The runtime store lives under the service's current folder.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        cfg.SriFileExpireTime = 3600;
        ASSERT_EQ(Sift().StartService(&cfg, sizeof(cfg)), 0);
    }
    void TearDown() override {
        SifteryService::TearDown();
        unsetenv("SIFTERY_UPDATE_HOST");
        server.Stop();
        if (!strOldDir.empty()) {
            EXPECT_EQ(chdir(strOldDir.c_str()), 0);
        }
    }

    std::string WriteSite(const std::string& strRules, const char* szName = "site.psr") {
        std::string strPath = dir / szName;
        EXPECT_TRUE(WriteRuleFile(strPath, strRules));
        return strPath;
    }

    // Creates and starts a parsing task; the answer's result.
    int32_t CreateSiteTask(const char* szIdentify, const std::string& strFile, uint32_t uiGUI,
                           Handle* pHandle, int32_t eStartupType = 0) {
        stTaskInfo_t info{};
        stTaskBasicProfile_t& b = info.stTaskBasicProfile;
        b.uiGUITaskID = uiGUI;
        b.eTaskType = SG_TASKTYPE_PARSING;
        b.eStartupType = eStartupType;
        std::snprintf(b.sParserGlobalName, sizeof(b.sParserGlobalName), "%s", szIdentify);
        std::snprintf(b.sParserFileName, sizeof(b.sParserFileName), "%s", strFile.c_str());
        EXPECT_EQ(Sift().NewAndStartTask(&info, sizeof(info)), 0);
        stEventOutput_t out{};
        WaitFor([&] {
            for (const auto& e : events)
                if (e.EventType == ET_CREATE_AND_START_RSP && e.uiGUITaskID == uiGUI) {
                    out = e;
                    return true;
                }
            return false;
        });
        if (pHandle) *pHandle = {out.nTaskID, out.uiTaskSeq, out.uiGUITaskID};
        return out.nReturnCode;
    }

    // The service started again (it reads the update host when it starts).
    void RestartService() {
        Sift().StopService();
        Sift().CleanupService();
        events.clear();
        ASSERT_EQ(Sift().StartService(&cfg, sizeof(cfg)), 0);
    }

    // Gathers events until the condition holds over all gathered so far.
    void WaitFor(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration bound = kEventBound) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "events so far: " << events.size();
            stEventOutput_t out{};
            Sift().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE_FAIL) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            events.push_back(out);
        }
    }

    const stEventOutput_t* Find(uint32_t uiCode, const char* szName) const {
        for (const auto& e : events)
            if (e.EventType == uiCode && std::string(e.stNodeEventInfo.NodeName) == szName)
                return &e;
        return nullptr;
    }
    const stEventOutput_t* WaitNode(uint32_t uiCode, const char* szName,
                                    std::chrono::steady_clock::duration bound = kEventBound) {
        WaitFor([&] { return Find(uiCode, szName) != nullptr; }, bound);
        return Find(uiCode, szName);
    }
    // Expands a node announced by name and waits for its completion.
    const stEventOutput_t* ExpandNamed(const Handle& h, const char* szName,
                                       std::chrono::steady_clock::duration bound = kEventBound) {
        const stEventOutput_t* p = Find(ET_RUNTIME_NODE_CREATED, szName);
        EXPECT_NE(p, nullptr) << szName;
        if (p == nullptr) return nullptr;
        uint8_t code[SG_ACCESS_CODE_LEN];
        std::memcpy(code, p->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
        EXPECT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, code), 0);
        return WaitNode(ET_RUNTIME_NODE_ACTIONED, szName, bound);
    }
    // The root announced, then expanded by the program's action.
    const stEventOutput_t* CreateAndExpandRoot(const Handle& h) {
        EXPECT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
        const stEventOutput_t* pRoot = WaitNode(ET_RUNTIME_NODE_CREATED, "root");
        if (pRoot == nullptr) return nullptr;
        uint8_t code[SG_ACCESS_CODE_LEN];
        std::memcpy(code, pRoot->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
        EXPECT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, code), 0);
        return WaitNode(ET_RUNTIME_NODE_ACTIONED, "root");
    }
    int Count(uint32_t uiCode) const {
        int n = 0;
        for (const auto& e : events) n += e.EventType == uiCode;
        return n;
    }
};

TEST_F(SifteryParsing, ASiteIsWalkedFromItsRootToHealthCheckedDownloadURLs) {
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 31, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    EXPECT_EQ(Find(ET_RUNTIME_NODE_ACTIONED, "root")->nReturnCode, 0);
    const stEventOutput_t* pRoot = Find(ET_RUNTIME_NODE_CREATED, "root");
    EXPECT_EQ(pRoot->stNodeEventInfo.NodeType, 0);
    const stEventOutput_t* pRock = Find(ET_RUNTIME_NODE_CREATED, "Rock");
    ASSERT_NE(pRock, nullptr);
    EXPECT_NE(Find(ET_RUNTIME_NODE_CREATED, "Pop"), nullptr);
    EXPECT_EQ(pRock->stNodeEventInfo.NodeType, 2);  // Guide
    uint8_t rootCode[SG_ACCESS_CODE_LEN], rockCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rootCode, pRoot->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
    std::memcpy(rockCode, pRock->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
    EXPECT_EQ(Hex(pRock->stNodeEventInfo.ParentAccessCode), Hex(rootCode));
    EXPECT_EQ(Sift().IsRootNode(h.nID, h.uiSeq, h.uiGUI, rootCode), 1);
    EXPECT_EQ(Sift().IsRootNode(h.nID, h.uiSeq, h.uiGUI, rockCode), 0);

    // A category over two pages.
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, rockCode), 0);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_ACTIONED, "Rock"), nullptr);
    EXPECT_EQ(Find(ET_RUNTIME_NODE_ACTIONED, "Rock")->nReturnCode, 0);
    for (const char* sz : {"Alpha", "Beta", "Gamma"}) {
        const stEventOutput_t* p = Find(ET_RUNTIME_NODE_CREATED, sz);
        ASSERT_NE(p, nullptr) << sz;
        EXPECT_EQ(p->stNodeEventInfo.NodeType, 4) << sz;
        EXPECT_STREQ(p->stNodeEventInfo.Identify, "Song");
        EXPECT_EQ(Hex(p->stNodeEventInfo.MetaInfoAccessCode), Hex(p->stNodeEventInfo.AccessCode));
    }
    EXPECT_EQ(server.HitCount("/cat/rock2.html"), 1u);

    // Node reads under the site lock.
    ASSERT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    stNodeRuntimeInfo_t rec{};
    ASSERT_EQ(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, rockCode, &rec, sizeof(rec)), 0);
    EXPECT_STREQ(rec.szName, "Rock");
    EXPECT_EQ(rec.uiChildNum, 3u);
    stNodeRuntimeInfo_t child{};
    ASSERT_EQ(Sift().GetChildNodeInfo(h.nID, h.uiSeq, h.uiGUI, rockCode, 1, &child, sizeof(child)),
              0);
    EXPECT_STREQ(child.szName, "Beta");
    EXPECT_NE(Sift().GetChildNodeInfo(h.nID, h.uiSeq, h.uiGUI, rockCode, 3, &child, sizeof(child)),
              0);
    EXPECT_NE(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, rockCode, &rec, sizeof(rec) - 1), 0);
    ASSERT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);

    // A song: its mirrors expand by themselves and check their URLs' health.
    uint8_t alphaCode[SG_ACCESS_CODE_LEN];
    std::memcpy(alphaCode, Find(ET_RUNTIME_NODE_CREATED, "Alpha")->stNodeEventInfo.AccessCode,
                SG_ACCESS_CODE_LEN);
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, alphaCode), 0);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_ACTIONED, "Alpha"), nullptr);
    const std::string good = strBase + "/files/good.mp3";
    const std::string small = strBase + "/files/small.mp3";
    const std::string page = strBase + "/files/page.mp3";
    struct Want {
        std::string strName;
        const char* szHealth;
    };
    for (const Want& w : {Want{good, "OK"}, Want{small, "DEGRADE"}, Want{page, "FAIL"}}) {
        const stEventOutput_t* p = WaitNode(ET_RUNTIME_NODE_ACTIONED, w.strName.c_str());
        ASSERT_NE(p, nullptr) << w.strName;
        EXPECT_EQ(p->nReturnCode, 0) << w.strName;
        EXPECT_EQ(p->stNodeEventInfo.NodeType, 8);
        EXPECT_STREQ(p->stNodeEventInfo.Identify, "mirror");
        EXPECT_EQ(std::string(p->stNodeEventInfo.HealthInfo),
                  std::string(w.szHealth) + ";" + w.strName);
        EXPECT_EQ(Hex(p->stNodeEventInfo.MetaInfoAccessCode), Hex(alphaCode));
    }
    const stEventOutput_t* pMirror = Find(ET_RUNTIME_NODE_CREATED, "MirrorOne");
    ASSERT_NE(pMirror, nullptr);
    EXPECT_EQ(pMirror->stNodeEventInfo.NodeType, 6);
    EXPECT_STREQ(pMirror->stNodeEventInfo.Identify, "mirror");
    EXPECT_EQ(Hex(pMirror->stNodeEventInfo.DPAccessCode), Hex(pMirror->stNodeEventInfo.AccessCode));
    EXPECT_EQ(Find(ET_RUNTIME_NODE_CREATED, good.c_str())->stNodeEventInfo.DPAccessCode[0],
              pMirror->stNodeEventInfo.AccessCode[0]);

    // A variable read on a URL node climbs to its mirror and its song.
    const uint8_t* urlCode =
        Find(ET_RUNTIME_NODE_CREATED, good.c_str())->stNodeEventInfo.AccessCode;
    ASSERT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    char szValue[64] = {};
    uint32_t uiSerial = UINT32_MAX;
    EXPECT_EQ(Sift().GetNodeInfoVarByName(h.nID, h.uiSeq, h.uiGUI, urlCode, "title", szValue,
                                          sizeof(szValue), &uiSerial),
              0);
    EXPECT_STREQ(szValue, "Alpha");
    EXPECT_EQ(Sift().GetNodeInfoVarByName(h.nID, h.uiSeq, h.uiGUI, urlCode, "Host", szValue,
                                          sizeof(szValue), &uiSerial),
              0);
    EXPECT_STREQ(szValue, "MirrorOne");
    EXPECT_NE(Sift().GetNodeInfoVarByName(h.nID, h.uiSeq, h.uiGUI, urlCode, "Nope", szValue,
                                          sizeof(szValue), &uiSerial),
              0);
    // A song does not read below itself, nor a Guide node above itself.
    EXPECT_NE(Sift().GetNodeInfoVarByName(h.nID, h.uiSeq, h.uiGUI, rockCode, "Title", szValue,
                                          sizeof(szValue), &uiSerial),
              0);
    ASSERT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
}

std::string SongItem(const std::string& strHref, const std::string& strName) {
    return "<li class=\"song\"><a href=\"" + strHref + "\">" + strName + "</a></li>\n";
}

std::string NextLink(const std::string& strHref) {
    return "<a class=\"next\" href=\"" + strHref + "\">";
}

// A song list whose last page names itself as the next one, as many sites
// end theirs: each page is fetched once and the category finishes with the
// songs of both; the two-page category beside it expands as before.
TEST_F(SifteryParsing, ASongListWhoseLastPageNamesItselfFinishesWithItsSongs) {
    const std::string& L = strBase;
    server.SetRoute("/cat/pop1.html",
                    Html(SongItem(L + "/song/d.html", "Delta") + NextLink(L + "/cat/pop2.html")));
    server.SetRoute("/cat/pop2.html",
                    Html(SongItem(L + "/song/e.html", "Epsilon") + NextLink(L + "/cat/pop2.html")));
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 31, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    for (const char* szCat : {"Pop", "Rock"}) {
        const stEventOutput_t* p = ExpandNamed(h, szCat);
        ASSERT_NE(p, nullptr) << szCat;
        EXPECT_EQ(p->nReturnCode, 0) << szCat;
    }
    for (const char* sz : {"Delta", "Epsilon", "Alpha", "Beta", "Gamma"})
        EXPECT_NE(Find(ET_RUNTIME_NODE_CREATED, sz), nullptr) << sz;
    for (const char* sz :
         {"/cat/pop1.html", "/cat/pop2.html", "/cat/rock1.html", "/cat/rock2.html"})
        EXPECT_EQ(server.HitCount(sz), 1u) << sz;
}

// A next page whose URL the engine cannot fetch (a numeric reference to a
// control byte): the engine answers it failed, and the category ends, partly
// expanded, with the songs of its first page.
TEST_F(SifteryParsing, ANextPageTheEngineCannotFetchEndsTheCategoryWithItsSongs) {
    const std::string& L = strBase;
    server.SetRoute("/cat/pop1.html", Html(SongItem(L + "/song/d.html", "Delta") +
                                           NextLink(L + "/cat/pop2.html&#1;")));
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 31, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    const stEventOutput_t* p = ExpandNamed(h, "Pop");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nReturnCode, 0);
    EXPECT_NE(Find(ET_RUNTIME_NODE_CREATED, "Delta"), nullptr);
    EXPECT_EQ(server.HitCount("/cat/pop1.html"), 1u);
}

// A song list whose next links never end (each page names the next by a
// query one longer): the category stops at the engine's bound of pages and
// finishes with a song of each page it read.
TEST_F(SifteryParsing, ASongListWhoseNextLinksNeverEndStopsAtTheBoundWithItsSongs) {
    constexpr uint32_t kPagesBound = 1000;  // the engine's bound on one expansion's pages
    std::vector<SHttpResponse> vPages;
    for (uint32_t n = 0; n < kPagesBound + 100; ++n)
        vPages.push_back(
            Html(SongItem(strBase + "/song/s.html?" + std::to_string(n), "S" + std::to_string(n)) +
                 NextLink(strBase + "/cat/pop1.html?n=" + std::to_string(n + 1))));
    server.SetRouteSequence("/cat/pop1.html", vPages);
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 31, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    const int nCreated = Count(ET_RUNTIME_NODE_CREATED);
    // A thousand pages, one after the other, on a loaded machine.
    const stEventOutput_t* p = ExpandNamed(h, "Pop", 4 * kEventBound);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nReturnCode, 0);
    EXPECT_EQ(server.HitCount("/cat/pop1.html"), kPagesBound);
    EXPECT_EQ(Count(ET_RUNTIME_NODE_CREATED) - nCreated, static_cast<int>(kPagesBound));
    EXPECT_NE(Find(ET_RUNTIME_NODE_CREATED, "S999"), nullptr);
}

// A store whose bound the environment lowers: the third category opened lets
// the first one's songs go, told by event 119, and lists all of its own; a
// download asking for a song let go is answered as failed rather than never;
// the first category opened again lists its songs anew.
TEST_F(SifteryParsing, PastTheStoreBoundTheListOpenedLongestAgoIsLetGoAndToldOf) {
    const std::string& L = strBase;
    std::string strIndex;
    for (const char* sz : {"A", "B", "C"}) {
        strIndex += "<a class=\"cat\" href=\"" + L + "/big/" + sz + ".html\">" + sz + "</a>\n";
        std::string strSongs;
        for (int i = 0; i < 20; ++i)
            strSongs +=
                SongItem(L + "/song/" + sz + std::to_string(i) + ".html", sz + std::to_string(i));
        server.SetRoute(std::string("/big/") + sz + ".html", Html(strSongs));
    }
    server.SetRoute("/index.html", Html(strIndex));
    // Room for the root, its three categories and 45 songs.
    const uint64_t uiBound = 4264 + 49 * 4 * uint64_t{4116};
    ASSERT_EQ(setenv("SIFTERY_SRI_MAX_BYTES", std::to_string(uiBound).c_str(), 1), 0);
    struct Unset {
        ~Unset() { unsetenv("SIFTERY_SRI_MAX_BYTES"); }
    } unset;
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 41, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    for (const char* sz : {"A", "B", "C"}) {
        const stEventOutput_t* p = ExpandNamed(h, sz);
        ASSERT_NE(p, nullptr) << sz;
        EXPECT_EQ(p->nReturnCode, 0) << sz;
    }
    ASSERT_EQ(Count(ET_RUNTIME_NODE_RELEASED), 1);
    const stEventOutput_t* pReleased = Find(ET_RUNTIME_NODE_RELEASED, "A");
    ASSERT_NE(pReleased, nullptr);
    EXPECT_EQ(pReleased->nReturnCode, 0);
    EXPECT_EQ(pReleased->stNodeEventInfo.NodeType, 2);
    EXPECT_EQ(Hex(pReleased->stNodeEventInfo.AccessCode),
              Hex(Find(ET_RUNTIME_NODE_CREATED, "A")->stNodeEventInfo.AccessCode));
    EXPECT_NE(Find(ET_RUNTIME_NODE_CREATED, "C19"), nullptr);
    struct stat st {};
    ASSERT_EQ(stat((dir / "sgdata/MusicSite.sri").c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), uiBound);

    // A song of A, gone with it: its expansion is answered, as a song's.
    uint8_t songCode[SG_ACCESS_CODE_LEN];
    std::memcpy(songCode, Find(ET_RUNTIME_NODE_CREATED, "A3")->stNodeEventInfo.AccessCode,
                SG_ACCESS_CODE_LEN);
    const int nActioned = Count(ET_RUNTIME_NODE_ACTIONED);
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, songCode), 0);
    WaitFor([&] { return Count(ET_RUNTIME_NODE_ACTIONED) > nActioned; });
    const stEventOutput_t& answer = events.back();
    EXPECT_EQ(answer.EventType, ET_RUNTIME_NODE_ACTIONED);
    EXPECT_EQ(answer.nReturnCode, -1);
    EXPECT_EQ(answer.stNodeEventInfo.NodeType, 4);
    EXPECT_EQ(Hex(answer.stNodeEventInfo.AccessCode), Hex(songCode));
    EXPECT_EQ(Hex(answer.stNodeEventInfo.MetaInfoAccessCode), Hex(songCode));

    // A opened again fetches its songs, and B, opened longest ago, gives room.
    uint8_t listCode[SG_ACCESS_CODE_LEN];
    std::memcpy(listCode, pReleased->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
    events.clear();
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, listCode), 0);
    WaitFor([&] { return Find(ET_RUNTIME_NODE_ACTIONED, "A") != nullptr; });
    EXPECT_EQ(Find(ET_RUNTIME_NODE_ACTIONED, "A")->nReturnCode, 0);
    EXPECT_EQ(Count(ET_RUNTIME_NODE_CREATED), 20);
    EXPECT_NE(Find(ET_RUNTIME_NODE_RELEASED, "B"), nullptr);
    EXPECT_EQ(server.HitCount("/big/A.html"), 2u);
}

TEST_F(SifteryParsing, ARestartReannouncesTheStoredTreeWithoutFetchingTheIndex) {
    const std::string strFile = WriteSite(SiteRules(strBase));
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", strFile, 41, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    const std::string strStore = dir / "sgdata/MusicSite.sri";
    // A 4,264-byte head, then four blocks of 20 + 4,096 bytes for each node
    // (its 12,640-byte record): root, Rock, Pop and the manual kind's child.
    const size_t kHead = 4264, kPerNode = 4 * (20 + 4096);
    const size_t uiSize = ReadFile(strStore).size();
    EXPECT_EQ(uiSize, kHead + 4 * kPerNode);
    EXPECT_EQ(server.HitCount("/index.html"), 1u);
    // Rock's two pages give three songs.
    ASSERT_EQ(
        Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI,
                            Find(ET_RUNTIME_NODE_CREATED, "Rock")->stNodeEventInfo.AccessCode),
        0);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_ACTIONED, "Rock"), nullptr);
    EXPECT_EQ(ReadFile(strStore).size(), kHead + 7 * kPerNode);

    Sift().StopService();
    Sift().CleanupService();
    events.clear();
    ASSERT_EQ(Sift().StartService(&cfg, sizeof(cfg)), 0);
    ASSERT_EQ(CreateSiteTask("MusicSite", strFile, 42, &h), 0);
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    const stEventOutput_t* pRoot = WaitNode(ET_RUNTIME_NODE_CREATED, "root");
    ASSERT_NE(pRoot, nullptr);
    ASSERT_EQ(Sift().WalkAllNodeChild(h.nID, h.uiSeq, h.uiGUI, pRoot->stNodeEventInfo.AccessCode),
              0);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_CREATED, "Rock"), nullptr);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_CREATED, "Pop"), nullptr);
    EXPECT_EQ(server.HitCount("/index.html"), 1u);
    EXPECT_EQ(ReadFile(strStore).size(), kHead + 7 * kPerNode);
}

TEST_F(SifteryParsing, ManualCreateWalkAndDestroy) {
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 51, &h), 0);
    const stEventOutput_t* pRoot = CreateAndExpandRoot(h);
    ASSERT_NE(pRoot, nullptr);
    uint8_t rootCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rootCode, pRoot->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);

    ASSERT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    stNodeRuntimeInfo_t rec{};
    ASSERT_EQ(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, rootCode, &rec, sizeof(rec)), 0);
    const uint32_t uiRootChildren = rec.uiChildNum;
    ASSERT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    const std::string strInput = "Picked|" + strBase + "/cat/rock2.html";
    ASSERT_EQ(Sift().ManualCreateNode(h.nID, h.uiSeq, h.uiGUI, rootCode, "Pick", strInput.c_str(),
                                      static_cast<uint32_t>(strInput.size())),
              0);
    WaitFor([&] { return Count(ET_MANUAL_CREATE_CHILD_ACTIONED) == 1; });
    const stEventOutput_t* p114 = nullptr;
    for (const auto& e : events)
        if (e.EventType == ET_MANUAL_CREATE_CHILD_ACTIONED) p114 = &e;
    EXPECT_EQ(p114->nReturnCode, 0);
    EXPECT_EQ(p114->stNodeEventInfo.NodeType, 1);
    EXPECT_EQ(Hex(p114->stNodeEventInfo.AccessCode), Hex(rootCode));
    const stEventOutput_t* pPick = WaitNode(ET_RUNTIME_NODE_CREATED, "Picked");
    ASSERT_NE(pPick, nullptr);
    EXPECT_EQ(pPick->stNodeEventInfo.NodeType, 1);
    uint8_t pickCode[SG_ACCESS_CODE_LEN];
    std::memcpy(pickCode, pPick->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);

    // An unknown child kind is answered with a failed 114.
    ASSERT_EQ(Sift().ManualCreateNode(h.nID, h.uiSeq, h.uiGUI, rootCode, "NoSuchKind", "x", 1), 0);
    WaitFor([&] { return Count(ET_MANUAL_CREATE_CHILD_ACTIONED) == 2; });
    EXPECT_NE(events.back().nReturnCode, 0);

    // Walking the root announces its children again.
    const int nBefore = Count(ET_RUNTIME_NODE_CREATED);
    ASSERT_EQ(Sift().WalkAllNodeChild(h.nID, h.uiSeq, h.uiGUI, rootCode), 0);
    WaitFor([&] { return Count(ET_RUNTIME_NODE_CREATED) >= nBefore + 3; });

    ASSERT_EQ(Sift().ManualDestroyNode(h.nID, h.uiSeq, h.uiGUI, pickCode), 0);
    auto RootChildren = [&] {
        EXPECT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
        stNodeRuntimeInfo_t r{};
        EXPECT_EQ(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, rootCode, &r, sizeof(r)), 0);
        bool bPickGone = Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, pickCode, &r, sizeof(r)) != 0;
        EXPECT_EQ(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, rootCode, &r, sizeof(r)), 0);
        EXPECT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
        return std::make_pair(r.uiChildNum, bPickGone);
    };
    auto WaitChildren = [&](uint32_t n) {
        auto until = std::chrono::steady_clock::now() + kEventBound;
        while (RootChildren().first != n) {
            ASSERT_LT(std::chrono::steady_clock::now(), until);
            std::this_thread::sleep_for(2ms);
        }
    };
    WaitChildren(uiRootChildren);
    EXPECT_TRUE(RootChildren().second);
    // A child asked of a node that is gone is answered as failed, not never.
    const int n114 = Count(ET_MANUAL_CREATE_CHILD_ACTIONED);
    ASSERT_EQ(Sift().ManualCreateNode(h.nID, h.uiSeq, h.uiGUI, pickCode, "Song", "x", 1), 0);
    WaitFor([&] { return Count(ET_MANUAL_CREATE_CHILD_ACTIONED) == n114 + 1; });
    EXPECT_EQ(events.back().nReturnCode, -1);
    EXPECT_EQ(Hex(events.back().stNodeEventInfo.AccessCode), Hex(pickCode));

    // A page for a node destroyed meanwhile is dropped quietly.
    SHttpResponse slow = Html("<li class=\"song\"><a href=\"x\">Late</a></li>");
    slow.m_nDelayBeforeHeadMs = 300;
    server.SetRoute("/cat/rock1.html", slow);
    uint8_t rockCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rockCode, Find(ET_RUNTIME_NODE_CREATED, "Rock")->stNodeEventInfo.AccessCode,
                SG_ACCESS_CODE_LEN);
    server.ClearLog();
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, rockCode), 0);
    ASSERT_TRUE(server.WaitForRequests(1, 30000));
    ASSERT_EQ(Sift().ManualDestroyNode(h.nID, h.uiSeq, h.uiGUI, rockCode), 0);
    std::string log = WaitForLogText(logPath, "The node already deleted by manually");
    EXPECT_NE(log.find("The node already deleted by manually"), std::string::npos);
    EXPECT_EQ(Find(ET_RUNTIME_NODE_CREATED, "Late"), nullptr);
    EXPECT_EQ(RootChildren().first, uiRootChildren - 1);

    ASSERT_EQ(Sift().ManualDestroyAllChildNode(h.nID, h.uiSeq, h.uiGUI, rootCode), 0);
    WaitChildren(0);
}

TEST_F(SifteryParsing, TheRegistryRefusesDuplicatesBrokenFilesBadNamesAndA25thSite) {
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 61, &h), 0);
    EXPECT_NE(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase), "again.psr"), 62, nullptr),
              0);
    EXPECT_NE(CreateSiteTask("Broken", WriteSite("[System]\nnot a rule file\n", "broken.psr"), 63,
                             nullptr),
              0);
    EXPECT_NE(CreateSiteTask("../evil", WriteSite(SiteRules(strBase, "../evil"), "evil.psr"), 64,
                             nullptr),
              0);
    // Backup start-up needs its ".bsri" store.
    EXPECT_NE(CreateSiteTask("Backup", WriteSite(SiteRules(strBase, "Backup"), "backup.psr"), 65,
                             nullptr, 1),
              0);
    EXPECT_NE(WaitForLogText(logPath, "Backup.bsri is missing").find("(PM) backup sri file"),
              std::string::npos);
    std::string log = WaitForLogText(logPath, "There already has a parsing connector");
    EXPECT_NE(log.find("There already has a parsing connector which SiteIdentify=MusicSite"),
              std::string::npos);
    for (int i = 1; i < 24; ++i) {
        std::string strId = "Site" + std::to_string(i);
        std::string strName = strId + ".psr";
        ASSERT_EQ(CreateSiteTask(strId.c_str(),
                                 WriteSite(SiteRules(strBase, strId.c_str()), strName.c_str()),
                                 100 + i, nullptr),
                  0)
            << strId;
    }
    EXPECT_NE(CreateSiteTask("Site24", WriteSite(SiteRules(strBase, "Site24"), "Site24.psr"), 200,
                             nullptr),
              0);
    log = WaitForLogText(logPath, "m_pParsingConnectorList is FULL");
    EXPECT_NE(log.find("m_pParsingConnectorList is FULL"), std::string::npos);
}

// A site whose identity holds a character with '\' or '|' as its second
// byte is a name like any other: its task starts and its root is walked.
TEST_F(SifteryParsing, SitesNamedWithASeparatorAsSecondByteAreTaken) {
    uint32_t uiGUI = 300;
    for (const std::string& name : SecondByteSeparatorNames()) {
        const std::string u = kitholm::GbkToUtf8(name);
        SCOPED_TRACE(u);
        const std::string file =
            WriteSite(SiteRules(strBase, u.c_str()), (std::to_string(uiGUI) + ".psr").c_str());
        Handle h{};
        ASSERT_EQ(CreateSiteTask(name.c_str(), file, uiGUI, &h), 0);
        // The first is walked from its root as well.
        if (uiGUI++ == 300) {
            ASSERT_NE(CreateAndExpandRoot(h), nullptr);
        }
    }
}

TEST_F(SifteryParsing, ARegexNestingPastTheEngineLimitFailsItsPageOnTheWorker) {
    // Each call of the group goes one level deeper on a long run of 'a'.
    Handle h{};
    ASSERT_EQ(
        CreateSiteTask("DeepSite",
                       WriteSite(SiteRules(strBase, "DeepSite", "(a(?1)?b)"), "deep.psr"), 71, &h),
        0);
    server.SetRoute("/cat/rock1.html", Html(std::string(200000, 'a')));
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    const stEventOutput_t* pRock = Find(ET_RUNTIME_NODE_CREATED, "Rock");
    ASSERT_NE(pRock, nullptr);
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, pRock->stNodeEventInfo.AccessCode), 0);
    const stEventOutput_t* pDone = WaitNode(ET_RUNTIME_NODE_ACTIONED, "Rock");
    ASSERT_NE(pDone, nullptr);
    EXPECT_EQ(pDone->nReturnCode, -1);
    std::string log = WaitForLogText(logPath, "the expansion fails");
    EXPECT_NE(log.find("(RX) Match abandoned"), std::string::npos);
    EXPECT_NE(log.find("recursion limit reached"), std::string::npos);
    ASSERT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    stNodeRuntimeInfo_t rec{};
    EXPECT_EQ(Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, pDone->stNodeEventInfo.AccessCode, &rec,
                                 sizeof(rec)),
              0);
    EXPECT_EQ(rec.uiChildNum, 0u);
    ASSERT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
}

TEST_F(SifteryParsing, AHealthWordStandsAloneBesideAURLTooLongForItsField) {
    // The word, ";" and the URL fit the 256-byte field with its terminator up
    // to 255 characters.
    auto UrlOfLength = [&](size_t n) {
        return strBase + "/files/" + std::string(n - strBase.size() - 11, 'x') + ".mp3";
    };
    const std::string strFits = UrlOfLength(252), strTooLong = UrlOfLength(253);
    for (const std::string* p : {&strFits, &strTooLong})
        server.SetRoute(p->substr(strBase.size()), File("audio/mpeg", 2u << 20));
    server.SetRoute("/dl/m1.html",
                    Html("<url>" + strFits + "</url>\n<url>" + strTooLong + "</url>\n"));
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", WriteSite(SiteRules(strBase)), 81, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    ASSERT_EQ(
        Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI,
                            Find(ET_RUNTIME_NODE_CREATED, "Rock")->stNodeEventInfo.AccessCode),
        0);
    ASSERT_NE(WaitNode(ET_RUNTIME_NODE_ACTIONED, "Rock"), nullptr);
    ASSERT_EQ(
        Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI,
                            Find(ET_RUNTIME_NODE_CREATED, "Alpha")->stNodeEventInfo.AccessCode),
        0);
    const stEventOutput_t* pFits = WaitNode(ET_RUNTIME_NODE_ACTIONED, strFits.c_str());
    ASSERT_NE(pFits, nullptr);
    EXPECT_EQ(std::string(pFits->stNodeEventInfo.HealthInfo), "OK;" + strFits);
    const stEventOutput_t* pLong = WaitNode(ET_RUNTIME_NODE_ACTIONED, strTooLong.c_str());
    ASSERT_NE(pLong, nullptr);
    EXPECT_EQ(pLong->nReturnCode, 0);
    EXPECT_STREQ(pLong->stNodeEventInfo.HealthInfo, "OK");
}

TEST_F(SifteryParsing, ARuleFileUpgradesItselfFromTheUpdateServer) {
    ASSERT_EQ(
        setenv("SIFTERY_UPDATE_HOST", ("127.0.0.1:" + std::to_string(server.Port())).c_str(), 1),
        0);
    RestartService();
    // The identity travels escaped in the URL.
    const char* kId = "My Site";
    const std::string kUpgradePath = "/psr_upgrade/My%20Site.psr";
    const std::string strFile = WriteSite(SiteRules(strBase, kId), "my.psr");
    std::string strServer = SiteRules(strBase, kId);
    strServer.replace(strServer.find("Version=1"), 9, "Version=2");
    strServer.replace(strServer.find("/index.html"), 11, "/index2.html");
    const std::string strServerBytes = ScrambleText(kitholm::Utf8ToGbk(strServer));
    SHttpResponse answer;
    answer.m_vecHeaders = {"Content-Type: application/octet-stream"};
    answer.m_body = SHttpBody::Bytes(strServerBytes);
    answer.m_nDelayBeforeHeadMs = 300;
    server.SetRoute(kUpgradePath, answer);
    server.SetRoute("/index2.html", Html("nothing listed"));

    Handle h{};
    ASSERT_EQ(CreateSiteTask(kId, strFile, 91, &h), 0);
    // A second root request while the first check is out gives that one up:
    // its answer is dropped, not taken for the second's.
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    EXPECT_NE(WaitForLogText(logPath, "ignore the event").find("ignore the event"),
              std::string::npos);
    WaitFor([&] { return Count(ET_SITE_CFG_FILE_UPGRADED) == 1; });
    for (const auto& e : events)
        if (e.EventType == ET_SITE_CFG_FILE_UPGRADED) {
            EXPECT_EQ(e.nReturnCode, 0);
            EXPECT_EQ(e.uiGUITaskID, 91u);
        }
    EXPECT_EQ(server.HitCount(kUpgradePath), 2u);
    // The running site keeps the rules it loaded.
    EXPECT_EQ(server.HitCount("/index.html"), 1u);
    EXPECT_EQ(server.HitCount("/index2.html"), 0u);
    // The file now holds the server's sections and values, as the exporter writes them.
    const std::string strUpgraded = ReadFile(strFile);
    EXPECT_NE(strUpgraded, strServerBytes);
    {
        CSiteConfigInfo site(kId, 0);
        ASSERT_EQ(site.LoadFromFile(strFile.c_str()), 0);
        EXPECT_EQ(site.GetVersion(), 2u);
        EXPECT_EQ(site.GetRootNode()->GetGuideURL(), strBase + "/index2.html");
    }

    // Opened again the site runs on the new file; the same version changes
    // nothing, nor does an empty answer.
    RestartService();
    ASSERT_EQ(CreateSiteTask(kId, strFile, 92, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    EXPECT_EQ(server.HitCount("/index2.html"), 1u);
    WaitForLogText(logPath, "local version is 2, server version is 2");
    SHttpResponse empty = Html("");
    empty.m_eRange = ERangeMode::Ignore;  // a plain 200 with nothing in it
    server.SetRoute(kUpgradePath, empty);
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    std::string log = WaitForLogText(logPath, "the upgrade answer has no body");
    EXPECT_NE(log.find("the upgrade answer has no body"), std::string::npos);
    EXPECT_NE(log.find("local version is 2, server version is 2"), std::string::npos);
    EXPECT_EQ(Count(ET_SITE_CFG_FILE_UPGRADED), 0);
    EXPECT_EQ(ReadFile(strFile), strUpgraded);
}

// A dropped connection cuts the upgrade in the middle of the root's GuideURL,
// where what is left still loads as a site of one kind: without a length the
// text is refused as cut, with one the fetch fails; the rule file stays.
TEST_F(SifteryParsing, AnUpgradeCutShortByADroppedConnectionKeepsTheRuleFile) {
    ASSERT_EQ(
        setenv("SIFTERY_UPDATE_HOST", ("127.0.0.1:" + std::to_string(server.Port())).c_str(), 1),
        0);
    RestartService();
    const std::string kUpgradePath = "/psr_upgrade/MusicSite.psr";
    const std::string strFile = WriteSite(SiteRules(strBase), "cut.psr");
    const std::string strBefore = ReadFile(strFile);
    std::string strServer = SiteRules(strBase);
    strServer.replace(strServer.find("Version=1"), 9, "Version=2");
    const std::string strBytes = ScrambleText(kitholm::Utf8ToGbk(strServer));
    auto StoredAt = [&](size_t nPlain) {
        return nPlain * 8 +
               static_cast<size_t>(std::count(strServer.begin(), strServer.begin() + nPlain, '\n'));
    };
    const size_t nMidUrl = StoredAt(strServer.find("/index.html"));
    const size_t nAfterUrlLine = StoredAt(strServer.find("Child0=Cat"));
    SHttpResponse closed;
    closed.m_eFraming = EBodyFraming::CloseDelimited;
    closed.m_eRange = ERangeMode::Ignore;
    closed.m_body = SHttpBody::Bytes(strBytes.substr(0, nMidUrl));
    server.SetRoute(kUpgradePath, closed);

    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", strFile, 93, &h), 0);
    ASSERT_NE(CreateAndExpandRoot(h), nullptr);
    std::string log = WaitForLogText(logPath, "is cut short");
    EXPECT_NE(log.find("is cut short, " + strFile + " is kept"), std::string::npos);
    EXPECT_EQ(ReadFile(strFile), strBefore);

    // Sized, the body stops after a whole stored line.
    SHttpResponse sized = SHttpResponse::Ok(SHttpBody::Bytes(strBytes));
    sized.m_eRange = ERangeMode::Ignore;
    sized.m_nDropAfterBodyBytes = static_cast<int64_t>(nAfterUrlLine);
    server.SetRoute(kUpgradePath, sized);
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    log = WaitForLogText(logPath, "server return code is 103");
    EXPECT_NE(log.find("server return code is 103"), std::string::npos);
    EXPECT_EQ(log.find("server return code is 0"), log.rfind("server return code is 0"));
    EXPECT_EQ(Count(ET_SITE_CFG_FILE_UPGRADED), 0);
    EXPECT_EQ(ReadFile(strFile), strBefore);
}

// A category page of more songs than the engine's event pool holds, read by
// a program that is slow to fetch its events: every song reaches it, the
// site lock stays free for its reads while the worker waits for room, and the
// category's next page is fetched (the part of the pool kept for the engine
// carries its request and its connection's events).
TEST_F(SifteryParsing, APageOfMoreSongsThanTheEventPoolHoldsReachesTheProgramWhole) {
    cfg.LogLevel = 2;
    ASSERT_NO_FATAL_FAILURE(RestartService());
    for (const int nSongs : {2001, 5000}) {
        SCOPED_TRACE(nSongs);
        const std::string strIdentify = "Big" + std::to_string(nSongs);
        const std::string strCat = "/cat/" + strIdentify;
        std::string strPage;
        for (int i = 0; i < nSongs; ++i)
            strPage += "<li class=\"song\"><a href=\"" + strBase + "/song/" + std::to_string(i) +
                       ".html\">Song " + std::to_string(i) + "</a></li>\n";
        server.SetRoute(strCat + "-1.html", Html(strPage + "<a class=\"next\" href=\"" + strBase +
                                                 strCat + "-2.html\">"));
        server.SetRoute(strCat + "-2.html", Html("<li class=\"song\"><a href=\"" + strBase +
                                                 "/song/last.html\">Last song</a></li>\n"));
        server.SetRoute("/index.html", Html("<a class=\"cat\" href=\"" + strBase + strCat +
                                            "-1.html\">" + strIdentify + "</a>\n"));
        events.clear();
        Handle h{};
        ASSERT_EQ(CreateSiteTask(strIdentify.c_str(),
                                 WriteSite(SiteRules(strBase, strIdentify.c_str()),
                                           (strIdentify + ".psr").c_str()),
                                 40, &h),
                  0);
        ASSERT_NE(CreateAndExpandRoot(h), nullptr);
        const stEventOutput_t* pCat = Find(ET_RUNTIME_NODE_CREATED, strIdentify.c_str());
        ASSERT_NE(pCat, nullptr);
        uint8_t catCode[SG_ACCESS_CODE_LEN];
        std::memcpy(catCode, pCat->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);

        ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, catCode), 0);
        // No event is fetched until the pool has filled.
        const std::string strWaits = strIdentify + " waits for the program to read its events";
        ASSERT_NE(WaitForLogText(logPath, strWaits).find(strWaits), std::string::npos);
        auto read = std::async(std::launch::async, [&] {
            stNodeRuntimeInfo_t rec{};
            if (Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI) != 0) return -1;
            const int nRead =
                Sift().GetNodeInfo(h.nID, h.uiSeq, h.uiGUI, catCode, &rec, sizeof(rec));
            Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI);
            return nRead;
        });
        ASSERT_EQ(read.wait_for(kEventBound), std::future_status::ready);
        EXPECT_EQ(read.get(), 0);

        const stEventOutput_t* pDone = WaitNode(ET_RUNTIME_NODE_ACTIONED, strIdentify.c_str());
        ASSERT_NE(pDone, nullptr);
        EXPECT_EQ(pDone->nReturnCode, 0);
        std::set<std::string> songs;
        int nSongEvents = 0;
        for (const auto& e : events)
            if (e.EventType == ET_RUNTIME_NODE_CREATED && e.stNodeEventInfo.NodeType == 4) {
                ++nSongEvents;
                songs.insert(e.stNodeEventInfo.NodeName);
            }
        EXPECT_EQ(nSongEvents, nSongs + 1);
        EXPECT_EQ(songs.size(), static_cast<size_t>(nSongs + 1));
        EXPECT_EQ(songs.count("Song " + std::to_string(nSongs - 1)), 1u);
        EXPECT_EQ(songs.count("Last song"), 1u);
        EXPECT_EQ(server.HitCount(strCat + "-2.html"), 1u);
        ASSERT_EQ(Sift().DeleteTask(h.nID, h.uiSeq, h.uiGUI, 0), 0);
        WaitFor([&] { return Count(ET_DELETE_TASK_RSP) == 1; });
    }
}

// A root of categories that expand by themselves, more than the engine
// queues for one site, with more songs than the program may leave unread:
// the site asks for a bounded number of pages at a time, the worker waits
// while the program does not read, and once it reads again every category
// ends once, with its songs.
TEST_F(SifteryParsing, CategoriesThatExpandByThemselvesAllEndWithTheirSongs) {
    cfg.LogLevel = 2;
    ASSERT_NO_FATAL_FAILURE(RestartService());
    const int kCategories = 300, kSongs = 6;
    std::string strIndex;
    for (int i = 0; i < kCategories; ++i) {
        const std::string strCat = "/c" + std::to_string(i) + ".html";
        strIndex +=
            "<a class=\"cat\" href=\"" + strBase + strCat + "\">C" + std::to_string(i) + "</a>\n";
        std::string strPage;
        for (int j = 0; j < kSongs; ++j)
            strPage +=
                "<li class=\"song\">S" + std::to_string(i) + "_" + std::to_string(j) + "</li>\n";
        server.SetRoute(strCat, Html(strPage));
    }
    server.SetRoute("/index.html", Html(strIndex));
    const std::string strRules =
        "[System]\nSiteIdentify=AutoCats\nVersion=1\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\nGuideURL=" +
        strBase +
        "/index.html\nChild0=Cat\n"
        "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
        "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\nGuideURL=%s\n"
        "GuideURLVar=V1\nAutoAction=TRUE\nAction=Expand\nChild0=Song\n"
        "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
        "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n";
    Handle h{};
    ASSERT_EQ(CreateSiteTask("AutoCats", WriteSite(strRules, "AutoCats.psr"), 41, &h), 0);
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    const stEventOutput_t* pRoot = WaitNode(ET_RUNTIME_NODE_CREATED, "root");
    ASSERT_NE(pRoot, nullptr);
    uint8_t rootCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rootCode, pRoot->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, rootCode), 0);
    // The program reads until the categories are announced, then not until
    // the worker waits for it.
    WaitFor([&] {
        int n = 0;
        for (const auto& e : events)
            n += e.EventType == ET_RUNTIME_NODE_CREATED && e.stNodeEventInfo.NodeName[0] == 'C';
        return n == kCategories;
    });
    const std::string strWaits = "AutoCats waits for the program to read its events";
    EXPECT_NE(WaitForLogText(logPath, strWaits).find(strWaits), std::string::npos);
    const stEventOutput_t* pDone = WaitNode(ET_RUNTIME_NODE_ACTIONED, "root", 120s);
    ASSERT_NE(pDone, nullptr);
    EXPECT_EQ(pDone->nReturnCode, 0);
    std::map<std::string, int> ended;
    std::set<std::string> songs;
    int nFailed = 0;
    for (const auto& e : events) {
        const std::string strName = e.stNodeEventInfo.NodeName;
        if (e.EventType == ET_RUNTIME_NODE_ACTIONED && strName[0] == 'C') {
            ++ended[strName];
            nFailed += e.nReturnCode != 0;
        }
        if (e.EventType == ET_RUNTIME_NODE_CREATED && strName[0] == 'S') songs.insert(strName);
    }
    EXPECT_EQ(ended.size(), size_t{kCategories});
    EXPECT_EQ(nFailed, 0);
    EXPECT_EQ(songs.size(), size_t{kCategories * kSongs});
}

// A program thread reads the root of the site's current task, now inside the
// site lock, now without it, while the site's task is created and deleted
// again and again: no read reaches a freed site, and a delete waits for the
// site lock, so the reads inside one hold of it all find the task.
TEST_F(SifteryParsing, NodeReadsNeverReachTheSiteOfATaskBeingDeleted) {
    const std::string strFile = WriteSite(SiteRules(strBase));
    Handle h{};
    ASSERT_EQ(CreateSiteTask("MusicSite", strFile, 70, &h), 0);
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    const stEventOutput_t* pRoot = WaitNode(ET_RUNTIME_NODE_CREATED, "root");
    ASSERT_NE(pRoot, nullptr);
    uint8_t rootCode[SG_ACCESS_CODE_LEN];
    std::memcpy(rootCode, pRoot->stNodeEventInfo.AccessCode, SG_ACCESS_CODE_LEN);
    auto Delete = [&](const Handle& d) {
        ASSERT_EQ(Sift().DeleteTask(d.nID, d.uiSeq, d.uiGUI, 0), 0);
        WaitFor([&] {
            for (const auto& e : events)
                if (e.EventType == ET_DELETE_TASK_RSP && e.nTaskID == d.nID &&
                    e.uiTaskSeq == d.uiSeq)
                    return true;
            return false;
        });
    };
    Delete(h);

    // Task index and sequence number of the task to read; 0 for none.
    std::atomic<uint64_t> uiCurrent{0};
    std::atomic<bool> bStop{false};
    std::atomic<uint32_t> uiRootReads{0};
    std::atomic<uint32_t> uiBrokenHolds{0};
    std::thread reader([&] {
        for (uint32_t n = 0; !bStop.load(); ++n) {
            const uint64_t v = uiCurrent.load();
            const int32_t nID = static_cast<int32_t>(v >> 32);
            const uint32_t uiSeq = static_cast<uint32_t>(v);
            const bool bHold = (n & 1) != 0;
            if (bHold && Sift().LockSiteInfo(nID, uiSeq, 71) != 0) continue;
            const int nRoot = Sift().IsRootNode(nID, uiSeq, 71, rootCode);
            stNodeRuntimeInfo_t rec{};
            const int nRead = Sift().GetNodeInfo(nID, uiSeq, 71, rootCode, &rec, sizeof(rec));
            const bool bFound = nRoot == 1 && nRead == 0 && std::strcmp(rec.szName, "root") == 0;
            if (bHold) {
                if (!bFound) ++uiBrokenHolds;
                Sift().UnLockSiteInfo(nID, uiSeq, 71);
            }
            if (bFound) ++uiRootReads;
        }
    });
    struct StopReader {
        std::atomic<bool>& bStop;
        std::thread& reader;
        ~StopReader() {
            bStop = true;
            reader.join();
        }
    } stopReader{bStop, reader};
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds && !HasFatalFailure(); ++i) {
        stTaskInfo_t info{};
        stTaskBasicProfile_t& b = info.stTaskBasicProfile;
        b.uiGUITaskID = 71;
        b.eTaskType = SG_TASKTYPE_PARSING;
        std::snprintf(b.sParserGlobalName, sizeof(b.sParserGlobalName), "MusicSite");
        std::snprintf(b.sParserFileName, sizeof(b.sParserFileName), "%s", strFile.c_str());
        events.clear();
        ASSERT_EQ(Sift().NewTask(&info, sizeof(info)), 0);
        WaitFor([&] { return Count(ET_CREATE_TASK_RSP) == 1; });
        const stEventOutput_t created = events.back();
        ASSERT_EQ(created.nReturnCode, 0);
        uiCurrent = static_cast<uint64_t>(created.nTaskID) << 32 | created.uiTaskSeq;
        // The delete comes while the reader is at work on this task.
        const uint32_t uiBefore = uiRootReads.load();
        const auto until = std::chrono::steady_clock::now() + kEventBound;
        while (uiRootReads.load() < uiBefore + 4 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_GE(uiRootReads.load(), uiBefore + 4);
        Delete({created.nTaskID, created.uiTaskSeq, created.uiGUITaskID});
    }
    EXPECT_EQ(uiBrokenHolds.load(), 0u);
}

}  // namespace
