// Start-up and shut-down of the application manager with the real engine
// libraries, headless: a queued dispatcher and a scripted prompter.
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/shell/TAppManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "quaverly/category/TCMInheritDTAContext.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/category/TDownloadOperateInterface.h"
#include "quaverly/category/TDownloadingTaskAgent.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TIniFile.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "platform/CodePage.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/svrfile/TServerFileDownloadManager.h"
#include "quaverly/svrfile/TSvrFileDownloadItem.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "support/CMusicSite.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "hash/SHA1.h"
#include "LogCapture.h"

namespace {

// Joins the names of the process's threads, for the failure message of the thread-count check. A
// thread that ends between readdir and the open leaves its comm file unreadable, so its name stays
// empty and just a space is added.
std::string ThreadNames() {
    std::string s;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(in, name);
            s += name + " ";
        }
        ::closedir(d);
    }
    return s;
}

// A sanitizer may start a thread of its own at any time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Slack added to the thread limits of StartThenStopLeavesNoThreadAndShowsWhatsNewOnce. GCC
// announces a sanitizer by a macro and Clang through __has_feature. That test sits in an #if of
// its own, so a compiler without __has_feature does not have to parse the call.
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif
#else
constexpr int kSanitizerThreads = 0;
#endif

// Gives the SHA-1 routine the function signature that TMetaInfoSHAHost is built with, so a test
// can open a store without the application manager around it.
int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

// Counts the numeric entries of /proc/self/task, which holds one folder per thread, so the calling
// thread is counted too. If the folder cannot be opened the result is 0, which would pass an
// upper-limit check.
int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// An ad module that records what the manager asks of it.
class TFakeAdModule : public TAdModuleIntf {
public:
    // The record lives outside the module, in the form, because Freed is set by the module's
    // destructor and has to be read after the module is gone.
    struct TCalls {
        std::vector<std::string> Opened;
        int Reloads = 0;
        bool Freed = false;
        // Set before Initialize to make Open report a broken ad file. The manager is expected to
        // go on starting all the same.
        bool Fail = false;
    };
    explicit TFakeAdModule(TCalls& ACalls) : m_Calls(ACalls) {}
    ~TFakeAdModule() override { m_Calls.Freed = true; }
    bool Open(const std::string& AFolder, std::string& AError) override {
        // Recorded before the outcome is decided, so an Open that fails shows up in the list as
        // well.
        m_Calls.Opened.push_back(AFolder);
        if (m_Calls.Fail) AError = "ad.xml:1:1: broken";
        return !m_Calls.Fail;
    }
    bool Reload(std::string&) override {
        ++m_Calls.Reloads;
        return true;
    }

private:
    // A reference to the form's record. It must outlive the module, which holds because the
    // manager that owns the module is a local of the test while the form belongs to the fixture.
    TCalls& m_Calls;
};

// A library view that records its calls.
class TFakeDownloadView : public TDownloadViewIntf {
public:
    // Construction and destruction are logged beside the calls, so one vector shows the whole life
    // in order, such as create, bind, open, close, free. The overrides with empty bodies leave no
    // entry and so cannot disturb that expected sequence.
    explicit TFakeDownloadView(std::vector<std::string>& ACalls) : m_Calls(ACalls) { m_Calls.push_back("create"); }
    ~TFakeDownloadView() override { m_Calls.push_back("free"); }
    void Open() override { m_Calls.push_back("open"); }
    void Close() override { m_Calls.push_back("close"); }
    void Activate() override {}
    void Deactivate() override {}
    void BindCategoryMenu() override { m_Calls.push_back("bind"); }
    void CmdAddCategory() override {}
    void CmdRemoveCategory() override {}
    void CmdPlayCategory() override {}
    bool CanPlaySelection() override { return false; }
    void PlaySelection() override {}

private:
    std::vector<std::string>& m_Calls;
};

// The removable-storage view and the USB watcher, recording their lives.
class TFakeRSView : public TRSViewIntf, public TUSBWatcher {
public:
    // One class plays both roles, and the name given here keeps them apart in the shared list:
    // "usb create" comes from the watcher, "rs create" from the storage view. Sharing one list is
    // what lets a test check the order between the two objects.
    TFakeRSView(std::vector<std::string>& ACalls, const char* AName) : m_Calls(ACalls), m_sName(AName) {
        m_Calls.push_back(m_sName + " create");
    }
    ~TFakeRSView() override { m_Calls.push_back(m_sName + " free"); }
    bool Open() override {
        m_Calls.push_back(m_sName + " open");
        return true;
    }

private:
    std::vector<std::string>& m_Calls;
    std::string m_sName;
};

// Plays the main window. The manager asks it for its views and modules and receives recording
// fakes, while the records themselves stay in the form, so they can still be read after Finalize
// has destroyed the fakes.
class TFakeForm : public TAppMainForm {
public:
    std::unique_ptr<TUSBWatcher> CreateUSBWatcher(TAppManager&) override {
        return std::make_unique<TFakeRSView>(RSCalls, "usb");
    }
    std::unique_ptr<TRSViewIntf> CreateRemovableStorageView(TAppManager& AManager,
                                                             TRemovableStorageManager& AStorage) override {
        // Pins an order inside start-up: the manager must already hand out its storage manager
        // through RSManager() when it asks for the view, and it must be the same object that is
        // passed in.
        EXPECT_EQ(AManager.RSManager(), &AStorage);
        return std::make_unique<TFakeRSView>(RSCalls, "rs");
    }
    void HideNavigateDriveColumn() override { RSCalls.push_back("hide column"); }
    std::vector<std::string> RSCalls;
    std::unique_ptr<TAdModuleIntf> CreateAdModule(const std::string&) override {
        // Every module made here writes to the same Ads record. A test that goes through several
        // managers has to reset Ads itself before the next Initialize.
        return std::make_unique<TFakeAdModule>(Ads);
    }
    std::unique_ptr<TDownloadViewIntf> CreateDownloadView(TAppManager& AManager) override {
        // The operate interface must exist before the library view is created, so moving the
        // view's creation earlier in start-up fails here.
        EXPECT_NE(AManager.DownloadOperateInterface(), nullptr);
        return std::make_unique<TFakeDownloadView>(ViewCalls);
    }
    std::vector<std::string> ViewCalls;
    TFakeAdModule::TCalls Ads;
    void SetWindowTitle(const std::string& ATitle) override { Title = ATitle; }
    void HideWebBrowser() override { ++HideCalls; }
    void SetPlayerPanelVisible(bool) override {}
    void ShowWhatsNewWindow(const std::string& AFile) override { WhatsNew.push_back(AFile); }
    void TerminateApplication() override { ++Terminated; }
    std::string Title;
    int HideCalls = 0;
    int Terminated = 0;
    std::vector<std::string> WhatsNew;
};

