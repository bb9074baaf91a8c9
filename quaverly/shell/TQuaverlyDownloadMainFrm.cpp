/*
 * Builds the main window and ties its controls to the views and the manager behind it. User
 * actions leave through function members such as OnNavigateCommand, which AttachNavigateView fills
 * and empties again when its view is destroyed, so a handler tests them before calling.
 * NavigateView, DownloadView and RSView are borrowed pointers, cleared in the same way, while the
 * callers of the Create methods own the objects. AttachManager has to come before
 * CreateDownloadView, which uses m_pApp untested. Texts cross to the rest of the program as GBK
 * and are turned to and from Unicode here.
 */
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "platform/CodePage.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TGUIBMContext.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/navigation/TNavigatePage.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/library/TLibraryDialogs.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManagerCommands.h"
#include "quaverly/removable/TComponentUSB.h"
#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/removable/TUSBPage.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/shell/TListCellPainter.h"
#include "quaverly/shell/TNavigateSort.h"
#include "quaverly/shell/TPYFastSearchForm.h"
#include "quaverly/shell/TOptionsFrm.h"
#include "quaverly/playback/TPlayerPanelWidget.h"
#include "quaverly/shell/TSearchCompletionList.h"
#include "quaverly/shell/TSmallForms.h"
#include "quaverly/svrfile/TAdMgmtModule.h"
#include "quaverly/platform/QtGbk.h"

namespace {

}  // namespace

TQuaverlyDownloadMainFrm::TQuaverlyDownloadMainFrm(QWidget* AParent) : QMainWindow(AParent) {
    setObjectName("QuaverlyDownloadMainFrm");
    // A bare X session names no icon theme; the desktop's usual one fills in.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == QStringLiteral("hicolor"))
        QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
    setWindowTitle(QStringLiteral("Quaverly"));
    resize(1000, 680);

    // The order matters. The later steps use the controls the earlier ones make, and eventFilter,
    // which the status bar starts to use in BuildStatusBar, reads the search box and its
    // completion list without testing for null.
    BuildToolBar();
    auto* pCentral = new QWidget(this);
    auto* pMain = new QVBoxLayout(pCentral);
    QToolButton* pSearch = BuildSearchRow(pCentral, pMain);
    BuildPages(pCentral, pMain);
    // Player panel with the lyric display.
    PlayerPanel = new TPlayerPanelWidget(pCentral);
    pMain->addWidget(PlayerPanel);
    // Kept invisible: the page requests it served are made without a window.
    WebBrowser1 = new QWidget(pCentral);
    WebBrowser1->setObjectName("WebBrowser1");
    WebBrowser1->setVisible(false);
    setCentralWidget(pCentral);
    BuildStatusBar();

    SwitchOffIME(this);
    // Letters reach the window without an input method; the search box keeps one for Chinese.
    RzComboBoxSearch->setAttribute(Qt::WA_InputMethodEnabled, true);
    RzComboBoxSearch->lineEdit()->setAttribute(Qt::WA_InputMethodEnabled, true);
    // The option buttons call this hook with the page to open: 0 for the options, 1 for the second
    // button.
    OnShowOptions = [this](int32_t APage) { ShowOptionsDialog(APage); };
    ConnectSearchRow(pSearch);
    ConnectNavigateLists();
    // Letter keys are seen before the focused control would search its rows by them.
    qApp->installEventFilter(this);
}

// Fills m_Toolbar. Its actions are later used without a null test, for example in
// UpdatePageButtons and showEvent, so the bar has to be built before the window is shown.
void TQuaverlyDownloadMainFrm::BuildToolBar() {
    QToolBar* pBar = addToolBar(QStringLiteral("dxBarManager"));
    pBar->setObjectName("dxBarManager");
    pBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    pBar->setMovable(false);
    AddNavigateButtons(pBar);
    pBar->addSeparator();
    AddOptionButtons(pBar);
    pBar->addSeparator();
    AddPageButtons(pBar);
    connect(AddToolButton(pBar, "dxBarLargeButtonAbout", QStringLiteral("关于..."), "help-about"),
            &QAction::triggered, this, &TQuaverlyDownloadMainFrm::dxBarLargeButtonAboutClick);
    QAction* pExit =
        AddToolButton(pBar, "dxBarLargeButtonExit", QStringLiteral("退出(&X)"), "application-exit");
    // Leaving goes through closeEvent, so OnCloseQuery can still refuse it.
    connect(pExit, &QAction::triggered, this, &QWidget::close);
    // Kept hidden; their clicks do nothing.
    AddToolButton(pBar, "dxBarLargeButtonSetting", QStringLiteral("设置"))->setVisible(false);
    AddToolButton(pBar, "dxBarLargeButtonStatus", QStringLiteral("查看"))->setVisible(false);
    AddToolButton(pBar, "dxBarLargeButtonGo", QStringLiteral("送回家"))->setVisible(false);
}

// The four arrays below run in parallel: index i picks the name and command, the caption, the icon
// and the field of one button. A new button needs an entry in each of them and a higher loop
// limit.
void TQuaverlyDownloadMainFrm::AddNavigateButtons(QToolBar* ABar) {
    // ShowNavigateMenu uses the same command numbers; both ways end in the navigation view, so
    // they have to stay in step.
    const std::pair<const char*, int32_t> navigateCommands[] = {
        {"dxBarLargeButtonStart", 4}, {"dxBarLargeButtonPause", 9}, {"dxBarLargeButtonDelete", 7},
        {"dxBarLargeButtonBlackList", 8}, {"dxBarLargeButtonExport", 11}};
    const QString navigateCaptions[] = {QStringLiteral("开始"), QStringLiteral("暂停"), QStringLiteral("删除"),
                                        QStringLiteral("货不对版"), QStringLiteral("导出")};
    const char* navigateIcons[] = {"media-playback-start", "media-playback-pause", "edit-delete", "dialog-warning",
                                   "document-save-as"};
    // The actions are stored in the set that LibraryActions hands to the library view. The same
    // buttons thus serve both pages, which is why NavigateCommand checks the current page.
    QAction** navigateItems[] = {&m_Toolbar.Library.Start, &m_Toolbar.Library.Pause, &m_Toolbar.Library.Delete,
                                 &m_Toolbar.Library.BlackList, &m_Toolbar.Library.Export};
    for (int i = 0; i < 5; ++i) {
        // Copied for the handler, since the table is gone by the time the button is pressed.
        int32_t nCommand = navigateCommands[i].second;
        *navigateItems[i] =
            AddToolButton(ABar, navigateCommands[i].first, navigateCaptions[i], navigateIcons[i]);
        connect(*navigateItems[i], &QAction::triggered, this,
                [this, nCommand] { NavigateCommand(nCommand); });
    }
}

