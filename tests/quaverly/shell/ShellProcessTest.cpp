// The program as separate processes, offscreen, in a private runtime folder:
// the single instance between real starts, the restart after an accepted
// site-configuration upgrade, and the end asked by a signal.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "support/CMusicSite.h"
#include "support/CChildProcess.h"
#include "support/CScriptedHttpServer.h"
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

// Fills AHome as the program's home: engines that talk to nobody, on ports
// of their own, with information lines logged; ASettings added to the
// settings file.
void WriteHome(const std::string& AHome, const std::string& ASettings = std::string()) {
    std::filesystem::create_directories(AHome + "/cfg");
    std::ofstream(AHome + "/cfg/AppManager.dat")
        << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
        << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\nTollamyLogLevel=7\r\n"
        << ASettings;
    std::ofstream(AHome + "/cfg/CMConfig.ini") << "[Category]\r\n";
    // The navigation: its top alone, scrambled as shipped.
    ASSERT_TRUE(
        qvtest::WriteSiteRuleFile(AHome + "/cfg/navigate_quaverly.dat",
                                  "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n"));
    // One site rule file; no page of it is asked for.
    std::filesystem::create_directories(AHome + "/Parser");
    ASSERT_TRUE(qvtest::WriteSiteRuleFile(AHome + "/Parser/music.psr",
                                          qvtest::MusicSiteRules("http://127.0.0.1:9")));
}

class ShellProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok() && m_Runtime.ok());
        ::chmod(m_Runtime.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", m_Runtime.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QUAVERLY_HOME", m_Home.path().c_str(), 1);
        WriteHome(m_Home.path());
    }

    std::string Log() const { return ReadFile(m_Home / "DGEngineDebug.log"); }
    bool LogHas(const char* ALine) const { return Log().find(ALine) != std::string::npos; }

    // Starts AProgram; its output goes to AName.out in the home.
    void Spawn(qvtest::CChildProcess& AChild, const char* AProgram, const std::string& AName) {
        std::string sError;
        ASSERT_TRUE(AChild.Spawn({AProgram}, m_Home / (AName + ".out"), &sError)) << sError;
    }
    // Waits for AChild to end and expects a clean exit. A driver's whole run
    // (start, load, its steps, close) is several states in a row, each of
    // which may take the loaded bound, so the wait allows a few of them.
    void ExpectCleanExit(qvtest::CChildProcess& AChild, const std::string& AName) {
        ASSERT_TRUE(qvtest::WaitUntil([&] { return !AChild.IsRunning(); }, 3 * qvtest::kLoadedBound))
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
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\nTollamyLogLevel=7\r\n";
    }
}

// A settings file that cannot be read stops the real program at its start,
// with the box saying so, and the program ends without writing over it.
TEST_F(ShellProcessTest, AnUnreadableSettingsFileStopsTheStartAndStaysAsItWas) {
    const std::string sSettings = m_Home / "cfg/AppManager.dat";
    std::filesystem::remove(sSettings);
    // Reading the process's memory from address 0 fails with EIO, even as root.
    std::filesystem::create_symlink("/proc/self/mem", sSettings);
    auto log = [&] { return ReadFile(m_Home / "debug.log") + Log(); };
    qvtest::CChildProcess program;
    Spawn(program, QV_PROGRAM, "unreadable");
    const std::string sBox = "(GUI) A message box waits for an answer: " + kitholm::Utf8ToGbk("读取配置文件失败！");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return log().find(sBox) != std::string::npos || !program.IsRunning(); }))
        << qvtest::ReadFileTail(m_Home / "unreadable.out");
    ASSERT_TRUE(program.IsRunning()) << log();
    // A person closes the box; the session's end does the same.
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !program.IsRunning(); }));
    const int nStatus = program.WaitStatus();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << "status " << nStatus;
    const std::string sLog = log();
    EXPECT_NE(sLog.find("(GUI)AppCfg cannot read " + sSettings + ": Input/output error; it is left as it is"),
              std::string::npos)
        << sLog;
    EXPECT_NE(sLog.find("(GUI) Exception raise for AppManager.cfg file not exist<TAppManager.Initialize>!"),
              std::string::npos);
    EXPECT_EQ(sLog.find("(GUI) AppManager Write back configuration to file Success"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_symlink(sSettings));
    EXPECT_EQ(std::filesystem::read_symlink(sSettings), "/proc/self/mem");
}