// Gives each test a home folder of its own with the smallest set of files that lets the manager
// start, a local HTTP server with one music site, and the fakes. The test body acts as the GUI
// thread: work handed over by other threads runs when the body serves the dispatcher.
class AppManagerTest : public ::testing::Test {
protected:
    // Some tests call this a second time, after changing m_nHeartBeat or m_sEngineExtra, to write
    // the settings anew. Opening the files truncates them, so whatever an earlier manager wrote
    // back is dropped. The server, the site and the remembered directory are kept from the first
    // call.
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        std::filesystem::create_directories(m_Home / "cfg");
        // Engines that talk to nobody, on ports of their own.
        std::ofstream(m_Home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\nHeartBeatInterval=" << m_nHeartBeat
            << "\r\nTollamyLogLevel=7\r\n" << m_sEngineExtra;
        // An empty category section is enough for a start. Without this file Initialize fails with
        // a box, as the first test checks.
        std::ofstream(m_Home / "cfg/CMConfig.ini") << "[Category]\r\n";
        // The navigation: its top alone, scrambled as shipped.
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "cfg/navigate_quaverly.dat",
                                              "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n"));
        // One site, whose pages nobody asks for unless a test does.
        if (!m_Server.Port()) {
            // The port is zero until the server runs, so a repeated SetUp skips this block. The
            // site is made after the server has started and keeps using it.
            ASSERT_TRUE(m_Server.Start());
            m_pSite = std::make_unique<qvtest::CMusicSite>(m_Server);
        }
        std::filesystem::create_directories(m_Home / "Parser");
        // Start refuses a Parser folder without rule files, so one site's rules are written for
        // all tests; the test that wants the refusal removes this file.
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "Parser/music.psr", m_pSite->Rules()));
        char sz[4096];
        // Remembered just once. At a second SetUp a manager may already have moved the process
        // into the home, and saving that path would make TearDown return to the wrong place.
        if (m_sOldDir.empty() && ::getcwd(sz, sizeof sz) != nullptr) m_sOldDir = sz;
    }
    void TearDown() override {
        // Detaches the engine's logger, so that log lines of later tests do not go through a
        // binding set up by a manager that has ended.
        SetLogBinding(nullptr);
        ::unsetenv("SIFTERY_UPDATE_HOST");
        // The manager makes the home the working directory.
        if (!m_sOldDir.empty()) {
            // The working directory belongs to the whole process, so leaving it in this test's
            // home would change how relative paths resolve in the tests that follow.
            EXPECT_EQ(::chdir(m_sOldDir.c_str()), 0);
        }
        m_Server.Stop();
    }

    // Builds a manager that has read nothing yet: a test can still change files, the clock or the
    // callbacks between Make and Initialize. The home is passed with a trailing slash, and
    // LibraryFolder needs one as well, since the engines lie in "lib/" below it.
    std::unique_ptr<TAppManager> Make() {
        auto p = std::make_unique<TAppManager>(7, "*.*", m_Home.path() + "/", m_Prompter, m_Dispatcher, &m_Form);
        p->LibraryFolder = QV_PROGRAM_DIR;
        // A fixed serial keeps the start independent of the hardware the test runs on.
        p->SerialSource = [] { return std::string("ABC123"); };
        return p;
    }
    // Serves hand-overs until ADone holds.
    bool ServeUntil(const std::function<bool()>& ADone) {
        // Nothing queued runs by itself, so each round of the wait first serves what is pending
        // and then checks the condition. Waiting with qvtest::WaitUntil alone leaves the
        // hand-overs unserved, which some tests use on purpose to hold a thread inside one.
        return qvtest::WaitUntil([&] {
            m_Dispatcher.ServePending();
            return ADone();
        });
    }

    // Read by SetUp when it writes HeartBeatInterval. Changing it later has no effect until SetUp
    // runs again.
    int m_nHeartBeat = 1;
    // Appended directly after the keys of the [Engine] section, so plain "Key=value" lines land in
    // that section. Each line has to bring its own line end.
    std::string m_sEngineExtra;
    qvtest::TempDir m_Home;
    std::string m_sOldDir;
    qvtest::CScriptedHttpServer m_Server;
    // Declared after the server it uses, so it is destroyed before it.
    std::unique_ptr<qvtest::CMusicSite> m_pSite;
    TQueuedDispatcher m_Dispatcher;
    // IDOK is the answer when the script holds none. One added with AddAnswer comes first, so a
    // test that wants a refusal queues IDCANCEL before the box appears.
    TScriptedPrompter m_Prompter{IDOK};
    TFakeForm m_Form;
};

}  // namespace

// Initialize brings up the engines before it looks for the category file, so this failure leaves
// services to clean up. Finalize therefore has to work on a manager that is still in
// kStateCreated.
TEST_F(AppManagerTest, MissingCategoryFileFailsAfterBothEnginesAndFinalizeCleansUp) {
    std::filesystem::remove(m_Home / "cfg/CMConfig.ini");
    auto pManager = Make();
    EXPECT_EQ(pManager->Initialize(), -1);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    // The program's texts are GBK bytes while this source holds UTF-8, so the expected strings are
    // converted before they are compared.
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("分类配置文件缺失！"));
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("系统"));
    EXPECT_EQ(pManager->State(), TAppManager::kStateCreated);
    pManager->Finalize();
    // Both services were cleaned up: a fresh manager initialises them again.
    auto pAgain = Make();
    // Put back after Make on purpose: the constructor does not look at the file, Initialize does.
    std::ofstream(m_Home / "cfg/CMConfig.ini") << "[Category]\r\n";
    EXPECT_EQ(pAgain->Initialize(), 0);
    EXPECT_EQ(pAgain->State(), TAppManager::kStateInitialized);
    EXPECT_EQ(m_Form.Title, "Quaverly2.1.1");
    EXPECT_EQ(m_Form.HideCalls, 1);
    pAgain->Finalize();
}

// The person's settings file that cannot be read stops the start with its
// box, and the close that follows does not write defaults over it.
TEST_F(AppManagerTest, AnUnreadableSettingsFileStopsTheStartAndIsLeftAsItWas) {
    std::filesystem::remove(m_Home / "cfg/AppManager.dat");
    // Reading the process's memory from address 0 fails with EIO, even as root.
    std::filesystem::create_symlink("/proc/self/mem", m_Home / "cfg/AppManager.dat");
    auto pManager = Make();
    EXPECT_EQ(pManager->Initialize(), -1);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("读取配置文件失败！"));
    // A failed Initialize leaves the state where it was, which is how a caller can tell that Start
    // must not follow.
    EXPECT_EQ(pManager->State(), TAppManager::kStateCreated);
    // The manager logs through the engine; the close's lines are read here.
    qvtest::InstallLogCapture();
    pManager->Finalize();
    // Finalize tries to save even after a failed start. It has to report Failed here, because
    // settings that could not be read must not be replaced by defaults.
    EXPECT_TRUE(qvtest::LogHas("(GUI) AppManager Write back configuration to file Failed in <TAppManager.Finalize>!"));
    EXPECT_FALSE(qvtest::LogHas("(GUI) AppManager Write back configuration to file Success in <TAppManager.Finalize>!"));
    qvtest::RemoveLogCapture();
    // A save that writes a new file and renames it over the old one would turn the link into a
    // regular file. Checking the link and its target shows that neither was touched.
    EXPECT_TRUE(std::filesystem::is_symlink(m_Home / "cfg/AppManager.dat"));
    EXPECT_EQ(std::filesystem::read_symlink(m_Home / "cfg/AppManager.dat"), "/proc/self/mem");
}

