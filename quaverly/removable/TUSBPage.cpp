/*
 * Shows the attached removable drives as a folder tree beside a list of the selected folder's
 * contents, and turns buttons, edits and drops into calls on the storage manager. The manager's
 * events arrive in the On... methods, which patch the tree and list and inform the library view
 * and navigation column. m_Nodes maps a folder to its tree node and doubles as the test that a
 * folder pointer is still current, while m_Rows finds list rows by key. m_bFilling keeps the
 * page's own node changes from being taken for user edits, and ListFocused decides whether removal
 * means the folder or the selected rows.
 */
#include "quaverly/removable/TUSBPage.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMenu>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>
#include <vector>

#include "platform/CodePage.h"
#include "quaverly/category/TCategory.h"
#include "quaverly/category/TCategoryManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/removable/TRSCategoryManager.h"
#include "quaverly/removable/TRemovableStorageDevice.h"
#include "quaverly/platform/ShellRoutines.h"
#include "quaverly/removable/TCreateRSMILibDialog.h"
#include "quaverly/library/TGUIDragObject.h"
#include "quaverly/library/TLibraryView.h"
#include "quaverly/library/TLibraryPage.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/platform/QtGbk.h"

namespace {

enum { kFolderRole = Qt::UserRole, kItemRole = Qt::UserRole + 1 };
// Column numbers of the view. The model numbers its sub-items from the column after the icon, so
// the code passes column - 1: colSong becomes sub-item 0 and colLyric sub-item 4.
enum { colIcon = 0, colSong = 1, colSinger = 2, colDisc = 3, colSize = 4, colLyric = 5 };

// The node carries its folder as an integer address in its data. The result may point to a folder
// that no longer exists, so callers check it against m_Nodes before they dereference it.
TRSCategoryItem* FolderOfNode(const QTreeWidgetItem* ANode) {
    return ANode ? reinterpret_cast<TRSCategoryItem*>(ANode->data(0, kFolderRole).value<quintptr>())
                 : nullptr;
}

TRemovableStorageDevice* DeviceOf(TRSCategoryItem* AFolder) {
    return AFolder && AFolder->Manager ? AFolder->Manager->Device : nullptr;
}

// The key is built from the folder's address, not its name, so a rename leaves the row findable.
// It identifies the folder only while that object lives.
std::string FolderKey(TRSCategoryItem* AFolder) {
    return "RSCI@" + std::to_string(reinterpret_cast<quintptr>(AFolder));
}

// The different prefix keeps song keys and folder keys apart in the one map m_Rows.
std::string SongKey(const std::string& AKeyText) {
    return "RSMI@" + AKeyText;
}

}  // namespace

