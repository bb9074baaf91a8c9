// The main window's player panel, offscreen: what the application manager
// shows reaches the widgets, and the panel's buttons, track bars and lyric
// commands reach the manager and the playback module. Under Xvfb the main
// window is also saved as a picture for a person to look at.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSlider>
#include <QToolButton>
#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "quaverly/platform/TMediaPlatform.h"
#include "quaverly/platform/TQtBitmap.h"
#include "quaverly/platform/TQtPaintBox.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"
#include "quaverly/platform/TScriptedMediaPlayer.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/playback/TPlayerPanelWidget.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"
#include "support/TestTiming.h"

namespace {

// A scripted player and timers fired by hand, with Qt's bitmaps, so that the
// lyric is really drawn.
class TPanelPlatform : public TScriptedMediaPlatform {
public:
    // Only bitmap creation is overridden. The player and the timers stay those of the scripted
    // base, which the tests reach as Player() and Timers.
    std::unique_ptr<TBitmap> CreateBitmap() override { return std::make_unique<TQtBitmap>(); }
};

std::string Utf8(const QString& AText) {
    return AText.toStdString();
}

// Sends one left-button event straight to the widget, at AX across and half its height down.
// sendEvent returns after the widget has handled it, so the event can live on the stack.
void Press(QWidget* AWidget, QEvent::Type AType, int AX) {
    QPointF at(AX, AWidget->height() / 2.0);
    // The buttons argument holds the state after the event: left is still down for a press, and
    // nothing is down for a release.
    QMouseEvent event(AType, at, AWidget->mapToGlobal(at), Qt::LeftButton,
                      AType == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(AWidget, &event);
}

class PlayerPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qvtest::StartTestApplication("quaverly_player_panel_test");
    }
    // The scripted platform is assigned before InitializePlayer, so the player and timers come
    // from it, and the panel is set up once the player exists. The form is shown before any song
    // is added.
    void SetUp() override {
        m_Form.resize(1000, 680);
        m_pManager = std::make_unique<TAppManager>(7, "*.*", m_Home.path() + "/", m_Prompter,
                                                   m_Dispatcher, &m_Form);
        m_pManager->MediaPlatform = &m_Platform;
        ASSERT_TRUE(m_pManager->InitializePlayer(nullptr));
        m_pManager->SetupPlayerPanel();
        m_Form.show();
        // The temporary stream closes at the end of this statement, so the lyric file is complete
        // before a song refers to it. Its ti and ar values are the "Morning/Band" that the labels
        // must show, and the Chinese line is written as GBK.
        std::ofstream(m_Home / "a.lrc")
            << "[ti:Morning]\n[ar:Band]\n[00:00.00]first line la la\n"
            << "[00:05.00]" << kitholm::Utf8ToGbk("第二行 second line") << "\n";
        // Neither mp3 is written to disk; the scripted player gets by without them. The second
        // song has "nolyric" where the first has a lyric path.
        ASSERT_TRUE(Module().AddSongToPlayList(m_pManager->CurrentPlayListId(), TMIKey{},
                                               m_Home / "a.mp3", m_Home / "a.lrc", false));
        ASSERT_TRUE(Module().AddSongToPlayList(m_pManager->CurrentPlayListId(), TMIKey{},
                                               m_Home / "b.mp3", "nolyric", false));
        // Called by hand once the list has songs; the first test counts on Play being enabled by
        // then.
        m_pManager->UpdatePlayButtons();
    }
    // The manager holds the addresses of the form and the platform, so it goes before them.
    void TearDown() override { m_pManager.reset(); }
    TPlayerPanelWidget& Panel() { return *m_Form.PlayerPanel; }
    TPlayMgmtModule& Module() { return *m_pManager->PlayMgmtModule(); }
    // The timers are told apart by index alone: 0 drives playing and 1 the lyric. If the player
    // set them up in another order, both helpers would fire the wrong one.
    void TickPlay() { m_Platform.Timers[0]->Fire(); }
    void TickLyric() { m_Platform.Timers[1]->Fire(); }

    qvtest::TempDir m_Home;
    TQuaverlyDownloadMainFrm m_Form;
    TQueuedDispatcher m_Dispatcher;
    TScriptedPrompter m_Prompter{IDOK};
    TPanelPlatform m_Platform;
    std::unique_ptr<TAppManager> m_pManager;
};

}  // namespace

