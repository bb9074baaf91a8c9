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
#include <QKeyEvent>
#include <QInputMethodEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/navigation/TNotifyTreeView.h"
#include "quaverly/navigation/TPYFastSearchManager.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/OutsidePlayers.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/shell/TListCellPainter.h"
#include "quaverly/shell/TOptionsFrm.h"
#include "quaverly/playback/TPlayerPanelWidget.h"
#include "quaverly/shell/TPYFastSearchForm.h"
#include "support/ModelCheck.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "CKRSTestPeer.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "support/BodyPattern.h"
#include "support/CMusicSite.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"
#include "support/TestTiming.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Creates the folder on each call, because saving a picture does not make missing folders and any
// picture test may run alone. An existing folder is no error.
std::string Artifact(const std::string& AName) {
    std::filesystem::create_directories(QV_ARTIFACTS_DIR);
    return std::string(QV_ARTIFACTS_DIR) + "/" + AName;
}

class MainWindowTest : public ::testing::Test {
protected:
    // Qt widgets need an application object before the first one is built, so it is started once
    // per suite. Each derived fixture is a suite of its own and inherits this, so one process
    // running them all makes the call several times.
    static void SetUpTestSuite() { qvtest::StartTestApplication("quaverly_main_window_test"); }

    // Values of a dialog that passes every check.
    static TOptionsValues GoodValues() {
        // A test changes one field of these values and knows that any complaint comes from that
        // field.
        TOptionsValues v;
        v.Folders = {"/music/a", "/music/b", "/music/c"};
        v.Folder = "/music/a";
        // Rule 2, the song name alone, is allowed only with a folder per singer, so it depends on
        // StoreBySinger being true on the next line.
        v.MusicFileNameRule = 2;
        v.StoreBySinger = true;
        v.MaxProcessMITasks = 3;
        v.SplitMaxBlockNum = 5;
        v.ConnectTimeOut = 60;
        v.RetryTimes = 3;
        // With the custom proxy on, the address and the port are both checked; with it off, a bad
        // port would go unnoticed.
        v.UserProxy = true;
        v.ProxyServerIP = "127.0.0.1";
        // The port is text, as in the edit field, so tests can also put in words and signs.
        v.ProxyPort = "8080";
        v.RuleNames = {Gbk("高质量的MP3文件")};
        return v;
    }
    // Members of this base are destroyed after those of derived fixtures, so the home folder and
    // the prompter are still there when a derived fixture's manager and form go away.
    qvtest::TempDir m_Home;
    TScriptedPrompter m_Prompter{IDOK};
};

void Write(const std::string& APath, const std::string& AText) {
    // The parent folder comes first, since an ofstream opened in a missing folder only fails
    // silently. The temporary stream on the next line is closed at the end of its statement, so
    // the text is on the disk when Write returns.
    std::filesystem::create_directories(std::filesystem::path(APath).parent_path());
    std::ofstream(APath, std::ios::binary) << AText;
}

}  // namespace

TEST_F(MainWindowTest, OptionsRefuseBadInputWithItsMessageAndFocus) {
    TOptionsFrm dialog(m_Prompter);
    // Each row spoils at most one field of GoodValues. The ports probe the edges of the range: 0
    // and 65536 are refused while 65535 is accepted, so the upper bound is inclusive.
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
        // A new prompter and a new form for each row, so that prompts[0] belongs to this row and
        // the focus is not left over from the row before.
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
        // The form is never shown. For such a window focusWidget() gives the child that last asked
        // for the focus, so the check works without a real keyboard focus.
        ASSERT_NE(form.focusWidget(), nullptr);
        EXPECT_EQ(form.focusWidget()->objectName().toStdString(), c.Focus) << c.Port;
        EXPECT_TRUE(form.isEnabled());
    }
    // Without the custom proxy its fields are not looked at.
    TScriptedPrompter prompter;
    TOptionsFrm form(prompter);
    form.SetValues(GoodValues());
    form.RzCheckBoxUseProxy->setChecked(false);
    // This is the port text that the table above sees refused while the custom proxy is on.
    form.RzEditPort->setText("abc");
    EXPECT_TRUE(form.ValidateInput());
    // An outside player needs a name.
    form.RzCheckBoxPlay->setChecked(true);
    // The custom proxy is still off, so its bad port stays ignored and the missing player name is
    // the only thing left to complain about.
    form.RzComboBoxPlayer->setEditText(QString());
    EXPECT_FALSE(form.ValidateInput());
    EXPECT_EQ(prompter.Prompts().back().Text, Gbk("请选择外部播放器!"));
}

