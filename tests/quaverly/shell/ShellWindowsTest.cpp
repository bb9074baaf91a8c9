// The shell's Qt parts, offscreen: single instance, small forms, main frame
// and the desktop routines.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QDesktopServices>
#include <QDrag>
#include <QMimeData>
#include <QStatusBar>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QApplication>
#include <QHostInfo>
#include <QLabel>
#include <QLockFile>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QTabWidget>
#include <QTreeWidget>
#include <QSysInfo>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "quaverly/shell/TSingleInstance.h"
#include "quaverly/library/TGUIDragObject.h"
#include "quaverly/shell/TSmallForms.h"
#include "quaverly/svrfile/TAdMgmtModule.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"
#include "support/TestTiming.h"

namespace {

// Fixture for every test here. Qt is started once for the suite, while gtest builds a new fixture
// object for each test, so files written below m_Home by one test are not seen by the next.
// Sockets, timers and fades that belong to this thread advance only while its event loop turns, so
// tests that wait for them go through PumpUntil; direct calls and clicks are checked at once.
class ShellWindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt picks its platform plugin while the application object is built, so the variable has
        // to be in the environment before this call.
        qvtest::StartTestApplication("quaverly_shell_windows_test");
    }
    // Runs the event loop until ADone holds.
    static bool PumpUntil(const std::function<bool()>& ADone) {
        // Each round handles pending events for at most about 10 ms and then asks ADone again.
        // ADone therefore runs on the test's thread and sees whatever the handlers of that round
        // changed.
        return qvtest::WaitUntil([&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return ADone();
        });
    }
    qvtest::TempDir m_Home;
};

// A left click in the middle of AWidget, delivered as the window system would.
void Click(QWidget* AWidget) {
    QPointF at(AWidget->width() / 2.0, AWidget->height() / 2.0);
    QPointF global = AWidget->mapToGlobal(at);
    // The last button argument is the state after the event: left is held after the press, nothing
    // after the release. sendEvent runs the handlers before it returns, so callers can check the
    // effect of a click on the next line.
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(AWidget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(AWidget, &release);
}

}  // namespace

