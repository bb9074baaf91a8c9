#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/CodePage.h"
#include "quaverly/shell/ShellRoutines.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TDownloadGUIAdapter.h"
#include "quaverly/shell/TLibraryPage.h"
#include "quaverly/shell/TPlayerPanelWidget.h"
#include "quaverly/shell/TSmallForms.h"
#include "quaverly/svrfile/TAdMgmtModule.h"

namespace {

QTreeWidget* MakeList(QWidget* AParent, const char* AName, const QStringList& AColumns) {
    auto* p = new QTreeWidget(AParent);
    p->setObjectName(AName);
    p->setRootIsDecorated(false);
    p->setHeaderLabels(AColumns);
    return p;
}

QTreeWidget* MakeTree(QWidget* AParent, const char* AName) {
    auto* p = new QTreeWidget(AParent);
    p->setObjectName(AName);
    p->setHeaderHidden(true);
    return p;
}

QString FromGbk(const std::string& s) {
    return QString::fromUtf8(kitholm::GbkToUtf8(s).c_str());
}

}  // namespace

TQuaverlyDownloadMainFrm::TQuaverlyDownloadMainFrm(QWidget* AParent) : QMainWindow(AParent) {
    setObjectName("QuaverlyDownloadMainFrm");
    setWindowTitle(QStringLiteral("Quaverly"));
    resize(1000, 680);

    QToolBar* pBar = addToolBar(QStringLiteral("dxBarManager"));
    pBar->setObjectName("dxBarManager");
    pBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    pBar->setMovable(false);
    const std::pair<const char*, int32_t> navigateCommands[] = {
        {"dxBarLargeButtonStart", 4}, {"dxBarLargeButtonPause", 9}, {"dxBarLargeButtonDelete", 7},
        {"dxBarLargeButtonBlackList", 8}, {"dxBarLargeButtonExport", 11}};
    const QString navigateCaptions[] = {QStringLiteral("开始"), QStringLiteral("暂停"), QStringLiteral("删除"),
                                        QStringLiteral("货不对版"), QStringLiteral("导出")};
    for (int i = 0; i < 5; ++i) {
        int32_t nCommand = navigateCommands[i].second;
        connect(AddToolButton(pBar, navigateCommands[i].first, navigateCaptions[i]), &QAction::triggered, this,
                [this, nCommand] { NavigateCommand(nCommand); });
    }
    pBar->addSeparator();
    AddToolButton(pBar, "dxBarLargeButtonAutoExpand", QStringLiteral("自动运行"))->setVisible(false);
    connect(AddToolButton(pBar, "dxBarLargeButtonOptions", QStringLiteral("选项...")), &QAction::triggered, this,
            [this] {
                if (OnShowOptions) OnShowOptions(0);
            });
    connect(AddToolButton(pBar, "dxBarLargeButtonOptimize", QStringLiteral("优选")), &QAction::triggered, this,
            [this] {
                if (OnShowOptions) OnShowOptions(1);
            });
    AddToolButton(pBar, "dxBarButtonPYFastSearch", QStringLiteral("拼音快速搜索..."));
    pBar->addSeparator();
    const std::pair<const char*, QString> pageButtons[] = {
        {"dxBarLargeButtonFAQ", QStringLiteral("使用帮助")},
        {"dxBarLargeButtonBugReport", QStringLiteral("错误上报")},
        {"dxBarLargeButtonblog", QStringLiteral("Quaverly博客")},
        {"dxBarLargeButtonContactus", QStringLiteral("官方下载")},
    };
    std::string TQuaverlyDownloadMainFrm::*pages[] = {&TQuaverlyDownloadMainFrm::HelpForumPage,
                                                      &TQuaverlyDownloadMainFrm::HelpForumPage,
                                                      &TQuaverlyDownloadMainFrm::BlogPage,
                                                      &TQuaverlyDownloadMainFrm::WebSitePage};
    for (int i = 0; i < 4; ++i) {
        auto page = pages[i];
        connect(AddToolButton(pBar, pageButtons[i].first, pageButtons[i].second), &QAction::triggered, this,
                [this, page] { OpenProductPage(this->*page); });
    }
    connect(AddToolButton(pBar, "dxBarLargeButtonAbout", QStringLiteral("关于...")), &QAction::triggered, this,
            &TQuaverlyDownloadMainFrm::dxBarLargeButtonAboutClick);
    QAction* pExit = AddToolButton(pBar, "dxBarLargeButtonExit", QStringLiteral("退出(&X)"));
    connect(pExit, &QAction::triggered, this, &QWidget::close);
    // Kept hidden; their clicks do nothing.
    AddToolButton(pBar, "dxBarLargeButtonSetting", QStringLiteral("设置"))->setVisible(false);
    AddToolButton(pBar, "dxBarLargeButtonStatus", QStringLiteral("查看"))->setVisible(false);
    AddToolButton(pBar, "dxBarLargeButtonGo", QStringLiteral("送回家"))->setVisible(false);

    auto* pCentral = new QWidget(this);
    auto* pMain = new QVBoxLayout(pCentral);

    // Search row and the ad picture.
    auto* pTop = new QHBoxLayout();
    RzComboBoxSearch = new QComboBox(pCentral);
    RzComboBoxSearch->setObjectName("RzComboBoxSearch");
    RzComboBoxSearch->setEditable(true);
    RzComboBoxSearch->setEditText(QStringLiteral("请输入歌曲名"));
    RzComboBoxSearch->setMinimumWidth(260);
    RadioButtonMusic = new QRadioButton(QStringLiteral("歌曲名"), pCentral);
    RadioButtonMusic->setObjectName("RadioButtonMusic");
    RadioButtonMusic->setChecked(true);
    RadioButtonSinger = new QRadioButton(QStringLiteral("歌手名"), pCentral);
    RadioButtonSinger->setObjectName("RadioButtonSinger");
    auto* pSearch = new QToolButton(pCentral);
    pSearch->setObjectName("dxBarButtonSearch");
    pSearch->setText(QStringLiteral("搜索"));
    AdPicture = new QLabel(pCentral);
    AdPicture->setObjectName("AdPicture");
    AdPicture->setMinimumSize(200, 40);
    pTop->addWidget(RzComboBoxSearch);
    pTop->addWidget(RadioButtonMusic);
    pTop->addWidget(RadioButtonSinger);
    pTop->addWidget(pSearch);
    pTop->addStretch(1);
    pTop->addWidget(AdPicture);
    pMain->addLayout(pTop);

    ManagerGroup = new QTabWidget(pCentral);
    ManagerGroup->setObjectName("ManagerGroup");
    NavigatePage = new QWidget(ManagerGroup);
    NavigatePage->setObjectName("NavigatePage");
    auto* pNavLayout = new QHBoxLayout(NavigatePage);
    auto* pNavSplit = new QSplitter(NavigatePage);
    tvNavigate = MakeTree(pNavSplit, "tvNavigate");
    lvNavigate = MakeList(pNavSplit, "lvNavigate",
                          {QStringLiteral("序号"), QStringLiteral("歌曲"), QStringLiteral("歌手"), QStringLiteral("专辑"),
                           QStringLiteral("移动乐库"), QStringLiteral("歌词"), QStringLiteral("格式"), QStringLiteral("大小"),
                           QStringLiteral("优选"), QStringLiteral("百分比"), QStringLiteral("速度"),
                           QStringLiteral("加速度"), QStringLiteral("状态")});
    pNavSplit->addWidget(tvNavigate);
    pNavSplit->addWidget(lvNavigate);
    pNavSplit->setStretchFactor(1, 3);
    pNavLayout->addWidget(pNavSplit);
    ManagerGroup->addTab(NavigatePage, QStringLiteral("导航区"));

    DownloadManagerPage = new QWidget(ManagerGroup);
    DownloadManagerPage->setObjectName("DownloadManagerPage");
    auto* pDlLayout = new QHBoxLayout(DownloadManagerPage);
    pDlLayout->setContentsMargins(0, 0, 0, 0);
    LibraryPage = new TLibraryPage(DownloadManagerPage);
    pDlLayout->addWidget(LibraryPage);
    tvDownload = LibraryPage->tvDownload;
    lvDownloading = LibraryPage->lvDownloading;
    lvArrange = LibraryPage->lvArrange;
    tvRSNavigate = LibraryPage->tvRSNavigate;
    lvRSListView = LibraryPage->lvRSListView;
    ManagerGroup->addTab(DownloadManagerPage, QStringLiteral("管理区"));
    pMain->addWidget(ManagerGroup, 1);

    // Player panel with the lyric display.
    PlayerPanel = new TPlayerPanelWidget(pCentral);
    pMain->addWidget(PlayerPanel);

    // Kept invisible: the page requests it served are made without a window.
    WebBrowser1 = new QWidget(pCentral);
    WebBrowser1->setObjectName("WebBrowser1");
    WebBrowser1->setVisible(false);

    setCentralWidget(pCentral);
    StatusPanel0 = new QLabel(this);
    StatusPanel0->setObjectName("StatusPanel0");
    StatusPanel1 = new QLabel(this);
    StatusPanel1->setObjectName("StatusPanel1");
    statusBar()->addWidget(StatusPanel0, 1);
    statusBar()->addWidget(StatusPanel1, 2);
    // A click on the status bar opens the blog.
    statusBar()->installEventFilter(this);
    StatusPanel0->installEventFilter(this);
    StatusPanel1->installEventFilter(this);
    SwitchOffIME(this);
}

