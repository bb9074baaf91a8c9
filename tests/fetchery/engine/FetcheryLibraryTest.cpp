// libfetchery.so through its exported C interface only, loaded with dlopen as
// the program loads it.

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FetcheryApi.h"
#include "fetchery/FetcheryLibrary.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

// A thread of this process asleep (state S in its stat line).
bool IsSleeping(pid_t tid) {
    // A thread that has already ended has no stat file. The line then stays empty and the answer
    // is false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The thread name stands in parentheses and may itself contain spaces or a ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is the one before the state, and the
    // state letter sits two characters after it.
    const size_t at = line.rfind(')');
    return at != std::string::npos && at + 2 < line.size() && line[at + 2] == 'S';
}

using namespace std::chrono_literals;

using FetcheryLib = qvtest::FetcheryLibrary;
// The tests call this again and again and count on reaching the same loaded library: TearDown, for
// example, stops the service that the test body started.
FetcheryLib& Lib() { return FetcheryLib::Get(); }

// A sanitizer may start a thread of its own at any time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature, which is tested in a nested #if because a
// compiler without it could not parse the call, even behind a defined() check in the same
// expression.
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
// With no sanitizer the allowance is zero and the thread counts below have to match without slack.
constexpr int kSanitizerThreads = 0;
#endif

// Linux keeps one entry per thread in /proc/self/task, the calling thread included. Names starting
// with a dot are the directory's own entries and are skipped. A directory that cannot be opened
// gives -1, which no real count can be.
int ThreadCount() {
    int n = 0;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr) return -1;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') ++n;
    }
    closedir(pDir);
    return n;
}

// Polls until the thread count drops to `nWanted` or below; threads end
// asynchronously to the join that reports them.
int ThreadCountSettlingTo(int nWanted) {
    // The lambda stores each reading in n, so the last count comes back even when the wait runs
    // out. The caller then compares it and reports the real number.
    int n = ThreadCount();
    qvtest::WaitUntil([&] { return (n = ThreadCount()) <= nWanted; });
    return n;
}

// A file that does not exist yet reads as an empty string, so a caller may poll for a log before
// its writer has created it.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A configuration whose log goes to its own folder (the all-zero case has its own test).
struct FetcheryService : ::testing::Test {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};

    // Prepares the configuration without starting the service, so that a test can still change cfg
    // or pass a wrong size to StartService.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(Lib().pHandle, nullptr);
        std::string log = dir / "engine.log";
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", log.c_str());
        std::string seeds = dir / "Seed";
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", seeds.c_str());
    }
    // Runs after a failed ASSERT too, so a test that breaks off does not leave its service running
    // for the next one. Some tests have already stopped and cleaned up by themselves, so the
    // result of the stop is not checked here.
    void TearDown() override {
        Lib().StopService();
        Lib().CleanupService();
    }

    // Fetches without waiting until an event arrives or the suite's bound passes.
    stEventOutputInfo_t PollEvent() {
        // Cleared before each fetch, because a fetch from an empty queue sets the return code and
        // leaves the other fields alone. If no event comes in time, the record returned carries
        // GUIFETCH_OUTPUTQUEUE with everything else zero, and the caller's check of the event code
        // fails.
        stEventOutputInfo_t out{};
        qvtest::WaitUntil([&] {
            out = stEventOutputInfo_t{};
            Lib().Response(&out, sizeof(out), 0);
            return out.nReturnCode != GUIFETCH_OUTPUTQUEUE;
        });
        return out;
    }
};