TEST_F(MainWindowTest, OptionsRuleGroupAndFileNameRules) {
    TOptionsFrm form(m_Prompter);
    TOptionsValues values = GoodValues();
    // The group starts empty, so the counts below are exactly what the clicks put in.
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
    // Row 0 is already in the group. Rows 1 to 9 bring it from one entry to ten, and row 10 is the
    // one refused, which gives the single prompt checked below.
    for (int i = 1; i < 11; ++i) {
        form.RzListBoxSysRules->setCurrentRow(i);
        form.RzButtonAddToGrp->click();
    }
    EXPECT_EQ(form.RzListBoxRuleGrpDef->count(), 10);
    ASSERT_EQ(m_Prompter.Prompts().size(), 1u);
    EXPECT_EQ(m_Prompter.Prompts()[0].Caption, Gbk("提示"));
    // Entry 9 of the group is system rule 9, so rules are appended in the order they were added.
    EXPECT_EQ(form.RzListBoxRuleGrpDef->item(9)->text(), form.RzListBoxSysRules->item(9)->text());
    // Priorities move one place and stay selected, never past either end.
    form.RzListBoxRuleGrpDef->setCurrentRow(0);
    // The first entry has nowhere to go up, so the selection stays at 0; the step down then swaps
    // it to place 1 and the selection follows it.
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
    // click() also emits clicked, as a person's click does, while setChecked would only emit
    // toggled. The file name rule goes from 2 to 1 as a result.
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
    // Write leaves a plain file without the execute bit. This one gets it from the chmod below;
    // "notexec" stays without, which is what keeps entry f out of the list.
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

    // Six entries give two players. Entry b names a missing program, c has no audio type, e is not
    // to be displayed and f is not executable. The missing first folder of the search path is
    // passed over.
    std::vector<TOutsidePlayer> players = FindOutsidePlayers({sApps}, "/nonexistent:" + sBin);
    ASSERT_EQ(players.size(), 2u);
    // The Chinese name wins over the plain Name. The order is that of the file names, a before d:
    // ordered by the bytes of the names, "Lists" would come first.
    EXPECT_EQ(players[0].Name, Gbk("好声音"));
    EXPECT_EQ(players[0].Path, sBin + "/tunes");
    // This entry gives its program as a quoted absolute path with an argument, and a playlist type
    // is enough to count as a player.
    EXPECT_EQ(players[1].Name, "Lists");
    // The earlier folder takes precedence. The user's d-lists entry is marked hidden and masks the
    // system's, so only a-tunes is left.
    EXPECT_EQ(FindOutsidePlayers({sUserApps, sApps}, sBin).size(), 1u);

    // The dialog shows a known player by name and hands back its path.
    TAppCfg cfg(7, m_Home.path() + "/", nullptr);
    cfg.UseOtherPlayer = true;
    cfg.OtherPlayerPath = sBin + "/tunes";
    TOptionsFrm form(m_Prompter);
    // Both are set before the form is filled, so that its two players come from this test's
    // folders and not from the machine it runs on.
    form.PlayerFolders = {sApps};
    form.PlayerSearchPath = sBin;
    form.SetValues(GoodValues());
    form.FormShow(cfg);
    EXPECT_EQ(form.RzComboBoxPlayer->count(), 2);
    // The configuration holds a path only; the form finds the player running that program and
    // shows its name.
    EXPECT_EQ(form.RzComboBoxPlayer->currentText(), QStringLiteral("好声音"));
    EXPECT_TRUE(form.RzBitBtnSelectPlayer->isEnabled());
    // Entry 1, "Lists", runs the same program as entry 0. The path below is therefore the same as
    // before, and what the check proves is that a path and not the shown name is stored.
    form.RzComboBoxPlayer->setCurrentIndex(1);
    form.ckExitHint->setChecked(false);
    // The handler is called directly because the form is never shown; result() then tells how the
    // dialog ended.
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
    // Play reports are dropped, since no test here looks at them; the override is needed for the
    // class to be usable as a sink.
    void ReportPlayInfo(const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override {}
    void ReportOptionInfo(const std::string& AClientId, const std::string& AStart, const std::string& AEnd) override {
        Options.push_back({AClientId, AStart, AEnd});
    }
    // One entry per report, in order of arrival, each holding the client id, the start and the end
    // at places 0, 1 and 2.
    std::vector<std::vector<std::string>> Options;
};

// A running manager on the real engines with the main window as its form.
class RunningMainWindowTest : public MainWindowTest {
protected:
    // Writes the whole home first and starts the manager last, because the manager reads these
    // files as it starts. A derived fixture sets m_sExtraCfg and m_sNavigation before calling
    // this. A failed ASSERT here makes the framework skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        std::filesystem::create_directories(m_Home / "cfg");
        // The extra text follows directly on the keys of [Engine]. If it begins with plain keys
        // and not with a section name, those keys belong to [Engine] too; AutoRunMainWindowTest
        // relies on that. The ports are picked free at run time, so that runs side by side do not
        // meet.
        std::ofstream(m_Home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\n" << m_sExtraCfg;
        std::filesystem::copy_file(QV_CMCONFIG, m_Home / "cfg/CMConfig.ini");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "cfg/navigate_quaverly.dat", m_sNavigation));
        ASSERT_TRUE(m_Server.Start());
        // The site is built on the started server and then supplies its own parsing rules for the
        // file below, so the three steps keep this order.
        m_pSite = std::make_unique<qvtest::CMusicSite>(m_Server);
        std::filesystem::create_directories(m_Home / "Parser");
        ASSERT_TRUE(qvtest::WriteSiteRuleFile(m_Home / "Parser/music.psr", m_pSite->Rules()));
        char sz[4096];
        // Remembered before the manager starts, so that TearDown can put the process back whatever
        // folder it is left in. If getcwd fails the text stays empty and TearDown changes nothing.
        if (::getcwd(sz, sizeof sz) != nullptr) m_sOldDir = sz;
        StartManager();
    }
    // Kept apart from SetUp so that a test can stop the manager and start a new one over the same
    // home, as a person restarting the program would.
    void StartManager() {
        // The form comes first because the manager is given a plain pointer to it.
        m_pForm = std::make_unique<TQuaverlyDownloadMainFrm>();
        m_pManager = std::make_unique<TAppManager>(7, "*.*", m_Home.path() + "/", m_Prompter, m_Dispatcher,
                                                   m_pForm.get());
        // These are replaced between construction and Initialize, so that starting already uses
        // the test's folders, serial and report sink.
        m_pManager->LibraryFolder = QV_PROGRAM_DIR;
        m_pManager->SerialSource = [] { return std::string("ABC123"); };
        m_pManager->DesktopFolder = m_Home / "Desktop";
        m_pManager->PlayReport = &m_Report;
        // A result other than 0 leaves this function at once, so the window is shown only for a
        // manager that has both initialized and started.
        ASSERT_EQ(m_pManager->Initialize(), 0);
        ASSERT_EQ(m_pManager->Start(), 0);
        m_pForm->show();
    }
    // Undoes StartManager: the manager is stopped, finalized and destroyed before the form whose
    // pointer it holds. When nothing was started, or on a second call, the pointers are null and
    // nothing happens.
    void StopManager() {
        if (m_pManager) {
            m_pForm->hide();
            m_pManager->Stop();
            m_pManager->Finalize();
        }
        m_pManager.reset();
        m_pForm.reset();
    }
    // A downloaded song, its file on the disk (null when it cannot be made).
    TMetaInfo* AddFinishedSong(const std::string& AName, const std::string& ASinger, const std::string& AURL) {
        TMetaInfoDefine* pMusic = m_pManager->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
        TMIKey key{};
        // The key is computed from the values in this order, song and then singer. The same two
        // values are given again below as "Name=value" texts, so the key and the properties agree.
        if (!pMusic->CalcMIKeyFromValues({AName, ASinger}, key)) return nullptr;
        TMetaInfo* p = pMusic->CreateMetaInfoWithMIKey(key, {"SongName=" + AName, "SingerName=" + ASinger});
        if (p == nullptr) return nullptr;
        p->SetPropValue("SongDownloadURL", AURL);
        p->SetPropValue("FileFormat", "mp3");
        TMIAttachedFile* f = pMusic->CreateAttachedFile(p, "SongDownloadURL");
        if (f == nullptr) return nullptr;
        // No download runs, so the finished state is set by hand. The size of 3 matches the three
        // bytes "ID3" written to the file below; the two have to change together.
        f->State = 2;
        f->FileSize = 3;
        // The folder has to exist before the stream opens, and both paths go through NativePath to
        // become names the file system can open.
        std::filesystem::create_directories(kitholm::NativePath(f->LocalDir));
        std::ofstream(kitholm::NativePath(f->GetLocalFileName())) << "ID3";
        // The song stays registered with the store, so the caller does not delete it and must not
        // use the pointer after StopManager.
        return p;
    }
    void TearDown() override {
        // The manager stops while the server still answers, so no engine loses its peer halfway.
        // The working folder goes back before the home folder is destroyed with the fixture.
        StopManager();
        if (!m_sOldDir.empty()) {
            EXPECT_EQ(::chdir(m_sOldDir.c_str()), 0);
        }
        m_Server.Stop();
    }
    // Runs AStep on the modal dialog that ATrigger opens.
    template <typename TDialog>
    void WithModal(const std::function<void()>& ATrigger, const std::function<void(TDialog&)>& AStep) {
        // ATrigger does not return while the dialog runs its own event loop. The zero timer fires
        // inside that loop, when the dialog is the active modal widget. AStep has to close the
        // dialog, or ATrigger never comes back; bSeen proves that the step really ran.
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

    // Gives the pages test its blog address. A derived fixture that assigns its own text replaces
    // this one whole, and the address with it.
    std::string m_sExtraCfg = "[Links]\r\nBlogURL=https://blog.example/\r\n";
    std::string m_sNavigation = "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\n";
    std::string m_sOldDir;
    // Members are destroyed from the last to the first: the manager, the form, the report sink,
    // the dispatcher, the site and then the server. Each goes before what it uses, so keep this
    // order when adding one.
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
    // Cleared here, so that a true value later can only come from the dialog's OK.
    cfg.RuleChanged = false;
    cfg.MaxProcessMITasks = 3;
    cfg.DeleteHint = true;
    std::filesystem::create_directories(m_Home / "Desktop");
    // The link may point to a folder that does not exist. The later check reads the link's own
    // text without following it.
    std::filesystem::create_symlink("/music/a", m_Home / "Desktop/音乐库");
    QAction* pOptions = m_pForm->findChild<QAction*>("dxBarLargeButtonOptions");
    QAction* pOptimize = m_pForm->findChild<QAction*>("dxBarLargeButtonOptimize");

    // Cancel applies nothing, not even the prompts.
    WithModal<TOptionsFrm>([&] { pOptions->trigger(); },
                           [](TOptionsFrm& AForm) {
                               // The Options button opens the first page, while the Optimize
                               // button below opens the second.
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
    // The closed dialog is gone and not just hidden; otherwise a form would pile up under the main
    // window with each opening.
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
    // Choosing the third folder swaps it with the first: a, b, c becomes c, b, a. Moving it to the
    // front would have given c, a, b.
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], "/music/c");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[1], "/music/b");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[2], "/music/a");
    EXPECT_EQ(cfg.SysMIAttachedFilePath[3], "");
    EXPECT_EQ(std::filesystem::read_symlink(m_Home / "Desktop/音乐库").string(), "/music/c");
    EXPECT_EQ(cfg.MaxProcessMITasks, 7);
    // The value is read from the running manager, since storing it in the configuration alone
    // would change nothing until a restart.
    EXPECT_EQ(m_pManager->MITaskManager()->MaxRunningTaskCount(), 7);
    EXPECT_FALSE(cfg.DeleteHint);
    // OK raises this flag although the rule group has the same content as before.
    EXPECT_TRUE(cfg.RuleChanged);
    EXPECT_EQ(cfg.MIMusicRules, std::vector<std::string>{Gbk("高质量的MP3文件")});
    // One report after a Cancel and an OK: only the accepted dialog is reported.
    ASSERT_EQ(m_Report.Options.size(), 1u);
    EXPECT_EQ(m_Report.Options[0][0], cfg.ClientId());
    EXPECT_EQ(m_Report.Options[0][1].size(), 14u);
    // The end may equal the start, because the test closes the dialog at once.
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
    // A folder not yet in the list is put in front and the others move down, unlike the swap
    // above. The dialog works in Unicode and the configuration keeps the GBK bytes.
    EXPECT_EQ(cfg.SysMIAttachedFilePath[0], Gbk("/music/新"));
    EXPECT_EQ(cfg.SysMIAttachedFilePath[1], "/music/c");
    EXPECT_TRUE(cfg.MITaskDownloadCfg.ProxyConfig.UserProxy);
    EXPECT_FALSE(cfg.MITaskDownloadCfg.ProxyConfig.UserIEProxy);
    EXPECT_EQ(cfg.MITaskDownloadCfg.ProxyConfig.ProxyPort, 3128);
    EXPECT_EQ(m_pManager->MITaskManager()->DownloadCfg.ProxyConfig.ProxyServerIP, "10.0.0.1");
    // An emptied group is accepted as it is and replaces the stored rules; no default rule is put
    // back.
    EXPECT_TRUE(cfg.MIMusicRules.empty());
}