void TQuaverlyDownloadMainFrm::AddOptionButtons(QToolBar* ABar) {
    QAction* pAutoRun =
        AddToolButton(ABar, "dxBarLargeButtonAutoExpand", QStringLiteral("自动运行"), "system-run");
    // Hidden until showEvent finds AutoRunAllSuggest switched on in the settings.
    pAutoRun->setVisible(false);
    m_Toolbar.AutoExpand = pAutoRun;
    connect(pAutoRun, &QAction::triggered, this, &TQuaverlyDownloadMainFrm::dxBarLargeButtonAutoExpandClick);
    connect(AddToolButton(ABar, "dxBarLargeButtonOptions", QStringLiteral("选项..."),
                          "preferences-system"),
            &QAction::triggered, this, [this] {
                if (OnShowOptions) OnShowOptions(0);
            });
    connect(AddToolButton(ABar, "dxBarLargeButtonOptimize", QStringLiteral("优选"),
                          "preferences-other"),
            &QAction::triggered, this, [this] {
                if (OnShowOptions) OnShowOptions(1);
            });
    // No letter has been typed here, so the popup starts with 'A'.
    connect(AddToolButton(ABar, "dxBarButtonPYFastSearch", QStringLiteral("拼音快速搜索..."),
                          "edit-find"),
            &QAction::triggered, this, [this] { PYFastSearch('A'); });
}

void TQuaverlyDownloadMainFrm::AddPageButtons(QToolBar* ABar) {
    const std::pair<const char*, QString> pageButtons[] = {
        {"dxBarLargeButtonFAQ", QStringLiteral("使用帮助")},
        {"dxBarLargeButtonBugReport", QStringLiteral("错误上报")},
        {"dxBarLargeButtonblog", QStringLiteral("Quaverly博客")},
        {"dxBarLargeButtonContactus", QStringLiteral("官方下载")},
    };
    const char* pageIcons[] = {"help-contents", "mail-send", "internet-web-browser", "go-home"};
    // Pointers to members, not the addresses themselves: showEvent fills the strings after this
    // has run, and the handler reads the one it needs at the click. The first two buttons share
    // HelpForumPage.
    std::string TQuaverlyDownloadMainFrm::*pages[] = {&TQuaverlyDownloadMainFrm::HelpForumPage,
                                                      &TQuaverlyDownloadMainFrm::HelpForumPage,
                                                      &TQuaverlyDownloadMainFrm::BlogPage,
                                                      &TQuaverlyDownloadMainFrm::WebSitePage};
    for (int i = 0; i < 4; ++i) {
        auto page = pages[i];
        m_Toolbar.Pages[i] =
            AddToolButton(ABar, pageButtons[i].first, pageButtons[i].second, pageIcons[i]);
        connect(m_Toolbar.Pages[i], &QAction::triggered, this, [this, page, i] {
            // Just the first button has a second choice. With no forum address and a HelpPage set,
            // button 0 opens HelpPage while button 1 opens nothing.
            if (i == 0 && HelpForumPage.empty()) {
                if (!HelpPage.empty()) ShellOpen(HelpPage);
                return;
            }
            OpenProductPage(this->*page);
        });
    }
}

// Makes the row but connects none of its signals; the search button is returned so that the
// constructor can pass it to ConnectSearchRow.
QToolButton* TQuaverlyDownloadMainFrm::BuildSearchRow(QWidget* ACentral, QVBoxLayout* AMain) {
    auto* pTop = new QHBoxLayout();
    RzComboBoxSearch = new QComboBox(ACentral);
    RzComboBoxSearch->setObjectName("RzComboBoxSearch");
    RzComboBoxSearch->setAccessibleName(QStringLiteral("搜索框"));
    RzComboBoxSearch->setEditable(true);
    // Otherwise Enter would add the typed text to the box's own items.
    RzComboBoxSearch->setInsertPolicy(QComboBox::NoInsert);
    // Completion is the list below, over what the user types; the box's
    // own inline completion would add to the text.
    RzComboBoxSearch->setCompleter(nullptr);
    // This prompt is ordinary text in the box, not a placeholder. The two radio button handlers
    // compare against the same wording to tell whether the user has typed something, so the
    // literals must stay equal.
    RzComboBoxSearch->setEditText(QStringLiteral("请输入歌曲名"));
    RzComboBoxSearch->setMinimumWidth(260);
    SearchCompletion = new TSearchCompletionList(RzComboBoxSearch);
    RadioButtonMusic = new QRadioButton(QStringLiteral("歌曲名"), ACentral);
    RadioButtonMusic->setObjectName("RadioButtonMusic");
    RadioButtonMusic->setChecked(true);
    RadioButtonSinger = new QRadioButton(QStringLiteral("歌手名"), ACentral);
    RadioButtonSinger->setObjectName("RadioButtonSinger");
    auto* pSearch = new QToolButton(ACentral);
    pSearch->setObjectName("dxBarButtonSearch");
    pSearch->setText(QStringLiteral("搜索"));
    AdPicture = new QLabel(ACentral);
    AdPicture->setObjectName("AdPicture");
    AdPicture->setMinimumSize(200, 40);
    pTop->addWidget(RzComboBoxSearch);
    pTop->addWidget(RadioButtonMusic);
    pTop->addWidget(RadioButtonSinger);
    pTop->addWidget(pSearch);
    pTop->addStretch(1);
    pTop->addWidget(AdPicture);
    AMain->addLayout(pTop);
    return pSearch;
}

