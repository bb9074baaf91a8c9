/*
 * Builds the widgets of the management page and leaves their behaviour to the adapter that fills
 * them. The constructor loads the numbered icons, then puts the category tree beside a vertical
 * splitter whose upper pane holds the two song lists and whose lower pane holds the tabs, and
 * makes the popup menus last. The builders store the widgets in the page's public pointers, which
 * stay unset until the matching builder has run. The order of the builders also decides the order
 * of the panes and tabs. Qt's parent links own the widgets, so nothing is deleted by hand.
 */
#include "quaverly/library/TLibraryPage.h"

#include <QAction>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The lower pane's share of the lists' region, in splitter units.
const int kDetailShare = 1000;

// Gives the lists one common report look; the caller sets a model later and may override a
// setting, as the detail list does with its selection mode. The view type is a parameter so that a
// view with its own drag start gets the same setup.
template <class TView = QTreeView>
TView* MakeReport(QWidget* AParent, const char* AName) {
    auto* p = new TView(AParent);
    p->setObjectName(AName);
    p->setRootIsDecorated(false);
    // Lets the tree view take one row's height for the rest instead of measuring them one by one,
    // which matters for lists of thousands of rows. Rows of mixed height would be drawn wrongly
    // with it.
    p->setUniformRowHeights(true);
    p->setSelectionMode(QAbstractItemView::ExtendedSelection);
    p->setSelectionBehavior(QAbstractItemView::SelectRows);
    p->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Makes the view emit customContextMenuRequested, which the adapter answers with the shared
    // list popup.
    p->setContextMenuPolicy(Qt::CustomContextMenu);
    p->header()->setSectionsClickable(true);
    p->header()->setStretchLastSection(false);
    return p;
}

QLabel* MakeLabel(QWidget* AParent, const char* AName, const QString& AText = {}) {
    auto* p = new QLabel(AText, AParent);
    p->setObjectName(AName);
    return p;
}

}  // namespace

TLibraryPage::TLibraryPage(QWidget* AParent) : QWidget(AParent) {
    setObjectName("LibraryPage");
    LoadSmallImages();

    auto* pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    auto* pSplit = new QSplitter(this);
    // A splitter takes in a child widget made with it as parent, so the tree is a pane from here
    // on.
    tvDownload = new TDragSourceView<QTreeWidget>(pSplit);
    tvDownload->setObjectName("tvDownload");
    tvDownload->setHeaderHidden(true);
    tvDownload->setContextMenuPolicy(Qt::CustomContextMenu);
    tvDownload->setDragEnabled(true);
    tvDownload->setAcceptDrops(true);
    tvDownload->setDropIndicatorShown(true);

    splDetailRegion = new QSplitter(Qt::Vertical, pSplit);
    splDetailRegion->setObjectName("splDetailRegion");
    // Runs before the tab widget is made, so the lists become the upper pane. The sizes set
    // further down are given in that order.
    BuildLists(splDetailRegion);

    // Has to exist before the two tab builders, which parent their pages to it and add them to it.
    RzPageCtlDetail = new QTabWidget(splDetailRegion);
    RzPageCtlDetail->setObjectName("RzPageCtlDetail");
    BuildDetailTab();
    BuildRSTab();
    // The song lists get two thirds of the height, the lower pane the rest
    // (the splitter keeps the ratio as the pane comes and goes and the window
    // is resized); the handle still moves.
    splDetailRegion->setSizes({2 * kDetailShare, kDetailShare});

    // Adding a widget the splitter already holds moves it to the end. The first call leaves
    // region, tree; the second gives tree, region, so the two calls belong together.
    pSplit->addWidget(tvDownload);
    pSplit->addWidget(splDetailRegion);
    // Index 1 is the region with the lists. The tree keeps its default factor, so extra width goes
    // to the lists when the window grows.
    pSplit->setStretchFactor(1, 3);
    pLayout->addWidget(pSplit);

    BuildMenus();
}

