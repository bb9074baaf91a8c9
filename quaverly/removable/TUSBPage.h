#pragma once
// The removable-storage page: a tree with one root node per connected drive
// and a node per folder, and a list with the sub-folders and songs of the
// selected folder. The removable-storage manager's only subscriber; turns the
// user's commands into folder and manager calls, asks whether to create a
// library on a new drive, and tells the library and navigation views of
// export states. User-interface thread.

#include <QObject>
#include <functional>
#include <string>
#include <unordered_map>

#include "quaverly/removable/TRemovableStorageManager.h"
#include "quaverly/category/TDownloadViewIntf.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/removable/TRSViewIntf.h"

class QAction;
class QMenu;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class TBrowserManagerContext;
class TMetaInfoManager;
class TCategory;
class TCategoryManager;
class TLibraryView;
class TfmCreateRSMILibDialog;
class TLibraryPage;
class TMetaInfo;
class TPrompter;
class TRemovableStorageDevice;
class TRSCategoryItem;

// What the page is handed when it is made: its controls, and what it asks
// of the application and the window. The lookups run at each use: what they
// find comes and goes while the page lives.
struct TUSBPageEnv {
    TLibraryPage* Page = nullptr;
    // Parents the dialogs.
    QWidget* Window = nullptr;
    TPrompter* Prompter = nullptr;
    // The computer's store, the library's categories, the library view and
    // the navigation view; null while there is none.
    std::function<TMetaInfoManager*()> Library;
    std::function<TCategoryManager*()> Categories;
    std::function<TLibraryView*()> LibraryView;
    std::function<TBrowserManagerContext*()> Navigation;
    std::function<bool()> NavigatePageActive;
    // Brings the management page forward.
    std::function<void()> ShowManagementPage;
    // Rescans the drives; a new one's library is asked for (ATellUser).
    std::function<void(bool ATellUser)> NotifyRemovableStorage;
    // Whether a new drive's library is not asked for (the user said so).
    bool* IgnoreUSBArrivals = nullptr;
};

// A row of the song list: a sub-folder of the shown folder, or one of its
// songs by key text.
struct TRSListRow {
    TRSCategoryItem* Folder = nullptr;
    std::string Key;
};

// The song list's rows; the size column is right-aligned.
class TRSListModel : public TReportListModelT<TRSListRow> {
public:
    using TReportListModelT::TReportListModelT;
    QVariant data(const QModelIndex& AIndex, int ARole) const override;
    QVariant headerData(int ASection, Qt::Orientation AOrientation, int ARole) const override;
};

