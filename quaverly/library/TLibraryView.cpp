/*
 * Connects the engine's categories, songs and download tasks to the page's tree, lists and detail
 * pane. Choosing a tree node sets m_sCurrentPath and rebuilds the list on show; engine events then
 * add, refill or remove single rows, found by key through m_RowsByKey. A selection change refills
 * the detail pane and the command states, and commands act on the engine, whose events alter the
 * rows in turn. Rows hold plain pointers to engine objects, so code that opens a question looks
 * its rows up again by key afterwards. Open starts the events, and Activate and Deactivate switch
 * the page on and off.
 */
#include "quaverly/library/TLibraryView.h"

#include <QAction>
#include <QDrag>
#include <QDropEvent>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <optional>
#include <set>

#include "platform/CodePage.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/ReDownloadQuestion.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMIReDownloadBatch.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/playback/TPlayerCommands.h"
#include "quaverly/library/TLibraryDialogs.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/library/TGUIDragObject.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/QtGbk.h"

namespace {

// Category paths are compared as GBK bytes, so the two built-in paths are converted once here and
// then compared directly.
const std::string kDownloadingGbk = kitholm::Utf8ToGbk("正在下载");
const std::string kDefaultGbk = kitholm::Utf8ToGbk("我的播放列表");

// Columns of the downloading list (0 holds the state icon).
enum {
    // Sub-item i of a row is column i + 1, so dcSong, column 1, is filled as sub-item 0 and
    // dcLeft, column 10, as sub-item 9. A column inserted here moves the sub-item numbers in the
    // fill methods as well.
    dcSong = 1,
    dcSinger,
    dcAlbum,
    dcLyric,
    dcSize,
    dcDone,
    dcPercent,
    dcSpeed,
    dcAccel,
    dcLeft,
    dcCount
};
// Columns of the category list (0 holds the position).
enum { acSong = 1, acSinger, acAlbum, acRS, acLyric, acFormat, acSize, acLinks, acFolder, acCount };

// A hint that was not supplied counts as switched on, so the question is asked.
bool HintOn(const std::function<bool()>& AHint) {
    return !AHint || AHint();
}

// Means that no row is selected. Callers hand it on to the model's Data and test the answer for
// null.
const int32_t kSelectedRowNone = -1;

// A file the item does not have counts as unfinished.
bool IsFinishedFile(TMetaInfo* AItem, const char* AName) {
    TMIAttachedFile* f = AItem->GetAttachedFile(AName);
    return f != nullptr && f->State == 2;
}

// A song whose start would download it again, deleting its file.
bool IsFinishedSongRow(const TListItemData* ARow) {
    // The kind is tested before the cast, because it decides what Obj points at; a task or
    // category row must not be read as a song.
    return ARow->Kind == TListItemData::kSongRow &&
           static_cast<TMetaInfo*>(ARow->Obj)->IsMandatoryDownloadFinished();
}

// The property can hold the literal text NULL, which the lists show as an empty cell.
QString SingerText(TMetaInfo* AItem) {
    const std::string s = AItem->GetPropValue("SingerName");
    return s == "NULL" ? QString() : FromGbk(s);
}

}  // namespace

// These pointers borrow the buffers of the two strings above, which must therefore stay defined
// earlier in this file and unchanged.
const char* const TLibraryView::kDownloadingPath = kDownloadingGbk.c_str();
const char* const TLibraryView::kDefaultPath = kDefaultGbk.c_str();

// ---- the subscription -------------------------------------------------------

TGUIInheritDOIContext::TGUIInheritDOIContext(TDownloadOperateInterface* AInterface,
                                             TLibraryView* AAdapter)
    : TDOIContext(AInterface), Adapter(AAdapter) {}
// The subscription holds no state but the adapter's address and passes the events straight on. The
// adapter owns it and drops it in its destructor, before the rows and models that the handlers use
// go away.
void TGUIInheritDOIContext::OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey) {
    Adapter->OnCategoryMIAdded(APath, AKey);
}
void TGUIInheritDOIContext::OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey) {
    Adapter->OnCategoryMIRemoved(APath, AKey);
}
void TGUIInheritDOIContext::OnCategoryAdded(const std::string& AParentPath,
                                            const std::string& APath) {
    Adapter->OnCategoryAdded(AParentPath, APath);
}
void TGUIInheritDOIContext::OnCategoryRemoved(const std::string& AParentPath,
                                              const std::string& APath) {
    Adapter->OnCategoryRemoved(AParentPath, APath);
}
void TGUIInheritDOIContext::OnMITaskStatusUpdate(TMITask* ATask) {
    Adapter->OnMITaskStatusUpdate(ATask);
}
void TGUIInheritDOIContext::OnMITaskPropertyUpdate(TMITask* ATask) {
    Adapter->OnMITaskPropertyUpdate(ATask);
}
void TGUIInheritDOIContext::OnDestroyMITaskMIInstance(TMITask* ATask) {
    Adapter->OnDestroyMITaskMIInstance(ATask);
}
void TGUIInheritDOIContext::OnDestroyMIInstance(TMetaInfo* AItem) {
    Adapter->OnDestroyMIInstance(AItem);
}

// ---- creation -------------------------------------------------------------

TLibraryView::TLibraryView(TDownloadOperateInterface* AInterface, TLibraryHints AHints,
                           TMetaInfoManager* AMetaInfoManager, TMITaskManager* AMITaskManager,
                           TCategoryManager* ACategoryManager, QWidget* AMainWindow,
                           TLibraryPage* APage, const TLibraryActions& AActions,
                           TPrompter& APrompter)
    : Interface(AInterface),
      Hints(std::move(AHints)),
      CategoryManager(ACategoryManager),
      MITaskManager(AMITaskManager),
      MetaInfoManager(AMetaInfoManager),
      MainForm(AMainWindow),
      Page(APage),
      Prompter(APrompter),
      DownloadingList(APage->lvDownloading),
      CategoryList(APage->lvArrange),
      CategoryListPanel(APage->RzPanelDownloaded),
      DetailList(APage->lvDetail),
      m_Actions(AActions) {
    // The models come first: a view gets its selection model from setModel, and ConnectControls
    // connects to that very object. Deactivate at the end also clears the models, so it cannot run
    // earlier.
    MakeModels();
    ConnectControls();
    UseDialogs();
    DownloadingList->hide();
    CategoryListPanel->hide();
    Deactivate();
}

// The models have the adapter as parent and the views merely refer to them. The destructor takes
// them off the views before they go.
void TLibraryView::MakeModels() {
    // Looks the number up at each call, so icons appended to the page's list later are found too.
    auto images = [this](int32_t AIndex) { return Page->SmallImage(AIndex); };
    m_pDownloadingModel =
        new TListModel({QString(), QStringLiteral("歌曲"), QStringLiteral("歌手"),
                        QStringLiteral("专辑"), QStringLiteral("歌词"), QStringLiteral("大小"),
                        QStringLiteral("已完成"), QStringLiteral("百分比"), QStringLiteral("速度"),
                        QStringLiteral("加速度"), QStringLiteral("剩余时间")},
                       this);
    // The caption of column 4 stays blank here; SetRSColumn sets it according to the connected
    // devices.
    m_pCategoryModel = new TListModel(
        {QString(), QStringLiteral("歌曲"), QStringLiteral("歌手"), QStringLiteral("专辑"),
         QString(), QStringLiteral("歌词"), QStringLiteral("格式"), QStringLiteral("大小"),
         QStringLiteral("可用链接"), QStringLiteral("位置")},
        this);
    m_pDetailModel = new TDetailModel(
        {QString(), QStringLiteral("文件名"), QStringLiteral("大小"), QStringLiteral("已完成"),
         QStringLiteral("百分比"), QStringLiteral("速度"), QStringLiteral("剩余时间")},
        this);
    // The casts bring the different model types to one base pointer type, without which the braced
    // list could not be looped over.
    for (TReportListModel* m : {static_cast<TReportListModel*>(m_pDownloadingModel),
                                static_cast<TReportListModel*>(m_pCategoryModel),
                                static_cast<TReportListModel*>(m_pDetailModel)}) {
        m->SetImageList(images);
        m->SetDragDrop(true);
    }
    // A category's songs are listed at once and their texts made as rows show.
    m_pCategoryModel->SetRowFiller([this](int32_t ARow) {
        // Runs while a view is asking for a row. It passes the position stored in the row, which
        // saves a walk through the category, and false for the detail refresh, so that painting a
        // row does not rewrite the labels.
        const TListItemData* d = m_pCategoryModel->Data(ARow);
        if (d != nullptr && d->Kind == TListItemData::kSongRow)
            FillSongRow(ARow, d->Position, false);
    });
    DownloadingList->setModel(m_pDownloadingModel);
    CategoryList->setModel(m_pCategoryModel);
    DetailList->setModel(m_pDetailModel);
    DownloadingList->setColumnWidth(0, 28);
    CategoryList->setColumnWidth(0, 48);
    // Done after setModel, when the view has the column that is to be hidden.
    SetRSColumn();
}

void TLibraryView::ConnectControls() {
    // The controls' own events, kept for the adapter's life.
    QTreeWidget* tree = Page->tvDownload;
    // Listens to clicks, not to changes of the current node, so code that sets the current node
    // does not reload the list by itself. Such code calls TreeNodeSelected where a reload is
    // wanted.
    connect(tree, &QTreeWidget::itemClicked, this, [this] { TreeNodeSelected(); });
    connect(tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
        if (m_bActive)
            Page->PopupMenuCategory->popup(Page->tvDownload->viewport()->mapToGlobal(APos));
    });
    for (QTreeView* list : {DownloadingList, CategoryList}) {
        // The selection model is the one that setModel made. Giving the view another model later
        // would leave this connection on the old one.
        connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this] { ListSelectionChanged(); });
        connect(list, &QTreeView::doubleClicked, this, [this, list](const QModelIndex& AIndex) {
            if (!AIndex.isValid()) return;
            auto* m = static_cast<TListModel*>(list->model());
            // OpenRow accepts null, which is what Data answers for a row that is not there.
            OpenRow(m->Data(AIndex.row()));
        });
        connect(list, &QTreeView::customContextMenuRequested, this,
                [this, list](const QPoint& APos) {
                    // The items follow the selection before the menu opens.
                    ListSelectionChanged();
                    // The position comes in viewport coordinates, so it is mapped from the
                    // viewport and not from the list itself.
                    Page->PopupMenuList->popup(list->viewport()->mapToGlobal(APos));
                });
        // Key events reach the view and drop events its viewport, so the keys are filtered here
        // and the drags on the viewports below.
        list->installEventFilter(this);
    }
    // Drags start here with the adapter's drag objects and end on its handlers.
    Page->tvDownload->OnStartDrag = [this] { StartDrag(0); };
    // Kind 1 stands for the category list and kind 0 for the tree, in StartDrag as in
    // NewDragObject.
    Page->lvArrange->OnStartDrag = [this] { StartDrag(1); };
    tree->viewport()->installEventFilter(this);
    CategoryList->viewport()->installEventFilter(this);
    // The adapter sorts the model itself, because some columns must ignore the click and the texts
    // compare as GBK bytes.
    connect(DownloadingList->header(), &QHeaderView::sectionClicked, this,
            [this](int ACol) { SortDownloadingList(ACol); });
    connect(CategoryList->header(), &QHeaderView::sectionClicked, this,
            [this](int ACol) { SortCategoryList(ACol); });
    connect(Page->RzBtnMoveUp, &QPushButton::clicked, this, [this] { CmdMoveUp(); });
    connect(Page->RzBtnMoveDown, &QPushButton::clicked, this, [this] { CmdMoveDown(); });
    connect(Page->RzBtnMoveTop, &QPushButton::clicked, this, [this] { CmdMoveTop(); });
    connect(Page->RzBtnMoveBottom, &QPushButton::clicked, this, [this] { CmdMoveBottom(); });
}

// Sets the questions as replaceable callbacks; the commands test them for being empty before a
// call. They bring in the main window as the dialogs' parent.
void TLibraryView::UseDialogs() {
    AskWrongItem = [this] {
        // Stays 0 if the dialog gives no answer, and CmdWrongItem goes on with 1 or 2 and nothing
        // else.
        int32_t n = 0;
        ShowBlackListDialog(MainForm, n);
        return n;
    };
    AskDeleteMode = [this] {
        // An answer of 0 makes CmdDelete stop without deleting.
        int32_t n = 0;
        ShowDeleteDownloadedMIDialog(MainForm, n);
        return n;
    };
    AskChooseCategory = [this](std::string& APath) {
        // Starts as cancelled, so a dialog that closes without reporting a choice changes nothing.
        bool bCancelled = true;
        ShowChooseCategoryDialog(MainForm, CategoryManager, Prompter, bCancelled, APath);
        return !bCancelled;
    };
    AskCreateCategory = [this](std::string& APath, std::string& AName) {
        bool bCancelled = true;
        ShowCreateCategoryDialog(MainForm, CategoryManager, Prompter, bCancelled, APath, AName);
        return !bCancelled;
    };
}

// Cuts the ways back into the adapter before its parts go: the player, the command actions, the
// engine's events, the filters and the drag callbacks. The page's widgets are not owned here and
// may live on, so whatever was hung on them with this adapter's address has to come off.
TLibraryView::~TLibraryView() {
    if (m_pPlayer != nullptr) m_pPlayer->EndPlaySelection(this);
    RemoveHandlers();
    DOISubscriber.reset();
    for (QTreeView* list : {DownloadingList, CategoryList}) list->removeEventFilter(this);
    Page->tvDownload->viewport()->removeEventFilter(this);
    CategoryList->viewport()->removeEventFilter(this);
    // The callbacks capture the adapter, so a drag started after its end would call into freed
    // memory.
    Page->tvDownload->OnStartDrag = nullptr;
    Page->lvArrange->OnStartDrag = nullptr;
    // The views let go of the models before the models are destroyed as the adapter's children.
    DownloadingList->setModel(nullptr);
    CategoryList->setModel(nullptr);
    DetailList->setModel(nullptr);
    Page->tvDownload->clear();
}

