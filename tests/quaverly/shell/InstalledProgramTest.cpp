// The program as a user installs it: `cmake --install` into a prefix of its
// own (a name with a space and Chinese in it), then started from there,
// offscreen, by a user with a fresh home folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "support/CChildProcess.h"
#include "support/CMusicSite.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace fs = std::filesystem;

namespace {

const char* const kShown = "(GUI) The main window is shown <QuaverlyMain>";

std::string ReadFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every name under AFolder with what would show a write to it.
std::map<std::string, std::string> Snapshot(const std::string& AFolder) {
    std::map<std::string, std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(AFolder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        std::ostringstream s;
        s << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec;
        names[e.path().string()] = s.str();
    }
    return names;
}

// The names added, changed or removed between two snapshots.
std::vector<std::string> Changes(const std::map<std::string, std::string>& ABefore,
                                 const std::map<std::string, std::string>& AAfter) {
    std::vector<std::string> changed;
    for (const auto& [name, state] : AAfter) {
        auto it = ABefore.find(name);
        if (it == ABefore.end() || it->second != state) changed.push_back(name);
    }
    for (const auto& [name, state] : ABefore)
        if (AAfter.find(name) == AAfter.end()) changed.push_back(name);
    return changed;
}

class InstalledProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pRoot = new qvtest::TempDir();
        ASSERT_TRUE(s_pRoot->ok());
        s_sPrefix = *s_pRoot / "安装 目录";
        qvtest::CChildProcess install;
        std::string sError;
        const std::string sOut = *s_pRoot / "install.out";
        ASSERT_TRUE(install.Spawn({QV_CMAKE, "--install", QV_BUILD_DIR, "--prefix", s_sPrefix},
                                  sOut, &sError))
            << sError;
        ASSERT_TRUE(
            qvtest::WaitUntil([&] { return !install.IsRunning(); }, std::chrono::minutes(2)));
        ASSERT_EQ(install.WaitStatus(), 0) << qvtest::ReadFileTail(sOut);
        // What a packager adds to the defaults, and a fresh home gets too:
        // a site's rules (none ships, and a start needs one) and settings
        // that turn on the detailed log, in which the program says when its
        // window shows.
        const std::string sDefaults = s_sPrefix + "/" QV_INSTALL_DATADIR;
        fs::create_directories(sDefaults + "/Parser");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(kitholm::Utf8ToGbk(sDefaults + "/Parser/music.psr"),
                                              qvtest::MusicSiteRules("http://127.0.0.1:9")));
        std::ofstream(sDefaults + "/cfg/AppManager.dat") << "[Engine]\r\nTollamyLogLevel=7\r\n";
    }
    static void TearDownTestSuite() {
        delete s_pRoot;
        s_pRoot = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(s_sPrefix.empty());
        ASSERT_TRUE(m_User.ok() && m_Runtime.ok() && m_Cache.ok() && m_Output.ok());
        m_sHome = m_User / "家";
        fs::create_directories(m_sHome);
        m_sData = m_sHome + "/.local/share/quaverly";
        ::chmod(m_Runtime.path().c_str(), 0700);
        ::setenv("HOME", m_sHome.c_str(), 1);
        for (const char* name :
             {"QUAVERLY_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_MUSIC_DIR"})
            ::unsetenv(name);
        // The desktop's own folders, outside the home: what Qt and the media
        // stack keep there is theirs.
        ::setenv("XDG_RUNTIME_DIR", m_Runtime.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", m_Cache.path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    std::string Installed(const std::string& ARelative) const {
        return s_sPrefix + "/" + ARelative;
    }
    std::string Log() const { return ReadFile(m_sData + "/DGEngineDebug.log"); }

    // Starts the installed program, waits for its main window and ends it as
    // a desktop logging out does.
    void RunOnce(const std::string& AName) {
        qvtest::CChildProcess program;
        std::string sError;
        const std::string sOut = m_Output / (AName + ".out");
        ASSERT_TRUE(program.Spawn({Installed(QV_INSTALL_BINDIR "/quaverly")}, sOut, &sError))
            << sError;
        ASSERT_TRUE(qvtest::WaitUntil([&] {
            return Log().find(kShown) != std::string::npos || !program.IsRunning();
        })) << qvtest::ReadFileTail(sOut);
        ASSERT_TRUE(program.IsRunning())
            << qvtest::ReadFileTail(sOut) << qvtest::ReadFileTail(m_sData + "/DGEngineDebug.log");
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return !program.IsRunning(); }))
            << qvtest::ReadFileTail(sOut);
        const int nStatus = program.WaitStatus();
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
            << AName << " status " << nStatus << ": " << qvtest::ReadFileTail(sOut);
    }

    static qvtest::TempDir* s_pRoot;
    static std::string s_sPrefix;
    qvtest::TempDir m_User;
    qvtest::TempDir m_Runtime;
    qvtest::TempDir m_Cache;
    qvtest::TempDir m_Output;
    std::string m_sHome;
    std::string m_sData;
};

