// The main window's commands, the options dialog and the pinyin popup,
// offscreen with the scripted prompter; the manager runs on the real engines
// of the run layout. Pictures under Xvfb go to test-artifacts/.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/OutsidePlayers.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TOptionsFrm.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "support/CMusicSite.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"
#include "support/TestTiming.h"

// Fontconfig keeps its caches to the end of the process, and under Xvfb
// Qt's window-system link keeps a D-Bus buffer of its own as well.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

std::string Gbk(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

std::string Artifact(const std::string& AName) {
    std::filesystem::create_directories(QV_ARTIFACTS_DIR);
    return std::string(QV_ARTIFACTS_DIR) + "/" + AName;
}

class MainWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qvtest::StartTestApplication("quaverly_main_window_test"); }

    // Values of a dialog that passes every check.
    static TOptionsValues GoodValues() {
        TOptionsValues v;
        v.Folders = {"/music/a", "/music/b", "/music/c"};
        v.Folder = "/music/a";
        v.MusicFileNameRule = 2;
        v.StoreBySinger = true;
        v.MaxProcessMITasks = 3;
        v.SplitMaxBlockNum = 5;
        v.ConnectTimeOut = 60;
        v.RetryTimes = 3;
        v.UserProxy = true;
        v.ProxyServerIP = "127.0.0.1";
        v.ProxyPort = "8080";
        v.RuleNames = {Gbk("高质量的MP3文件")};
        return v;
    }
    qvtest::TempDir m_Home;
    TScriptedPrompter m_Prompter{IDOK};
};

void Write(const std::string& APath, const std::string& AText) {
    std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary) << AText;
}

}  // namespace

