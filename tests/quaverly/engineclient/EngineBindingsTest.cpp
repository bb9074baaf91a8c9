// Both engine libraries bound in one process from the run layout's "lib"
// folder, as the program binds them at start-up.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "platform/CodePage.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

// Loaded once: the libraries stay for the life of the process.
struct Bound {
    TEngineBindings bindings;
    std::string error;
    // Members are initialised in the order they are declared, so bindings and error must stay
    // above ok, whose initialiser fills them both.
    bool ok = LoadEngineLibraries(QV_PROGRAM_DIR, bindings, error);
};

Bound& Libraries() {
    // The first call loads the libraries and later ones reuse the outcome. A failed load is kept
    // as well, so each test that needs the libraries reports the same error instead of trying
    // again.
    static Bound bound;
    return bound;
}

// ASSERT_TRUE returns from the function it stands in, so the macro fits only functions returning
// void. The loader's error text is GBK and is converted for the test output.
#define ASSERT_BOUND() ASSERT_TRUE(Libraries().ok) << kitholm::GbkToUtf8(Libraries().error)

TEST(EngineBindings, BothLibrariesBindSideBySideEachAnsweringItsOwnSizes) {
    ASSERT_BOUND();
    const TEngineBindings& b = Libraries().bindings;
    // Both libraries export functions of the same name. Different addresses show that neither
    // lookup ended up in the other library.
    EXPECT_NE(reinterpret_cast<void*>(b.Fetchery.VerifyServiceProviderCfg),
              reinterpret_cast<void*>(b.Siftery.VerifyServiceProviderCfg));
    // Each library answers 0 for the size of its own record and -1 for the other's: 820 fits
    // Fetchery and 216 fits Siftery. A caller built with a record layout of another size is found
    // out this way.
    EXPECT_EQ(b.Fetchery.VerifyServiceProviderCfg(820), 0);
    EXPECT_EQ(b.Siftery.VerifyServiceProviderCfg(216), 0);
    EXPECT_EQ(b.Fetchery.VerifyServiceProviderCfg(216), -1);
    EXPECT_EQ(b.Siftery.VerifyServiceProviderCfg(820), -1);
    EXPECT_EQ(b.Fetchery.VerifyTaskBasicProfile(3624), 0);
    EXPECT_EQ(b.Siftery.VerifyTaskBasicProfile(544), 0);
    EXPECT_EQ(b.Fetchery.VerifyTaskProgressInfo(36), 0);
    EXPECT_EQ(b.Siftery.VerifyTaskProgressInfo(20), 0);
}

TEST(EngineBindings, MissingExportOrFileFailsNamingIt) {
    TFetcheryLib lib;
    std::string error;
    // The library at this path can be opened but lacks one export. The error has to name both the
    // export and the file, since either alone would not tell which library to replace.
    EXPECT_FALSE(BindFetcheryLibrary(QV_PARTIAL_FETCHERY_PATH, lib, error));
    EXPECT_NE(error.find("GuiGetUpgradeInfo"), std::string::npos) << error;
    EXPECT_NE(error.find(QV_PARTIAL_FETCHERY_PATH), std::string::npos) << error;
    EXPECT_EQ(lib.GuiInitService, nullptr);  // nothing half-bound

    TEngineBindings bindings;
    qvtest::TempDir dir;
    // The empty temporary folder plays the program folder, so opening the first library under its
    // "lib" already fails and the Fetchery bindings stay null.
    EXPECT_FALSE(LoadEngineLibraries(dir.path(), bindings, error));
    EXPECT_NE(error.find(dir.path() + "/lib/libfetchery.so"), std::string::npos) << error;
    EXPECT_EQ(bindings.Fetchery.GuiInitService, nullptr);
}

// Runs the real Fetchery service for each test, with its log and seed folder inside a temporary
// directory that goes away with the fixture.
struct RunningFetchery : ::testing::Test {
    qvtest::TempDir dir;
    const TFetcheryLib* lib = nullptr;

