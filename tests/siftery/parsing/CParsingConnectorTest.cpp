// A site's parsing connector with the real parsing worker and a stand-in
// for its task: what the worker does with the site lock while it scans a
// page and while the engine's event pool is full, and a next page the engine
// cannot take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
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
// m_bFull is set; it takes no request at all while m_bRefuse is.
class CTaskStandIn final : public ISGParsingTask {
public:
    struct stEvent_t {
        uint32_t uiEventCode;
        int32_t nResult;
        std::string strName;
        std::vector<uint8_t> vCode;
    };

    CTaskStandIn() {
        std::snprintf(m_stBasic.sParserGlobalName, sizeof(m_stBasic.sParserGlobalName), "LockSite");
        std::snprintf(m_stBasic.sParserFileName, sizeof(m_stBasic.sParserFileName), "site.psr");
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
        if (m_bFull) {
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
    bool HasEventRoom() override { return !m_bFull; }

    // Waits until `done` holds over what came so far.
    template <class Done>
    bool WaitFor(Done done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, qvtest::kLoadedBound, [&] { return done(); });
    }
    // The engine's answer to request i: a page of this body.
    stChechHealthParam_t* Answer(size_t i, const std::string& strBody) {
        stChechHealthParam_t* p = nullptr;
        WaitFor([&] { return m_vRequests.size() > i; });
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (i >= m_vRequests.size()) return nullptr;
            p = m_vRequests[i];
            m_vRequests[i] = nullptr;
        }
        p->nResultCode = 0;
        p->pPageBody = new ACE_Message_Block(strBody.size() + 1);
        std::memcpy(p->pPageBody->wr_ptr(), strBody.data(), strBody.size());
        p->pPageBody->wr_ptr(strBody.size());
        return p;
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
    std::atomic<int> m_nRefusedEvents{0};
    // Called on the sending thread for each event sent.
    std::function<void(const stEvent_t&)> m_pfnOnEvent;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<stChechHealthParam_t*> m_vRequests;
    std::vector<stEvent_t> m_vEvents;
};

struct ParsingConnector : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        char sz[4096];
        ASSERT_NE(getcwd(sz, sizeof(sz)), nullptr);
        m_strOldDir = sz;
        // The manager keeps the runtime store under the current folder.
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
        ASSERT_TRUE(qvtest::WriteRuleFile(m_dir / "site.psr", kRules));
        stSifteryProviderCfg_t cfg{};
        cfg.SriFileExpireTime = 3600;
        ASSERT_EQ(m_manager.init(cfg), 0);
        ASSERT_EQ(m_manager.Start(), 0);
        m_pConnector = m_manager.CreateParsingConnector(&m_task);
        ASSERT_TRUE(m_pConnector);
    }
    void TearDown() override {
        m_task.m_bFull = false;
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

}  // namespace