// The place in the array is the image number used by the views: "go-down" is entry 4, "folder"
// entry 16. An entry added or dropped in the middle would shift the later numbers.
void TLibraryPage::LoadSmallImages() {
    // Numbers as the views use them; unused numbers have no icon.
    const char* const names[] = {
        "",                      // 0
        "",                      // 1
        "",                      // 2
        "",                      // 3
        "go-down",               // 4 downloading
        "dialog-error",          // 5 failed
        "media-playback-pause",  // 6 stopped
        "appointment-soon",      // 7 queued
        "audio-x-generic",       // 8 a song without its own file icon
        "",
        "",
        "",
        "",
        "",
        "",                 // 9 to 14
        "dialog-question",  // 15 unknown
        "folder",           // 16 category
        "text-x-generic",   // 17 lyrics
        "",
        "",                      // 18, 19
        "emblem-default",        // 20 on the device
        "emblem-synchronizing",  // 21 syncing
    };
    // A null icon still takes its place in the list, which keeps position and number equal.
    for (const char* n : names) SmallImages.append(*n != 0 ? QIcon::fromTheme(n) : QIcon());
}

// Stacks both song lists in one column; the adapter hides one before it shows the other. The
// category list sits in a panel with its move buttons so that they come and go together.
void TLibraryPage::BuildLists(QSplitter* ARegion) {
    auto* pLists = new QWidget(ARegion);
    auto* pListsLayout = new QVBoxLayout(pLists);
    pListsLayout->setContentsMargins(0, 0, 0, 0);
    lvDownloading = MakeReport(pLists, "lvDownloading");
    pListsLayout->addWidget(lvDownloading);
    RzPanelDownloaded = new QWidget(pLists);
    RzPanelDownloaded->setObjectName("RzPanelDownloaded");
    auto* pPanelLayout = new QHBoxLayout(RzPanelDownloaded);
    pPanelLayout->setContentsMargins(0, 0, 0, 0);
    lvArrange = MakeReport<TDragSourceView<QTreeView>>(RzPanelDownloaded, "lvArrange");
    lvArrange->setDragEnabled(true);
    lvArrange->setAcceptDrops(true);
    lvArrange->setDropIndicatorShown(true);
    pPanelLayout->addWidget(lvArrange, 1);
    auto* pButtons = new QVBoxLayout;
    // The buttons land in the column in the order of the calls below.
    auto button = [&](const char* AName, const QString& ACaption) {
        auto* p = new QPushButton(ACaption, RzPanelDownloaded);
        p->setObjectName(AName);
        pButtons->addWidget(p);
        return p;
    };
    RzBtnMoveUp = button("RzBtnMoveUp", QStringLiteral("上移"));
    RzBtnMoveDown = button("RzBtnMoveDown", QStringLiteral("下移"));
    RzBtnMoveTop = button("RzBtnMoveTop", QStringLiteral("置顶"));
    RzBtnMoveBottom = button("RzBtnMoveBottom", QStringLiteral("置底"));
    // Takes the spare height below the buttons and so keeps them together at the top.
    pButtons->addStretch(1);
    pPanelLayout->addLayout(pButtons);
    pListsLayout->addWidget(RzPanelDownloaded);
}

void TLibraryPage::BuildDetailTab() {
    tabSheetMIDetail = new QWidget(RzPageCtlDetail);
    tabSheetMIDetail->setObjectName("tabSheetMIDetail");
    auto* pDetail = new QHBoxLayout(tabSheetMIDetail);
    // The labels in four short rows, side by side in pairs: they must not
    // hold the pane higher than the third of the page the song lists spare.
    auto* pLabels = new QGridLayout;
    pLabels->setVerticalSpacing(4);
    lblMetaInfoStatus = MakeLabel(tabSheetMIDetail, "lblMetaInfoStatus");
    lblMetaInfo = MakeLabel(tabSheetMIDetail, "lblMetaInfo");
    lblSongName = MakeLabel(tabSheetMIDetail, "lblSongName");
    lblSingerName = MakeLabel(tabSheetMIDetail, "lblSingerName");
    lblDiskName = MakeLabel(tabSheetMIDetail, "lblDiskName");
    Label5 = MakeLabel(tabSheetMIDetail, "Label5", QStringLiteral("下载日期："));
    lblDownloadDate = MakeLabel(tabSheetMIDetail, "lblDownloadDate");
    Label6 = MakeLabel(tabSheetMIDetail, "Label6", QStringLiteral("播放次数："));
    lblPlayTimes = MakeLabel(tabSheetMIDetail, "lblPlayTimes");
    pLabels->addWidget(lblMetaInfo, 0, 0, 1, 2);
    pLabels->addWidget(lblMetaInfoStatus, 0, 2, 1, 2);
    pLabels->addWidget(MakeLabel(tabSheetMIDetail, "Label1", QStringLiteral("歌曲：")), 1, 0);
    pLabels->addWidget(lblSongName, 1, 1);
    pLabels->addWidget(Label5, 1, 2);
    pLabels->addWidget(lblDownloadDate, 1, 3);
    pLabels->addWidget(MakeLabel(tabSheetMIDetail, "Label2", QStringLiteral("歌手：")), 2, 0);
    pLabels->addWidget(lblSingerName, 2, 1);
    pLabels->addWidget(Label6, 2, 2);
    pLabels->addWidget(lblPlayTimes, 2, 3);
    pLabels->addWidget(MakeLabel(tabSheetMIDetail, "Label3", QStringLiteral("专辑：")), 3, 0);
    pLabels->addWidget(lblDiskName, 3, 1);
    // Row 4 holds no widget; it soaks up spare height so that rows 0 to 3 stay packed at the top.
    pLabels->setRowStretch(4, 1);
    pDetail->addLayout(pLabels);
    lvDetail = MakeReport(tabSheetMIDetail, "lvDetail");
    // Replaces the extended selection that MakeReport has set.
    lvDetail->setSelectionMode(QAbstractItemView::SingleSelection);
    pDetail->addWidget(lvDetail, 1);
    RzPageCtlDetail->addTab(tabSheetMIDetail, QStringLiteral("详细信息"));
}