TEST(FetcheryLibrary, ExportsOnlyTheCInterface) {
    // Compared as a whole set at the end, so a name that is missing and a name that is exported by
    // accident both fail. A new export has to be added here as well.
    const std::set<std::string> expected = {"GuiInitService",
                                            "GuiStartService",
                                            "GuiStopService",
                                            "GuiCleanupService",
                                            "GuiNewTask",
                                            "GuiNewAndStartTask",
                                            "GuiStartTask",
                                            "GuiStopTask",
                                            "GuiDeleteTask",
                                            "GuiStopAndDeleteTask",
                                            "GuiGetTaskBasicProfile",
                                            "GuiGetURLSubtaskProfile",
                                            "GuiGetTRNSubtaskProfile",
                                            "GuiGetTaskProgressInfo",
                                            "GuiGetTaskProxyInfo",
                                            "GuiResponse",
                                            "GuiDeleteTemporaryFile",
                                            "GuiGetUpgradeInfo",
                                            "VerifyServiceProviderCfg",
                                            "VerifyTaskBasicProfile",
                                            "VerifyEventOutputInfo",
                                            "VerifyURLSubtaskProfile",
                                            "VerifyTRNSubtaskProfile",
                                            "VerifyTaskProgressInfo",
                                            "VerifyUpgradeInfo",
                                            "VerifyParseURLInfo",
                                            "VerifyProxyProfileInfo",
                                            "VerifyDGISeedFileHeaderInfo",
                                            "tlv_CreateInstance",
                                            "tlv_DestroyInstance",
                                            "tlv_Init",
                                            "tlv_SetBuffer",
                                            "tlv_Reset",
                                            "tlv_SetLength",
                                            "tlv_GetLength",
                                            "tlv_GetBuffer",
                                            "tlv_GetBufferLength",
                                            "tlv_GetStrValueByTag",
                                            "tlv_GetUIntValueByTag",
                                            "tlv_GetStrValueNextBySameTag",
                                            "tlv_GetUIntValueNextBySameTag",
                                            "tlv_GetByTag",
                                            "tlv_GetNextBySameTag",
                                            "tlv_GetCount",
                                            "tlv_SetTagStrValue",
                                            "tlv_SetTagUIntValue",
                                            "tlv_SetNestTag",
                                            "tlv_SetNestTagStrValue",
                                            "tlv_SetNestTagUIntValue",
                                            "krs_SvrIsConnected",
                                            "krs_CreateMsgInstance",
                                            "krs_DestroyMsgInstance",
                                            "krs_SendMsg",
                                            "krs_RegisterMIInfo_Init",
                                            "krs_RegisterMIInfo_AddProp",
                                            "krs_RegisterMIInfo_AddDPInfo",
                                            "krs_RegisterMIInfo_Rsp_GetErrorCode",
                                            "krs_QueryMIPropInfo_Init",
                                            "krs_QueryMIPropInfo_AddProp",
                                            "krs_QueryMIPropInfo_Rsp_GetErrorCode",
                                            "krs_QueryMIPropInfo_Rsp_GetPropValue",
                                            "krs_QueryMIDPInfo_Init",
                                            "krs_QueryMIDPInfo_Rsp_GetErrorCode",
                                            "krs_QueryMIDPInfo_Rsp_GetDPInfoCount",
                                            "krs_QueryMIDPInfo_Rsp_GetDPInfo",
                                            "krs_QuerySubGuideCat_Init",
                                            "krs_QuerySubGuideCat_SetLastUpdateTime",
                                            "krs_QuerySubGuideCat_Rsp_GetErrorCode",
                                            "krs_QuerySubGuideCat_Rsp_GetLastUpdateTime",
                                            "krs_QuerySubGuideCat_Rsp_GetSubCatCount",
                                            "krs_QuerySubGuideCat_Rsp_GetNextOrderIndex",
                                            "krs_QuerySubGuideCat_Rsp_GetSubCatChildType",
                                            "krs_QuerySubGuideCat_Rsp_GetSubCatOrderIndex",
                                            "krs_QuerySubGuideCat_Rsp_GetSubCatName",
                                            "krs_ModifySubGuideCat_Init",
                                            "krs_ModifySubGuideCat_AddActionItem",
                                            "krs_ModifySubGuideCat_Rsp_GetErrorCode",
                                            "krs_QuerySubMetaInfo_Init",
                                            "krs_QuerySubMetaInfo_SetLastUpdateTime",
                                            "krs_QuerySubMetaInfo_AddProp",
                                            "krs_QuerySubMetaInfo_Rsp_GetErrorCode",
                                            "krs_QuerySubMetaInfo_Rsp_GetLastUpdateTime",
                                            "krs_QuerySubMetaInfo_Rsp_GetSubMICount",
                                            "krs_QuerySubMetaInfo_Rsp_GetNextOrderIndex",
                                            "krs_QuerySubMetaInfo_Rsp_GetMIKeyInfo",
                                            "krs_QuerySubMetaInfo_Rsp_GetMIOrderIndex",
                                            "krs_QuerySubMetaInfo_Rsp_GetMIPropValue",
                                            "krs_ModifySubMetaInfo_Init",
                                            "krs_ModifySubMetaInfo_AddActionItem",
                                            "krs_ModifySubMetaInfo_AddActionItemProp",
                                            "krs_ModifySubMetaInfo_Rsp_GetErrorCode",
                                            "krs_QuerySubSysCat_Init",
                                            "krs_QuerySubSysCat_SetLastUpdateTime",
                                            "krs_QuerySubSysCat_Rsp_GetErrorCode",
                                            "krs_QuerySubSysCat_Rsp_GetLastUpdateTime",
                                            "krs_QuerySubSysCat_Rsp_GetSubCatCount",
                                            "krs_QuerySubSysCat_Rsp_GetNextOrderIndex",
                                            "krs_QuerySubSysCat_Rsp_GetSubCatChildType",
                                            "krs_QuerySubSysCat_Rsp_GetSubCatOrderIndex",
                                            "krs_QuerySubSysCat_Rsp_GetSubCatName",
                                            "krs_ADRReport_Init",
                                            "krs_ADRReport_Rsp_GetErrorCode",
                                            "FuncParseURL",
                                            "FuncBuildURL",
                                            "CalculateSHA",
                                            "tapi_GetCookie",
                                            "NeedLog2File",
                                            "Log2File",
                                            "SetLogLevel",
                                            "GetClientVersion",
                                            "GuiAppDefinedMsgReq",
                                            "GuiBuildAppDefinedDGMsg",
                                            "GuiWriteAddedInfoToSeedFile",
                                            "GuiReadAddedInfoFromSeedFile",
                                            "GuiOpenFinishedSeedFileEnum",
                                            "GuiFindFinishedSeedFileInfo",
                                            "GuiCloseFinishedSeedFileEnum",
                                            "GuiDeleteSeedFile"};
    // -D reads the dynamic symbol table, which is what dlsym sees, and --defined-only drops the
    // symbols that the library imports. The quotes keep a path with spaces in one piece.
    std::string cmd = std::string("nm -D --defined-only '") + FETCHERY_SO_PATH + "'";
    FILE* pPipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::set<std::string> exported;
    char szLine[1024];
    while (std::fgets(szLine, sizeof(szLine), pPipe) != nullptr) {
        // A symbol line has three fields, such as "0000000000012340 T GuiResponse". Lines with
        // fewer, for example blank ones, are skipped.
        std::istringstream line(szLine);
        std::string addr, kind, name;
        if (!(line >> addr >> kind >> name)) continue;
        // Tags of the version script itself are not symbols of the library.
        if (kind == "A") continue;
        exported.insert(name);
    }
    // The exit status of nm is checked before the sets are compared, so a missing or failing nm
    // shows up as such and not as a library without exports.
    ASSERT_EQ(pclose(pPipe), 0);
    EXPECT_EQ(exported, expected);
}