QAction* TQuaverlyDownloadMainFrm::AddToolButton(QToolBar* ABar, const char* AName, const QString& ACaption) {
    QAction* p = ABar->addAction(ACaption);
    p->setObjectName(AName);
    return p;
}

void TQuaverlyDownloadMainFrm::SetWindowTitle(const std::string& ATitle) {
    setWindowTitle(FromGbk(ATitle));
    QApplication::setApplicationDisplayName(FromGbk(ATitle));
}

void TQuaverlyDownloadMainFrm::HideWebBrowser() {
    WebBrowser1->setVisible(false);
}

void TQuaverlyDownloadMainFrm::SetPlayerPanelVisible(bool AVisible) {
    PlayerPanel->setVisible(AVisible);
}

TPlayerPanel* TQuaverlyDownloadMainFrm::PlayerDisplay() {
    return PlayerPanel;
}

bool TQuaverlyDownloadMainFrm::NavigatePageActive() const {
    return ManagerGroup->currentWidget() == NavigatePage;
}

void TQuaverlyDownloadMainFrm::ShowWhatsNewWindow(const std::string& AFile) {
    ::ShowWhatsNewWindow(this, FromGbk(AFile));
}

void TQuaverlyDownloadMainFrm::TerminateApplication() {
    QApplication::quit();
}

