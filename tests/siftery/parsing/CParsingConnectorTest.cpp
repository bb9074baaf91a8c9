// A site's parsing connector with the real parsing worker and a stand-in
// for its task: what the worker does with the site lock while it scans a
// page and while the engine's event pool is full, and a next page the engine
// cannot take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CParsingConnector.h"
#include "CRegexpThrottle.h"
#include "CSGParsingManager.h"
#include "ChechHealthParam.h"
#include "siftery/rules/RuleFileTestUtil.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

using namespace siftery;

namespace {

// A root whose page lists songs over linked pages.
const char kRules[] =
    "[System]\nSiteIdentify=LockSite\nVersion=1\nRootNode=Root\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
    "GuideURL=http://s.example/p1.html\nChild0=Song\n"
    "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=MultiPage\n"
    "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\n"
    "NextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\nNextPageURLVar=X1\n"
    "AutoAction=FALSE\nAction=Expand\n";

std::string SongPage(int nFirst, int nCount, const char* szNext = nullptr) {
    std::string s = "<html><body><ul>\n";
    for (int i = nFirst; i < nFirst + nCount; ++i)
        s += "<li class=\"song\">Song " + std::to_string(i) + "</li>\n";
    s += "</ul>";
    if (szNext != nullptr) s += std::string("<a class=\"next\" href=\"") + szNext + "\">";
    return s + "</body></html>";
}

// The task as the connector sees it. Its engine's event pool is full while
// m_bFull is set; it takes no request at all while m_bRefuse is. While
// m_bUnread is set the program does not read: node events find no room, page
// requests still go (they have the pool's share of the engine's own events).
class CTaskStandIn final : public ISGParsingTask {
public:
    struct stEvent_t {
        uint32_t uiEventCode;
        int32_t nResult;
        std::string strName;
        std::vector<uint8_t> vCode;
    };

    explicit CTaskStandIn(const char* szSite = "LockSite", const char* szFile = "site.psr") {
        std::snprintf(m_stBasic.sParserGlobalName, sizeof(m_stBasic.sParserGlobalName), "%s",
                      szSite);
        std::snprintf(m_stBasic.sParserFileName, sizeof(m_stBasic.sParserFileName), "%s", szFile);
    }
    ~CTaskStandIn() {
        for (stChechHealthParam_t* p : m_vRequests) delete p;
    }
    const stTaskBasicProfile_t& GetBasicProfile() const override { return m_stBasic; }
    int SendGetPageToEngine(stChechHealthParam_t* pRequest) override {
        if (m_bRefuse) return SEND_FAILED;
        if (m_bFull) return SEND_NO_ROOM;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vRequests.push_back(pRequest);
        m_cv.notify_all();
        return SEND_OK;
    }
    bool SendNodeEvent(uint32_t uiEventCode, int32_t nResult,
                       const stNodeEventInfo_t* pInfo) override {
        if (m_bFull || m_bUnread) {
            ++m_nRefusedEvents;
            return false;
        }
        stEvent_t e{uiEventCode, nResult, pInfo ? pInfo->NodeName : "", {}};
        if (pInfo != nullptr) e.vCode.assign(pInfo->AccessCode, pInfo->AccessCode + 20);
        if (m_pfnOnEvent) m_pfnOnEvent(e);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vEvents.push_back(e);
        m_cv.notify_all();
        return true;
    }
    bool HasEventRoom() override { return !m_bFull && !m_bUnread; }