TEST(FetcheryLibrary, SideBySideWithSameNamesEachAnswersItsOwn) {
    // The twin goes first and global, the most tempting order for interposition.
    void* pTwin = dlopen(FETCHERY_TWIN_SO_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(pTwin, nullptr) << dlerror();
    FetcheryLib& lib = Lib();
    ASSERT_NE(lib.pHandle, nullptr);

    // Both lookups use the same name but name their handle, so each must find its own library's
    // function. The differing addresses and the differing answers then prove that neither library
    // took over the other's symbol.
    auto twinVerify = reinterpret_cast<decltype(&VerifyServiceProviderCfg)>(
        dlsym(pTwin, "VerifyServiceProviderCfg"));
    auto realVerify = reinterpret_cast<decltype(&VerifyServiceProviderCfg)>(
        dlsym(lib.pHandle, "VerifyServiceProviderCfg"));
    ASSERT_NE(twinVerify, nullptr);
    ASSERT_NE(realVerify, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(twinVerify), reinterpret_cast<void*>(realVerify));
    EXPECT_EQ(twinVerify(sizeof(stServiceProviderCfg_t)), 4242);
    EXPECT_EQ(realVerify(sizeof(stServiceProviderCfg_t)), 0);

    auto twinResponse = reinterpret_cast<decltype(&GuiResponse)>(dlsym(pTwin, "GuiResponse"));
    stEventOutputInfo_t out{};
    // 4242 is the twin's mark: the same fetch on the real library reports an empty queue further
    // down.
    EXPECT_EQ(twinResponse(&out, sizeof(out), 0), 4242);

    // The engine logs through its own writer, not the twin's name: a full
    // start, fetch and stop runs.
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};
    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "twin.log").c_str());
    std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    // The record was last handed to the twin, so the return code checked next has to be written by
    // the engine.
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE);
    // A plain TEST has no fixture to tidy up after it, so stop and cleanup are called here, in
    // that order.
    EXPECT_EQ(lib.StopService(), 0);
    lib.CleanupService();
    dlclose(pTwin);
}