// Settings that cannot be kept are named as such, at the start by its box
// and at the close in the log, with the cause.
TEST_F(AppManagerTest, SettingsThatCannotBeWrittenSaySoAtTheStartAndAtTheClose) {
    const std::string sCfg = m_Home / "cfg";
    const std::string sAway = m_Home / "cfg.away";
    // With the folder moved away there is no settings file to read and no place to create one, so
    // the start ends at the box for writing, not the one for reading.
    std::filesystem::rename(sCfg, sAway);
    auto pFirst = Make();
    EXPECT_EQ(pFirst->Initialize(), -1);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("写入配置文件失败！"));
    pFirst->Finalize();
    // A failed start must not create the missing folder as a side effect; it would also be in the
    // way of the rename that follows.
    EXPECT_FALSE(std::filesystem::exists(sCfg));

    std::filesystem::rename(sAway, sCfg);
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    // The manager logs through the engine; the close's lines are read here.
    qvtest::InstallLogCapture();
    // Moved after a successful Initialize, so that the save in Finalize is the first step to meet
    // the missing folder.
    std::filesystem::rename(sCfg, sAway);
    pManager->Finalize();
    const std::string sFile = m_Home.path() + "/cfg/AppManager.dat";
    // The line carries the full path and the system's reason, so a reader of the log learns which
    // file failed and why, while the manager's own line below just says that the save failed.
    EXPECT_TRUE(qvtest::LogHas("(GUI)AppCfg cannot write " + sFile +
                               ": No such file or directory <TAppCfg.WriteToSysFile>"));
    EXPECT_TRUE(qvtest::LogHas("(GUI) AppManager Write back configuration to file Failed in <TAppManager.Finalize>!"));
    EXPECT_FALSE(qvtest::LogHas("(GUI) AppManager Write back configuration to file Success in <TAppManager.Finalize>!"));
    qvtest::RemoveLogCapture();
}

