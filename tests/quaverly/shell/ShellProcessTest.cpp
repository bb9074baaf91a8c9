// The program as separate processes, offscreen, in a private runtime folder:
// the single instance between real starts, and the restart after an accepted
// site-configuration upgrade.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/CMusicSite.h"
#include "support/CChildProcess.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

const char* const kStarted = "(GUI) AppManager Start up Success in <TAppManager.Start>!";
const char* const kRaised = "(GUI) Another start asked for the window; it is raised <TSingleInstance>";

std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ShellProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok() && m_Runtime.ok());
        ::chmod(m_Runtime.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", m_Runtime.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QUAVERLY_HOME", m_Home.path().c_str(), 1);
        std::filesystem::create_directories(m_Home / "cfg");
        // Engines that talk to nobody, on ports of their own; information lines logged.
        std::ofstream(m_Home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackPort() << "\r\nTollamyLogLevel=7\r\n";
        std::ofstream(m_Home / "cfg/CMConfig.ini") << "[Category]\r\n";
        // The navigation: its top alone, scrambled as shipped.
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "cfg/navigate_quaverly.dat",
                                              "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n"));
        // One site rule file; no page of it is asked for.
        std::filesystem::create_directories(m_Home / "Parser");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "Parser/music.psr", qvtest::MusicSiteRules("http://127.0.0.1:9")));
    }

    std::string Log() const { return ReadFile(m_Home / "DGEngineDebug.log"); }
    bool LogHas(const char* ALine) const { return Log().find(ALine) != std::string::npos; }

    // Starts AProgram; its output goes to AName.out in the home.
    void Spawn(qvtest::CChildProcess& AChild, const char* AProgram, const std::string& AName) {
        std::string sError;
        ASSERT_TRUE(AChild.Spawn({AProgram}, m_Home / (AName + ".out"), &sError)) << sError;
    }
    // Waits for AChild to end and expects a clean exit.
    void ExpectCleanExit(qvtest::CChildProcess& AChild, const std::string& AName) {
        ASSERT_TRUE(qvtest::WaitUntil([&] { return !AChild.IsRunning(); }))
            << AName << " still runs: " << qvtest::ReadFileTail(m_Home / (AName + ".out"));
        int nStatus = AChild.WaitStatus();
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            << AName << " status " << nStatus << ": " << qvtest::ReadFileTail(m_Home / (AName + ".out"));
    }

    qvtest::TempDir m_Home;
    qvtest::TempDir m_Runtime;
};

}  // namespace

TEST_F(ShellProcessTest, SecondStartRaisesTheFirstAndEndsAndAKilledFirstLeavesTheWayFree) {
    qvtest::CChildProcess first;
    Spawn(first, QV_PROGRAM, "first");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return LogHas(kStarted); })) << qvtest::ReadFileTail(m_Home / "first.out");

    qvtest::CChildProcess second;
    Spawn(second, QV_PROGRAM, "second");
    ExpectCleanExit(second, "second");
    EXPECT_TRUE(qvtest::WaitUntil([&] { return LogHas(kRaised); }));
    // IsRunning reaps an ended child, after which it has no process id to signal.
    ASSERT_TRUE(first.IsRunning()) << qvtest::ReadFileTail(m_Home / "first.out");
    const pid_t firstPid = first.Pid();
    ASSERT_GT(firstPid, 1);

    // A first instance killed outright leaves its lock file behind; the next start runs.
    ::kill(firstPid, SIGKILL);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !first.IsRunning(); }));
    std::filesystem::remove(m_Home / "DGEngineDebug.log");
    qvtest::CChildProcess third;
    Spawn(third, QV_PROGRAM, "third");
    EXPECT_TRUE(qvtest::WaitUntil([&] { return LogHas(kStarted); })) << qvtest::ReadFileTail(m_Home / "third.out");
    EXPECT_TRUE(third.IsRunning());
    third.Stop(30000);
}

TEST_F(ShellProcessTest, AcceptedSiteConfigurationPromptRestartsTheProgramOnce) {
    // The restarted program is detached from the first: as its subreaper this
    // process can see it end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::vector<pid_t> starts;
    auto readStarts = [&] {
        starts.clear();
        std::istringstream in(ReadFile(m_Home / "starts.txt"));
        for (pid_t pid; in >> pid;) starts.push_back(pid);
        return starts.size();
    };
    auto reap = [](pid_t APid) {
        int nStatus = 0;
        return qvtest::WaitUntil([&] { return ::waitpid(APid, &nStatus, WNOHANG) == APid; });
    };

    // Whatever the outcome, no restarted program outlives the test.
    struct TReaper {
        std::vector<pid_t>& Starts;
        pid_t Done = -1;
        ~TReaper() {
            for (size_t i = 1; i < Starts.size(); ++i)
                if (Starts[i] > 1 && Starts[i] != Done && ::kill(Starts[i], SIGKILL) == 0)
                    ::waitpid(Starts[i], nullptr, 0);
        }
    } reaper{starts};

    qvtest::CChildProcess first;
    Spawn(first, QV_RELAUNCH_DRIVER, "first");
    const pid_t firstPid = first.Pid();
    ASSERT_GT(firstPid, 1);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return readStarts() >= 2; }))
        << qvtest::ReadFileTail(m_Home / "first.out") << qvtest::ReadFileTail(m_Home / "DGEngineDebug.log");
    ExpectCleanExit(first, "first");
    ASSERT_EQ(starts[0], firstPid);
    const pid_t restarted = starts[1];
    ASSERT_GT(restarted, 1);
    ASSERT_NE(restarted, firstPid);

    // The restarted program holds the single instance: a further start raises it and ends.
    qvtest::CChildProcess another;
    Spawn(another, QV_RELAUNCH_DRIVER, "another");
    ExpectCleanExit(another, "another");
    EXPECT_TRUE(qvtest::WaitUntil([&] { return LogHas(kRaised); }));

    ASSERT_EQ(::kill(restarted, SIGTERM), 0);
    EXPECT_TRUE(reap(restarted));
    reaper.Done = restarted;
    EXPECT_EQ(readStarts(), 2u);
}