bool TQuaverlyDownloadMainFrm::GetStatusPanelText(int32_t APanel, std::string& AText) {
    QLabel* pPanel = APanel == 0 ? StatusPanel0 : APanel == 1 ? StatusPanel1 : nullptr;
    if (pPanel == nullptr) return false;
    AText = kitholm::Utf8ToGbk(pPanel->text().toStdString());
    return true;
}

void TQuaverlyDownloadMainFrm::SetStatusPanelText(int32_t APanel, const std::string& AText) {
    QLabel* pPanel = APanel == 0 ? StatusPanel0 : APanel == 1 ? StatusPanel1 : nullptr;
    if (pPanel != nullptr) pPanel->setText(QString::fromStdString(kitholm::GbkToUtf8(AText)));
}

void TQuaverlyDownloadMainFrm::RaiseFromOtherStart() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void TQuaverlyDownloadMainFrm::SetNavigateButtonsEnabled(uint32_t AMask) {
    if (ManagerGroup->currentWidget() != NavigatePage) return;
    const char* names[] = {"dxBarLargeButtonStart", "dxBarLargeButtonPause", "dxBarLargeButtonDelete",
                           "dxBarLargeButtonBlackList"};
    for (int i = 0; i < 4; ++i)
        if (QAction* p = findChild<QAction*>(names[i])) p->setEnabled(((AMask >> (8 * i)) & 0xFF) != 0);
}