    // Waits until `done` holds over what came so far.
    template <class Done>
    bool WaitFor(Done done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, qvtest::kLoadedBound, [&] { return done(); });
    }
    // The engine's answer to request i: a page of this body, or a failure
    // of this code.
    stChechHealthParam_t* Answer(size_t i, const std::string& strBody, int32_t nCode = 0) {
        stChechHealthParam_t* p = nullptr;
        WaitFor([&] { return m_vRequests.size() > i; });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (i >= m_vRequests.size()) return nullptr;
            p = m_vRequests[i];
            m_vRequests[i] = nullptr;
        }
        p->nResultCode = nCode;
        p->pPageBody = new ACE_Message_Block(strBody.size() + 1);
        std::memcpy(p->pPageBody->wr_ptr(), strBody.data(), strBody.size());
        p->pPageBody->wr_ptr(strBody.size());
        return p;
    }
    size_t Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vRequests.size();
    }
    // The AccessCode of the first node announced with this name.
    std::vector<uint8_t> CodeOf(const std::string& strName) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const stEvent_t& e : m_vEvents)
            if (e.uiEventCode == ET_RUNTIME_NODE_CREATED && e.strName == strName) return e.vCode;
        return {};
    }
    // Events of this code (and name, when given) so far.
    int Count(uint32_t uiCode, const std::string& strName = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        return CountHeld(uiCode, strName);
    }
    // Count for a WaitFor condition, which holds the mutex.
    int CountHeld(uint32_t uiCode, const std::string& strName = "") const {
        int n = 0;
        for (const stEvent_t& e : m_vEvents)
            n += e.uiEventCode == uiCode && (strName.empty() || e.strName == strName);
        return n;
    }
    std::vector<stEvent_t> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vEvents;
    }

    stTaskBasicProfile_t m_stBasic{};
    std::atomic<bool> m_bFull{false};
    std::atomic<bool> m_bRefuse{false};
    std::atomic<bool> m_bUnread{false};
    std::atomic<int> m_nRefusedEvents{0};
    // Called on the sending thread for each event sent.
    std::function<void(const stEvent_t&)> m_pfnOnEvent;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<stChechHealthParam_t*> m_vRequests;
    std::vector<stEvent_t> m_vEvents;
};

struct ParsingConnector : ::testing::Test {
    virtual const char* Rules() const { return kRules; }
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        char sz[4096];
        ASSERT_NE(getcwd(sz, sizeof(sz)), nullptr);
        m_strOldDir = sz;
        // The manager keeps the runtime store under the current folder.
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        ASSERT_TRUE(qvtest::WriteRuleFile(m_dir / "site.psr", Rules()));
        stSifteryProviderCfg_t cfg{};
        cfg.SriFileExpireTime = 3600;
        ASSERT_EQ(m_manager.init(cfg), 0);
        ASSERT_EQ(m_manager.Start(), 0);
        m_pConnector = m_manager.CreateParsingConnector(&m_task);
        ASSERT_TRUE(m_pConnector);
    }
    void TearDown() override {
        m_task.m_bFull = false;
        m_task.m_bUnread = false;
        for (auto& read : m_vReads) read.wait();
        if (m_pConnector) m_manager.FreeParsingConnector(m_pConnector.get());
        m_manager.Stop();
        m_manager.fini();
        m_pConnector.reset();
        CRegexpThrottle::SetPauseHook(&CRegexpThrottle::SleepPause);
        EXPECT_EQ(chdir(m_strOldDir.c_str()), 0);
    }

    // The root made and asked for its first page; false when that fails.
    bool ExpandRoot() {
        if (m_pConnector->CreateRootNode(nullptr) != 0) return false;
        if (!m_task.WaitFor([&] { return m_task.CountHeld(ET_RUNTIME_NODE_CREATED, "root") == 1; }))
            return false;
        std::vector<uint8_t> vRoot = m_task.Events().front().vCode;
        std::memcpy(m_rootCode, vRoot.data(), SG_ACCESS_CODE_LEN);
        return m_pConnector->ExpandNode(m_rootCode, nullptr) == 0;
    }
    bool RootFinished() {
        return m_task.WaitFor(
            [&] { return m_task.CountHeld(ET_RUNTIME_NODE_ACTIONED, "root") > 0; });
    }
    // Takes the site lock and reads a node on another thread, as the
    // program's window does; true when that ended within the bound. A read
    // still waiting is kept, to end before the connector goes.
    bool ProgramReads(const uint8_t* pCode) {
        std::vector<uint8_t> vCode(pCode, pCode + SG_ACCESS_CODE_LEN);
        std::shared_future<int> read =
            std::async(std::launch::async, [this, vCode] {
                stNodeRuntimeInfo_t record{};
                m_pConnector->LockSiteInfo();
                int nRead = m_pConnector->GetNodeRuntimeInfoByAccessCode(vCode.data(), &record);
                m_pConnector->UnLockSiteInfo();
                return nRead;
            }).share();
        {
            std::lock_guard<std::mutex> lock(m_readsMutex);
            m_vReads.push_back(read);
        }
        return read.wait_for(qvtest::kLoadedBound) == std::future_status::ready && read.get() == 0;
    }

    qvtest::TempDir m_dir;
    std::string m_strOldDir;
    std::mutex m_readsMutex;
    std::vector<std::shared_future<int>> m_vReads;
    CTaskStandIn m_task;
    CSGParsingManager m_manager;
    std::unique_ptr<CParsingConnector> m_pConnector;
    uint8_t m_rootCode[SG_ACCESS_CODE_LEN] = {};
};

