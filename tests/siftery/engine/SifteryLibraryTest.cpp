// libsiftery.so through its exported C interface, loaded with dlopen as the
// program loads it: exports, record checks, the service's life.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "siftery/engine/SifteryTestSupport.h"

namespace {

using namespace qvtest;
using namespace siftery;

// Drives the loaded library from outside, through the same C entry points a program would call.
// The plain tests look at its symbol table, record sizes, digest and rule-file helpers; the
// fixture tests walk the service through start, stop and cleanup. No call takes a service handle,
// so the tests share one service state per process and must leave it stopped and cleaned up.
// Results come back three ways: a call's return value, an event fetched with Response, or a line
// in the log file. A command's return value tells only whether it was taken, and its outcome
// arrives later as an event.
int ThreadCount() {
    int n = 0;
    DIR* pDir = opendir("/proc/self/task");
    // -1 cannot be mistaken for a real count, because the calling thread is itself listed.
    if (pDir == nullptr) return -1;
    while (dirent* pEntry = readdir(pDir)) {
        // Entries are named by thread id, so skipping names with a leading dot drops "." and ".."
        // and leaves one entry per thread.
        if (pEntry->d_name[0] != '.') ++n;
    }
    closedir(pDir);
    return n;
}

// Threads end asynchronously to the join that reports them.
int ThreadCountSettlingTo(int nWanted) {
    int n = ThreadCount();
    auto until = std::chrono::steady_clock::now() + kEventBound;
    // Waits only for the count to fall: a count at or below nWanted returns at once. When the time
    // runs out the last count is returned without a failure, so the caller has to check it.
    while (n > nWanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        n = ThreadCount();
    }
    return n;
}

TEST(SifteryLibrary, ExportsExactlyTheCInterface) {
    const std::set<std::string> expected = {
        "GuiInitService", "GuiStartService", "GuiStopService", "GuiCleanupService",
        "GuiNewTask", "GuiNewAndStartTask", "GuiStartTask", "GuiStopTask", "GuiDeleteTask",
        "GuiStopAndDeleteTask", "GuiGetTaskBasicProfile", "GuiGetDirectSubtaskProfile",
        "GuiGetTaskProgressInfo", "GuiGetTaskProxyInfo", "GuiResponse",
        "VerifyServiceProviderCfg", "VerifyTaskBasicProfile", "VerifyDirectSubtaskProfile",
        "VerifyTaskProgressInfo", "VerifyProxyProfileInfo", "VerifyRuntimeNodeInfo",
        "VerifyDynamicNodeConfigInfo", "GuiTaskLockSiteInfo", "GuiTaskUnLockSiteInfo",
        "GuiTaskCreateRootNode", "GuiTaskDoActionNode", "GuiTaskWalkAllNodeChild",
        "GuiTaskManualCreateNode", "GuiTaskManualDestroyNode", "GuiTaskManualDestroyAllChildNode",
        "GuiTaskIsRootNode", "GuiTaskGetNodeInfo", "GuiTaskGetChildNodeInfo",
        "GuiTaskGetNodeInfoVarByName", "GuiTaskSetDynamicNodeCfgInfo", "GuiURLCheckHealth",
        "CalculateSHA", "SetLogLevel", "GuiSGGetSiteIdentifyFromPsrFile", "abcd"};
    // -D reads the dynamic symbol table, which is what dlsym sees, and --defined-only drops the
    // symbols the library imports. The quotes keep a path with spaces as one shell argument.
    std::string cmd = std::string("nm -D --defined-only '") + SIFTERY_SO_PATH + "'";
    FILE* pPipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::set<std::string> exported;
    char szLine[1024];
    while (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        std::istringstream line(szLine);
        std::string addr, kind, name;
        // A symbol line has three fields: address, kind and name. Lines with fewer are passed
        // over.
        if (!(line >> addr >> kind >> name)) continue;
        if (kind == "A") continue;  // version tags of the script, not symbols
        exported.insert(name);
    }
    // The status is nm's own, passed on by the shell. Checking it first keeps a missing or failing
    // nm from showing up as a library without exports.
    ASSERT_EQ(pclose(pPipe), 0);
    // Comparing whole sets catches both a lost export and one that leaked out by accident. A new
    // export has to be added to the list above.
    EXPECT_EQ(exported, expected);
}

TEST(SifteryLibrary, RecordChecksAcceptTheExactSizeOnly) {
    ASSERT_NE(Sift().pHandle, nullptr);
    // The sizes are written as numbers, not as sizeof, so a changed record layout shows up here
    // even when library and tests are built from the same header.
    const struct {
        const char* szName;
        uint32_t uiSize;
    } cases[] = {
        {"VerifyServiceProviderCfg", 216}, {"VerifyTaskBasicProfile", 544},
        {"VerifyDirectSubtaskProfile", 8}, {"VerifyTaskProgressInfo", 20},
        {"VerifyProxyProfileInfo", 272},   {"VerifyRuntimeNodeInfo", 12640},
        {"VerifyDynamicNodeConfigInfo", 5396},
    };
    for (const auto& c : cases) {
        auto fn = reinterpret_cast<FnVerify*>(dlsym(Sift().pHandle, c.szName));
        ASSERT_NE(fn, nullptr) << c.szName;
        EXPECT_EQ(fn(c.uiSize), 0) << c.szName;
        // One byte either side is refused: for the 216-byte record, 215 and 217 both give -1.
        EXPECT_EQ(fn(c.uiSize - 1), -1) << c.szName;
        EXPECT_EQ(fn(c.uiSize + 1), -1) << c.szName;
    }
}

TEST(SifteryLibrary, CalculateShaGivesTheStandardDigest) {
    uint8_t digest[20] = {};
    ASSERT_EQ(Sift().CalculateSHA("abc", 3, digest), 0);
    const uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                  0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(std::memcmp(digest, expected, sizeof(digest)), 0);
    // A null input or output gives 1 here, not the -1 that the other entry points use for failure.
    EXPECT_EQ(Sift().CalculateSHA(nullptr, 3, digest), 1);
    EXPECT_EQ(Sift().CalculateSHA("abc", 3, nullptr), 1);
}

// The program reads a rule file's identity before any service exists, and
// its own scrambled navigation file line by line through the same decoder.
TEST(SifteryLibrary, RuleFileExportsWorkWithoutTheService) {
    SifteryLibrary& lib = Sift();
    ASSERT_NE(lib.GetSiteIdentify, nullptr);
    ASSERT_NE(lib.DecodeLine, nullptr);

    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char szDir[] = "/tmp/qv-siteid-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string plain = std::string(szDir) + "/site.cfg";
    FILE* pFile = std::fopen(plain.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    std::fputs("[System]\r\nSiteIdentify=music.example\r\nVersion=3\r\n", pFile);
    std::fclose(pFile);

    char szId[257];
    EXPECT_EQ(lib.GetSiteIdentify(plain.c_str(), szId, sizeof(szId)), 0);
    EXPECT_STREQ(szId, "music.example");
    // The size counts the terminator: 6 leaves room for five characters, "music". A shortened
    // identity still returns 0, so the caller cannot tell from the result that it was cut.
    EXPECT_EQ(lib.GetSiteIdentify(plain.c_str(), szId, 6), 0);
    EXPECT_STREQ(szId, "music");
    EXPECT_EQ(lib.GetSiteIdentify(plain.c_str(), szId, 1), 0);
    EXPECT_STREQ(szId, "");
    // With size 0 not even the terminator fits, so this is a failure, while size 1 above gives an
    // empty string and success.
    EXPECT_EQ(lib.GetSiteIdentify(plain.c_str(), szId, 0), -1);
    EXPECT_EQ(lib.GetSiteIdentify((std::string(szDir) + "/missing.psr").c_str(), szId,
                                  sizeof(szId)),
              -1);
    EXPECT_EQ(lib.GetSiteIdentify(nullptr, szId, sizeof(szId)), -1);
    // The file goes first because rmdir removes only an empty folder.
    std::remove(plain.c_str());
    rmdir(szDir);

    // 'A' and 'b' hidden in bits 12..19 with filler around them; a trailing
    // partial group is ignored.
    const char szLine[] = "a3041f7c7d062e01123";
    char szOut[8];
    // 19 characters make two groups of eight and three left over. In a3041f7c the fourth and fifth
    // digits are 4 and 1, giving 0x41, 'A'; in 7d062e01 they are 6 and 2, giving 0x62, 'b'.
    EXPECT_EQ(lib.DecodeLine(szLine, 19, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "Ab");
    // Seven characters are less than one group, which counts as success with empty output.
    EXPECT_EQ(lib.DecodeLine(szLine, 7, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "");
    // Two bytes hold one character and the terminator. Unlike GetSiteIdentify, running out of room
    // is a failure here, though what fitted is still written and terminated.
    EXPECT_EQ(lib.DecodeLine(szLine, 16, szOut, 2), -1);
    EXPECT_STREQ(szOut, "A");
}

TEST_F(SifteryService, AfterCleanupEveryCallNeedingTheServiceFailsAndNamesItself) {
    SifteryLibrary& lib = Sift();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    lib.StopService();
    // Cleanup is what turns the answers below into -1. A service that is only stopped answers
    // SG_NOT_RUNNING instead.
    lib.CleanupService();

    auto pInfo = HealthTaskInfo(7);
    uint8_t code[20] = {};
    stTaskBasicProfile_t basic{};
    stProxyProfile_t proxy{};
    EXPECT_EQ(lib.NewTask(pInfo.get(), sizeof(stTaskInfo_t)), -1);
    EXPECT_EQ(lib.NewAndStartTask(pInfo.get(), sizeof(stTaskInfo_t)), -1);
    EXPECT_EQ(lib.StartTask(1, 1, 7), -1);
    EXPECT_EQ(lib.StopTask(1, 1, 7), -1);
    EXPECT_EQ(lib.DeleteTask(1, 1, 7, 0), -1);
    EXPECT_EQ(lib.GetBasic(1, 1, 7, &basic, sizeof(basic)), -1);
    EXPECT_EQ(lib.GetProxy(1, 1, 7, &proxy, sizeof(proxy)), -1);
    EXPECT_EQ(lib.LockSiteInfo(1, 1, 7), -1);
    EXPECT_EQ(lib.DoActionNode(1, 1, 7, code), -1);
    EXPECT_EQ(lib.URLCheckHealth(1, 1, 7, code, "http://127.0.0.1/", 5), -1);
    // This one answers a yes/no question, so failure reads as 0, "not a root"; -1 would count as
    // true.
    EXPECT_EQ(lib.IsRootNode(1, 1, 7, code), 0);
    stEventOutput_t out{};
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, -1);

    // Of the names checked below this is the one called last, so waiting for its line lets the
    // earlier ones reach the file first.
    std::string log = WaitForLogText(logPath, "ServiceProvider is null for GuiTaskIsRootNode.");
    // NewAndStartTask names itself GuiCreateAndStartTask in the log, which differs from its
    // exported name.
    for (const char* szName : {"GuiNewTask", "GuiCreateAndStartTask", "GuiStartTask",
                               "GuiStopTask", "GuiDeleteTask", "GuiGetTaskBasicProfile",
                               "GuiGetTaskProxyInfo", "GuiTaskLockSiteInfo", "GuiTaskDoActionNode",
                               "GuiURLCheckHealth", "GuiTaskIsRootNode"}) {
        EXPECT_NE(log.find(std::string("ServiceProvider is null for ") + szName + "."),
                  std::string::npos)
            << szName;
    }
}

TEST_F(SifteryService, StopReleasesABlockedResponseWith113ThenTheServiceAnswers101) {
    SifteryLibrary& lib = Sift();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    auto waiter = std::async(std::launch::async, [&lib] {
        stEventOutput_t out;
        // The filler shows that the zeros expected below were written by the library and not left
        // over from initialisation.
        std::memset(&out, 0x5A, sizeof(out));
        lib.Response(&out, sizeof(out), -1);
        return out;
    });
    // The waiter may not have entered Response yet. Either order passes, since a Response made
    // after the stop gets the stop event too.
    EXPECT_EQ(lib.StopService(), 0);
    ASSERT_EQ(waiter.wait_for(kEventBound), std::future_status::ready);
    stEventOutput_t got = waiter.get();
    EXPECT_EQ(got.EventType, static_cast<uint32_t>(ET_SERVICE_STOP));
    EXPECT_EQ(got.nReturnCode, 0);
    EXPECT_EQ(got.nTaskID, 0);
    EXPECT_EQ(got.uiTaskSeq, 0u);
    EXPECT_EQ(got.uiGUITaskID, 0u);

    // Stopped but not cleaned up: commands and reads answer 101.
    stEventOutput_t out{};
    // The waiter has already taken the single stop event, so this fetch gets the state answer.
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, SG_NOT_RUNNING);
    EXPECT_EQ(lib.StartTask(1, 1, 7), SG_NOT_RUNNING);
    stTaskBasicProfile_t basic{};
    EXPECT_EQ(lib.GetBasic(1, 1, 7, &basic, sizeof(basic)), SG_NOT_RUNNING);
    uint8_t code[20] = {};
    EXPECT_EQ(lib.URLCheckHealth(1, 1, 7, code, "http://127.0.0.1/", 1), SG_NOT_RUNNING);
}

// An event thread busy elsewhere when the service stops must still see 113,
// or it would loop on 101 for ever.
TEST_F(SifteryService, ResponseAfterStopStillDeliversTheStopEventOnce) {
    SifteryLibrary& lib = Sift();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    EXPECT_EQ(lib.StopService(), 0);
    stEventOutput_t out{};
    lib.Response(&out, sizeof(out), 1);
    EXPECT_EQ(out.EventType, static_cast<uint32_t>(ET_SERVICE_STOP));
    EXPECT_EQ(out.nReturnCode, 0);
    lib.Response(&out, sizeof(out), 1);
    EXPECT_EQ(out.nReturnCode, SG_NOT_RUNNING);
}

TEST_F(SifteryService, StartStopCleanupThreeTimesLeavesOnlyTheLogWriter) {
    SifteryLibrary& lib = Sift();
    const int nBefore = ThreadCount();
    int nAfterFirst = -1;
    for (int nCycle = 0; nCycle < 3; ++nCycle) {
        ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0) << "cycle " << nCycle;
        EXPECT_GE(ThreadCount(), nBefore + 3) << "cycle " << nCycle;  // proactor, process, schedule
        CreateTask(10 + nCycle);
        EXPECT_EQ(lib.StopService(), 0);
        // The stop event has to be fetched before cleanup, after which Response can only answer
        // -1.
        ExpectEvent(ET_SERVICE_STOP, 0);
        lib.CleanupService();
        int nAfter = ThreadCountSettlingTo(nBefore + 1);
        EXPECT_LE(nAfter, nBefore + 1) << "cycle " << nCycle;  // the log writer may be new
        if (nCycle == 0) nAfterFirst = nAfter;
        // The first cycle sets the baseline, as the log writer can start only once. With 5 threads
        // before and 5 after the first cycle, 6 after the second would pass the bound above but
        // fail here.
        EXPECT_EQ(nAfter, nAfterFirst) << "cycle " << nCycle;
    }
    // A restarted service begins its table again at (1, 1).
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    Handle h = CreateTask(99);
    EXPECT_EQ(h.nID, 1);
    EXPECT_EQ(h.uiSeq, 1u);
}

TEST_F(SifteryService, SecondStartIsRefusedAndLeavesTheRunningServiceAlone) {
    SifteryLibrary& lib = Sift();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    Handle h = CreateTask(7);
    EXPECT_EQ(lib.StartService(&cfg, sizeof(cfg)), -1);

    // The task created before is still there and the service still answers.
    EXPECT_EQ(lib.StartTask(h.nID, h.uiSeq, h.uiGUI), 0);
    ExpectEvent(ET_START_TASK_RSP, 0);
    stEventOutput_t out{};
    lib.Response(&out, sizeof(out), 0);
    // This code means running with nothing queued. It rules out both a stopped service (101) and a
    // missing one (-1), and shows that the refused start queued no event.
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL);
    EXPECT_NE(WaitForLogText(logPath, "(SP)ServiceProvider is not initialize from Uninit, Status = 1")
                  .find("Status = 1"),
              std::string::npos);
}