// The removable-storage view's adapter (TRSGUIAdapter).
class TUSBPage : public QObject,
                 public TRSManagerContext,
                 public TRemovableStorageAccess,
                 public TRSViewIntf {
    Q_OBJECT
public:
    // The manager is not owned.
    TUSBPage(TRemovableStorageManager* AManager, TUSBPageEnv AEnv);
    ~TUSBPage() override;

    // Subscribes to the manager.
    bool Open() override;

    // What the library view asks.
    int32_t GetDeviceCount() override;
    int32_t GetMIExportStatus(const char* AKeyText) override;
    void ExportMetaInfo(TMetaInfo* AItem) override;
    void DeleteSelection() override;

    // The manager's events.
    bool QueryCreateLibrary(TRemovableStorageDevice* ADevice) override;
    void OnDeviceAttached(TRemovableStorageDevice* ADevice, bool AFromUSBEvent) override;
    void OnDeviceDetached(TRemovableStorageDevice* ADevice) override;
    void OnDeviceListChanged() override;
    void OnFolderDeleted(TRSCategoryItem* AFolder) override;
    void OnFolderChanged(TRSCategoryItem* AFolder, const std::string& AOldPath) override;
    void OnMIPending(TMetaInfo* AItem, TRSCategoryItem* AFolder) override;
    void OnMIFailed(TMetaInfo* AItem, TRSCategoryItem* AFolder) override;
    void OnMIAdded(TMetaInfo* AItem, TRSCategoryItem* AFolder) override;
    void OnMIRemoved(TMetaInfo* AItem, TRSCategoryItem* AFolder) override;
    void OnMIExportStateChanged(const std::string& AKeyText) override;
    void OnLibraryRemoved(TRemovableStorageDevice* ADevice) override;
    void OnTaskCountChanged(int32_t AImports, int32_t AExports) override;

    // The commands.
    void CmdNewFolder();
    void CmdRename();
    // From the tree, or from the list when it was used last.
    void CmdRemove();
    void CmdExport();
    void CmdCreateLibrary();
    void CmdShowPage();
    void CmdMusicDir();
    void CmdDetect();
    // A finished caption edit of the node (the new text, untrimmed).
    void NodeEdited(QTreeWidgetItem* ANode, const std::string& AText);
    // A drop: a category of the library's tree, or the library list's
    // selected rows, onto a folder.
    void DropCategory(TCategory* ACategory, TRSCategoryItem* AFolder);
    void DropListSelection(TRSCategoryItem* AFolder);

    void UpdateMenuItems();
    void UpdateTreeButtons();
    TRSCategoryItem* SelectedFolder() const;
    QTreeWidgetItem* NodeOf(TRSCategoryItem* AFolder) const;
    // The list's row of a key ("RSCI@" + folder, "RSMI@" + song key), or -1.
    int32_t RowOf(const std::string& AKey) const;
    TRSListModel* ListModel() const { return m_pListModel; }

    // Replaceable for tests: runs the create dialog (default exec()), and
    // picks the music folder (default the folder dialog; false: cancelled).
    std::function<int(TfmCreateRSMILibDialog&)> ExecCreateDialog;
    std::function<bool(const std::string& ARoot, std::string& AFolder)> BrowseMusicFolder;
    // The computer's store and the navigation view; the environment's when
    // not set (tests set their own).
    TMetaInfoManager* Library = nullptr;
    TBrowserManagerContext* Navigation = nullptr;
    // The library's categories a tree drag names; the environment's when not set.
    TCategoryManager* Categories = nullptr;

    QAction* dxBarButtonAddDir;
    QAction* dxBarButtonReNameDir;
    QAction* dxBarButtonDelDir;
    QAction* rzBtnRSRemoveItem;
    QAction* rzBtnRSMIExport;
    QAction* dxBarButtonCreateRSMILib;
    QAction* dxBarButtonFocusRSManager;
    QAction* dxBarButtonRSManagerRootDir;
    QAction* dxBarButtonDetectRSDevice;
    QMenu* dxBarPopupMenuRSNavigate;
    QMenu* dxBarPopupMenuRSListView;
    TfmCreateRSMILibDialog* CreateDialog = nullptr;
    bool ListFocused = false;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void AddFolderNodes(QTreeWidgetItem* AParent, TRSCategoryItem* AFolder);
    QTreeWidgetItem* AddFolderNode(QTreeWidgetItem* AParent, TRSCategoryItem* AFolder);
    void ForgetNodes(QTreeWidgetItem* ANode);
    void ShowFolder(TRSCategoryItem* AFolder);
    // A new row at the end of the list for the key (a folder's, or a song's).
    int32_t AddRow(const std::string& AKey, TRSCategoryItem* AFolder);
    int32_t AddSongRow(const std::string& AKeyText);
    void ClearList();
    void FillFolderRow(int32_t ARow, TRSCategoryItem* AFolder);
    void FillSongRow(int32_t ARow, TMetaInfo* AItem);
    void ShowItem(TMetaInfo* AItem, TRSCategoryItem* AFolder);
    void DeleteRow(const std::string& AKey);
    void SortList(int ASection);
    std::string RootCaption(TRemovableStorageDevice* ADevice) const;
    void TellExportState(const std::string& AKeyText);
    void RefreshNavigateColumn();
    bool NavigatePageActive() const;
    TBrowserManagerContext* Nav() const;
    TLibraryView* LibraryView() const;
    bool RemoveFolderAsked(TRSCategoryItem* AFolder, bool AFromList);
    TRSCategoryItem* ChildForCategory(TRSCategoryItem* AFolder, const std::string& AName);
    int32_t Ask(const char* AUtf8Head, const std::string& AName, const char* AUtf8Tail,
                uint32_t AFlags);
    // The drive's work folder's name is not for a folder of the tree.
    void RefuseWorkFolderName(const std::string& AName);

    TUSBPageEnv m_Env;
    QTreeWidget* tvRSNavigate;
    QTreeView* lvRSListView;
    TRSListModel* m_pListModel;
    // Nodes by folder and rows by key ("RSCI@" + folder, "RSMI@" + song key):
    // a folder's path changes with every rename above it, its object does not.
    std::unordered_map<TRSCategoryItem*, QTreeWidgetItem*> m_Nodes;
    std::unordered_map<std::string, TRSListRow*> m_Rows;
    int m_nSortSection = -1;
    bool m_bSortAscending = true;
    bool m_bFilling = false;
};