TEST_F(MainWindowTest, OptionsDialogScreenshot) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "pictures under Xvfb only";
    TOptionsFrm form(m_Prompter);
    TOptionsValues values = GoodValues();
    values.Folders = {Gbk("/home/user/Quaverly乐库"), "/music/b"};
    values.Folder = values.Folders[0];
    values.RuleNames = {Gbk("高质量的MP3文件"), Gbk("任意质量MP3文件")};
    form.SetValues(values);
    form.resize(560, 520);
    form.show();
    // Events are processed between the checks, so that the window is laid out and painted before
    // the picture is taken.
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return form.isVisible();
    }));
    EXPECT_TRUE(form.grab().save(QString::fromStdString(Artifact("options-general.png"))));
    form.RzPageControlOption->setCurrentIndex(1);
    // Lets the page switch reach the screen layout; a grab straight after it could show the second
    // page unfinished.
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.grab().save(QString::fromStdString(Artifact("options-rules.png"))));
}

namespace {

// Sends a key press as the window system would, to AWidget.
void Press(QWidget* AWidget, int AKey, const QString& AText = {}, Qt::KeyboardModifiers AModifiers = {}) {
    // sendEvent hands the event to the widget at once, whatever has the focus, and does not take
    // ownership, so events on the stack are fine here. If the press opens a modal dialog, the
    // release is sent only after that dialog has closed. Edits insert AText and not the key code,
    // so typing needs both.
    QKeyEvent press(QEvent::KeyPress, AKey, AModifiers, AText);
    QCoreApplication::sendEvent(AWidget, &press);
    QKeyEvent release(QEvent::KeyRelease, AKey, AModifiers, AText);
    QCoreApplication::sendEvent(AWidget, &release);
}

// What the pinyin popup showed when ASend opened it (null when it did not
// open); AStep then runs on it (nothing: cancel).
struct TPopupSeen {
    bool Opened = false;
    QString Text;
    // Names and Kinds run in parallel, one entry per row. They are copies, since the popup has
    // closed by the time the caller looks at them.
    std::vector<QString> Names;
    std::vector<int32_t> Kinds;
};

TPopupSeen WithPopup(const std::function<void()>& ASend,
                     const std::function<void(TPYFastSearchForm&)>& AStep = nullptr) {
    // The zero timer fires inside the popup's own event loop while ASend is still waiting for it.
    // AStep has to close the popup, or ASend never returns.
    TPopupSeen seen;
    QTimer::singleShot(0, [&] {
        auto* p = qobject_cast<TPYFastSearchForm*>(QApplication::activeModalWidget());
        // Without a popup the result keeps Opened false, which is how the tests prove that a key
        // opens nothing.
        if (p == nullptr) return;
        // The check object lives until the end of this function, so it also covers the changes
        // that AStep causes in the rows.
        qvtest::TModelCheck check(p->Model);
        seen.Opened = true;
        seen.Text = p->pyIndexEdit->text();
        for (const auto& row : p->Model->Rows()) {
            seen.Names.push_back(row.Name);
            seen.Kinds.push_back(row.Entry.Kind);
        }
        if (AStep)
            AStep(*p);
        else
            p->reject();
    });
    ASend();
    // When ASend opened nothing, the timer is still waiting. It has to run here, while the result
    // it refers to still exists.
    QCoreApplication::processEvents();
    return seen;
}

// A row of the navigation list; its model index in column 0.
QModelIndex NavRow(QTreeView* AList, const QStringList& ATexts) {
    auto* pModel = static_cast<TReportListModel*>(AList->model());
    TReportListItem* p = pModel->Add();
    // The first text is the caption in column 0 and text i becomes sub-item i - 1, shown in column
    // i. With no texts at all the caption is empty.
    pModel->SetCaption(p, ATexts.value(0));
    for (int i = 1; i < ATexts.size(); ++i) pModel->SetSubItem(p, i - 1, ATexts[i]);
    return pModel->index(pModel->RowOf(p), 0);
}

std::vector<QString> Column(QTreeView* AList, int AColumn) {
    std::vector<QString> out;
    // Reads the rows in the order the model has them now, so a sort shows up in the result.
    for (int i = 0; i < AList->model()->rowCount(); ++i) out.push_back(AList->model()->index(i, AColumn).data().toString());
    return out;
}

}  // namespace

TEST_F(MainWindowTest, LetterKeysOpenThePinyinPopupAndNothingElseDoes) {
    TQuaverlyDownloadMainFrm form;
    form.show();
    form.activateWindow();
    NavRow(form.lvNavigate, {"1", "apple"});
    NavRow(form.lvNavigate, {"2", "kiss"});
    // The first row is current, so any move caused by a typed letter is seen in the row check
    // below.
    form.lvNavigate->setCurrentIndex(form.lvNavigate->model()->index(0, 0));
    form.lvNavigate->setFocus();

    // "k": the popup with K typed, and the list's own type-ahead never moves.
    TPopupSeen seen = WithPopup([&] { Press(form.lvNavigate, Qt::Key_K, "k"); });
    EXPECT_TRUE(seen.Opened);
    EXPECT_EQ(seen.Text, QStringLiteral("K"));
    EXPECT_EQ(form.lvNavigate->currentIndex().row(), 0);

    // F5, a numeric-pad key, Ctrl+K open nothing.
    EXPECT_FALSE(WithPopup([&] { Press(form.lvNavigate, Qt::Key_F5); }).Opened);
    EXPECT_FALSE(WithPopup([&] { Press(form.lvNavigate, Qt::Key_5, "5", Qt::KeypadModifier); }).Opened);
    EXPECT_FALSE(WithPopup([&] { Press(form.lvNavigate, Qt::Key_K, "k", Qt::ControlModifier); }).Opened);

    // Typing in the search box is typing, with an input method for Chinese.
    QLineEdit* pSearch = form.RzComboBoxSearch->lineEdit();
    pSearch->setFocus();
    pSearch->clear();
    EXPECT_FALSE(WithPopup([&] { Press(pSearch, Qt::Key_K, "k"); }).Opened);
    EXPECT_EQ(pSearch->text(), QStringLiteral("k"));
    // Chinese names can only be typed with an input method, so the search box has it on. The list
    // has it off, so that its letters arrive as plain key presses and can open the popup.
    EXPECT_TRUE(pSearch->testAttribute(Qt::WA_InputMethodEnabled));
    EXPECT_FALSE(form.lvNavigate->testAttribute(Qt::WA_InputMethodEnabled));

    // Naming a removable drive's node is typing too.
    auto* pNode = new QTreeWidgetItem(form.tvRSNavigate, {QStringLiteral("U盘")});
    // Tree widget items cannot be edited by default, and editItem would open no editor without
    // this flag.
    pNode->setFlags(pNode->flags() | Qt::ItemIsEditable);
    // The tree is on the management page, so that page is brought to the front before its node is
    // edited.
    form.ManagerGroup->setCurrentWidget(form.DownloadManagerPage);
    form.tvRSNavigate->editItem(pNode);
    // The editor that editItem opens is a child of the tree, which is how the test gets hold of
    // it.
    auto* pEditor = form.tvRSNavigate->findChild<QLineEdit*>();
    ASSERT_NE(pEditor, nullptr);
    pEditor->setFocus();
    EXPECT_FALSE(WithPopup([&] { Press(pEditor, Qt::Key_K, "k"); }).Opened);

    // The menu item opens it with A.
    EXPECT_EQ(WithPopup([&] { form.findChild<QAction*>("dxBarButtonPYFastSearch")->trigger(); }).Text,
              QStringLiteral("A"));
}