TEST_F(FetcheryService, VerifyFamilyAcceptsTheExactSizeOnly) {
    // A started service points the library's log into this test's folder:
    // the refusals below are logged, and the default log lies in the build tree.
    // (The library keeps the log path after the service ends.)
    ASSERT_EQ(Lib().StartService(&cfg, sizeof(cfg)), 0);
    Lib().StopService();
    Lib().CleanupService();
    // The sizes are written as numbers and not as sizeof, because the caller of this interface may
    // be compiled separately. A changed field or different padding makes a row fail instead of
    // silently moving the expectation along with the structure.
    const struct {
        const char* szName;
        uint32_t uiSize;
    } cases[] = {
        {"VerifyServiceProviderCfg", 820},   {"VerifyTaskBasicProfile", 3624},
        {"VerifyEventOutputInfo", 280},      {"VerifyURLSubtaskProfile", 16},
        {"VerifyTRNSubtaskProfile", 105244}, {"VerifyTaskProgressInfo", 36},
        {"VerifyUpgradeInfo", 1488},         {"VerifyParseURLInfo", 1772},
        {"VerifyProxyProfileInfo", 272},     {"VerifyDGISeedFileHeaderInfo", 476},
    };
    for (const auto& c : cases) {
        // The functions in the table share one signature, taking a size and returning a status, so
        // a single pointer type serves every row.
        auto fn = reinterpret_cast<int32_t (*)(uint32_t)>(dlsym(Lib().pHandle, c.szName));
        ASSERT_NE(fn, nullptr) << c.szName;
        EXPECT_EQ(fn(c.uiSize), 0) << c.szName;
        // One byte either way must be refused. For the 820-byte service configuration that means
        // 819 and 821 give -1 while 820 gives 0.
        EXPECT_EQ(fn(c.uiSize - 1), -1) << c.szName;
        EXPECT_EQ(fn(c.uiSize + 1), -1) << c.szName;
    }
}