TEST_F(AppManagerTest, ARecordOfAnotherSizeInEitherEngineEndsStartUpBeforeAnyManager) {
    struct {
        const char* StandIn;
        const char* StandInName;
        const char* RealName;
        const char* WrongCheck;
    } cases[] = {
        {QV_WRONGSIZE_FETCHERY, "libfetchery.so", "libsiftery.so", "VerifyProxyProfileInfo"},
        {QV_WRONGSIZE_SIFTERY, "libsiftery.so", "libfetchery.so", "VerifyDynamicNodeConfigInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.StandInName);
        // A program folder whose "lib" holds the stand-in beside the other real engine.
        qvtest::TempDir program;
        const std::string sLib = program / "lib";
        std::filesystem::create_directories(sLib);
        std::filesystem::create_symlink(c.StandIn, sLib + "/" + c.StandInName);
        std::filesystem::create_symlink(std::string(QV_PROGRAM_DIR) + "lib/" + c.RealName, sLib + "/" + c.RealName);
        // A prompter for each round, so the count of one box holds in the second round too. The
        // manager is built by hand here because Make would use the fixture's prompter and the real
        // libraries.
        TScriptedPrompter prompter{IDOK};
        TAppManager manager(7, "*.*", m_Home.path() + "/", prompter, m_Dispatcher, &m_Form);
        manager.LibraryFolder = program.path() + "/";
        manager.SerialSource = [] { return std::string("ABC123"); };

        EXPECT_EQ(manager.Initialize(), -1);
        ASSERT_EQ(prompter.Prompts().size(), 1u);
        EXPECT_EQ(prompter.Prompts()[0].Text, Gbk("校验引擎接口信息失败！"));
        EXPECT_EQ(prompter.Prompts()[0].Caption, Gbk("系统"));
        EXPECT_EQ(manager.State(), TAppManager::kStateCreated);
        // No manager, thread or folder of the later steps exists.
        EXPECT_EQ(manager.AsyncMsgProcessor(), nullptr);
        // The store's folder is created by a later step of start-up, so its absence shows on disk
        // how early the start ended.
        EXPECT_FALSE(std::filesystem::exists(m_Home / "MetaInfo"));
        manager.Finalize();

        void* pLib = ::dlopen((sLib + "/" + c.StandInName).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(pLib, nullptr);
        auto calls = reinterpret_cast<const char* (*)()>(::dlsym(pLib, "StandInCalls"));
        ASSERT_NE(calls, nullptr);
        // Copied into a string before dlclose, since the returned pointer may point into the
        // library's own memory.
        std::string sCalls = calls();
        ::dlclose(pLib);
        // Initialised, checked up to the record that differs, never started,
        // cleaned up by Finalize.
        EXPECT_EQ(sCalls.rfind("GuiInitService ", 0), 0u) << sCalls;
        // The names are recorded with a space after each, so this finds the failing check directly
        // followed by the clean-up. For the first row the text is "VerifyProxyProfileInfo
        // GuiCleanupService ", and any further check in between would break the match.
        EXPECT_NE(sCalls.find(std::string(c.WrongCheck) + " GuiCleanupService "), std::string::npos) << sCalls;
        EXPECT_EQ(sCalls.find("GuiStartService"), std::string::npos) << sCalls;
        // The log binding is global and the next round loads another pair of libraries, so it is
        // taken off before the loop goes on.
        SetLogBinding(nullptr);
    }
}

// Runs whole life cycles in one process, with and without a heartbeat and once with threads caught
// in a hand-over, and compares thread counts between them. A last start without SetUp then checks
// what the earlier ones left in the settings file.
TEST_F(AppManagerTest, StartThenStopLeavesNoThreadAndShowsWhatsNewOnce) {
    // Each engine keeps its log writer for the life of the process; nothing
    // else may stay, and no cycle may add a thread.
    const int nThreadsBefore = ThreadCount();
    // Negative until the first cycle has been measured. From then on that measured count is the
    // limit for the later cycles.
    int nAfterFirst = -1;
    struct {
        int HeartBeat;
        bool HandOverInFlight;
    } runs[] = {{1, false}, {0, false}, {1, true}};
    for (const auto& run : runs) {
        const int nHeartBeat = run.HeartBeat;
        m_nHeartBeat = nHeartBeat;
        // Writes the settings again for this run's heartbeat. It also discards the cleared
        // what's-new flag of the run before, which is why each run expects the window again.
        SetUp();
        m_Form.WhatsNew.clear();
        m_Form.RSCalls.clear();
        // No drive: the first rescan finds none.
        ::setenv("QUAVERLY_REMOVABLE_ROOTS", "", 1);
        // The song list still loads when the program stops: its loader blocks on a pipe.
        const std::string sSongList = m_Home.path() + "/dic/songlist.dic";
        std::filesystem::create_directories(m_Home.path() + "/dic");
        std::filesystem::remove(sSongList);
        // Opening a FIFO for reading blocks until someone opens it for writing. The dictionary's
        // loader thread therefore hangs for as long as the test wants, without any timing.
        if (run.HandOverInFlight) ASSERT_EQ(mkfifo(sSongList.c_str(), 0600), 0);
        else std::ofstream(sSongList, std::ios::binary) << "abc\r\n";
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        EXPECT_EQ(pManager->State(), TAppManager::kStateRunning);
        ASSERT_NE(pManager->SongDict(), nullptr);
        ASSERT_NE(pManager->SingerDict(), nullptr);
        if (run.HandOverInFlight) {
            EXPECT_TRUE(pManager->SongDict()->Busy());
        }
        ASSERT_NE(pManager->BrowserManager(), nullptr);
        EXPECT_TRUE(pManager->BrowserManager()->Opened());
        // The root's key is its caption with "%%" in front: the fixture's Caption=Nav gives
        // "%%Nav".
        EXPECT_EQ(pManager->BrowserManager()->GlobalUserTree().Root()->Key(), "%%Nav");
        if (run.HandOverInFlight) {
            // Stop while the message thread and the site tasks' event thread
            // (with the first task's start) both wait inside a hand-over.
            ASSERT_TRUE(qvtest::WaitUntil([&] { return m_Dispatcher.PendingCount() >= 2; }));
        } else {
            // The first message of the running program asks for the what's-new window.
            ASSERT_TRUE(ServeUntil([&] { return !pManager->AppCfg()->ShowWhatsNew; }));
        }
        // The test thread is the one that serves hand-overs, and it is now inside Stop. Stop
        // itself has to get waiting threads out of theirs, or it would wait for them without end.
        pManager->Stop();
        EXPECT_EQ(m_Dispatcher.PendingCount(), 0u);
        EXPECT_EQ(pManager->State(), TAppManager::kStateInitialized);
        // Stop closes the browser and empties its tree but keeps the object, so it can still be
        // asked here. The objects go at Finalize.
        EXPECT_FALSE(pManager->BrowserManager()->Opened());
        EXPECT_EQ(pManager->BrowserManager()->GlobalUserTree().Root(), nullptr);
        std::thread writer;
        if (run.HandOverInFlight) {
            // Stop must return although the loader is still blocked; waiting for it is left to
            // Finalize.
            EXPECT_TRUE(pManager->SongDict()->Busy());
            // The loader gets its end of file only now; Finalize waits for it.
            writer = std::thread([sSongList] {
                // Opening the write end releases the loader's blocked open, and closing it without
                // writing gives an empty file. This has to happen on another thread, because
                // Finalize blocks this one until the loader is done.
                const int fd = open(sSongList.c_str(), O_WRONLY);
                if (fd >= 0) close(fd);
            });
        } else {
            pManager->SongDict()->WaitForLoader();
            std::vector<std::string> items;
            pManager->SongDict()->Lookup("ab", items);
            // The typed text itself comes first and the matching word after it, so looking up "ab"
            // in a list holding just "abc" gives two items.
            EXPECT_EQ(items, (std::vector<std::string>{"ab", "abc"}));
        }
        EXPECT_NE(pManager->RSManager(), nullptr);
        pManager->Finalize();
        ::unsetenv("QUAVERLY_REMOVABLE_ROOTS");
        if (writer.joinable()) writer.join();
        std::filesystem::remove(sSongList);
        EXPECT_EQ(pManager->SongDict(), nullptr);
        EXPECT_EQ(pManager->RSManager(), nullptr);
        // Removable storage: made and opened with the categories, the drive
        // column hidden by the first message, freed first.
        if (!run.HandOverInFlight) {
            // The usb watcher is made before the view and freed after it. The run with a hand-over
            // in flight is left out, because the test served no message there before Stop.
            EXPECT_EQ(m_Form.RSCalls, (std::vector<std::string>{"usb create", "rs create", "rs open", "hide column",
                                                                 "rs free", "usb free"}));
        }
        // Destroyed before the count, so that a thread ended by the destructor is not taken for a
        // leak.
        pManager.reset();
        // The first cycle may add one log writer for each of the two engines: with 1 thread before
        // and no sanitizer the limit is 3. Later cycles may not go above what the first one left,
        // so a leak of one thread per cycle is caught in the second.
        int nLimit = nAfterFirst < 0 ? nThreadsBefore + 2 + kSanitizerThreads : nAfterFirst + kSanitizerThreads;
        // A thread that has been joined can stay listed in /proc for a moment, so the count is
        // polled instead of read once.
        EXPECT_TRUE(qvtest::WaitUntil([&] { return ThreadCount() <= nLimit; }))
            << ThreadCount() << " threads, " << nThreadsBefore << " before, heartbeat " << nHeartBeat
            << (run.HandOverInFlight ? ", hand-over in flight: " : ": ")
            << ThreadNames();
        if (nAfterFirst < 0) nAfterFirst = ThreadCount();
        // Exactly one request per run, also in the run where it may still have been waiting in the
        // dispatcher when Stop began.
        EXPECT_EQ(m_Form.WhatsNew, (std::vector<std::string>{m_Home.path() + "/whatsnew.txt"}));
    }
    // The flag was written back cleared: the next start shows nothing.
    m_Form.WhatsNew.clear();
    m_Form.ViewCalls.clear();
    // No SetUp before this start, so it reads the settings file that the last Finalize wrote.
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    EXPECT_FALSE(pManager->AppCfg()->ShowWhatsNew);
    pManager->Stop();
    pManager->Finalize();
    EXPECT_TRUE(m_Form.WhatsNew.empty());
    // The library view: made with the categories, bound, opened last, closed first.
    EXPECT_EQ(m_Form.ViewCalls, (std::vector<std::string>{"create", "bind", "open", "close", "free"}));
}

// Two starts in the same home: the first saves a download task and stops while Fetchery's event
// thread waits in a hand-over, the second has to find that task again.
TEST_F(AppManagerTest, ASavedDownloadReloadsAndTheEventThreadEndsWithAHandOverInFlight) {
    const std::string sURL = "http://127.0.0.1:9/song.mp3";
    {
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        ASSERT_NE(pManager->MetaInfoManager(), nullptr);
        TGUIDGTaskManager* pDG = pManager->MITaskManager()->DGTaskManager();
        ASSERT_NE(pDG, nullptr);
        // The braces set the whole record to zero, so the fields not filled below have a defined
        // value.
        std::unique_ptr<stTaskInfo_t> pInfo(new stTaskInfo_t{});
        std::snprintf(pInfo->stBasicProfile.sOriginalURL, 1025, "%s", sURL.c_str());
        // The folder ends in a slash, because the file name is kept in a field of its own.
        std::snprintf(pInfo->stBasicProfile.sTargetFilePath, 257, "%s/", m_Home.path().c_str());
        std::snprintf(pInfo->stBasicProfile.sTargetFileName, 199, "song.mp3");
        pInfo->stBasicProfile.eTaskType = 1;
        TGUIDGTask* pTask = pDG->CreateDGTask(*pInfo, false, false);
        ASSERT_NE(pTask, nullptr);
        ASSERT_TRUE(pTask->SaveTaskFile());
        // The first message has run: the next hand-over is the event
        // thread's, a heartbeat of Fetchery.
        ASSERT_TRUE(ServeUntil([&] { return !pManager->AppCfg()->ShowWhatsNew; }));
        // From here on nothing is served. The pending call stays queued and its thread stays
        // blocked until Stop deals with it.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return m_Dispatcher.PendingCount() > 0; }));
        pManager->Stop();
        EXPECT_EQ(m_Dispatcher.PendingCount(), 0u);
        // The event thread's object goes at Stop, while the task managers that used it stay until
        // Finalize.
        EXPECT_EQ(pManager->MITaskManager()->DGEventThread(), nullptr);
        pManager->Finalize();
    }
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    // Looked up directly after Start without serving anything, so saved tasks must be loaded by
    // the time Start returns.
    TGUIDGTask* pLoaded = pManager->MITaskManager()->DGTaskManager()->FindTaskByURL(sURL);
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->TargetFileName(), "song.mp3");
    pManager->Stop();
    pManager->Finalize();
}

TEST_F(AppManagerTest, TheCategoriesJoinInOrderAndWriteTheirFilesAtTheIdleTurn) {
    // Replaces the fixture's empty category section, since this test needs real categories to save
    // and restore.
    std::filesystem::copy_file(QV_CMCONFIG, m_Home / "cfg/CMConfig.ini",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string sTree = m_Home / "MetaInfo/category/CMPersistent.dat";
    // Both passes use the same home. The first finds no tree file and has to create one, and the
    // second has to load it, so the flag doubles as the expected value of LoadedFromFile and of
    // the file's existence.
    for (bool bRestored : {false, true}) {
        SCOPED_TRACE(bRestored ? "restored" : "first start");
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        TDownloadingTaskAgent* pAgent = pManager->DownloadingTaskAgent();
        TCategoryManager* pCategories = pManager->CategoryManager();
        TDownloadOperateInterface* pInterface = pManager->DownloadOperateInterface();
        ASSERT_TRUE(pAgent != nullptr && pCategories != nullptr && pInterface != nullptr);
        EXPECT_EQ(pCategories->LoadedFromFile, bRestored);
        EXPECT_EQ(pCategories->SearchIndex, pManager->PYFastSearchManager());
        pManager->OnIdle();  // not running yet: nothing written
        // In the first pass the file must still be missing, which shows that an idle turn before
        // Start writes nothing. In the second it is there from the pass before.
        EXPECT_EQ(std::filesystem::exists(sTree), bRestored);
        ASSERT_EQ(pManager->Start(), 0);
        // Task events reach the categories before the interface.
        EXPECT_NE(pAgent->MIManagerSubscriber, nullptr);
        // Events go through this list in its order, so the positions matter: a category must have
        // taken in a task's change before the interface reacts to it.
        ASSERT_EQ(pAgent->Subscribers.size(), 2u);
        EXPECT_EQ(pAgent->Subscribers[0], static_cast<TDTAContext*>(pCategories->AgentSubscriber.get()));
        EXPECT_EQ(pAgent->Subscribers[1], static_cast<TDTAContext*>(pInterface->AgentSubscriber.get()));
        EXPECT_EQ(pCategories->Subscribers,
                  std::vector<TCategoryManagerContext*>{pInterface->CategorySubscriber.get()});
        pManager->OnIdle();
        // The changes count as saved as soon as OnIdle returns, while the file may appear a little
        // later. That is why the next line waits for it.
        EXPECT_FALSE(pCategories->HasUnsavedChanges());
        EXPECT_TRUE(qvtest::WaitUntil([&] { return std::filesystem::exists(sTree); }));
        pManager->Stop();
        // Links are taken down at Stop, while both ends still exist. Leaving them until Finalize
        // would let an object that is freed first remain in another one's list.
        EXPECT_EQ(pAgent->MIManagerSubscriber, nullptr);
        EXPECT_TRUE(pAgent->Subscribers.empty());
        EXPECT_TRUE(pCategories->Subscribers.empty());
        EXPECT_EQ(pCategories->MIManagerSubscriber, nullptr);
        pManager->Finalize();
        EXPECT_EQ(pManager->CategoryManager(), nullptr);
    }
}

// A library song is found by the initials of its name from the moment the
// store registers it, or loads it at a start, until it is destroyed; a song
// a server's answer renames is found under its new name only.
TEST_F(AppManagerTest, LibrarySongsAreFoundByTheirInitialsUntilTheyGo) {
    // Turns a search into pairs of object and kind, so one comparison checks the number of hits,
    // their order and which song each one is. The pointers are compared and not followed.
    auto found = [](TAppManager& AManager, const std::string& AQuery) {
        TPYSearchItemResultList results;
        AManager.PYFastSearchManager()->Search(AQuery, results);
        std::vector<std::pair<void*, int32_t>> out;
        for (int32_t i = 0; i < results.GetCount(); ++i)
            out.emplace_back(results.GetItem(i)->Object, results.GetItem(i)->Kind);
        return out;
    };
    using TFound = std::vector<std::pair<void*, int32_t>>;
    // Outlives the first manager. The key is calculated from song and singer name, so it finds the
    // same song after a restart, when the old pointer is worthless.
    TMIKey key{};
    {
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        TMetaInfoDefine* pMusic = pManager->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
        ASSERT_TRUE(pMusic->CalcMIKeyFromValues({Gbk("晴天"), Gbk("周杰伦")}, key));
        TMetaInfo* pSong =
            pMusic->CreateMetaInfoWithMIKey(key, {"SongName=" + Gbk("晴天"), "SingerName=" + Gbk("周杰伦")});
        ASSERT_NE(pSong, nullptr);
        // The query is made of the first letters of the syllables: 晴天 is read "qing tian", which
        // gives QT.
        EXPECT_EQ(found(*pManager, "QT"), (TFound{{pSong, kPYLibrarySong}}));
        // Saved for the next start; an update that keeps the name keeps one entry.
        pSong->SetPropValue("SongDownloadURL", "http://h/1.mp3");
        pSong->NotifyUpdated();
        // The single letter Q is a prefix of QT. A duplicate left by the update would show up here
        // as a second pair.
        EXPECT_EQ(found(*pManager, "Q"), (TFound{{pSong, kPYLibrarySong}}));
        pManager->Stop();
        pManager->Finalize();
    }
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    TMetaInfo* pSong = pManager->MetaInfoManager()->GetMetaInfoByMIKey(key);
    ASSERT_NE(pSong, nullptr);
    EXPECT_EQ(found(*pManager, "QT"), (TFound{{pSong, kPYLibrarySong}}));

    TMITask* pTask = pManager->MITaskManager()->CreateMITask(pSong, nullptr);
    ASSERT_NE(pTask, nullptr);
    const std::vector<std::string> names{"SongName"}, values{Gbk("七里香")};
    // Plays a server's answer with names and values in parallel vectors: the first name goes with
    // the first value. The new name 七里香, "qi li xiang", moves the song from QT to QLX.
    pTask->ProcessKRSQueryMIPropActioned(0, &names, &values);
    ASSERT_EQ(pSong->GetPropValue("SongName"), Gbk("七里香"));
    EXPECT_EQ(found(*pManager, "QT"), TFound{});
    EXPECT_EQ(found(*pManager, "QLX"), (TFound{{pSong, kPYLibrarySong}}));

    // After this the song is reached through its key and the search, and pSong is not used again.
    pSong->Define->DestroyMetaInfoInstance(pSong, false);
    ASSERT_EQ(pManager->MetaInfoManager()->GetMetaInfoByMIKey(key), nullptr);
    EXPECT_EQ(found(*pManager, "QLX"), TFound{});
    // Both names the song has had begin with Q, so this would find an entry left behind under
    // either of them.
    EXPECT_EQ(found(*pManager, "Q"), TFound{});
    pManager->Stop();
    pManager->Finalize();
}

// A program asked to end while its store or its categories load stops the
// load and the start there, without a box, and loses nothing on disk: no item
// file goes and no snapshot, backup library or category file is written,
// set aside or rebuilt from the part that loaded. A start that is let run
// loads the whole store and writes them.
TEST_F(AppManagerTest, AnEndAskedWhileTheStartLoadsStopsItAndWritesNothingFromThePart) {
    std::filesystem::copy_file(QV_CMCONFIG, m_Home / "cfg/CMConfig.ini",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(m_Home / "cfg/AppManager.dat", std::ios::app)
        << "[AppManager]\r\nBackupOfflineData=1\r\n";
    // Twenty items, so that stopping at half of them leaves ten loaded and ten not loaded; a file
    // written from that part would differ clearly from a whole one.
    const int kSongs = 20;
    {
        TMetaInfoSHAHost host(&Sha);
        TMetaInfoManager store(m_Home / "MetaInfo", &host);
        // With the backup library off, this store writes nothing but item files, which the count
        // of exactly kSongs files further down relies on.
        store.BackupLibEnabled = false;
        ASSERT_TRUE(store.InitAllMetaInfoDefines());
        TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
        for (int i = 0; i < kSongs; ++i) {
            // Song names are all different and singers repeat every five: i = 7 gives "Song 7" by
            // "Singer 2". Each pair is unique and so gives a key of its own.
            const std::string sSong = "Song " + std::to_string(i),
                              sSinger = "Singer " + std::to_string(i % 5);
            TMIKey key{};
            ASSERT_TRUE(music->CalcMIKeyFromValues({sSong, sSinger}, key));
            TMetaInfo* item =
                music->CreateMetaInfoWithMIKey(key, {"SongName=" + sSong, "SingerName=" + sSinger});
            ASSERT_NE(item, nullptr);
            item->SetPropValue("SongDownloadURL",
                               "http://127.0.0.1:9/" + std::to_string(i) + ".mp3");
            ASSERT_TRUE(item->SaveToFile());
        }
    }
    // Every file under the store's folder, with its size and last change.
    auto files = [&] {
        // Maps each path to size and modification time down to the nanosecond. Comparing two maps
        // reveals a file added, removed or written again, even when its size did not change.
        std::map<std::string, std::string> all;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(m_Home / "MetaInfo")) {
            struct stat st {};
            if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
            all[entry.path().string()] = std::to_string(st.st_size) + " " +
                                         std::to_string(st.st_mtim.tv_sec) + "." +
                                         std::to_string(st.st_mtim.tv_nsec);
        }
        return all;
    };
    const auto before = files();
    ASSERT_EQ(before.size(), static_cast<size_t>(kSongs));
    const std::string sStore = m_Home / "MetaInfo/music/";
    {
        SCOPED_TRACE("asked to end halfway");
        auto pManager = Make();
        TAppManager* p = pManager.get();
        // Turns true when the tenth item has been loaded. Initialize asks this question too, as
        // the last block shows, so the store must already exist when it is first asked.
        pManager->EndRequested = [p] {
            return p->MetaInfoManager()->MetaInfoList.Count >= kSongs / 2;
        };
        ASSERT_EQ(pManager->Initialize(), 0);
        EXPECT_EQ(pManager->Start(), -1);
        // Start returns -1 for a real failure as well. StartStopped is what tells an end on
        // request from an error, and the missing box goes with it.
        EXPECT_TRUE(pManager->StartStopped());
        // Exactly ten: the request is checked between single items, so nothing more is loaded once
        // the answer is yes.
        EXPECT_EQ(pManager->MetaInfoManager()->MetaInfoList.Count, kSongs / 2);
        EXPECT_TRUE(m_Prompter.Prompts().empty());
        // Stop and Finalize run after the broken-off start too, and they are the steps most likely
        // to save the incomplete store, so the files are compared after them.
        pManager->Stop();
        pManager->Finalize();
        EXPECT_EQ(files(), before);
    }
    {
        SCOPED_TRACE("the next start");
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        EXPECT_FALSE(pManager->StartStopped());
        EXPECT_EQ(pManager->MetaInfoManager()->MetaInfoList.Count, kSongs);
        pManager->Stop();
        pManager->Finalize();
        EXPECT_TRUE(std::filesystem::exists(m_Home / "MetaInfo/category/CMPersistent.dat"));
        EXPECT_TRUE(std::filesystem::exists(sStore + "MI_Music.bmfd"));
        // The start cache belongs to the files a complete load writes. Together with the two
        // checks above it shows that the missing writes before came from the request and not from
        // the settings.
        EXPECT_FALSE(std::filesystem::is_empty(sStore + "StartCache"));
    }
    {
        SCOPED_TRACE("asked to end while the categories are read");
        // Taken again, because the complete start has added files that were not in the first
        // picture.
        const auto written = files();
        auto pManager = Make();
        int nAsked = 0;
        // Answers no twice and yes the third time. The count of 3 checked below also shows that
        // nobody asks again once the answer was yes.
        pManager->EndRequested = [&nAsked] { return ++nAsked > 2; };
        EXPECT_EQ(pManager->Initialize(), -1);
        EXPECT_TRUE(pManager->StartStopped());
        EXPECT_EQ(nAsked, 3);
        EXPECT_TRUE(m_Prompter.Prompts().empty());
        // No Stop here: Initialize was the step that ended early, so Start was never called.
        pManager->Finalize();
        EXPECT_EQ(files(), written);
    }
}

// Drives the debouncing of USB arrivals with a clock the test sets, so bursts of several seconds
// take no real time.
TEST_F(AppManagerTest, UsbArrivalsInABurstGiveOneRescan) {
    auto pManager = Make();
    int64_t nNow = 1000;
    // The clock counts in seconds. It moves only where the test adds to nNow, so the gaps between
    // arrivals are exact.
    pManager->Clock = [&] { return nNow; };
    std::atomic<int> nRescans{0};
    pManager->OnRemovableStorageNotify = [&](bool ATellUser) {
        // Rescans caused by the hardware are silent. A box about missing drives is for a rescan
        // the user asked for.
        EXPECT_FALSE(ATellUser);
        ++nRescans;
    };
    pManager->OnUSBArrival();  // not running: nothing
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    nNow += 100;
    pManager->OnUSBArrival();
    ASSERT_TRUE(ServeUntil([&] { return nRescans == 1; }));
    // With the first arrival at 1100 the next ones come at 1103, 1107 and 1113. The one at 1107 is
    // 7 s after the first but 4 s after its predecessor, so the gap is measured from the last
    // arrival and each arrival prolongs the burst. The 6 s before 1113 start a new one.
    nNow += 3;
    pManager->OnUSBArrival();  // 3 s after: same burst
    nNow += 4;
    pManager->OnUSBArrival();  // 4 s after the last: still the same burst
    nNow += 6;
    pManager->OnUSBArrival();  // 6 s after: a new one
    ASSERT_TRUE(ServeUntil([&] { return nRescans == 2; }));
    // The flag holds back arrivals but not removals. The arrival below is 100 s after the last
    // one, so the burst rule alone would have let it through, and the third rescan comes from the
    // removal.
    pManager->IgnoreUSBArrivals = true;
    nNow += 100;
    pManager->OnUSBArrival();
    pManager->OnUSBRemove();  // removals are not debounced
    ASSERT_TRUE(ServeUntil([&] { return nRescans == 3; }));
    pManager->Stop();
    pManager->Finalize();
    // Checked again after the end, so a late extra rescan during Stop or Finalize would be
    // noticed.
    EXPECT_EQ(nRescans, 3);
}

TEST_F(AppManagerTest, AUserRescanFindingNoDriveSaysSo) {
    // A stick holding a library: version 2, name "S", identity "R", the root folder.
    std::filesystem::create_directories(m_Home / "stick/quaverly");
    // The length is given because the bytes contain zeros. Built from the literal alone, the
    // string would end at the first of them.
    std::ofstream(m_Home / "stick/quaverly/device.desc", std::ios::binary)
        << std::string("\x02\x02\x06\x01S\x06\x01R\x06\x00\x06\x00\x02\x00\x02\x00", 16);
    ::setenv("QUAVERLY_REMOVABLE_ROOTS", "", 1);
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    // The argument tells the rescan that the user asked for it. The one at start-up also finds no
    // drive but shows nothing, so the first box must come from this call.
    pManager->NotifyRemovableStorage(true);
    ASSERT_TRUE(ServeUntil([&] { return m_Prompter.Prompts().size() == 1; }));
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("Quaverly在您的电脑中没有检测到USB移动存储设备，请检查您的电脑设置!"));
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("友情提示"));
    // A drive that came is attached, and no box shows.
    ::setenv("QUAVERLY_REMOVABLE_ROOTS", (m_Home / "stick").c_str(), 1);
    pManager->NotifyRemovableStorage(true);
    // The variable was changed while the program runs, so this passes only if each rescan reads
    // the roots anew.
    ASSERT_TRUE(ServeUntil([&] { return pManager->RSManager()->GetDeviceCount() == 1; }));
    pManager->Stop();
    pManager->Finalize();
    ::unsetenv("QUAVERLY_REMOVABLE_ROOTS");
    EXPECT_EQ(m_Prompter.Prompts().size(), 1u);
}