TEST_F(MainWindowTest, NavigateListSortsByItsColumnsRules) {
    TQuaverlyDownloadMainFrm form;
    QTreeView* pList = form.lvNavigate;
    const QStringList rows[] = {
        {"10", "b", "Zed", "", "", "", "MP3", "0.49 KB", "", "9%"},
        {"9", "a", "Amy", "", "", "", "WMA", "0.49 M", "", "10%"},
        {"100", "c", "amy", "", "", "", "RM", "499 Byte", "", "50%"},
    };
    // The values are chosen so that sorting them as text gives another order than their meaning:
    // "10", "9" and "100", or "0.49 KB", "0.49 M" and "499 Byte".
    for (const QStringList& r : rows) NavRow(pList, r);
    // Emits the header's signal directly, so no mouse position is needed and the window need not
    // be shown.
    auto click = [&](int AColumn) { pList->header()->sectionClicked(AColumn); };
    click(2);  // "歌手": ascending, byte order (upper case first)
    EXPECT_EQ(Column(pList, 2), (std::vector<QString>{"Amy", "Zed", "amy"}));
    click(2);
    EXPECT_EQ(Column(pList, 2), (std::vector<QString>{"amy", "Zed", "Amy"}));
    // "格式", "优选", "百分比" leave the order and the sort column alone.
    for (int nColumn : {6, 8, 9}) {
        // Besides the order, the direction stays too: two clicks on column 2 left it descending,
        // and the next column starts descending.
        click(nColumn);
        EXPECT_EQ(Column(pList, 2), (std::vector<QString>{"amy", "Zed", "Amy"})) << nColumn;
    }
    EXPECT_EQ(form.SortColumn, 2);
    // Another column keeps the direction (descending now); "序号" as integers.
    click(0);
    // Descending integers give 100, 10, 9, while descending text would give 9, 100, 10.
    EXPECT_EQ(Column(pList, 0), (std::vector<QString>{"100", "10", "9"}));
    click(0);
    EXPECT_EQ(Column(pList, 0), (std::vector<QString>{"9", "10", "100"}));
    // "大小" by the bytes the text stands for.
    click(7);
    // The direction is ascending after the second click on column 0. 0.49 KB is about 502 bytes,
    // so it comes just after 499, and 0.49 M is about 513,800 bytes. As text, "0.49 KB" would come
    // first.
    EXPECT_EQ(Column(pList, 7), (std::vector<QString>{"499 Byte", "0.49 KB", "0.49 M"}));
}

TEST_F(MainWindowTest, SpeedAndPercentCellsDrawTheirValue) {
    // "加速度" of 3 is 60 on the meter's 0 to 100: 6 of its 10 segments lit.
    const TMeterStyle& meter = RzMeter1();
    const int nTotal = meter.ZoneCounts[0] + meter.ZoneCounts[1] + meter.ZoneCounts[2];
    ASSERT_EQ(nTotal, 10);
    QImage meterPicture(124, 18, QImage::Format_RGB32);
    meterPicture.fill(Qt::black);
    {
        // The inner block ends the painter before the pixels are read.
        QPainter painter(&meterPicture);
        DrawSpeedMeterCell(painter, meterPicture.rect(), meter, 3 * 20);
    }
    // Inner area after the frame, the bevel and the spacing: 3 pixels each side.
    const int nInner = 124 - 6;
    const int nWidth = (nInner - (nTotal - 2) * meter.SegmentSpacing) / nTotal;
    int nLit = 0;
    int nOff = 0;
    for (int i = 0; i < nTotal; ++i) {
        // Takes the middle pixel of segment i on the middle row: 3 pixels of edge, then i whole
        // steps of a segment and its gap, then half a segment.
        QColor c = meterPicture.pixelColor(3 + i * (nWidth + meter.SegmentSpacing) + nWidth / 2, 9);
        if (c == meter.ZoneColors[0]) ++nLit;
        if (c == meter.OffColor) ++nOff;
        // 10 * 60 / 100 is 6, so segments 0 to 5 are lit, all in the colour of the first zone, and
        // segments 6 to 9 are off.
        EXPECT_EQ(c, i < nTotal * 60 / 100 ? meter.ZoneColors[0] : meter.OffColor) << i;
    }
    EXPECT_EQ(nLit, 6);
    EXPECT_EQ(nOff, 4);

    // "57%": the bar covers 57 of every 100 inner columns.
    QImage barPicture(202, 16, QImage::Format_RGB32);
    TProgressStyle style = pgBar();
    // The percent text would lie over the bar on the row sampled below and spoil the count.
    style.ShowPercent = false;
    {
        QPainter painter(&barPicture);
        DrawProgressCell(painter, barPicture.rect(), style, 57);
    }
    int nBar = 0;
    // The picture is 202 wide with a border column on each side, so x runs over 200 inner columns
    // and 57 percent of them are 114.
    for (int x = 1; x < 201; ++x) {
        QColor c = barPicture.pixelColor(x, 8);
        // The bar is blue; the back is grey.
        if (c.blue() > c.red() + 40) ++nBar;
    }
    EXPECT_EQ(nBar, 200 * 57 / 100);

    // Through the list's delegate, by the column's caption.
    TQuaverlyDownloadMainFrm form;
    const QModelIndex pRow = NavRow(form.lvNavigate, {"1", "a", "", "", "", "", "", "", "", "57%", "", "3", ""});
    // Both columns are widened and the window is made broad, because the grab only holds what the
    // viewport shows and column 11 lies far to the right.
    form.lvNavigate->header()->resizeSection(9, 120);
    form.lvNavigate->header()->resizeSection(11, 120);
    form.resize(1600, 600);
    form.show();
    QCoreApplication::processEvents();
    QImage shot = form.lvNavigate->viewport()->grab().toImage();
    // The index is in column 0 and gives the right height only. The left edge is then moved to
    // section 11; since setLeft keeps the right edge, the width has to be set after it.
    QRect meterCell = form.lvNavigate->visualRect(pRow);
    meterCell.setLeft(form.lvNavigate->header()->sectionViewportPosition(11));
    meterCell.setWidth(120);
    int nBlue = 0;
    for (int x = meterCell.left(); x < meterCell.right(); ++x)
        if (shot.pixelColor(x, meterCell.center().y()) == meter.ZoneColors[0]) ++nBlue;
    // Finding the lit colour at all proves that the cell is painted as a meter and not as the text
    // "3".
    EXPECT_GT(nBlue, 0);
}

TEST_F(RunningMainWindowTest, PinyinPopupListsMergesAndShowsTheChoice) {
    TPYFastSearchManager* pIndex = m_pManager->PYFastSearchManager();
    TCategoryManager* pCategories = m_pManager->CategoryManager();
    ASSERT_NE(pIndex, nullptr);
    ASSERT_NE(pCategories, nullptr);
    // A stored song and a guide node of one name; two lists of the same initials.
    TMetaInfoDefine* pMusic = m_pManager->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
    TMIKey key{};
    ASSERT_TRUE(pMusic->CalcMIKeyFromValues({Gbk("晴天"), Gbk("周杰伦")}, key));
    TMetaInfo* pSong = pMusic->CreateMetaInfoWithMIKey(key, {"SongName=" + Gbk("晴天"), "SingerName=" + Gbk("周杰伦")});
    ASSERT_NE(pSong, nullptr);  // registered with the store
    const std::string sLists = Gbk("我的播放列表");
    ASSERT_TRUE(pCategories->CreateCategory(sLists, Gbk("情歌")));
    ASSERT_TRUE(pCategories->CreateCategory(sLists, Gbk("青歌")));
    // The song is filed in the second list only, so showing it has to find that list and not just
    // the first one there is.
    pCategories->AddMIToCategory(sLists + "/" + Gbk("青歌"), key);
    TNotifyTreeNode guide("k1", Gbk("晴天"));
    // The index keeps a plain pointer to this local node, so the node has to be removed again
    // before the test ends.
    pIndex->AddSearchItem(guide.Caption(), kPYGuideNode, &guide);
    std::vector<std::pair<void*, int32_t>> located;
    m_pForm->OnLocateNode = [&](void* ANode, int32_t AKind) { located.push_back({ANode, AKind}); };
    m_pForm->lvNavigate->setFocus();

    // "q": the song once (as the song), both lists.
    TPopupSeen seen = WithPopup([&] { Press(m_pForm->lvNavigate, Qt::Key_Q, "q"); });
    ASSERT_TRUE(seen.Opened);
    std::vector<std::pair<QString, int32_t>> rows;
    for (size_t i = 0; i < seen.Names.size(); ++i) rows.push_back({seen.Names[i], seen.Kinds[i]});
    // The stored song and the guide node share a name and are merged into one row, which carries
    // the song's kind. The second count makes sure that no row of another kind is left over.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(QStringLiteral("晴天"), int32_t(kPYLibrarySong))), 1);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.first == QStringLiteral("晴天"); }),
              1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(QStringLiteral("情歌"), int32_t(kPYLibraryCategory))),
              1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(QStringLiteral("青歌"), int32_t(kPYLibraryCategory))),
              1);

    // Down on the last row keeps it; an emptied edit closes with nothing chosen.
    int nLast = -1;
    seen = WithPopup([&] { Press(m_pForm->lvNavigate, Qt::Key_Q, "q"); },
                     [&](TPYFastSearchForm& APopup) {
                         APopup.pyIndexEdit->setText("QG");
                         ASSERT_EQ(APopup.Model->rowCount(), 2);
                         // Four presses on two rows: the selection stops at row 1 and does not
                         // start again from the top.
                         for (int i = 0; i < 4; ++i) Press(APopup.pyIndexEdit, Qt::Key_Down);
                         nLast = APopup.lvPYSearch->currentIndex().row();
                         Press(APopup.lvPYSearch, Qt::Key_Down);
                         EXPECT_EQ(APopup.lvPYSearch->currentIndex().row(), 1);
                         // A blank text closes the popup by itself, so this step needs no reject.
                         APopup.pyIndexEdit->setText(" ");
                     });
    EXPECT_EQ(nLast, 1);
    EXPECT_TRUE(m_pForm->NavigatePageActive());

    // A chosen song shows the first list holding it, with the song selected.
    auto choose = [&](const QString& AQuery, const QString& AName, int32_t AKind) {
        // The popup opens with Q, and the step then puts the whole query in its place. The row is
        // matched by name and kind, because a song and a node may have the same name. Enter in the
        // list closes the popup.
        WithPopup([&] { Press(m_pForm->lvNavigate, Qt::Key_Q, "q"); },
                  [&](TPYFastSearchForm& APopup) {
                      APopup.pyIndexEdit->setText(AQuery);
                      const auto& all = APopup.Model->Rows();
                      for (size_t i = 0; i < all.size(); ++i)
                          if (all[i].Name == AName && all[i].Entry.Kind == AKind) {
                              APopup.lvPYSearch->setCurrentIndex(APopup.Model->index(static_cast<int>(i), 1));
                          }
                      Press(APopup.lvPYSearch, Qt::Key_Return);
                  });
    };
    choose("QT", QStringLiteral("晴天"), kPYLibrarySong);
    EXPECT_EQ(m_pForm->ManagerGroup->currentWidget(), m_pForm->DownloadManagerPage);
    ASSERT_NE(m_pForm->DownloadView, nullptr);
    EXPECT_EQ(m_pForm->DownloadView->CurrentPath(), sLists + "/" + Gbk("青歌"));
    // A list chosen while its page shows.
    choose("QG", QStringLiteral("情歌"), kPYLibraryCategory);
    EXPECT_EQ(m_pForm->DownloadView->CurrentPath(), sLists + "/" + Gbk("情歌"));

    // A node is located on the navigation page.
    pIndex->RemoveSearchItem(Gbk("晴天"), kPYLibrarySong, pSong);
    choose("QT", QStringLiteral("晴天"), kPYGuideNode);
    EXPECT_TRUE(m_pForm->NavigatePageActive());
    ASSERT_EQ(located.size(), 1u);
    EXPECT_EQ(located[0].first, &guide);
    pIndex->RemoveSearchItem(guide.Caption(), kPYGuideNode, &guide);
}