TEST_F(ShellWindowsTest, SecondStartRaisesTheFirstAndEnds) {
    TSingleInstance first(QString::fromStdString(m_Home.path()));
    ASSERT_EQ(first.Acquire(), TSingleInstance::First);
    std::atomic<int> nRaised{0};
    // A functor connected without a context object runs on whichever thread emits the signal, so
    // the counter is atomic.
    QObject::connect(&first, &TSingleInstance::RaiseRequested, [&] { ++nRaised; });

    // The second start blocks on its socket: it runs on a thread of its own
    // while this thread serves the first instance's events.
    std::atomic<int> nResult{-1};
    // The second instance is created, used and destroyed on this one thread, as a QObject with
    // sockets needs. Its long limit leaves the first instance time to answer on a busy machine.
    std::thread second([&] {
        TSingleInstance other(QString::fromStdString(m_Home.path()));
        nResult = other.Acquire(30000);
    });
    // -1 stands for "not finished yet". Pumping has to come before join: joining first would stop
    // this thread from serving the first instance, and the second would get no answer.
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
    // Built first only to learn the lock file's name; it takes the lock further down, once the
    // stale file is in place.
    TSingleInstance probe(QString::fromStdString(m_Home.path()));
    // A holder killed with SIGKILL leaves its lock file behind.
    pid_t pid = ::fork();
    // The child does nothing but wait for its signal. _exit would leave without running the exit
    // handlers and static destructors copied from the test process.
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    // A failed fork gives -1, and kill(-1, SIGKILL) would hit every process this user may signal,
    // so the test has to stop here.
    ASSERT_GT(pid, 0);
    {
        // Process id, application name and host name are the lines QLockFile looks at. The host
        // must be this machine's, since a process id from another host can't be checked for being
        // dead. The block closes the stream, so the text is on disk before Acquire looks at it.
        std::ofstream lock(probe.LockFileName().toStdString());
        lock << pid << "\nquaverly\n" << QSysInfo::machineHostName().toStdString() << "\n";
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped by now. An unreaped zombie still counts as an existing process,
    // and its lock would look held.
    EXPECT_EQ(probe.Acquire(), TSingleInstance::First);
    probe.Release();

    // A live holder that never answers: this start ends.
    QLockFile holder(probe.LockFileName());
    // The lock names this running test process, so it is not stale and can't be taken over as the
    // killed child's was. No instance listens behind it, so the start gets no answer and gives up
    // after its short limit.
    ASSERT_TRUE(holder.tryLock(0));
    TSingleInstance late(QString::fromStdString(m_Home.path()));
    EXPECT_EQ(late.Acquire(200), TSingleInstance::OtherNotAnswering);
    holder.unlock();
    // Once released, a start runs again.
    EXPECT_EQ(late.Acquire(), TSingleInstance::First);
}

TEST_F(ShellWindowsTest, SplashFadesInAndOutAndShowsProgressOnlyForLongLoads) {
    ShowSplash();
    TfmLogo* pSplash = Splash();
    ASSERT_NE(pSplash, nullptr);
    EXPECT_TRUE(pSplash->isVisible());
    EXPECT_EQ(pSplash->size(), QSize(397, 180));
    if (QScreen* pScreen = QGuiApplication::primaryScreen()) {
        // Centres are computed in whole pixels, so an odd width or height may shift them slightly;
        // a distance of 2 allows for that.
        EXPECT_LE((pSplash->geometry().center() - pScreen->availableGeometry().center()).manhattanLength(), 2);
    }
    EXPECT_EQ(pSplash->FadeAnimation->duration(), 1000);
    // Read before the event loop has turned in this test, so the one-second fade can't have
    // reached its end.
    EXPECT_LT(pSplash->FadeLevel(), 1.0);
    ASSERT_TRUE(PumpUntil([&] { return pSplash->FadeLevel() == 1.0; }));

    // Fading out keeps it on screen until the fade ends; it stays allocated.
    HideSplash();
    // HideSplash returns at once and only starts the fade; the window is hidden later, from the
    // event loop.
    EXPECT_TRUE(pSplash->isVisible());
    ASSERT_TRUE(PumpUntil([&] { return !pSplash->isVisible(); }));
    EXPECT_EQ(Splash(), pSplash);

    // Shown again while fading out: the old fade must not hide the new splash.
    ShowSplash();
    // No events are pumped between these calls, so the fade out is still pending when the splash
    // is shown again. If its end were still acted on, the window would vanish after reaching full
    // opacity.
    HideSplash();
    ShowSplash();
    ASSERT_TRUE(PumpUntil([&] { return pSplash->FadeLevel() == 1.0; }));
    EXPECT_TRUE(pSplash->isVisible());
    EXPECT_EQ(Splash(), pSplash);
    HideSplash();
    ASSERT_TRUE(PumpUntil([&] { return !pSplash->isVisible(); }));

    // The first argument decides whether the bar appears and the second is the value it shows: 99
    // keeps it hidden, 100 brings it out at 41.
    SetSplashLoadProgress(99, 40);
    EXPECT_TRUE(pSplash->rzProgressBar->isHidden());
    SetSplashLoadProgress(100, 41);
    EXPECT_FALSE(pSplash->rzProgressBar->isHidden());
    EXPECT_EQ(pSplash->rzProgressBar->value(), 41);
    FreeSplash();
    EXPECT_EQ(Splash(), nullptr);
    // With the splash freed, Splash() is null and both calls have nothing to act on. They carry no
    // expectation: returning without a crash is what is tested.
    HideSplash();
    SetSplashProgress(5);
}

TEST_F(ShellWindowsTest, DragObjectCarriesItsItemAndItsPictures) {
    int item = 0;
    // Not deleted by hand: MakeDrag turns it into the drag's mime data, which a QDrag owns, so
    // deleting pDrag below frees it too. pObject must not be used after that.
    auto* pObject = new TGUIDragObject(&item, 7);
    EXPECT_EQ(pObject->DraggedObject(), &item);
    EXPECT_EQ(pObject->Index(), 7);
    // Reached through the platform's base, the list is the object's own.
    TDragObject* pBase = pObject;
    TDragImageList* pImages = pBase->GetDragImages();
    ASSERT_NE(pImages, nullptr);
    EXPECT_EQ(pImages->ImageSize(), QSize(32, 32));
    QPixmap big(64, 48);
    big.fill(Qt::red);
    // Add returns the picture's index. The 64x48 source comes back at the list's own 32x32,
    // whatever size was handed in.
    EXPECT_EQ(pImages->Add(big), 0);
    EXPECT_EQ(pImages->Image(0).size(), QSize(32, 32));

    // The drag shows the first picture and hands the object to the drop target.
    QWidget source;
    QDrag* pDrag = pObject->MakeDrag(&source);
    EXPECT_EQ(pDrag->pixmap().size(), QSize(32, 32));
    const QMimeData* pData = pDrag->mimeData();
    EXPECT_TRUE(pData->hasFormat(TDragObject::kMimeType));
    // The mime data is the drag object itself, so a drop target in the same process can cast it
    // back and read the index instead of decoding bytes.
    auto* pDropped = qobject_cast<const TGUIDragObject*>(pData);
    ASSERT_NE(pDropped, nullptr);
    EXPECT_EQ(pDropped->Index(), 7);
    delete pDrag;

    // The platform's plain drag object has no pictures; its drag has none either.
    auto* pPlain = new TDragObject();
    EXPECT_EQ(pPlain->GetDragImages(), nullptr);
    QDrag* pPlainDrag = pPlain->MakeDrag(&source);
    EXPECT_TRUE(pPlainDrag->pixmap().isNull());
    delete pPlainDrag;
}

TEST_F(ShellWindowsTest, WhatsNewShowsTheFileAndNothingWithoutIt) {
    QWidget owner;
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "whatsnew.txt"));
    // A missing file must not even create the window. For an empty one the check below is looser:
    // a window may exist as long as it isn't visible.
    EXPECT_EQ(owner.findChild<TfmWhatsNew*>(), nullptr);
    std::ofstream(m_Home / "empty.txt");
    ShowWhatsNewWindow(&owner, QString::fromStdString(m_Home / "empty.txt"));
    auto* pEmpty = owner.findChild<TfmWhatsNew*>();
    EXPECT_TRUE(pEmpty == nullptr || !pEmpty->isVisible());

    // The file holds GBK bytes with CRLF line ends, so the text comparison below also proves that
    // the window decodes them.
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

    // It closes by itself 3 seconds after the user turned to another window,
    // never while it is the active one.
    QEvent deactivate(QEvent::WindowDeactivate);
    QEvent activate(QEvent::WindowActivate);
    // The window system's own activation of the shown window comes first.
    ASSERT_TRUE(PumpUntil([&] { return pWindow->isActiveWindow(); }));
    // The events go straight to the window, without a real change of focus. Deactivation starts
    // Timer1 and activation stops it; the second deactivation is left to run out, so the last wait
    // takes about 3 seconds.
    QCoreApplication::sendEvent(pWindow, &deactivate);
    EXPECT_TRUE(pWindow->Timer1.isActive());
    EXPECT_EQ(pWindow->Timer1.interval(), 3000);
    QCoreApplication::sendEvent(pWindow, &activate);
    EXPECT_FALSE(pWindow->Timer1.isActive());
    QCoreApplication::sendEvent(pWindow, &deactivate);
    EXPECT_TRUE(PumpUntil([&] { return !pWindow->isVisible(); }));
}