// A pipe where the category tree's temporary goes held the thread that
// writes the category files, and with it the close: the settings were never
// written back, and the signal's bound ended the program.
TEST_F(ShellProcessTest, APipeAtACategoryFilesTemporaryNameHoldsNeitherTheCloseNorTheFile) {
    const std::string category = m_Home / "MetaInfo/category/";
    std::filesystem::create_directories(category);
    ASSERT_EQ(::mkfifo((category + "CMPersistent.dat.new").c_str(), 0600), 0);
    qvtest::CChildProcess program;
    Spawn(program, QV_SETTING_DRIVER, "pipe");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !ReadFile(m_Home / "running.txt").empty(); }))
        << qvtest::ReadFileTail(m_Home / "pipe.out");
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    ExpectCleanExit(program, "pipe");
    EXPECT_NE(ReadFile(m_Home / "cfg/AppManager.dat").find("RetryTimes=9"), std::string::npos);
    struct stat st {};
    EXPECT_TRUE(::lstat((category + "CMPersistent.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(category + "CMPersistent.dat.new")));
}

// A close that never ends (an engine that does not stop, a drive that does
// not answer) still ends the program once the bound after the first signal
// has passed, by that signal; a further signal meanwhile does not end it
// sooner.
TEST_F(ShellProcessTest, AHangingCloseEndsByTheFirstSignalOnceItsBoundHasPassed) {
    qvtest::CChildProcess program;
    std::string sError;
    ASSERT_TRUE(program.Spawn({QV_SETTING_DRIVER, "hang-in-close", "close-bound=1"},
                              m_Home / "hang.out", &sError))
        << sError;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !ReadFile(m_Home / "running.txt").empty(); }))
        << qvtest::ReadFileTail(m_Home / "hang.out");
    ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return std::filesystem::exists(m_Home / "closing.txt") || !program.IsRunning(); }));
    if (program.IsRunning()) ::kill(program.Pid(), SIGHUP);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !program.IsRunning(); }))
        << "the close still hangs: " << qvtest::ReadFileTail(m_Home / "hang.out");
    const int nStatus = program.WaitStatus();
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM)
        << "status " << nStatus << ": " << qvtest::ReadFileTail(m_Home / "hang.out");
}