// A song of the library, downloaded before this start, is found by its
// initials typed in the quick search; choosing it shows the library page on
// the list that holds it, with the song's row selected.
TEST_F(RunningMainWindowTest, ALibrarySongTypedInTheQuickSearchIsShownSelectedOnTheLibraryPage) {
    TMetaInfo* pSong = AddFinishedSong(Gbk("晴天"), Gbk("周杰伦"), "http://h/1.mp3");
    ASSERT_NE(pSong, nullptr);
    // A copy of the key, because the song object goes away with the manager when it is stopped
    // below.
    const TMIKey key = pSong->MIKey;
    pSong->NotifyUpdated();
    const std::string sLists = Gbk("我的播放列表");
    ASSERT_TRUE(m_pManager->CategoryManager()->CreateCategory(sLists, Gbk("青歌")));
    m_pManager->CategoryManager()->AddMIToCategory(sLists + "/" + Gbk("青歌"), key);
    // After the restart the song is known only from what was stored, so finding it proves that the
    // index is filled from the store at the start.
    StopManager();
    StartManager();
    pSong = m_pManager->MetaInfoManager()->GetMetaInfoByMIKey(key);
    ASSERT_NE(pSong, nullptr);

    m_pForm->activateWindow();
    m_pForm->lvNavigate->setFocus();
    // "q" on the main window, "t" in the popup, down to the row, Enter.
    std::vector<std::pair<QString, int32_t>> found;
    const TPopupSeen seen = WithPopup([&] { QTest::keyClick(m_pForm->lvNavigate, Qt::Key_Q); },
                                      [&](TPYFastSearchForm& APopup) {
                                          // The popup as it stands once shown: the caret after Q.
                                          QCoreApplication::processEvents();
                                          QTest::keyClick(APopup.pyIndexEdit, Qt::Key_T);
                                          EXPECT_EQ(APopup.pyIndexEdit->text().toUpper(), QStringLiteral("QT"));
                                          // The rows are copied while the popup is open; the
                                          // comparison outside expects exactly one, so nothing
                                          // else may match QT.
                                          for (const auto& row : APopup.Model->Rows())
                                              found.emplace_back(row.Name, row.Entry.Kind);
                                          QTest::keyClick(APopup.pyIndexEdit, Qt::Key_Down);
                                          QTest::keyClick(APopup.lvPYSearch, Qt::Key_Return);
                                      });
    ASSERT_TRUE(seen.Opened);
    EXPECT_EQ(found, (std::vector<std::pair<QString, int32_t>>{{QStringLiteral("晴天"), kPYLibrarySong}}));

    EXPECT_EQ(m_pForm->ManagerGroup->currentWidget(), m_pForm->DownloadManagerPage);
    ASSERT_NE(m_pForm->DownloadView, nullptr);
    EXPECT_EQ(m_pForm->DownloadView->CurrentPath(), sLists + "/" + Gbk("青歌"));
    const QModelIndexList selected = m_pForm->lvArrange->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    const QAbstractItemModel* pRows = m_pForm->lvArrange->model();
    QStringList texts;
    // Collects the texts of all columns of the selected row, so the check does not depend on which
    // column holds the song name.
    for (int i = 0; i < pRows->columnCount(); ++i) texts << pRows->index(selected[0].row(), i).data().toString();
    EXPECT_TRUE(texts.contains(QStringLiteral("晴天"))) << texts.join('|').toStdString();
}

TEST_F(RunningMainWindowTest, PinyinPopupScreenshot) {
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) GTEST_SKIP() << "pictures under Xvfb only";
    TPYFastSearchManager* pIndex = m_pManager->PYFastSearchManager();
    TCategoryManager* pCategories = m_pManager->CategoryManager();
    const std::string sLists = Gbk("我的播放列表");
    for (const char* name : {"七里香", "情歌精选", "青花瓷"}) ASSERT_TRUE(pCategories->CreateCategory(sLists, Gbk(name)));
    // The index keeps plain pointers to these nodes. Holding them by unique_ptr keeps each at its
    // address while the vector grows, and the last loop removes them from the index before they
    // are destroyed.
    std::vector<std::unique_ptr<TNotifyTreeNode>> nodes;
    for (const char* name : {"清明雨上", "晴天", "千里之外"}) {
        nodes.push_back(std::make_unique<TNotifyTreeNode>(name, Gbk(name)));
        pIndex->AddSearchItem(nodes.back()->Caption(), kPYGuideNode, nodes.back().get());
    }
    WithPopup([&] { Press(m_pForm->lvNavigate, Qt::Key_Q, "q"); },
              [&](TPYFastSearchForm& APopup) {
                  // Puts the selection on a row, so that the picture also shows how a selected row
                  // looks.
                  Press(APopup.pyIndexEdit, Qt::Key_Down);
                  QCoreApplication::processEvents();
                  EXPECT_TRUE(APopup.grab().save(QString::fromStdString(Artifact("pinyin-popup.png"))));
                  APopup.reject();
              });
    for (auto& node : nodes) pIndex->RemoveSearchItem(node->Caption(), kPYGuideNode, node.get());
}