TEST_F(ShellWindowsTest, MainFrameCarriesItsControlsAndTexts) {
    TQuaverlyDownloadMainFrm form;
    form.SetWindowTitle("Quaverly2.1.1");
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Quaverly2.1.1"));
    EXPECT_EQ(form.ManagerGroup->tabText(0), QStringLiteral("导航区"));
    EXPECT_EQ(form.ManagerGroup->tabText(1), QStringLiteral("管理区"));
    ASSERT_EQ(form.lvNavigate->model()->columnCount(), 13);
    EXPECT_EQ(form.lvNavigate->model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("移动乐库"));
    EXPECT_EQ(form.lvNavigate->model()->headerData(12, Qt::Horizontal).toString(), QStringLiteral("状态"));
    // The form isn't shown yet, so isVisible() would be false for every child. isVisibleTo asks
    // whether the browser would appear once the form does.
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

    // Navigation commands reach the navigation view on its page only.
    std::vector<int32_t> commands;
    form.OnNavigateCommand = [&](int32_t ACommand) { commands.push_back(ACommand); };
    // Each action is enabled first because trigger() does nothing on a disabled one, and the mask
    // above has just turned pause and black list off.
    for (const char* name : {"dxBarLargeButtonStart", "dxBarLargeButtonPause", "dxBarLargeButtonDelete",
                             "dxBarLargeButtonBlackList", "dxBarLargeButtonExport"}) {
        form.findChild<QAction*>(name)->setEnabled(true);
        form.findChild<QAction*>(name)->trigger();
    }
    // The numbers follow the order of the names: start 4, pause 9, delete 7, black list 8, export
    // 11. The count stays at 5 when start is triggered on the other page.
    EXPECT_EQ(commands, (std::vector<int32_t>{4, 9, 7, 8, 11}));
    form.ManagerGroup->setCurrentWidget(form.DownloadManagerPage);
    form.findChild<QAction*>("dxBarLargeButtonStart")->trigger();
    EXPECT_EQ(commands.size(), 5u);
    form.ManagerGroup->setCurrentWidget(form.NavigatePage);

    std::vector<int32_t> optionPages;
    form.OnShowOptions = [&](int32_t APage) { optionPages.push_back(APage); };
    form.findChild<QAction*>("dxBarLargeButtonOptions")->trigger();
    form.findChild<QAction*>("dxBarLargeButtonOptimize")->trigger();
    EXPECT_EQ(optionPages, (std::vector<int32_t>{0, 1}));

    int nAsked = 0;
    // The first query counts to 1 and refuses, the second counts to 2 and agrees, so close() fails
    // once and then succeeds.
    form.OnCloseQuery = [&] { return ++nAsked > 1; };
    form.show();
    EXPECT_FALSE(form.close());
    EXPECT_TRUE(form.close());
}