// A signal at any moment of a start with a large store, even twice in a row,
// ends the program through its normal close: the setting changed as the
// settings were read is written back, a load under way stops early, and the
// store loads whole next time.
TEST_F(ShellProcessTest, SignalsAtAnyMomentOfTheStartCloseNormallyAndWriteTheSettingsBack) {
    const std::string sConfig = ReadFile(m_Home / "cfg/AppManager.dat");
    bool bFirst = true;
    for (const char* pStage : {"initialized", "loading", "started", "shown", "running"}) {
        const std::string sName = std::string("signal-at-") + pStage;
        SCOPED_TRACE(sName);
        std::ofstream(m_Home / "cfg/AppManager.dat", std::ios::trunc) << sConfig;
        std::filesystem::remove(m_Home / "DGEngineDebug.log");
        std::vector<std::string> args{QV_START_DRIVER, std::string("signal-at=") + pStage};
        if (bFirst) args.push_back("songs=300");
        bFirst = false;
        qvtest::CChildProcess program;
        std::string sError;
        ASSERT_TRUE(program.Spawn(args, m_Home / (sName + ".out"), &sError)) << sError;
        ExpectCleanExit(program, sName);
        EXPECT_NE(ReadFile(m_Home / "cfg/AppManager.dat").find("RetryTimes=9"), std::string::npos);
        if (std::string(pStage) == "loading") {
            // The load stops where the signal finds it, not at its end.
            EXPECT_TRUE(LogHas("Load stopped after"))
                << qvtest::ReadFileTail(m_Home / "DGEngineDebug.log");
            EXPECT_FALSE(LogHas("Loaded 300 meta info from disk"));
        }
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

// A signal while a box or dialog waits for an answer ends the program within
// moments, whichever of the three it is: the box is closed as if refused, a
// start stops as that answer makes it, and the close writes the settings back
// whole where the start read them. A signal while a download runs ends the
// program without asking whether to. A second signal soon after (a desktop
// logging out sends SIGTERM and SIGHUP at once) or a further one during the
// close does not cut the close, and the temporary file of a settings write
// cut earlier goes at the start.
TEST_F(ShellProcessTest, ASignalWhileABoxWaitsClosesItAsRefusedAndEndsTheProgram) {
    qvtest::CScriptedHttpServer http;
    ASSERT_TRUE(http.Start());
    // A song whose body stops after its first bytes: its download runs until the program ends.
    qvtest::SHttpResponse held =
        qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Bytes(std::string(2000000, 'h')));
    held.m_nWriteBytes = 65536;
    held.m_nWriteDelayMs = 600000;
    http.SetRoute("/held.mp3", held);
    http.SetRoute("/running.mp3", held);

    // Lines of the log before the engines start and after.
    auto log = [](const std::string& AHome) {
        return ReadFile(AHome + "/debug.log") + ReadFile(AHome + "/DGEngineDebug.log");
    };
    auto boxUp = [&](const char* AText) {
        const std::string sLine =
            "(GUI) A message box waits for an answer: " + kitholm::Utf8ToGbk(AText);
        return [&log, sLine](const std::string& AHome) {
            return log(AHome).find(sLine) != std::string::npos;
        };
    };
    auto modalUp = [](const char* AClass) {
        return
            [AClass](const std::string& AHome) { return ReadFile(AHome + "/modal.txt") == AClass; };
    };
    const std::string sOffline = "%%A%%K--NULL--K--NULL--2024-01-02 03:04:05\r\n";

    struct TCase {
        const char* Name;
        int Signal;
        std::vector<std::string> Args;
        // Changes the home from the usual one.
        std::function<void(const std::string&)> Arrange;
        // Holds once the box is open (or the download runs).
        std::function<bool(const std::string&)> Open;
        int ExitCode;
        // The second signal and the milliseconds after the first.
        int Then;
        int ThenAfterMs;
    };
    const TCase cases[] = {
        {"no-rule-file",
         SIGTERM,
         {QV_PROGRAM},
         [](const std::string& AHome) { std::filesystem::remove(AHome + "/Parser/music.psr"); },
         boxUp("搜索引擎解析器目录下没有解析器配置文件！"),
         1,
         SIGHUP,
         0},
        {"no-category-configuration",
         SIGINT,
         {QV_PROGRAM},
         [](const std::string& AHome) { std::filesystem::remove(AHome + "/cfg/CMConfig.ini"); },
         boxUp("分类配置文件缺失！"),
         1,
         SIGHUP,
         20},
        {"offline-library",
         SIGHUP,
         {QV_PROGRAM},
         [&](const std::string& AHome) {
             std::ofstream(AHome + "/cfg/AppManager.dat", std::ios::app)
                 << "BackupOfflineData=1\r\n";
             std::filesystem::create_directories(AHome + "/data/quaverly");
             std::ofstream(AHome + "/data/offline_quaverly.dat") << sOffline;
         },
         boxUp("准备生成离线库，但发现已有离线库数据，是否删除离线数据并继续运行！"),
         1,
         SIGTERM,
         50},
        {"close-confirmation",
         SIGTERM,
         {QV_BOX_DRIVER, "open=close", "url=" + http.Url("/held.mp3")},
         [](const std::string&) {},
         [&](const std::string& AHome) {
             return modalUp("QMessageBox")(AHome) &&
                    boxUp("您是否确认要退出Quaverly，当前仍然有1个任务在运行?")(AHome);
         },
         0,
         SIGHUP,
         0},
        {"options",
         SIGINT,
         {QV_BOX_DRIVER, "open=options"},
         [](const std::string&) {},
         modalUp("TOptionsFrm"),
         0,
         SIGHUP,
         50},
        {"running-download",
         SIGHUP,
         {QV_BOX_DRIVER, "open=none", "url=" + http.Url("/running.mp3")},
         [](const std::string&) {},
         [&](const std::string& AHome) {
             return !ReadFile(AHome + "/running.txt").empty() && http.HitCount("/running.mp3") > 0;
         },
         0,
         SIGTERM,
         20},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string sHome = m_Home / c.Name;
        WriteHome(sHome, "[AppManager]\r\nSysMIAttachedFilePath0=" + sHome + "/music\r\n");
        c.Arrange(sHome);
        std::ofstream(sHome + "/cfg/AppManager.dat.tmp4242_7") << "[Engine]\r\n";
        ::setenv("QUAVERLY_HOME", sHome.c_str(), 1);
        const std::string sOut = sHome + "/program.out";
        qvtest::CChildProcess program;
        std::string sError;
        ASSERT_TRUE(program.Spawn(c.Args, sOut, &sError)) << sError;
        ASSERT_TRUE(qvtest::WaitUntil([&] { return c.Open(sHome) || !program.IsRunning(); }));
        ASSERT_TRUE(program.IsRunning())
            << qvtest::ReadFileTail(sOut) << qvtest::ReadFileTail(sHome + "/debug.log");
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(program.Pid(), c.Signal), 0);
        // The moment the session sends it, whatever the program does then.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.ThenAfterMs));
        if (program.IsRunning()) ::kill(program.Pid(), c.Then);
        // And one more once the close is surely under way (a start that
        // failed in Initialize has no Stop).
        EXPECT_TRUE(qvtest::WaitUntil([&] {
            const std::string sLog = log(sHome);
            return sLog.find("(GUI) AppManager Come into Stop in <TAppManager.Stop>!") !=
                       std::string::npos ||
                   sLog.find("(GUI) AppManager Come into Finalize in <TAppManager.Finalize>!") !=
                       std::string::npos ||
                   !program.IsRunning();
        }));
        if (program.IsRunning()) ::kill(program.Pid(), SIGINT);
        if (!qvtest::WaitUntil([&] { return !program.IsRunning(); })) {
            // The others are still tried; the child is killed as it goes.
            ADD_FAILURE() << "still runs after the signal: " << qvtest::ReadFileTail(sOut);
            continue;
        }
        const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - signalled)
                             .count();
        std::cout << "[ " << c.Name << " ] ended " << nMs << " ms after signal " << c.Signal
                  << " (then " << c.Then << " after " << c.ThenAfterMs << " ms)" << std::endl;
        RecordProperty(std::string(c.Name) + "_ms", std::to_string(nMs));
        const int nStatus = program.WaitStatus();
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == c.ExitCode)
            << "status " << nStatus << ": " << qvtest::ReadFileTail(sOut);

        const std::string sLog = log(sHome);
        EXPECT_NE(sLog.find("(GUI) AppManager Write back configuration to file Success in "
                            "<TAppManager.Finalize>!"),
                  std::string::npos);
        // Written whole, by a rename: what the start read is there, and no temporary file is left.
        const std::string sSettings = ReadFile(sHome + "/cfg/AppManager.dat");
        EXPECT_NE(sSettings.find("TollamyLogLevel=7"), std::string::npos) << sSettings;
        EXPECT_NE(sSettings.find("SysMIAttachedFilePath0=" + sHome + "/music\r\n"), std::string::npos)
            << sSettings;
        for (const auto& entry : std::filesystem::directory_iterator(sHome + "/cfg"))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
                << entry.path();
        if (c.Args[0] == QV_BOX_DRIVER) {
            EXPECT_NE(sSettings.find("RetryTimes=9"), std::string::npos) << sSettings;
        }
        if (std::string(c.Name) == "offline-library") {
            EXPECT_EQ(ReadFile(sHome + "/data/offline_quaverly.dat"), sOffline)
                << "a refused question keeps the cache";
        }
        if (std::string(c.Name) == "running-download") {
            EXPECT_EQ(sLog.find("(GUI) A message box waits for an answer"), std::string::npos)
                << "nobody is asked";
        }
    }
}