TEST_F(MainWindowTest, OptionsRefuseBadInputWithItsMessageAndFocus) {
    TOptionsFrm dialog(m_Prompter);
    struct {
        const char* Folder;
        const char* Server;
        const char* Port;
        const char* Message;  // null: accepted
        const char* Focus;
    } cases[] = {
        {"  ", "127.0.0.1", "8080", "音乐库存储目录不能为空，请指定一个目录!", "RzComboBoxDir"},
        {"/music/a", " ", "8080", "代理服务器的IP地址不可为空", "RzEditServerIP"},
        {"/music/a", "127.0.0.1", "abc", "代理服务器的端口地址必须为小于65535的整数", "RzEditPort"},
        {"/music/a", "127.0.0.1", "-1", "代理服务器的端口地址必须为小于65535的整数", "RzEditPort"},
        {"/music/a", "127.0.0.1", "0", "代理服务器的端口地址必须为小于65535的整数", "RzEditPort"},
        {"/music/a", "127.0.0.1", "65536", "代理服务器的端口地址必须为小于65535的整数", "RzEditPort"},
        {"/music/a", "127.0.0.1", "65535", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        TScriptedPrompter prompter;
        TOptionsFrm form(prompter);
        form.SetValues(GoodValues());
        form.RzComboBoxDir->setEditText(QString::fromUtf8(c.Folder));
        form.RzEditServerIP->setText(QString::fromUtf8(c.Server));
        form.RzEditPort->setText(QString::fromUtf8(c.Port));
        EXPECT_EQ(form.ValidateInput(), c.Message == nullptr) << c.Port;
        auto prompts = prompter.Prompts();
        if (c.Message == nullptr) {
            EXPECT_TRUE(prompts.empty());
            continue;
        }
        ASSERT_EQ(prompts.size(), 1u) << c.Port;
        EXPECT_EQ(prompts[0].Text, Gbk(c.Message));
        EXPECT_EQ(prompts[0].Caption, Gbk("友情提示"));
        ASSERT_NE(form.focusWidget(), nullptr);
        EXPECT_EQ(form.focusWidget()->objectName().toStdString(), c.Focus) << c.Port;
        EXPECT_TRUE(form.isEnabled());
    }
    // Without the custom proxy its fields are not looked at.
    TScriptedPrompter prompter;
    TOptionsFrm form(prompter);
    form.SetValues(GoodValues());
    form.RzCheckBoxUseProxy->setChecked(false);
    form.RzEditPort->setText("abc");
    EXPECT_TRUE(form.ValidateInput());
    // An outside player needs a name.
    form.RzCheckBoxPlay->setChecked(true);
    form.RzComboBoxPlayer->setEditText(QString());
    EXPECT_FALSE(form.ValidateInput());
    EXPECT_EQ(prompter.Prompts().back().Text, Gbk("请选择外部播放器!"));
}

TEST_F(MainWindowTest, OptionsRuleGroupAndFileNameRules) {
    TOptionsFrm form(m_Prompter);
    TOptionsValues values = GoodValues();
    values.RuleNames.clear();
    form.SetValues(values);
    ASSERT_EQ(form.RzListBoxSysRules->count(), 15);
    EXPECT_EQ(form.RzListBoxSysRules->item(0)->text(), QStringLiteral("高质量的MP3文件"));
    // The same rule twice is one entry; ten fill the group and an eleventh is refused.
    form.RzListBoxSysRules->setCurrentRow(0);
    form.RzButtonAddToGrp->click();
    form.RzButtonAddToGrp->click();
    EXPECT_EQ(form.RzListBoxRuleGrpDef->count(), 1);
    EXPECT_TRUE(m_Prompter.Prompts().empty());
    for (int i = 1; i < 11; ++i) {
        form.RzListBoxSysRules->setCurrentRow(i);
        form.RzButtonAddToGrp->click();
    }
    EXPECT_EQ(form.RzListBoxRuleGrpDef->count(), 10);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("提示"));
    EXPECT_EQ(form.RzListBoxRuleGrpDef->item(9)->text(), form.RzListBoxSysRules->item(9)->text());
    // Priorities move one place and stay selected, never past either end.
    form.RzListBoxRuleGrpDef->setCurrentRow(0);
    form.RzButtonRuleUpgrade->click();
    EXPECT_EQ(form.RzListBoxRuleGrpDef->currentRow(), 0);
    form.RzButtonRuleDegrade->click();
    EXPECT_EQ(form.RzListBoxRuleGrpDef->currentRow(), 1);
    EXPECT_EQ(form.RzListBoxRuleGrpDef->item(1)->text(), QStringLiteral("高质量的MP3文件"));
    form.RzButtonRemoveFromGrp->click();
    EXPECT_EQ(form.RzListBoxRuleGrpDef->count(), 9);
    EXPECT_TRUE(form.RzListBoxRuleGrpDef->findItems(QStringLiteral("高质量的MP3文件"), Qt::MatchExactly).isEmpty());

    // "仅歌曲名" needs a folder per singer: unchecking that switches the rule with a word.
    ASSERT_TRUE(form.RzRadioButtonOnlyMusic->isChecked());
    form.ckStoreBySinger->click();
    EXPECT_FALSE(form.RzRadioButtonOnlyMusic->isEnabled());
    EXPECT_TRUE(form.RzRadioButtonMusicSinger->isChecked());
    EXPECT_EQ(form.Values().MusicFileNameRule, 1);
    EXPECT_EQ(m_Prompter.Prompts().back().Text,
              Gbk("为了防止在一个目录下出现同名歌曲，需要指定文件名格式同时包含歌手名和歌曲名"));
    form.ckStoreBySinger->click();
    EXPECT_TRUE(form.RzRadioButtonOnlyMusic->isEnabled());

    // The proxy boxes exclude each other.
    form.RzCheckBoxUseIEProxy->click();
    EXPECT_FALSE(form.RzCheckBoxUseProxy->isChecked());
    form.RzCheckBoxUseProxy->click();
    EXPECT_FALSE(form.RzCheckBoxUseIEProxy->isChecked());
}