void TQuaverlyDownloadMainFrm::BuildPages(QWidget* ACentral, QVBoxLayout* AMain) {
    ManagerGroup = new QTabWidget(ACentral);
    ManagerGroup->setObjectName("ManagerGroup");
    NavigatePage = new QWidget(ManagerGroup);
    NavigatePage->setObjectName("NavigatePage");
    auto* pNavLayout = new QHBoxLayout(NavigatePage);
    NavigateControls = new TNavigatePage(NavigatePage);
    // The window's tree and list members are shortcuts to controls that the page objects made;
    // they are not separate widgets.
    tvNavigate = NavigateControls->tvNavigate;
    lvNavigate = NavigateControls->lvNavigate;
    pNavLayout->addWidget(NavigateControls);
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
    // Connected after both tabs are in, so the change of page that comes with adding the first tab
    // is not reported. From then on a change to the library page activates its view, and a change
    // to the navigation page deactivates it before the navigation side refreshes.
    connect(ManagerGroup, &QTabWidget::currentChanged, this, [this] {
        if (ManagerGroup->currentWidget() == NavigatePage) {
            if (DownloadView != nullptr) DownloadView->Deactivate();
            if (OnNavigatePageShown) OnNavigatePageShown();
        } else if (ManagerGroup->currentWidget() == DownloadManagerPage) {
            if (DownloadView != nullptr) DownloadView->Activate();
        }
    });
    AMain->addWidget(ManagerGroup, 1);
}

void TQuaverlyDownloadMainFrm::BuildStatusBar() {
    // The two labels are the panels 0 and 1 of GetStatusPanelText and SetStatusPanelText.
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
}

void TQuaverlyDownloadMainFrm::ConnectSearchRow(QToolButton* ASearch) {
    connect(ASearch, &QToolButton::clicked, this, &TQuaverlyDownloadMainFrm::RzComboBoxSearchEnter);
    // This signal also comes when the program sets the text, so a radio button that swaps the
    // prompt reports a change of the box too.
    connect(RzComboBoxSearch, &QComboBox::editTextChanged, this, [this] {
        if (OnSearchBoxChange) OnSearchBoxChange();
    });
    connect(RadioButtonMusic, &QRadioButton::clicked, this, &TQuaverlyDownloadMainFrm::RadioButtonMusicClick);
    connect(RadioButtonSinger, &QRadioButton::clicked, this, &TQuaverlyDownloadMainFrm::RadioButtonSingerClick);
}

void TQuaverlyDownloadMainFrm::ConnectNavigateLists() {
    lvNavigate->setSortingEnabled(false);
    // Has to follow the line above: switching a tree view's sorting off also makes its header
    // unclickable, and without clicks lvNavigateColumnClick would not run. The sorting itself is
    // done by SortNavigateList, not by the view.
    lvNavigate->header()->setSectionsClickable(true);
    connect(lvNavigate->header(), &QHeaderView::sectionClicked, this,
            [this](int AColumn) { lvNavigateColumnClick(AColumn); });
    lvNavigate->setItemDelegate(new TListCellDelegate(lvNavigate));
    lvDownloading->setItemDelegate(new TListCellDelegate(lvDownloading));
    // Lets eventFilter turn Enter into opening a row and Delete into the toolbar's delete.
    lvNavigate->installEventFilter(this);
    for (QAbstractItemView* pView : {static_cast<QAbstractItemView*>(tvNavigate),
                                     static_cast<QAbstractItemView*>(lvNavigate)}) {
        pView->setContextMenuPolicy(Qt::CustomContextMenu);
        const bool bTree = pView == tvNavigate;
        connect(pView, &QWidget::customContextMenuRequested, this,
                [this, pView, bTree](const QPoint& AAt) {
                    // A scrolling view reports the point in the coordinates of its viewport, so
                    // the viewport has to do the mapping; the view's own would be off by the
                    // header and the frame.
                    ShowNavigateMenu(bTree, pView->viewport()->mapToGlobal(AAt));
                });
    }
}

// Shared by the search button and the Enter key. The page is changed first, so the navigation side
// has refreshed itself before the search starts.
void TQuaverlyDownloadMainFrm::RzComboBoxSearchEnter() {
    SearchCompletion->hide();
    ManagerGroup->setCurrentWidget(NavigatePage);
    if (OnSearchInput) OnSearchInput();
}

// Swaps the prompt if the box still shows the one for singers; text typed by the user stays. The
// connected signal is clicked, which setChecked does not send, so clearing the other button does
// not start its handler.
void TQuaverlyDownloadMainFrm::RadioButtonMusicClick() {
    if (RzComboBoxSearch->currentText() == QStringLiteral("请输入歌手名"))
        RzComboBoxSearch->setEditText(QStringLiteral("请输入歌曲名"));
    RadioButtonSinger->setChecked(false);
    RzComboBoxSearch->setFocus();
}

// The mirror of RadioButtonMusicClick, for the prompt about songs.
void TQuaverlyDownloadMainFrm::RadioButtonSingerClick() {
    if (RzComboBoxSearch->currentText() == QStringLiteral("请输入歌曲名"))
        RzComboBoxSearch->setEditText(QStringLiteral("请输入歌手名"));
    RadioButtonMusic->setChecked(false);
    RzComboBoxSearch->setFocus();
}

// A second click on the same column turns the direction round. A click on another column keeps the
// direction: after column 2 descending, a click on sortable column 3 sorts that one descending as
// well.
void TQuaverlyDownloadMainFrm::lvNavigateColumnClick(int32_t AColumn) {
    if (!IsNavigateSortColumn(AColumn)) return;
    if (AColumn == SortColumn)
        SortAscending = !SortAscending;
    else
        SortColumn = AColumn;
    SortNavigateList();
}

