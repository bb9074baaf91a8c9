// The parsing worker, in process: an event that throws under a site's lock
// is logged, leaves the lock free for the program and the worker goes on.
// Other sites' tasks come and go while the worker is in a site's event. A
// program that keeps the site lock holds up its task's delete only so long.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CParsingConnector.h"
#include "CSGParsingManager.h"
#include "CSGTask.h"
#include "CSGTaskManager.h"
#include "CSifteryProvider.h"
#include "siftery/rules/RuleFileTestUtil.h"
#include "support/CMusicSite.h"
#include "support/CScriptedHttpServer.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

using namespace qvtest;
using namespace siftery;
using namespace std::chrono_literals;

// Runs the engine inside the test process and steers its parsing worker through
// CSGParsingManager::s_pfnEventProbe, a hook that the tests point at a function which throws or
// blocks. The atomics here carry the signals between the test's thread and the worker. The fixture
// starts the provider in a temporary current folder, CreateSiteTask makes a parsing task from a
// generated rule file, and WaitEvent picks the answer out of the event queue. TearDown lets a held
// worker go and resets the hook before it stops the provider.
std::atomic<int> g_nThrowsLeft{0};
void ThrowingProbe(uint32_t /*uiEventType*/) {
    // fetch_sub returns the value before the subtraction. Set to 1, the first event sees 1 and
    // throws; the next sees 0 and passes, and so do later ones, which see negative values.
    if (g_nThrowsLeft.fetch_sub(1) > 0) throw std::runtime_error("injected parsing fault");
}

// Keeps the worker in an event, under its site's lock, while g_bHold is set.
std::atomic<bool> g_bHold{false};
// Set by the worker to report that it is inside the event. A test has to clear it before it
// installs the probe, or it would see the report of an earlier run.
std::atomic<bool> g_bHeld{false};
// Reports first and then polls, so a test that has seen g_bHeld knows that the worker stays here
// until g_bHold is cleared.
void HoldingProbe(uint32_t /*uiEventType*/) {
    g_bHeld = true;
    while (g_bHold) std::this_thread::sleep_for(1ms);
}

// A file that cannot be opened gives an empty text, so polling may begin before the log exists.
std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ParsingWorkerFault : ::testing::Test {
    // Read when the fixture is constructed, before a test shortens the wait, so that TearDown can
    // put the shared static value back.
    const uint32_t kSiteLockWaitMs = CParsingConnector::s_uiSiteLockWaitMs;
    TempDir dir;
    std::string strLog;
    std::string strOldDir;
    CScriptedHttpServer server;
    CSifteryProvider* pProvider = nullptr;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(server.Start());
        char sz[4096];
        ASSERT_NE(getcwd(sz, sizeof(sz)), nullptr);
        // Stored before the folder is changed. An empty strOldDir tells TearDown that SetUp ended
        // earlier and there is nothing to go back to.
        strOldDir = sz;
        // The runtime store lives under the service's current folder.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        strLog = dir / "siftery.log";
        stSifteryProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", strLog.c_str());
        cfg.LogLevel = 7;
        cfg.SriFileExpireTime = 3600;
        pProvider = CSifteryProvider::Instance();
        ASSERT_NE(pProvider, nullptr);
        ASSERT_EQ(pProvider->init(&cfg), 0);
        ASSERT_EQ(pProvider->start(), 0);
    }
    void TearDown() override {
        // Has to come before stop(): a test that ended early may have left the worker in
        // HoldingProbe, which loops until this flag is cleared.
        g_bHold = false;
        CSGParsingManager::s_pfnEventProbe = nullptr;
        CParsingConnector::s_uiSiteLockWaitMs = kSiteLockWaitMs;
        // TearDown also runs after a SetUp that failed, possibly before the provider was fetched.
        if (pProvider != nullptr) {
            pProvider->stop();
            pProvider->cleanup();
        }
        server.Stop();
        if (!strOldDir.empty()) {
            EXPECT_EQ(chdir(strOldDir.c_str()), 0);
        }
    }

    // The next event of uiCode (others passed over); a zero record when none comes.
    stEventOutput_t WaitEvent(uint32_t uiCode, const char* szNode = nullptr) {
        const auto until = std::chrono::steady_clock::now() + kLoadedBound;
        while (std::chrono::steady_clock::now() < until) {
            stEventOutput_t out{};
            pProvider->GuiResponse(&out, 0);
            // An empty queue is polled again after a millisecond. An event that does not match is
            // dropped for good, so answers have to be waited for in the order they come.
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE_FAIL) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (out.EventType == uiCode &&
                (szNode == nullptr || std::strcmp(out.stNodeEventInfo.NodeName, szNode) == 0))
                return out;
        }
        // This record has nReturnCode 0, which looks like success. Callers therefore check
        // EventType before they look at the result.
        return stEventOutput_t{};
    }

    // Creates the loopback site's parsing task, started or not; its answer.
    stEventOutput_t CreateSiteTask(CMusicSite& site, bool bStart,
                                   const std::string& strIdentify = "MusicSite",
                                   uint32_t uiGUITaskID = 9) {
        // The file is named after the identity, so two sites in one test do not overwrite each
        // other's rules.
        const std::string strRules = dir / (strIdentify + ".psr");
        EXPECT_TRUE(WriteRuleFile(strRules, site.Rules(strIdentify)));
        stTaskInfo_t info{};
        stTaskBasicProfile_t& b = info.stTaskBasicProfile;
        b.uiGUITaskID = uiGUITaskID;
        b.eTaskType = SG_TASKTYPE_PARSING;
        std::snprintf(b.sParserGlobalName, sizeof(b.sParserGlobalName), "%s", strIdentify.c_str());
        std::snprintf(b.sParserFileName, sizeof(b.sParserFileName), "%s", strRules.c_str());
        EXPECT_EQ(pProvider->GuiNewTask(&info, bStart), 0);
        // bStart decides which answer comes: create-and-start sends one event of its own and not
        // the plain create answer.
        return WaitEvent(bStart ? ET_CREATE_AND_START_RSP : ET_CREATE_TASK_RSP);
    }
};