TEST_F(ShellWindowsTest, DesktopLinkIsRepointedButNeverCreated) {
    std::string sDesktop = m_Home / "Desktop";
    std::filesystem::create_directories(sDesktop);
    // The routine takes its name, target and folder in GBK, while the paths used for checking are
    // UTF-8. Mixing the two would make the checks look at another file.
    std::string sName = kitholm::Utf8ToGbk("音乐库");
    std::string sLink = sDesktop + "/" + "音乐库";
    CreateDesktopShortcut(sName, "/music/new", kitholm::Utf8ToGbk(sDesktop));
    // symlink_status looks at the link itself. A plain exists() follows it and would report a link
    // to the absent /music/new as missing, hiding a link created by mistake.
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
    // Without an image list there is nowhere to put an icon, so the answer is -1. The exact cache
    // comparison below shows that this call left no entry either.
    EXPECT_EQ(GetFileIconIndex("a.mp3", nullptr, &cache, true), -1);
    int32_t nFirst = GetFileIconIndex("/x/Song.MP3", &images, &cache, true);
    ASSERT_GE(nFirst, 0);
    EXPECT_EQ(GetFileIconIndex("/y/other.mp3", &images, &cache, true), nFirst);
    // An entry is the lower-case extension, a colon and the image index, so index 0 would read
    // ".mp3:0". Song.MP3 and other.mp3 share one entry and one image; b.wma adds the second.
    EXPECT_EQ(cache, (std::vector<std::string>{".mp3:" + std::to_string(nFirst)}));
    EXPECT_NE(GetFileIconIndex("b.wma", &images, &cache, true), nFirst);
    EXPECT_EQ(images.size(), 2);
}

namespace {
// Catches the pages the desktop would open.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QString> Urls;
public slots:
    // QDesktopServices finds this method by its name through the meta-object, so it must stay a
    // slot called Open that takes a QUrl. The moc include at the end of the file is needed for the
    // same reason.
    void Open(const QUrl& AUrl) { Urls.push_back(AUrl.toString()); }
};
}  // namespace