void TQuaverlyDownloadMainFrm::SortNavigateList() {
    // A negative column means that no sort has been chosen, and the rows keep their order.
    if (SortColumn < 0) return;
    const int32_t nColumn = SortColumn;
    const bool bAscending = SortAscending;
    // Both directions compare strictly, so equal texts count as neither before nor after each
    // other, as a sort needs. The cell texts go to NavigateCompare as GBK.
    NavigateControls->ListModel->Sort(
        [nColumn, bAscending](const TReportListItem& A, const TReportListItem& B) {
            const int32_t n = NavigateCompare(
                nColumn, kitholm::Utf8ToGbk(TReportListModel::Text(A, nColumn).toStdString()),
                kitholm::Utf8ToGbk(TReportListModel::Text(B, nColumn).toStdString()));
            return bAscending ? n < 0 : n > 0;
        });
}

// Waits until the popup closes. A cancelled popup gives a null object, which
// ApplyPYFastSearchResult ignores.
void TQuaverlyDownloadMainFrm::PYFastSearch(char ALetter) {
    const TPYSearchItemResult chosen = ShowPYFastSearch(*this, ALetter);
    ApplyPYFastSearchResult(*this, chosen.Object, chosen.Kind);
}

// Builds the menu anew for each request from the view's command mask, then sends the chosen
// command through OnNavigateMenuCommand. The tree gets a delete entry alone; the list gets the
// full set.
void TQuaverlyDownloadMainFrm::ShowNavigateMenu(bool ATree, const QPoint& AGlobal) {
    TGUIBMContext* pView = NavigateView;
    if (pView == nullptr) return;
    if (ATree) {
        if (tvNavigate->currentItem() == nullptr) return;
    } else {
        // The menu reflects the current selection.
        pView->ListViewOnClick();
        if (!lvNavigate->selectionModel()->hasSelection()) return;
    }
    // One byte for a command, counted from the lowest: start, pause, delete, black list. A byte
    // that is not 0 enables the entry, so 0x00010001 allows start and delete but neither pause nor
    // black list.
    const uint32_t nMask = pView->CommandMask(ATree);
    QAction* pExport = m_Toolbar.Library.Export;
    struct TEntry {
        const char* Name;
        QString Caption;
        const char* Icon;
        int32_t Command;  // 0: play
        bool Enabled;
    };
    std::vector<TEntry> entries;
    if (ATree) {
        entries.push_back({"NavigateMenuDelete", QStringLiteral("删除"), "edit-delete", 7,
                           (nMask >> 16 & 0xFF) != 0});
    } else {
        const bool bPlayable = pView->IsSelectedSongPlayable();
        // Export has no byte of its own. It needs the toolbar's export button enabled and one of
        // the lowest three bytes set, so a mask of 0x01000000, black list alone, leaves it
        // disabled.
        entries = {
            {"NavigateMenuStart", QStringLiteral("开始"), "media-playback-start", 4,
             (nMask & 0xFF) != 0},
            {"NavigateMenuPause", QStringLiteral("暂停"), "media-playback-pause", 9,
             (nMask >> 8 & 0xFF) != 0},
            {"NavigateMenuDelete", QStringLiteral("删除"), "edit-delete", 7,
             (nMask >> 16 & 0xFF) != 0},
            {"NavigateMenuBlackList", QStringLiteral("货不对版"), "dialog-warning", 8,
             (nMask >> 24 & 0xFF) != 0},
            {"NavigateMenuExport", QStringLiteral("导出"), "document-save-as", 11,
             pExport != nullptr && pExport->isEnabled() && (nMask & 0x00FFFFFF) != 0},
            {"NavigateMenuPlay", QStringLiteral("播放"), "media-playback-start", 0, bPlayable},
        };
    }
    QMenu menu(this);
    menu.setObjectName(ATree ? "dxBarPopupMenuNavigateTree" : "dxBarPopupMenuNavigate");
    // Leads from the chosen action back to its command number; the actions belong to the local
    // menu and go with it.
    std::map<QAction*, int32_t> commands;
    for (const TEntry& e : entries) {
        QAction* p = menu.addAction(QIcon::fromTheme(QString::fromLatin1(e.Icon)), e.Caption);
        p->setObjectName(e.Name);
        p->setEnabled(e.Enabled);
        commands[p] = e.Command;
    }
    // Gives null when the menu is dismissed. It runs its own event loop, so other events are
    // handled before it returns.
    QAction* pChosen = menu.exec(AGlobal);
    // The view may have gone while the menu was open.
    if (pChosen == nullptr || NavigateView != pView || !OnNavigateMenuCommand) return;
    // Command 0 exists in this menu alone; the hook turns it into playing the selected song.
    OnNavigateMenuCommand(ATree, commands[pChosen]);
}

// Decides whether a letter opens the quick search or stays with the control. Shift is not among
// the refused modifiers, so small and capital letters both count.
bool TQuaverlyDownloadMainFrm::IsQuickSearchKey(QObject* AReceiver, const QKeyEvent* AKey) const {
    if (AKey->key() < Qt::Key_A || AKey->key() > Qt::Key_Z) return false;
    if (AKey->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::KeypadModifier))
        return false;
    auto* pWidget = qobject_cast<QWidget*>(AReceiver);
    // The filter sits on the application and sees keys of other windows too. This test leaves
    // typing in dialogs and in the popup alone, and also drops receivers that are not widgets.
    if (pWidget == nullptr || pWidget->window() != this || !isVisible()) return false;
    // The focus is asked besides the receiver, because a key that the focused control ignores is
    // passed on to its parents and then arrives with another receiver.
    QWidget* pFocus = QApplication::focusWidget();
    if (pFocus == nullptr) pFocus = pWidget;
    if (pFocus == RzComboBoxSearch || RzComboBoxSearch->isAncestorOf(pFocus)) return false;
    // Typing into any edit is text; so is naming a node (a removable drive's
    // among them), whose editor is an edit over the tree.
    return qobject_cast<QLineEdit*>(pFocus) == nullptr && qobject_cast<QLineEdit*>(pWidget) == nullptr;
}