qvtest::TempDir* InstalledProgramTest::s_pRoot = nullptr;
std::string InstalledProgramTest::s_sPrefix;

}  // namespace

TEST_F(InstalledProgramTest, StartsWithAHomeInTheUsersDataFolderAndWritesNothingElsewhere) {
    for (const char* file :
         {QV_INSTALL_BINDIR "/quaverly", QV_INSTALL_BINDIR "/psrcodec",
          QV_INSTALL_ENGINEDIR "/libfetchery.so", QV_INSTALL_ENGINEDIR "/libsiftery.so",
          QV_INSTALL_DATADIR "/cfg/CMConfig.ini", QV_INSTALL_DATADIR "/cfg/navigate_quaverly.dat"})
        ASSERT_TRUE(fs::is_regular_file(Installed(file))) << file;

    const auto prefixBefore = Snapshot(s_sPrefix);
    const auto userBefore = Snapshot(m_User.path());
    RunOnce("first");
    EXPECT_EQ(Changes(prefixBefore, Snapshot(s_sPrefix)), std::vector<std::string>{})
        << "written beside the installed files";
    for (const std::string& sName : Changes(userBefore, Snapshot(m_User.path())))
        EXPECT_TRUE(sName == m_sHome || sName == m_sHome + "/.local" ||
                    sName == m_sHome + "/.local/share" || sName.rfind(m_sData, 0) == 0)
            << "written outside the program's home: " << sName;

    // The home was filled from the installed defaults, and the settings went there.
    EXPECT_EQ(ReadFile(m_sData + "/cfg/CMConfig.ini"),
              ReadFile(Installed(QV_INSTALL_DATADIR "/cfg/CMConfig.ini")));
    const std::string sMusic = kitholm::Utf8ToGbk(m_sHome + "/Music/Quaverly乐库");
    ASSERT_NE(ReadFile(m_sData + "/cfg/AppManager.dat").find("=" + sMusic + "\r\n"),
              std::string::npos)
        << ReadFile(m_sData + "/cfg/AppManager.dat");

    // The second start reads the settings the first wrote (the music folder
    // they hold is no longer the default one), and what the user changed in
    // a shipped file stays the user's.
    ::setenv("XDG_MUSIC_DIR", (m_User / "elsewhere").c_str(), 1);
    const std::string sMine = "[Category]\r\n";
    std::ofstream(m_sData + "/cfg/CMConfig.ini", std::ios::trunc) << sMine;
    fs::remove(m_sData + "/DGEngineDebug.log");
    RunOnce("second");
    EXPECT_EQ(ReadFile(m_sData + "/cfg/CMConfig.ini"), sMine);
    const std::string sSettings = ReadFile(m_sData + "/cfg/AppManager.dat");
    EXPECT_NE(sSettings.find("=" + sMusic + "\r\n"), std::string::npos) << sSettings;
    EXPECT_EQ(sSettings.find("elsewhere"), std::string::npos) << sSettings;
}

TEST_F(InstalledProgramTest, DesktopEntryAndIconAreValidForTheDesktop) {
    const std::string sEntry = Installed(QV_INSTALL_SHAREDIR "/applications/quaverly.desktop");
    qvtest::CChildProcess validate;
    std::string sError;
    const std::string sOut = m_Output / "validate.out";
    ASSERT_TRUE(validate.Spawn({QV_DESKTOP_FILE_VALIDATE, sEntry}, sOut, &sError)) << sError;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !validate.IsRunning(); }));
    EXPECT_EQ(validate.WaitStatus(), 0) << ReadFile(sOut);
    EXPECT_EQ(ReadFile(sOut), "");

    // It starts the installed program, whose path has a space in it.
    const std::string sText = ReadFile(sEntry);
    EXPECT_NE(sText.find("\nExec=\"" + Installed(QV_INSTALL_BINDIR "/quaverly") + "\"\n"),
              std::string::npos)
        << sText;
    EXPECT_NE(sText.find("\nName[zh_CN]="), std::string::npos);
    EXPECT_NE(sText.find("\nIcon=quaverly\n"), std::string::npos);
    EXPECT_NE(sText.find("\nCategories=AudioVideo;Audio;Player;\n"), std::string::npos);

    const std::string sIcons = Installed(QV_INSTALL_SHAREDIR "/icons/hicolor/");
    EXPECT_NE(ReadFile(sIcons + "scalable/apps/quaverly.svg").find("<svg"), std::string::npos);
    // A PNG's size stands in its header: width and height, big-endian, at 16 and 20.
    const std::string sPng = ReadFile(sIcons + "48x48/apps/quaverly.png");
    ASSERT_GE(sPng.size(), 24u);
    EXPECT_EQ(sPng.substr(1, 3), "PNG");
    EXPECT_EQ(sPng.substr(16, 8), std::string("\0\0\0\x30\0\0\0\x30", 8));
}