// The answered page stays the event's when the next page's request cannot
// be sent: the node fails once and the page is freed once.
TEST_F(ParsingConnector, ANextPageTheEngineCannotTakeFailsTheNodeOnce) {
    ASSERT_TRUE(ExpandRoot());
    stChechHealthParam_t* pPage = m_task.Answer(0, SongPage(0, 3, "p2.html"));
    m_task.m_bRefuse = true;
    ASSERT_EQ(m_pConnector->PageReady(pPage), 0);
    ASSERT_TRUE(RootFinished());
    m_manager.Stop();  // nothing more comes
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_ACTIONED, "root"), 1);
    EXPECT_EQ(m_task.Events().back().nResult, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_CREATED, "Song " + std::to_string(i)), 1) << i;
}

// While the pool is full the worker waits for room without the site lock,
// so the program reads the site meanwhile; then every event goes, in order,
// and the next page is asked for.
TEST_F(ParsingConnector, AFullEventPoolHoldsTheWorkerBackWithoutTheSiteLock) {
    ASSERT_TRUE(ExpandRoot());
    stChechHealthParam_t* pPage = m_task.Answer(0, SongPage(0, 50, "p2.html"));
    m_task.m_bFull = true;
    ASSERT_EQ(m_pConnector->PageReady(pPage), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return m_task.m_nRefusedEvents > 0; }));
    EXPECT_TRUE(ProgramReads(m_rootCode));
    m_task.m_bFull = false;
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(1, SongPage(50, 1))), 0);
    ASSERT_TRUE(RootFinished());
    std::vector<CTaskStandIn::stEvent_t> v = m_task.Events();
    ASSERT_EQ(v.size(), 53u);  // the root, 51 songs and the root's end
    for (int i = 0; i < 51; ++i) EXPECT_EQ(v[i + 1].strName, "Song " + std::to_string(i));
    EXPECT_EQ(v.back().nResult, 0);
}

// A stop ends the wait for room: the worker lets the page's events go (they
// are logged) and ends.
TEST_F(ParsingConnector, AStopEndsTheWorkersWaitForRoom) {
    ASSERT_TRUE(ExpandRoot());
    stChechHealthParam_t* pPage = m_task.Answer(0, SongPage(0, 5));
    m_task.m_bFull = true;
    ASSERT_EQ(m_pConnector->PageReady(pPage), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return m_task.m_nRefusedEvents > 0; }));
    auto stop = std::async(std::launch::async, [&] { m_manager.Stop(); });
    const bool bStopped = stop.wait_for(qvtest::kLoadedBound) == std::future_status::ready;
    m_task.m_bFull = false;  // a wait the stop did not end ends now
    EXPECT_TRUE(bStopped);
    stop.wait();
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_CREATED, "Song 0"), 0);
}

// A page that comes back while the service stops (the worker's queue shut)
// waits for the worker's next start.
std::atomic<bool> g_bHoldWorker{false};
std::atomic<bool> g_bWorkerHeld{false};

TEST_F(ParsingConnector, APageThatComesWhileTheWorkerStopsWaitsForItsNextStart) {
    ASSERT_TRUE(ExpandRoot());
    stChechHealthParam_t* pPage = m_task.Answer(0, SongPage(0, 3));
    g_bHoldWorker = true;
    g_bWorkerHeld = false;
    CSGParsingManager::s_pfnEventProbe = [](uint32_t) {
        g_bWorkerHeld = true;
        qvtest::WaitUntil([] { return !g_bHoldWorker; });
    };
    // The root waits for its page: an expand of it changes nothing.
    ASSERT_EQ(m_pConnector->ExpandNode(m_rootCode, nullptr), 0);
    ASSERT_TRUE(qvtest::WaitUntil([] { return g_bWorkerHeld.load(); }));
    auto stop = std::async(std::launch::async, [&] { m_manager.Stop(); });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return m_manager.IsStopping(); }));
    EXPECT_EQ(m_pConnector->PageReady(pPage), 0);
    g_bHoldWorker = false;
    stop.wait();
    CSGParsingManager::s_pfnEventProbe = nullptr;
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_ACTIONED, "root"), 0);
    ASSERT_EQ(m_manager.Start(), 0);
    ASSERT_TRUE(RootFinished());
    EXPECT_EQ(m_task.Events().back().nResult, 0);
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_CREATED, "Song 2"), 1);
}