// Needs an attached manager with settings and does nothing without them.
void TQuaverlyDownloadMainFrm::ShowOptionsDialog(int32_t APage) {
    if (m_pApp == nullptr || m_pApp->AppCfg() == nullptr) return;
    TOptionsFrm dialog(m_pApp->Prompter(), this);
    dialog.RzPageControlOption->setCurrentIndex(APage);
    try {
        m_pApp->ShowOptions(dialog);
    } catch (const std::exception&) {
        // Nothing may leave a Qt handler; the dialog goes with this frame.
    }
}

// The action belongs to the bar. A null AIcon gives a button without a picture, as for the hidden
// ones.
QAction* TQuaverlyDownloadMainFrm::AddToolButton(QToolBar* ABar, const char* AName, const QString& ACaption,
                                                const char* AIcon) {
    QAction* p = ABar->addAction(ACaption);
    p->setObjectName(AName);
    if (AIcon != nullptr) p->setIcon(QIcon::fromTheme(QString::fromLatin1(AIcon)));
    // Qt's icon text would drop a trailing "...".
    p->setIconText(ACaption);
    return p;
}

// Sets the application's display name as well, since Qt shows that name to the user, for instance
// in window titles.
void TQuaverlyDownloadMainFrm::SetWindowTitle(const std::string& ATitle) {
    setWindowTitle(FromGbk(ATitle));
    QApplication::setApplicationDisplayName(FromGbk(ATitle));
}

TQuaverlyDownloadMainFrm::~TQuaverlyDownloadMainFrm() = default;

// Null until AttachManager has been given a manager. After a detach it still returns the detached
// object, so a result that is not null does not prove that a manager is there.
TAppCommands* TQuaverlyDownloadMainFrm::Commands() const {
    return m_pApp.get();
}

