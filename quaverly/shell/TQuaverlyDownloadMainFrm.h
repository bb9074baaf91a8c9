#pragma once
// The program's main window: the frame with the navigation and management
// pages, the player panel, the search box, the ad picture, the toolbar and
// the status bar. Its handlers forward to the application manager and the
// view contexts; they are connected as those parts come in.

#include <QMainWindow>
#include <functional>
#include <string>
#include <vector>

#include "quaverly/library/TLibraryView.h"
#include "quaverly/shell/TAppManager.h"

class QAction;
class TAppCommands;
class TAppManagerCommands;
class QComboBox;
class QKeyEvent;
class QLabel;
class QPoint;
class QRadioButton;
class QSlider;
class QTabWidget;
class QToolBar;
class QToolButton;
class QTreeView;
class QTreeWidget;
class QVBoxLayout;
class TLibraryView;
class TGUIBMContext;
class TNavigatePage;
class TPlaySelection;
class TLibraryPage;
struct TLibraryHints;
struct TUSBPageEnv;
class TPlayerPanelWidget;

class TQuaverlyDownloadMainFrm : public QMainWindow, public TAppMainForm {
    Q_OBJECT
public:
    explicit TQuaverlyDownloadMainFrm(QWidget* AParent = nullptr);
    ~TQuaverlyDownloadMainFrm() override;

    // TAppMainForm
    void SetWindowTitle(const std::string& ATitle) override;
    // The manager's commands go to the player panel and the views.
    void AttachManager(TAppManager* AManager) override;
    // Null before a manager is attached.
    TAppCommands* Commands() const;
    void HideWebBrowser() override;
    void SetPlayerPanelVisible(bool AVisible) override;
    TPlayerPanel* PlayerDisplay() override;
    bool NavigatePageActive() const override;
    void ShowWhatsNewWindow(const std::string& AFile) override;
    void TerminateApplication() override;
    bool GetStatusPanelText(int32_t APanel, std::string& AText) override;
    void SetStatusPanelText(int32_t APanel, const std::string& AText) override;
    // Picture ads of region 500 on AdPicture; their links open as web pages only.
    std::unique_ptr<TAdModuleIntf> CreateAdModule(const std::string& AHome) override;
    // The library view over the management page.
    std::unique_ptr<TDownloadViewIntf> CreateDownloadView(TAppManager& AManager) override;
    // The page change activates and deactivates the view.
    void AttachDownloadView(TLibraryView* AView);
    // The toolbar's items the library view works, and its hint settings
    // (ACfg outlives the view; null: every hint on).
    TLibraryActions LibraryActions() const;
    static TLibraryHints LibraryHints(const TAppCfg* ACfg);
    // Removable storage: the mount-table watcher and the view of the drives.
    std::unique_ptr<TUSBWatcher> CreateUSBWatcher(TAppManager& AManager) override;
    std::unique_ptr<TRSViewIntf> CreateRemovableStorageView(
        TAppManager& AManager, TRemovableStorageManager& AStorage) override;
    void HideNavigateDriveColumn() override;
    // What the removable-storage page is handed: this window's controls and
    // the manager's parts.
    TUSBPageEnv RemovableStoragePageEnv(TAppManager& AManager);
    class TUSBPage* RSView = nullptr;
    // The navigation page's view adapter over the browser manager.
    std::unique_ptr<TBrowserManagerContext> CreateNavigateView(TAppManager& AManager) override;
    // The navigation controls' events go to the view while it lives.
    void AttachNavigateView(TGUIBMContext* AView);