// Keeps the player by address for the callbacks and for the destructor's EndPlaySelection, so the
// player has to outlive the adapter.
void TLibraryView::UsePlayerOf(TPlayerCommands& APlayer) {
    m_pPlayer = &APlayer;
    APlayer.ServePlaySelection(this, true);
    // The module is looked up at each call: the manager makes and frees it.
    TPlayerCommands* app = &APlayer;
    // The callback takes the lyric before the song, while the module wants the song first; the two
    // are swapped on the way. Without a module the call does nothing.
    Player.AddSongToPlayList = [app](const TMIKey& AKey, const std::string& ALyric,
                                     const std::string& ASong) {
        if (TPlayMgmtModule* m = app->PlayMgmtModule())
            m->AddSongToPlayList(app->CurrentPlayListId(), AKey, ASong, ALyric, false);
    };
    Player.RemoveSongFromPlayList = [app](const std::string& ASong) {
        if (TPlayMgmtModule* m = app->PlayMgmtModule())
            m->RemoveSongFromPlayList(app->CurrentPlayListId(), ASong);
    };
    Player.SetPlayListSongs = [app](const std::vector<std::string>& AKeys) {
        if (TPlayMgmtModule* m = app->PlayMgmtModule())
            m->SetPlayListSongs(app->CurrentPlayListId(), AKeys);
    };
    Player.ReorderPlayingSongs = [app](const std::vector<std::string>& AKeys) {
        if (TPlayMgmtModule* m = app->PlayMgmtModule())
            m->ReorderPlayingSongs(app->CurrentPlayListId(), AKeys);
    };
    // Goes to the player itself and needs no module lookup here.
    Player.PlaySongList = [app](const std::string& AFirst) { app->PlaySongList(AFirst); };
    Player.UpdatePlayButtons = [app] { app->UpdatePlayButtons(); };
}

void TLibraryView::Open() {
    // A second call keeps the existing subscription; two of them would deliver the events twice.
    if (!DOISubscriber) DOISubscriber = std::make_unique<TGUIInheritDOIContext>(Interface, this);
}

void TLibraryView::Close() {
    // The rows stay as they are, but no further engine event reaches them.
    DOISubscriber.reset();
}

// Viewport events are drags and go to DragEvent. What is left comes from the two lists, where the
// Delete and Enter keys are taken over.
bool TLibraryView::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AWatched == Page->tvDownload->viewport() || AWatched == CategoryList->viewport())
        return DragEvent(AWatched, AEvent) || QObject::eventFilter(AWatched, AEvent);
    if (AEvent->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(AEvent);
        // With the action missing or disabled the key goes on to the view, so the key can do no
        // more than the toolbar item.
        if (key->key() == Qt::Key_Delete && m_Actions.Delete != nullptr &&
            m_Actions.Delete->isEnabled()) {
            CmdDelete();
            return true;
        }
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // The viewports were dealt with above, so the watched object can be cast to a list
            // view.
            auto* list = static_cast<QTreeView*>(AWatched);
            const QModelIndex cur = list->currentIndex();
            // The current row can be unselected, for example after a Ctrl click on it. Enter then
            // keeps its normal meaning.
            if (cur.isValid() && list->selectionModel()->isRowSelected(cur.row(), {})) {
                OpenRow(static_cast<TListModel*>(list->model())->Data(cur.row()));
                return true;
            }
        }
    }
    return QObject::eventFilter(AWatched, AEvent);
}

// ---- state ------------------------------------------------------------------

TDownloadState TLibraryView::GetDownloadState(TMetaInfo* AItem) {
    // A missing item gets a state of its own, so callers may pass a task's item without testing it
    // first.
    if (AItem == nullptr) return dsUndetermined;
    const bool bFinished = AItem->IsMandatoryDownloadFinished();
    const bool bFailed = AItem->IsDownloadFailed();
    TMITask* task = AItem->MITask;
    // Unfinished and not failed: the task decides, running before queued. An item without a task
    // ends up as stopped.
    if (!bFinished && !bFailed) {
        if (task != nullptr && task->IsRunning()) return dsDownloading;
        if (task != nullptr && task->Queued) return dsQueued;
        return dsStopped;
    }
    // Finished wins over failed: an item that reports both is shown as completed.
    return bFinished ? dsCompleted : dsFailed;
}

// The texts are UTF-8 literals and must be turned into a QString with fromUtf8, unlike the item
// properties, which are GBK.
const char* TLibraryView::DownloadStateText(TDownloadState AState) {
    switch (AState) {
        case dsDownloading:
            return "下载中...";
        case dsQueued:
            return "排队等待...";
        case dsStopped:
            return "已停止";
        case dsCompleted:
            return "已完成";
        case dsFailed:
            return "下载失败!";
        default:
            return "未知";
    }
}

namespace {
// The numbers are places in the icon table that TLibraryPage::LoadSmallImages fills, so the two
// change together.
int32_t StateIcon(TDownloadState AState) {
    switch (AState) {
        case dsDownloading:
            return 4;
        case dsQueued:
            return 7;
        case dsStopped:
            return 6;
        case dsFailed:
            return 5;
        case dsCompleted:
            return 8;
        default:
            return 15;
    }
}
}  // namespace

// Falls back to the general song icon, number 8, when the song file is missing, has no name or
// yields no icon. The lookup gets the page's icon list and cache, so the answer is a number in
// that same list.
int32_t TLibraryView::FileIconOf(TMetaInfo* AItem) {
    TMIAttachedFile* f = AItem->GetAttachedFile("SongDownloadURL");
    const std::string sName = f != nullptr ? f->GetLocalFileName() : std::string();
    if (f == nullptr || f->FileName.empty()) return 8;
    const int32_t n = GetFileIconIndex(sName, &Page->SmallImages, &Page->IconCache, true);
    return n >= 0 ? n : 8;
}

// Counts 0 when no removable storage is attached to the view. The device column, the export
// command and the storage tab all go by this count.
int32_t TLibraryView::DeviceCount() const {
    return RemovableStorage != nullptr ? RemovableStorage->GetDeviceCount() : 0;
}

// The column stays in the model and is just hidden, so the sub-item numbers are the same with and
// without a device.
void TLibraryView::SetRSColumn() {
    const bool bShow = DeviceCount() > 0;
    m_pCategoryModel->SetColumnCaption(acRS, bShow ? QStringLiteral("移动乐库") : QString());
    CategoryList->setColumnHidden(acRS, !bShow);
    if (bShow) CategoryList->setColumnWidth(acRS, 65);
}

// ---- rows ---------------------------------------------------------------------

bool TLibraryView::DownloadingShown() const {
    // Asks whether the list was hidden on purpose and not whether it can be seen. The answer
    // therefore holds while the whole page is off the screen, and events go on updating the list.
    return !DownloadingList->isHidden();
}
bool TLibraryView::CategoryListShown() const {
    return !CategoryListPanel->isHidden();
}
TListModel* TLibraryView::ShownModel() const {
    // The list to be shown is shown after the other one is hidden, so at most one of the tests is
    // true. Null means that neither list is on show.
    if (CategoryListShown()) return m_pCategoryModel;
    if (DownloadingShown()) return m_pDownloadingModel;
    return nullptr;
}
QTreeView* TLibraryView::ShownList() const {
    if (CategoryListShown()) return CategoryList;
    if (DownloadingShown()) return DownloadingList;
    return nullptr;
}

// Rows come in the order of the selection's ranges, not sorted: rows 5 to 7 picked first and then
// 2 to 3 give 5, 6, 7, 2, 3. A null list gives none.
std::vector<int32_t> TLibraryView::SelectedRows(QTreeView* AList) const {
    std::vector<int32_t> rows;
    if (AList == nullptr) return rows;
    // In the order the rows were selected; the view's rows are those it was
    // last told of, and a removed one is not the list's any more.
    auto* m = static_cast<TListModel*>(AList->model());
    const QItemSelectionModel* sel = AList->selectionModel();
    // As QItemSelectionModel::selectedRows lists them, range by range, with
    // the rows a range covers whole taken without asking of each column
    // (thousands of rows are selected at once).
    const int nLastColumn = m->columnCount() - 1;
    // Marks the view rows already looked at, because a row selected cell by cell turns up in
    // several ranges.
    std::vector<bool> seen(static_cast<size_t>(m->rowCount()));
    for (const QItemSelectionRange& range : sel->selection()) {
        const bool bWhole = range.left() == 0 && range.right() == nLastColumn;
        for (int i = range.top(); i <= range.bottom(); ++i) {
            if (i < 0 || static_cast<size_t>(i) >= seen.size() || seen[static_cast<size_t>(i)])
                continue;
            // Marked before the test below. That test looks at the whole row, so a later range
            // with the same row could not change its outcome.
            seen[static_cast<size_t>(i)] = true;
            if (!bWhole && !sel->isRowSelected(i, {})) continue;
            // Turns the view's row number into the model's present one. A negative answer is a row
            // removed while the view has not been told yet.
            if (const int32_t nRow = m->RowOfShown(i); nRow >= 0) rows.push_back(nRow);
        }
    }
    return rows;
}

// Prefers the current row if it is selected, else takes the first selected one. This is the row
// the detail pane describes, even when many are selected.
int32_t TLibraryView::SelectedRow(QTreeView* AList) const {
    if (AList == nullptr) return kSelectedRowNone;
    auto* m = static_cast<TListModel*>(AList->model());
    const QItemSelectionModel* sel = AList->selectionModel();
    const QModelIndex cur = sel->currentIndex();
    // A current row does not have to be selected, so both are tested.
    if (cur.isValid() && sel->isRowSelected(cur.row(), {})) {
        if (const int32_t nRow = m->RowOfShown(cur.row()); nRow >= 0) return nRow;
    }
    // The first of SelectedRows, without listing every selected row.
    for (const QItemSelectionRange& range : sel->selection())
        for (int i = range.top(); i <= range.bottom(); ++i)
            if (sel->isRowSelected(i, {}))
                if (const int32_t nRow = m->RowOfShown(i); nRow >= 0) return nRow;
    return kSelectedRowNone;
}

// Call it before the row is removed: afterwards the number would belong to another row and the
// comparison would go wrong.
void TLibraryView::CollapseDetailIfSelected(TListModel* AModel, int32_t ARow) {
    // A command on many rows has collapsed it already.
    if (m_nRowBatch > 0 && m_bCollapsedInBatch) return;
    if (IsSelectedRow(AModel, ARow)) CollapseDetail();
}

// Wraps a command that may remove many rows, so that the view and the detail pane change once for
// all of them. The command may remove rows freely; until EndRemovals, RowOfShown translates
// between the view's old rows and the present ones.
void TLibraryView::ChangeRowsOnce(QTreeView* AList, const std::function<void()>& ACommand) {
    auto* m = static_cast<TListModel*>(AList->model());
    // Read before the command, in the view's numbering, which is also the one RowOfShown takes.
    const QModelIndex cur = AList->currentIndex();
    const int32_t nCount = m->Count();
    m->BeginRemovals();
    // A non-zero depth tells CollapseDetail that it may skip repeated work, and the flag below
    // records that the first collapse has been done.
    ++m_nRowBatch;
    m_bCollapsedInBatch = false;
    ACommand();
    --m_nRowBatch;
    // The row that takes the current row's place when it goes, as a view
    // picks it for a removal: the nearest row kept above it, else below it.
    int32_t nNext = -1;
    // With row 4 current and rows 3 to 5 gone, the upward search skips 3 and finds row 2. With
    // rows 0 to 4 gone it finds nothing above, and old row 5 is taken, by then row 0. Both
    // searches need the old numbering, so they run before EndRemovals.
    if (cur.isValid() && m->RowOfShown(cur.row()) < 0) {
        for (int32_t i = cur.row() - 1; nNext < 0 && i >= 0; --i) nNext = m->RowOfShown(i);
        for (int32_t i = cur.row() + 1; nNext < 0 && i < m->rowCount(); ++i)
            nNext = m->RowOfShown(i);
    }
    m->EndRemovals();
    // With the count unchanged the selection needs no refresh.
    if (m->Count() == nCount) return;
    // Past a few runs of removed rows the view has lost its current row.
    if (cur.isValid() && !AList->currentIndex().isValid() && nNext >= 0)
        AList->selectionModel()->setCurrentIndex(m->index(nNext, cur.column()),
                                                 QItemSelectionModel::NoUpdate);
    // Stands for the selection changes of the single removals: the details and the command states
    // are brought up to date once.
    ListSelectionChanged();
}

// The test for a negative row is needed: with nothing selected SelectedRow answers -1, which would
// equal a row number of -1.
bool TLibraryView::IsSelectedRow(TListModel* AModel, int32_t ARow) const {
    QTreeView* list = AModel == m_pCategoryModel ? CategoryList : DownloadingList;
    return ARow >= 0 && SelectedRow(list) == ARow;
}

// The index leads to the row's data and not to its number, so removals and sorting do not make it
// wrong. Both lists share it, and the list on show decides which model is asked for the number. An
// unknown key gives -1.
int32_t TLibraryView::RowOfKey(const std::string& AKey) const {
    auto* p = static_cast<TListItemData*>(m_RowsByKey.ValueOf(AKey));
    if (p == nullptr) return -1;
    TListModel* m = CategoryListShown() ? m_pCategoryModel : m_pDownloadingModel;
    return m->RowOf(p);
}

