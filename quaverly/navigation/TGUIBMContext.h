#pragma once
// The navigation page's view of the global user tree: guide nodes in the
// tree (tvNavigate), the selected guide node's children in the list
// (lvNavigate: guide nodes as icons, songs as report rows), the expansion
// prompts, the export column while a removable device is attached; and what
// the user asks of the page: the toolbar commands, a double click, the
// search box with its completion, the toolbar state and playing a song.
// Every action becomes a command the user browser hands to the node; nodes
// answer through the observer slots.
//
// User-interface thread only.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/THashTable.h"
#include "quaverly/navigation/TBrowserManager.h"

class QComboBox;
class QRadioButton;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class TCommandParam;
class TGlobalGuideNode;
class TGlobalGuideNodeInfo;
class TKeyWordDict;
class TMetaInfo;
class TMITask;
class TMusicMetaInfoNode;
class TMusicNodeInfo;
class TReportListModel;
class TReportListItem;
class TPrompter;

// One node that has a view: its tree node, its list item, or both.
class TGUIRefObject {
public:
    explicit TGUIRefObject(std::string AKey) : Key(std::move(AKey)) {}
    // True when at least one is set.
    bool SetRefer(QTreeWidgetItem* ATreeNode, TReportListItem* AListItem) {
        RefTreeNode = ATreeNode;
        RefListItem = AListItem;
        return ATreeNode != nullptr || AListItem != nullptr;
    }
    std::string Key;
    QTreeWidgetItem* RefTreeNode = nullptr;
    TReportListItem* RefListItem = nullptr;
};

// The (at most two) rows of one song while a device is attached.
class TGUIItemList {
public:
    void SetListItem(const std::string& AMIKeyText, TReportListItem* AItem);
    std::string MIKeyText;
    TReportListItem* First = nullptr;
    TReportListItem* Second = nullptr;
};

// What the page needs besides the browser manager.
struct TGUIBMEnv {
    QTreeWidget* TreeView = nullptr;
    QTreeView* ListView = nullptr;
    TReportListModel* ListModel = nullptr;
    QComboBox* SearchBox = nullptr;
    // The search box's completion list: opened under the box with the given
    // item current (-1: none), and closed. Typing stays in the box.
    std::function<void(int32_t)> ShowCompletion;
    std::function<void()> HideCompletion;
    QRadioButton* RadioMusic = nullptr;
    QRadioButton* RadioSinger = nullptr;
    TKeyWordDict* SongDict = nullptr;
    TKeyWordDict* SingerDict = nullptr;
    TPrompter* Prompter = nullptr;
    // The form's TreeImageList (rows and tree nodes); none: no images.
    std::function<QIcon(int32_t)> TreeImages;
    // [OperationHint] questions; read when asked.
    std::function<bool()> DeleteHint, ReDownloadHint, DownloadFailHint;
    // The toolbar's Start, Pause, Delete and BlackList (low byte first).
    std::function<void(uint32_t)> SetNavigateButtonsEnabled;
    std::function<void(bool)> SetExportButtonEnabled;
    // 0 cancelled, 1 wrong song, 2 wrong sound quality.
    std::function<int32_t()> ShowBlackListDialog;
    std::function<void(int32_t, const std::string&)> SetStatusPanelText;
    std::function<void()> SetAutoExpandFinished;
    // Removable storage: attached devices, a song's export state (0 none,
    // 1 copying, 2 present, 3 failed), the copy of an item.
    std::function<int32_t()> DeviceCount;
    std::function<int32_t(const std::string&)> GetMIExportStatus;
    std::function<void(TMetaInfo*)> ExportMetaInfo;
    // The installation's client id for the usage reports.
    std::function<std::string()> ClientId;
    // Makes the song (MIKey text) the current play list's only entry and plays it.
    std::function<void(const std::string&)> PlaySong;
    // The site identities of the four search sites' rule files.
    std::vector<std::string> SearchSites{"music.quendal.example", "music.ostrel.example",
                                         "music.pellow.example", "music.trask.example"};
};

