#pragma once
// The library view: the management page's category tree, downloading list,
// category list and detail pane, built from the category manager, the
// metadata store and the metadata-item tasks and kept current by the
// download-operate interface's eight events; and the page's commands.
// User-interface thread only.

#include <QMetaObject>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/category/TDownloadOperateInterface.h"
#include "quaverly/engineclient/THashTable.h"
#include "quaverly/category/TDownloadViewIntf.h"
#include "quaverly/platform/TReportListModel.h"

class QAction;
class QMimeData;
class QModelIndex;
class QPoint;
class QTreeView;
class QTreeWidgetItem;
class QWidget;
class TCategory;
class TCategoryManager;
class TLibraryView;
class TGUIDragObject;
class TLibraryPage;
class TMetaInfo;
class TMetaInfoManager;
class TMIAttachedFile;
class TMITask;
class TMITaskManager;
class TPlayerCommands;
class TPrompter;

// The data of one list row.
struct TListItemData {
    enum { kTaskRow = 0, kPendingRow = 1, kCategoryRow = 2, kSongRow = 3 };
    void* Obj = nullptr;
    int32_t Kind = kTaskRow;
    bool WrongContent = false;
    bool StartedOnce = false;
    // The row's key: the item's key text, or the category's path.
    std::string Key;
    // A song row's place in its category when the list was shown.
    int32_t Position = 0;
};

// The adapter's subscription to the download-operate interface.
class TGUIInheritDOIContext : public TDOIContext {
public:
    TGUIInheritDOIContext(TDownloadOperateInterface* AInterface, TLibraryView* AAdapter);
    void OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey) override;
    void OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey) override;
    void OnCategoryAdded(const std::string& AParentPath, const std::string& APath) override;
    void OnCategoryRemoved(const std::string& AParentPath, const std::string& APath) override;
    void OnMITaskStatusUpdate(TMITask* ATask) override;
    void OnMITaskPropertyUpdate(TMITask* ATask) override;
    void OnDestroyMITaskMIInstance(TMITask* ATask) override;
    void OnDestroyMIInstance(TMetaInfo* AItem) override;
    TLibraryView* Adapter;
};

// The player as the library view uses it (the playback module's play list
// of the application); unset calls do nothing.
struct TLibraryPlayer {
    std::function<void(const TMIKey&, const std::string& /*lyric file or "nolyric"*/,
                       const std::string& /*song*/)>
        AddSongToPlayList;
    std::function<void(const std::string& /*song file*/)> RemoveSongFromPlayList;
    std::function<void(const std::vector<std::string>& /*key texts*/)> SetPlayListSongs;
    std::function<void(const std::vector<std::string>& /*key texts*/)> ReorderPlayingSongs;
    std::function<void(const std::string& /*song file or empty*/)> PlaySongList;
    std::function<void()> UpdatePlayButtons;
};

// The toolbar's items the view enables and whose keys it takes (Delete);
// any may be null.
struct TLibraryActions {
    QAction* Start = nullptr;
    QAction* Pause = nullptr;
    QAction* Delete = nullptr;
    QAction* BlackList = nullptr;
    QAction* Export = nullptr;
};

// The settings that ask before a delete, a new download of a finished song,
// and after a failed one; read at each use (unset: asked).
struct TLibraryHints {
    std::function<bool()> DeleteHint;
    std::function<bool()> ReDownloadHint;
    std::function<bool()> DownloadFailHint;
};

enum TDownloadState { dsDownloading, dsQueued, dsStopped, dsCompleted, dsFailed, dsUndetermined };

using TListModel = TReportListModelT<TListItemData>;
struct TDetailRowData {
    TMIAttachedFile* File = nullptr;
};
using TDetailModel = TReportListModelT<TDetailRowData>;