TEST(FetcheryLibrary, AllZeroConfigurationStartsWithDefaultLogAndEmptyQueue) {
    FetcheryLib& lib = Lib();
    ASSERT_NE(lib.pHandle, nullptr);
    qvtest::TempDir dir;
    // An empty log name makes the engine use a relative default file. The working directory
    // therefore moves into the temporary folder, and the old one is kept so that later tests run
    // where they expect to.
    char szOldDir[4096];
    ASSERT_NE(getcwd(szOldDir, sizeof(szOldDir)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    stServiceProviderCfg_t cfg;
    // memset clears the padding bytes as well, so the library gets a block that is zero
    // throughout.
    std::memset(&cfg, 0, sizeof(cfg));
    lib.InitService();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);

    // Nothing queued: an immediate 1002 that leaves the rest of the record as it was.
    stEventOutputInfo_t out;
    // A non-zero pattern makes a stray write visible, including a write of zeros.
    std::memset(&out, 0xAB, sizeof(out));
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE);
    stEventOutputInfo_t untouched;
    std::memset(&untouched, 0xAB, sizeof(untouched));
    // Starts four bytes in, past the return code, which is the one field an empty fetch may
    // change.
    EXPECT_EQ(std::memcmp(reinterpret_cast<char*>(&out) + 4,
                          reinterpret_cast<char*>(&untouched) + 4, sizeof(out) - 4),
              0);

    EXPECT_EQ(lib.StopService(), 0);
    lib.CleanupService();

    // The writer is asynchronous: give it a moment to reach the file.
    std::string log;
    // Waits up to about three seconds, 300 rounds of 10 ms, and leaves early at the finalize
    // message. That message comes at the end of a service's life, so the start-up messages checked
    // below are in the text by then. If it never comes, the checks still run and print what was
    // read.
    for (int i = 0; i < 300; ++i) {
        log = ReadFile(dir / "DGEngineDebug.log");
        if (log.find("(SP)ServiceProvider finalize successfully") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    // The log writer lives until the library unloads and then writes one
    // last line: keep that line in this folder, out of the build tree.
    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "last.log").c_str());
    // A log path takes effect through a start, so one more full cycle is needed just to hand over
    // the new name.
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    EXPECT_EQ(lib.StopService(), 0);
    lib.CleanupService();
    // Goes back before the remaining checks. They work on the text already in memory and no longer
    // need the folder.
    ASSERT_EQ(chdir(szOldDir), 0);
    EXPECT_NE(log.find(":(Sta) (SP)ServiceProvider start up successfully.\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("(PT)Process Thread start up successfully"), std::string::npos);
    EXPECT_NE(log.find("(SDT)Schedule Thread start up successfully"), std::string::npos);
}

TEST_F(FetcheryService, StopWakesABlockedResponseWithEvent113ThenServiceAnswers101AndMinus1) {
    FetcheryLib& lib = Lib();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);

    // Holds the kernel's thread number, because /proc/self/task is listed by it and
    // std::thread::id does not provide it. Zero means that the waiter has not got that far yet.
    std::atomic<pid_t> waiterTid{0};
    auto waiter = std::async(std::launch::async, [&lib, &waiterTid] {
        stEventOutputInfo_t out;
        // Filled with a pattern so that the zeros checked after the stop must have been written by
        // the library.
        std::memset(&out, 0x5A, sizeof(out));
        waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
        // A timeout of -1 waits without limit, so nothing but an event can end the call. The tests
        // pass 0 where an empty queue should answer at once.
        lib.Response(&out, sizeof(out), -1);
        return out;
    });
    // The stop must find the waiter asleep in GuiResponse: nothing is queued,
    // so a sleeping waiter can only be waiting there.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return waiterTid != 0 && IsSleeping(waiterTid); }));
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);

    EXPECT_EQ(lib.StopService(), 0);
    // Checks for readiness before calling get(), so a waiter that was not woken is reported as a
    // failed check after ten seconds.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    stEventOutputInfo_t got = waiter.get();
    EXPECT_EQ(got.uiEventCode, static_cast<uint32_t>(ET_SERVICE_STOP));
    EXPECT_EQ(got.nReturnCode, 0);
    EXPECT_EQ(got.nTaskID, 0);
    EXPECT_EQ(got.uiTaskSeq, 0u);
    EXPECT_EQ(got.uiGUITaskID, 0u);

    stEventOutputInfo_t out{};
    // Between stop and cleanup the service still exists but no longer runs, and the calls say so
    // with FETCHERY_NOT_RUNNING. Response puts its answer in the record, while the task calls
    // return theirs.
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, FETCHERY_NOT_RUNNING);
    EXPECT_EQ(lib.StartTask(1, 1, 7), FETCHERY_NOT_RUNNING);
    stTaskBasicProfile_t profile{};
    EXPECT_EQ(lib.GetBasic(1, 1, 7, &profile, sizeof(profile)), FETCHERY_NOT_RUNNING);

    // After cleanup there is no service left to ask, so the same three calls now give -1. A caller
    // can thus tell a stopped service from an absent one.
    lib.CleanupService();
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, -1);
    EXPECT_EQ(lib.StartTask(1, 1, 7), -1);
    EXPECT_EQ(lib.GetBasic(1, 1, 7, &profile, sizeof(profile)), -1);
}

