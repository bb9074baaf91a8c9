// The shell's Qt parts, offscreen: single instance, small forms, main frame
// and the desktop routines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QHostInfo>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabWidget>
#include <QTreeWidget>
#include <QSysInfo>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "shell/ShellRoutines.h"
#include "shell/TQuaverlyDownloadMainFrm.h"
#include "shell/TSingleInstance.h"
#include "shell/TSmallForms.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

// Fontconfig keeps its caches to the end of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

class ShellWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static qvtest::TempDir runtime;
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::chmod(runtime.path().c_str(), 0700);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "quaverly_shell_windows_test";
        static char* argv[] = {name, nullptr};
        // Kept to the end of the process: widgets of the suite outlive any test.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
    }
    // Runs the event loop until ADone holds.
    static bool PumpUntil(const std::function<bool()>& ADone) {
        return qvtest::WaitUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return ADone();
        });
    }
    qvtest::TempDir m_Home;
};

}  // namespace

TEST_F(ShellWindowsTest, SecondStartRaisesTheFirstAndEnds) {
    TSingleInstance first(QString::fromStdString(m_Home.path()));
    ASSERT_EQ(first.Acquire(), TSingleInstance::First);
    std::atomic<int> nRaised{0};
    QObject::connect(&first, &TSingleInstance::RaiseRequested, [&] { ++nRaised; });

    // The second start blocks on its socket: it runs on a thread of its own
    // while this thread serves the first instance's events.
    std::atomic<int> nResult{-1};
    std::thread second([&] {
        TSingleInstance other(QString::fromStdString(m_Home.path()));
        nResult = other.Acquire(30000);
    });
    EXPECT_TRUE(PumpUntil([&] { return nResult != -1; }));
    second.join();
    EXPECT_EQ(nResult, TSingleInstance::RaisedOther);
    EXPECT_EQ(nRaised, 1);

    // Another home is another program.
    qvtest::TempDir otherHome;
    TSingleInstance elsewhere(QString::fromStdString(otherHome.path()));
    EXPECT_EQ(elsewhere.Acquire(), TSingleInstance::First);
}

TEST_F(ShellWindowsTest, LockOfAKilledInstanceIsTakenOverAndASilentHolderEndsTheStart) {
    TSingleInstance probe(QString::fromStdString(m_Home.path()));
    // A holder killed with SIGKILL leaves its lock file behind.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    {
        std::ofstream lock(probe.LockFileName().toStdString());
        lock << pid << "\nquaverly\n" << QSysInfo::machineHostName().toStdString() << "\n";
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(probe.Acquire(), TSingleInstance::First);
    probe.Release();

    // A live holder that never answers: this start ends.
    QLockFile holder(probe.LockFileName());
    ASSERT_TRUE(holder.tryLock(0));
    TSingleInstance late(QString::fromStdString(m_Home.path()));
    EXPECT_EQ(late.Acquire(200), TSingleInstance::OtherNotAnswering);
    holder.unlock();
    // Once released, a start runs again.
    EXPECT_EQ(late.Acquire(), TSingleInstance::First);
}

TEST_F(ShellWindowsTest, SplashShowsProgressOnlyForLongLoads) {
    ShowSplash();
    ASSERT_NE(Splash(), nullptr);
    EXPECT_TRUE(Splash()->isVisible());
    EXPECT_EQ(Splash()->size(), QSize(397, 180));
    HideSplash();
    EXPECT_FALSE(Splash()->isVisible());
    SetSplashLoadProgress(99, 40);
    EXPECT_TRUE(Splash()->rzProgressBar->isHidden());
    SetSplashLoadProgress(100, 41);
    EXPECT_FALSE(Splash()->rzProgressBar->isHidden());
    EXPECT_EQ(Splash()->rzProgressBar->value(), 41);
}