// The download list's adapter (TDownloadGUIAdapter).
class TLibraryView : public QObject, public TDownloadViewIntf {
public:
    static const char* const kDownloadingPath;  // "正在下载" (GBK)
    static const char* const kDefaultPath;      // "我的播放列表" (GBK)

    // AMainWindow parents the dialogs.
    TLibraryView(TDownloadOperateInterface* AInterface, TLibraryHints AHints,
                 TMetaInfoManager* AMetaInfoManager, TMITaskManager* AMITaskManager,
                 TCategoryManager* ACategoryManager, QWidget* AMainWindow, TLibraryPage* APage,
                 const TLibraryActions& AActions, TPrompter& APrompter);
    ~TLibraryView() override;

    // TDownloadViewIntf
    void Open() override;
    void Close() override;
    void Activate() override;
    void Deactivate() override;
    void BindCategoryMenu() override;
    void CmdAddCategory() override;
    void CmdRemoveCategory() override;
    void CmdPlayCategory() override;
    bool CanPlaySelection() override;
    void PlaySelection() override;

    // Plays through the application's current play list and serves its
    // play button as the library's selection, until the view is freed.
    void UsePlayerOf(TPlayerCommands& APlayer);

    void SelectCategory(TCategory* ACategory);
    void SelectMetaInfo(TMetaInfo* AItem);
    void OnDevicesChanged();
    void RefreshExportStatus(const std::string& AKeyText);
    void PlayCategory(TCategory* ACategory);

    static TDownloadState GetDownloadState(TMetaInfo* AItem);
    static const char* DownloadStateText(TDownloadState AState);  // UTF-8

    // The events.
    void OnCategoryMIAdded(const std::string& APath, const TMIKey& AKey);
    void OnCategoryMIRemoved(const std::string& APath, const TMIKey& AKey);
    void OnCategoryAdded(const std::string& AParentPath, const std::string& APath);
    void OnCategoryRemoved(const std::string& AParentPath, const std::string& APath);
    void OnMITaskStatusUpdate(TMITask* ATask);
    void OnMITaskPropertyUpdate(TMITask* ATask);
    void OnDestroyMITaskMIInstance(TMITask* ATask);
    void OnDestroyMIInstance(TMetaInfo* AItem);

    // The commands.
    void CmdStart();
    void CmdPause();
    void CmdDelete();
    void CmdWrongItem();
    void CmdExport();
    void CmdMoveSongs();
    void CmdMoveUp();
    void CmdMoveDown();
    void CmdMoveTop();
    void CmdMoveBottom();
    // The row of the key after a message box: the events its loop served
    // may have deleted the row (with its song or task) or made it another
    // kind of row; null then.
    TListItemData* RowAfterBox(const std::string& AKey, int32_t AKind) const;
    // AAgreed: the person has said Yes to downloading the row's song again
    // (a start of several rows asked once; the wrong-item report).
    void StartRow(TListItemData* ARow, bool AAgreed = false);
    void PauseRow(TListItemData* ARow);
    void DeleteRow(const TListItemData& ARow, int32_t AMode);
    void OpenRow(TListItemData* ARow);
    // Copies or moves the selected songs of the category list into the
    // category of APath (the drop on the tree and "移至...").
    void MoveSelectedSongsTo(const std::string& ATargetPath);
    // A drop of the selected rows on another song row of the list.
    bool DropOnRow(int32_t ATargetRow);
    // Drag and drop: a drag of the category list's selected rows is of kind
    // 1, one of a tree node of kind 0. The tree takes the list's songs over a
    // category that owns songs and was not made from a template; the list
    // takes them over a row that is not selected (positions in the viewport).
    std::unique_ptr<TGUIDragObject> NewDragObject(int32_t AKind) const;
    bool CanDropOnNode(const QMimeData* AData, const QPoint& APos) const;
    bool CanDropOnRow(const QMimeData* AData, const QPoint& APos) const;
    // The drag object of the running drag; null when none runs.
    TGUIDragObject* DragObject() const { return m_pDragObject; }
    // A click on a list column (its sorting).
    void SortDownloadingList(int32_t AColumn);
    void SortCategoryList(int32_t AColumn);
    // The tree node's click; also after the node changed.
    void TreeNodeSelected();
    // A selection change of the list shown.
    void ListSelectionChanged();
    void UpdateCommandButtons();