class TGUIBMContext : public QObject, public TBrowserManagerContext {
public:
    // Registers itself with the manager as its context.
    TGUIBMContext(TBrowserManager* AManager, TGUIBMEnv AEnv);
    ~TGUIBMContext() override;

    // Observer slots.
    void OnNodeCreate(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) override;
    void OnNodeUpdate(TNotifyTreeNode* ANode, int32_t AKind) override;
    void OnNodeRefresh(TNodeInfo* AInfo) override;
    void OnAutoRunDownloadNode(TMusicMetaInfoNode* ANode) override;
    void OnAutoRunDeleteNode(TMusicMetaInfoNode* ANode) override;
    void OnMusicNodeReady(TMusicNodeInfo* AInfo) override;
    void OnAutoExpandFinished() override;
    void OnSearchNodeCreated(const std::string& ARootName, const std::string& ACaption) override;
    void OnRemovableStorageChanged() override;
    void OnMIExportStatusChanged(const std::string& AMIKeyText) override;
    bool IsNodeShown(const TNodeInfo* AInfo) const override;
    // A turn's site events reach the list as one change of its rows.
    void BeginNodeEventBatch() override;
    void EndNodeEventBatch() override;

    // The form's handlers.
    void TreeViewOnClick(QTreeWidgetItem* ATreeNode);
    void TreeViewOnMouseClick();
    void ListViewOnClick();
    void ListViewOnDblClick();
    void LocateNode(TNotifyTreeNode* ANode);
    // Toolbar: 4 start, 7 delete, 8 black list, 9 pause, 11 export; on the
    // tree's selected node when the tree has the focus, else on the list's
    // selected rows.
    void ProcessGUICommand(int32_t ACommandID);
    // The same on a named target: the tree's selected node (ATree) or the
    // list's selected rows (a context menu's choice, whatever has the focus).
    void ProcessGUICommandOn(bool ATree, int32_t ACommandID);
    // What the tree's selected node (ATree) or the list's selected rows allow:
    // Start, Pause, Delete, BlackList in the mask's bytes, lowest first.
    uint32_t CommandMask(bool ATree);
    void ProcessSearchInput();
    void SearchBoxOnChange();
    void UpdateMenusButtons();
    bool IsSelectedSongPlayable();
    void PlaySelectedSong();

    // The commands on one node. A download of a complete song asks first
    // unless AQuiet: a start of several rows asks once for all of them.
    void ProcessDownload(const std::string& AKey, bool AQuiet);
    void ProcessPause(const std::string& AKey, bool AQuiet);
    void ProcessDelete(const std::string& AKey);
    void ProcessBlackList(const std::string& AKey);
    void ProcessExport(const std::string& AKey);
    bool IsCanDeleteSearchNode(const std::string& AKey);

    // Lookups.
    TNodeInfo* GetNodeInfo(const std::string& AKey);
    TNodeInfo* GetFocusedNodeInfo();
    TGUIRefObject* FindRef(const std::string& AKey) const;
    std::string GetSourceCaption(const std::string& ASiteIdentify) const;
    static int32_t GetGuideNodeImageIndex(const std::string& ACaption, const std::string& AParentCaption);
    // A song row's image: by its status when it has an item, else 15.
    static int32_t GetSongImageIndex(TMusicMetaInfoNode* ANode);
    // Start, Pause, Delete, BlackList of one node (AFlags[0..3]).
    void UpdateBMStatusByNodeInfo(TNodeInfo* AInfo, bool AFlags[4]);
    bool DeviceFlag() const { return FDeviceFlag; }
    size_t ItemListCount() const { return FItemLists.size(); }
    TGUIItemList* FindItemList(const std::string& AMIKeyText) const;
    const TGUIBMEnv& Env() const { return FEnv; }