TEST_F(MainWindowTest, OutsidePlayersComeFromDesktopEntriesWithTheirProgramOnThePath) {
    const std::string sApps = m_Home / "apps";
    const std::string sUserApps = m_Home / "user-apps";
    const std::string sBin = m_Home / "bin";
    Write(sBin + "/tunes", "#!/bin/sh\n");
    ::chmod((sBin + "/tunes").c_str(), 0755);
    Write(sBin + "/notexec", "x");
    Write(sApps + "/a-tunes.desktop",
          "[Desktop Entry]\nType=Application\nName=Tunes\nName[zh_CN]=好声音\nExec=tunes %U\n"
          "MimeType=audio/flac;audio/mpeg;\n");
    Write(sApps + "/b-gone.desktop",
          "[Desktop Entry]\nType=Application\nName=Gone\nExec=gone-player %f\nMimeType=audio/mpeg;\n");
    Write(sApps + "/c-video.desktop",
          "[Desktop Entry]\nType=Application\nName=Video\nExec=tunes\nMimeType=video/mp4;\n");
    Write(sApps + "/d-lists.desktop",
          "[Desktop Entry]\nType=Application\nName=Lists\nExec=\"" + sBin + "/tunes\" --enqueue\n"
          "MimeType=audio/x-mpegurl;\n");
    Write(sApps + "/e-hidden.desktop",
          "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\nExec=tunes\nMimeType=audio/mpeg;\n");
    Write(sApps + "/f-notexec.desktop",
          "[Desktop Entry]\nType=Application\nName=NotExec\nExec=notexec\nMimeType=audio/mpeg;\n");
    // The user's entry of the same file name hides the system's.
    Write(sUserApps + "/d-lists.desktop", "[Desktop Entry]\nType=Application\nName=Lists\nHidden=true\n");

    std::vector<TOutsidePlayer> players = FindOutsidePlayers({sApps}, "/nonexistent:" + sBin);
    ASSERT_EQ(players.size(), 2u);
    EXPECT_EQ(players[0].Name, Gbk("好声音"));
    EXPECT_EQ(players[0].Path, sBin + "/tunes");
    EXPECT_EQ(players[1].Name, "Lists");
    EXPECT_EQ(FindOutsidePlayers({sUserApps, sApps}, sBin).size(), 1u);

    // The dialog shows a known player by name and hands back its path.
    TAppCfg cfg(7, m_Home.path() + "/", nullptr);
    cfg.UseOtherPlayer = true;
    cfg.OtherPlayerPath = sBin + "/tunes";
    TOptionsFrm form(m_Prompter);
    form.PlayerFolders = {sApps};
    form.PlayerSearchPath = sBin;
    form.SetValues(GoodValues());
    form.FormShow(cfg);
    EXPECT_EQ(form.RzComboBoxPlayer->count(), 2);
    EXPECT_EQ(form.RzComboBoxPlayer->currentText(), QStringLiteral("好声音"));
    EXPECT_TRUE(form.RzBitBtnSelectPlayer->isEnabled());
    form.RzComboBoxPlayer->setCurrentIndex(1);
    form.ckExitHint->setChecked(false);
    form.RzBitBtnOkClick();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(cfg.OtherPlayerPath, sBin + "/tunes");
    EXPECT_FALSE(cfg.ExitHint);
    // Off: the player controls are disabled.
    form.RzCheckBoxPlay->click();
    EXPECT_FALSE(form.RzComboBoxPlayer->isEnabled());
}