    // The removable-storage page's answers (export states, the drives);
    // none: no drive. Not owned: the page ends its service before it goes.
    void UseRemovableStorage(TRemovableStorageAccess* AStorage) { RemovableStorage = AStorage; }
    void EndRemovableStorage(TRemovableStorageAccess* AStorage) {
        if (RemovableStorage == AStorage) RemovableStorage = nullptr;
    }

    // The player (UsePlayerOf sets it; tests set their own), and the dialogs
    // (replaceable by tests): the wrong-item answer (0 cancelled, 1 content,
    // 2 quality), the delete mode (0 cancelled), the category chooser and
    // the create dialog (false: cancelled).
    TLibraryPlayer Player;
    std::function<int32_t()> AskWrongItem;
    std::function<int32_t()> AskDeleteMode;
    std::function<bool(std::string& /*path*/)> AskChooseCategory;
    std::function<bool(std::string& /*path*/, std::string& /*name*/)> AskCreateCategory;

    // The lists' models: the downloading list, the category list, the details.
    TListModel* DownloadingModel() const { return m_pDownloadingModel; }
    TListModel* CategoryModel() const { return m_pCategoryModel; }
    TDetailModel* DetailModel() const { return m_pDetailModel; }
    // The page is showing; the detail pane is open.
    bool Active() const { return m_bActive; }
    bool DetailShown() const { return m_bDetailShown; }
    // The category shown (or shown when the page is next activated).
    const std::string& CurrentPath() const { return m_sCurrentPath; }
    void ShowOnActivate(const std::string& APath) { m_sCurrentPath = APath; }
    // The category whose songs the play list holds (PlayCategory sets it).
    const std::string& PlayingPath() const { return m_sPlayingPath; }
    void SetPlayingPath(const std::string& APath) { m_sPlayingPath = APath; }
    // The category list's sorting column (-1 none).
    int32_t CategorySortColumn() const { return m_nCategorySortColumn; }
    // The tree's node of a category path, or null.
    QTreeWidgetItem* NodeOf(const std::string& APath) const;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    // Creation in steps: the lists' models, the controls' own events, and
    // the dialogs the Ask hooks open unless replaced.
    void MakeModels();
    void ConnectControls();
    void UseDialogs();
    // The row's song task, made when it has none (null, told, when it cannot be).
    TMITask* TaskFor(TMetaInfo* AItem);
    void StartSongRow(TListItemData* ARow, bool AAgreed);
    void StartDrag(int32_t AKind);
    bool DragEvent(QObject* AWatched, QEvent* AEvent);
    // Runs AStep on each selected row of the shown list, found again by key
    // after ABefore has seen them all (a question on them).
    void ForEachSelectedRow(
        const std::function<void(TListItemData*)>& AStep,
        const std::function<void(const std::vector<TListItemData*>&)>& ABefore = nullptr);
    bool DownloadingShown() const;
    bool CategoryListShown() const;
    TListModel* ShownModel() const;
    QTreeView* ShownList() const;
    // A list's selected rows and the selected row, as rows of its model.
    std::vector<int32_t> SelectedRows(QTreeView* AList) const;
    int32_t SelectedRow(QTreeView* AList) const;
    // Runs a command on many rows of AList so that the list changes once:
    // the rows it removes reach the view together, the view's current row
    // moves once, the detail pane collapses once, and the selection's
    // handler runs once after.
    void ChangeRowsOnce(QTreeView* AList, const std::function<void()>& ACommand);
    int32_t RowOfKey(const std::string& AKey) const;
    // APending: the row's texts are made when first asked for.
    void AddRowKey(TListModel* AModel, std::unique_ptr<TListItemData> AData, bool APending = false);
    void RemoveRowAt(TListModel* AModel, int32_t ARow);
    void ClearRows();
    void RebuildTree();
    std::string SelectedTreePath() const;
    void IndexNode(QTreeWidgetItem* ANode, const std::string& APath);
    void ShowDownloadingList();
    void ShowCategoryList();
    void ShowListFor(const std::string& APath);
    void FillDownloadRow(int32_t ARow);
    // A downloading row for a task; its row number.
    int32_t AddTaskRow(TMITask* ATask, const std::string& AKey);
    // APosition: the song's known 1-based position (0: looked up).
    // APosition: the song's place in the category (0: looked up); ADetail:
    // the details follow when the row is the selected one.
    void FillSongRow(int32_t ARow, int32_t APosition = 0, bool ADetail = true);
    void FillCategoryRow(int32_t ARow);
    void RefreshDetailFromRow(TListModel* AModel, int32_t ARow);
    void ShowDetails(TMetaInfo* AItem);
    void FillDetailRow(int32_t ARow, TMetaInfo* AItem);
    void CollapseDetail(bool AForce = false);
    bool IsSelectedRow(TListModel* AModel, int32_t ARow) const;
    // The row of a list is going: the details go with it when it is the selected row.
    void CollapseDetailIfSelected(TListModel* AModel, int32_t ARow);
    int32_t DeviceCount() const;
    int32_t FileIconOf(TMetaInfo* AItem);
    void SetRSColumn();
    TMetaInfo* ItemOfRow(const TListItemData* ARow) const;
    void InstallHandlers();
    void RemoveHandlers();
    void SetCommandItems(bool AStart, bool APause, bool ADelete, bool AWrong, bool AMoveTo);
    void AfterReorder(const std::string& AFirstKey);
    std::vector<std::string> CategorySongKeys(TCategory* ACategory) const;
    bool ConfirmBox(const char* AText, const char* ACaption, uint32_t AFlags, int32_t AYes);
    void InfoBox(const std::string& AText, const char* ACaption, uint32_t AFlags);