void TQuaverlyDownloadMainFrm::AttachManager(TAppManager* AManager) {
    // A detached one stays: the views freed after the manager still end their service through it.
    if (AManager == nullptr) {
        if (m_pApp) m_pApp->Detach();
        return;
    }
    // Frees an earlier object, so the player panel, which keeps a borrowed pointer, is given the
    // new one straight away.
    m_pApp = std::make_unique<TAppManagerCommands>(*AManager);
    PlayerPanel->UseCommands(m_pApp.get());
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

// The leading :: picks the free function; without it the name would find this method instead.
void TQuaverlyDownloadMainFrm::ShowWhatsNewWindow(const std::string& AFile) {
    ::ShowWhatsNewWindow(this, FromGbk(AFile));
}

void TQuaverlyDownloadMainFrm::TerminateApplication() {
    QApplication::quit();
}

// Panels 0 and 1 exist. For another number it returns false and leaves AText as it was.
bool TQuaverlyDownloadMainFrm::GetStatusPanelText(int32_t APanel, std::string& AText) {
    QLabel* pPanel = APanel == 0 ? StatusPanel0 : APanel == 1 ? StatusPanel1 : nullptr;
    if (pPanel == nullptr) return false;
    AText = kitholm::Utf8ToGbk(pPanel->text().toStdString());
    return true;
}

// A number other than 0 or 1 is ignored, so callers get no sign of a wrong panel.
void TQuaverlyDownloadMainFrm::SetStatusPanelText(int32_t APanel, const std::string& AText) {
    QLabel* pPanel = APanel == 0 ? StatusPanel0 : APanel == 1 ? StatusPanel1 : nullptr;
    if (pPanel != nullptr) pPanel->setText(QString::fromStdString(kitholm::GbkToUtf8(AText)));
}

void TQuaverlyDownloadMainFrm::RaiseFromOtherStart() {
    // Clears just the minimized bit, so a window that was maximized comes back maximized. The
    // show() that follows covers a window that was hidden rather than minimized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void TQuaverlyDownloadMainFrm::SetNavigateButtonsEnabled(uint32_t AMask) {
    // On the other page these same buttons belong to the library view, so a late update from the
    // navigation side must not touch them. The state is asked for again when the page comes back,
    // through OnNavigatePageShown.
    if (ManagerGroup->currentWidget() != NavigatePage) return;
    QAction* items[] = {m_Toolbar.Library.Start, m_Toolbar.Library.Pause, m_Toolbar.Library.Delete, m_Toolbar.Library.BlackList};
    // Byte i of the mask belongs to items[i]. For 0x01000100 the bytes are 0, 1, 0, 1, so pause
    // and black list are enabled and start and delete are not.
    for (int i = 0; i < 4; ++i) items[i]->setEnabled(((AMask >> (8 * i)) & 0xFF) != 0);
    if (m_pApp != nullptr) m_pApp->UpdatePlayButtons();
}

// Without a hook the window closes; a hook that returns false keeps it open.
void TQuaverlyDownloadMainFrm::closeEvent(QCloseEvent* AEvent) {
    if (OnCloseQuery && !OnCloseQuery()) {
        AEvent->ignore();
        return;
    }
    AEvent->accept();
}

void TQuaverlyDownloadMainFrm::NavigateCommand(int32_t ACommand) {
    // The library view holds the same actions, so a press on its page is not meant for the
    // navigation view.
    if (ManagerGroup->currentWidget() != NavigatePage) return;
    if (OnNavigateCommand) OnNavigateCommand(ACommand);
}

// The caller owns the module, while the label registered with it belongs to the window.
std::unique_ptr<TAdModuleIntf> TQuaverlyDownloadMainFrm::CreateAdModule(const std::string& AHome) {
    auto pModule = std::make_unique<TAdMgmtModule>(AHome, [](const std::string& ALink) { OpenWebPage(ALink); });
    pModule->RegisterPictureControl(AdPicture, 500);
    return pModule;
}

// The order has to match the button order in AddPageButtons. The first button is enabled by either
// help page, the second by the forum alone.
void TQuaverlyDownloadMainFrm::UpdatePageButtons() {
    const bool enabled[] = {!HelpForumPage.empty() || !HelpPage.empty(), !HelpForumPage.empty(),
                            !BlogPage.empty(), !WebSitePage.empty()};
    for (int i = 0; i < 4; ++i) m_Toolbar.Pages[i]->setEnabled(enabled[i]);
}

// An empty address opens nothing; the page buttons and the click on the status bar both rely on
// this.
void TQuaverlyDownloadMainFrm::OpenProductPage(const std::string& APage) {
    if (!APage.empty()) OpenWebPage(APage);
}

void TQuaverlyDownloadMainFrm::dxBarLargeButtonAboutClick() {
    TAboutFrm about(m_pApp != nullptr ? FromGbk(m_pApp->VersionText()) : QString(), this);
    about.exec();
}

void TQuaverlyDownloadMainFrm::dxBarLargeButtonAutoExpandClick() {
    // Asked again at the click, because the button's visibility dates from the last showEvent and
    // the setting may have changed since.
    if (m_pApp == nullptr || m_pApp->AppCfg() == nullptr || !m_pApp->AppCfg()->AutoRunAllSuggest)
        return;
    TBrowserManager* pManager = m_pApp->BrowserManager();
    if (pManager != nullptr && pManager->AutoExpandingList() != nullptr) pManager->AutoExpandingList()->ExpandList();
}

// Takes the addresses from the settings each time the window is shown, so changed settings take
// effect then. Without a manager the former values stay.
void TQuaverlyDownloadMainFrm::showEvent(QShowEvent* AEvent) {
    QMainWindow::showEvent(AEvent);
    const TAppCfg* pCfg = m_pApp != nullptr ? m_pApp->AppCfg() : nullptr;
    bool bAutoRun = pCfg != nullptr && pCfg->AutoRunAllSuggest;
    if (pCfg != nullptr) {
        HelpForumPage = pCfg->HelpURL;
        BlogPage = pCfg->BlogURL;
        WebSitePage = pCfg->SiteURL;
    }
    // Looked up until a page is found and then kept. It has to come before UpdatePageButtons,
    // which enables the help button by it.
    if (HelpPage.empty())
        HelpPage = FindHelpPage(m_pApp != nullptr ? m_pApp->ProgramFolder() : std::string());
    UpdatePageButtons();
    m_Toolbar.AutoExpand->setVisible(bAutoRun);
}

// Gets events from the application and, for the status bar, its panels and lvNavigate, from the
// widget as well. One that is let through can therefore arrive here twice, so a handled event must
// return true.
bool TQuaverlyDownloadMainFrm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AEvent->type() == QEvent::KeyPress) {
        auto* pKey = static_cast<QKeyEvent*>(AEvent);
        // Tested before the other keys and taken, so the focused list does not also search its
        // rows by the letter. Key_C, for example, gives 'A' + 2 = 'C'.
        if (IsQuickSearchKey(AWatched, pKey)) {
            PYFastSearch(static_cast<char>('A' + (pKey->key() - Qt::Key_A)));
            return true;
        }
        // A key typed on the screen reaches the box, which hands it to its
        // edit without filters; one sent to the edit comes here as itself.
        if (AWatched == RzComboBoxSearch || AWatched == RzComboBoxSearch->lineEdit()) {
            // The completion list has the first say, so Enter starts a search here if the list has
            // not used it.
            if (SearchCompletion->HandleKey(pKey)) return true;
            // Taken here: the combo box would hand the key to its edit a second time.
            if (pKey->key() == Qt::Key_Return || pKey->key() == Qt::Key_Enter) {
                RzComboBoxSearchEnter();
                return true;
            }
        }
        // Enter opens a row as a double click does.
        if (AWatched == lvNavigate &&
            (pKey->key() == Qt::Key_Return || pKey->key() == Qt::Key_Enter)) {
            // The key is taken even without a view, so the list does not act on it by itself.
            if (NavigateView != nullptr) NavigateView->ListViewOnDblClick();
            return true;
        }
        // Goes through the toolbar action, so the key obeys the same enabled state and page check
        // as the button. It is taken even while the button is disabled.
        if (AWatched == lvNavigate && pKey->key() == Qt::Key_Delete) {
            if (m_Toolbar.Library.Delete->isEnabled()) m_Toolbar.Library.Delete->trigger();
            return true;
        }
        // Key presses end here; the tests below are for other events.
        return QMainWindow::eventFilter(AWatched, AEvent);
    }
    // The completion list stays with the box: it goes when the window moves,
    // hides or goes to the background, or the box loses the keyboard.
    if (SearchCompletion->isVisible() &&
        (((AEvent->type() == QEvent::Move || AEvent->type() == QEvent::Resize ||
           AEvent->type() == QEvent::Hide || AEvent->type() == QEvent::WindowDeactivate) &&
          AWatched == this) ||
         (AEvent->type() == QEvent::FocusOut &&
         (AWatched == RzComboBoxSearch || AWatched == RzComboBoxSearch->lineEdit()))))
        SearchCompletion->hide();
    // Taken here, so that a click on a panel does not reach the bar a second time.
    if (AEvent->type() == QEvent::MouseButtonPress &&
        (AWatched == statusBar() || AWatched == StatusPanel0 || AWatched == StatusPanel1)) {
        // The click is taken even when there is no blog address to open.
        OpenProductPage(BlogPage);
        return true;
    }
    return QMainWindow::eventFilter(AWatched, AEvent);
}

// The caller owns the view and the window keeps a borrowed pointer to it. The view works on
// LibraryPage and the toolbar actions, which stay the window's.
std::unique_ptr<TDownloadViewIntf> TQuaverlyDownloadMainFrm::CreateDownloadView(TAppManager& AManager) {
    auto p = std::make_unique<TLibraryView>(
        AManager.DownloadOperateInterface(), LibraryHints(AManager.AppCfg()),
        AManager.MetaInfoManager(), AManager.MITaskManager(), AManager.CategoryManager(), this,
        LibraryPage, LibraryActions(), AManager.Prompter());
    // Needs m_pApp, so AttachManager must have been given a manager before this.
    p->UsePlayerOf(*m_pApp);
    AttachDownloadView(p.get());
    return p;
}