TEST_F(SifteryService, WrongConfigurationSizeGoesToStandardErrorAndStartsNothing) {
    SifteryLibrary& lib = Sift();
    const int nBefore = ThreadCount();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib.StartService(&cfg, sizeof(cfg) - 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DialogInfo: (GUIDLL)<GuiStartService>Exit, uiCfgSize=215 is not equal "
                       "sizeof(stServiceProviderCfg_t)=216"),
              std::string::npos)
        << err;
    // No extra thread is allowed for here, unlike in the cycle test: a refused start may not leave
    // even a log writer behind.
    EXPECT_LE(ThreadCountSettlingTo(nBefore), nBefore);
    stEventOutput_t out{};
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, -1);
    // The right size then starts normally.
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL);
}

TEST_F(SifteryService, ResponseOfTheWrongSizeWritesOnlyItsResult) {
    SifteryLibrary& lib = Sift();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    stEventOutput_t out, untouched;
    std::memset(&out, 0xAB, sizeof(out));
    std::memset(&untouched, 0xAB, sizeof(untouched));
    lib.Response(&out, sizeof(out) - 1, 0);
    EXPECT_EQ(out.nReturnCode, -1);
    // The first four bytes hold nReturnCode, so the comparison starts after them and expects the
    // filler in all the rest.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&out) + 4, reinterpret_cast<char*>(&untouched) + 4,
                          sizeof(out) - 4),
              0);
    // Nothing queued and no wait: 1002 at once, the rest left as it was.
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL);
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&out) + 4, reinterpret_cast<char*>(&untouched) + 4,
                          sizeof(out) - 4),
              0);
}