namespace {

// Records the usage reports.
class TRecordingReport : public TPlayReportSink {
public:
    void ReportPlayInfo(const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override {}
    void ReportOptionInfo(const std::string& AClientId, const std::string& AStart, const std::string& AEnd) override {
        Options.push_back({AClientId, AStart, AEnd});
    }
    std::vector<std::vector<std::string>> Options;
};

// A running manager on the real engines with the main window as its form.
class RunningMainWindowTest : public MainWindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        std::filesystem::create_directories(m_Home / "cfg");
        std::ofstream(m_Home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackPort() << "\r\n" << m_sExtraCfg;
        std::ofstream(m_Home / "cfg/CMConfig.ini") << "[Category]\r\n";
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "cfg/navigate_quaverly.dat",
                                              "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n"));
        ASSERT_TRUE(m_Server.Start());
        m_pSite = std::make_unique<qvtest::CMusicSite>(m_Server);
        std::filesystem::create_directories(m_Home / "Parser");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "Parser/music.psr", m_pSite->Rules()));
        char sz[4096];
        if (::getcwd(sz, sizeof sz) != nullptr) m_sOldDir = sz;
        m_pForm = std::make_unique<TQuaverlyDownloadMainFrm>();
        m_pManager = std::make_unique<TAppManager>(7, "*.*", m_Home.path() + "/", m_Prompter, m_Dispatcher,
                                                   m_pForm.get());
        m_pManager->LibraryFolder = QV_PROGRAM_DIR;
        m_pManager->SerialSource = [] { return std::string("ABC123"); };
        m_pManager->DesktopFolder = m_Home / "Desktop";
        m_pManager->PlayReport = &m_Report;
        AppManager = m_pManager.get();
        ASSERT_EQ(m_pManager->Initialize(), 0);
        ASSERT_EQ(m_pManager->Start(), 0);
        m_pForm->show();
    }
    void TearDown() override {
        if (m_pManager) {
            m_pForm->hide();
            m_pManager->Stop();
            m_pManager->Finalize();
        }
        AppManager = nullptr;
        m_pManager.reset();
        m_pForm.reset();
        if (!m_sOldDir.empty()) EXPECT_EQ(::chdir(m_sOldDir.c_str()), 0);
        m_Server.Stop();
    }
    // Runs AStep on the modal dialog that ATrigger opens.
    template <typename TDialog>
    void WithModal(const std::function<void()>& ATrigger, const std::function<void(TDialog&)>& AStep) {
        bool bSeen = false;
        QTimer::singleShot(0, [&] {
            auto* p = qobject_cast<TDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(p, nullptr);
            bSeen = true;
            AStep(*p);
        });
        ATrigger();
        EXPECT_TRUE(bSeen);
    }

    std::string m_sExtraCfg;
    std::string m_sOldDir;
    qvtest::CScriptedHttpServer m_Server;
    std::unique_ptr<qvtest::CMusicSite> m_pSite;
    TQueuedDispatcher m_Dispatcher;
    TRecordingReport m_Report;
    std::unique_ptr<TQuaverlyDownloadMainFrm> m_pForm;
    std::unique_ptr<TAppManager> m_pManager;
};

}  // namespace