// Adds the second tab, which the adapter shows or hides with the number of connected devices. Its
// list is a plain view that does not go through MakeReport, so changes there do not reach it.
void TLibraryPage::BuildRSTab() {
    tabSheetRSManager = new QWidget(RzPageCtlDetail);
    tabSheetRSManager->setObjectName("tabSheetRSManager");
    auto* pRSLayout = new QHBoxLayout(tabSheetRSManager);
    auto* pRSSplit = new QSplitter(tabSheetRSManager);
    pRSSplit->setObjectName("RSSplitter");
    tvRSNavigate = new QTreeWidget(pRSSplit);
    tvRSNavigate->setObjectName("tvRSNavigate");
    tvRSNavigate->setHeaderHidden(true);
    // Its model comes with the removable-storage view.
    lvRSListView = new QTreeView(pRSSplit);
    lvRSListView->setObjectName("lvRSListView");
    lvRSListView->setRootIsDecorated(false);
    lvRSListView->setUniformRowHeights(true);
    pRSLayout->addWidget(pRSSplit);
    RzPageCtlDetail->addTab(tabSheetRSManager, QStringLiteral("移动乐库"));
}

// Makes the menus and their actions without connecting them: the adapter binds the actions and
// decides when a menu opens.
void TLibraryPage::BuildMenus() {
    PopupMenuCategory = new QMenu(this);
    PopupMenuCategory->setObjectName("PopupMenuCategory");
    dxBarButtonAddCategory =
        PopupMenuCategory->addAction(QIcon::fromTheme("list-add"), QStringLiteral("添加列表"));
    dxBarButtonAddCategory->setObjectName("dxBarButtonAddCategory");
    dxBarButtonRemoveCategory =
        PopupMenuCategory->addAction(QIcon::fromTheme("list-remove"), QStringLiteral("删除列表"));
    dxBarButtonRemoveCategory->setObjectName("dxBarButtonRemoveCategory");
    dxBarButtonPlayCategory = PopupMenuCategory->addAction(QIcon::fromTheme("media-playback-start"),
                                                           QStringLiteral("播放列表"));
    dxBarButtonPlayCategory->setObjectName("dxBarButtonPlayCategory");
    PopupMenuList = new QMenu(this);
    PopupMenuList->setObjectName("PopupMenuList");
    dxBarButtonMoveTo =
        PopupMenuList->addAction(QIcon::fromTheme("go-jump"), QStringLiteral("移至..."));
    dxBarButtonMoveTo->setObjectName("dxBarButtonMoveTo");
    // Hidden until the adapter activates the page, and hidden again when it leaves.
    dxBarButtonMoveTo->setVisible(false);
}

// Answers a null icon for a number outside the list, such as the -1 of a row without an image. The
// bound is the list's current size because file icons can be appended while the page is in use.
QIcon TLibraryPage::SmallImage(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < SmallImages.size() ? SmallImages[AIndex] : QIcon();
}