TEST_F(ParsingWorkerFault, AnEventThatThrowsLeavesTheSiteLockFreeAndTheWorkerGoesOn) {
    CMusicSite site(server);
    const stEventOutput_t started = CreateSiteTask(site, true);
    ASSERT_EQ(started.EventType, static_cast<uint32_t>(ET_CREATE_AND_START_RSP));
    ASSERT_EQ(started.nReturnCode, 0);
    const int32_t nTask = started.nTaskID;
    const uint32_t uiSeq = started.uiTaskSeq;

    // The counter is set before the probe is installed, so the first event that reaches the probe
    // throws.
    g_nThrowsLeft = 1;
    CSGParsingManager::s_pfnEventProbe = &ThrowingProbe;
    ASSERT_EQ(pProvider->GuiEventHandle(ET_CREATE_ROOT_NODE_REQ, nTask, uiSeq, 9, nullptr, nullptr),
              0);
    // The log line proves that the throw has happened. Without this wait the lock below could be
    // taken before the worker ever reached the event.
    ASSERT_TRUE(WaitUntil([&] {
        return ReadText(strLog).find("injected parsing fault") != std::string::npos;
    }));

    // The program takes the site lock again; a lock left held would never come.
    auto locked = std::async(std::launch::async, [&] {
        const int nLock = pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 9, true);
        const int nUnlock = pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 9, false);
        return nLock == 0 && nUnlock == 0;
    });
    ASSERT_EQ(locked.wait_for(kLoadedBound), std::future_status::ready);
    EXPECT_TRUE(locked.get());

    // The next event is carried out.
    ASSERT_EQ(pProvider->GuiEventHandle(ET_CREATE_ROOT_NODE_REQ, nTask, uiSeq, 9, nullptr, nullptr),
              0);
    // The probe is still installed, but its one throw is used up, so this event passes through it
    // and creates the root.
    const stEventOutput_t root = WaitEvent(ET_RUNTIME_NODE_CREATED, "root");
    EXPECT_EQ(root.EventType, static_cast<uint32_t>(ET_RUNTIME_NODE_CREATED));
}