// The handlers keep a reference to AManager, so the watcher must not outlive it.
std::unique_ptr<TUSBWatcher> TQuaverlyDownloadMainFrm::CreateUSBWatcher(TAppManager& AManager) {
    auto p = std::make_unique<TComponentUSB>();
    p->OnUSBArrival = [&AManager](QObject*) { AManager.OnUSBArrival(); };
    p->OnUSBRemove = [&AManager](QObject*) { AManager.OnUSBRemove(); };
    return p;
}

std::unique_ptr<TRSViewIntf> TQuaverlyDownloadMainFrm::CreateRemovableStorageView(TAppManager& AManager,
                                                                                   TRemovableStorageManager& AStorage) {
    auto p = std::make_unique<TUSBPage>(&AStorage, RemovableStoragePageEnv(AManager));
    RSView = p.get();
    // The library view is told of the storage page here and not in AttachDownloadView, so it has
    // to be made first to learn of it.
    if (DownloadView) DownloadView->UseRemovableStorage(p.get());
    connect(p.get(), &QObject::destroyed, this, [this] { RSView = nullptr; });
    return p;
}

// Passes mostly functions instead of pointers, so the page asks for the library, the categories
// and the views when it needs them. One that is made later or has gone is then seen as it is at
// that moment.
TUSBPageEnv TQuaverlyDownloadMainFrm::RemovableStoragePageEnv(TAppManager& AManager) {
    TUSBPageEnv env;
    env.Page = LibraryPage;
    env.Window = this;
    env.Prompter = &AManager.Prompter();
    TAppManager* pManager = &AManager;
    env.Library = [pManager] { return pManager->MetaInfoManager(); };
    env.Categories = [pManager] { return pManager->CategoryManager(); };
    env.LibraryView = [this] { return DownloadView; };
    env.Navigation = [pManager] { return pManager->BMContext(); };
    env.NavigatePageActive = [this] { return NavigatePageActive(); };
    env.ShowManagementPage = [this] { ManagerGroup->setCurrentWidget(DownloadManagerPage); };
    env.NotifyRemovableStorage = [pManager](bool ATellUser) {
        pManager->NotifyRemovableStorage(ATellUser);
    };
    // The address of the manager's own field, shared with the page, so the manager has to live as
    // long as the page uses it.
    env.IgnoreUSBArrivals = &AManager.IgnoreUSBArrivals;
    return env;
}

// The column is emptied and given width 0 rather than removed, so the other columns keep their
// numbers.
void TQuaverlyDownloadMainFrm::HideNavigateDriveColumn() {
    if (NavigateControls != nullptr && NavigateControls->ListModel != nullptr)
        NavigateControls->ListModel->SetColumnCaption(4, QString());
    lvNavigate->setColumnWidth(4, 0);
    repaint();
}

// The hints read the settings at each call, so a change in the options counts at once; ACfg must
// outlive their user. Without settings the functions stay empty.
TLibraryHints TQuaverlyDownloadMainFrm::LibraryHints(const TAppCfg* ACfg) {
    TLibraryHints hints;
    if (ACfg == nullptr) return hints;
    hints.DeleteHint = [ACfg] { return ACfg->DeleteHint; };
    hints.ReDownloadHint = [ACfg] { return ACfg->ReDownloadHint; };
    hints.DownloadFailHint = [ACfg] { return ACfg->DownloadFailHint; };
    return hints;
}

// Copies pointers; the actions themselves stay with the toolbar.
TLibraryActions TQuaverlyDownloadMainFrm::LibraryActions() const {
    return m_Toolbar.Library;
}

void TQuaverlyDownloadMainFrm::AttachDownloadView(TLibraryView* AView) {
    // The page change activates and deactivates it while it lives.
    DownloadView = AView;
    // The comparison matters when a new view is attached before the old one is freed: the end of
    // the old view must not clear the pointer to the new one.
    connect(AView, &QObject::destroyed, this, [this, AView] {
        if (DownloadView == AView) DownloadView = nullptr;
    });
}

namespace {

// The player's "play the selection" on the navigation page.
class TNavigatePlaySelection : public TPlaySelection {
public:
    // Borrows the view, so this object has to be withdrawn when the view ends; AttachNavigateView
    // sees to that.
    explicit TNavigatePlaySelection(TGUIBMContext* AView) : m_pView(AView) {}
    bool CanPlaySelection() override { return m_pView->IsSelectedSongPlayable(); }
    void PlaySelection() override { m_pView->PlaySelectedSong(); }

private:
    TGUIBMContext* m_pView;
};

}  // namespace