TEST_F(ShellWindowsTest, WhatsNewShowsTheFileAndNothingWithoutIt) {
    QWidget owner;
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "whatsnew.txt"));
    EXPECT_EQ(owner.findChild<TfmWhatsNew*>(), nullptr);
    std::ofstream(m_Home / "empty.txt");
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "empty.txt"));
    auto* pEmpty = owner.findChild<TfmWhatsNew*>();
    EXPECT_TRUE(pEmpty == nullptr || !pEmpty->isVisible());

    std::ofstream(m_Home / "whatsnew.txt", std::ios::binary) << kitholm::Utf8ToGbk("新功能一\r\n新功能二\r\n");
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "whatsnew.txt"));
    auto* pWindow = owner.findChild<TfmWhatsNew*>();
    ASSERT_NE(pWindow, nullptr);
    EXPECT_TRUE(pWindow->isVisible());
    EXPECT_EQ(pWindow->windowTitle(), QStringLiteral("最新功能"));
    EXPECT_TRUE(pWindow->spSkinMemo21->toPlainText().startsWith(QStringLiteral("新功能一")));
    // Shown again, the one window is reused.
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "whatsnew.txt"));
    EXPECT_EQ(owner.findChildren<TfmWhatsNew*>().size(), 1);
}

TEST_F(ShellWindowsTest, MainFrameCarriesItsControlsAndTexts) {
    TQuaverlyDownloadMainFrm form;
    form.SetWindowTitle("Quaverly2.1.1");
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Quaverly2.1.1"));
    EXPECT_EQ(form.ManagerGroup->tabText(0), QStringLiteral("导航区"));
    EXPECT_EQ(form.ManagerGroup->tabText(1), QStringLiteral("管理区"));
    ASSERT_EQ(form.lvNavigate->columnCount(), 13);
    EXPECT_EQ(form.lvNavigate->headerItem()->text(4), QStringLiteral("移动乐库"));
    EXPECT_EQ(form.lvNavigate->headerItem()->text(12), QStringLiteral("状态"));
    EXPECT_FALSE(form.WebBrowser1->isVisibleTo(&form));
    for (const char* hidden : {"dxBarLargeButtonSetting", "dxBarLargeButtonStatus", "dxBarLargeButtonGo"})
        EXPECT_FALSE(form.findChild<QAction*>(hidden)->isVisible()) << hidden;
    EXPECT_EQ(form.findChild<QAction*>("dxBarLargeButtonBlackList")->text(), QStringLiteral("货不对版"));

    // Mask bytes, lowest first: start on, pause off, delete on, black list off.
    form.SetNavigateButtonsEnabled(0x00010001);
    EXPECT_TRUE(form.findChild<QAction*>("dxBarLargeButtonStart")->isEnabled());
    EXPECT_FALSE(form.findChild<QAction*>("dxBarLargeButtonPause")->isEnabled());
    EXPECT_TRUE(form.findChild<QAction*>("dxBarLargeButtonDelete")->isEnabled());
    EXPECT_FALSE(form.findChild<QAction*>("dxBarLargeButtonBlackList")->isEnabled());

    int nAsked = 0;
    form.OnCloseQuery = [&] { return ++nAsked > 1; };
    form.show();
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.close());
}

TEST_F(ShellWindowsTest, DesktopLinkIsRepointedButNeverCreated) {
    std::string sDesktop = m_Home / "Desktop";
    std::filesystem::create_directories(sDesktop);
    std::string sName = kitholm::Utf8ToGbk("音乐库");
    std::string sLink = sDesktop + "/" + "音乐库";
    CreateDesktopShortcut(sName, "/music/new", kitholm::Utf8ToGbk(sDesktop));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sLink)));

    std::filesystem::create_symlink("/music/old", sLink);
    CreateDesktopShortcut(sName, kitholm::Utf8ToGbk("/music/新"), kitholm::Utf8ToGbk(sDesktop));
    EXPECT_EQ(std::filesystem::read_symlink(sLink).string(), "/music/新");

    // A plain file of that name is not a link to re-point.
    std::filesystem::remove(sLink);
    std::ofstream(sLink) << "x";
    CreateDesktopShortcut(sName, "/music/new", kitholm::Utf8ToGbk(sDesktop));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(sLink)));
}

TEST_F(ShellWindowsTest, FileIconsAreCachedPerExtension) {
    QList<QIcon> images;
    std::vector<std::string> cache;
    EXPECT_EQ(GetFileIconIndex("a.mp3", nullptr, &cache, true), -1);
    int32_t nFirst = GetFileIconIndex("/x/Song.MP3", &images, &cache, true);
    ASSERT_GE(nFirst, 0);
    EXPECT_EQ(GetFileIconIndex("/y/other.mp3", &images, &cache, true), nFirst);
    EXPECT_EQ(cache, (std::vector<std::string>{".mp3:" + std::to_string(nFirst)}));
    EXPECT_NE(GetFileIconIndex("b.wma", &images, &cache, true), nFirst);
    EXPECT_EQ(images.size(), 2);
}