// Takes over the tree and list widgets that the library page already owns, gives the list its
// model, and creates the actions as children of this page. The connections at the end keep
// ListFocused in step with the widget the user last used.
TUSBPage::TUSBPage(TRemovableStorageManager* AManager, TUSBPageEnv AEnv)
    : TRSManagerContext(AManager),
      m_Env(std::move(AEnv)),
      tvRSNavigate(m_Env.Page->tvRSNavigate),
      lvRSListView(m_Env.Page->lvRSListView),
      m_pListModel(
          new TRSListModel({QString(), QStringLiteral("歌曲"), QStringLiteral("歌手"),
                            QStringLiteral("专辑"), QStringLiteral("大小"), QStringLiteral("歌词")},
                           this)) {
    TLibraryPage* page = m_Env.Page;
    // The model asks for images through this callback and holds only the captured page pointer, so
    // the library page has to exist for as long as the model can call it.
    m_pListModel->SetImageList([page](int32_t AImage) { return page->SmallImage(AImage); });
    m_pListModel->SetDragDrop(true);
    lvRSListView->setModel(m_pListModel);
    lvRSListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvRSListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvRSListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvRSListView->setColumnWidth(colIcon, 28);
    lvRSListView->header()->setSectionsClickable(true);
    connect(lvRSListView->header(), &QHeaderView::sectionClicked, this,
            [this](int ASection) { SortList(ASection); });
    // With the triggers off, a node is edited only through editItem. That lets CmdRename put the
    // plain drive name into the node before the editor opens.
    tvRSNavigate->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvRSNavigate->setContextMenuPolicy(Qt::CustomContextMenu);
    lvRSListView->setContextMenuPolicy(Qt::CustomContextMenu);
    for (QAbstractItemView* w : {static_cast<QAbstractItemView*>(tvRSNavigate),
                                 static_cast<QAbstractItemView*>(lvRSListView)}) {
        w->setAcceptDrops(true);
        w->viewport()->setAcceptDrops(true);
        // Qt delivers drag and drop events of an item view to its viewport, so the filter sits
        // there, and eventFilter compares the watched object with the viewports rather than with
        // the views.
        w->viewport()->installEventFilter(this);
    }

    // Creates one action owned by this page and routes its trigger to the given member command.
    // The object name lets the action be found by name.
    auto action = [this](const char* AName, const QString& ACaption, const char* AIcon,
                         void (TUSBPage::*ACmd)()) {
        auto* a = new QAction(QIcon::fromTheme(AIcon), ACaption, this);
        a->setObjectName(AName);
        connect(a, &QAction::triggered, this, [this, ACmd] { (this->*ACmd)(); });
        return a;
    };
    dxBarButtonAddDir = action("dxBarButtonAddDir", QStringLiteral("新建目录"), "folder-new",
                               &TUSBPage::CmdNewFolder);
    dxBarButtonReNameDir = action("dxBarButtonReNameDir", QStringLiteral("重命名"), "edit-rename",
                                  &TUSBPage::CmdRename);
    dxBarButtonDelDir =
        action("dxBarButtonDelDir", QStringLiteral("删除"), "edit-delete", &TUSBPage::CmdRemove);
    rzBtnRSRemoveItem =
        action("rzBtnRSRemoveItem", QStringLiteral("移除"), "list-remove", &TUSBPage::CmdRemove);
    rzBtnRSMIExport =
        action("rzBtnRSMIExport", QStringLiteral("导出"), "document-export", &TUSBPage::CmdExport);
    dxBarButtonCreateRSMILib = action("dxBarButtonCreateRSMILib", QStringLiteral("创建移动乐库"),
                                      "drive-removable-media", &TUSBPage::CmdCreateLibrary);
    dxBarButtonFocusRSManager = action("dxBarButtonFocusRSManager", QStringLiteral("显示移动乐库"),
                                       "drive-removable-media", &TUSBPage::CmdShowPage);
    dxBarButtonRSManagerRootDir =
        action("dxBarButtonRSManagerRootDir", QStringLiteral("音乐存储目录..."), "folder",
               &TUSBPage::CmdMusicDir);
    dxBarButtonDetectRSDevice =
        action("dxBarButtonDetectRSDevice", QStringLiteral("检测移动乐库..."), "view-refresh",
               &TUSBPage::CmdDetect);

    dxBarPopupMenuRSNavigate = new QMenu(tvRSNavigate);
    dxBarPopupMenuRSNavigate->setObjectName("dxBarPopupMenuRSNavigate");
    dxBarPopupMenuRSNavigate->addActions(
        {dxBarButtonAddDir, dxBarButtonReNameDir, dxBarButtonDelDir, dxBarButtonCreateRSMILib});
    dxBarPopupMenuRSListView = new QMenu(lvRSListView);
    dxBarPopupMenuRSListView->setObjectName("dxBarPopupMenuRSListView");
    dxBarPopupMenuRSListView->addActions({rzBtnRSRemoveItem, rzBtnRSMIExport});

    // A change of the current node refills the list. It is ignored while m_bFilling is set,
    // because deleting nodes moves the current item while m_Nodes and the tree are only partly
    // updated.
    connect(tvRSNavigate, &QTreeWidget::currentItemChanged, this, [this] {
        if (m_bFilling) return;
        ListFocused = false;
        ShowFolder(SelectedFolder());
    });
    // Clicking the node that is already current raises no currentItemChanged, so this handler is
    // what hands the focus back to the tree in that case.
    connect(tvRSNavigate, &QTreeWidget::itemClicked, this, [this] {
        ListFocused = false;
        UpdateTreeButtons();
    });
    // Qt raises itemChanged for changes made in code as well as for finished edits. Only a change
    // of column 0 outside m_bFilling counts as the user's, and its text is converted to GBK, the
    // encoding the folder names are kept in.
    connect(tvRSNavigate, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* ANode, int AColumn) {
                if (!m_bFilling && AColumn == 0)
                    NodeEdited(ANode, kitholm::Utf8ToGbk(ANode->text(0).toStdString()));
            });
    connect(tvRSNavigate, &QWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
        ListFocused = false;
        UpdateTreeButtons();
        dxBarPopupMenuRSNavigate->popup(tvRSNavigate->viewport()->mapToGlobal(APos));
    });
    connect(lvRSListView, &QAbstractItemView::clicked, this, [this] { ListFocused = true; });
    // Remove is enabled here according to the list's selection. UpdateTreeButtons sets the same
    // action by the selected folder, so its state is decided anew when the menu opens.
    connect(lvRSListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& APos) {
        ListFocused = true;
        rzBtnRSRemoveItem->setEnabled(lvRSListView->selectionModel()->hasSelection());
        dxBarPopupMenuRSListView->popup(lvRSListView->viewport()->mapToGlobal(APos));
    });
    UpdateMenuItems();
    UpdateTreeButtons();
}

// The page detaches from the manager first, then tells the library view, if there is one, that it
// is going, while its own members still exist.
TUSBPage::~TUSBPage() {
    Detach();
    if (TLibraryView* view = LibraryView()) view->EndRemovableStorage(this);
}

// Attaching is a separate step from construction, so the widgets, actions and connections are in
// place before it is called.
bool TUSBPage::Open() {
    return Attach();
}

int32_t TUSBPage::GetDeviceCount() {
    return Manager->GetDeviceCount();
}

int32_t TUSBPage::GetMIExportStatus(const char* AKeyText) {
    return Manager->GetMIExportStatus(AKeyText);
}

void TUSBPage::ExportMetaInfo(TMetaInfo* AItem) {
    Manager->ExportMetaInfo(AItem);
}

void TUSBPage::DeleteSelection() {
    CmdRemove();
}

// ---------------------------------------------------------------- the tree

std::string TUSBPage::RootCaption(TRemovableStorageDevice* ADevice) const {
    // A drive without a library is captioned by its bracketed root path, for example "(E:\)", and
    // one with a library by its name. The caption therefore has to be set again whenever NoLibrary
    // changes.
    return ADevice->NoLibrary ? "(" + ADevice->RootPath + ")" : ADevice->Name;
}

// Without a parent the folder is a drive's root and gets a top-level node, whose caption and
// editability depend on the device, so the folder must then have one. For a child the device is
// not dereferenced.
QTreeWidgetItem* TUSBPage::AddFolderNode(QTreeWidgetItem* AParent, TRSCategoryItem* AFolder) {
    auto* node = AParent ? new QTreeWidgetItem(AParent) : new QTreeWidgetItem(tvRSNavigate);
    // The former value is saved and put back instead of simply clearing the flag, so a caller that
    // has already set it stays guarded. Without the guard, setting the text would reach NodeEdited
    // as an edit.
    bool filling = m_bFilling;
    m_bFilling = true;
    node->setData(0, kFolderRole, QVariant::fromValue(reinterpret_cast<quintptr>(AFolder)));
    node->setIcon(0, QIcon::fromTheme(AParent ? "folder" : "drive-removable-media"));
    TRemovableStorageDevice* device = DeviceOf(AFolder);
    node->setText(0, FromGbk(AParent ? AFolder->Name : RootCaption(device)));
    bool editable = AParent || !device->NoLibrary;
    node->setFlags(editable ? node->flags() | Qt::ItemIsEditable
                            : node->flags() & ~Qt::ItemIsEditable);
    m_bFilling = filling;
    m_Nodes[AFolder] = node;
    return node;
}