// Gives the view its controls and its ways to the manager in one env, then connects the window to
// it. The caller owns the view. The functions in env keep pointers to the window and the manager,
// so both must outlive their use.
std::unique_ptr<TBrowserManagerContext> TQuaverlyDownloadMainFrm::CreateNavigateView(TAppManager& AManager) {
    TGUIBMEnv env;
    env.TreeView = tvNavigate;
    env.ListView = lvNavigate;
    env.ListModel = NavigateControls->ListModel;
    env.SearchBox = RzComboBoxSearch;
    env.ShowCompletion = [this](int32_t ARow) { SearchCompletion->ShowBelowBox(ARow); };
    env.HideCompletion = [this] { SearchCompletion->hide(); };
    env.RadioMusic = RadioButtonMusic;
    env.RadioSinger = RadioButtonSinger;
    // The dictionaries are fetched once, now, and the settings below at each call; a dictionary
    // that the manager makes later would not reach this view.
    env.SongDict = AManager.SongDict();
    env.SingerDict = AManager.SingerDict();
    env.Prompter = &AManager.Prompter();
    env.TreeImages = &TNavigatePage::TreeImage;
    TAppManager* pManager = &AManager;
    env.DeleteHint = [pManager] { return pManager->AppCfg() != nullptr && pManager->AppCfg()->DeleteHint; };
    env.ReDownloadHint = [pManager] { return pManager->AppCfg() != nullptr && pManager->AppCfg()->ReDownloadHint; };
    env.DownloadFailHint = [pManager] { return pManager->AppCfg() != nullptr && pManager->AppCfg()->DownloadFailHint; };
    env.ClientId = [pManager] { return pManager->AppCfg() != nullptr ? pManager->AppCfg()->ClientId() : std::string(); };
    env.SetNavigateButtonsEnabled = [this](uint32_t AMask) { SetNavigateButtonsEnabled(AMask); };
    env.SetExportButtonEnabled = [this](bool AEnabled) { m_Toolbar.Library.Export->setEnabled(AEnabled); };
    env.ShowBlackListDialog = [this] {
        // The answer stays 0 if the dialog sets nothing.
        int32_t nAnswer = 0;
        ShowBlackListDialog(this, nAnswer);
        return nAnswer;
    };
    env.SetStatusPanelText = [this](int32_t APanel, const std::string& AText) { SetStatusPanelText(APanel, AText); };
    env.SetAutoExpandFinished = [pManager] { pManager->AutoExpandFinished = true; };
    // Removable storage is made after this view: looked up at each call.
    env.DeviceCount = [pManager] { return pManager->RSManager() ? pManager->RSManager()->GetDeviceCount() : 0; };
    // Without removable storage the status is 0, and the export below does nothing.
    env.GetMIExportStatus = [pManager](const std::string& AKey) {
        return pManager->RSManager() ? pManager->RSManager()->GetMIExportStatus(AKey) : 0;
    };
    env.ExportMetaInfo = [pManager](TMetaInfo* AItem) {
        if (pManager->RSManager()) pManager->RSManager()->ExportMetaInfo(AItem);
    };
    // Hands the single song to the current play list before playing starts, so the order of the
    // two calls counts. Without a play module nothing happens.
    env.PlaySong = [pManager](const std::string& AMIKeyText) {
        if (pManager->PlayMgmtModule() == nullptr) return;
        pManager->PlayMgmtModule()->SetPlayListSongs(pManager->CurrentPlayListId(), {AMIKeyText});
        pManager->PlaySongList(std::string());
    };
    auto p = std::make_unique<TGUIBMContext>(AManager.BrowserManager(), std::move(env));
    AttachNavigateView(p.get());
    return p;
}

// The signal connections name the view as their context, so Qt drops them when it is destroyed.
// The function members have no such link and must be cleared by hand, which the last connection
// does.
void TQuaverlyDownloadMainFrm::AttachNavigateView(TGUIBMContext* AView) {
    NavigateView = AView;
    TGUIBMContext* pView = AView;
    connect(tvNavigate, &QTreeWidget::currentItemChanged, pView,
            [pView](QTreeWidgetItem* ACurrent) { pView->TreeViewOnClick(ACurrent); });
    connect(tvNavigate, &QTreeWidget::itemClicked, pView, [pView] { pView->TreeViewOnMouseClick(); });
    connect(lvNavigate, &QTreeView::clicked, pView, [pView] { pView->ListViewOnClick(); });
    connect(lvNavigate, &QTreeView::doubleClicked, pView, [pView] { pView->ListViewOnDblClick(); });
    OnNavigateCommand = [pView](int32_t ACommand) { pView->ProcessGUICommand(ACommand); };
    // ATree says whether the menu was opened on the tree or the list, so the command acts there
    // whatever has the focus.
    OnNavigateMenuCommand = [pView](bool ATree, int32_t ACommand) {
        if (ACommand == 0)
            pView->PlaySelectedSong();
        else
            pView->ProcessGUICommandOn(ATree, ACommand);
    };
    OnSearchInput = [pView] { pView->ProcessSearchInput(); };
    OnSearchBoxChange = [pView] { pView->SearchBoxOnChange(); };
    // The library page may have changed the shared buttons in the meantime, so they are set again
    // when this page returns, and the state of the drives is brought up to date.
    OnNavigatePageShown = [pView] {
        pView->UpdateMenusButtons();
        pView->OnRemovableStorageChanged();
    };
    // The pinyin popup's guide (1) and song (2) nodes.
    OnLocateNode = [pView](void* ANode, int32_t AKind) {
        // The kind decides the cast, so it has to fit the node. Other kinds are ignored.
        if (AKind == 1) pView->LocateNode(static_cast<TGlobalGuideNode*>(ANode));
        else if (AKind == 2) pView->LocateNode(static_cast<TMusicMetaInfoNode*>(ANode));
    };
    // Called by the pinyin popup through its picture lookup. A guide node's picture depends on its
    // own caption and its parent's, with an empty text for a node without a parent; an unknown
    // kind gives -1, no picture.
    NavigateNodeImage = [](void* ANode, int32_t AKind) -> int32_t {
        if (AKind == 1) {
            auto* p = static_cast<TGlobalGuideNode*>(ANode);
            return TGUIBMContext::GetGuideNodeImageIndex(p->Caption(), p->Parent() ? p->Parent()->Caption() : "");
        }
        if (AKind == 2) return TGUIBMContext::GetSongImageIndex(static_cast<TMusicMetaInfoNode*>(ANode));
        return -1;
    };
    m_pNavigateSelection = std::make_unique<TNavigatePlaySelection>(pView);
    // The player is handed a borrowed pointer, so m_pNavigateSelection must live until
    // EndPlaySelection.
    if (m_pApp != nullptr) m_pApp->ServePlaySelection(m_pNavigateSelection.get(), false);
    // The window is the context here, so nothing is called once the window itself has gone.
    connect(pView, &QObject::destroyed, this, [this] {
        NavigateView = nullptr;
        OnNavigateCommand = nullptr;
        OnNavigateMenuCommand = nullptr;
        OnSearchInput = nullptr;
        OnSearchBoxChange = nullptr;
        OnNavigatePageShown = nullptr;
        OnLocateNode = nullptr;
        NavigateNodeImage = nullptr;
        // Comes before the reset, so the player lets go of the selection while the object still
        // exists. It works after the manager was detached too, because AttachManager keeps m_pApp.
        if (m_pApp != nullptr) m_pApp->EndPlaySelection(m_pNavigateSelection.get());
        m_pNavigateSelection.reset();
    });
    // The page the window opens on.
    pView->OnRemovableStorageChanged();
}