void TLibraryView::AddRowKey(TListModel* AModel, std::unique_ptr<TListItemData> AData,
                             bool APending) {
    // Taken before the data moves into the model, which owns it from then on; the index keeps just
    // this plain pointer.
    TListItemData* p = AData.get();
    // An earlier entry of the same key is dropped, so a key leads to the row added last.
    m_RowsByKey.Remove(p->Key);
    m_RowsByKey.Add(p->Key, p);
    AModel->AddRow(std::move(AData), APending);
}

// The index entry goes first, since deleting the row frees the data that p and its key live in. A
// row number out of range is ignored.
void TLibraryView::RemoveRowAt(TListModel* AModel, int32_t ARow) {
    TListItemData* p = AModel->Data(ARow);
    if (p == nullptr) return;
    m_RowsByKey.RemoveItem(p->Key, p);
    AModel->DeleteRow(ARow);
}

void TLibraryView::ClearRows() {
    // The index points into the rows' data, so it is emptied before the models free them.
    m_RowsByKey.Clear();
    m_pDownloadingModel->Clear();
    m_pCategoryModel->Clear();
}

// The kind tells what Obj is: a task leads to its item, while pending and song rows hold the item
// itself. Category rows and null have no item, and callers test for that.
TMetaInfo* TLibraryView::ItemOfRow(const TListItemData* ARow) const {
    if (ARow == nullptr) return nullptr;
    switch (ARow->Kind) {
        case TListItemData::kTaskRow:
            return static_cast<TMITask*>(ARow->Obj)->MetaInfo;
        case TListItemData::kPendingRow:
        case TListItemData::kSongRow:
            return static_cast<TMetaInfo*>(ARow->Obj);
        default:
            return nullptr;
    }
}

// Rewrites the whole row from the engine's objects. It serves both row kinds: live figures come
// from the task if the row has one, else from the item. A row whose item is missing is left as it
// is.
void TLibraryView::FillDownloadRow(int32_t ARow) {
    TListModel* m = m_pDownloadingModel;
    TListItemData* d = m->Data(ARow);
    TMetaInfo* item = ItemOfRow(d);
    if (item == nullptr) return;
    // Null for a pending row, whose item has no task yet.
    TMITask* task = d->Kind == TListItemData::kTaskRow ? static_cast<TMITask*>(d->Obj) : nullptr;
    const TDownloadState state = GetDownloadState(item);
    const bool bRunning = state == dsDownloading;
    m->SetSubItem(ARow, 0, FromGbk(item->GetPropValue("SongName")));
    m->SetSubItem(ARow, 1, SingerText(item));
    m->SetSubItem(ARow, 2, FromGbk(item->GetPropValue("DiscName")));
    m->SetSubItemImage(ARow, 3, IsFinishedFile(item, "LyricDownloadURL") ? 17 : -1);
    uint32_t nTotal = 0, nDone = 0;
    int32_t nPercent = 0;
    // Fills the total, the percentage and the amount done. The last two are used just for rows
    // without a task.
    item->GetDownloadProgress(nTotal, nPercent, true, nDone);
    // A size not yet known shows 0 while the download runs and stays blank otherwise, so an idle
    // row does not look like an empty file.
    m->SetSubItem(
        ARow, 4,
        nTotal > 0 ? FromGbk(GetSizeText(nTotal)) : (bRunning ? QStringLiteral("0") : QString()));
    // Speed and remaining time follow the same rule as the size: the value if above zero, a zero
    // text while running, else blank.
    if (task != nullptr) {
        m->SetSubItem(ARow, 5, FromGbk(GetSizeText(task->Downloaded)));
        m->SetSubItem(ARow, 6, QString::number(task->Percent) + "%");
        m->SetSubItem(ARow, 7,
                      task->Speed > 0 ? FromGbk(GetSizeText(task->Speed)) + "/s"
                                      : (bRunning ? QStringLiteral("0/s") : QString()));
        m->SetSubItem(ARow, 8, QString::number(task->AccelerationLevel));
        m->SetSubItem(ARow, 9,
                      task->RemainingSeconds > 0
                          ? FromGbk(SecondsToHMSText(task->RemainingSeconds))
                          : (bRunning ? QStringLiteral("00:00:00") : QString()));
    } else {
        m->SetSubItem(ARow, 5, nDone > 0 ? FromGbk(GetSizeText(nDone)) : QStringLiteral("0"));
        m->SetSubItem(ARow, 6,
                      nPercent > 0 ? QString::number(nPercent) + "%" : QStringLiteral("0%"));
        // Blanked explicitly, so that the cells hold nothing when there is no task to give a
        // speed, an acceleration or a remaining time.
        m->SetSubItem(ARow, 7, {});
        m->SetSubItem(ARow, 8, {});
        m->SetSubItem(ARow, 9, {});
    }
    // A completed item gets the icon of its file type; the other states have fixed icons.
    m->SetImage(ARow, state == dsCompleted ? FileIconOf(item) : StateIcon(state));
    RefreshDetailFromRow(m, ARow);
}

// A positive position is shown as given; zero or less has it looked up in the current category.
// ADetail is off when the row filler calls, and the labels are then left alone.
void TLibraryView::FillSongRow(int32_t ARow, int32_t APosition, bool ADetail) {
    TListModel* m = m_pCategoryModel;
    TListItemData* d = m->Data(ARow);
    auto* item = static_cast<TMetaInfo*>(d->Obj);
    if (APosition <= 0) {
        // A walk of the category's songs: only for single rows.
        TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
        // Without the category the position is 0, and the caption then stays blank.
        APosition = cat != nullptr ? cat->IndexOfMI(item->MIKey) : 0;
    }
    m->SetCaption(ARow, APosition > 0 ? QString::number(APosition) : QString());
    m->SetImage(ARow, FileIconOf(item));
    m->SetSubItem(ARow, 0, FromGbk(item->GetPropValue("SongName")));
    m->SetSubItem(ARow, 1, SingerText(item));
    m->SetSubItem(ARow, 2, FromGbk(item->GetPropValue("DiscName")));
    // The status is asked for just when a device is connected; that also covers the case of no
    // storage object, for which the count is 0.
    if (DeviceCount() > 0) {
        static const char* const texts[] = {"", "同步中", "已存在", "失败."};
        static const int32_t icons[] = {-1, 21, 20, 5};
        int32_t n = RemovableStorage->GetMIExportStatus(d->Key.c_str());
        // A status outside 1 to 3 becomes 0, the entry without an icon, so it cannot index past
        // the tables. A status of 2 gives the second text and icon 20.
        if (n < 1 || n > 3) n = 0;
        m->SetSubItem(ARow, 3, QString::fromUtf8(texts[n]));
        m->SetSubItemImage(ARow, 3, icons[n]);
    } else {
        // Clears what an earlier fill may have left from a device that is gone now.
        m->SetSubItem(ARow, 3, {});
        m->SetSubItemImage(ARow, 3, -1);
    }
    m->SetSubItemImage(ARow, 4, IsFinishedFile(item, "LyricDownloadURL") ? 17 : -1);
    m->SetSubItem(ARow, 5, FromGbk(item->GetPropValue("FileFormat")));
    uint32_t nTotal = 0, nDone = 0;
    int32_t nPercent = 0;
    item->GetDownloadProgress(nTotal, nPercent, true, nDone);
    m->SetSubItem(ARow, 6, FromGbk(GetSizeText(nTotal)));
    TMIAttachedFile* f = item->GetAttachedFile("SongDownloadURL");
    // The number of download links the song file has; StartSongRow uses the same count to see
    // whether another link can be tried.
    m->SetSubItem(ARow, 7, f != nullptr ? QString::number(f->GetDPCount()) : QString());
    m->SetSubItem(ARow, 8, f != nullptr ? FromGbk(f->LocalDir) : QString());
    if (ADetail) RefreshDetailFromRow(m, ARow);
}

// A subcategory row has no position or file figures. The text in the album column marks it as a
// category among the songs.
void TLibraryView::FillCategoryRow(int32_t ARow) {
    TListModel* m = m_pCategoryModel;
    auto* cat = static_cast<TCategory*>(m->Data(ARow)->Obj);
    m->SetSubItem(ARow, 0, FromGbk(cat->Name));
    m->SetSubItem(ARow, 2, QStringLiteral("音乐分类"));
    m->SetImage(ARow, 16);
}

void TLibraryView::RefreshDetailFromRow(TListModel* AModel, int32_t ARow) {
    // Most progress events concern rows that are not selected, and they end here. The test also
    // keeps a background row from overwriting the labels of the selected one.
    if (!m_bDetailShown || !IsSelectedRow(AModel, ARow)) return;
    TListItemData* d = AModel->Data(ARow);
    TMetaInfo* item = ItemOfRow(d);
    if (item == nullptr) return;
    TLibraryPage* p = Page;
    p->lblSongName->setText(FromGbk(item->GetPropValue("SongName")));
    p->lblSingerName->setText(FromGbk(item->GetPropValue("SingerName")));
    p->lblDiskName->setText(FromGbk(item->GetPropValue("DiscName")));
    p->lblMetaInfo->setText(
        FromGbk(item->GetPropValue("SongName") + "[" + item->GetPropValue("SingerName") + "]"));
    // The row's kind decides here: rows of a category list count as downloaded, rows of the
    // downloading list show their state.
    const bool bSong = d->Kind == TListItemData::kSongRow;
    if (bSong) {
        p->lblMetaInfoStatus->setText(QStringLiteral("已下载"));
        p->lblDownloadDate->setText(FromGbk(FormatTimeStampText(item->GetPropValue("CreateTime"))));
        p->lblPlayTimes->setText(FromGbk(item->GetPropValue("AccessTimes")));
    } else {
        p->lblMetaInfoStatus->setText(QString::fromUtf8(DownloadStateText(GetDownloadState(item))));
    }
    // Date and play count have a meaning for downloaded songs alone, so their captions go with
    // them.
    for (QLabel* l : {p->Label5, p->lblDownloadDate, p->Label6, p->lblPlayTimes})
        l->setVisible(bSong);
}

// ---- details --------------------------------------------------------------

void TLibraryView::ShowDetails(TMetaInfo* AItem) {
    // The pane is about to be filled, so a later collapse in the same batch has work to do again.
    m_bCollapsedInBatch = false;
    TLibraryPage* p = Page;
    // The item's own state decides between the two forms of the pane, because the method knows the
    // item but not the kind of row it came from.
    const bool bFinished = AItem->IsMandatoryDownloadFinished();
    if (bFinished) {
        p->lblMetaInfoStatus->setText(QStringLiteral("已下载"));
        p->lblDownloadDate->setText(
            FromGbk(FormatTimeStampText(AItem->GetPropValue("CreateTime"))));
        p->lblPlayTimes->setText(FromGbk(AItem->GetPropValue("AccessTimes")));
    } else {
        p->lblMetaInfoStatus->setText(
            AItem->MITask != nullptr ? QString::fromUtf8(DownloadStateText(GetDownloadState(AItem)))
                                     : QStringLiteral("未知"));
    }
    for (QLabel* l : {p->Label5, p->lblDownloadDate, p->Label6, p->lblPlayTimes})
        l->setVisible(bFinished);
    p->lblMetaInfo->setText(
        FromGbk(AItem->GetPropValue("SongName") + "[" + AItem->GetPropValue("SingerName") + "]"));
    p->lblSongName->setText(FromGbk(AItem->GetPropValue("SongName")));
    p->lblSingerName->setText(FromGbk(AItem->GetPropValue("SingerName")));
    p->lblDiskName->setText(FromGbk(AItem->GetPropValue("DiscName")));

    // The file rows are replaced between the update calls, so their adding is announced once.
    m_pDetailModel->BeginUpdate();
    m_pDetailModel->Clear();
    for (int32_t i = 0; i < AItem->GetAttachedFileCount(); ++i) {
        auto d = std::make_unique<TDetailRowData>();
        // A borrowed pointer: the file belongs to the item. The pane therefore has to be collapsed
        // before its item is destroyed, as DeleteRow does.
        d->File = AItem->GetAttachedFileByIndex(i);
        m_pDetailModel->AddRow(std::move(d));
        FillDetailRow(m_pDetailModel->Count() - 1, AItem);
    }
    m_pDetailModel->EndUpdate();

    // Brings back the handle that CollapseDetail narrows to nothing when it hides the pane.
    p->splDetailRegion->setHandleWidth(2);
    p->RzPageCtlDetail->show();
    const int32_t nMI = p->RzPageCtlDetail->indexOf(p->tabSheetMIDetail);
    // The tab may have been hidden by a collapse with a device connected, so it is made visible
    // before it becomes the current one.
    p->RzPageCtlDetail->setTabVisible(nMI, true);
    p->RzPageCtlDetail->setCurrentIndex(nMI);
    p->RzPageCtlDetail->setTabVisible(p->RzPageCtlDetail->indexOf(p->tabSheetRSManager),
                                      DeviceCount() > 0);
    m_bDetailShown = true;
}