TEST_F(PlayerPanelTest, ButtonsLabelsAndTrackBarsFollowThePlayer) {
    TPlayerPanelWidget& panel = Panel();
    // isVisibleTo asks whether the widget would show if the form did, so the answer does not
    // depend on the window really being on a screen.
    EXPECT_FALSE(panel.PlayerHintPanel->isVisibleTo(&m_Form));
    EXPECT_EQ(panel.tkbVolumeCtl->value(), 50);
    EXPECT_TRUE(panel.dxBarLargeButtonPlay->isVisibleTo(&m_Form));
    EXPECT_TRUE(panel.dxBarLargeButtonPlay->isEnabled());
    EXPECT_FALSE(panel.dxBarLargeButtonPref->isEnabled());

    panel.dxBarLargeButtonPlay->click();
    ASSERT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_FALSE(panel.dxBarLargeButtonPlay->isVisibleTo(&m_Form));
    EXPECT_TRUE(panel.dxBarLargeButtonStop->isVisibleTo(&m_Form));
    EXPECT_TRUE(panel.dxBarLargeButtonNext->isEnabled());
    EXPECT_EQ(Utf8(panel.lbCurplaySongInfo->text()), "Morning/Band/*");
    EXPECT_EQ(Utf8(panel.lbCurplaySongInfo->toolTip()), "正在播放: Morning/Band/*");
    EXPECT_EQ(Utf8(m_Form.windowTitle()),
              kitholm::GbkToUtf8(m_pManager->WindowTitle()) + " [当前播放: Morning/Band/*]");

    // Both values are in seconds: the bar takes 185 and 62 as they are, and the label turns them
    // into 03:05 and 01:02.
    m_Platform.Player()->Length = 185;
    m_Platform.Player()->Position = 62;
    TickPlay();
    EXPECT_EQ(panel.tkbarPlayerProgress->maximum(), 185);
    EXPECT_EQ(panel.tkbarPlayerProgress->value(), 62);
    EXPECT_EQ(Utf8(panel.lbCurPlayTimeInfo->text()), "时间：01:02/03:05");

    // Held, the bar stays where the user puts it; let go, the song seeks there.
    Press(panel.tkbarPlayerProgress, QEvent::MouseButtonPress, 5);
    // The user drags to 100 while the player reports 70. A tick that ignored the held button would
    // pull the bar back to 70.
    panel.tkbarPlayerProgress->setValue(100);
    m_Platform.Player()->Position = 70;
    TickPlay();
    EXPECT_EQ(panel.tkbarPlayerProgress->value(), 100);
    Press(panel.tkbarPlayerProgress, QEvent::MouseButtonRelease, 5);
    // The seek may come only from the event loop, so events are run until the last player call
    // starts with "seek:"; rfind with position 0 is a prefix test.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        QCoreApplication::processEvents();
        return m_Platform.Player()->Calls.back().rfind("seek:", 0) == 0;
    }));
    // Compared with the bar's own value instead of a fixed 100, so the check holds wherever the
    // mouse events left the handle.
    EXPECT_EQ(m_Platform.Player()->Calls.back(),
              "seek:" + std::to_string(panel.tkbarPlayerProgress->value()));

    panel.tkbVolumeCtl->setValue(30);
    EXPECT_EQ(m_Platform.Player()->Volume(), 30);
    // The names run against the effect: clicking the Enable button mutes the player and brings up
    // the Disable button, whose click gives the sound back.
    panel.spSkinButtonVoiceEnable->click();
    EXPECT_TRUE(m_Platform.Player()->Muted);
    EXPECT_TRUE(panel.spSkinButtonVoiceDisable->isVisibleTo(&m_Form));
    EXPECT_FALSE(panel.spSkinButtonVoiceEnable->isVisibleTo(&m_Form));
    panel.spSkinButtonVoiceDisable->click();
    EXPECT_FALSE(m_Platform.Player()->Muted);

    // The Stop button only pauses: the state becomes psPaused and Play takes its place again.
    panel.dxBarLargeButtonStop->click();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPaused);
    EXPECT_TRUE(panel.dxBarLargeButtonPlay->isVisibleTo(&m_Form));
    // Next is carried out as a seek to the end of the current song, whose Length is still 185.
    panel.dxBarLargeButtonNext->click();
    EXPECT_EQ(m_Platform.Player()->Calls.back(), "seek:185");
}

TEST_F(PlayerPanelTest, LyricCommandsMoveTheLyricAndWriteItBack) {
    Panel().cxButton1->click();  // nothing plays yet: no lyric to move
    EXPECT_EQ(Module().Lyric().Offset, 0);
    Panel().dxBarLargeButtonPlay->click();
    // One click of cxButton2 moves the offset from 0 to 3000. The two cxButton1 clicks and the N41
    // menu command then bring it to 1000 together.
    Panel().cxButton2->click();
    EXPECT_EQ(Module().Lyric().Offset, 3000);
    Panel().cxButton1->click();
    Panel().cxButton1->click();
    // The action is found by its object name. Should none match, nothing is triggered and the loop
    // itself reports nothing.
    for (QAction* p : Panel().LyricMenu->actions())
        if (p->objectName() == "N41") p->trigger();
    EXPECT_EQ(Module().Lyric().Offset, 1000);
    std::ifstream in(m_Home / "a.lrc");
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[offset:1000]"), std::string::npos);

    // The lyric frame follows the paint box's size.
    m_Form.resize(1400, 700);
    // A window system may carry out the resize later, so events run until the form has its new
    // width.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        QCoreApplication::processEvents();
        return m_Form.width() == 1400;
    }));
    m_Platform.Player()->Length = 60;
    m_Platform.Player()->Position = 7;
    // The frame is drawn on a lyric tick, so one is fired after the resize; a frame kept from
    // before would still have the old size.
    TickLyric();
    EXPECT_EQ(Panel().PaintBox1->Frame().size(), Panel().PaintBox1->size());
    EXPECT_GT(Panel().PaintBox1->width(), 400);
}

TEST_F(PlayerPanelTest, MainWindowScreenshot) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "the picture is taken under Xvfb";
    Panel().dxBarLargeButtonPlay->click();
    m_Platform.Player()->Length = 185;
    m_Platform.Player()->Position = 5;
    TickPlay();
    // Ticks fired by hand stand in for the running timer, so that a lyric frame exists before the
    // picture is taken.
    for (int i = 0; i < 8; ++i) TickLyric();
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        QCoreApplication::processEvents();
        return m_Form.isVisible() && !Panel().PaintBox1->Frame().isNull();
    }));
    QCoreApplication::processEvents();
    std::filesystem::create_directories(QV_ARTIFACTS_DIR);
    const QString file = QStringLiteral(QV_ARTIFACTS_DIR "/main-window-player.png");
    // grab renders the form into a pixmap, and save returns false if the file can't be written, so
    // the folder is created first.
    ASSERT_TRUE(m_Form.grab().save(file));
    EXPECT_GT(std::filesystem::file_size(file.toStdString()), 1000u);
}