// The site is released while the program holds its lock, and the page its
// root asked for comes back meanwhile: the worker, finding no site, frees
// it; the close that follows once the program lets go does not touch it.
TEST_F(ParsingConnector, APageOfASiteBeingReleasedIsFreedOnceByTheWorker) {
    // Another site, whose event after the page's tells that the worker is
    // done with the page.
    std::string strOther = kRules;
    strOther.replace(strOther.find("LockSite"), 8, "OtherSite");
    ASSERT_TRUE(qvtest::WriteRuleFile(m_dir / "other.psr", strOther.c_str()));
    CTaskStandIn other("OtherSite", "other.psr");
    std::unique_ptr<CParsingConnector> pOther = m_manager.CreateParsingConnector(&other);
    ASSERT_TRUE(pOther);
    struct SFree {
        CSGParsingManager& manager;
        CParsingConnector* p;
        ~SFree() { manager.FreeParsingConnector(p); }
    } freeOther{m_manager, pOther.get()};

    ASSERT_TRUE(ExpandRoot());
    stChechHealthParam_t* pPage = m_task.Answer(0, SongPage(0, 3));
    m_pConnector->LockSiteInfo();
    auto release =
        std::async(std::launch::async, [&] { m_manager.FreeParsingConnector(m_pConnector.get()); });
    ASSERT_TRUE(
        qvtest::WaitUntil([&] { return m_manager.GetParsingConnector("LockSite") == nullptr; }));
    EXPECT_EQ(m_pConnector->PageReady(pPage), 0);
    ASSERT_EQ(pOther->CreateRootNode(nullptr), 0);
    ASSERT_TRUE(
        other.WaitFor([&] { return other.CountHeld(ET_RUNTIME_NODE_CREATED, "root") == 1; }));
    m_pConnector->UnLockSiteInfo();
    release.wait();
    EXPECT_FALSE(m_pConnector->IsOpen());
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_ACTIONED, "root"), 0);
}

// Everything the worker does with a page that takes time (the matching
// pause of its scans, sending its node events) leaves the site lock to the
// program, which reads the node just announced.
std::atomic<ParsingConnector*> g_pScanning{nullptr};
std::atomic<int> g_nScanChecks{0};
std::atomic<int> g_nScanReads{0};

TEST_F(ParsingConnector, APageIsScannedAndItsNodesAnnouncedWithoutTheSiteLock) {
    ASSERT_TRUE(ExpandRoot());
    std::atomic<int> nAnnounced{0}, nReadable{0};
    m_task.m_pfnOnEvent = [&](const CTaskStandIn::stEvent_t& e) {
        if (e.uiEventCode != ET_RUNTIME_NODE_CREATED || e.strName.rfind("Song", 0) != 0) return;
        // The first few: each read waits for the lock.
        if (nAnnounced++ < 3) nReadable += ProgramReads(e.vCode.data());
    };
    g_pScanning = this;
    g_nScanChecks = 0;
    g_nScanReads = 0;
    CRegexpThrottle::SetPauseHook([] {
        // A few checks are enough; the pause comes every 500 equal bytes.
        if (g_nScanChecks.fetch_add(1) >= 3) return;
        ParsingConnector* p = g_pScanning;
        g_nScanReads += p->ProgramReads(p->m_rootCode);
    });
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(0, SongPage(0, 200))), 0);
    ASSERT_TRUE(RootFinished());
    CRegexpThrottle::SetPauseHook(&CRegexpThrottle::SleepPause);
    EXPECT_GE(g_nScanChecks, 3);
    EXPECT_EQ(g_nScanReads, 3);
    EXPECT_EQ(nAnnounced, 200);
    EXPECT_EQ(nReadable, 3);
}