TEST_F(RunningMainWindowTest, HandlersReachTheNavigationViewAndTheLibraryView) {
    int nSearches = 0;
    int nNavigateShown = 0;
    std::vector<int32_t> commands;
    m_pForm->OnSearchInput = [&] { ++nSearches; };
    m_pForm->OnNavigatePageShown = [&] { ++nNavigateShown; };
    m_pForm->OnNavigateCommand = [&](int32_t ACommand) { commands.push_back(ACommand); };
    TLibraryView* pView = m_pForm->DownloadView;
    ASSERT_NE(pView, nullptr);

    // Entering the management page shows the library; leaving it asks the navigation view.
    m_pForm->ManagerGroup->setCurrentWidget(m_pForm->DownloadManagerPage);
    EXPECT_GT(m_pForm->tvDownload->topLevelItemCount(), 0);
    EXPECT_FALSE(pView->CurrentPath().empty());
    // Changing to the management page must not count as showing the navigation page.
    EXPECT_EQ(nNavigateShown, 0);

    // Enter in the search box on the management page: the navigation page, then the search.
    QLineEdit* pSearch = m_pForm->RzComboBoxSearch->lineEdit();
    // One Enter gives one page change and one search; the button after it searches again from the
    // page that is already in front.
    Press(pSearch, Qt::Key_Return);
    EXPECT_TRUE(m_pForm->NavigatePageActive());
    EXPECT_EQ(nSearches, 1);
    EXPECT_EQ(nNavigateShown, 1);
    m_pForm->findChild<QToolButton*>("dxBarButtonSearch")->click();
    EXPECT_EQ(nSearches, 2);

    // The prompts follow the chosen field.
    m_pForm->RadioButtonSinger->click();
    EXPECT_EQ(m_pForm->RzComboBoxSearch->currentText(), QStringLiteral("请输入歌手名"));
    EXPECT_FALSE(m_pForm->RadioButtonMusic->isChecked());
    m_pForm->RadioButtonMusic->click();
    EXPECT_EQ(m_pForm->RzComboBoxSearch->currentText(), QStringLiteral("请输入歌曲名"));

    // Delete in the navigation list is the enabled "删除" button, nothing when it is off.
    m_pForm->SetNavigateButtonsEnabled(0x00010000);
    // With the mask bit set the key gives command 7. After the mask is cleared the same key adds
    // nothing, so the list ends with a single entry.
    Press(m_pForm->lvNavigate, Qt::Key_Delete);
    m_pForm->SetNavigateButtonsEnabled(0);
    Press(m_pForm->lvNavigate, Qt::Key_Delete);
    EXPECT_EQ(commands, std::vector<int32_t>{7});
    // The product's pages come from the settings.
    EXPECT_EQ(m_pForm->BlogPage, "https://blog.example/");
    // The settings written by SetUp hold only the blog address; a page that is not set is empty.
    EXPECT_EQ(m_pForm->HelpForumPage, "");
    // The mask also settles the play button: nothing to play in an empty list.
    EXPECT_FALSE(m_pForm->PlayerPanel->dxBarLargeButtonPlay->isEnabled());
}

namespace {

// The running window with the auto-run on: one metadata-server category of
// two songs, served by the metadata test peer, their files by the site's
// HTTP server.
class AutoRunMainWindowTest : public RunningMainWindowTest {
protected:
    void SetUp() override {
        // The peer starts before everything else, because its port goes into the configuration
        // text below.
        ASSERT_EQ(m_Peer.Start(), 0);
        // Begins with plain keys on purpose: they continue the [Engine] section that the base
        // fixture writes just before this text.
        m_sExtraCfg = "KRSServerIP=127.0.0.1\r\nKRSServerPort=" + std::to_string(m_Peer.Port()) +
                      "\r\nHeartBeatInterval=1\r\n[AppManager]\r\nSysMIAttachedFilePath0=" + m_Home.path() +
                      "/music\r\n[OperationHint]\r\nAutoRunAllSuggest=1\r\nAutoRunAllMode=0\r\n";
        // ReferSite and ReferCategory are the pair under which the test files its songs at the
        // peer; the two places have to agree, or the category stays empty.
        m_sNavigation = "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\nChild1=Server\n"
                        "[Server]\nCategoryType=KESTRUM\nCaption=服务器\nReferSite=qvsite\nReferCategory=Pop\n"
                        "ChildType=METAINFO\n";
        RunningMainWindowTest::SetUp();
    }
    void TearDown() override {
        if (HasFailure() && std::getenv("QV_SHOW_ENGINE_LOG") != nullptr)
            std::system(("grep -a -h 'Node\\|Expand\\|MITask\\|KRS' " + m_Home.path() + "/*.log | grep -a -v '(PM)' | tail -80").c_str());
        RunningMainWindowTest::TearDown();
        // The peer outlives the manager, so the running client does not lose its server during the
        // stop.
        m_Peer.Stop();
    }
    krspeer::CKRSTestPeer m_Peer;
};

}  // namespace

TEST_F(AutoRunMainWindowTest, TheAutoRunButtonExpandsTheCategoriesAndDownloadsTheirSongs) {
    TBrowserManager& bm = *m_pManager->BrowserManager();
    TMetaInfoDefine* music = m_pManager->MetaInfoManager()->GetMetaInfoDefine("MI_Music");
    krspeer::Content content;
    std::vector<std::string> files;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "Song" + std::to_string(i);
        TMIKey key{};
        ASSERT_TRUE(music->CalcMIKeyFromValues({name, "Larks"}, key));
        // The peer gets the key computed by the manager's own store. The file list, the properties
        // and the download point all hang on it, so the two sides mean the same song.
        const krspeer::Bytes peerKey(key.begin(), key.end());
        content.filed[{"qvsite", "Pop"}].push_back({uint32_t(i + 1), peerKey});
        content.props[peerKey] = {{"SongName", name}, {"SingerName", "Larks"}};
        const std::string path = "/files/song" + std::to_string(i) + ".mp3";
        // Large enough for the health check to take it as a song.
        files.push_back(qvtest::PatternBytes(40 + i, 0, 300 * 1024));
        m_Server.SetRoute(path, qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Bytes(files.back())));
        content.points[peerKey] = {{"SongDownloadURL", 300 * 1024, "mp3", m_Server.Url(path)}};
    }
    m_Peer.SetContent(content);
    // Waits while running the dispatcher's queue and Qt's events in turn. Work queued for this
    // thread runs only when it is served here, so a plain wait would never see the condition come
    // true.
    auto serve = [&](const std::function<bool()>& ADone) {
        return qvtest::WaitUntil([&] {
            m_Dispatcher.ServePending();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return ADone();
        });
    };
    TGUISGTask* pHealth = m_pManager->GUISGTaskManager()->FindTask(2, 2);
    ASSERT_NE(pHealth, nullptr);
    ASSERT_TRUE(serve([&] { return pHealth->IsKRSServerReachable(); }));
    ASSERT_NE(bm.OffLineBrowser(), nullptr);
    // The expansion asks the server through this browser, so the test presses the button only once
    // the browser is there and in use.
    ASSERT_TRUE(serve([&] { return bm.FindNavigateBrowser(pHealth) != nullptr; }));
    ASSERT_EQ(bm.OffLineBrowser()->ServerQueryBrowser, bm.FindNavigateBrowser(pHealth));

    QAction* pButton = m_pForm->findChild<QAction*>("dxBarLargeButtonAutoExpand");
    ASSERT_NE(pButton, nullptr);
    EXPECT_TRUE(pButton->isVisible());
    // The configuration's category joined the list as it was read.
    ASSERT_EQ(bm.AutoExpandingList()->Nodes().size(), 1u);
    TGlobalGuideNode* category = bm.AutoExpandingList()->Nodes()[0];
    ASSERT_NE(category, nullptr);

    // Without the setting the button asks nothing.
    m_pManager->AppCfg()->AutoRunAllSuggest = false;
    pButton->trigger();
    // Nothing has been served since the click, so this sees only what the button does at once. The
    // setting is turned on again for the real run.
    EXPECT_EQ(category->Info()->NavigateStatus, TGlobalGuideNodeInfo::kNeverExpanded);
    m_pManager->AppCfg()->AutoRunAllSuggest = true;

    pButton->trigger();
    ASSERT_TRUE(serve([&] { return category->Info()->NavigateStatus == TGlobalGuideNodeInfo::kExpanded; }))
        << int(category->Info()->NavigateStatus);
    ASSERT_EQ(category->ChildCount(), 2);
    std::vector<TMusicMetaInfoNode*> songs;
    // The cast gives null for a child that is not a song node, which the next check catches.
    for (int i = 0; i < 2; ++i) songs.push_back(dynamic_cast<TMusicMetaInfoNode*>(category->Child(i)));
    ASSERT_TRUE(songs[0] && songs[1]);
    // Both started at once, each through its own task.
    EXPECT_NE(songs[0]->MITask(), nullptr);
    EXPECT_NE(songs[1]->MITask(), nullptr);
    // Two songs sharing one task would make the waiting below pass or fail for the wrong reason.
    EXPECT_NE(songs[0]->MITask(), songs[1]->MITask());
    ASSERT_TRUE(serve([&] {
        return songs[0]->MusicInfo()->Status == TMusicMetaInfoNode::kComplete &&
               songs[1]->MusicInfo()->Status == TMusicMetaInfoNode::kComplete;
    })) << int(songs[0]->MusicInfo()->Status) << " " << int(songs[1]->MusicInfo()->Status);
    for (int i = 0; i < 2; ++i) {
        TMIAttachedFile* attached = songs[i]->MetaInfo()->GetAttachedFile("SongDownloadURL");
        ASSERT_NE(attached, nullptr);
        // The stored name is in GBK and is converted to UTF-8 before the file is opened.
        std::ifstream in(kitholm::GbkToUtf8(attached->GetLocalFileName()), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), files[i]);
    }
    EXPECT_TRUE(m_pManager->AutoExpandFinished);
    EXPECT_EQ(m_pForm->StatusPanel1->text(), QStringLiteral("自动展开操作已经成功完成"));
}