TEST_F(FetcheryService, StartStopCleanupCyclesLeaveOnlyTheLogWriterThread) {
    FetcheryLib& lib = Lib();
    // Whether the log writer is already in this count depends on the tests that ran earlier in the
    // process, which is why the first limit below allows one thread more.
    const int nBefore = ThreadCount();
    int nAfterFirst = -1;
    for (int nCycle = 0; nCycle < 3; ++nCycle) {
        ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0) << "cycle " << nCycle;
        // Proactor, process and schedule threads run (and the log writer, once started).
        EXPECT_GE(ThreadCount(), nBefore + 3) << "cycle " << nCycle;
        stEventOutputInfo_t out{};
        lib.Response(&out, sizeof(out), 0);
        EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE);
        EXPECT_EQ(lib.StopService(), 0);
        lib.CleanupService();
        int nAfter = ThreadCountSettlingTo(nBefore + 1 + kSanitizerThreads);
        // The log writer may have started in this process just now: at most one more.
        EXPECT_LE(nAfter, nBefore + 1 + kSanitizerThreads) << "cycle " << nCycle;
        // The first cycle sets the mark for the others, since the log writer runs from then on.
        // With one thread before and two after the first cycle, the later cycles must end with two
        // again; three would be a leak, unless a sanitizer accounts for it.
        if (nCycle == 0) nAfterFirst = nAfter;
        // No cycle leaves a thread behind.
        EXPECT_GE(nAfter, nAfterFirst) << "cycle " << nCycle;
        EXPECT_LE(nAfter, nAfterFirst + kSanitizerThreads) << "cycle " << nCycle;
    }
}

TEST_F(FetcheryService, WrongConfigurationSizeIsRefusedAndStartsNoThread) {
    FetcheryLib& lib = Lib();
    // Points the library's log into this test's folder first (see above).
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    lib.StopService();
    lib.CleanupService();
    // Counted after a full cycle, so the log writer is already included and the refused start has
    // to leave the number as it is.
    const int nBefore = ThreadCount();
    // The refusal is also written to standard error, which is captured around this one call so
    // that its text can be checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(lib.StartService(&cfg, sizeof(cfg) - 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("uiCfgSize=819 is not equal sizeof(stServiceProviderCfg_t)=820"),
              std::string::npos)
        << err;
    EXPECT_LE(ThreadCountSettlingTo(nBefore), nBefore + kSanitizerThreads);
    // A null configuration is refused even when the size beside it is right.
    EXPECT_EQ(lib.StartService(nullptr, sizeof(cfg)), -1);

    // Nothing was started: the exports still have no service.
    stEventOutputInfo_t out{};
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, -1);
}

TEST_F(FetcheryService, SecondStartIsRefusedAndTheRunningServiceKeepsAnswering) {
    FetcheryLib& lib = Lib();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    EXPECT_EQ(lib.StartService(&cfg, sizeof(cfg)), -1);

    // Still running: a task command is queued and answered (no such task yet).
    EXPECT_EQ(lib.StartTask(1, 1, 7), 0);
    // The 0 from StartTask means that the request was queued, not that the task exists. The
    // missing task is reported later, in the answering event, which repeats the three numbers of
    // the request so that the program can match the two.
    stEventOutputInfo_t got = PollEvent();
    EXPECT_EQ(got.uiEventCode, static_cast<uint32_t>(ET_START_TASK_RSP));
    EXPECT_EQ(got.nReturnCode, FETCHERY_NO_SUCH_TASK);
    EXPECT_EQ(got.nTaskID, 1);
    EXPECT_EQ(got.uiTaskSeq, 1u);
    EXPECT_EQ(got.uiGUITaskID, 7u);
}