TEST_F(RunningMainWindowTest, OptionsApplyOnOkOnlyAndReachTheRunningManagers) {
    TAppCfg& cfg = *m_pManager->AppCfg();
    cfg.SysMIAttachedFilePath = {"/music/a", "/music/b", "/music/c"};
    cfg.MIMusicRules = {Gbk("高质量的MP3文件")};
    cfg.RuleChanged = false;
    cfg.MaxProcessMITasks = 3;
    cfg.DeleteHint = true;
    std::filesystem::create_directories(m_Home / "Desktop");
    std::filesystem::create_symlink("/music/a", m_Home / "Desktop/音乐库");
    QAction* pOptions = m_pForm->findChild<QAction*>("dxBarLargeButtonOptions");
    QAction* pOptimize = m_pForm->findChild<QAction*>("dxBarLargeButtonOptimize");

    // Cancel applies nothing, not even the prompts.
    WithModal<TOptionsFrm>([&] { pOptions->trigger(); },
                           [](TOptionsFrm& AForm) {
                               EXPECT_EQ(AForm.RzPageControlOption->currentIndex(), 0);
                               EXPECT_EQ(AForm.RzComboBoxDir->count(), 3);
                               EXPECT_EQ(AForm.RzComboBoxDir->currentText(), QStringLiteral("/music/a"));
                               AForm.RzSpinnerCurrencyTask->setValue(9);
                               AForm.ckDeleteHint->setChecked(false);
                               AForm.RzBitBtnCancel->click();
                           });
    EXPECT_EQ(cfg.MaxProcessMITasks, 3);
    EXPECT_TRUE(cfg.DeleteHint);
    EXPECT_FALSE(cfg.RuleChanged);
    EXPECT_TRUE(m_Report.Options.empty());
    EXPECT_EQ(m_pForm->findChild<TOptionsFrm*>(), nullptr);

    // OK with the third folder chosen and the rule group as it was.
    WithModal<TOptionsFrm>([&] { pOptimize->trigger(); },
                           [](TOptionsFrm& AForm) {
                               EXPECT_EQ(AForm.RzPageControlOption->currentIndex(), 1);
                               AForm.RzComboBoxDir->setEditText(QStringLiteral("/music/c"));
                               AForm.RzSpinnerCurrencyTask->setValue(7);
                               AForm.ckDeleteHint->setChecked(false);
                               AForm.RzBitBtnOk->click();
                           });
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], "/music/c");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[1], "/music/b");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[2], "/music/a");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[3], "");
    EXPECT_EQ(std::filesystem::read_symlink(m_Home / "Desktop/音乐库").string(), "/music/c");
    EXPECT_EQ(cfg.MaxProcessMITasks, 7);
    EXPECT_EQ(m_pManager->MITaskManager()->MaxRunningTaskCount(), 7);
    EXPECT_FALSE(cfg.DeleteHint);
    EXPECT_TRUE(cfg.RuleChanged);
    EXPECT_EQ(cfg.MIMusicRules, std::vector<std::string>{Gbk("高质量的MP3文件")});
    ASSERT_EQ(m_Report.Options.size(), 1u);
    EXPECT_EQ(m_Report.Options[0][0], cfg.ClientId());
    EXPECT_EQ(m_Report.Options[0][1].size(), 14u);
    EXPECT_LE(m_Report.Options[0][1], m_Report.Options[0][2]);

    // A new folder goes to the top; a custom proxy with its port reaches the downloads.
    WithModal<TOptionsFrm>([&] { pOptions->trigger(); },
                           [](TOptionsFrm& AForm) {
                               AForm.RzComboBoxDir->setEditText(QStringLiteral("/music/新"));
                               AForm.RzCheckBoxUseProxy->click();
                               AForm.RzEditServerIP->setText("10.0.0.1");
                               AForm.RzEditPort->setText("3128");
                               AForm.RzListBoxRuleGrpDef->clear();
                               AForm.RzBitBtnOk->click();
                           });
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], Gbk("/music/新"));
    EXPECT_EQ(cfg.SysMIAttachedFilePath[1], "/music/c");
    EXPECT_TRUE(cfg.MITaskDownloadCfg.ProxyConfig.UserProxy);
    EXPECT_FALSE(cfg.MITaskDownloadCfg.ProxyConfig.UserIEProxy);
    EXPECT_EQ(cfg.MITaskDownloadCfg.ProxyConfig.ProxyPort, 3128);
    EXPECT_EQ(m_pManager->MITaskManager()->DownloadCfg.ProxyConfig.ProxyServerIP, "10.0.0.1");
    EXPECT_TRUE(cfg.MIMusicRules.empty());
}

TEST_F(MainWindowTest, OptionsDialogScreenshot) {
    TOptionsFrm form(m_Prompter);
    TOptionsValues values = GoodValues();
    values.Folders = {Gbk("/home/user/Quaverly乐库"), "/music/b"};
    values.Folder = values.Folders[0];
    values.RuleNames = {Gbk("高质量的MP3文件"), Gbk("任意质量MP3文件")};
    form.SetValues(values);
    form.resize(560, 520);
    form.show();
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return form.isVisible();
    }));
    EXPECT_TRUE(form.grab().save(QString::fromStdString(Artifact("options-general.png"))));
    form.RzPageControlOption->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString(Artifact("options-rules.png"))));
}