TEST_F(ParsingWorkerFault, OtherSitesComeAndGoWhileTheWorkerIsBusyWithOneSitesEvent) {
    CMusicSite site(server);
    const stEventOutput_t started = CreateSiteTask(site, true);
    ASSERT_EQ(started.EventType, static_cast<uint32_t>(ET_CREATE_AND_START_RSP));
    ASSERT_EQ(started.nReturnCode, 0);

    // The worker stays in the event as in the expansion of a long page.
    g_bHeld = false;
    // g_bHold has to be set before the event is sent, or the worker would run straight through the
    // probe.
    g_bHold = true;
    CSGParsingManager::s_pfnEventProbe = &HoldingProbe;
    ASSERT_EQ(pProvider->GuiEventHandle(ET_CREATE_ROOT_NODE_REQ, started.nTaskID, started.uiTaskSeq,
                                        9, nullptr, nullptr),
              0);
    // The other site's commands must overlap with the held event; sent earlier, they could finish
    // first and prove nothing.
    ASSERT_TRUE(WaitUntil([] { return g_bHeld.load(); }));

    // Uses its own identity and program number 10, so it shares neither site nor rule file with
    // the held task.
    const stEventOutput_t other = CreateSiteTask(site, false, "OtherSite", 10);
    ASSERT_EQ(other.EventType, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(other.nReturnCode, 0);
    ASSERT_EQ(pProvider->GuiDeleteTask(other.nTaskID, other.uiTaskSeq, 10, 0, false), 0);
    const stEventOutput_t deleted = WaitEvent(ET_DELETE_TASK_RSP);
    EXPECT_EQ(deleted.EventType, static_cast<uint32_t>(ET_DELETE_TASK_RSP));
    EXPECT_EQ(deleted.nReturnCode, 0);

    g_bHold = false;
    // The held event was only delayed: once released, it still creates its root node.
    const stEventOutput_t root = WaitEvent(ET_RUNTIME_NODE_CREATED, "root");
    EXPECT_EQ(root.EventType, static_cast<uint32_t>(ET_RUNTIME_NODE_CREATED));
}

TEST_F(ParsingWorkerFault, ADeleteClosesTheSiteAfterABoundWhenTheProgramNeverUnlocksIt) {
    CMusicSite site(server);
    const stEventOutput_t created = CreateSiteTask(site, false);
    ASSERT_EQ(created.EventType, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(created.nReturnCode, 0);
    const int32_t nTask = created.nTaskID;
    const uint32_t uiSeq = created.uiTaskSeq;
    // Kept as a read in progress keeps it, to give the lock back at the end.
    std::shared_ptr<CSGTask> pTask = pProvider->GetTaskManager()->FindTask(nTask, uiSeq);
    ASSERT_TRUE(pTask);
    // A raw pointer obtained through pTask, which is kept until the end of the test because the
    // connector is used after the delete.
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    ASSERT_NE(pConnector, nullptr);

    // Shortened before the delete so that the wait for the lock ends after 50 ms. TearDown
    // restores the old value.
    CParsingConnector::s_uiSiteLockWaitMs = 50;
    // Taken here and deliberately not given back before the delete.
    ASSERT_EQ(pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 9, true), 0);
    ASSERT_EQ(pProvider->GuiDeleteTask(nTask, uiSeq, 9, 0, false), 0);
    const stEventOutput_t deleted = WaitEvent(ET_DELETE_TASK_RSP);
    EXPECT_EQ(deleted.EventType, static_cast<uint32_t>(ET_DELETE_TASK_RSP));
    EXPECT_EQ(deleted.nReturnCode, 0);
    // The closing line may reach the log later than the delete answer reaches the queue, so it is
    // polled for.
    EXPECT_TRUE(WaitUntil([&] {
        return ReadText(strLog).find("Parsing connector(MusicSite) closes without its site lock") !=
               std::string::npos;
    }));
    EXPECT_FALSE(pConnector->IsOpen());
    const uint8_t rootCode[SG_ACCESS_CODE_LEN] = {};
    EXPECT_EQ(pProvider->GuiTaskIsRootNode(nTask, uiSeq, 9, rootCode), 0);
    // The handle no longer names a task, so the lock cannot be released through the provider. The
    // next line releases it on the connector itself, on the thread that took it.
    EXPECT_EQ(pProvider->GuiTaskLockSiteInfo(nTask, uiSeq, 9, false), SG_TASK_STATE);
    pConnector->UnLockSiteInfo();
}

}  // namespace