    void SetUp() override {
        // If the libraries are not bound, SetUp returns here with lib still null. The test body is
        // then skipped but TearDown runs all the same, which is why it checks lib.
        ASSERT_BOUND();
        lib = &Libraries().bindings.Fetchery;
        stServiceProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        cfg.LogLevel = 7;
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        ASSERT_EQ(lib->GuiStartService(&cfg, sizeof(cfg)), 0);
    }
    void TearDown() override {
        // A test may have pointed the program's log calls at this library, so they are unbound
        // before the service behind them stops.
        SetLogBinding(nullptr);
        if (lib != nullptr) {
            lib->GuiStopService();
            lib->GuiCleanupService();
        }
    }
    // Polls without waiting and passes over empty fetches and timer events. The record is cleared
    // before each fetch so that nothing of an earlier event is left in it. When the time runs out,
    // the last fetch's record is returned, so callers must check the event code.
    stEventOutputInfo_t NextEvent() {
        stEventOutputInfo_t out{};
        qvtest::WaitUntil([&] {
            out = stEventOutputInfo_t{};
            lib->GuiResponse(&out, sizeof(out), 0);
            return out.nReturnCode != GUIFETCH_OUTPUTQUEUE && out.uiEventCode != ET_TIMER_NOTIFY;
        });
        return out;
    }
    // The file is opened afresh on each call, so a caller that polls sees lines added since. A
    // file that is not there yet gives an empty text.
    std::string Log() {
        std::ifstream in(dir / "engine.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(RunningFetchery, GetTaskInfoEqualsTheFourGetters) {
    auto rec = std::make_unique<stTaskInfo_t>();
    stTaskBasicProfile_t& b = rec->stBasicProfile;
    b.uiGUITaskID = 42;
    // The doubled percent sign is for snprintf; the stored address contains "a%20b", as the check
    // further down expects.
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "http://127.0.0.1:9/music/a%%20b.mp3");
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "a.mp3");
    b.eTaskType = DG_TASKTYPE_TRANSFER;  // starts no subtask: the record stays still
    ASSERT_EQ(lib->GuiNewTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutputInfo_t ev = NextEvent();
    ASSERT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(ev.nReturnCode, 0);

    auto whole = std::make_unique<stTaskInfo_t>();
    // Both records get the same filler because the comparison below covers all their bytes,
    // including padding and the proxy profile, which no getter here fills.
    std::memset(whole.get(), 0xEE, sizeof(stTaskInfo_t));
    ASSERT_EQ(GetTaskInfo(*lib, ev.nTaskID, ev.uiTaskSeq, 42, whole.get(), 0), 0);
    auto parts = std::make_unique<stTaskInfo_t>();
    std::memset(parts.get(), 0xEE, sizeof(stTaskInfo_t));
    ASSERT_EQ(lib->GuiGetTaskBasicProfile(ev.nTaskID, ev.uiTaskSeq, 42, &parts->stBasicProfile,
                                          sizeof(stTaskBasicProfile_t)),
              0);
    ASSERT_EQ(
        lib->GuiGetURLSubtaskProfile(ev.nTaskID, ev.uiTaskSeq, 42, &parts->stURLSubtaskProfile,
                                     sizeof(stURLSubtaskProfile_t)),
        0);
    ASSERT_EQ(
        lib->GuiGetTRNSubtaskProfile(ev.nTaskID, ev.uiTaskSeq, 42, &parts->stTRNSubtaskProfile,
                                     sizeof(stTRNSubtaskProfile_t)),
        0);
    ASSERT_EQ(lib->GuiGetTaskProgressInfo(ev.nTaskID, ev.uiTaskSeq, 42, &parts->stProgressInfo,
                                          sizeof(stTaskProgressInfo_t)),
              0);
    EXPECT_EQ(std::memcmp(whole.get(), parts.get(), sizeof(stTaskInfo_t)), 0);
    EXPECT_STREQ(whole->stBasicProfile.sOriginalURL, "http://127.0.0.1:9/music/a%20b.mp3");

    // An unknown task: the engine's 202 comes back and nothing is written.
    std::memset(whole.get(), 0xEE, sizeof(stTaskInfo_t));
    // The task number is right but the sequence number is one too high, so both must match for the
    // engine to find a task.
    EXPECT_EQ(GetTaskInfo(*lib, ev.nTaskID, ev.uiTaskSeq + 1, 42, whole.get(), 0),
              FETCHERY_NO_SUCH_TASK);
    EXPECT_EQ(static_cast<unsigned char>(whole->stBasicProfile.sOriginalURL[0]), 0xEEu);
}

TEST_F(RunningFetchery, WriteLogTextReachesFetcherysLogVerbatim) {
    SetLogBinding(lib);
    // Used as a format, this text would make the log call read arguments that were never passed.
    // WriteLog has to treat it as plain text, while WriteLogFmt below does format and turns the
    // doubled sign into one.
    const std::string text = "(GUI)100% done, %s %d %n http://h/a%20b <TTest.Run>";
    WriteLog(2, text.c_str());
    WriteLogFmt(2, "(GUI)formatted %d%% <TTest.Run>", 7);
    // The lines are polled for, as they need not be in the file yet when the log calls return.
    EXPECT_TRUE(qvtest::WaitUntil([&] {
        std::string log = Log();
        return log.find(text) != std::string::npos &&
               log.find("(GUI)formatted 7% <TTest.Run>") != std::string::npos;
    })) << Log();
}

}  // namespace