// A desktop logging out, a terminal's Ctrl-C or a plain kill end the program
// through its normal shut-down: the settings it changed while it ran are
// written back.
TEST_F(ShellProcessTest, EndSignalsShutDownCleanlyAndWriteTheSettingsBack) {
    for (int nSignal : {SIGTERM, SIGINT, SIGHUP}) {
        const std::string sName = std::string("signal-") + std::to_string(nSignal);
        SCOPED_TRACE(sName);
        std::filesystem::remove(m_Home / "running.txt");
        qvtest::CChildProcess program;
        Spawn(program, QV_SETTING_DRIVER, sName);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return !ReadFile(m_Home / "running.txt").empty(); }))
            << qvtest::ReadFileTail(m_Home / (sName + ".out"));
        ASSERT_TRUE(ReadFile(m_Home / "cfg/AppManager.dat").find("RetryTimes=9") == std::string::npos);
        ASSERT_EQ(::kill(program.Pid(), nSignal), 0);
        ExpectCleanExit(program, sName);
        EXPECT_NE(ReadFile(m_Home / "cfg/AppManager.dat").find("RetryTimes=9"), std::string::npos);
        // The next run starts from what was written.
        std::ofstream(m_Home / "cfg/AppManager.dat", std::ios::trunc)
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackPort() << "\r\nTollamyLogLevel=7\r\n";
    }
}

// A signal at any moment of a start with a large store, even twice in a row,
// ends the program through its normal close: the setting changed as the
// settings were read is written back, and the store loads whole next time.
TEST_F(ShellProcessTest, SignalsAtAnyMomentOfTheStartCloseNormallyAndWriteTheSettingsBack) {
    const std::string sConfig = ReadFile(m_Home / "cfg/AppManager.dat");
    bool bFirst = true;
    for (const char* pStage : {"initialized", "loading", "started", "shown", "running"}) {
        const std::string sName = std::string("signal-at-") + pStage;
        SCOPED_TRACE(sName);
        std::ofstream(m_Home / "cfg/AppManager.dat", std::ios::trunc) << sConfig;
        std::vector<std::string> args{QV_START_DRIVER, std::string("signal-at=") + pStage};
        if (bFirst) args.push_back("songs=300");
        bFirst = false;
        qvtest::CChildProcess program;
        std::string sError;
        ASSERT_TRUE(program.Spawn(args, m_Home / (sName + ".out"), &sError)) << sError;
        ExpectCleanExit(program, sName);
        EXPECT_NE(ReadFile(m_Home / "cfg/AppManager.dat").find("RetryTimes=9"), std::string::npos);
    }
    std::filesystem::remove(m_Home / "DGEngineDebug.log");
    qvtest::CChildProcess program;
    std::string sError;
    ASSERT_TRUE(program.Spawn({QV_START_DRIVER}, m_Home / "after.out", &sError)) << sError;
    ExpectCleanExit(program, "after");
    EXPECT_TRUE(LogHas("Loaded 300 meta info from disk"))
        << qvtest::ReadFileTail(m_Home / "DGEngineDebug.log");
}

// Another start while this one still loads its store asks for the window:
// it is raised once the start is done, not shown over the load.
TEST_F(ShellProcessTest, ASecondStartDuringTheLoadRaisesTheWindowOnlyOnceStarted) {
    qvtest::CChildProcess program;
    std::string sError;
    ASSERT_TRUE(
        program.Spawn({QV_START_DRIVER, "songs=300", std::string("raise-from=") + QV_PROGRAM},
                      m_Home / "raise.out", &sError))
        << sError;
    ExpectCleanExit(program, "raise");
    EXPECT_TRUE(LogHas(kRaised));
    EXPECT_EQ(ReadFile(m_Home / "raise.txt"),
              "second start 0\nduring the load hidden\nstarted shown\n");
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

TEST_F(ShellProcessTest, ClosingEndsEveryThreadOfTheProgramAndTheEngines) {
    qvtest::CChildProcess program;
    Spawn(program, QV_CLOSING_DRIVER, "closing");
    ExpectCleanExit(program, "closing");
    const std::string sOut = ReadFile(m_Home / "closing.out");
    ASSERT_NE(sOut.find("returned 0"), std::string::npos) << sOut;
    // What may stay are the media stack's own threads, which GStreamer keeps
    // for the process: the pooled threads of its pad tasks (named
    // "element:pad") and the main loops of its device watches (unnamed, in
    // poll, where no thread of the program or the engines waits).
    std::istringstream lines(sOut);
    std::string sLine;
    while (std::getline(lines, sLine)) {
        if (sLine.rfind("left ", 0) != 0) continue;
        std::istringstream fields(sLine.substr(5));
        std::string sTid, sName, sCall;
        fields >> sTid >> sName >> sCall;
        const bool bUnnamed = sName.rfind("qv_closing_dri", 0) == 0;
        const bool bMedia = sName.find(':') != std::string::npos || (bUnnamed && sCall == "7");
        // ThreadSanitizer's own background thread, sleeping in nanosleep.
        const bool bSanitizer = kThreadSanitizer && bUnnamed && sCall == "35";
        EXPECT_TRUE(bMedia || bSanitizer) << "thread left after the entry block: " << sLine;
    }
}