namespace {

// A song's key as the store computes it: SHA-1 over the upper-case hex SHA-1
// of each GBK value.
std::string MIKeyText(const std::string& ASong, const std::string& ASinger) {
    // Gives two digits for each byte, the high half first: byte 0xAB becomes "AB". The case
    // matters, because this text is itself hashed again.
    auto hex = [](const std::string& AData) {
        uint8_t digest[SHA1_HASH_SIZE];
        SHA1Digest(AData.data(), AData.size(), digest);
        static const char* const kDigits = "0123456789ABCDEF";
        std::string s;
        for (uint8_t b : digest) {
            s += kDigits[b >> 4];
            s += kDigits[b & 15];
        }
        return s;
    };
    // Hashing each value first keeps them apart: "ab" with "c" and "a" with "bc" give different
    // keys. The navigation text needs the keys before any manager exists, so the store cannot be
    // asked for them.
    return hex(hex(ASong) + hex(ASinger));
}

// A chart of two sub-categories with long names, each of two songs.
class NavigatePageWindowTest : public RunningMainWindowTest {
protected:
    void SetUp() override {
        m_sNavigation =
            "[System]\nConfigurationName=ConfigTree\n[Root]\nCaption=Nav\nChild1=Chart\n"
            "[Chart]\nCaption=排行榜\nChild1=Sub1\nChild2=Sub2\n";
        for (int c = 1; c <= 2; ++c) {
            m_sNavigation += "[Sub" + std::to_string(c) +
                             "]\nCategoryType=METAINFO\nCaption=" + SubCaption(c) + "\n";
            for (int i = 1; i <= 2; ++i) {
                // Gives 歌11, 歌12, 歌21 and 歌22, so the category can be read off the first digit.
                // The key below is computed from the GBK bytes, although the text written here is
                // UTF-8.
                const std::string song = "歌" + std::to_string(c) + std::to_string(i);
                m_sNavigation += "MetaInfo" + std::to_string(i) + "=" + song + "--歌手--" +
                                 MIKeyText(Gbk(song.c_str()), Gbk("歌手")) + "\n";
            }
        }
        RunningMainWindowTest::SetUp();
    }
    static std::string SubCaption(int c) {
        return c == 1 ? "华语流行金曲排行榜" : "经典怀旧老歌精选";
    }
    QTreeWidgetItem* TreeItem(const QString& ACaption) {
        const auto found =
            m_pForm->tvNavigate->findItems(ACaption, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.front();
    }
    // Replaces the selection by the whole row and makes it current, as a click would, so that both
    // keys and menus act on it.
    void SelectRow(int ARow) {
        QTreeView* pList = m_pForm->lvNavigate;
        pList->selectionModel()->setCurrentIndex(
            pList->model()->index(ARow, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Runs the context menu of the tree or list; AStep sees its actions and
    // picks one (or none).
    void WithMenu(bool ATree, const std::function<QAction*(QMenu&)>& AStep) {
        // The menu holds up the emit below until it closes, and the zero timer finds it open as
        // the active popup. Return on the active action or Escape closes it again; triggering the
        // action directly would leave the menu open.
        bool bSeen = false;
        QTimer::singleShot(0, [&] {
            auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(pMenu, nullptr);
            bSeen = true;
            QAction* pPick = AStep(*pMenu);
            if (pPick != nullptr) {
                pMenu->setActiveAction(pPick);
                Press(pMenu, Qt::Key_Return);
            } else {
                Press(pMenu, Qt::Key_Escape);
            }
        });
        // Both widgets are cast to their common base, since the conditional operator needs one
        // type for its two results.
        QAbstractItemView* pView = ATree ? static_cast<QAbstractItemView*>(m_pForm->tvNavigate)
                                         : static_cast<QAbstractItemView*>(m_pForm->lvNavigate);
        // The signal is emitted directly, so no click changes the selection before the menu opens.
        emit pView->customContextMenuRequested(QPoint(5, 5));
        EXPECT_TRUE(bSeen);
    }
};

}  // namespace

TEST_F(NavigatePageWindowTest, SubCategoriesShowWholeWithTheirIconAndOpenByEnter) {
    m_pForm->resize(1000, 680);
    m_pForm->tvNavigate->setCurrentItem(TreeItem(QStringLiteral("排行榜")));
    QTreeView* pList = m_pForm->lvNavigate;
    QAbstractItemModel* pModel = pList->model();
    ASSERT_EQ(pModel->rowCount(), 2);
    QApplication::processEvents();
    const QString sCaption = QString::fromUtf8(SubCaption(1).c_str());
    EXPECT_EQ(pModel->data(pModel->index(0, 0)).toString(), sCaption);
    EXPECT_FALSE(pModel->data(pModel->index(0, 0), Qt::DecorationRole).value<QIcon>().isNull());
    // The caption and its icon fit: no narrow "序号" column cuts it.
    EXPECT_TRUE(pList->isHeaderHidden());
    EXPECT_TRUE(pList->isColumnHidden(1));
    // The column has to hold the text and the icon side by side.
    EXPECT_GE(pList->columnWidth(0),
              pList->fontMetrics().horizontalAdvance(sCaption) + pList->iconSize().width());
    m_pForm->grab().save(QString::fromStdString(Artifact("navigate-subcategories.png")));

    // Enter opens the row's sub-category; its songs come back as report rows.
    SelectRow(1);
    // Row 1 is the second sub-category. The tree follows to it, and the same model, still held in
    // pModel, is filled with its songs.
    Press(pList, Qt::Key_Return);
    ASSERT_NE(m_pForm->tvNavigate->currentItem(), nullptr);
    EXPECT_EQ(m_pForm->tvNavigate->currentItem()->text(0),
              QString::fromUtf8(SubCaption(2).c_str()));
    ASSERT_EQ(pModel->rowCount(), 2);
    EXPECT_EQ(pModel->data(pModel->index(0, 1)).toString(), QStringLiteral("歌21"));
    EXPECT_FALSE(pList->isHeaderHidden());
    EXPECT_FALSE(pList->isColumnHidden(1));
    // As a report, column 0 is the narrow number column again and the name column is the wider
    // one.
    EXPECT_LT(pList->columnWidth(0), pList->columnWidth(1));
}

TEST_F(NavigatePageWindowTest, ContextMenusOfferWhatTheSelectionAllowsAndActOnIt) {
    std::vector<std::pair<bool, int32_t>> commands;
    m_pForm->OnNavigateMenuCommand = [&](bool ATree, int32_t ACommand) {
        commands.push_back({ATree, ACommand});
    };
    m_pForm->tvNavigate->setCurrentItem(TreeItem(QString::fromUtf8(SubCaption(1).c_str())));
    ASSERT_EQ(m_pForm->lvNavigate->model()->rowCount(), 2);

    // A song not yet fetched: Start only.
    SelectRow(0);
    // The actions are gathered by object name and compared as a whole, so an added, missing or
    // unnamed action fails the test too.
    std::map<std::string, bool> enabled;
    WithMenu(false, [&](QMenu& AMenu) {
        for (QAction* p : AMenu.actions()) enabled[p->objectName().toStdString()] = p->isEnabled();
        return AMenu.findChild<QAction*>("NavigateMenuStart");
    });
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"NavigateMenuStart", true},
                                                    {"NavigateMenuPause", false},
                                                    {"NavigateMenuDelete", false},
                                                    {"NavigateMenuBlackList", false},
                                                    {"NavigateMenuExport", false},
                                                    {"NavigateMenuPlay", false}}));
    // False stands for the list and true for the tree, the same flag that the callback receives.
    EXPECT_EQ(commands, (std::vector<std::pair<bool, int32_t>>{{false, 4}}));

    // The tree's category offers Delete, which only a search result allows.
    enabled.clear();
    WithMenu(true, [&](QMenu& AMenu) {
        for (QAction* p : AMenu.actions()) enabled[p->objectName().toStdString()] = p->isEnabled();
        // Picking nothing closes the menu with Escape, so the number of commands must stay at one.
        return nullptr;
    });
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"NavigateMenuDelete", false}}));
    EXPECT_EQ(commands.size(), 1u);

    // An empty selection offers no menu.
    m_pForm->lvNavigate->selectionModel()->clearSelection();
    emit m_pForm->lvNavigate->customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

namespace {

// The song word list in the home, loaded at the start as shipped.
class SearchBoxWindowTest : public RunningMainWindowTest {
protected:
    void SetUp() override {
        // Written before the base SetUp, because the list is read when the manager starts. Two of
        // its entries begin with "lin"; the third is Chinese and stored in GBK.
        Write(m_Home.path() + "/dic/songlist.dic", "linda\r\nline dance\r\n" + Gbk("林小雨") + "\r\n");
        RunningMainWindowTest::SetUp();
    }
};

}  // namespace