void TQuaverlyDownloadMainFrm::closeEvent(QCloseEvent* AEvent) {
    if (OnCloseQuery && !OnCloseQuery()) {
        AEvent->ignore();
        return;
    }
    AEvent->accept();
}

void TQuaverlyDownloadMainFrm::NavigateCommand(int32_t ACommand) {
    if (ManagerGroup->currentWidget() != NavigatePage) return;
    if (OnNavigateCommand) OnNavigateCommand(ACommand);
}

std::unique_ptr<TAdModuleIntf> TQuaverlyDownloadMainFrm::CreateAdModule(const std::string& AHome) {
    auto pModule = std::make_unique<TAdMgmtModule>(AHome, [](const std::string& ALink) { OpenWebPage(ALink); });
    pModule->RegisterPictureControl(AdPicture, 500);
    return pModule;
}

void TQuaverlyDownloadMainFrm::OpenProductPage(const std::string& APage) {
    if (!APage.empty()) ShellOpen(APage);
}

void TQuaverlyDownloadMainFrm::dxBarLargeButtonAboutClick() {
    TAboutFrm about(AppManager != nullptr ? FromGbk(AppManager->VersionText()) : QString(), this);
    about.exec();
}

void TQuaverlyDownloadMainFrm::showEvent(QShowEvent* AEvent) {
    QMainWindow::showEvent(AEvent);
    bool bAutoRun = AppManager != nullptr && AppManager->AppCfg() != nullptr && AppManager->AppCfg()->AutoRunAllSuggest;
    if (QAction* p = findChild<QAction*>("dxBarLargeButtonAutoExpand")) p->setVisible(bAutoRun);
}

bool TQuaverlyDownloadMainFrm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    // Taken here, so that a click on a panel does not reach the bar a second time.
    if (AEvent->type() == QEvent::MouseButtonPress &&
        (AWatched == statusBar() || AWatched == StatusPanel0 || AWatched == StatusPanel1)) {
        OpenProductPage(BlogPage);
        return true;
    }
    return QMainWindow::eventFilter(AWatched, AEvent);
}

std::unique_ptr<TDownloadViewIntf> TQuaverlyDownloadMainFrm::CreateDownloadView(TAppManager& AManager) {
    auto p = std::make_unique<TDownloadGUIAdapter>(AManager.DownloadOperateInterface(), AManager.AppCfg(),
                                                   AManager.MetaInfoManager(), AManager.MITaskManager(),
                                                   AManager.CategoryManager(), this, LibraryPage,
                                                   AManager.Prompter());
    p->UsePlayerOf(AManager);
    AttachDownloadView(p.get());
    return p;
}

void TQuaverlyDownloadMainFrm::AttachDownloadView(TDownloadGUIAdapter* AView) {
    DownloadView = AView;
    // Entering and leaving the management page; the connection ends with the view.
    TDownloadGUIAdapter* pView = AView;
    connect(ManagerGroup, &QTabWidget::currentChanged, pView, [this, pView] {
        if (ManagerGroup->currentWidget() == DownloadManagerPage) pView->Activate();
        else pView->Deactivate();
    });
    connect(pView, &QObject::destroyed, this, [this] { DownloadView = nullptr; });
}