// Takes the file's name and size from the file, and progress from the download point of that name
// in the item's task. It expects a row already in the model with its File set.
void TLibraryView::FillDetailRow(int32_t ARow, TMetaInfo* AItem) {
    TDetailModel* m = m_pDetailModel;
    TMIAttachedFile* f = m->Data(ARow)->File;
    m->SetSubItem(ARow, 0, FromGbk(f->FileName));
    m->SetSubItem(ARow, 1, FromGbk(GetSizeText(f->FileSize)));
    // Without a task, or without a point for this file, there are no live figures and the four
    // progress cells are blanked.
    TMITaskDownloadPoint* dp =
        AItem->MITask != nullptr ? AItem->MITask->GetDownloadPointByName(f->Name) : nullptr;
    const bool bRunning = dp != nullptr && dp->DGState == 1;
    if (dp != nullptr) {
        // Zero is written out just while the point is running, so a waiting file shows blank cells
        // instead of zeros.
        m->SetSubItem(ARow, 2,
                      dp->Downloaded > 0 ? FromGbk(GetSizeText(dp->Downloaded))
                                         : (bRunning ? QStringLiteral("0") : QString()));
        m->SetSubItem(ARow, 3,
                      dp->Percent > 0 ? QString::number(dp->Percent) + "%"
                                      : (bRunning ? QStringLiteral("0%") : QString()));
        m->SetSubItem(ARow, 4,
                      dp->Speed > 0 ? FromGbk(GetSizeText(dp->Speed)) + "/s"
                                    : (bRunning ? QStringLiteral("0/s") : QString()));
        m->SetSubItem(ARow, 5,
                      dp->RemainingSeconds > 0
                          ? FromGbk(SecondsToHMSText(dp->RemainingSeconds))
                          : (bRunning ? QStringLiteral("00:00:00") : QString()));
    } else {
        for (int32_t i = 2; i <= 5; ++i) m->SetSubItem(ARow, i, {});
    }
    // A running download point wins over the file's stored state. The number set here remains for
    // a state that none of the tests names.
    int32_t nIcon = 15;
    if (bRunning)
        nIcon = 4;
    else if (f->State == 2)
        nIcon = 8;
    else if (f->State == 3)
        nIcon = 5;
    else if (f->State == 1)
        nIcon = 6;
    m->SetImage(ARow, nIcon);
}

void TLibraryView::CollapseDetail(bool AForce) {
    // Once for a command on many rows: nothing in it shows the details again.
    if (m_nRowBatch > 0 && m_bCollapsedInBatch && !AForce) return;
    // Remembered just inside a batch. Outside one the flag is cleared, so the next call does its
    // work.
    m_bCollapsedInBatch = m_nRowBatch > 0;
    TLibraryPage* p = Page;
    // With a device connected the pane stays open and turns to the storage tab. AForce hides it
    // even then, as leaving the page requires.
    if (DeviceCount() > 0 && !AForce) {
        const int32_t nRS = p->RzPageCtlDetail->indexOf(p->tabSheetRSManager);
        p->RzPageCtlDetail->show();
        // The storage tab is shown before the detail tab is hidden, so the tab widget is not left
        // without a visible tab in between.
        p->RzPageCtlDetail->setTabVisible(nRS, true);
        p->RzPageCtlDetail->setTabVisible(p->RzPageCtlDetail->indexOf(p->tabSheetMIDetail), false);
        p->RzPageCtlDetail->setCurrentIndex(nRS);
    } else {
        p->splDetailRegion->setHandleWidth(0);
        p->RzPageCtlDetail->hide();
    }
    // Lets go of the borrowed file pointers, which may become invalid once the selected item is
    // gone.
    m_pDetailModel->Clear();
    m_bDetailShown = false;
}

// ---- the tree ---------------------------------------------------------------