TEST_F(FetcheryService, RequestsAreRefusedBeforeTheyAreQueued) {
    FetcheryLib& lib = Lib();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    EXPECT_EQ(lib.StartTask(1, 1, 0), -1);    // program task number 0
    // A bad index is caught in the call itself and gives -1. A possible index without a task
    // behind it, as in the deletes below, gives FETCHERY_TASK_STATE instead.
    EXPECT_EQ(lib.StartTask(301, 1, 7), -1);  // index beyond the table
    EXPECT_EQ(lib.StartTask(-1, 1, 7), -1);
    // No task has that handle: refused at once, without an event.
    EXPECT_EQ(lib.DeleteTask(0, 1, 7, 1), FETCHERY_TASK_STATE);
    EXPECT_EQ(lib.DeleteTask(5, 3, 7, 1), FETCHERY_TASK_STATE);

    // Value-initialised, so each field not set below is zero or empty. The record is large, with a
    // profile of 3624 bytes inside it, and therefore lives on the heap.
    std::unique_ptr<stTaskInfo_t> info(new stTaskInfo_t{});
    info->stBasicProfile.uiGUITaskID = 9;
    std::snprintf(info->stBasicProfile.sTargetFilePath,
                  sizeof(info->stBasicProfile.sTargetFilePath), "/tmp");
    std::snprintf(info->stBasicProfile.sTargetFileName,
                  sizeof(info->stBasicProfile.sTargetFileName), "a.mp3");
    // The target path and name are already filled in, so the empty URL is what this call is
    // refused for. The URL is then set, which leaves the short size as the fault in the next call.
    EXPECT_EQ(lib.NewTask(info.get(), sizeof(stTaskInfo_t)), -1);  // empty URL
    std::snprintf(info->stBasicProfile.sOriginalURL, sizeof(info->stBasicProfile.sOriginalURL),
                  "http://127.0.0.1/a.mp3");
    EXPECT_EQ(lib.NewTask(info.get(), sizeof(stTaskInfo_t) - 1), -1);

    // None of them produced an event: the answer to a request queued after
    // them is the next one.
    ASSERT_EQ(lib.StartTask(2, 1, 8), 0);
    // Answers come in the order of the requests. Had one of the refused calls been queued, its
    // event would arrive first with a task number other than 8.
    stEventOutputInfo_t got = PollEvent();
    EXPECT_EQ(got.uiEventCode, static_cast<uint32_t>(ET_START_TASK_RSP));
    EXPECT_EQ(got.uiGUITaskID, 8u);
}

// When the program stops fetching, the engine's queues fill up. A program
// thread must then get -1 at once instead of waiting, and a stop must still
// end.
TEST_F(FetcheryService, FullQueuesNeverBlockTheProgramThread) {
    FetcheryLib& lib = Lib();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);

    // Runs on a thread of its own so that a put that blocks shows as a timeout below. It returns
    // the index of the first refusal, which equals the number of requests accepted: a refusal at i
    // = 900 means that 0 to 899 went in. If 5000 are accepted it returns -1, and the lower limit
    // fails.
    auto flood = std::async(std::launch::async, [&lib] {
        for (int i = 0; i < 5000; ++i) {
            if (lib.StartTask(1, 1, 7) == -1) return i;
        }
        return -1;
    });
    ASSERT_EQ(flood.wait_for(20s), std::future_status::ready);
    int nQueued = flood.get();
    // Both queues hold 450 answers or requests before a put is refused.
    EXPECT_GE(nQueued, 450);
    // Requests and answers can fill one queue each, so about 450 + 450 = 900 fit in, plus the few
    // being handled at that moment. Far more would mean that a queue has lost its limit.
    EXPECT_LT(nQueued, 1000);

    // The queues are still full here, so the stop has to get through without anyone fetching. It
    // gets its own thread for the same reason as the flood.
    auto stopper = std::async(std::launch::async, [&lib] { return lib.StopService(); });
    ASSERT_EQ(stopper.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(stopper.get(), 0);
}