TEST_F(SearchBoxWindowTest, TypingInTheSearchBoxKeepsEveryKeyAndEnterOrTheButtonSearchesAtOnce) {
    // The list may still be loading after the start, and nothing could be completed before it is
    // there.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !m_pManager->SongDict()->Busy(); }));
    std::vector<QString> searches;
    // Keeps the text as it is at the moment of the search, so the final list shows both how often
    // and for what a search was made.
    m_pForm->OnSearchInput = [&] { searches.push_back(m_pForm->RzComboBoxSearch->currentText()); };
    QLineEdit* pEdit = m_pForm->RzComboBoxSearch->lineEdit();
    // Keys from the screen reach the box, which hands them to its edit.
    QComboBox* pBox = m_pForm->RzComboBoxSearch;
    QWidget* pList = m_pForm->findChild<QWidget*>("SearchCompletionList");
    ASSERT_NE(pList, nullptr);
    auto type = [&](const QString& AText) {
        pEdit->clear();
        // For a letter the key code is its upper-case character: "l" is sent as 0x4C, which is
        // Qt::Key_L, with "l" as the text to insert.
        for (QChar c : AText) Press(pBox, c.toUpper().unicode(), QString(c));
    };

    // Key by key: every key lands in the box, the list opens under it.
    type(QStringLiteral("lin"));
    EXPECT_EQ(pEdit->text(), QStringLiteral("lin"));
    EXPECT_TRUE(pList->isVisible());
    // If the list took the focus, the next key would go to it and be lost to the box.
    EXPECT_FALSE(pList->hasFocus());
    // Escape closes the list; the text stays.
    Press(pBox, Qt::Key_Escape);
    EXPECT_FALSE(pList->isVisible());
    EXPECT_EQ(pEdit->text(), QStringLiteral("lin"));
    // An emptied box has nothing to complete.
    type(QStringLiteral("l"));
    ASSERT_TRUE(pList->isVisible());
    Press(pBox, Qt::Key_Backspace);
    EXPECT_EQ(pEdit->text(), QString());
    EXPECT_FALSE(pList->isVisible());

    // Enter searches what was typed at once, the list open or not.
    type(QStringLiteral("lin"));
    ASSERT_TRUE(pList->isVisible());
    Press(pBox, Qt::Key_Return);
    EXPECT_FALSE(pList->isVisible());
    // Down moves over the entries (what was typed comes first); Enter takes
    // the one reached and searches it.
    type(QStringLiteral("lin"));
    // The first Down reaches the typed "lin" itself and the second "linda". The edit keeps "lin"
    // until Enter takes the entry over.
    Press(pBox, Qt::Key_Down);
    Press(pBox, Qt::Key_Down);
    EXPECT_EQ(pEdit->text(), QStringLiteral("lin"));
    Press(pBox, Qt::Key_Return);
    // One click on "搜索" with the list open.
    type(QStringLiteral("lin"));
    ASSERT_TRUE(pList->isVisible());
    m_pForm->findChild<QToolButton*>("dxBarButtonSearch")->click();
    EXPECT_FALSE(pList->isVisible());
    // A Chinese name committed at once by an input method.
    pEdit->clear();
    // An input method delivers the whole name in one event and without key presses, so this path
    // is separate from typing.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("林小雨"));
    QCoreApplication::sendEvent(pBox, &commit);
    EXPECT_EQ(pEdit->text(), QStringLiteral("林小雨"));
    Press(pBox, Qt::Key_Return);
    // Four searches, one for each Enter or click above; the second is the entry taken from the
    // list, and none of them ran twice.
    EXPECT_EQ(searches, (std::vector<QString>{QStringLiteral("lin"), QStringLiteral("linda"),
                                              QStringLiteral("lin"), QStringLiteral("林小雨")}));
}

namespace {

// The running window with a drive that holds a library, and a library of
// more songs than the management page can show at once.
class LibraryPageWindowTest : public RunningMainWindowTest {
protected:
    // The drive's folder and the environment variable naming it are set up before the base fixture
    // starts the manager, so the drive is there from the beginning. The description contains zero
    // bytes, so its length is given explicitly; otherwise the string would end at the first of
    // them.
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        const std::string sStick = m_Home / "stick";
        std::filesystem::create_directories(sStick + "/quaverly");
        // Version 2, name "S", identity "R", the root folder.
        std::ofstream(sStick + "/quaverly/device.desc", std::ios::binary)
            << std::string("\x02\x02\x06\x01S\x06\x01R\x06\x00\x06\x00\x02\x00\x02\x00", 16);
        ::setenv("QUAVERLY_REMOVABLE_ROOTS", sStick.c_str(), 1);
        RunningMainWindowTest::SetUp();
    }
    void TearDown() override {
        // The manager stops before the variable is removed, and removing it keeps the drive out of
        // later tests in the same process.
        RunningMainWindowTest::TearDown();
        ::unsetenv("QUAVERLY_REMOVABLE_ROOTS");
    }
    // A downloaded song, its file on the disk, filed into the categories.
    void AddFinishedSong(int AIndex) {
        // The index makes each name different and so gives each song its own key. The base's
        // function has to be named in full, because the one-argument version hides it.
        TMetaInfo* p = RunningMainWindowTest::AddFinishedSong(Gbk("歌曲") + std::to_string(AIndex), Gbk("歌手"),
                                                              "http://h/" + std::to_string(AIndex) + ".mp3");
        ASSERT_NE(p, nullptr);
        m_pManager->CategoryManager()->FileMetaInfo(p);
    }
    bool ServeUntil(const std::function<bool()>& ADone) {
        return qvtest::WaitUntil([&] {
            m_Dispatcher.ServePending();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return ADone();
        });
    }
};

}  // namespace

// With a drive present the lower pane stays for the drive's library; with a
// song selected it shows the song. Either way the song list above it keeps
// the larger share of the default window.
TEST_F(LibraryPageWindowTest, TheSongListShowsADozenRowsBesideTheLowerPaneScreenshot) {
    for (int i = 0; i < 30; ++i) AddFinishedSong(i);
    // The drive is found in the background, so the layout is measured only after it has been
    // counted.
    ASSERT_TRUE(ServeUntil([&] { return m_pManager->RSManager()->GetDeviceCount() == 1; }));
    m_pForm->resize(1000, 680);
    m_pForm->ManagerGroup->setCurrentWidget(m_pForm->DownloadManagerPage);
    TLibraryView* pView = m_pForm->DownloadView;
    ASSERT_NE(pView, nullptr);
    QTreeWidgetItem* pNode = pView->NodeOf(Gbk("我的音乐"));
    ASSERT_NE(pNode, nullptr);
    m_pForm->tvDownload->setCurrentItem(pNode);
    pView->TreeNodeSelected();
    QTreeView* pList = m_pForm->lvArrange;
    // The list has more rows than the 30 songs, and they arrive while events are served.
    ASSERT_TRUE(ServeUntil([&] { return pList->model()->rowCount() > 30; }));
    QWidget* pLower = m_pForm->LibraryPage->RzPageCtlDetail;
    auto visibleRows = [&] {
        QApplication::processEvents();
        // Whole rows only, as the division rounds down. The height is taken from the last row,
        // which is also the one selected further down.
        return pList->viewport()->height() / pList->sizeHintForRow(pList->model()->rowCount() - 1);
    };
    EXPECT_TRUE(pLower->isVisible()) << "the drive's library stays below";
    EXPECT_GE(visibleRows(), 12);

    const int nRow = pList->model()->rowCount() - 1;
    pList->selectionModel()->setCurrentIndex(
        pList->model()->index(nRow, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The detail must really be shown, or the second row count would only repeat the first.
    ASSERT_TRUE(pView->DetailShown());
    EXPECT_TRUE(pLower->isVisible());
    EXPECT_GE(visibleRows(), 12);
    EXPECT_GT(pLower->height(), 0);
    // Only the picture depends on a real screen; the checks around it run everywhere.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        EXPECT_TRUE(
            m_pForm->grab().save(QString::fromStdString(Artifact("library-drive-song.png"))));
    }

    // The person can still give the lower pane more room.
    auto* pSplit = m_pForm->LibraryPage->splDetailRegion;
    const QList<int> before = pSplit->sizes();
    // Takes 100 pixels from the upper pane and gives them to the lower. The sum stays the same,
    // because a splitter spreads any difference over its panes and the exact size below would not
    // hold.
    pSplit->setSizes({before[0] - 100, before[1] + 100});
    EXPECT_EQ(pSplit->sizes()[1], before[1] + 100);
}