// Initialize is enough for these questions, since neither the restart prompt nor the exit prompt
// needs running services.
TEST_F(AppManagerTest, SiteConfigurationPromptDecidesTheRestartAndExitAsks) {
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    m_Prompter.AddAnswer(IDCANCEL);
    pManager->OnSGSiteCfgFileUpgraded();
    // A refusal must leave both alone: the flag that asks for a new start and the call that ends
    // the program. Agreement sets both.
    EXPECT_FALSE(pManager->RestartFlag());
    EXPECT_EQ(m_Form.Terminated, 0);
    m_Prompter.AddAnswer(IDOK);
    pManager->OnSGSiteCfgFileUpgraded();
    EXPECT_TRUE(pManager->RestartFlag());
    EXPECT_EQ(m_Form.Terminated, 1);
    EXPECT_EQ(m_Prompter.Prompts().back().Caption, Gbk("系统提示"));
    EXPECT_EQ(m_Prompter.Prompts().back().Text,
              Gbk("系统配置文件已升级，为了获得更好的使用体验，请单击\"确定\"后自动重起应用或单击\"取消\"后继续使用原有配置文件!"));

    EXPECT_TRUE(pManager->ConfirmExit(0));
    m_Prompter.AddAnswer(IDCANCEL);
    // The number of running tasks is put into the text, so 3 appears in the question below.
    EXPECT_FALSE(pManager->ConfirmExit(3));
    EXPECT_EQ(m_Prompter.Prompts().back().Text, Gbk("您是否确认要退出Quaverly，当前仍然有3个任务在运行?"));
    // With ExitHint off the same three tasks no longer hold back the exit.
    pManager->AppCfg()->ExitHint = false;
    EXPECT_TRUE(pManager->ConfirmExit(3));
    pManager->Finalize();
}