TEST_F(FetcheryService, StartAfterStopWithoutCleanupIsRefusedOnceThenStartsAgain) {
    FetcheryLib& lib = Lib();
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    // Without a cleanup the stopped provider stays in place, and that is what the next start runs
    // into.
    EXPECT_EQ(lib.StopService(), 0);
    // Refused, but the stopped provider is finalised on the way out...
    EXPECT_EQ(lib.StartService(&cfg, sizeof(cfg)), -1);
    // ...so the next start works and the service answers again.
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    // The second service is left running on purpose; the fixture's TearDown stops it and cleans
    // up.
    stEventOutputInfo_t out{};
    lib.Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE);
}

// The TLV family comes from the protocol codec linked into the library.
TEST(FetcheryLibrary, TlvFamilyIsServedByTheLibrary) {
    // The functions are looked up by name and called through hand-written signatures, with the
    // message as a plain void pointer. The compiler cannot check these casts against the library,
    // so they have to be kept in step with it by hand.
    void* pHandle = Lib().pHandle;
    ASSERT_NE(pHandle, nullptr);
    auto create = reinterpret_cast<void* (*)()>(dlsym(pHandle, "tlv_CreateInstance"));
    auto init = reinterpret_cast<int32_t (*)(void*, uint32_t, void*)>(dlsym(pHandle, "tlv_Init"));
    auto setUInt = reinterpret_cast<int32_t (*)(void*, uint32_t, uint32_t)>(
        dlsym(pHandle, "tlv_SetTagUIntValue"));
    auto getUInt = reinterpret_cast<int32_t (*)(void*, uint32_t, uint32_t*)>(
        dlsym(pHandle, "tlv_GetUIntValueByTag"));
    auto destroy = reinterpret_cast<void* (*)(void*)>(dlsym(pHandle, "tlv_DestroyInstance"));
    // Checks all five lookups before the first call, so a missing name fails the test here and
    // does not crash it later.
    ASSERT_TRUE(create && init && setUInt && getUInt && destroy);
    void* pMsg = create();
    ASSERT_NE(pMsg, nullptr);
    EXPECT_EQ(init(pMsg, 64, nullptr), 0);
    // The four bytes of the value differ, so a swapped byte order or a cut-off value would not
    // read back as the same number.
    EXPECT_EQ(setUInt(pMsg, 7, 0x01020304u), 0);
    uint32_t uiValue = 0;
    EXPECT_EQ(getUInt(pMsg, 7, &uiValue), 0);
    EXPECT_EQ(uiValue, 0x01020304u);
    // The message was created inside the library, so the library's own function has to destroy it
    // too.
    destroy(pMsg);
}

// The schedule thread's tick travels through the process thread to the
// program; with the heartbeat switched on it shows as event 108.
TEST_F(FetcheryService, TickReachesTheProgramWhenHeartbeatIsOn) {
    FetcheryLib& lib = Lib();
    // Set before the start, because the configuration is handed over in that call.
    cfg.HeartBeatInternal = 1;
    ASSERT_EQ(lib.StartService(&cfg, sizeof(cfg)), 0);
    stEventOutputInfo_t out{};
    // Other events may come first and are passed over. The pause applies when the queue is empty,
    // so the loop waits about three seconds at most for a tick and drains waiting events without
    // delay.
    for (int i = 0; i < 300 && out.uiEventCode != ET_TIMER_NOTIFY; ++i) {
        lib.Response(&out, sizeof(out), 0);
        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) std::this_thread::sleep_for(10ms);
    }
    // If the loop ran out, the record still holds its last fetch and this check reports the
    // missing tick.
    EXPECT_EQ(out.uiEventCode, static_cast<uint32_t>(ET_TIMER_NOTIFY));
    EXPECT_EQ(out.nReturnCode, 0);
}

}  // namespace