    // Collaborators.
    std::unique_ptr<TGUIInheritDOIContext> DOISubscriber;
    TDownloadOperateInterface* Interface;
    TLibraryHints Hints;
    TCategoryManager* CategoryManager;
    TMITaskManager* MITaskManager;
    TMetaInfoManager* MetaInfoManager;
    QWidget* MainForm;
    TLibraryPage* Page;
    TPrompter& Prompter;
    TRemovableStorageAccess* RemovableStorage = nullptr;

    // Views and models.
    QTreeView* DownloadingList;
    QTreeView* CategoryList;
    QWidget* CategoryListPanel;
    QTreeView* DetailList;
    TListModel* m_pDownloadingModel;
    TListModel* m_pCategoryModel;
    TDetailModel* m_pDetailModel;

    TGUIDragObject* m_pDragObject = nullptr;
    bool m_bActive = false;
    bool m_bDetailShown = false;
    // Inside ChangeRowsOnce; whether its command collapsed the detail pane.
    int32_t m_nRowBatch = 0;
    bool m_bCollapsedInBatch = false;
    std::string m_sCurrentPath;
    THashTable m_NodesByPath{3000};
    THashTable m_RowsByKey{5000};
    std::string m_sPlayingPath;
    int32_t m_nCategorySortColumn = -1;
    bool m_bCategorySortAscending = true;
    int32_t m_nDownloadingSortColumn = -1;
    bool m_bDownloadingSortAscending = true;

    std::vector<QMetaObject::Connection> m_Handlers;
    TLibraryActions m_Actions;
    bool m_bCategoryMenuBound = false;
    TPlayerCommands* m_pPlayer = nullptr;
};