TEST_F(ShellWindowsTest, ToolbarOpensTheProductPagesAndTheAboutBox) {
    TUrlCatcher catcher;
    // A handler applies to its scheme in the whole process, so each test that sets one removes it
    // again. While it is set, pages land in the catcher instead of starting a browser.
    QDesktopServices::setUrlHandler("https", &catcher, "Open");
    TQuaverlyDownloadMainFrm form;
    // No page named: nothing is opened.
    form.findChild<QAction*>("dxBarLargeButtonFAQ")->trigger();
    EXPECT_TRUE(catcher.Urls.empty());

    form.HelpForumPage = "https://help.example/";
    form.BlogPage = "https://blog.example/";
    form.WebSitePage = "https://www.example/";
    for (const char* name : {"dxBarLargeButtonFAQ", "dxBarLargeButtonBugReport", "dxBarLargeButtonblog",
                             "dxBarLargeButtonContactus"})
        form.findChild<QAction*>(name)->trigger();
    Click(form.StatusPanel1);
    // FAQ and bug report both lead to the help forum page, contact leads to the web site, and the
    // last blog entry comes from the click on the status panel.
    EXPECT_EQ(catcher.Urls, (std::vector<QString>{"https://help.example/", "https://help.example/",
                                                  "https://blog.example/", "https://www.example/",
                                                  "https://blog.example/"}));
    QDesktopServices::unsetUrlHandler("https");

    // The about box runs modally with its texts and is gone afterwards.
    QString sTitle;
    QString sDate;
    // Queued before the action is triggered, because trigger() doesn't return while the modal box
    // is open. The timer fires inside the box's own event loop, copies the texts while the box
    // exists and then clicks it, which closes it and lets trigger() return.
    QTimer::singleShot(0, [&] {
        QWidget* pBox = QApplication::activeModalWidget();
        ASSERT_NE(pBox, nullptr);
        sTitle = pBox->windowTitle();
        if (auto* p = pBox->findChild<QLabel*>("lblReleaseTime")) sDate = p->text();
        Click(pBox);
    });
    form.findChild<QAction*>("dxBarLargeButtonAbout")->trigger();
    EXPECT_EQ(sTitle, QStringLiteral("关于我们..."));
    EXPECT_EQ(sDate, QStringLiteral("2009年07月21日"));
    EXPECT_EQ(form.findChild<TAboutFrm*>(), nullptr);
}

TEST_F(ShellWindowsTest, HelpOpensTheShippedPageAndAButtonWithNothingToOpenIsOff) {
    const std::string sPage = m_Home.path() + "/help/index.html";
    std::filesystem::create_directories(m_Home / "help");
    std::ofstream(sPage) << "<html></html>";
    EXPECT_EQ(FindHelpPage(m_Home.path() + "/"), sPage);
    std::filesystem::remove(sPage);
    EXPECT_EQ(FindHelpPage(m_Home.path() + "/"), "");
    std::ofstream(sPage) << "<html></html>";

    TUrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    TQuaverlyDownloadMainFrm form;
    form.HelpPage = sPage;
    // Button states are worked out from the page fields, so the fields are set first. A shipped
    // help page alone enables FAQ but not bug report.
    form.UpdatePageButtons();
    auto enabled = [&](const char* AName) { return form.findChild<QAction*>(AName)->isEnabled(); };
    EXPECT_TRUE(enabled("dxBarLargeButtonFAQ"));
    for (const char* name :
         {"dxBarLargeButtonBugReport", "dxBarLargeButtonblog", "dxBarLargeButtonContactus"})
        EXPECT_FALSE(enabled(name)) << name;
    form.findChild<QAction*>("dxBarLargeButtonFAQ")->trigger();
    EXPECT_EQ(catcher.Urls,
              std::vector<QString>{QUrl::fromLocalFile(QString::fromStdString(sPage)).toString()});
    QDesktopServices::unsetUrlHandler("file");

    // A configured page turns its button on.
    form.BlogPage = "https://blog.example/";
    form.UpdatePageButtons();
    EXPECT_TRUE(enabled("dxBarLargeButtonblog"));
    EXPECT_FALSE(enabled("dxBarLargeButtonContactus"));
}