// The schedule thread's tick travels through the process thread: with the
// heartbeat on it reaches the program as 108, which GuiResponse never logs.
TEST_F(SifteryService, HeartbeatReachesTheProgramUnlogged) {
    SifteryLibrary& lib = Sift();
    cfg.HeartBeatInterval = 1;
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    for (int i = 0; i < 2; ++i) {
        stEventOutput_t out = ExpectEvent(ET_HEARTBEAT, 0);
        EXPECT_EQ(out.nTaskID, 0);
        EXPECT_EQ(out.uiGUITaskID, 0u);
    }
    // No task was created, yet the call returns 0 because the command is only queued. Its answer
    // comes as an event, possibly behind further heartbeats.
    ASSERT_EQ(lib.StartTask(1, 1, 7), 0);
    stEventOutput_t out = NextEvent();
    while (out.EventType == ET_HEARTBEAT) out = NextEvent();
    EXPECT_EQ(out.EventType, static_cast<uint32_t>(ET_START_TASK_RSP));
    // Code 103 is fetched after at least two heartbeats, so once its line is in the file, a logged
    // 108 would be there as well.
    std::string log = WaitForLogText(logPath, "EventCode:103");
    EXPECT_NE(log.find("EventCode:103"), std::string::npos);
    EXPECT_EQ(log.find("EventCode:108"), std::string::npos);
}