    // Brings the window forward, restored from minimised.
    void RaiseFromOtherStart();
    // Toolbar items "dxBarLargeButtonStart", "...Pause", "...Delete",
    // "...BlackList" from the mask's four bytes, lowest first.
    void SetNavigateButtonsEnabled(uint32_t AMask);
    // Asked before the window closes (unfinished tasks); true closes.
    std::function<bool()> OnCloseQuery;
    // The navigation view's commands of the toolbar (4 start, 9 pause,
    // 7 delete, 8 wrong item, 11 export), sent on the navigation page only.
    std::function<void(int32_t)> OnNavigateCommand;
    // The options dialog on the given page (0 options, 1 preferred files);
    // ShowOptionsDialog unless replaced.
    std::function<void(int32_t)> OnShowOptions;
    void ShowOptionsDialog(int32_t APage);
    // The navigation view's reactions (its context sets them): a search of
    // the search box's text, completion as it changes, the toolbar and the
    // export column on entering the navigation page, selecting a node the
    // pinyin popup chose, and the image of a node in that popup.
    std::function<void()> OnSearchInput;
    std::function<void()> OnSearchBoxChange;
    std::function<void()> OnNavigatePageShown;
    std::function<void(void*, int32_t)> OnLocateNode;
    std::function<int32_t(void*, int32_t)> NavigateNodeImage;
    // The search row.
    void RzComboBoxSearchEnter();
    void RadioButtonMusicClick();
    void RadioButtonSingerClick();
    // Sorting of lvNavigate: the column (-1 none) and the direction.
    void lvNavigateColumnClick(int32_t AColumn);
    void SortNavigateList();
    int32_t SortColumn = -1;
    bool SortAscending = true;
    // A letter key or the menu: the pinyin popup and its choice shown.
    void PYFastSearch(char ALetter);
    // The context menu of the navigation tree (ATree) or list at AGlobal:
    // the commands the selection allows, run on that control's selection
    // through OnNavigateMenuCommand (the toolbar's ids; 0 plays the song).
    void ShowNavigateMenu(bool ATree, const QPoint& AGlobal);
    std::function<void(bool, int32_t)> OnNavigateMenuCommand;
    // The product's pages (GBK); an empty one is not opened.
    std::string HelpForumPage;
    std::string BlogPage;
    std::string WebSitePage;
    // The help page shipped with the program (GBK path), empty when none is
    // found; "使用帮助" opens it when no forum page is set.
    std::string HelpPage;
    // Enables each page button that has something to open.
    void UpdatePageButtons();

    // Toolbar handlers.
    void dxBarLargeButtonAboutClick();
    // The auto-run over the navigation's categories (only with AutoRunAllSuggest).
    void dxBarLargeButtonAutoExpandClick();
    void OpenProductPage(const std::string& APage);

    QTabWidget* ManagerGroup;
    QWidget* NavigatePage;
    QWidget* DownloadManagerPage;
    TNavigatePage* NavigateControls;
    QTreeWidget* tvNavigate;
    QTreeView* lvNavigate;
    QTreeWidget* tvDownload;
    QTreeView* lvDownloading;
    QTreeView* lvArrange;
    QTreeWidget* tvRSNavigate;
    QTreeView* lvRSListView;
    QComboBox* RzComboBoxSearch;
    // The search box's completion list (never takes the keyboard).
    class TSearchCompletionList* SearchCompletion;
    QRadioButton* RadioButtonMusic;
    QRadioButton* RadioButtonSinger;
    // Buttons, track bars, labels and the lyric paint box of the player.
    TPlayerPanelWidget* PlayerPanel;
    QLabel* AdPicture;
    QWidget* WebBrowser1;
    QLabel* StatusPanel0;
    QLabel* StatusPanel1;
    // The management page's controls, and the library view over them
    // (owned by the application manager).
    TLibraryPage* LibraryPage;
    TLibraryView* DownloadView = nullptr;
    TGUIBMContext* NavigateView = nullptr;
    // The form's icon cache ("extension:index" lines).
    std::vector<std::string> IconCache;

protected:
    void closeEvent(QCloseEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    // The window's areas, built in this order by the constructor.
    void BuildToolBar();
    void AddNavigateButtons(QToolBar* ABar);
    void AddOptionButtons(QToolBar* ABar);
    void AddPageButtons(QToolBar* ABar);
    // The search row with the ad picture; returns its search button.
    QToolButton* BuildSearchRow(QWidget* ACentral, QVBoxLayout* AMain);
    // The navigation and management pages.
    void BuildPages(QWidget* ACentral, QVBoxLayout* AMain);
    void BuildStatusBar();
    void ConnectSearchRow(QToolButton* ASearch);
    // Sorting, cell painting and context menus of the navigation lists.
    void ConnectNavigateLists();

    // The toolbar's items the frame and the views work.
    struct TToolbar {
        TLibraryActions Library;  // start, pause, delete, wrong item, export
        QAction* AutoExpand = nullptr;
        // The help forum, the bug report, the blog and the web site.
        QAction* Pages[4] = {};
    };

    std::unique_ptr<TAppManagerCommands> m_pApp;
    TToolbar m_Toolbar;
    std::unique_ptr<TPlaySelection> m_pNavigateSelection;
    QAction* AddToolButton(QToolBar* ABar, const char* AName, const QString& ACaption,
                           const char* AIcon = nullptr);
    // Whether a key pressed in the window opens the pinyin popup.
    bool IsQuickSearchKey(QObject* AReceiver, const QKeyEvent* AKey) const;
    void NavigateCommand(int32_t ACommand);
};