// Depth first, children in order, without recursion.
void TUSBPage::AddFolderNodes(QTreeWidgetItem* AParent, TRSCategoryItem* AFolder) {
    // The starting folder must already have its node, as only the folders below it get one here.
    // Nodes are created in order when their parent is popped.
    std::vector<std::pair<QTreeWidgetItem*, TRSCategoryItem*>> stack{{AParent, AFolder}};
    while (!stack.empty()) {
        auto [node, folder] = stack.back();
        stack.pop_back();
        std::vector<std::pair<QTreeWidgetItem*, TRSCategoryItem*>> children;
        for (const auto& child : folder->Children)
            children.emplace_back(AddFolderNode(node, child.get()), child.get());
        // Pushed in reverse so that the first child is popped first: children A and B go on as B,
        // A, and A's subtree is built before B's.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
}

// Drops the whole subtree from m_Nodes. It reads the child nodes, so it must run before the node
// is deleted, and deleting the node then deletes its children with it. Left-over entries would
// make dead folders pass the m_Nodes test.
void TUSBPage::ForgetNodes(QTreeWidgetItem* ANode) {
    std::vector<QTreeWidgetItem*> stack{ANode};
    while (!stack.empty()) {
        QTreeWidgetItem* node = stack.back();
        stack.pop_back();
        m_Nodes.erase(FolderOfNode(node));
        for (int i = 0; i < node->childCount(); ++i) stack.push_back(node->child(i));
    }
}

QTreeWidgetItem* TUSBPage::NodeOf(TRSCategoryItem* AFolder) const {
    auto it = m_Nodes.find(AFolder);
    return it == m_Nodes.end() ? nullptr : it->second;
}

// m_Rows holds the row's data object, not its number, and the model is asked for the current
// position. Sorting and deleting other rows thus leave the map valid. An unknown key gives -1.
int32_t TUSBPage::RowOf(const std::string& AKey) const {
    auto it = m_Rows.find(AKey);
    return it == m_Rows.end() ? -1 : m_pListModel->RowOf(it->second);
}

TRSCategoryItem* TUSBPage::SelectedFolder() const {
    TRSCategoryItem* folder = FolderOfNode(tvRSNavigate->currentItem());
    // A folder that is no longer registered counts as no selection, and so does an empty tree,
    // since no null folder is ever registered.
    return m_Nodes.count(folder) ? folder : nullptr;
}

// ---------------------------------------------------------------- the list

void TUSBPage::ShowFolder(TRSCategoryItem* AFolder) {
    // Rebuilds the list from nothing, and a null folder leaves it empty. Any earlier row number is
    // invalid afterwards.
    ClearList();
    if (AFolder) {
        m_pListModel->BeginUpdate();
        for (const auto& child : AFolder->Children)
            FillFolderRow(AddRow(FolderKey(child.get()), child.get()), child.get());
        // Songs follow the subfolders in the order finished, being copied, failed. FillSongRow
        // tells the three apart by the item's own state, not by the list it came from.
        for (TMetaInfoList* list : {&AFolder->Items, &AFolder->PendingItems, &AFolder->FailedItems})
            for (TMetaInfoListItem* node = list->Head; node; node = node->Next)
                FillSongRow(AddSongRow(node->Item->GetMIKeyText()), node->Item);
        m_pListModel->EndUpdate();
    }
    UpdateTreeButtons();
}

// The model takes ownership of the row data and m_Rows keeps a plain pointer to it, so a row must
// leave the map whenever it leaves the model. A key added twice would leave only the newer row
// findable.
int32_t TUSBPage::AddRow(const std::string& AKey, TRSCategoryItem* AFolder) {
    auto data = std::make_unique<TRSListRow>();
    data->Folder = AFolder;
    m_Rows[AKey] = data.get();
    return m_pListModel->AddRow(std::move(data));
}

// A song row has a null Folder and carries the key text. SortList and CmdRemove tell songs from
// folders by that null.
int32_t TUSBPage::AddSongRow(const std::string& AKeyText) {
    int32_t row = AddRow(SongKey(AKeyText), nullptr);
    m_pListModel->Data(row)->Key = AKeyText;
    return row;
}

void TUSBPage::ClearList() {
    m_Rows.clear();
    m_pListModel->Clear();
}

void TUSBPage::FillFolderRow(int32_t ARow, TRSCategoryItem* AFolder) {
    m_pListModel->SetImage(ARow, 16);
    m_pListModel->SetSubItem(ARow, colSong - 1, FromGbk(AFolder->Name));
    m_pListModel->SetSubItem(ARow, colSinger - 1, QString());
    m_pListModel->SetSubItem(ARow, colDisc - 1, QStringLiteral("分类目录"));
    m_pListModel->SetSubItem(ARow, colSize - 1, QString());
    m_pListModel->SetSubItemImage(ARow, colLyric - 1, -1);
}

// Fills a new row or refreshes an existing one as its song moves from copying to finished or
// failed. The size and lyric cells are reset before the state is looked at, so the early returns
// leave nothing behind from an earlier state.
void TUSBPage::FillSongRow(int32_t ARow, TMetaInfo* AItem) {
    TRSListModel* model = m_pListModel;
    TLibraryPage* page = m_Env.Page;
    model->SetSubItem(ARow, colSong - 1, FromGbk(AItem->GetPropValue("SongName")));
    model->SetSubItem(ARow, colSinger - 1, FromGbk(AItem->GetPropValue("SingerName")));
    model->SetSubItem(ARow, colSize - 1, QString());
    model->SetSubItemImage(ARow, colLyric - 1, -1);
    if (AItem->RSState == 1) {
        model->SetImage(ARow, 1);
        model->SetSubItem(ARow, colDisc - 1, QStringLiteral("正在复制"));
        return;
    }
    if (AItem->RSState == 2) {
        model->SetImage(ARow, 5);
        model->SetSubItem(ARow, colDisc - 1, QStringLiteral("复制失败"));
        return;
    }
    TMIAttachedFile* song = AItem->GetAttachedFile("SongDownloadURL");
    // This image stays when the song has no file name or the icon lookup returns a negative index.
    int32_t image = 8;
    if (song && !song->FileName.empty()) {
        int32_t n =
            GetFileIconIndex(song->GetLocalFileName(), &page->SmallImages, &page->IconCache, true);
        if (n >= 0) image = n;
    }
    model->SetImage(ARow, image);
    model->SetSubItem(ARow, colDisc - 1, FromGbk(AItem->GetPropValue("DiscName")));
    // Only the total is shown, as the size text. The percentage and the finished amount are
    // fetched because the call has them as output parameters.
    uint32_t total = 0, done = 0;
    int32_t percent = 0;
    AItem->GetDownloadProgress(total, percent, false, done);
    model->SetSubItem(ARow, colSize - 1, FromGbk(GetSizeText(total)));
    TMIAttachedFile* lyric = AItem->GetAttachedFile("LyricDownloadURL");
    if (lyric && lyric->State == 2) model->SetSubItemImage(ARow, colLyric - 1, 17);
}

// Pending, failed and added events all end here. The song keeps its key throughout, so a row made
// while copying is updated instead of doubled. The export state is announced even when another
// folder is on show, as the library view and navigation column do not depend on this list.
void TUSBPage::ShowItem(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    if (AFolder == SelectedFolder()) {
        int32_t row = RowOf(SongKey(AItem->GetMIKeyText()));
        if (row < 0) row = AddSongRow(AItem->GetMIKeyText());
        FillSongRow(row, AItem);
    }
    TellExportState(AItem->GetMIKeyText());
}

// The row number has to be found before the key is erased, since the lookup goes through m_Rows. A
// key without a row is ignored.
void TUSBPage::DeleteRow(const std::string& AKey) {
    int32_t row = RowOf(AKey);
    if (row < 0) return;
    m_Rows.erase(AKey);
    m_pListModel->DeleteRow(row);
}

// Folders first, then by the column's text; a second click reverses.
void TUSBPage::SortList(int ASection) {
    if (ASection <= colIcon) return;
    // A newly clicked column starts ascending and the same column again flips the order: clicking
    // the singer column twice gives ascending, then descending. The icon column has no text and is
    // ignored.
    m_bSortAscending = ASection == m_nSortSection ? !m_bSortAscending : true;
    m_nSortSection = ASection;
    TRSListModel* model = m_pListModel;
    m_pListModel->Sort(
        [model, ASection, this](int32_t A, int32_t B) {
            bool folderA = model->Data(A)->Folder != nullptr,
                 folderB = model->Data(B)->Folder != nullptr;
            // The sign is flipped for a descending sort so that, once the order is reversed,
            // folders still come before songs. With a folder as A the result is -1 ascending and 1
            // descending.
            if (folderA != folderB) return (folderA ? -1 : 1) * (m_bSortAscending ? 1 : -1);
            return QString::localeAwareCompare(model->SubItem(A, ASection - 1),
                                               model->SubItem(B, ASection - 1));
        },
        m_bSortAscending);
    lvRSListView->header()->setSortIndicatorShown(true);
    lvRSListView->header()->setSortIndicator(
        ASection, m_bSortAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// The size column is right-aligned here and its heading in headerData, so the two must name the
// same column. Every other request goes to the base model.
QVariant TRSListModel::data(const QModelIndex& AIndex, int ARole) const {
    if (ARole == Qt::TextAlignmentRole && AIndex.column() == colSize)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    return TReportListModelT::data(AIndex, ARole);
}

QVariant TRSListModel::headerData(int ASection, Qt::Orientation AOrientation, int ARole) const {
    if (ARole == Qt::TextAlignmentRole && AOrientation == Qt::Horizontal && ASection == colSize)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
    return TReportListModelT::headerData(ASection, AOrientation, ARole);
}

// ---------------------------------------------------------------- neighbours

bool TUSBPage::NavigatePageActive() const {
    return m_Env.NavigatePageActive && m_Env.NavigatePageActive();
}

// A Navigation set directly on the page wins over the one the environment supplies. The result may
// be null, so callers test it.
TBrowserManagerContext* TUSBPage::Nav() const {
    if (Navigation) return Navigation;
    return m_Env.Navigation ? m_Env.Navigation() : nullptr;
}

TLibraryView* TUSBPage::LibraryView() const {
    return m_Env.LibraryView ? m_Env.LibraryView() : nullptr;
}

void TUSBPage::RefreshNavigateColumn() {
    if (TBrowserManagerContext* nav = Nav()) nav->OnRemovableStorageChanged();
}

// Both places that display a song's export state are told, and either may be absent.
void TUSBPage::TellExportState(const std::string& AKeyText) {
    if (TLibraryView* view = LibraryView()) view->RefreshExportStatus(AKeyText);
    if (TBrowserManagerContext* nav = Nav()) nav->OnMIExportStatusChanged(AKeyText);
}

// ---------------------------------------------------------------- manager events

bool TUSBPage::QueryCreateLibrary(TRemovableStorageDevice* ADevice) {
    // The dialog runs its own event loop, so another drive can arrive while it is open.
    // CreateDialog marks that time, and the second request is answered with false instead of a
    // second dialog.
    if (CreateDialog) return false;
    TfmCreateRSMILibDialog dialog(*m_Env.Prompter, m_Env.Window);
    CreateDialog = &dialog;
    dialog.SetDevice(ADevice->RootPath, ADevice->Name);
    // When the flag is already set, the box is checked and hidden, and the test after the dialog
    // then leaves the flag alone. Otherwise the user's choice is stored, whether the dialog was
    // accepted or cancelled.
    if (*m_Env.IgnoreUSBArrivals) {
        dialog.cbUSBAutoRemind->setChecked(true);
        dialog.cbUSBAutoRemind->hide();
    }
    int result = ExecCreateDialog ? ExecCreateDialog(dialog) : dialog.exec();
    bool created = false;
    // The worker writes the description once the manager lists the drive
    // (a drive gone by then is dropped at the next rescan).
    if (result == QDialog::Accepted) {
        ADevice->Rename(dialog.LibraryName());
        ADevice->SetMusicDir(dialog.SelectedFolder());
        created = ADevice->SaveCategoryToFileAsync();
    }
    // isHidden rather than isVisible, because once the dialog has closed a box that was shown is
    // no longer visible but still does not count as hidden.
    if (!dialog.cbUSBAutoRemind->isHidden())
        *m_Env.IgnoreUSBArrivals = dialog.cbUSBAutoRemind->isChecked();
    CreateDialog = nullptr;
    return created;
}

// The root node must exist before the nodes below it are added. The topmost drive is then
// selected, which need not be the one that has just arrived, and the management page comes forward
// only for a USB event.
void TUSBPage::OnDeviceAttached(TRemovableStorageDevice* ADevice, bool AFromUSBEvent) {
    TRSCategoryItem* root = ADevice->CategoryManager->Root.get();
    QTreeWidgetItem* node = AddFolderNode(nullptr, root);
    AddFolderNodes(node, root);
    node->setExpanded(true);
    if (AFromUSBEvent) CmdShowPage();
    tvRSNavigate->setCurrentItem(tvRSNavigate->topLevelItem(0));
    if (NavigatePageActive())
        RefreshNavigateColumn();
    else if (TLibraryView* view = LibraryView())
        view->OnDevicesChanged();
    UpdateMenuItems();
}

void TUSBPage::OnDeviceDetached(TRemovableStorageDevice* ADevice) {
    TRSCategoryItem* root = ADevice->CategoryManager->Root.get();
    // Compares devices rather than folders, so the list is cleared when any folder of the
    // departing drive is selected, not just its root.
    if (DeviceOf(SelectedFolder()) == ADevice) {
        ClearList();
    }
    if (QTreeWidgetItem* node = NodeOf(root)) {
        // Deleting the nodes can move the current item, and the guard keeps that from filling the
        // list halfway through. The map entries go first, while the nodes can still be walked.
        m_bFilling = true;
        ForgetNodes(node);
        delete node;
        m_bFilling = false;
    }
    tvRSNavigate->setCurrentItem(tvRSNavigate->topLevelItem(0));
    if (NavigatePageActive()) RefreshNavigateColumn();
}

void TUSBPage::OnDeviceListChanged() {
    UpdateMenuItems();
    if (NavigatePageActive())
        RefreshNavigateColumn();
    else if (TLibraryView* view = LibraryView())
        view->OnDevicesChanged();
}

void TUSBPage::OnFolderDeleted(TRSCategoryItem* AFolder) {
    QTreeWidgetItem* node = NodeOf(AFolder);
    if (!node) return;
    bool shown = false;
    // Climbs from the selected folder to the root, so the list counts as affected when the deleted
    // folder is the selected one or lies above it. With A/B selected, deleting A clears the list
    // and deleting a sibling of B does not. Parent pointers must therefore still be intact during
    // this event.
    for (TRSCategoryItem* f = SelectedFolder(); f && !shown; f = f->Parent) shown = f == AFolder;
    if (shown) {
        ClearList();
    }
    m_bFilling = true;
    ForgetNodes(node);
    delete node;
    m_bFilling = false;
    if (shown) tvRSNavigate->setCurrentItem(tvRSNavigate->topLevelItem(0));
    // Removes the folder's own row, which exists when its parent is the folder on show. It comes
    // after the selection, since showing the topmost drive lists its children, among which this
    // folder may still be.
    DeleteRow(FolderKey(AFolder));
}

void TUSBPage::OnFolderChanged(TRSCategoryItem* AFolder, const std::string& /*AOldPath*/) {
    // The folder may appear twice, as a tree node and as a row of its parent's list, and each is
    // refreshed only if it is there.
    if (QTreeWidgetItem* node = NodeOf(AFolder)) {
        m_bFilling = true;
        node->setText(0, FromGbk(AFolder->Name));
        m_bFilling = false;
    }
    if (int32_t row = RowOf(FolderKey(AFolder)); row >= 0) FillFolderRow(row, AFolder);
}

void TUSBPage::OnMIPending(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    ShowItem(AItem, AFolder);
}

void TUSBPage::OnMIFailed(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    ShowItem(AItem, AFolder);
}

void TUSBPage::OnMIAdded(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    ShowItem(AItem, AFolder);
}

void TUSBPage::OnMIRemoved(TMetaInfo* AItem, TRSCategoryItem* AFolder) {
    if (AFolder == SelectedFolder()) DeleteRow(SongKey(AItem->GetMIKeyText()));
}

void TUSBPage::OnMIExportStateChanged(const std::string& AKeyText) {
    TellExportState(AKeyText);
}

// The drive stays in the tree but goes back to the look of one without a library: bracketed path
// and no editing. RootCaption reads NoLibrary, so that must be set before this event.
void TUSBPage::OnLibraryRemoved(TRemovableStorageDevice* ADevice) {
    if (QTreeWidgetItem* node = NodeOf(ADevice->CategoryManager->Root.get())) {
        m_bFilling = true;
        node->setText(0, FromGbk(RootCaption(ADevice)));
        node->setFlags(node->flags() & ~Qt::ItemIsEditable);
        m_bFilling = false;
    }
    UpdateTreeButtons();
}

void TUSBPage::OnTaskCountChanged(int32_t /*AImports*/, int32_t /*AExports*/) {
    // The labels' panel is hidden in the main window's layout: nothing shows them.
}

// ---------------------------------------------------------------- buttons

void TUSBPage::UpdateMenuItems() {
    bool any = Manager->GetDeviceCount() > 0;
    dxBarButtonDetectRSDevice->setEnabled(!any);
    dxBarButtonFocusRSManager->setEnabled(any);
    dxBarButtonRSManagerRootDir->setEnabled(any);
}

// Everything is switched off first, so having no selection needs no further handling. The root of
// a drive without a library then gets only the create command, and any other folder gets the
// folder commands but not create.
void TUSBPage::UpdateTreeButtons() {
    for (QAction* a : {dxBarButtonAddDir, dxBarButtonReNameDir, dxBarButtonDelDir,
                       rzBtnRSRemoveItem, dxBarButtonCreateRSMILib})
        a->setEnabled(false);
    dxBarButtonAddDir->setVisible(false);
    TRSCategoryItem* folder = SelectedFolder();
    if (!folder) return;
    TRemovableStorageDevice* device = DeviceOf(folder);
    if (!folder->IsRoot() || !device->NoLibrary) {
        dxBarButtonAddDir->setVisible(true);
        for (QAction* a :
             {dxBarButtonAddDir, dxBarButtonReNameDir, dxBarButtonDelDir, rzBtnRSRemoveItem})
            a->setEnabled(true);
    } else {
        dxBarButtonCreateRSMILib->setEnabled(true);
    }
}

// ---------------------------------------------------------------- commands

void TUSBPage::CmdNewFolder() {
    TRSCategoryItem* folder = SelectedFolder();
    // NodeOf gives null for a null folder, so one test covers both a missing selection and a
    // missing node.
    QTreeWidgetItem* parent = NodeOf(folder);
    if (!folder || !parent) return;
    TRSCategoryItem* child = folder->CreateChild();
    if (!child) return;
    // The description is queued with the initial name. If the user then types another name in the
    // editor opened below, NodeEdited saves again.
    DeviceOf(folder)->SaveCategoryToFileAsync();
    QTreeWidgetItem* node = AddFolderNode(parent, child);
    parent->setExpanded(true);
    // The list shows the selected folder, which is the new folder's parent, so the row belongs in
    // it without a further check.
    FillFolderRow(AddRow(FolderKey(child), child), child);
    tvRSNavigate->editItem(node, 0);
}

// A root is put back to its plain name before editing, so the editor does not start from any other
// caption. A drive without a library has no name to edit.
void TUSBPage::CmdRename() {
    QTreeWidgetItem* node = tvRSNavigate->currentItem();
    TRSCategoryItem* folder = SelectedFolder();
    if (!node || !folder) return;
    TRemovableStorageDevice* device = DeviceOf(folder);
    if (folder->IsRoot()) {
        if (device->NoLibrary) return;
        m_bFilling = true;
        node->setText(0, FromGbk(device->Name));
        m_bFilling = false;
    }
    tvRSNavigate->editItem(node, 0);
}

// Handles a finished edit of a node. A root renames the drive, and any other folder is tested
// against reserved names and then against its siblings before it is renamed.
void TUSBPage::NodeEdited(QTreeWidgetItem* ANode, const std::string& AText) {
    TRSCategoryItem* folder = FolderOfNode(ANode);
    if (!m_Nodes.count(folder)) return;
    TRemovableStorageDevice* device = DeviceOf(folder);
    std::string name = Trim(AText);
    bool changed = false;
    if (folder->IsRoot()) {
        changed = device->Rename(name);
    } else if (folder->Parent->RefusesChildName(name) ||
               folder->Parent->RefusesChildName(folder->Name)) {
        RefuseWorkFolderName(folder->Parent->RefusesChildName(name) ? name : folder->Name);
    } else if (folder->Parent->FindChild(name) != nullptr) {
        m_Env.Prompter->MessageBox(
            Gbk("此目录下已经有一个与 ") + "\"" + name + "\"" + Gbk(" 同名的目录了，请重新命名!"),
            Gbk("系统"), MB_OK | MB_ICONWARNING);
    } else {
        changed = folder->Rename(name);
    }
    // The text is taken back from the stored name whatever the outcome, so a refused edit
    // disappears and an accepted one shows the trimmed form. The guard keeps this from counting as
    // another edit.
    m_bFilling = true;
    ANode->setText(0, FromGbk(folder->IsRoot() ? RootCaption(device) : folder->Name));
    m_bFilling = false;
    if (changed) device->SaveCategoryToFileAsync();
    if (int32_t row = RowOf(FolderKey(folder)); row >= 0) FillFolderRow(row, folder);
}

void TUSBPage::RefuseWorkFolderName(const std::string& AName) {
    Ask("目录名 ", AName, " 为移动乐库保留，不能使用或更改!", MB_OK | MB_ICONWARNING);
}

int32_t TUSBPage::Ask(const char* AUtf8Head, const std::string& AName, const char* AUtf8Tail,
                      uint32_t AFlags) {
    return m_Env.Prompter->MessageBox(Gbk(AUtf8Head) + "\"" + AName + "\"" + Gbk(AUtf8Tail),
                                      Gbk("系统"), AFlags);
}

// False when the folder is copying below it (the user was told).
bool TUSBPage::RemoveFolderAsked(TRSCategoryItem* AFolder, bool AFromList) {
    // The test covers the whole subtree, so one song still being copied in a deep subfolder blocks
    // the deletion of every folder above it.
    if (!AFolder->HasNoPendingInTree()) {
        Ask("目录 ", AFolder->Name, " 或其子目录下正在复制音乐文件,不能删除！",
            MB_OK | MB_ICONERROR);
        return false;
    }
    // Only a folder with something in it, failed copies included, leads to a question. An empty
    // one is removed at once.
    if (AFolder->ChildCount() > 0 || AFolder->ItemCount() > 0 || AFolder->FailedItems.Count > 0) {
        int32_t answer;
        if (AFromList)
            answer = Ask("目录 ", AFolder->Name,
                         " 下还存在子目录或音乐文件，删除此目录时将会一并删除这些数据，继续删除吗?",
                         MB_OKCANCEL | MB_ICONQUESTION);
        else if (AFolder->IsRoot())
            answer = Ask("设备 ", DeviceOf(AFolder)->Name,
                         " 下还存在子目录或音乐文件，删除此设备时将会一并删除这些文件，继续删除吗?",
                         MB_OKCANCEL | MB_ICONQUESTION);
        else
            answer = Ask("目录 ", AFolder->Name,
                         " 下还存在子目录或音乐文件，删除此目录时将会一并删除这些文件，继续删除吗?",
                         MB_OKCANCEL | MB_ICONQUESTION);
        // Refusing from the list returns false, which makes CmdRemove leave the remaining picks
        // alone. From the tree there is only one folder and the result is not used.
        if (answer != IDOK) return AFromList ? false : true;
        // The folder may have gone while the question was open.
        if (!m_Nodes.count(AFolder)) return true;
    }
    Manager->RemoveCategory(AFolder);
    return true;
}

// Removes the tree's folder or the list's selected rows, depending on ListFocused. The rows are
// handled one after another, and a refusal or a song still being copied ends the run, leaving
// earlier removals in place.
void TUSBPage::CmdRemove() {
    TRSCategoryItem* shown = SelectedFolder();
    if (!shown) return;
    if (!ListFocused) {
        RemoveFolderAsked(shown, false);
        return;
    }
    // Keys first: a question lets the worker's steps run, which may free rows.
    struct TPick {
        TRSCategoryItem* Folder;
        std::string Key;
    };
    std::vector<TPick> picks;
    for (const QModelIndex& index : lvRSListView->selectionModel()->selectedRows())
        if (const TRSListRow* row = m_pListModel->Data(index.row()))
            picks.push_back({row->Folder, row->Key});
    for (const TPick& pick : picks) {
        // The selection can change while a question is open, for instance when the drive is
        // detached. The remaining keys belong to the former folder, so the loop stops.
        if (SelectedFolder() != shown) return;
        if (pick.Folder) {
            // A picked folder may have been deleted since the keys were taken. Only its address is
            // looked up here, without dereferencing it.
            if (!m_Nodes.count(pick.Folder)) continue;
            if (!RemoveFolderAsked(pick.Folder, true)) return;
            continue;
        }
        if (shown->IsPending(pick.Key)) {
            m_Env.Prompter->MessageBox(Gbk("音乐文件正在复制中,不能删除！"), Gbk("系统"),
                                       MB_OK | MB_ICONERROR);
            return;
        }
        if (TMetaInfo* failed = shown->TakeFailed(pick.Key)) {
            // A copy that never reached the drive only leaves the list.
            DeleteRow(SongKey(pick.Key));
            failed->HasMIKey = false;
            // TakeFailed has passed the item to this method, which frees it. The notice that
            // follows uses the copied key, not the item.
            delete failed;
            TellExportState(pick.Key);
            continue;
        }
        TMetaInfoManager* store = DeviceOf(shown)->MetaInfoManager.get();
        // The store belongs to the whole drive, so finding the key there does not show that this
        // folder has the song. HasItem checks that before the removal.
        if (TMetaInfo* item = store->GetMetaInfoByMIKeyText(pick.Key))
            if (shown->HasItem(pick.Key)) Manager->RemoveMetaInfo(item, shown);
    }
}

// Copies the songs selected in the library's own list to the folder selected in the tree. The row
// kind is tested before the cast, as Obj points to different types for different kinds, and
// category rows are skipped.
void TUSBPage::CmdExport() {
    TRSCategoryItem* target = SelectedFolder();
    if (!target || !LibraryView()) return;
    auto* model = dynamic_cast<TListModel*>(m_Env.Page->lvArrange->model());
    if (!model) return;
    for (const QModelIndex& index : m_Env.Page->lvArrange->selectionModel()->selectedRows())
        if (TListItemData* data = model->Data(index.row()))
            if (data->Kind == TListItemData::kSongRow)
                Manager->ExportMetaInfoToCategory(static_cast<TMetaInfo*>(data->Obj), target);
}

// Reuses a child of that name, so dropping the same category twice fills one folder. A new child
// is saved, given a node and selected. Null means that the folder could not be created.
TRSCategoryItem* TUSBPage::ChildForCategory(TRSCategoryItem* AFolder, const std::string& AName) {
    if (TRSCategoryItem* found = AFolder->FindChild(AName)) return found;
    TRSCategoryItem* child = AFolder->CreateChild(AName);
    if (!child) return nullptr;
    DeviceOf(AFolder)->SaveCategoryToFileAsync();
    QTreeWidgetItem* parent = NodeOf(AFolder);
    QTreeWidgetItem* node = parent ? AddFolderNode(parent, child) : nullptr;
    if (node) tvRSNavigate->setCurrentItem(node);
    return child;
}

void TUSBPage::DropCategory(TCategory* ACategory, TRSCategoryItem* AFolder) {
    if (!ACategory || !m_Nodes.count(AFolder)) return;
    // The name is tested before anything is created, so a refused category leaves no empty folder
    // behind.
    if (AFolder->RefusesChildName(ACategory->Name)) {
        RefuseWorkFolderName(Trim(ACategory->Name));
        return;
    }
    TRSCategoryItem* target = ChildForCategory(AFolder, ACategory->Name);
    if (!target) return;
    TMetaInfoManager* library = Library ? Library : m_Env.Library ? m_Env.Library() : nullptr;
    if (!library) return;
    // Only the category's own songs are copied, not those of categories below it, and keys the
    // library does not know are passed over.
    for (const TCMMIItem& mi : ACategory->MIItems)
        if (TMetaInfo* item = library->GetMetaInfoByMIKey(mi.Key))
            Manager->ExportMetaInfoToCategory(item, target);
}

void TUSBPage::DropListSelection(TRSCategoryItem* AFolder) {
    auto* model = dynamic_cast<TListModel*>(m_Env.Page->lvArrange->model());
    if (!model || !m_Nodes.count(AFolder)) return;
    // Selecting the target first puts it on show, so the copies queued below appear in the list as
    // they are reported pending.
    tvRSNavigate->setCurrentItem(NodeOf(AFolder));
    // Row data is copied before the first export, because exports notify the library view and a
    // refused name opens a message, and either could change the model's rows.
    std::vector<TListItemData> picks;
    for (const QModelIndex& index : m_Env.Page->lvArrange->selectionModel()->selectedRows())
        if (TListItemData* data = model->Data(index.row())) picks.push_back(*data);
    for (const TListItemData& data : picks) {
        if (data.Kind == TListItemData::kSongRow)
            Manager->ExportMetaInfoToCategory(static_cast<TMetaInfo*>(data.Obj), AFolder);
        else if (data.Kind == TListItemData::kCategoryRow)
            DropCategory(static_cast<TCategory*>(data.Obj), AFolder);
    }
}

void TUSBPage::CmdCreateLibrary() {
    TRSCategoryItem* folder = SelectedFolder();
    QTreeWidgetItem* node = tvRSNavigate->currentItem();
    if (!folder || !folder->IsRoot() || !DeviceOf(folder)->NoLibrary) return;
    TRemovableStorageDevice* device = DeviceOf(folder);
    // The caption is computed after this call, as it depends on NoLibrary, which the call may
    // change.
    device->SaveCategoryToFileAsync();
    m_bFilling = true;
    node->setText(0, FromGbk(RootCaption(device)));
    // The node must become editable before editItem, since Qt opens no editor on an item without
    // this flag. The name then typed reaches the drive through NodeEdited.
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    m_bFilling = false;
    UpdateTreeButtons();
    tvRSNavigate->editItem(node, 0);
}

void TUSBPage::CmdShowPage() {
    if (Manager->GetDeviceCount() == 0) return;
    // The environment brings the surrounding page forward first, and then the tab inside it is
    // chosen.
    if (m_Env.ShowManagementPage) m_Env.ShowManagementPage();
    m_Env.Page->RzPageCtlDetail->setCurrentWidget(m_Env.Page->tabSheetRSManager);
}

// Works on the first listed drive, whichever one is selected in the tree. BrowseMusicFolder, when
// set, takes the place of the folder dialog.
void TUSBPage::CmdMusicDir() {
    TRemovableStorageDevice* device = Manager->GetDevice(0);
    if (!device) return;
    std::string current = CombinePath(device->RootPath, device->MusicDir);
    std::string folder = current;
    bool picked = BrowseMusicFolder
                      ? BrowseMusicFolder(device->RootPath, folder)
                      : BrowseForFolder(Gbk("选择移动乐库音乐存储目录"), device->RootPath, folder);
    // Both paths go through the same CombinePath call and are compared without regard to case, so
    // picking the current folder again saves nothing.
    if (!picked ||
        SameTextNoCase(CombinePath(folder, std::string()), CombinePath(current, std::string())))
        return;
    device->SetMusicDir(folder);
    device->SaveCategoryToFileAsync();
    // The list is refilled only when a folder of this drive is on show, as its rows draw on local
    // file names.
    if (DeviceOf(SelectedFolder()) == device) ShowFolder(SelectedFolder());
}

void TUSBPage::CmdDetect() {
    if (m_Env.NotifyRemovableStorage) m_Env.NotifyRemovableStorage(true);
}

// ---------------------------------------------------------------- drag and drop

bool TUSBPage::eventFilter(QObject* AWatched, QEvent* AEvent) {
    bool tree = AWatched == tvRSNavigate->viewport();
    if (!tree && AWatched != lvRSListView->viewport())
        return QObject::eventFilter(AWatched, AEvent);
    auto type = AEvent->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
        return QObject::eventFilter(AWatched, AEvent);
    // Qt's drag-enter and drag-move events derive from QDropEvent, so this cast holds for all
    // three types let through above.
    auto* drop = static_cast<QDropEvent*>(AEvent);
    // The cast gives null for data that is not one of the program's own drag objects, such as
    // files dragged from a file manager, and those are refused.
    const auto* object = qobject_cast<const TGUIDragObject*>(drop->mimeData());
    // The tree takes every drag of the program, the list only those from a list.
    if (!object || (!tree && object->Index() != 1)) {
        drop->ignore();
        return true;
    }
    if (type != QEvent::Drop) {
        drop->acceptProposedAction();
        return true;
    }
    drop->acceptProposedAction();
    // Copied before the events run: the drag object may go with them.
    const bool bCategory = object->Index() == 0;
    const std::string sCategoryPath = object->CategoryPath();
    const QPoint at = drop->position().toPoint();
    // Lets waiting events run before the target is resolved. They may delete folders or change the
    // selection, so the target is looked up from the saved point afterwards.
    QApplication::processEvents();
    // Whatever the events removed is looked up again and left alone when gone.
    TRSCategoryItem* target = tree ? FolderOfNode(tvRSNavigate->itemAt(at)) : SelectedFolder();
    // A drop on the empty part of the tree finds no node, so the target is null and fails this
    // test. The event still counts as handled.
    if (!m_Nodes.count(target)) return true;
    if (bCategory) {
        TCategoryManager* categories = Categories != nullptr ? Categories
                                       : m_Env.Categories    ? m_Env.Categories()
                                                             : nullptr;
        TCategory* category =
            categories != nullptr ? categories->FindCategory(sCategoryPath) : nullptr;
        if (category != nullptr) DropCategory(category, target);
    } else
        DropListSelection(target);
    return true;
}