// Categories that expand by themselves, of albums (over two pages) and
// tunes; an album's songs (over two pages too), each a page of tracks.
const char kTreeRules[] =
    "[System]\nSiteIdentify=LockSite\nVersion=1\nRootNode=Root\n"
    "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n"
    "GuideURL=http://s.example/index.html\nChild0=Cat\n"
    "[Cat]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=Normal\n"
    "RegEx=<a class=\"cat\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\nGuideURL=%s\n"
    "GuideURLVar=V1\nAutoAction=TRUE\nAction=Expand\nChild0=Album\nChild1=Tune\n"
    "[Album]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
    "RegEx=<a class=\"album\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\nGuideURL=%s\n"
    "GuideURLVar=V1\nNextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
    "NextPageURLVar=X1\nAutoAction=TRUE\nAction=Expand\nChild0=Song\n"
    "[Song]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V2\nNodeGenerateType=MultiPage\n"
    "RegEx=<a class=\"song\" href=\"([^\"]*)\">([^<]*)</a>\nRegion=n\nGuideURL=%s\n"
    "GuideURLVar=V1\nNextPageRegEx=<a class=\"next\" href=\"([^\"]*)\">\nNextPageURL=%s\n"
    "NextPageURLVar=X1\nAutoAction=FALSE\nAction=Expand\nChild0=Track\n"
    "[Track]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<li class=\"song\">([^<]*)</li>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n"
    "[Tune]\nRuntimeNodeName=%s\nRuntimeNodeNameVar=V1\nNodeGenerateType=Normal\n"
    "RegEx=<li class=\"tune\">([^<]*)</li>\nRegion=n\nAutoAction=FALSE\nAction=Expand\n";

struct ParsingConnectorTree : ParsingConnector {
    const char* Rules() const override { return kTreeRules; }
    // Fills the worker's queue with program commands; false when it never fills.
    bool FillTheWorkersQueue() {
        for (int i = 0; i < 100000; ++i)
            if (m_pConnector->WalkAllNodeChild(m_rootCode) != 0) return true;
        return false;
    }
    int CountNamed(uint32_t uiCode, char cFirst) {
        int n = 0;
        for (const CTaskStandIn::stEvent_t& e : m_task.Events())
            n += e.uiEventCode == uiCode && !e.strName.empty() && e.strName[0] == cFirst;
        return n;
    }
};

// The program does not read while the worker scans a song's page of 3,000
// tracks, and the worker's queue fills. The category's second page comes
// back then: it waits for the worker, which ends the category afterwards and
// starts its partly expanded album again (which destroys the song): the song
// stays readable while its page is scanned, and ends once.
TEST_F(ParsingConnectorTree, APageTheQueueCannotTakeWaitsForTheWorkerAndLeavesItsNodeAlone) {
    ASSERT_TRUE(ExpandRoot());
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(0, "<a class=\"cat\" href=\"y1.html\">Y</a>")),
              0);
    // The category's first page; its second is asked for at once.
    ASSERT_EQ(
        m_pConnector->PageReady(m_task.Answer(
            1, "<a class=\"album\" href=\"z1.html\">Z</a><a class=\"next\" href=\"y2.html\">")),
        0);
    ASSERT_TRUE(m_task.WaitFor([&] { return m_task.m_vRequests.size() == 3; }));
    // The album, expanded by the program: its second page fails.
    std::vector<uint8_t> vZ = m_task.CodeOf("Z");
    ASSERT_EQ(vZ.size(), size_t{SG_ACCESS_CODE_LEN});
    ASSERT_EQ(m_pConnector->ExpandNode(vZ.data(), nullptr), 0);
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(
                  3, "<a class=\"song\" href=\"w.html\">W</a><a class=\"next\" href=\"z2.html\">")),
              0);
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(4, "", 103)), 0);
    ASSERT_TRUE(
        m_task.WaitFor([&] { return m_task.CountHeld(ET_RUNTIME_NODE_ACTIONED, "Z") == 1; }));
    std::vector<uint8_t> vW = m_task.CodeOf("W");
    ASSERT_EQ(vW.size(), size_t{SG_ACCESS_CODE_LEN});
    ASSERT_EQ(m_pConnector->ExpandNode(vW.data(), nullptr), 0);

    m_task.m_bUnread = true;
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(5, SongPage(0, 3000))), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return m_task.m_nRefusedEvents > 0; }));
    ASSERT_TRUE(FillTheWorkersQueue());
    // The category's second page: nothing more. It is taken, to wait.
    EXPECT_EQ(m_pConnector->PageReady(m_task.Answer(2, "<html></html>")), 0);
    EXPECT_TRUE(ProgramReads(vW.data()));
    m_task.m_bUnread = false;

    // The album asks for its first page again once the category has ended.
    ASSERT_TRUE(m_task.WaitFor([&] { return m_task.m_vRequests.size() == 7; }));
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_ACTIONED, "W"), 1);
    for (const CTaskStandIn::stEvent_t& e : m_task.Events()) {
        if (e.uiEventCode == ET_RUNTIME_NODE_ACTIONED && e.strName == "W") {
            EXPECT_EQ(e.nResult, 0);
        }
    }
    EXPECT_EQ(CountNamed(ET_RUNTIME_NODE_CREATED, 'S'), 3000);
}