TEST_F(AppManagerTest, ARuleUpgradeFromTheDownloadHostAsksToRestartAndTheStoreIsInTheHome) {
    // The download host holds a newer version of the site's rules.
    m_sEngineExtra = "DownloadHost=" + m_pSite->HostPort() + "\r\n";
    // The site's address is known only after the first SetUp has started the server, so the
    // settings are written a second time with it as DownloadHost.
    SetUp();
    const std::string sUpgrade = m_pSite->ServeUpgrade("MusicSite", 2);
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    EXPECT_EQ(pManager->AppCfg()->DownloadHost, m_pSite->HostPort());
    // Queued before Start, because the box can come up in any of the waits below. Cancel keeps the
    // program running, so the test can go on looking at it.
    m_Prompter.AddAnswer(IDCANCEL);
    ASSERT_EQ(pManager->Start(), 0);
    TGUISGTaskManager* pTasks = pManager->GUISGTaskManager();
    ASSERT_NE(pTasks, nullptr);
    EXPECT_EQ(pTasks->TaskCount(), 2);  // the site and the check-health task
    TGUISGTask* pSite = pTasks->FindTask(1, 1);
    ASSERT_NE(pSite, nullptr);
    ASSERT_TRUE(ServeUntil([&] { return pSite->Status() == TGUISGTask::STATUS_RUNNING; }));
    // The site's navigate browser asks for its root, which fetches the upgrade.
    EXPECT_NE(pManager->BrowserManager()->FindNavigateBrowser(pSite), nullptr);
    ASSERT_TRUE(ServeUntil([&] { return !m_Prompter.Prompts().empty(); }));
    EXPECT_EQ(m_Prompter.Prompts().back().Caption, Gbk("系统提示"));
    EXPECT_FALSE(pManager->RestartFlag());
    // One request for the upgrade, although the site's task and its browser both took part in the
    // start.
    EXPECT_EQ(m_Server.HitCount(sUpgrade), 1u);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return std::filesystem::exists(m_Home / "sgdata/MusicSite.sri"); }));
    pManager->Stop();
    EXPECT_EQ(m_Dispatcher.PendingCount(), 0u);
    pManager->Finalize();
}