namespace {

const int kPathRole = Qt::UserRole;

// Null gives an empty path, so callers can pass the current node without testing it.
std::string PathOfNode(const QTreeWidgetItem* ANode) {
    if (ANode == nullptr) return {};
    // The path is kept as raw bytes, not as a QString, so it comes back exactly as the category
    // manager knows it and still matches as a key.
    const QByteArray b = ANode->data(0, kPathRole).toByteArray();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Receives the categories from the manager's walk and turns them into tree nodes. It also keeps
// the pairs of node and category, so that indexing and expanding can wait until the tree is
// complete.
class TTreeSink : public TCMTreeSink {
public:
    explicit TTreeSink(QTreeWidget* ATree) : m_pTree(ATree) {}
    // AParent is null for a top node, else a node this method returned before. The tree owns the
    // nodes; the returned pointer serves the manager as the parent of later calls.
    void* AddNode(void* AParent, const std::string& ACaption, TCategory* AData) override {
        QTreeWidgetItem* node = AParent != nullptr
                                    ? new QTreeWidgetItem(static_cast<QTreeWidgetItem*>(AParent))
                                    : new QTreeWidgetItem(m_pTree);
        node->setText(0, FromGbk(ACaption));
        node->setData(0, kPathRole,
                      QByteArray(AData->Path.data(), static_cast<int>(AData->Path.size())));
        Added.emplace_back(node, AData);
        return node;
    }
    std::vector<std::pair<QTreeWidgetItem*, TCategory*>> Added;

private:
    QTreeWidget* m_pTree;
};

}  // namespace

// Null when the tree has no node for the path, as while the page is inactive.
QTreeWidgetItem* TLibraryView::NodeOf(const std::string& APath) const {
    return static_cast<QTreeWidgetItem*>(m_NodesByPath.ValueOf(APath));
}

// Replaces an earlier entry, so that a path leads to the newest node.
void TLibraryView::IndexNode(QTreeWidgetItem* ANode, const std::string& APath) {
    m_NodesByPath.Remove(APath);
    m_NodesByPath.Add(APath, ANode);
}

std::string TLibraryView::SelectedTreePath() const {
    return PathOfNode(Page->tvDownload->currentItem());
}

// Builds the tree anew from the category manager and settles which path is current. It sets the
// current node but does not load a list; Activate does that next.
void TLibraryView::RebuildTree() {
    QTreeWidget* tree = Page->tvDownload;
    // Keeps the tree's signals from reaching anyone while its nodes are being thrown away and made
    // again.
    const QSignalBlocker block(tree);
    // Off while nodes are added, so the tree does not sort itself at each one; it is sorted once
    // when complete.
    tree->setSortingEnabled(false);
    tree->clear();
    // The old entries point at nodes that clear has just deleted.
    m_NodesByPath.Clear();
    TTreeSink sink(tree);
    CategoryManager->FillTreeView(sink);
    for (auto& [node, cat] : sink.Added) {
        IndexNode(node, cat->Path);
        // Done after the walk, when the node has its children.
        if (cat->AutoExpand) node->setExpanded(true);
    }
    tree->setSortingEnabled(true);
    tree->sortItems(0, Qt::AscendingOrder);
    // Falls back to the default play list when no path was remembered or its category has gone. If
    // that one is missing too, no node becomes current.
    if (m_sCurrentPath.empty() || NodeOf(m_sCurrentPath) == nullptr) m_sCurrentPath = kDefaultGbk;
    if (QTreeWidgetItem* node = NodeOf(m_sCurrentPath)) tree->setCurrentItem(node);
}

// The one reaction to a new current node, used by clicks and by code that has changed the tree. It
// reloads the list even if the path is the same, which AfterReorder relies on.
void TLibraryView::TreeNodeSelected() {
    QTreeWidgetItem* node = Page->tvDownload->currentItem();
    if (node == nullptr) return;
    // Collapsed before the rows are replaced, as the pane still describes a row of the old list.
    CollapseDetail();
    // Set before the list is loaded: ShowCategoryList reads the path from this member.
    m_sCurrentPath = PathOfNode(node);
    ShowListFor(m_sCurrentPath);
    UpdateCommandButtons();
    if (Player.UpdatePlayButtons) Player.UpdatePlayButtons();
}

// APath just picks the list; the category list loads from m_sCurrentPath, so both must be the same
// when this is called.
void TLibraryView::ShowListFor(const std::string& APath) {
    if (APath == kDownloadingGbk) {
        // The other list is hidden before the new one is filled, because key lookups ask the model
        // of the list on show.
        CategoryListPanel->hide();
        ShowDownloadingList();
    } else {
        DownloadingList->hide();
        ShowCategoryList();
    }
}

// Loads unfinished items first and tasks after them, then fills them in one go. Items and tasks
// are asked for separately, since an unfinished item does not need to have a task.
void TLibraryView::ShowDownloadingList() {
    ClearRows();
    std::vector<TMetaInfo*> pending;
    if (MetaInfoManager != nullptr) MetaInfoManager->GetUnfinishedMetaInfoList(pending);
    std::vector<TMITask*> tasks;
    if (MITaskManager != nullptr) MITaskManager->GetAllMITasks(&tasks);
    // Adding and filling both fall between the update calls, so the view learns of finished rows
    // in one announcement.
    m_pDownloadingModel->BeginUpdate();
    for (TMetaInfo* item : pending) {
        auto d = std::make_unique<TListItemData>();
        d->Obj = item;
        d->Kind = TListItemData::kPendingRow;
        d->Key = item->GetMIKeyText();
        AddRowKey(m_pDownloadingModel, std::move(d));
    }
    for (TMITask* task : tasks) {
        // A task without an item has no key to be found by later, so it gets no row.
        if (task->MetaInfo == nullptr) continue;
        auto d = std::make_unique<TListItemData>();
        d->Obj = task;
        d->Kind = TListItemData::kTaskRow;
        d->Key = task->MetaInfo->GetMIKeyText();
        AddRowKey(m_pDownloadingModel, std::move(d));
    }
    for (int32_t i = 0; i < m_pDownloadingModel->Count(); ++i) FillDownloadRow(i);
    m_pDownloadingModel->EndUpdate();
    DownloadingList->show();
}

void TLibraryView::ShowCategoryList() {
    ClearRows();
    // The number of devices may have changed since the column was last set.
    SetRSColumn();
    TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
    m_pCategoryModel->BeginUpdate();
    // A path without a category leaves an empty list, which is still shown.
    if (cat != nullptr) {
        std::vector<TCategory*> children;
        std::vector<TMetaInfo*> items;
        cat->GetContents(children, items);
        for (TCategory* c : children) {
            auto d = std::make_unique<TListItemData>();
            d->Obj = c;
            d->Kind = TListItemData::kCategoryRow;
            // Subcategories are keyed by path and songs by their key text, both in the same index.
            d->Key = c->Path;
            AddRowKey(m_pCategoryModel, std::move(d));
            // Filled at once, as the row filler handles song rows alone.
            FillCategoryRow(m_pCategoryModel->Count() - 1);
        }
        // Positions follow the category's order, so they are counted here.
        int32_t nPos = 0;
        for (TMetaInfo* item : items) {
            ++nPos;
            // An empty place still counts: for the items A, null, B the captions are 1 and 3,
            // matching the category's own order.
            if (item == nullptr) continue;
            auto d = std::make_unique<TListItemData>();
            d->Obj = item;
            d->Kind = TListItemData::kSongRow;
            d->Key = item->GetMIKeyText();
            d->Position = nPos;
            // Added as pending: the row gets its texts when the view first asks, so opening a
            // large category does not read each song's properties.
            AddRowKey(m_pCategoryModel, std::move(d), true);
        }
    }
    m_pCategoryModel->EndUpdate();
    CategoryListPanel->show();
}

// Switches the page on. The tree is rebuilt before the list is picked, because RebuildTree may
// replace a path that no longer exists.
void TLibraryView::Activate() {
    m_bActive = true;
    RebuildTree();
    if (m_sCurrentPath == kDownloadingGbk) {
        CategoryListPanel->hide();
        ShowDownloadingList();
    } else {
        DownloadingList->hide();
        ShowCategoryList();
    }
    CollapseDetail();
    // A freshly loaded list has no selection, so the commands start disabled.
    SetCommandItems(false, false, false, false, false);
    // The toolbar actions serve another page as well, so they are connected just while this one is
    // active.
    InstallHandlers();
    Page->dxBarButtonMoveTo->setVisible(true);
    if (Player.UpdatePlayButtons) Player.UpdatePlayButtons();
}

// Empties and unhooks the page but remembers the path for the next Activate. Other page state,
// such as the playing path, stays as it is.
void TLibraryView::Deactivate() {
    m_bActive = false;
    // Read before the tree is cleared. With no current node the path from before is kept.
    if (Page->tvDownload->currentItem() != nullptr) m_sCurrentPath = SelectedTreePath();
    {
        const QSignalBlocker block(Page->tvDownload);
        Page->tvDownload->clear();
    }
    m_NodesByPath.Clear();
    // With both lists hidden, the event handlers find no list on show and add no rows until the
    // page is active again.
    DownloadingList->hide();
    CategoryListPanel->hide();
    ClearRows();
    // Forced, so that the pane hides even when a device would keep it open on the storage tab.
    CollapseDetail(true);
    SetCommandItems(false, false, false, false, false);
    RemoveHandlers();
    Page->dxBarButtonMoveTo->setVisible(false);
}

void TLibraryView::InstallHandlers() {
    // Drops earlier connections first; otherwise a second activation would make one click run a
    // command twice.
    RemoveHandlers();
    // Actions that were not supplied are skipped. The connections are kept in m_Handlers so that
    // they alone can be undone later.
    auto bind = [this](QAction* AAction, void (TLibraryView::*AFn)()) {
        if (AAction != nullptr)
            m_Handlers.push_back(
                connect(AAction, &QAction::triggered, this, [this, AFn] { (this->*AFn)(); }));
    };
    bind(m_Actions.Start, &TLibraryView::CmdStart);
    bind(m_Actions.Pause, &TLibraryView::CmdPause);
    bind(m_Actions.Delete, &TLibraryView::CmdDelete);
    bind(m_Actions.BlackList, &TLibraryView::CmdWrongItem);
    bind(m_Actions.Export, &TLibraryView::CmdExport);
    bind(Page->dxBarButtonMoveTo, &TLibraryView::CmdMoveSongs);
    // The tree's menu belongs to this page alone, so it is bound once and not undone with the
    // others.
    if (!m_bCategoryMenuBound) BindCategoryMenu();
}

void TLibraryView::RemoveHandlers() {
    for (const QMetaObject::Connection& c : m_Handlers) disconnect(c);
    m_Handlers.clear();
}

// These connections outlast a deactivation; the menu itself does not open then, since its request
// handler tests m_bActive.
void TLibraryView::BindCategoryMenu() {
    if (m_bCategoryMenuBound) return;
    m_bCategoryMenuBound = true;
    connect(Page->dxBarButtonAddCategory, &QAction::triggered, this, [this] { CmdAddCategory(); });
    connect(Page->dxBarButtonRemoveCategory, &QAction::triggered, this,
            [this] { CmdRemoveCategory(); });
    connect(Page->dxBarButtonPlayCategory, &QAction::triggered, this,
            [this] { CmdPlayCategory(); });
}

// Making a node current by code is no click, so the reaction to the new node is called here. A
// category without a node changes nothing.
void TLibraryView::SelectCategory(TCategory* ACategory) {
    if (ACategory == nullptr) return;
    QTreeWidgetItem* node = NodeOf(ACategory->Path);
    if (node == nullptr) return;
    Page->tvDownload->setCurrentItem(node);
    TreeNodeSelected();
}

// Finds the item in the list on show and does not switch categories for it. An item that is not
// listed there is ignored.
void TLibraryView::SelectMetaInfo(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    const int32_t nRow = RowOfKey(AItem->GetMIKeyText());
    QTreeView* list = ShownList();
    if (nRow < 0 || list == nullptr) return;
    const QModelIndex idx = list->model()->index(nRow, 0);
    // Clears the old selection and takes the whole row, as a plain click does.
    list->selectionModel()->setCurrentIndex(
        idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->scrollTo(idx);
    // Called directly because the selection signal stays away when this row was the selected one
    // already.
    ListSelectionChanged();
}

// Brings the detail pane, the commands and the player's buttons in line with the selection. It
// also works with no list or no selected row. A subcategory has no item and so collapses the pane.
void TLibraryView::ListSelectionChanged() {
    QTreeView* list = ShownList();
    auto* m = list != nullptr ? static_cast<TListModel*>(list->model()) : nullptr;
    TListItemData* d = m != nullptr ? m->Data(SelectedRow(list)) : nullptr;
    TMetaInfo* item = ItemOfRow(d);
    if (item != nullptr)
        ShowDetails(item);
    else
        CollapseDetail();
    UpdateCommandButtons();
    if (Player.UpdatePlayButtons) Player.UpdatePlayButtons();
}

// ---- events ------------------------------------------------------------------

void TLibraryView::OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey) {
    TMetaInfo* item =
        MetaInfoManager != nullptr ? MetaInfoManager->GetMetaInfoByMIKey(AKey) : nullptr;
    if (item == nullptr) return;
    // The play list follows the category it was made from, whether or not that category is on
    // show. A song without a finished file cannot be played and is left out.
    if (!m_sPlayingPath.empty() && APath == m_sPlayingPath &&
        IsFinishedFile(item, "SongDownloadURL") && Player.AddSongToPlayList) {
        TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
        Player.AddSongToPlayList(
            AKey, lyric != nullptr && lyric->State == 2 ? lyric->GetLocalFileName() : "nolyric",
            item->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
    }
    if (CategoryListShown() && APath == m_sCurrentPath) {
        const std::string sKey = item->GetMIKeyText();
        // A song listed already is not added a second time.
        if (RowOfKey(sKey) >= 0) return;
        auto d = std::make_unique<TListItemData>();
        d->Obj = item;
        d->Kind = TListItemData::kSongRow;
        d->Key = sKey;
        // Not added as pending, since a single row can be filled right away.
        AddRowKey(m_pCategoryModel, std::move(d));
        FillSongRow(m_pCategoryModel->Count() - 1);
    }
}

void TLibraryView::OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey) {
    // The item may be unknown by now. The play list step is skipped then, while the row can still
    // be found by the key from the event.
    TMetaInfo* item =
        MetaInfoManager != nullptr ? MetaInfoManager->GetMetaInfoByMIKey(AKey) : nullptr;
    if (item != nullptr && !m_sPlayingPath.empty() && APath == m_sPlayingPath &&
        IsFinishedFile(item, "SongDownloadURL") && Player.RemoveSongFromPlayList)
        Player.RemoveSongFromPlayList(item->GetAttachedFile("SongDownloadURL")->GetLocalFileName());
    if (CategoryListShown() && APath == m_sCurrentPath) {
        const int32_t nRow = RowOfKey(MIKeyToHexStr(AKey));
        if (nRow < 0) return;
        // Compared with the selection while the row is still there.
        CollapseDetailIfSelected(m_pCategoryModel, nRow);
        RemoveRowAt(m_pCategoryModel, nRow);
    }
}

// Two independent updates: a row if the parent category is on show, and a node if the tree is
// filled. Either may be there without the other.
void TLibraryView::OnCategoryAdded(const std::string& AParentPath, const std::string& APath) {
    TCategory* cat = CategoryManager->FindCategory(APath);
    if (cat == nullptr) return;
    if (CategoryListShown() && AParentPath == m_sCurrentPath && RowOfKey(APath) < 0) {
        auto d = std::make_unique<TListItemData>();
        d->Obj = cat;
        d->Kind = TListItemData::kCategoryRow;
        d->Key = APath;
        AddRowKey(m_pCategoryModel, std::move(d));
        FillCategoryRow(m_pCategoryModel->Count() - 1);
    }
    // The tree is empty while the page is inactive and is rebuilt as a whole on activation. A path
    // that has its node already gets no second one.
    if (!m_bActive || NodeOf(APath) != nullptr) return;
    QTreeWidgetItem* parent = AParentPath.empty() ? nullptr : NodeOf(AParentPath);
    // A parent that is not in the tree leaves no place for the node; it must not appear at the top
    // instead.
    if (!AParentPath.empty() && parent == nullptr) return;
    QTreeWidgetItem* node =
        parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(Page->tvDownload);
    node->setText(0, FromGbk(cat->Name));
    node->setData(0, kPathRole, QByteArray(APath.data(), static_cast<int>(APath.size())));
    IndexNode(node, APath);
    TCategory* parentCat =
        AParentPath.empty() ? nullptr : CategoryManager->FindCategory(AParentPath);
    // Expanded after the child is added, as a node without children has nothing to open.
    if (parent != nullptr && parentCat != nullptr && parentCat->AutoExpand)
        parent->setExpanded(true);
}

void TLibraryView::OnCategoryRemoved(const std::string& AParentPath, const std::string& APath) {
    if (CategoryListShown() && AParentPath == m_sCurrentPath) {
        const int32_t nRow = RowOfKey(APath);
        if (nRow >= 0) RemoveRowAt(m_pCategoryModel, nRow);
    }
    if (!m_bActive) return;
    QTreeWidgetItem* node = NodeOf(APath);
    if (node == nullptr) return;
    // The node's subtree leaves the index with it.
    std::vector<QTreeWidgetItem*> stack{node};
    while (!stack.empty()) {
        QTreeWidgetItem* n = stack.back();
        stack.pop_back();
        // Has to happen before the delete: the path is read from the node itself, and entries left
        // behind would point at freed nodes.
        m_NodesByPath.RemoveItem(PathOfNode(n), n);
        for (int i = 0; i < n->childCount(); ++i) stack.push_back(n->child(i));
    }
    {
        const QSignalBlocker block(Page->tvDownload);
        // Deleting the item takes it out of the tree together with its children.
        delete node;
    }
    // The tree may have chosen another current node after the delete, with its signals blocked;
    // the list is loaded for whichever node is current now.
    TreeNodeSelected();
}

// Adds an unfilled row at the end and answers its number. The callers fill it next.
int32_t TLibraryView::AddTaskRow(TMITask* ATask, const std::string& AKey) {
    auto d = std::make_unique<TListItemData>();
    d->Obj = ATask;
    d->Kind = TListItemData::kTaskRow;
    d->Key = AKey;
    AddRowKey(m_pDownloadingModel, std::move(d));
    return m_pDownloadingModel->Count() - 1;
}

void TLibraryView::OnMITaskStatusUpdate(TMITask* ATask) {
    if (DownloadingShown() && ATask->MetaInfo != nullptr) {
        const std::string sKey = ATask->MetaInfo->GetMIKeyText();
        int32_t nRow = RowOfKey(sKey);
        // The row is turned into a task row in place, so its position, key and selection survive.
        if (nRow >= 0 && m_pDownloadingModel->Data(nRow)->Kind != TListItemData::kTaskRow) {
            // A pending row whose item got its task.
            TListItemData* d = m_pDownloadingModel->Data(nRow);
            d->Obj = ATask;
            d->Kind = TListItemData::kTaskRow;
        }
        // A task not seen before gets its row with its first event.
        if (nRow < 0) {
            nRow = AddTaskRow(ATask, sKey);
        }
        FillDownloadRow(nRow);
        // A finished song leaves this list. The details are collapsed first, while the row number
        // is still valid.
        if (ATask->MetaInfo->IsMandatoryDownloadFinished()) {
            CollapseDetailIfSelected(m_pDownloadingModel, nRow);
            RemoveRowAt(m_pDownloadingModel, nRow);
        }
    }
    // Outside the test for the downloading list, because the states of the commands can change
    // with the category list on show too.
    UpdateCommandButtons();
}

// Carries progress, so it refreshes one row and, if that row's details can be seen, the file rows
// too. The commands are left alone, as they depend on states and not on figures.
void TLibraryView::OnMITaskPropertyUpdate(TMITask* ATask) {
    if (!DownloadingShown() || ATask->MetaInfo == nullptr) return;
    const std::string sKey = ATask->MetaInfo->GetMIKeyText();
    int32_t nRow = RowOfKey(sKey);
    if (nRow < 0) {
        nRow = AddTaskRow(ATask, sKey);
    }
    FillDownloadRow(nRow);
    // The visibility test saves the work while the storage tab covers the file list.
    if (IsSelectedRow(m_pDownloadingModel, nRow) && m_bDetailShown && DetailList->isVisible())
        for (int32_t i = 0; i < m_pDetailModel->Count(); ++i) FillDetailRow(i, ATask->MetaInfo);
}

// Finds the row by comparing addresses and does not look into the task, which is about to go.
// Taking its row away keeps Obj from dangling.
void TLibraryView::OnDestroyMITaskMIInstance(TMITask* ATask) {
    if (!DownloadingShown()) return;
    for (int32_t i = 0; i < m_pDownloadingModel->Count(); ++i) {
        TListItemData* d = m_pDownloadingModel->Data(i);
        if (d->Kind == TListItemData::kTaskRow && d->Obj == ATask) {
            CollapseDetailIfSelected(m_pDownloadingModel, i);
            RemoveRowAt(m_pDownloadingModel, i);
            // The rows behind the removed one have moved up, so the loop must not go on with the
            // old count.
            return;
        }
    }
}

void TLibraryView::OnDestroyMIInstance(TMetaInfo* AItem) {
    if (!DownloadingShown()) return;
    for (int32_t i = 0; i < m_pDownloadingModel->Count(); ++i) {
        TListItemData* d = m_pDownloadingModel->Data(i);
        // Task rows are left to OnDestroyMITaskMIInstance, since their Obj is a task and not an
        // item.
        if (d->Kind == TListItemData::kPendingRow && d->Obj == AItem) {
            CollapseDetailIfSelected(m_pDownloadingModel, i);
            RemoveRowAt(m_pDownloadingModel, i);
            return;
        }
    }
}

void TLibraryView::OnDevicesChanged() {
    // Acts when the last device has gone; while one is connected there is nothing to undo here.
    if (!m_bActive || DeviceCount() > 0) return;
    SetRSColumn();
    QTreeView* list = ShownList();
    TListItemData* d = list != nullptr
                           ? static_cast<TListModel*>(list->model())->Data(SelectedRow(list))
                           : nullptr;
    // Showing the details again also hides the storage tab. Without a selected song the pane is
    // forced shut, as its storage tab has lost its device.
    if (d != nullptr && d->Kind == TListItemData::kSongRow)
        ShowDetails(static_cast<TMetaInfo*>(d->Obj));
    else
        CollapseDetail(true);
}

// Takes a song's key text. Exports show in the category list alone, so a song not listed there
// needs no refresh.
void TLibraryView::RefreshExportStatus(const std::string& AKeyText) {
    if (!CategoryListShown()) return;
    const int32_t nRow = RowOfKey(AKeyText);
    if (nRow >= 0 && m_pCategoryModel->Data(nRow)->Kind == TListItemData::kSongRow)
        FillSongRow(nRow);
}

// ---- sorting ------------------------------------------------------------------

namespace {

// Compares the sub-item texts as their GBK bytes.
void SortByColumn(TListModel* AModel, int32_t AColumn, bool AAscending, bool APercent) {
    // Collects the column before sorting, since the comparison gets positions from before the
    // sort. AColumn - 1 turns a column into its sub-item, for example column 3 into sub-item 2.
    // Reading a pending row's text also fills it, so a sort fills the whole list.
    const int32_t n = AModel->Count();
    if (APercent) {
        std::vector<int32_t> values(n);
        for (int32_t i = 0; i < n; ++i)
            values[i] = ParsePercentText(Gbk(AModel->SubItem(i, AColumn - 1)));
        // Compares numbers, as text would put 10% before 9%. The comparison answers -1, 1 or 0
        // from its two tests.
        AModel->Sort([&](int32_t a,
                         int32_t b) { return values[a] < values[b] ? -1 : values[a] > values[b]; },
                     AAscending);
        return;
    }
    std::vector<std::string> texts(n);
    for (int32_t i = 0; i < n; ++i) texts[i] = Gbk(AModel->SubItem(i, AColumn - 1));
    AModel->Sort([&](int32_t a, int32_t b) { return texts[a].compare(texts[b]); }, AAscending);
}

}  // namespace

void TLibraryView::SortDownloadingList(int32_t AColumn) {
    // These columns ignore the click and leave the order and the remembered column as they were.
    if (AColumn == dcSize || AColumn == dcDone || AColumn == dcSpeed || AColumn == dcAccel) return;
    // The same column again turns the order round, a new one starts ascending: clicks on 1, 1, 2
    // sort ascending, descending, ascending.
    if (AColumn == m_nDownloadingSortColumn)
        m_bDownloadingSortAscending = !m_bDownloadingSortAscending;
    else {
        m_nDownloadingSortColumn = AColumn;
        m_bDownloadingSortAscending = true;
    }
    if (AColumn <= 0) return;  // the first column compares equal
    SortByColumn(m_pDownloadingModel, AColumn, m_bDownloadingSortAscending, AColumn == dcPercent);
}

// Works like SortDownloadingList but keeps its own column and direction. It reorders the rows in
// the view, not the songs in the category.
void TLibraryView::SortCategoryList(int32_t AColumn) {
    if (AColumn == acRS || AColumn == acSize) return;
    if (AColumn == m_nCategorySortColumn)
        m_bCategorySortAscending = !m_bCategorySortAscending;
    else {
        m_nCategorySortColumn = AColumn;
        m_bCategorySortAscending = true;
    }
    // The position column does not sort, but it is remembered, so the next click on another column
    // starts ascending.
    if (AColumn <= 0) return;
    SortByColumn(m_pCategoryModel, AColumn, m_bCategorySortAscending, false);
}

// ---- command items ------------------------------------------------------------

void TLibraryView::SetCommandItems(bool AStart, bool APause, bool ADelete, bool AWrong,
                                   bool AMoveTo) {
    // Actions that were not supplied are skipped here as they are in InstallHandlers.
    if (m_Actions.Start != nullptr) m_Actions.Start->setEnabled(AStart);
    if (m_Actions.Pause != nullptr) m_Actions.Pause->setEnabled(APause);
    if (m_Actions.Delete != nullptr) m_Actions.Delete->setEnabled(ADelete);
    if (m_Actions.BlackList != nullptr) m_Actions.BlackList->setEnabled(AWrong);
    // Export has no parameter of its own: it goes with Delete and also needs a connected device.
    if (m_Actions.Export != nullptr) m_Actions.Export->setEnabled(ADelete && DeviceCount() > 0);
    Page->dxBarButtonMoveTo->setEnabled(AMoveTo);
}

void TLibraryView::UpdateCommandButtons() {
    // Off its page the toolbar items are the navigation page's: a download's
    // progress here must not switch them.
    if (!m_bActive) return;
    QTreeView* list = ShownList();
    const std::vector<int32_t> rows = SelectedRows(list);
    if (rows.empty()) {
        SetCommandItems(false, false, false, false, false);
        return;
    }
    // The list is not null here, since a null list has no selected rows and was dealt with above.
    auto* m = static_cast<TListModel*>(list->model());
    bool bStart = false, bPause = false, bDelete = false, bWrong = false;
    for (int32_t r : rows) {
        TListItemData* d = m->Data(r);
        bool s = false, p = false, del = false, w = false;
        switch (d->Kind) {
            case TListItemData::kTaskRow: {
                auto* task = static_cast<TMITask*>(d->Obj);
                // A task in the middle of an asynchronous step allows nothing until it is done.
                // The break leaves the switch and not the loop.
                if (task->IsAsyncOperationProcessing()) break;
                switch (GetDownloadState(task->MetaInfo)) {
                    case dsStopped:
                    case dsFailed:
                        s = del = true;
                        break;
                    case dsDownloading:
                        // A running download can be paused but not deleted, which matches what
                        // DeleteRow accepts.
                        p = true;
                        break;
                    case dsQueued:
                        p = del = true;
                        break;
                    case dsCompleted:
                        s = del = w = true;
                        break;
                    default:
                        break;
                }
                break;
            }
            case TListItemData::kPendingRow: {
                const TDownloadState st = GetDownloadState(static_cast<TMetaInfo*>(d->Obj));
                // A pending row has no task to pause, so just starting and deleting come into
                // question.
                if (st == dsStopped || st == dsFailed) s = del = true;
                break;
            }
            case TListItemData::kSongRow:
                s = del = w = true;
                break;
            default:
                break;
        }
        // One suitable row is enough: a stopped row and a running one together enable Start, Pause
        // and Delete. The commands then skip the rows they do not fit.
        bStart |= s;
        bPause |= p;
        bDelete |= del;
        bWrong |= w;
    }
    // Reporting a wrong song works on a single row, and moving makes sense in the category list
    // alone.
    SetCommandItems(bStart, bPause, bDelete, bWrong && rows.size() == 1, list == CategoryList);
}

// ---- commands -------------------------------------------------------------------

bool TLibraryView::ConfirmBox(const char* AText, const char* ACaption, uint32_t AFlags,
                              int32_t AYes) {
    // The texts are UTF-8 literals and are converted for the prompter. An answer other than AYes,
    // such as a closed box, counts as no.
    return Prompter.MessageBox(Gbk(AText), Gbk(ACaption), AFlags) == AYes;
}

// AText is passed on as it is and must be GBK already, because it can contain a category name; the
// caption is a literal and is converted here.
void TLibraryView::InfoBox(const std::string& AText, const char* ACaption, uint32_t AFlags) {
    Prompter.MessageBox(AText, Gbk(ACaption), AFlags);
}

// ForEachSelectedRow calls the second function once before the rows and the first one per row, so
// the answer is known by the time a row starts.
void TLibraryView::CmdStart() {
    // Several rows: one question for the finished songs among them, which a
    // start would download again, deleting their files. On No they are left
    // as they are and the other rows start.
    bool bSeveral = false;
    bool bAgreed = false;
    std::set<std::string> finished;  // the songs asked about
    // Declared out here so that it lives until all rows have been started and not just until the
    // question is over.
    std::optional<TMIReDownloadBatch> batch;
    ForEachSelectedRow(
        [&](TListItemData* ARow) {
            // A single row asks its own question in StartRow. Of several, a song asked about
            // starts if the user agreed, and another row starts if it is no finished song. With 5
            // rows, 2 of them finished, a No starts 3. A song that finished while the box was open
            // was not asked about and is left.
            if (!bSeveral)
                StartRow(ARow);
            else if (finished.count(ARow->Key) != 0 ? bAgreed : !IsFinishedSongRow(ARow))
                StartRow(ARow, true);
        },
        [&](const std::vector<TListItemData*>& ARows) {
            bSeveral = ARows.size() > 1;
            if (!bSeveral) return;
            for (TListItemData* d : ARows)
                if (IsFinishedSongRow(d)) finished.insert(d->Key);
            // Asked once for the whole selection, with the number of rows and of finished songs
            // among them.
            bAgreed = AgreesToReDownload(&Prompter, ARows.size(), finished.size(),
                                         HintOn(Hints.ReDownloadHint), "");
            if (!bAgreed || finished.empty()) return;
            // One durable note for all of them before the first file goes;
            // the rows are found again, as the question's loop may have
            // removed some.
            std::vector<TMetaInfo*> items;
            for (const std::string& k : finished)
                if (TListItemData* d = RowAfterBox(k, TListItemData::kSongRow))
                    items.push_back(static_cast<TMetaInfo*>(d->Obj));
            batch.emplace(items, MITaskManager);
        });
}

// Rows that cannot be paused are passed over by PauseRow.
void TLibraryView::CmdPause() {
    ForEachSelectedRow([this](TListItemData* ARow) { PauseRow(ARow); });
}

void TLibraryView::ForEachSelectedRow(
    const std::function<void(TListItemData*)>& AStep,
    const std::function<void(const std::vector<TListItemData*>&)>& ABefore) {
    QTreeView* list = ShownList();
    // Kept to notice later whether the other list has come on show meanwhile.
    TListModel* m = ShownModel();
    if (m == nullptr) return;
    // Rows are found again by key: a start or pause may remove or add rows,
    // and so may the events a question's loop serves.
    std::vector<TListItemData*> rows;
    std::vector<std::string> keys;
    // Pointers and keys are gathered before anything runs. The pointers are meant for ABefore at
    // its start; the steps work from the keys.
    for (int32_t r : SelectedRows(list)) {
        rows.push_back(m->Data(r));
        keys.push_back(rows.back()->Key);
    }
    if (ABefore) ABefore(rows);
    auto steps = [&] {
        for (const std::string& k : keys) {
            // If the user or an event has switched lists, the remaining keys do not belong to what
            // is on show and are skipped.
            const int32_t nRow = ShownModel() == m ? RowOfKey(k) : -1;
            if (nRow >= 0) AStep(m->Data(nRow));
        }
    };
    // A start of many finished songs takes each out of the automatic lists
    // it shows: the list changes once for all of them.
    if (keys.size() > 1)
        ChangeRowsOnce(list, steps);
    else
        steps();
    UpdateCommandButtons();
}

// Starts whatever the row stands for. AAgreed concerns song rows and means that the question about
// downloading again has been answered.
void TLibraryView::StartRow(TListItemData* ARow, bool AAgreed) {
    if (ARow == nullptr) return;
    switch (ARow->Kind) {
        case TListItemData::kCategoryRow:
            return;
        case TListItemData::kSongRow:
            StartSongRow(ARow, AAgreed);
            return;
        case TListItemData::kPendingRow: {
            auto* item = static_cast<TMetaInfo*>(ARow->Obj);
            // The row becomes a task row before the task runs, so the code for task rows below can
            // take over.
            TMITask* task = TaskFor(item);
            if (task == nullptr) return;
            ARow->Obj = task;
            ARow->Kind = TListItemData::kTaskRow;
            [[fallthrough]];
        }
        case TListItemData::kTaskRow: {
            // Copied, since the row and its data may be gone after the question or the start.
            const std::string sKey = ARow->Key;
            auto* task = static_cast<TMITask*>(ARow->Obj);
            TMetaInfo* item = task->MetaInfo;
            switch (GetDownloadState(item)) {
                case dsStopped:
                    task->Run();
                    break;
                case dsFailed: {
                    ARow->StartedOnce = true;
                    bool bRetry = false;
                    // The retry question is asked just when the item's properties are ready and
                    // the hint is on. Without it bRetry stays false and the task runs again as it
                    // is.
                    if (item->IsAllMPropReady() && HintOn(Hints.DownloadFailHint)) {
                        bRetry = ConfirmBox(
                            "是否希望从当前的可用下载链接中换一个链接来重新下载当前下载失败的歌曲"
                            "？",
                            "重新下载提示 - 换一个试试", MB_YESNO | MB_ICONQUESTION | 0x100, IDYES);
                        // The box serves events while it is open, so row, task and item are all
                        // fetched again. If the row has gone or changed its kind, nothing is
                        // started.
                        ARow = RowAfterBox(sKey, TListItemData::kTaskRow);
                        if (ARow == nullptr) return;
                        task = static_cast<TMITask*>(ARow->Obj);
                        item = task->MetaInfo;
                    }
                    // The failed files are set up for another try before the task runs.
                    if (bRetry) item->RetryFailedAttachedFiles();
                    task->Run();
                    break;
                }
                default:
                    break;
            }
            // Looked up once more, because running the task may have moved or removed the row.
            const int32_t nRow = RowOfKey(sKey);
            if (nRow >= 0 && DownloadingShown()) FillDownloadRow(nRow);
            return;
        }
        default:
            return;
    }
}

// Uses the item's own task or makes one. Null means that neither worked; the user has been told by
// then and the caller just stops.
TMITask* TLibraryView::TaskFor(TMetaInfo* AItem) {
    TMITask* task = AItem->MITask;
    if (task == nullptr && MITaskManager != nullptr)
        task = MITaskManager->CreateMITask(AItem, nullptr);
    if (task == nullptr)
        InfoBox(Gbk("在管理区创建信息元下载任务失败！"), "创建任务提示", MB_OK | MB_ICONERROR);
    return task;
}

// A song of the category list downloads again: from another link after a
// wrong item, else from scratch once the user agrees, at its first start as
// at any later one (the reset deletes its file).
void TLibraryView::StartSongRow(TListItemData* ARow, bool AAgreed) {
    if (!AAgreed) {
        const std::string sKey = ARow->Key;
        const bool bYes = AgreesToReDownload(
            &Prompter, 1, 1, HintOn(Hints.ReDownloadHint),
            Gbk("是否希望在当前歌曲可用下载链接中选择一个新的下载链接重新下载歌曲？"));
        // Fetched again before the answer is looked at, since the old pointer may not have
        // survived the box.
        ARow = RowAfterBox(sKey, TListItemData::kSongRow);
        if (!bYes || ARow == nullptr) return;
    }
    auto* item = static_cast<TMetaInfo*>(ARow->Obj);
    ARow->StartedOnce = true;
    // Set by CmdWrongItem and used up here, so a later start of the same row is an ordinary one.
    const bool bWrong = ARow->WrongContent;
    if (bWrong) {
        ARow->WrongContent = false;
        TMIAttachedFile* f = item->GetAttachedFile("SongDownloadURL");
        const int32_t nLinks = f != nullptr ? f->GetDPCount() : 0;
        // With one link or none there is nothing to switch to: the links are recorded, the user is
        // told, and the method returns before the reset. From two links on it goes through with
        // the download.
        if (nLinks <= 1) {
            // Only the links are recorded: resetting the files would
            // delete the file the message says is kept.
            for (int32_t i = 0; MITaskManager != nullptr && i < item->GetAttachedFileCount(); ++i) {
                TMIAttachedFile* p = item->GetAttachedFileByIndex(i);
                if (p != nullptr && p->Mandatory) MITaskManager->AddToBlackList(p);
            }
            InfoBox(Gbk("货不对版的歌曲链接已记录，但由于当前已没有其它可用下载链接，因而我"
                        "们将保留您当前的文件!"),
                    "货不对版提示 - 换一个试试", MB_OK | MB_ICONINFORMATION);
            return;
        }
    }
    const int32_t nRow = RowOfKey(ARow->Key);
    // The pane points at the item's files, so it is collapsed before the reset changes them.
    if (CategoryListShown() && IsSelectedRow(m_pCategoryModel, nRow)) CollapseDetail();
    // Filed again when the download completes, and kept meanwhile in the
    // user's own lists; ARow may be gone now.
    if (MITaskManager != nullptr) MITaskManager->ResetForReDownload(item, bWrong);
    // From here on just the item is used, as the reset may have taken its row out of the list.
    TMITask* task = TaskFor(item);
    if (task != nullptr) task->Run();
}

// The kind has to match too, because callers cast Obj by it: a pending row that has become a task
// row meanwhile is refused.
TListItemData* TLibraryView::RowAfterBox(const std::string& AKey, int32_t AKind) const {
    const int32_t nRow = RowOfKey(AKey);
    TListModel* m = CategoryListShown() ? m_pCategoryModel : m_pDownloadingModel;
    TListItemData* p = nRow >= 0 ? m->Data(nRow) : nullptr;
    return p != nullptr && p->Kind == AKind ? p : nullptr;
}

// Ignores rows without a task and tasks that neither run nor wait, so it can be called for a mixed
// selection.
void TLibraryView::PauseRow(TListItemData* ARow) {
    if (ARow == nullptr || ARow->Kind != TListItemData::kTaskRow) return;
    auto* task = static_cast<TMITask*>(ARow->Obj);
    const TDownloadState st = GetDownloadState(task->MetaInfo);
    if (st == dsDownloading || st == dsQueued) task->Stop();
}

// Asks first, according to the list and the category, then deletes the rows in one batch. The mode
// is 1 for taking songs out of this category and 2 for destroying them; the downloading list does
// not need one.
void TLibraryView::CmdDelete() {
    QTreeView* list = ShownList();
    auto* m = list != nullptr ? static_cast<TListModel*>(list->model()) : nullptr;
    const std::vector<int32_t> rows = SelectedRows(list);
    // With no row selected the command goes to the removable storage view and its own selection.
    if (rows.empty()) {
        if (RemovableStorage != nullptr) RemovableStorage->DeleteSelection();
        return;
    }
    // The rows are found again by key after the questions: events served
    // while a box is open may have changed the list.
    std::vector<std::pair<std::string, int32_t>> picked;
    for (int32_t r : rows) picked.emplace_back(m->Data(r)->Key, m->Data(r)->Kind);
    int32_t nMode = 0;
    const bool bHint = HintOn(Hints.DeleteHint);
    if (list == DownloadingList) {
        if (bHint && !ConfirmBox("您是否确认要删除当前选中的所有歌曲?", "询问",
                                 MB_OKCANCEL | MB_ICONQUESTION, IDOK))
            return;
    } else {
        TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
        // In a category marked this way a delete destroys the song itself, so the question is
        // about that and no choice is offered.
        if (cat != nullptr && cat->DeleteMIInstance) {
            if (bHint && !ConfirmBox("您是否确认要彻底删除当前选中的所有歌曲?", "询问",
                                     MB_OKCANCEL | MB_ICONQUESTION, IDOK))
                return;
            nMode = 2;
        } else if (bHint) {
            // With no dialog set the answer is 0, and nothing is deleted.
            nMode = AskDeleteMode ? AskDeleteMode() : 0;
            if (nMode == 0) return;
        } else {
            // Without asking, the dialog's own default: this category only.
            nMode = 1;
        }
    }
    // Copies hold keys: deleting one row may free what another row points at.
    std::vector<TListItemData> copies;
    // Rows that went away or changed their kind during the question are dropped from the work.
    for (const auto& [sKey, nKind] : picked)
        if (TListItemData* p = RowAfterBox(sKey, nKind)) copies.push_back(*p);
    ChangeRowsOnce(list, [&] {
        // Goes from the last selected row to the first. DeleteRow gets a copy and finds the item
        // by its key.
        for (auto it = copies.rbegin(); it != copies.rend(); ++it) DeleteRow(*it, nMode);
    });
    UpdateCommandButtons();
}

void TLibraryView::DeleteRow(const TListItemData& ARow, int32_t AMode) {
    // Looked up again: an earlier delete may have destroyed the row's object.
    TMetaInfo* item = nullptr;
    if (ARow.Kind != TListItemData::kCategoryRow && MetaInfoManager != nullptr)
        item = MetaInfoManager->GetMetaInfoByMIKeyText(ARow.Key);
    // Subcategory rows end here too, so this command does not remove them; categories are deleted
    // from the tree's menu.
    if (item == nullptr) return;
    TMetaInfoDefine* def = item->Define;
    const TDownloadState st = GetDownloadState(item);
    switch (ARow.Kind) {
        case TListItemData::kSongRow:
            if (AMode == 2) {
                // The item's definition has the last word on whether it may be destroyed.
                if (!def->CanDestroyMetaInfoInstance(item)) return;
                // Before the destruction, as the detail rows hold pointers to the item's files.
                CollapseDetail();
                def->DestroyMetaInfoInstance(item, true);
            } else if (AMode == 1) {
                std::string sPath = m_sCurrentPath;
                // The trimmed copy serves the test alone: a path of nothing but spaces is refused,
                // and the removal below uses the path as it is.
                sPath.erase(0, sPath.find_first_not_of(' '));
                if (sPath.empty()) return;
                CollapseDetail();
                CategoryManager->RemoveMIFromCategory(m_sCurrentPath, item->MIKey);
            }
            return;
        case TListItemData::kPendingRow:
        case TListItemData::kTaskRow: {
            // A running download is not deleted and has to be paused first. A task row may also be
            // queued or completed, states that are not accepted for a pending row.
            const bool bAllowed =
                ARow.Kind == TListItemData::kPendingRow
                    ? (st == dsStopped || st == dsFailed)
                    : (st == dsStopped || st == dsQueued || st == dsFailed || st == dsCompleted);
            if (!bAllowed || !def->CanDestroyMetaInfoInstance(item)) return;
            CollapseDetail();
            def->DestroyMetaInfoInstance(item, true);
            return;
        }
        default:
            return;
    }
}

// Reports the selected song as wrong and downloads it again. The row is remembered by key and
// kind, since the dialog runs before it is used.
void TLibraryView::CmdWrongItem() {
    if (!CategoryListShown()) return;
    const int32_t nRow = SelectedRow(CategoryList);
    TListItemData* d = m_pCategoryModel->Data(nRow);
    if (d == nullptr) return;
    const std::string sKey = d->Key;
    const int32_t nKind = d->Kind;
    const int32_t nAnswer = AskWrongItem ? AskWrongItem() : 0;
    // An answer other than 1 or 2 leaves the row untouched.
    if (nAnswer != 1 && nAnswer != 2) return;
    d = RowAfterBox(sKey, nKind);
    if (d == nullptr) return;
    // Answer 1 makes the restart treat the links in use as wrong; answer 2 downloads again without
    // that.
    d->WrongContent = nAnswer == 1;
    d->StartedOnce = false;
    // The report's answer is the person's say on downloading it again.
    StartRow(d, true);
    UpdateCommandButtons();
}

// Hands the selected songs to the removable storage; subcategories in the selection are passed
// over.
void TLibraryView::CmdExport() {
    if (!CategoryListShown() || RemovableStorage == nullptr) return;
    for (int32_t r : SelectedRows(CategoryList)) {
        TListItemData* d = m_pCategoryModel->Data(r);
        if (d->Kind == TListItemData::kSongRow)
            RemovableStorage->ExportMetaInfo(static_cast<TMetaInfo*>(d->Obj));
    }
}

// Follows the order of the category and not the one the list is sorted by, so sorting the view
// does not change what is played next.
std::vector<std::string> TLibraryView::CategorySongKeys(TCategory* ACategory) const {
    std::vector<std::string> keys;
    keys.reserve(ACategory->MIItems.size());
    for (const TCMMIItem& i : ACategory->MIItems) keys.push_back(MIKeyToHexStr(i.Key));
    return keys;
}

// The action for a double click or Enter: it starts or pauses a download, enters a subcategory or
// plays a song, depending on the row's kind.
void TLibraryView::OpenRow(TListItemData* ARow) {
    if (ARow == nullptr) return;
    switch (ARow->Kind) {
        case TListItemData::kTaskRow: {
            const TDownloadState st = GetDownloadState(static_cast<TMITask*>(ARow->Obj)->MetaInfo);
            // Works as a toggle: idle tasks start, running and queued ones pause, and completed
            // ones are left alone.
            if (st == dsStopped || st == dsFailed)
                StartRow(ARow);
            else if (st == dsDownloading || st == dsQueued)
                PauseRow(ARow);
            break;
        }
        case TListItemData::kPendingRow: {
            const TDownloadState st = GetDownloadState(static_cast<TMetaInfo*>(ARow->Obj));
            if (st == dsStopped || st == dsFailed) StartRow(ARow);
            break;
        }
        case TListItemData::kCategoryRow: {
            auto* cat = static_cast<TCategory*>(ARow->Obj);
            // With the tree visible its node is selected too, which reloads the list. Without it
            // just the path and the list change. Either way the rows are replaced and ARow is gone
            // afterwards.
            if (Page->tvDownload->isVisible())
                SelectCategory(cat);
            else {
                m_sCurrentPath = cat->Path;
                ShowListFor(m_sCurrentPath);
            }
            break;
        }
        case TListItemData::kSongRow: {
            TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
            if (cat == nullptr || !cat->CanPlay || cat->MIItems.empty()) break;
            auto* item = static_cast<TMetaInfo*>(ARow->Obj);
            // The whole category becomes the play list, and playing starts at the opened song if
            // its file is finished.
            if (Player.SetPlayListSongs) Player.SetPlayListSongs(CategorySongKeys(cat));
            TMIAttachedFile* f = item->GetAttachedFile("SongDownloadURL");
            if (Player.PlaySongList)
                Player.PlaySongList(f != nullptr && f->State == 2 ? f->GetLocalFileName() : "");
            // From now on, songs added to, removed from or reordered in this category are passed
            // on to the play list.
            m_sPlayingPath = m_sCurrentPath;
            break;
        }
        default:
            break;
    }
    UpdateCommandButtons();
}

// Like opening a song, but without naming one to start with. Categories that cannot be played or
// are empty leave the present play list alone.
void TLibraryView::PlayCategory(TCategory* ACategory) {
    if (ACategory == nullptr || !ACategory->CanPlay || ACategory->MIItems.empty()) return;
    if (Player.SetPlayListSongs) Player.SetPlayListSongs(CategorySongKeys(ACategory));
    if (Player.PlaySongList) Player.PlaySongList("");
    m_sPlayingPath = ACategory->Path;
}

// Works on the tree's current node, because the command sits in the tree's menu and not in the
// list's.
void TLibraryView::CmdPlayCategory() {
    const std::string sPath = SelectedTreePath();
    if (!sPath.empty()) PlayCategory(CategoryManager->FindCategory(sPath));
}

// Tells whether PlaySelection has something to play. The downloading list never qualifies.
bool TLibraryView::CanPlaySelection() {
    if (!m_bActive || m_sCurrentPath.empty() || m_sCurrentPath == kDownloadingGbk ||
        !CategoryListShown())
        return false;
    const std::vector<int32_t> rows = SelectedRows(CategoryList);
    // With nothing selected the category on show stands for the selection.
    if (rows.empty()) {
        TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
        return cat != nullptr && !cat->MIItems.empty();
    }
    // At least one row is selected here, so SelectedRow finds one and the data is not null.
    TListItemData* d = m_pCategoryModel->Data(SelectedRow(CategoryList));
    if (d->Kind == TListItemData::kSongRow) return true;
    return d->Kind == TListItemData::kCategoryRow &&
           !static_cast<TCategory*>(d->Obj)->MIItems.empty();
}

void TLibraryView::PlaySelection() {
    // Tested again at the call itself, since the selection may have changed after the button was
    // enabled.
    if (!CanPlaySelection()) return;
    const std::vector<int32_t> rows = SelectedRows(CategoryList);
    if (rows.empty()) {
        PlayCategory(CategoryManager->FindCategory(m_sCurrentPath));
        return;
    }
    TListItemData* d = m_pCategoryModel->Data(SelectedRow(CategoryList));
    if (d->Kind == TListItemData::kSongRow)
        OpenRow(d);
    else
        PlayCategory(static_cast<TCategory*>(d->Obj));
}

void TLibraryView::CmdAddCategory() {
    // The dialog gets the current node's path as the parent to start from and may change it.
    std::string sPath = SelectedTreePath();
    if (sPath.empty()) return;
    std::string sName;
    if (!AskCreateCategory || !AskCreateCategory(sPath, sName)) return;
    // Looked up after the dialog, by the path that came back from it.
    TCategory* parent = CategoryManager->FindCategory(sPath);
    if (parent == nullptr) return;
    // Both must hold: the category can have children, and the user may create them by hand. The
    // new row and node are added by OnCategoryAdded.
    if (parent->CanOwnChildCategory && parent->CanCreateChildCategoryManually)
        CategoryManager->CreateCategory(sPath, sName);
    else
        InfoBox(Gbk("分类:【") + parent->Name + Gbk("】 不支持手工创建子分类!"), "系统",
                MB_OK | MB_ICONWARNING);
}

void TLibraryView::CmdRemoveCategory() {
    const std::string sPath = SelectedTreePath();
    TCategory* cat = sPath.empty() ? nullptr : CategoryManager->FindCategory(sPath);
    if (cat == nullptr) return;
    if (!cat->CanBeDeletedManually) {
        InfoBox(Gbk("分类:【") + cat->Name + Gbk("】 不支持手工删除!"), "系统",
                MB_OK | MB_ICONWARNING);
        return;
    }
    if (!ConfirmBox("您是否确认要删除当前选中的分类?", "询问", MB_OKCANCEL | MB_ICONQUESTION, IDOK))
        return;
    // Uses the path and not the pointer from before the question, since events may have removed
    // the category meanwhile.
    CategoryManager->DeleteCategory(sPath);
    TreeNodeSelected();
}

void TLibraryView::MoveSelectedSongsTo(const std::string& ATargetPath) {
    // A copy, so that the same source is meant to the end even if the current path changes on the
    // way.
    const std::string sSource = m_sCurrentPath;
    TCategory* target = CategoryManager->FindCategory(ATargetPath);
    if (target == nullptr || ATargetPath == sSource) return;
    // Categories filled from a template, or unable to hold songs, take none by hand. CanDropOnNode
    // applies the same test to drags.
    if (!target->CanOwnMI || target->FromTemplate) {
        InfoBox(Gbk("不支持移动歌曲到分类:【") + target->Name + Gbk("】"), "系统",
                MB_OK | MB_ICONWARNING);
        return;
    }
    TCategory* source = CategoryManager->FindCategory(sSource);
    // From a category whose deletes destroy the song, the songs are copied to the target and stay
    // in the source as well.
    const bool bCopy = source != nullptr && source->DeleteMIInstance;
    // Keys are collected before the first move, because each removal changes the rows.
    std::vector<TMIKey> keys;
    for (int32_t r : SelectedRows(CategoryList)) {
        TListItemData* d = m_pCategoryModel->Data(r);
        if (d->Kind == TListItemData::kSongRow)
            keys.push_back(static_cast<TMetaInfo*>(d->Obj)->MIKey);
    }
    ChangeRowsOnce(CategoryList, [&] {
        for (const TMIKey& k : keys) {
            // Added to the target before it leaves the source, so the song is not without both at
            // any moment.
            CategoryManager->AddMIToCategory(ATargetPath, k);
            if (!bCopy && source != nullptr) CategoryManager->RemoveMIFromCategory(sSource, k);
        }
    });
}

void TLibraryView::CmdMoveSongs() {
    if (!CategoryListShown() || SelectedRows(CategoryList).empty()) return;
    // The dialog starts at the current category; if that comes back unchanged, nothing is moved.
    std::string sPath = m_sCurrentPath;
    if (!AskChooseCategory || !AskChooseCategory(sPath)) return;
    if (sPath != m_sCurrentPath) MoveSelectedSongsTo(sPath);
}

// Reloads the list so that rows and positions show the new order. That frees the old rows, so
// callers pass a key from a string of their own and hold no row pointer afterwards.
void TLibraryView::AfterReorder(const std::string& AFirstKey) {
    TreeNodeSelected();
    // The player is told when the reordered category is the one being played.
    if (!m_sPlayingPath.empty() && m_sPlayingPath == m_sCurrentPath && Player.ReorderPlayingSongs) {
        if (TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath))
            Player.ReorderPlayingSongs(CategorySongKeys(cat));
    }
    // The reload has lost the selection; the first moved song is selected again so that the move
    // can be repeated.
    const int32_t nRow = RowOfKey(AFirstKey);
    if (nRow >= 0) {
        CategoryList->selectionModel()->setCurrentIndex(
            m_pCategoryModel->index(nRow, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ListSelectionChanged();
    }
}

namespace {
enum TReorder { roUp, roDown, roTop, roBottom };
}

// Moves the given songs within the category and skips subcategories. AMoved becomes true if one of
// the moves took place; |= still makes the later moves, where a short-circuit test would leave
// them out.
static void Reorder(TLibraryView* A, int AKind, TCategory* ACat,
                    const std::vector<TListItemData*>& ARows, bool& AMoved) {
    const int32_t n = static_cast<int32_t>(ARows.size());
    auto key = [](TListItemData* d) { return static_cast<TMetaInfo*>(d->Obj)->MIKey; };
    (void)A;
    switch (AKind) {
        case roUp:
            // Front to back, so that a block keeps its order. For A B C D with B and C selected, B
            // moves first to B A C D, then C to B C A D. The other way round, C and B would just
            // swap twice.
            for (TListItemData* d : ARows)
                if (d->Kind == TListItemData::kSongRow) AMoved |= ACat->MoveMIUp(key(d));
            break;
        case roDown:
            // Back to front for the same reason: with B and C selected, C has to make room before
            // B moves down.
            for (int32_t i = n - 1; i >= 0; --i)
                if (ARows[i]->Kind == TListItemData::kSongRow)
                    AMoved |= ACat->MoveMIDown(key(ARows[i]));
            break;
        case roTop:
            // Each song goes to its own place in the selection: with C and D selected in A B C D,
            // C goes to 0 and D to 1, giving C D A B.
            for (int32_t i = 0; i < n; ++i)
                if (ARows[i]->Kind == TListItemData::kSongRow)
                    AMoved |= ACat->MoveMIToIndex(key(ARows[i]), i);
            break;
        default:
            // Counts from the end: with A and B selected in A B C D, B gets offset 0 and A offset
            // 1, giving C D A B.
            for (int32_t i = n - 1; i >= 0; --i)
                if (ARows[i]->Kind == TListItemData::kSongRow)
                    AMoved |= ACat->MoveMIToEnd(key(ARows[i]), n - i - 1);
            break;
    }
}

// The four move commands differ in the kind alone. The first key is copied before the move,
// because AfterReorder frees the row data it comes from. If nothing moved, the list and its
// selection stay untouched.
#define QV_REORDER(Name, Kind)                                            \
    void TLibraryView::Name() {                                           \
        if (!CategoryListShown()) return;                                 \
        const std::vector<int32_t> rows = SelectedRows(CategoryList);     \
        TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);   \
        if (rows.empty() || cat == nullptr) return;                       \
        std::vector<TListItemData*> data;                                 \
        for (int32_t r : rows) data.push_back(m_pCategoryModel->Data(r)); \
        const std::string sFirst = data.front()->Key;                     \
        bool bMoved = false;                                              \
        Reorder(this, Kind, cat, data, bMoved);                           \
        if (bMoved) AfterReorder(sFirst);                                 \
    }
QV_REORDER(CmdMoveUp, roUp)
QV_REORDER(CmdMoveDown, roDown)
QV_REORDER(CmdMoveTop, roTop)
QV_REORDER(CmdMoveBottom, roBottom)
#undef QV_REORDER

bool TLibraryView::DropOnRow(int32_t ATargetRow) {
    // Moves the selected songs to the place of the target row. Answers false, with the list left
    // alone, when the target or the selection does not fit.
    TListItemData* target = m_pCategoryModel->Data(ATargetRow);
    TCategory* cat = CategoryManager->FindCategory(m_sCurrentPath);
    if (target == nullptr || cat == nullptr || target->Kind != TListItemData::kSongRow)
        return false;
    // A row that is being moved cannot be the place to move to.
    if (CategoryList->selectionModel()->isRowSelected(ATargetRow, {})) return false;
    const std::vector<int32_t> rows = SelectedRows(CategoryList);
    // The first row has to be a song, which also makes sure that keys is not empty when its front
    // is read below.
    if (rows.empty() || m_pCategoryModel->Data(rows.front())->Kind != TListItemData::kSongRow)
        return false;
    std::vector<std::string> keys;
    for (int32_t r : rows)
        if (m_pCategoryModel->Data(r)->Kind == TListItemData::kSongRow)
            keys.push_back(m_pCategoryModel->Data(r)->Key);
    const std::string sFirst = keys.front();
    // The category reports whether the order changed; without a change the list is not reloaded.
    if (!cat->MoveMIs(target->Key, keys)) return false;
    AfterReorder(sFirst);
    return true;
}

// ---- drag and drop -------------------------------------------------------------

std::unique_ptr<TGUIDragObject> TLibraryView::NewDragObject(int32_t AKind) const {
    // Kind 1 drags from the category list, other kinds from the tree. The source is stored in the
    // object, and IsListDrag later compares it.
    QAbstractItemView* source =
        AKind == 1 ? static_cast<QAbstractItemView*>(CategoryList) : Page->tvDownload;
    QTreeWidgetItem* pNode = AKind == 0 ? Page->tvDownload->currentItem() : nullptr;
    auto p = std::make_unique<TGUIDragObject>(source, AKind,
                                              pNode != nullptr ? PathOfNode(pNode) : std::string());
    QIcon icon;
    if (AKind == 1) {
        const int32_t nRow = SelectedRow(CategoryList);
        if (nRow >= 0) icon = Page->SmallImage(m_pCategoryModel->Image(nRow));
    } else if (QTreeWidgetItem* node = Page->tvDownload->currentItem()) {
        icon = node->icon(0);
    }
    // A null icon gives no picture, so it is left out.
    if (!icon.isNull()) p->GetDragImages()->Add(icon.pixmap(32, 32));
    return p;
}

void TLibraryView::StartDrag(int32_t AKind) {
    // One drag at a time: the pointer stays set until the running one has ended.
    if (!m_bActive || m_pDragObject != nullptr) return;
    if (AKind == 1 ? SelectedRows(CategoryList).empty()
                   : Page->tvDownload->currentItem() == nullptr)
        return;
    std::unique_ptr<TGUIDragObject> obj = NewDragObject(AKind);
    // Kept before ownership passes to the drag, because the next statement releases obj and still
    // needs the object.
    m_pDragObject = obj.get();
    // The drag owns its object and frees both when it ends.
    QDrag* drag = obj.release()->MakeDrag(static_cast<QObject*>(m_pDragObject->DraggedObject()));
    // Does not return before the drag ends; the drop itself is handled by DragEvent during this
    // call.
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
    // The object has gone with its drag, so the pointer must not be used again.
    m_pDragObject = nullptr;
}

namespace {

// A drag of the category list's rows, started by this view.
bool IsListDrag(const QMimeData* AData, const QTreeView* AList) {
    // The cast gives null for a drag from elsewhere. Kind and source are then compared, so drags
    // of the tree or of another list are refused.
    const auto* obj = qobject_cast<const TGUIDragObject*>(AData);
    return obj != nullptr && obj->Index() == 1 && obj->DraggedObject() == AList;
}

}  // namespace

// Decides while the mouse moves, so it changes nothing. The position is in the tree's viewport, as
// itemAt expects.
bool TLibraryView::CanDropOnNode(const QMimeData* AData, const QPoint& APos) const {
    if (!m_bActive || !IsListDrag(AData, CategoryList)) return false;
    QTreeWidgetItem* node = Page->tvDownload->itemAt(APos);
    TCategory* cat = node != nullptr ? CategoryManager->FindCategory(PathOfNode(node)) : nullptr;
    return cat != nullptr && cat->CanOwnMI && !cat->FromTemplate;
}

bool TLibraryView::CanDropOnRow(const QMimeData* AData, const QPoint& APos) const {
    if (!m_bActive || !CategoryListShown() || !IsListDrag(AData, CategoryList)) return false;
    const QModelIndex at = CategoryList->indexAt(APos);
    // Empty space and the dragged rows themselves are no targets; the remaining tests wait for the
    // drop.
    return at.isValid() && !CategoryList->selectionModel()->isRowSelected(at.row(), {});
}

// Answers true for the drag events it handles, even refused ones, so that the views' own drop
// handling does not move rows by itself.
bool TLibraryView::DragEvent(QObject* AWatched, QEvent* AEvent) {
    const QEvent::Type type = AEvent->type();
    if (type == QEvent::DragLeave) return true;
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) return false;
    // Enter and move events derive from the drop event in Qt, so one cast serves all three.
    auto* e = static_cast<QDropEvent*>(AEvent);
    const bool bTree = AWatched == Page->tvDownload->viewport();
    const QPoint pos = e->position().toPoint();
    // Entering takes any drag of the list's rows: the moves that follow
    // decide at each place.
    const bool bTake =
        type == QEvent::DragEnter
            ? m_bActive && IsListDrag(e->mimeData(), CategoryList)
            : (bTree ? CanDropOnNode(e->mimeData(), pos) : CanDropOnRow(e->mimeData(), pos));
    // Refused but still consumed: the cursor shows that there is no target here, and the view gets
    // no say.
    if (!bTake) {
        e->ignore();
        return true;
    }
    // Set explicitly, so that a modifier key cannot turn the drop into another action.
    e->setDropAction(Qt::MoveAction);
    e->accept();
    if (type != QEvent::Drop) return true;
    if (bTree) {
        // The check above has found a category at this position, so the node is there.
        const std::string sTarget = PathOfNode(Page->tvDownload->itemAt(pos));
        // Dropping songs on the category they came from changes nothing.
        if (sTarget != m_sCurrentPath) MoveSelectedSongsTo(sTarget);
    } else {
        DropOnRow(CategoryList->indexAt(pos).row());
    }
    return true;
}