TEST_F(ShellWindowsTest, OnlyWebPagesAreOpened) {
    TUrlCatcher catcher;
    // Schemes that must be refused get a handler too, so a page opened by mistake is recorded as a
    // failure rather than passed on to the desktop.
    for (const char* scheme : {"http", "https", "file", "ftp", "javascript", "mailto"})
        QDesktopServices::setUrlHandler(scheme, &catcher, "Open");
    // The accepted rows show that outer spaces and an upper-case scheme are tolerated. The refused
    // ones cover other schemes, an http address without a host, a bare path and an empty string.
    struct {
        const char* Url;
        bool Opened;
    } cases[] = {
        {"http://a.example/x?y=1", true},
        {" HTTPS://b.example/ ", true},
        {"file:///etc/passwd", false},
        {"ftp://c.example/", false},
        {"javascript:alert(1)", false},
        {"mailto:x@example.com", false},
        {"http:///nohost", false},
        {"/usr/bin/xterm", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so the count checked below is 0 or 1 for that row alone.
        catcher.Urls.clear();
        EXPECT_EQ(OpenWebPage(c.Url), c.Opened) << c.Url;
        EXPECT_EQ(catcher.Urls.size(), c.Opened ? 1u : 0u) << c.Url;
    }
    for (const char* scheme : {"http", "https", "file", "ftp", "javascript", "mailto"})
        QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(ShellWindowsTest, AdPictureShowsPictureAdsAndOpensOnlyTheirWebLinks) {
    std::filesystem::create_directories(m_Home / "ad");
    QImage banner(200, 40, QImage::Format_RGB32);
    banner.fill(QColor(30, 90, 160));
    {
        // The painter lives in its own block, so it has finished with the image before the banner
        // is saved.
        QPainter painter(&banner);
        painter.setPen(Qt::white);
        painter.drawText(banner.rect(), Qt::AlignCenter, QStringLiteral("新歌速递"));
    }
    ASSERT_TRUE(banner.save(QString::fromStdString(m_Home / "ad/banner.png"), "PNG"));
    // The display paths use a backslash and start at the home, not at the ad folder given to Open.
    // The pixmap check below passes only if the module resolves them that way. Both items share
    // one picture and differ only in their link.
    std::ofstream(m_Home / "ad/ad.xml")
        << "<ads><ad type='picture' region='500' interval='2'>"
           "<item display='ad\\banner.png' url='http://ads.example/new'/>"
           "<item display='ad\\banner.png' url='file:///etc/passwd'/></ad></ads>";
    TUrlCatcher catcher;
    QDesktopServices::setUrlHandler("http", &catcher, "Open");
    QDesktopServices::setUrlHandler("file", &catcher, "Open");
    {
        TQuaverlyDownloadMainFrm form;
        // Declared after the form and so destroyed before it: the module shows its pictures in the
        // form's AdPicture and must not outlive that label.
        std::unique_ptr<TAdModuleIntf> pAds = form.CreateAdModule(m_Home.path() + "/");
        ASSERT_NE(pAds, nullptr);
        std::string sError;
        ASSERT_TRUE(pAds->Open(m_Home / "ad", sError)) << sError;
        ASSERT_FALSE(form.AdPicture->pixmap().isNull());
        form.show();
        ASSERT_TRUE(PumpUntil([&] { return form.isVisible(); }));
        const char* pDir = QV_ARTIFACTS_DIR;
        std::filesystem::create_directories(pDir);
        EXPECT_TRUE(form.grab().save(QString::fromUtf8(pDir) + "/main-window-ad.png", "PNG"));
        Click(form.AdPicture);
        EXPECT_EQ(catcher.Urls, (std::vector<QString>{"http://ads.example/new"}));
        // The next item's link is a local file: the click opens nothing.
        static_cast<TAdMgmtModule*>(pAds.get())->Ads()[0]->ShowNext();
        // The catcher isn't cleared between the clicks, so a count still at 1 means that the
        // second click added nothing.
        Click(form.AdPicture);
        EXPECT_EQ(catcher.Urls.size(), 1u);
    }
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
}

#include "ShellWindowsTest.moc"