// A root of 2,100 categories, each expanding by itself, their pages
// answered as soon as they are asked for, while the program does not read:
// the site asks for no more pages than the bound at once, so none meets a
// full queue. Once the program reads again, every category ends once, with
// all its songs.
TEST_F(ParsingConnectorTree, CategoriesAnsweredWhileTheProgramDoesNotReadEndOnceWithTheirSongs) {
    const int kCategories = 2100, kSongs = 5;
    ASSERT_TRUE(ExpandRoot());
    std::string strRoot;
    for (int i = 0; i < kCategories; ++i)
        strRoot += "<a class=\"cat\" href=\"c" + std::to_string(i) + ".html\">C" +
                   std::to_string(i) + "</a>\n";
    ASSERT_EQ(m_pConnector->PageReady(m_task.Answer(0, strRoot)), 0);
    // The categories begin to ask for their pages: from now on the program
    // does not read.
    ASSERT_TRUE(m_task.WaitFor([&] { return m_task.m_vRequests.size() > 1; }));
    m_task.m_bUnread = true;
    // The engine: each page answered as it is asked for.
    std::atomic<size_t> uiAnswered{1}, uiMostOut{0};
    auto engine = std::async(std::launch::async, [&] {
        for (size_t i = 1; i <= size_t{kCategories}; ++i) {
            stChechHealthParam_t* p = m_task.Answer(i, "");
            if (p == nullptr) return;
            uiMostOut = std::max<size_t>(uiMostOut, m_task.Requests() - uiAnswered);
            const std::string strURL = p->GetURL();  // "c<number>.html"
            const std::string strCat = strURL.substr(1, strURL.find('.') - 1);
            std::string strPage;
            for (int j = 0; j < kSongs; ++j)
                strPage += "<li class=\"tune\">S" + strCat + "_" + std::to_string(j) + "</li>\n";
            p->pPageBody->release();
            p->pPageBody = new ACE_Message_Block(strPage.size() + 1);
            std::memcpy(p->pPageBody->wr_ptr(), strPage.data(), strPage.size());
            p->pPageBody->wr_ptr(strPage.size());
            m_pConnector->PageReady(p);
            ++uiAnswered;
        }
    });
    // Until every page asked for has come back and the worker waits.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return m_task.m_nRefusedEvents > 0 && m_task.Requests() > 1 &&
               uiAnswered == m_task.Requests();
    }));
    m_task.m_bUnread = false;
    engine.wait();

    ASSERT_TRUE(RootFinished());
    m_manager.Stop();  // nothing more comes
    EXPECT_LE(uiMostOut, size_t{CParsingConnector::kMaxPagesOut});
    EXPECT_EQ(m_task.Count(ET_RUNTIME_NODE_ACTIONED, "root"), 1);
    EXPECT_EQ(m_task.Events().back().nResult, 0);
    std::map<std::string, int> ended, songs;
    for (const CTaskStandIn::stEvent_t& e : m_task.Events()) {
        if (e.uiEventCode == ET_RUNTIME_NODE_ACTIONED && e.strName[0] == 'C') {
            ++ended[e.strName];
            EXPECT_EQ(e.nResult, 0) << e.strName;
        }
        if (e.uiEventCode == ET_RUNTIME_NODE_CREATED && e.strName[0] == 'S') ++songs[e.strName];
    }
    EXPECT_EQ(ended.size(), size_t{kCategories});
    for (const auto& [strName, n] : ended) EXPECT_EQ(n, 1) << strName;
    EXPECT_EQ(songs.size(), size_t{kCategories * kSongs});
}

}  // namespace