    // The song's metadata item and task, null when none (the song node owns
    // the observers that hold them).
    static TMetaInfo* ItemOf(TMusicMetaInfoNode* ANode);
    static TMITask* TaskOf(TMusicMetaInfoNode* ANode);

protected:
    // Hands a command to the node through the user browser.
    virtual void SendNodeCommand(const std::string& AKey, TCommandParam& ACommand);
    // Usage reports: download, search, black list and export.
    virtual void ReportDownload(TMusicMetaInfoNode* ANode);
    virtual void ReportSearch(const std::string& ARootName, const std::string& AText);
    virtual void ReportBlackList(const std::string& ATime1, const std::string& ATime2);
    virtual void ReportExport(TMusicMetaInfoNode* ANode, const std::string& AMIKeyText, int32_t AResult);

private:
    std::string ClientId() const;
    void OnGuideNodeStatusUpdate(TGlobalGuideNodeInfo* AInfo, uint8_t AStatus);
    void OnMusicNodeUpdate(TMusicMetaInfoNode* ANode, int32_t AKind);
    void RemoveGuideNode(TNodeInfo* AInfo);
    void CleanUpListView();
    void ClearItemLists();
    void AddChildNodeToListView(TNotifyTreeNode* ANode);
    // The list's filler: the song row's texts, its song bound first.
    void FillSongRow(int32_t ARow);
    void UpdateMusicInfoInListItem(TReportListItem* AItem, TMusicMetaInfoNode* ANode,
                                   bool ARefresh);
    void ResetMusicInfoNodeInListItem(TReportListItem* AItem, TMusicMetaInfoNode* ANode);
    // False when the export column stopped the fill (MIKey not ready).
    bool FillExportColumn(TReportListItem* AItem, TMusicMetaInfoNode* ANode, const char* ALogTag);
    void FillSongHead(TReportListItem* AItem, TMusicMetaInfoNode* ANode);
    void AddExpandPromptInfo(QTreeWidgetItem* ATreeNode);
    void RemoveExpandPromptInfo(QTreeWidgetItem* ATreeNode, const std::string& AKey);
    // Turns the prompt into the failure's, or adds one showing the failure.
    void SetExpandFailedPromptInfo(QTreeWidgetItem* ATreeNode);
    // The status line's word on a category that did not list all its songs.
    void ShowExpandFailed(const TGlobalGuideNodeInfo* AInfo);
    QTreeWidgetItem* AddTreeChild(QTreeWidgetItem* AParent, const std::string& ACaption);
    void ProcessMusicNodeDblClick(TMusicMetaInfoNode* ANode);
    void SelectTreeNode(QTreeWidgetItem* ATreeNode);
    void SelectParentOf(TNotifyTreeNode* ANode);
    void ExportIfRequested(TMusicNodeInfo* AInfo);
    TNotifyTreeNode* FindNode(const std::string& AKey) const;
    TGUIRefObject* RefOfTreeNode(QTreeWidgetItem* ATreeNode) const;
    TGUIRefObject* RefOfListItem(TReportListItem* AItem) const;
    std::vector<TReportListItem*> SelectedListItems() const;
    TReportListItem* FocusedListItem() const;
    // The flags of the tree's selected node, false when it has no ref.
    bool TreeFlags(bool AMask[4]);
    // The selected rows' flags OR-ed into AMask; BlackList only for one row.
    void ListFlags(bool AMask[4]);
    void EnterRef(TGUIRefObject* ARef, const char* ALogLine);

    TGUIBMEnv FEnv;
    // The form's controls; the form may go first at shut-down.
    QPointer<QTreeWidget> FTreeView;
    QPointer<QTreeView> FListView;
    TReportListModel* FListModel;
    THashTable FNodeMap{50000};
    std::vector<std::unique_ptr<TGUIRefObject>> FRefStore;
    THashTable FMIKeyMap{1000};
    std::vector<std::unique_ptr<TGUIItemList>> FItemLists;
    bool FDeviceFlag = false;
};