TEST(SifteryLibrary, EmptyLogFileNameLogsToDebugLogInTheCurrentFolder) {
    SifteryLibrary& lib = Sift();
    ASSERT_NE(lib.pHandle, nullptr);
    TempDir dir;
    char szOldDir[4096];
    ASSERT_NE(getcwd(szOldDir, sizeof(szOldDir)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    stSifteryProviderCfg_t cfg{};
    // There is no fixture here, so the test makes the whole sequence of init, start, stop and
    // cleanup itself.
    lib.InitService();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    EXPECT_EQ(lib.StopService(), 0);
    lib.CleanupService();
    std::string log = WaitForLogText(dir / "debug.log", "(SP)ServiceProvider finalize successfully");
    // The old folder is restored before the checks, so that a failed one cannot leave later tests
    // in a folder that TempDir removes.
    ASSERT_EQ(chdir(szOldDir), 0);
    EXPECT_NE(log.find(":(Sta) (SP)ServiceProvider start up successfully.\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("(PT)Process Thread start up successfully"), std::string::npos);
    EXPECT_NE(log.find("(GUIDLL)<GuiStopService>Enter!"), std::string::npos);
}

// A program that stops fetching fills the engine's queues: its threads then
// get -1 at once instead of waiting, and a stop still ends.
TEST_F(SifteryService, FullQueuesNeverBlockTheProgramThread) {
    SifteryLibrary& lib = Sift();
    cfg.EventPoolSize = 10000;  // the queues, not the pool, are the limit here
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    // The flood runs on its own thread so that a blocking call shows as a timeout. The index of
    // the first refused call equals the number accepted; -1 means none was refused and fails the
    // lower bound.
    auto flood = std::async(std::launch::async, [&lib] {
        for (int i = 0; i < 20000; ++i) {
            if (lib.StartTask(1, 1, 7) == -1) return i;
        }
        return -1;
    });
    ASSERT_EQ(flood.wait_for(kEventBound), std::future_status::ready);
    int nQueued = flood.get();
    // The input queue holds 2,000 events before a put is refused; the
    // process thread may have answered up to 2,000 more meanwhile.
    EXPECT_GE(nQueued, 2000);
    EXPECT_LE(nQueued, 4002);
    // Nothing has been fetched, so the stop has to finish while the queues are still full.
    auto stopper = std::async(std::launch::async, [&lib] { return lib.StopService(); });
    ASSERT_EQ(stopper.wait_for(kEventBound), std::future_status::ready);
    EXPECT_EQ(stopper.get(), 0);
}

}  // namespace