// Rule files are looked for in Start and not in Initialize, so the first step succeeds and the
// second shows the box.
TEST_F(AppManagerTest, AParserFolderWithoutRuleFilesStopsTheStart) {
    std::filesystem::remove(m_Home / "Parser/music.psr");
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    EXPECT_EQ(pManager->Start(), -1);
    ASSERT_FALSE(m_Prompter.Prompts().empty());
    EXPECT_EQ(m_Prompter.Prompts().back().Text, Gbk("搜索引擎解析器目录下没有解析器配置文件！"));
    EXPECT_NE(pManager->State(), TAppManager::kStateRunning);
    // Start may have built some of its parts before it failed, so the normal way down is taken
    // although the program never ran.
    pManager->Stop();
    pManager->Finalize();
}

TEST_F(AppManagerTest, AdsOpenAtInitializeReloadForANewAdPackageAndGoAtFinalize) {
    for (bool bFail : {false, true}) {
        m_Form.Ads = {};
        // Set before Make, as Open is called during Initialize. The second round shows that a
        // module whose Open failed is kept and still asked to reload, so that a new package can
        // repair it.
        m_Form.Ads.Fail = bFail;
        auto pManager = Make();
        // Ads that cannot be read leave start-up going.
        ASSERT_EQ(pManager->Initialize(), 0);
        EXPECT_EQ(m_Form.Ads.Opened, (std::vector<std::string>{m_Home.path() + "/ad"}));
        TSvrFileDownloadItem item;
        // Two spellings of the same name, both of which must reload. The name is compared without
        // regard to case.
        for (const char* name : {"adpackage", "AdPackage"}) {
            item.Identify = name;
            pManager->OnServerFileDownloaded(item, true);
        }
        pManager->OnServerFileDownloaded(item, false);
        item.Identify = "SongDic";
        pManager->OnServerFileDownloaded(item, true);
        // Four calls and two reloads: the call with the flag false and the one for "SongDic" must
        // not touch the ads.
        EXPECT_EQ(m_Form.Ads.Reloads, 2);
        EXPECT_FALSE(m_Form.Ads.Freed);
        pManager->Finalize();
        EXPECT_TRUE(m_Form.Ads.Freed);
        EXPECT_EQ(pManager->AdModule(), nullptr);
    }
}

// Follows server files through three starts: without a host, with a host that offers two files,
// and with the same host once both files are up to date.
TEST_F(AppManagerTest, ServerFilesComeFromTheDownloadHostAndTheWorkerStopsWithItemsQueued) {
    // No host: no server-file manager.
    {
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        EXPECT_EQ(pManager->ServerFileManager(), nullptr);
        pManager->Stop();
        pManager->Finalize();
    }
    m_sEngineExtra = "DownloadHost=" + m_pSite->HostPort() + "\r\n";
    SetUp();
    const std::string sDesc = "/svrfileman/svrdescfile_quaverly.ini";
    m_Server.SetRoute("/files/ad.xml", qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Bytes("<ads/>")));
    m_Server.SetRoute("/files/songlist.dic", qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Bytes("words")));
    m_Server.SetRoute(sDesc,
                      qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Bytes(
                          "[HeaderSection]\r\nDownloadItemNum=2\r\n"
                          "[DownloadItem1]\r\nIdentify=AdPackage\r\nURL=" +
                          m_Server.Url("/files/ad.xml") +
                          "\r\nLocalFileName=ad.xml\r\nTargetDir=..\\ad\r\nCurVersion=3\r\n"
                          "[DownloadItem2]\r\nIdentify=SongDic\r\nURL=" +
                          m_Server.Url("/files/songlist.dic") +
                          "\r\nLocalFileName=songlist.dic\r\nTargetDir=dic\r\nCurVersion=2\r\n")));
    // The program's own record of the versions it holds. A start compares it with the server's
    // description to decide what to fetch.
    const std::string sLoc = m_Home.path() + "/svrfileman/svrdescfile_loc.ini";
    // Opens the file anew for each question, so it sees what the program has written since. The
    // result -1 means that there is no entry for that name.
    auto Version = [&](const char* AIdentify) { return TIniFile(sLoc).ReadInteger(AIdentify, "CurVersion", -1); };
    {
        auto pManager = Make();
        ASSERT_EQ(pManager->Initialize(), 0);
        ASSERT_EQ(pManager->Start(), 0);
        TServerFileDownloadManager* pFiles = pManager->ServerFileManager();
        ASSERT_NE(pFiles, nullptr);
        EXPECT_EQ(pFiles->DescURL(), "http://" + m_pSite->HostPort() + sDesc);
        // The ad package reloads the ads.
        ASSERT_TRUE(ServeUntil([&] { return Version("AdPackage") == 3 && Version("SongDic") == 2; }));
        EXPECT_EQ(m_Form.Ads.Reloads, 1);
        // Target folders are relative to svrfileman and use backslashes: "..\ad" leads up to the
        // home's ad folder, while "dic" stays below svrfileman.
        std::ifstream ad(m_Home / "ad/ad.xml"), dic(m_Home / "svrfileman/dic/songlist.dic");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ad), {}), "<ads/>");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dic), {}), "words");

        // Stop while the worker's first item waits in its hand-over and two more are queued.
        for (const char* name : {"one", "two", "three"}) {
            TSvrFileDownloadItem item;
            item.Identify = item.LocalFileName = name;
            // Had one of these items been completed, its version 9 would stand in the local
            // record. The checks after Stop look for -1 to show that the queued ones were dropped.
            item.CurVersion = 9;
            pFiles->Worker().PostItem(item);
        }
        // Three were posted, so a queue of two means the worker has taken the first. Nothing is
        // served here, which keeps it in its hand-over.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return pFiles->Worker().QueuedCount() == 2; }));
        pManager->Stop();
        // Unlike the task managers this one is gone after Stop, so its pointer must not be used
        // between Stop and Finalize.
        EXPECT_EQ(pManager->ServerFileManager(), nullptr);
        EXPECT_EQ(m_Dispatcher.PendingCount(), 0u);
        // The first item is not checked, since it was already being worked on when Stop came.
        EXPECT_EQ(Version("two"), -1);
        EXPECT_EQ(Version("three"), -1);
        pManager->Finalize();
    }
    // The next start fetches the description and nothing else.
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    ASSERT_EQ(pManager->Start(), 0);
    TGUIDGTaskManager* pDG = pManager->MITaskManager()->DGTaskManager();
    // The description's task ends once its items are compared.
    ASSERT_TRUE(ServeUntil([&] {
        // The second hit on the description proves that this start has asked for it. Looking just
        // for a missing task would also succeed before the task was created.
        return m_Server.HitCount(sDesc) == 2 && pDG->FindTaskByURL(pManager->ServerFileManager()->DescURL()) == nullptr;
    }));
    EXPECT_EQ(pDG->FindTaskByURL(m_Server.Url("/files/ad.xml")), nullptr);
    EXPECT_EQ(pDG->FindTaskByURL(m_Server.Url("/files/songlist.dic")), nullptr);
    pManager->Stop();
    pManager->Finalize();
    // One hit each over all starts: the recorded versions 3 and 2 match the description, so the
    // files were not fetched again.
    EXPECT_EQ(m_Server.HitCount("/files/ad.xml"), 1u);
    EXPECT_EQ(m_Server.HitCount("/files/songlist.dic"), 1u);
    EXPECT_EQ(m_Form.Ads.Reloads, 1);
}

TEST_F(AppManagerTest, AHomeWithoutItsNavigationSaysSoInABoxAndStopsTheStart) {
    // The navigation is read by Start, so Initialize still succeeds without the file.
    std::filesystem::remove(m_Home / "cfg/navigate_quaverly.dat");
    auto pManager = Make();
    ASSERT_EQ(pManager->Initialize(), 0);
    EXPECT_EQ(pManager->Start(), -1);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Text, Gbk("导航配置文件缺失！"));
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("系统"));
    pManager->Stop();
    pManager->Finalize();

    // A file that is there but cannot be read is named as such.
    std::ofstream(m_Home / "cfg/navigate_quaverly.dat") << "not a navigation";
    auto pAgain = Make();
    ASSERT_EQ(pAgain->Initialize(), 0);
    EXPECT_EQ(pAgain->Start(), -1);
    // The same prompter serves both managers, so the second box is the one at index 1. Its
    // different text tells a file that cannot be read from one that is missing.
    ASSERT_EQ(m_Prompter.Prompts().size(), 2u);
    EXPECT_EQ(m_Prompter.Prompts()[1].Text, Gbk("读取导航配置文件失败！"));
    pAgain->Stop();
    pAgain->Finalize();
}
