/*
 * Keeps a Qt tree and a report list in step with the global user tree, and turns clicks, menu
 * commands and typed searches into commands on its nodes. FNodeMap finds a shown node's
 * TGUIRefObject by key; the ref points at the tree item, the list row or both, and these point
 * back at it. Node events arrive through OnNodeCreate and OnNodeUpdate. Selecting a tree item
 * leads to TreeViewOnClick, which rebuilds the list and may send an expand command, while song
 * rows are filled on demand by FillSongRow.
 */
#include "quaverly/navigation/TGUIBMContext.h"

#include <optional>
#include <set>

#include <QAbstractItemView>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTreeView>
#include <QTreeWidget>

#include "platform/CodePage.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/ReDownloadQuestion.h"
#include "quaverly/mitask/TMIReDownloadBatch.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/platform/TReportListModel.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"
#include "quaverly/platform/TPrompter.h"
#include "quaverly/platform/QtGbk.h"

namespace {

// Log levels: kError for a broken expectation, kDetail for the routine trace, including requests
// refused because of a song's status.
const int32_t kError = 1;
const int32_t kDetail = 4;

// Sub-items of a song row (column - 1).
enum : int32_t {
    kColSong = 0,
    kColSinger,
    kColDisc,
    kColExport,
    kColLyric,
    kColFormat,
    kColSize,
    kColDPCount,
    kColPercent,
    kColSpeed,
    kColAccel,
    kColStatus,
    // Twelve sub-items here; ResetMusicInfoNodeInListItem uses it as its loop bound, so new
    // columns belong above it.
    kSubItemCount
};

const int32_t kPromptImage = 11;
// The view column of the export state, one more than kColExport (3) because column 0 holds the
// caption. The two must move together.
const int32_t kExportColumn = 4;
// These two texts are also the mark by which IsPrompt knows a prompt item, so any other prompt
// text would make the item undeletable for RemoveExpandPromptInfo.
const char* const kSearching = "正在搜索...";
const char* const kSearchFailed = "搜索失败...";

const char* BoolText(bool b) {
    return b ? "True" : "False";
}

struct TStatusLook {
    int32_t Image;
    const char* Text;
};

// Icon and text of a song status, indexed by the status itself: 0 has no text, 1 is stopped, 2
// downloading, 3 queued, 4 failed, 5 complete. Status 2 thus gives image 4 and status 5 gives
// image 8. A value of 6 or more gives image -1 and the text for unknown instead of reading past
// the table.
TStatusLook StatusLook(uint8_t AStatus) {
    static const TStatusLook looks[] = {{15, ""},       {6, "已停止"}, {4, "下载中"},
                                        {7, "排队中"}, {5, "失败!"},  {8, "已完成"}};
    return AStatus < 6 ? looks[AStatus] : TStatusLook{-1, "未知"};
}

// Text and image of an export state; AChanged: the wording of a change.
std::pair<const char*, int32_t> ExportLook(int32_t AState, bool AChanged) {
    // AChanged alters only state 3, which gets one more dot. State 0 and unlisted values give an
    // empty text and image -1, which blanks the cell.
    switch (AState) {
    case 1: return {"同步中", 21};
    case 2: return {"已存在", 20};
    case 3: return {AChanged ? "失败.." : "失败.", 5};
    default: return {"", -1};
    }
}

TGUIRefObject* RefData(const QTreeWidgetItem* ATreeNode) {
    // The pointer is stored as an integer in the item's user data. An item with nothing stored
    // reads as 0 and gives nullptr, which is how a prompt differs from a node's item.
    return ATreeNode ? reinterpret_cast<TGUIRefObject*>(ATreeNode->data(0, Qt::UserRole).value<quintptr>()) : nullptr;
}

void SetRefData(QTreeWidgetItem* ATreeNode, TGUIRefObject* ARef) {
    ATreeNode->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(ARef)));
}

bool IsPrompt(const QTreeWidgetItem* AItem) {
    // Both tests are needed: a category might carry the same caption as a prompt, but its item has
    // a ref.
    return AItem != nullptr && RefData(AItem) == nullptr &&
           (AItem->text(0) == QString::fromUtf8(kSearching) || AItem->text(0) == QString::fromUtf8(kSearchFailed));
}

std::string NowText() {
    return TUserADRReport::NowText();
}

// An option the configuration does not give is off.
bool HintOn(const std::function<bool()>& AHint) {
    return AHint && AHint();
}


}  // namespace

// Gathers the rows of one MI key, so that a change of export state reaches both. The first call
// fixes the key and First; a later call with the same key and another row sets Second. A call with
// First again changes nothing, so the same row can be filled repeatedly.
void TGUIItemList::SetListItem(const std::string& AMIKeyText, TReportListItem* AItem) {
    if (MIKeyText.empty()) {
        MIKeyText = AMIKeyText;
        First = AItem;
        return;
    }
    if (MIKeyText != AMIKeyText || First == nullptr) {
        WriteLog(kError, "Defence Code Check, SetListItem find error!<TGUIItemList.SetListItem>");
        return;
    }
    if (AItem != First) Second = AItem;
}

// The view pointers are read from FEnv because AEnv has already been moved from. Members are
// initialised in the order of their declaration, so FEnv has to stay declared before them.
TGUIBMContext::TGUIBMContext(TBrowserManager* AManager, TGUIBMEnv AEnv)
    : TBrowserManagerContext(AManager),
      FEnv(std::move(AEnv)),
      FTreeView(FEnv.TreeView),
      FListView(FEnv.ListView),
      FListModel(FEnv.ListModel) {
    // A view of a new run starts empty.
    FListModel->Clear();
    // A song row is filled when a view first draws it (or a command reads
    // it): showing a category of thousands of songs binds and fills only the
    // rows in sight.
    FListModel->SetRowFiller([this](int32_t ARow) { FillSongRow(ARow); });
    FTreeView->clear();
    // Last, so that node events find the views empty and the row filler in place.
    if (AManager != nullptr) AManager->SetContext(this);
}

TGUIBMContext::~TGUIBMContext() {
    // The manager may already be gone (it goes first at shut-down); the
    // views go empty with the refs they point at.
    ClearItemLists();
    // Nothing may reach this half-destroyed view through the controls' signals.
    if (FListView != nullptr) {
        const QSignalBlocker block(FListView);
        FListModel->Clear();
        // The filler captures this, and the model is not deleted here, so it must not keep a call
        // into a destroyed context.
        FListModel->SetRowFiller({});
    }
    if (FTreeView != nullptr) {
        const QSignalBlocker block(FTreeView);
        FTreeView->clear();
    }
    // The refs are freed last, once no row or tree item points at them. The keys are collected
    // first because the loop takes entries out of the map it would otherwise be walking.
    std::vector<std::string> keys;
    FNodeMap.GetKeys(&keys);
    for (const std::string& k : keys) delete static_cast<TGUIRefObject*>(FNodeMap.Extract(k));
}

// ---- lookups ----

TNotifyTreeNode* TGUIBMContext::FindNode(const std::string& AKey) const {
    // Without a manager a key counts as unknown, so callers need only the one null test.
    return BrowserManager() != nullptr ? BrowserManager()->GlobalUserTree().FindNode(AKey) : nullptr;
}

TGUIRefObject* TGUIBMContext::FindRef(const std::string& AKey) const {
    return static_cast<TGUIRefObject*>(FNodeMap.ValueOf(AKey));
}

TGUIRefObject* TGUIBMContext::RefOfTreeNode(QTreeWidgetItem* ATreeNode) const {
    return RefData(ATreeNode);
}

TGUIRefObject* TGUIBMContext::RefOfListItem(TReportListItem* AItem) const {
    return AItem != nullptr ? static_cast<TGUIRefObject*>(AItem->Data()) : nullptr;
}

// For keys that are expected to exist, as a miss is logged as an error. Where a missing node is
// normal, callers use FindNode.
TNodeInfo* TGUIBMContext::GetNodeInfo(const std::string& AKey) {
    TNotifyTreeNode* pNode = FindNode(AKey);
    if (pNode == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, vNode is nil!<TGUIBMContext.GetNodeInfo>", AKey.c_str());
        return nullptr;
    }
    return pNode->GetNodeInfo();
}

// The row of the view's current index, or nullptr when there is none. The current row is not the
// same as the selected rows, which SelectedListItems returns. Like there, the row is taken through
// FilledItem, so its song is bound before its status is read.
TReportListItem* TGUIBMContext::FocusedListItem() const {
    const QModelIndex i = FListView->currentIndex();
    return i.isValid() ? FListModel->FilledItem(i.row()) : nullptr;
}

TNodeInfo* TGUIBMContext::GetFocusedNodeInfo() {
    TGUIRefObject* pRef = RefOfListItem(FocusedListItem());
    return pRef != nullptr ? GetNodeInfo(pRef->Key) : nullptr;
}

std::vector<TReportListItem*> TGUIBMContext::SelectedListItems() const {
    std::vector<TReportListItem*> out;
    if (FListView->selectionModel() == nullptr) return out;
    QModelIndexList rows = FListView->selectionModel()->selectedRows();
    // Qt does not promise the selected rows in list order, while the command code treats the front
    // one as the first song.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    // Filled: a song is bound to its item before its status is read (the
    // rows of a selection made by keys may never have been drawn).
    for (const QModelIndex& i : rows)
        if (TReportListItem* p = FListModel->FilledItem(i.row())) out.push_back(p);
    return out;
}

TGUIItemList* TGUIBMContext::FindItemList(const std::string& AMIKeyText) const {
    return static_cast<TGUIItemList*>(FMIKeyMap.ValueOf(AMIKeyText));
}

// The position of a site in FEnv.SearchSites picks its caption: a song from the site at index 1
// gets the second one. An empty or unlisted site gives the text for unknown, as does a site past
// the fourth. The test for an empty name keeps an unset entry from matching a song without a site.
std::string TGUIBMContext::GetSourceCaption(const std::string& ASiteIdentify) const {
    static const char* const captions[] = {"来源-Quendal", "来源-Ostrel", "来源-Pellow", "来源-Trask"};
    for (size_t i = 0; i < FEnv.SearchSites.size() && i < 4; ++i)
        if (!ASiteIdentify.empty() && ASiteIdentify == FEnv.SearchSites[i]) return Gbk(captions[i]);
    return Gbk("未知");
}

// Picks a category's icon from its own caption and its parent's, both GBK; the first test that
// matches wins. For example 新歌榜 gives 14 under Ostrel音乐 but 16 with an empty parent caption, and a
// child of 歌手Top200 gives 19. The captions are compared whole, so a category renamed elsewhere
// silently falls back to 16 until its name is changed here too.
int32_t TGUIBMContext::GetGuideNodeImageIndex(const std::string& ACaption, const std::string& AParentCaption) {
    auto in = [](const std::string& s, std::initializer_list<const char*> AList) {
        for (const char* p : AList)
            if (s == Gbk(p)) return true;
        return false;
    };
    if (in(ACaption, {"Quendal音乐", "Ostrel音乐", "Pellow音乐", "Trask音乐"})) return 13;
    if (ACaption == Gbk("超级搜索")) return 18;
    if (AParentCaption.empty()) return 16;
    if (AParentCaption == Gbk("Quendal音乐") &&
        in(ACaption, {"中文金曲榜", "新歌Top100", "歌曲Top500", "歌手Top200", "经典老歌", "热门对唱", "电影金曲",
                      "电视金曲", "摇滚金曲榜", "民歌精选", "校园歌曲", "军旅歌曲", "少儿歌曲", "流金岁月", "热门DJ",
                      "轻音乐", "中国民乐", "乐队组合", "歌手列表"}))
        return 14;
    if (AParentCaption == Gbk("Ostrel音乐")) {
        if (in(ACaption, {"新歌榜", "流行金曲榜", "K歌榜", "影视金曲榜", "经典怀旧榜", "情歌对唱榜"})) return 14;
        if (ACaption == Gbk("Ostrel搜索结果")) return 18;
    }
    if (AParentCaption == Gbk("Pellow音乐") &&
        in(ACaption, {"新歌Top500", "热搜Top600", "老歌Top500", "流行Top600", "搞笑歌曲", "华语男歌手", "华语女歌手",
                      "华语组合"}))
        return 14;
    if (AParentCaption == Gbk("Trask音乐") &&
        in(ACaption, {"热门单曲", "新歌快递", "华语流行", "影视经典", "日韩来风", "欧美金曲", "难忘老歌"}))
        return 14;
    if (in(AParentCaption, {"歌手Top200", "华语男歌手", "华语女歌手", "华语组合"})) return 19;
    return 16;
}

TMetaInfo* TGUIBMContext::ItemOf(TMusicMetaInfoNode* ANode) {
    return ANode != nullptr ? ANode->MetaInfo() : nullptr;
}

TMITask* TGUIBMContext::TaskOf(TMusicMetaInfoNode* ANode) {
    return ANode != nullptr ? ANode->MITask() : nullptr;
}

int32_t TGUIBMContext::GetSongImageIndex(TMusicMetaInfoNode* ANode) {
    if (ANode == nullptr) return -1;
    // A song not yet bound to a meta info shows image 15 whatever its status, as in
    // UpdateMusicInfoInListItem.
    return ItemOf(ANode) == nullptr ? 15 : StatusLook(ANode->MusicInfo()->Status).Image;
}

// ---- creating and removing views ----

void TGUIBMContext::EnterRef(TGUIRefObject* ARef, const char* ALogLine) {
    // From here the map holds the ref. It is freed by CleanUpListView when only a row used it, by
    // RemoveGuideNode, or by the destructor. ALogLine is a format string and must contain exactly
    // one %s, for the key.
    FNodeMap.Add(ARef->Key, ARef);
    WriteLogFmt(kDetail, ALogLine, ARef->Key.c_str());
}

QTreeWidgetItem* TGUIBMContext::AddTreeChild(QTreeWidgetItem* AParent, const std::string& ACaption) {
    auto* p = new QTreeWidgetItem();
    p->setText(0, FromGbk(ACaption));
    // New children go before a trailing prompt.
    const int n = AParent->childCount();
    // The code that removes or rewrites a prompt looks only at the last child, so a node placed
    // behind the prompt would hide it from that code.
    if (n > 0 && IsPrompt(AParent->child(n - 1))) AParent->insertChild(n - 1, p);
    else AParent->addChild(p);
    return p;
}

// Shows a new node if one of the views has a place for it. A node without a parent becomes a
// top-level item only when RootVisible is set; with the root hidden, its guide children take the
// top level. Other guide nodes go under their parent in the tree and, if that parent is the
// current item, into the list as an icon. A song gets only a row, and only while its category is
// current. What is left out here is added by AddChildNodeToListView when the category is opened.
void TGUIBMContext::OnNodeCreate(TNotifyTreeNode* AParent, TNotifyTreeNode* ANode) {
    if (ANode == nullptr) return;
    TNodeInfo* pInfo = ANode->GetNodeInfo();
    if (pInfo == nullptr) return;
    const std::string sParentCaption = AParent != nullptr ? AParent->Caption() : std::string();
    // Used for a visible root and for the children of a hidden one; such an item starts without a
    // list row.
    auto addTopLevel = [&] {
        auto* pTree = new QTreeWidgetItem();
        pTree->setText(0, FromGbk(ANode->Caption()));
        const int32_t nImage = GetGuideNodeImageIndex(ANode->Caption(), sParentCaption);
        if (FEnv.TreeImages) pTree->setIcon(0, FEnv.TreeImages(nImage));
        FTreeView->addTopLevelItem(pTree);
        auto pRef = std::make_unique<TGUIRefObject>(ANode->Key());
        pRef->SetRefer(pTree, nullptr);
        SetRefData(pTree, pRef.get());
        EnterRef(pRef.release(), "(Node:%s)Insert a new node in GlobalTreeMap!<TGUIBMContext.OnNodeCreate>");
    };
    if (AParent == nullptr) {
        if (RootVisible) addTopLevel();
        return;
    }
    TGUIRefObject* pParentRef = FindRef(AParent->Key());
    if (pParentRef == nullptr) {
        // A parent without a ref is expected when it is the hidden root, known by having no parent
        // of its own. Below any other parent that is not shown, the new node is left out as well.
        if (AParent->Parent() == nullptr && !RootVisible && pInfo->NodeHandleType == TNodeInfo::nht_Guide)
            addTopLevel();
        return;
    }
    if (pInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        // A category shown only as an icon has a ref but no tree item, so there is nothing to hang
        // the child on. This is a normal case, hence the detail level.
        if (pParentRef->RefTreeNode == nullptr) {
            WriteLogFmt(kDetail, "(Node:%s)vParentRefObject.RefTreeNode is nil.<TGUIBMContext.OnNodeCreate>",
                        ANode->Key().c_str());
            return;
        }
        auto* pParentGuide = dynamic_cast<TGlobalGuideNode*>(AParent);
        const int32_t nImage = GetGuideNodeImageIndex(ANode->Caption(), sParentCaption);
        QTreeWidgetItem* pTree = nullptr;
        TReportListItem* pItem = nullptr;
        // Under a guide parent whose ViewType is not kViewNormal the children stay out of the tree
        // and appear only as icons. ListViewOnDblClick gives such a child its tree item when it is
        // opened.
        if (pParentGuide == nullptr || pParentGuide->ViewType == TGlobalGuideNode::kViewNormal) {
            pTree = AddTreeChild(pParentRef->RefTreeNode, ANode->Caption());
            if (FEnv.TreeImages) pTree->setIcon(0, FEnv.TreeImages(nImage));
        }
        // The list shows the children of the current tree item, so only then does the new node
        // belong in it.
        if (FTreeView->currentItem() == pParentRef->RefTreeNode) {
            FListModel->SetViewStyle(TReportListModel::vsIcon);
            pItem = FListModel->Add();
            FListModel->SetCaption(pItem, FromGbk(ANode->Caption()));
            // With its image, as when the list is filled: a person sees what it is.
            FListModel->SetImage(pItem, nImage);
        }
        if (sParentCaption == Gbk("Quendal音乐")) pParentRef->RefTreeNode->setExpanded(true);
        auto pRef = std::make_unique<TGUIRefObject>(ANode->Key());
        if (!pRef->SetRefer(pTree, pItem)) {
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, GUIRefObject setRefer failed!<TGUIBMContext.OnNodeCreate>",
                        ANode->Key().c_str());
            return;
        }
        if (pItem != nullptr) FListModel->SetData(pItem, pRef.get());
        if (pTree != nullptr) SetRefData(pTree, pRef.get());
        TGUIRefObject* p = pRef.release();
        EnterRef(p, "(Node:%s)Insert a new node in GlobalTreeMap!<TGUIBMContext.OnNodeCreate>");
        auto* pGuideInfo = static_cast<TGlobalGuideNodeInfo*>(pInfo);
        // Done last, with the ref in the map and on the tree item: the selection leads to
        // TreeViewOnClick, which starts from that ref.
        if (pGuideInfo->SearchInterfaceFlag && pTree != nullptr) SelectTreeNode(pTree);
        return;
    }
    if (pInfo->NodeHandleType == TNodeInfo::nht_Music) {
        if (pParentRef->RefTreeNode == nullptr) {
            WriteLogFmt(kDetail,
                        "(Node:%s)vParentRefObject.RefTreeNode is nil for MetaInfoNode.<TGUIBMContext.OnNodeCreate>",
                        ANode->Key().c_str());
            return;
        }
        // The list belongs to another category; this song gets its row when its own category is
        // opened.
        if (FTreeView->currentItem() != pParentRef->RefTreeNode) return;
        FListModel->SetViewStyle(TReportListModel::vsReport);
        // The row names its song from the start: a view may draw it as
        // soon as it hears of it.
        auto pRef = std::make_unique<TGUIRefObject>(ANode->Key());
        pRef->SetRefer(nullptr, FListModel->Add(pRef.get(), true));
        EnterRef(pRef.release(), "(Node:%s)Insert a new node in GlobalTreeMap!<TGUIBMContext.OnNodeCreate>");
    }
}

// Sorts a change by node type and kind. Guide nodes take status, select and remove. Songs take
// kinds 2 to 4, of which OnMusicNodeUpdate treats 3 as a reset and the others as a refill. Other
// kinds are ignored, and only an unknown node type is logged as an error. The casts rely on
// NodeHandleType telling the real type of node and info.
void TGUIBMContext::OnNodeUpdate(TNotifyTreeNode* ANode, int32_t AKind) {
    if (ANode == nullptr || ANode->GetNodeInfo() == nullptr) return;
    TNodeInfo* pInfo = ANode->GetNodeInfo();
    if (pInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        auto* pGuide = static_cast<TGlobalGuideNodeInfo*>(pInfo);
        if (AKind == kUpdateStatus) OnGuideNodeStatusUpdate(pGuide, pGuide->NavigateStatus);
        else if (AKind == kUpdateSelect) OnNodeRefresh(pInfo);
        else if (AKind == kUpdateRemove) RemoveGuideNode(pInfo);
    } else if (pInfo->NodeHandleType == TNodeInfo::nht_Music) {
        if (AKind >= 2 && AKind <= 4) OnMusicNodeUpdate(static_cast<TMusicMetaInfoNode*>(ANode), AKind);
    } else {
        WriteLogFmt(kError, "(Node:%s)NodeHandleType %d is unknown.<TGUIBMContext.OnNodeUpdate>",
                    ANode->Key().c_str(), pInfo->NodeHandleType);
    }
}

// Brings the list to the given tree item. Qt sends no change signal when the item is already
// current, so in that case the list is rebuilt by a direct call; without it, refreshing the
// category on show would do nothing.
void TGUIBMContext::SelectTreeNode(QTreeWidgetItem* ATreeNode) {
    if (ATreeNode == nullptr) return;
    if (FTreeView->currentItem() == ATreeNode) TreeViewOnClick(ATreeNode);
    else FTreeView->setCurrentItem(ATreeNode);  // the form's change handler fills the list
}

void TGUIBMContext::OnNodeRefresh(TNodeInfo* AInfo) {
    if (AInfo == nullptr) return;
    if (TGUIRefObject* pRef = FindRef(AInfo->Key))
        if (pRef->RefTreeNode != nullptr) SelectTreeNode(pRef->RefTreeNode);
}

void TGUIBMContext::SelectParentOf(TNotifyTreeNode* ANode) {
    if (ANode != nullptr && ANode->Parent() != nullptr) OnNodeRefresh(ANode->Parent()->GetNodeInfo());
}

// Opens the song's category first and binds the song before ProcessDownload reads its status. The
// start is not quiet, so the questions of a single start may appear.
void TGUIBMContext::OnAutoRunDownloadNode(TMusicMetaInfoNode* ANode) {
    if (ANode == nullptr) return;
    SelectParentOf(ANode);
    // Bound as its row would bind it, drawn or not.
    ANode->UpdateUnInitNode();
    ProcessDownload(ANode->Key(), false);
}

// Takes the same steps as OnAutoRunDownloadNode. ProcessDelete asks nothing itself, so no
// confirmation appears on this path.
void TGUIBMContext::OnAutoRunDeleteNode(TMusicMetaInfoNode* ANode) {
    if (ANode == nullptr) return;
    SelectParentOf(ANode);
    ANode->UpdateUnInitNode();
    ProcessDelete(ANode->Key());
}

void TGUIBMContext::OnMusicNodeReady(TMusicNodeInfo* AInfo) {
    ExportIfRequested(AInfo);
}

void TGUIBMContext::OnAutoExpandFinished() {
    if (FEnv.SetStatusPanelText) FEnv.SetStatusPanelText(1, Gbk("自动展开操作已经成功完成"));
    if (FEnv.SetAutoExpandFinished) FEnv.SetAutoExpandFinished();
}

void TGUIBMContext::OnSearchNodeCreated(const std::string& ARootName, const std::string& ACaption) {
    ReportSearch(ARootName, ACaption);
}

void TGUIBMContext::OnRemovableStorageChanged() {
    const bool bPresent = FEnv.DeviceCount && FEnv.DeviceCount() > 0;
    if (bPresent) {
        FListModel->SetColumnCaption(kExportColumn, QString::fromUtf8("移动乐库"));
        FListView->setColumnWidth(kExportColumn, 65);
        FListView->setColumnHidden(kExportColumn, false);
        // Set before the list is rebuilt, because FillExportColumn leaves the column blank while
        // this flag is off.
        FDeviceFlag = true;
        if (FEnv.SetExportButtonEnabled) FEnv.SetExportButtonEnabled(true);
        // Rebuilds the list of the current category, so that its rows are entered under their MI
        // keys and show their export states.
        TreeViewOnClick(FTreeView->currentItem());
    } else {
        FListModel->SetColumnCaption(kExportColumn, QString());
        FListView->setColumnWidth(kExportColumn, 0);
        FListView->setColumnHidden(kExportColumn, true);
        // With the lists gone, OnMIExportStatusChanged finds no rows and writes nothing into the
        // hidden column.
        ClearItemLists();
        FDeviceFlag = false;
        if (FEnv.SetExportButtonEnabled) FEnv.SetExportButtonEnabled(false);
    }
}

// Reaches the rows through their MI key. A row that was never filled is not in the map yet and is
// passed over here; it reads the current state when FillExportColumn runs for it. The same song
// may stand in two rows, hence First and Second.
void TGUIBMContext::OnMIExportStatusChanged(const std::string& AMIKeyText) {
    TGUIItemList* pList = FindItemList(AMIKeyText);
    if (pList == nullptr || !FEnv.GetMIExportStatus) return;
    const auto look = ExportLook(FEnv.GetMIExportStatus(AMIKeyText), true);
    for (TReportListItem* p : {pList->First, pList->Second}) {
        if (p == nullptr) continue;
        FListModel->SetSubItem(p, kColExport, QString::fromUtf8(look.first));
        FListModel->SetSubItemImage(p, kColExport, look.second);
    }
}

// Brings the trailing prompt of a category in line with its status: expanded removes it, failed
// turns it into the failure text, never expanded removes whichever is there. Other statuses return
// early and leave the buttons as they are.
void TGUIBMContext::OnGuideNodeStatusUpdate(TGlobalGuideNodeInfo* AInfo, uint8_t AStatus) {
    TGUIRefObject* pRef = FindRef(AInfo->Key);
    // Normal for a category that neither view shows, so it is logged only as detail.
    if (pRef == nullptr) {
        WriteLogFmt(kDetail, "(Node:%s)cannot find node in GUI tree.<TGUIBMContext.OnGuideNodeStatusUpdate>",
                    AInfo->Key.c_str());
        return;
    }
    if (pRef->RefTreeNode == nullptr) {
        WriteLogFmt(kError,
                    "(Node:%s)Defence Code Check,vRefObject.RefTreeNode is nil.<TGUIBMContext.OnGuideNodeStatusUpdate>",
                    AInfo->Key.c_str());
        return;
    }
    QTreeWidgetItem* pTree = pRef->RefTreeNode;
    if (AStatus == TGlobalGuideNodeInfo::kExpanded) {
        RemoveExpandPromptInfo(pTree, AInfo->Key);
    } else if (AStatus == TGlobalGuideNodeInfo::kFailed) {
        // A search interface's own outcome shows under the searches it made.
        if (AInfo->SearchInterfaceFlag) return;
        SetExpandFailedPromptInfo(pTree);
        ShowExpandFailed(AInfo);
    } else if (AStatus == TGlobalGuideNodeInfo::kNeverExpanded) {
        // Its songs were let go: the next opening fetches them, and says how it went.
        if (pTree->childCount() > 0 && IsPrompt(pTree->child(pTree->childCount() - 1)))
            delete pTree->child(pTree->childCount() - 1);
    } else {
        return;
    }
    UpdateMenusButtons();
}

// Tells in the status panel how far a failed expansion got. With 40 children present the text says
// that not all could be listed and that 40 were; with none, or with the node already gone, it says
// only that the category could not be listed.
void TGUIBMContext::ShowExpandFailed(const TGlobalGuideNodeInfo* AInfo) {
    if (!FEnv.SetStatusPanelText) return;
    const TNotifyTreeNode* pNode = FindNode(AInfo->Key);
    const int32_t nListed = pNode ? pNode->ChildCount() : 0;
    const QString sCaption = FromGbk(AInfo->Caption);
    const QString sText =
        nListed > 0 ? QStringLiteral("“%1”未能全部列出，已列出%2项").arg(sCaption).arg(nListed)
                    : QStringLiteral("“%1”未能列出").arg(sCaption);
    FEnv.SetStatusPanelText(1, Gbk(sText));
}

bool TGUIBMContext::IsNodeShown(const TNodeInfo* AInfo) const {
    if (AInfo == nullptr || FTreeView == nullptr) return false;
    // With no current item, or with a prompt as the current one, there is no ref and the answer is
    // false.
    const TGUIRefObject* pRef = RefData(FTreeView->currentItem());
    return pRef != nullptr && pRef->Key == AInfo->Key;
}

// Appends the searching text as the last child, the place where its removal looks for it, and
// opens the parent so that it can be seen. The item gets no ref, which is what marks it as a
// prompt.
void TGUIBMContext::AddExpandPromptInfo(QTreeWidgetItem* ATreeNode) {
    auto* p = new QTreeWidgetItem();
    p->setText(0, QString::fromUtf8(kSearching));
    if (FEnv.TreeImages) p->setIcon(0, FEnv.TreeImages(kPromptImage));
    ATreeNode->addChild(p);
    ATreeNode->setExpanded(true);
}

// Deletes the last child only if it is a prompt, so it may be called for a category that was
// expanded without one, provided the category has children; with none at all it only logs an
// error. Deleting a QTreeWidgetItem also takes it out of its parent.
void TGUIBMContext::RemoveExpandPromptInfo(QTreeWidgetItem* ATreeNode, const std::string& AKey) {
    if (ATreeNode->childCount() == 0) {
        WriteLogFmt(kError, "(Node:%s) ATreeNode.GetLastChild is nil!<TGUIBMContext.RemoveExpandPromptInfo>",
                    AKey.c_str());
        return;
    }
    QTreeWidgetItem* pLast = ATreeNode->child(ATreeNode->childCount() - 1);
    if (IsPrompt(pLast)) delete pLast;
}

void TGUIBMContext::SetExpandFailedPromptInfo(QTreeWidgetItem* ATreeNode) {
    QTreeWidgetItem* pLast =
        ATreeNode->childCount() > 0 ? ATreeNode->child(ATreeNode->childCount() - 1) : nullptr;
    if (IsPrompt(pLast)) {
        // The searching prompt is reworded in place, so a category never ends up with both texts.
        pLast->setText(0, QString::fromUtf8(kSearchFailed));
        return;
    }
    // A category expanded without the searching prompt fails with one all
    // the same, where the person sees it.
    AddExpandPromptInfo(ATreeNode);
    ATreeNode->child(ATreeNode->childCount() - 1)->setText(0, QString::fromUtf8(kSearchFailed));
}

// Removes a category from the map, the tree and the list. A key without a ref is ignored, so a
// second removal does nothing.
void TGUIBMContext::RemoveGuideNode(TNodeInfo* AInfo) {
    auto* pRef = static_cast<TGUIRefObject*>(FNodeMap.ValueOf(AInfo->Key));
    if (pRef == nullptr) return;
    FNodeMap.RemoveItem(AInfo->Key, pRef);
    // Frees the ref on return, after the last use of pRef below.
    std::unique_ptr<TGUIRefObject> owned(pRef);
    if (pRef->RefTreeNode != nullptr) {
        // Its subtree's refs stay in the map; their tree nodes go with it.
        std::vector<QTreeWidgetItem*> stack{pRef->RefTreeNode};
        while (!stack.empty()) {
            QTreeWidgetItem* p = stack.back();
            stack.pop_back();
            // Qt deletes an item's children along with it, so each ref further down must lose its
            // tree pointer first or it would point at freed memory. The removed node's own ref is
            // skipped, as its pointer is still needed for the delete.
            if (TGUIRefObject* r = RefData(p); r != nullptr && r != pRef) r->RefTreeNode = nullptr;
            for (int i = 0; i < p->childCount(); ++i) stack.push_back(p->child(i));
        }
        delete pRef->RefTreeNode;
    }
    if (pRef->RefListItem != nullptr) FListModel->Delete(pRef->RefListItem);
}

// ---- the list ----

void TGUIBMContext::BeginNodeEventBatch() {
    // Each call needs a matching EndNodeEventBatch, which ends the model update begun here.
    FListModel->BeginUpdate();
}

void TGUIBMContext::EndNodeEventBatch() {
    FListModel->EndUpdate();
}

void TGUIBMContext::ClearItemLists() {
    // FMIKeyMap holds plain pointers to the objects FItemLists owns, so the two are always emptied
    // together.
    FItemLists.clear();
    FMIKeyMap.Clear();
}

// Lets go of the rows before a new list is built. A ref that also has a tree item is kept and
// loses only its row; a ref known by its row alone leaves the map and is deleted. Without this,
// AddChildNodeToListView would find the refs of earlier song rows in the map and stop its fill.
void TGUIBMContext::CleanUpListView() {
    // The item lists point at rows that are deleted below.
    ClearItemLists();
    for (int32_t i = 0; i < FListModel->Count(); ++i) {
        TReportListItem* pItem = FListModel->Item(i);
        TGUIRefObject* pRef = RefOfListItem(pItem);
        if (pRef == nullptr) {
            WriteLogFmt(kError, "(Node:Caption%s)Defence Code Check, vListItem.Data is null!<TGUIBMContext.CleanUpListView>",
                        Gbk(pItem->Caption).c_str());
            continue;
        }
        if (pRef->RefTreeNode != nullptr) {
            pRef->RefListItem = nullptr;
        } else {
            FNodeMap.RemoveItem(pRef->Key, pRef);
            WriteLogFmt(kDetail, "(Node:%s)Remove Node from GlobalTreeMap!<TGUIBMContext.CleanUpListView>",
                        pRef->Key.c_str());
            delete pRef;
        }
        // Cut before the model is cleared, so that no row still holds a ref deleted just above.
        FListModel->SetData(pItem, nullptr);
    }
    FListModel->Clear();
}

// Fills the list with a node's children, categories as icons and songs as report rows. It expects
// a list emptied by CleanUpListView. A song's row is added with its ref but without texts, which
// FillSongRow supplies later.
void TGUIBMContext::AddChildNodeToListView(TNotifyTreeNode* ANode) {
    // The whole list is filled before anything else runs: no window message
    // may come between two rows (it could clear the list under the fill).
    FListModel->BeginUpdate();
    for (int32_t i = 0; i < ANode->ChildCount(); ++i) {
        TNotifyTreeNode* pChild = ANode->Child(i);
        TNodeInfo* pInfo = pChild ? pChild->GetNodeInfo() : nullptr;
        if (pInfo == nullptr) continue;
        if (pInfo->NodeHandleType == TNodeInfo::nht_Guide) {
            auto* pGuide = static_cast<TGlobalGuideNodeInfo*>(pInfo);
            // A category marked as deleted may still be among the children, but it gets no row.
            if (pGuide->NavigateStatus == TGlobalGuideNodeInfo::kDeleted) continue;
            FListModel->SetViewStyle(TReportListModel::vsIcon);
            TReportListItem* pItem = FListModel->Add();
            FListModel->SetCaption(pItem, FromGbk(pChild->Caption()));
            FListModel->SetImage(pItem, GetGuideNodeImageIndex(pChild->Caption(), ANode->Caption()));
            TGUIRefObject* pRef = FindRef(pChild->Key());
            // A category already in the tree shares its ref with the new row. Otherwise the new
            // ref has only the row, and CleanUpListView deletes it with the list.
            if (pRef != nullptr) {
                pRef->RefListItem = pItem;
            } else {
                pRef = new TGUIRefObject(pChild->Key());
                pRef->SetRefer(nullptr, pItem);
                EnterRef(pRef, "(Node:%s)Insert a new Guide node in GlobalTreeMap!<TGUIBMContext.AddChildNodeToListView>");
            }
            FListModel->SetData(pItem, pRef);
        } else if (pInfo->NodeHandleType == TNodeInfo::nht_Music) {
            auto* pSong = static_cast<TMusicMetaInfoNode*>(pChild);
            // Statuses above 5 are outside the tables that give a song its icon and its commands.
            if (pSong->MusicInfo()->Status > 5) continue;
            FListModel->SetViewStyle(TReportListModel::vsReport);
            // A song's ref lives only as long as its row, so finding one here means the list was
            // not cleaned first. The fill ends at this song, and the break still reaches
            // EndUpdate.
            if (FindRef(pChild->Key()) != nullptr) {
                // A row without a ref names no song to its filler.
                UpdateMusicInfoInListItem(FListModel->Add(), pSong, true);
                WriteLogFmt(kError,
                            "(Node:%s)Defence Code Check, vRefObject for metainfo node is exist!<TGUIBMContext.AddChildNodeToListView>",
                            pChild->Key().c_str());
                break;
            }
            auto* pRef = new TGUIRefObject(pChild->Key());
            pRef->SetRefer(nullptr, FListModel->Add(pRef, true));
            EnterRef(pRef, "(Node:%s)Insert a new metainfo node in GlobalTreeMap!<TGUIBMContext.AddChildNodeToListView>");
        } else {
            WriteLogFmt(kError,
                        "(Node:%s)Defence Code Check, ChildNode.NodeHandleType %d is invalid!<TGUIBMContext.AddChildNodeToListView>",
                        pChild->Key().c_str(), pInfo->NodeHandleType);
            break;
        }
    }
    FListModel->EndUpdate();
}

// Called by the model for a row that is about to be shown or read. The song is looked up again by
// the key in the row's ref, so a row whose node has gone, or which belongs to a category, is left
// as it is.
void TGUIBMContext::FillSongRow(int32_t ARow) {
    TReportListItem* pItem = FListModel->Item(ARow);
    TGUIRefObject* pRef = RefOfListItem(pItem);
    auto* pSong =
        pRef != nullptr ? dynamic_cast<TMusicMetaInfoNode*>(FindNode(pRef->Key)) : nullptr;
    if (pSong != nullptr) UpdateMusicInfoInListItem(pItem, pSong, true);
}

// Writes what is known of a song before it has a meta info: its index in the parent as the
// caption, its name and its singer. UpdateMusicInfoInListItem and the reset share it.
void TGUIBMContext::FillSongHead(TReportListItem* AItem, TMusicMetaInfoNode* ANode) {
    TMusicNodeInfo* pInfo = ANode->MusicInfo();
    const int32_t nIndex = ANode->Parent() != nullptr ? ANode->Parent()->IndexOfChild(ANode) : 0;
    FListModel->SetCaption(AItem, QString::number(nIndex));
    FListModel->SetSubItem(AItem, kColSong, FromGbk(pInfo->SongName));
    // The text NULL as a singer's name stands for no singer and is shown as an empty cell.
    FListModel->SetSubItem(AItem, kColSinger, pInfo->SingerName == "NULL" ? QString() : FromGbk(pInfo->SingerName));
    auto* pParent = dynamic_cast<TGlobalGuideNode*>(ANode->Parent());
    // In a search result the disc column names the site the song came from. Once the song has a
    // meta info, UpdateMusicInfoInListItem writes the disc name over it.
    if (pParent != nullptr && pParent->Info()->SearchFlag) {
        FListModel->SetSubItem(AItem, kColDisc, FromGbk(GetSourceCaption(ANode->GetSiteIdentify())));
    }
}

// Writes the export cell and enters the row under its MI key for later changes. It returns false
// only if a device is present and the song's MI key is not ready; UpdateMusicInfoInListItem then
// leaves the rest of the row unwritten. ALogTag is the caller's name for the log.
bool TGUIBMContext::FillExportColumn(TReportListItem* AItem, TMusicMetaInfoNode* ANode,
                                     const char* ALogTag) {
    TMusicNodeInfo* pInfo = ANode->MusicInfo();
    // Without a device the cell is blanked and the row is not entered under its key. The return is
    // still true, as the other columns do not depend on a device.
    if (!FDeviceFlag) {
        FListModel->SetSubItem(AItem, kColExport, QString());
        FListModel->SetSubItemImage(AItem, kColExport, -1);
        return true;
    }
    if (!pInfo->MIKeyReady) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, MIKey is not ready!<TGUIBMContext.%s>", ANode->Key().c_str(),
                    ALogTag);
        return false;
    }
    const std::string sKey = MIKeyToHexStr(pInfo->MIKey);
    TGUIItemList* pList = FindItemList(sKey);
    // The first row with this key creates the list object. FItemLists owns it, and the map only
    // finds it.
    if (pList == nullptr) {
        FItemLists.push_back(std::make_unique<TGUIItemList>());
        pList = FItemLists.back().get();
        FMIKeyMap.Add(sKey, pList);
    }
    pList->SetListItem(sKey, AItem);
    // Without a status callback the state counts as 0, which shows nothing.
    const auto look = ExportLook(FEnv.GetMIExportStatus ? FEnv.GetMIExportStatus(sKey) : 0, false);
    FListModel->SetSubItem(AItem, kColExport, QString::fromUtf8(look.first));
    FListModel->SetSubItemImage(AItem, kColExport, look.second);
    return true;
}

// Fills a whole row in three steps: the head, the export cell, then the download columns. A song
// without a meta info stops after the second with image 15. The download values are first gathered
// from the meta info, then replaced where a task knows better, and written to the model at the
// end.
void TGUIBMContext::UpdateMusicInfoInListItem(TReportListItem* AItem, TMusicMetaInfoNode* ANode,
                                              bool ARefresh) {
    // Must come first, since binding the song may change the status and the meta info read below.
    if (ARefresh) ANode->UpdateUnInitNode();
    TMusicNodeInfo* pInfo = ANode->MusicInfo();
    FillSongHead(AItem, ANode);
    if (!FillExportColumn(AItem, ANode, "UpdateMusicInfoInListItem")) return;
    TMetaInfo* pItem = ItemOf(ANode);
    if (pItem == nullptr) {
        FListModel->SetImage(AItem, 15);
        return;
    }
    const TStatusLook look = StatusLook(pInfo->Status);
    QString sDisc = FromGbk(pItem->GetPropValue("DiscName"));
    uint32_t nSize = 0, nDone = 0;
    int32_t nPercent = 0;
    pItem->GetDownloadProgress(nSize, nPercent, false, nDone);
    QString sSize = nSize > 0 ? FromGbk(GetSizeText(nSize)) : QString();
    // A percentage of zero is written out only for a downloading (2) or failed (4) song; in the
    // other statuses the cell stays empty. A task found further down replaces this value, so a
    // task at zero always shows 0%.
    QString sPercent = nPercent > 0 ? QString::number(nPercent) + "%"
                       : (pInfo->Status == 2 || pInfo->Status == 4) ? QStringLiteral("0%") : QString();
    int32_t nLyric = -1;
    // The lyric column has no text, only image 17 when the lyric file is in state 2, and image -1
    // otherwise.
    if (TMIAttachedFile* pLyric = pItem->GetAttachedFile("LyricDownloadURL"); pLyric && pLyric->State == 2) nLyric = 17;
    QString sFormat = FromGbk(pItem->GetPropValue("FileFormat"));
    QString sDPCount;
    if (TMIAttachedFile* pSong = pItem->GetAttachedFile("SongDownloadURL")) sDPCount = QString::number(pSong->GetDPCount());
    QString sStatus = QString::fromUtf8(look.Text);
    QString sAccel, sSpeed;
    if (TMITask* pTask = TaskOf(ANode)) {
        sAccel = QString::number(pTask->AccelerationLevel);
        sPercent = QString::number(pTask->Percent) + "%";
        // The acceleration level stays only for a running task whose mandatory files are still
        // incomplete. Speed is filled under the same condition, so a finished or paused song shows
        // neither.
        if (pItem->IsMandatoryDownloadFinished()) {
            sAccel.clear();
        } else if (pTask->IsRunning()) {
            sSpeed = FromGbk(GetSizeText(pTask->Speed)) + "/s";
            if (TMITaskDownloadPoint* pDP = pTask->GetDownloadPointByName("SongDownloadURL")) {
                const std::string sProgress = pDP->GetDPSelectProgressText();
                // A progress of 0/0 says nothing, so the count taken from the meta info is kept.
                if (sProgress != "0/0") sDPCount = FromGbk(sProgress);
                // Only the text changes while a download point is being selected; the row's icon
                // still follows the status.
                if (pDP->IsSelecting()) sStatus = QString::fromUtf8("正在优选");
            }
        } else {
            sAccel.clear();
        }
    }
    FListModel->SetSubItem(AItem, kColDisc, sDisc);
    FListModel->SetSubItem(AItem, kColLyric, QString());
    FListModel->SetSubItemImage(AItem, kColLyric, nLyric);
    FListModel->SetSubItem(AItem, kColFormat, sFormat);
    FListModel->SetSubItem(AItem, kColSize, sSize);
    FListModel->SetSubItem(AItem, kColDPCount, sDPCount);
    FListModel->SetSubItem(AItem, kColPercent, sPercent);
    FListModel->SetSubItem(AItem, kColSpeed, sSpeed);
    FListModel->SetSubItem(AItem, kColAccel, sAccel);
    FListModel->SetSubItem(AItem, kColStatus, sStatus);
    FListModel->SetImage(AItem, look.Image);
}

// Returns a row to the state of a song without download data. All cells are blanked first, because
// the calls after that write only some of them and old size, speed or progress would remain.
// Unlike UpdateMusicInfoInListItem it neither binds the song nor reads its meta info.
void TGUIBMContext::ResetMusicInfoNodeInListItem(TReportListItem* AItem,
                                                 TMusicMetaInfoNode* ANode) {
    for (int32_t i = 0; i < kSubItemCount; ++i) {
        FListModel->SetSubItem(AItem, i, QString());
        FListModel->SetSubItemImage(AItem, i, -1);
    }
    FillSongHead(AItem, ANode);
    FListModel->SetImage(AItem, StatusLook(ANode->MusicInfo()->Status).Image);
    FillExportColumn(AItem, ANode, "ResetMusicInfoNodeInListItem");
}

// Refreshes the row of a song that is on show. A song without a ref has no row now and will be
// read afresh when its category is opened, so nothing is lost by returning.
void TGUIBMContext::OnMusicNodeUpdate(TMusicMetaInfoNode* ANode, int32_t AKind) {
    TGUIRefObject* pRef = FindRef(ANode->Key());
    if (pRef == nullptr) {
        WriteLogFmt(kDetail, "(Node:%s)cannot find node in GUI tree.<TGUIBMContext.OnMusicNodeUpdate>",
                    ANode->Key().c_str());
        return;
    }
    if (pRef->RefListItem == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check,vRefObject.RefTreeNode is nil.<TGUIBMContext.OnMusicNodeUpdate>",
                    ANode->Key().c_str());
        return;
    }
    if (AKind == 2) {
        WriteLogFmt(kDetail, "(Node:%s)MITaskPropertyChange now!<TGUIBMContext.OnMusicNodeUpdate>", ANode->Key().c_str());
        UpdateMusicInfoInListItem(pRef->RefListItem, ANode, true);
    } else if (AKind == 3) {
        ResetMusicInfoNodeInListItem(pRef->RefListItem, ANode);
    } else {
        WriteLogFmt(kDetail, "(Node:%s)MetaInfoPropertyChange now!<TGUIBMContext.OnMusicNodeUpdate>", ANode->Key().c_str());
        UpdateMusicInfoInListItem(pRef->RefListItem, ANode, true);
    }
    // The buttons depend on the status of the song, so a change in the focused row may enable or
    // disable them.
    if (FocusedListItem() == pRef->RefListItem) UpdateMenusButtons();
}

// ---- the form's handlers ----

void TGUIBMContext::TreeViewOnClick(QTreeWidgetItem* ATreeNode) {
    // Shows a category in the list and starts its expansion if its content has not been fetched.
    // The form's change handler and SelectTreeNode both lead here.
    if (ATreeNode == nullptr) return;
    TGUIRefObject* pRef = RefOfTreeNode(ATreeNode);
    if (pRef == nullptr) {
        // A prompt has no node of its own, so selecting one shows its parent instead.
        if (ATreeNode->parent() != nullptr) SelectTreeNode(ATreeNode->parent());
        return;
    }
    TNodeInfo* pInfo = GetNodeInfo(pRef->Key);
    if (pInfo == nullptr) {
        WriteLogFmt(kError, "(Node:Caption%s)Defence Code Check, vNodeInfo is nil!<TGUIBMContext.TreeViewOnClick>",
                    Gbk(ATreeNode->text(0)).c_str());
        return;
    }
    if (pInfo->NodeHandleType != TNodeInfo::nht_Guide) {
        WriteLogFmt(kError,
                    "(Node:Caption%s)Defence Code Check, NodeHandleType: %d isnot nht_Guide in TreeView!<TGUIBMContext.TreeViewOnClick>",
                    Gbk(ATreeNode->text(0)).c_str(), pInfo->NodeHandleType);
        return;
    }
    // CleanUpListView drops refs, so everything after it goes by this copy of the key and looks
    // node and ref up again.
    const std::string sKey = pRef->Key;
    CleanUpListView();
    TNotifyTreeNode* pNode = FindNode(sKey);
    if (pNode == nullptr) return;
    AddChildNodeToListView(pNode);
    UpdateMenusButtons();
    auto* pGuide = static_cast<TGlobalGuideNodeInfo*>(pInfo);
    // A search interface node only shows the searches below it; selecting it never sends an expand
    // command.
    if (pGuide->SearchInterfaceFlag) return;
    const uint8_t nKind = pGuide->CategoryKind, nStatus = pGuide->NavigateStatus;
    // Decides whether opening the category fetches it. kParser and kKestrum categories are fetched
    // when never expanded and again after a failure, so selecting a failed one is a retry; a
    // kCombo category is fetched only when never expanded. A failed kKestrum category outside the
    // cache, for instance, loses its failure prompt, gets the searching one and is sent the expand
    // command.
    const bool bExpand = ((nKind == TGlobalGuideNodeInfo::kParser || nKind == TGlobalGuideNodeInfo::kKestrum) &&
                          (nStatus == TGlobalGuideNodeInfo::kNeverExpanded || nStatus == TGlobalGuideNodeInfo::kFailed)) ||
                         (nKind == TGlobalGuideNodeInfo::kCombo && nStatus == TGlobalGuideNodeInfo::kNeverExpanded);
    if (!bExpand) return;
    QTreeWidgetItem* pTree = FindRef(sKey) ? FindRef(sKey)->RefTreeNode : nullptr;
    if (pTree == nullptr) return;
    // The old failure text goes first, otherwise the new prompt would be added behind it and only
    // one of them removed later.
    if (nStatus == TGlobalGuideNodeInfo::kFailed) RemoveExpandPromptInfo(pTree, sKey);
    FTreeView->setFocus();
    // A server category the loaded cache lacks is asked of the server, so it shows the prompt too.
    const TOffLineBrowser* pOffLine = BrowserManager()->OffLineBrowser();
    const bool bCached = pOffLine != nullptr && pOffLine->Loaded && pOffLine->IsCached(sKey);
    // Shown before the command is sent, so that an outcome reported during the command finds the
    // prompt to remove or reword.
    if ((nKind == TGlobalGuideNodeInfo::kKestrum && !bCached) || pGuide->SearchFlag) AddExpandPromptInfo(pTree);
    TCommandParam command;
    command.SetExpand();
    SendNodeCommand(sKey, command);
}

void TGUIBMContext::TreeViewOnMouseClick() {
    if (QTreeWidgetItem* p = FTreeView->currentItem()) p->setExpanded(true);
    UpdateMenusButtons();
}

void TGUIBMContext::ListViewOnClick() {
    UpdateMenusButtons();
}

// Selects a node wherever it is shown. For a node with a parent the category is selected first,
// which rebuilds the list and gives a song its row; only then can the ref and its row be looked
// up. If the parent has no tree item, nothing is selected.
void TGUIBMContext::LocateNode(TNotifyTreeNode* ANode) {
    if (ANode == nullptr) return;
    if (ANode->Parent() == nullptr) {
        if (TGUIRefObject* pRef = FindRef(ANode->Key()); pRef && pRef->RefTreeNode) SelectTreeNode(pRef->RefTreeNode);
        return;
    }
    TGUIRefObject* pParentRef = FindRef(ANode->Parent()->Key());
    if (pParentRef == nullptr || pParentRef->RefTreeNode == nullptr) return;
    SelectTreeNode(pParentRef->RefTreeNode);
    TGUIRefObject* pRef = FindRef(ANode->Key());
    if (pRef == nullptr || pRef->RefListItem == nullptr) return;
    const int32_t nRow = FListModel->RowOf(pRef->RefListItem);
    if (nRow < 0) return;
    const QModelIndex i = FListModel->index(nRow, 0);
    FListView->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    FListView->scrollTo(i);
    FListView->setFocus();
}

// Opens the focused row. A category is selected in the tree, after getting a tree item if it has
// none, and a song is started, paused or opened according to its status.
void TGUIBMContext::ListViewOnDblClick() {
    TReportListItem* pItem = FocusedListItem();
    if (pItem == nullptr) return;
    TGUIRefObject* pRef = RefOfListItem(pItem);
    if (pRef == nullptr) {
        WriteLogFmt(kError, "(Node:Caption%s)Defence Code Check, vRefObject is nil!<TGUIBMContext.ListViewOnDblClick>",
                    Gbk(pItem->Caption).c_str());
        return;
    }
    const std::string sKey = pRef->Key;
    TNotifyTreeNode* pNode = FindNode(sKey);
    TNodeInfo* pInfo = pNode ? pNode->GetNodeInfo() : nullptr;
    if (pInfo == nullptr) return;
    if (pInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        if (pRef->RefTreeNode == nullptr) {
            TNotifyTreeNode* pParent = pNode->Parent();
            if (pParent == nullptr) {
                WriteLogFmt(kError, "(Node:%s)Defence Code Check, vParentNode is nil!<TGUIBMContext.ListViewOnDblClick>",
                            sKey.c_str());
                return;
            }
            TGUIRefObject* pParentRef = FindRef(pParent->Key());
            if (pParentRef == nullptr) {
                WriteLogFmt(kError,
                            "(Node:%s)Defence Code Check, vParentRefObject is nil!<TGUIBMContext.ListViewOnDblClick>",
                            sKey.c_str());
                return;
            }
            if (pParentRef->RefTreeNode == nullptr) {
                WriteLogFmt(kError,
                            "(Node:%s)Defence Code Check, vParentRefObject.RefTreeNode is nil!<TGUIBMContext.ListViewOnDblClick>",
                            sKey.c_str());
                return;
            }
            QTreeWidgetItem* pTree = AddTreeChild(pParentRef->RefTreeNode, Gbk(pItem->Caption));
            if (FEnv.TreeImages) pTree->setIcon(0, FEnv.TreeImages(GetGuideNodeImageIndex(pNode->Caption(), pParent->Caption())));
            // The row's ref now serves the tree item too. This must be done before the selection
            // below, since CleanUpListView deletes refs that have only a row.
            SetRefData(pTree, pRef);
            pRef->SetRefer(pTree, pItem);
        }
        SelectTreeNode(pRef->RefTreeNode);
        return;
    }
    if (pInfo->NodeHandleType == TNodeInfo::nht_Music) ProcessMusicNodeDblClick(static_cast<TMusicMetaInfoNode*>(pNode));
}

// A complete song (5) is sent the execute command, a song that is not active (0, 1 or 4) is
// started, and one that is downloading or queued (2 or 3) is paused. Both latter calls pass false
// for quiet, so a retry of a failed song may ask its question.
void TGUIBMContext::ProcessMusicNodeDblClick(TMusicMetaInfoNode* ANode) {
    const uint8_t nStatus = ANode->MusicInfo()->Status;
    if (nStatus == 5) {
        TCommandParam command;
        command.SetExecute();
        SendNodeCommand(ANode->Key(), command);
        UpdateMenusButtons();
    } else if (nStatus == 0 || nStatus == 1 || nStatus == 4) {
        ProcessDownload(ANode->Key(), false);
    } else if (nStatus == 2 || nStatus == 3) {
        ProcessPause(ANode->Key(), false);
    }
}

// ---- commands ----

void TGUIBMContext::SendNodeCommand(const std::string& AKey, TCommandParam& ACommand) {
    // Without a manager or a user browser the command is dropped without a log line. Callers pass
    // a local object, so it is valid only for the duration of this call.
    if (BrowserManager() != nullptr && BrowserManager()->UserBrowser() != nullptr)
        BrowserManager()->UserBrowser()->NodeDoCommand(AKey, ACommand);
}

void TGUIBMContext::ProcessGUICommand(int32_t ACommandID) {
    // The keyboard focus picks the target: the same command ID means the current category when the
    // tree has the focus and the selected songs otherwise.
    ProcessGUICommandOn(FTreeView->hasFocus(), ACommandID);
}

// Runs a menu command. The tree takes only 7, delete. The list takes 4 for start, 7 for delete, 9
// for pause and 11 for export on the selected songs, and 8 for the black list on the first one
// alone. Any question about the selection as a whole is asked before the first song is touched.
void TGUIBMContext::ProcessGUICommandOn(bool ATree, int32_t ACommandID) {
    if (ATree) {
        QTreeWidgetItem* pTree = FTreeView->currentItem();
        if (pTree == nullptr) {
            WriteLog(kError, "Defence Code Check, FTreeView.Selected is nil!<TGUIBMContext.ProcessGUICommand>");
            return;
        }
        TGUIRefObject* pRef = RefOfTreeNode(pTree);
        if (pRef == nullptr) {
            WriteLog(kError, "Defence Code Check, vTreeNode.Data is nil!<TGUIBMContext.ProcessGUICommand>");
            return;
        }
        if (FindRef(pRef->Key) == nullptr) {
            WriteLog(kError,
                     "Defence Code Check, Cannot find Node by RefObject is nil for TreeNode!<TGUIBMContext.ProcessGUICommand>");
            return;
        }
        if (ACommandID != 7) {
            WriteLogFmt(kError, "Defence Code Check, unKnown CommandID %d for TreeView<TGUIBMContext.ProcessGUICommand>",
                        ACommandID);
            return;
        }
        // The question appears only if the hint is on and there is a prompter; otherwise the
        // delete goes ahead at once. Any answer but OK ends the command.
        if (FEnv.DeleteHint && FEnv.DeleteHint() && FEnv.Prompter != nullptr &&
            FEnv.Prompter->MessageBox(Gbk("您是否确认要删除当前的导航目录?"), Gbk("询问"), MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
            return;
        ProcessDelete(pRef->Key);
        return;
    }
    const std::vector<TReportListItem*> selected = SelectedListItems();
    if (selected.empty()) {
        WriteLog(kError, "Defence Code Check, FListView.Selected is nil!<TGUIBMContext.ProcessGUICommand>");
        return;
    }
    TGUIRefObject* pFirst = RefOfListItem(selected.front());
    if (pFirst == nullptr) {
        WriteLog(kError, "Defence Code Check, vListItem.Data is nil!<TGUIBMContext.ProcessGUICommand>");
        return;
    }
    if (FindRef(pFirst->Key) == nullptr) {
        WriteLog(kError, "Defence Code Check, Cannot find Node by RefObject is nil!<TGUIBMContext.ProcessGUICommand>");
        return;
    }
    // With several songs selected, the question for each song is replaced by one for them all.
    const bool bQuiet = selected.size() > 1;
    // A complete song that a start would download again, deleting its file.
    auto isComplete = [this](const std::string& k) {
        auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(k));
        return pSong != nullptr && pSong->MusicInfo()->Status == 5 && ItemOf(pSong) != nullptr;
    };
    // Quiet, a start downloads again only the complete songs the person
    // agreed to for the whole selection; the others keep their files.
    std::set<std::string> complete;  // the songs asked about
    bool bAgreed = false;
    // The lambdas capture complete and bAgreed by reference, because both get their values only
    // after the switch, just before the loop that calls run.
    std::function<void(const std::string&)> run;
    switch (ACommandID) {
    case 4:
        run = [&](const std::string& k) {
            // A song that was in the question follows the answer. A song that became complete
            // after the question was never asked about, so it is kept even if the answer was yes.
            if (bQuiet && (complete.count(k) != 0 ? !bAgreed : isComplete(k))) {
                WriteLogFmt(kDetail, "(Node:%s) complete, kept as it is!<TGUIBMContext.ProcessGUICommand>",
                            k.c_str());
                return;
            }
            ProcessDownload(k, bQuiet);
        };
        break;
    case 7:
        if (FEnv.DeleteHint && FEnv.DeleteHint() && FEnv.Prompter != nullptr &&
            FEnv.Prompter->MessageBox(Gbk("您是否确认要删除当前选中的所有歌曲?"), Gbk("询问"), MB_OKCANCEL | MB_ICONQUESTION) !=
                IDOK)
            return;
        run = [&](const std::string& k) { ProcessDelete(k); };
        break;
    case 8: ProcessBlackList(pFirst->Key); return;
    case 9: run = [&](const std::string& k) { ProcessPause(k, bQuiet); }; break;
    case 11: run = [&](const std::string& k) { ProcessExport(k); }; break;
    default:
        WriteLogFmt(kError, "Defence Code Check, unKnown CommandID %d for ListView<TGUIBMContext.ProcessGUICommand>",
                    ACommandID);
        return;
    }
    // Keys first: a command may change the list's rows.
    std::vector<std::string> keys{pFirst->Key};
    for (size_t i = 1; i < selected.size(); ++i) {
        TGUIRefObject* pRef = RefOfListItem(selected[i]);
        if (pRef == nullptr || FindRef(pRef->Key) == nullptr) {
            WriteLog(kError, "Defence Code Check, Cannot find Node by RefObject(1) is nil!<TGUIBMContext.ProcessGUICommand>");
            // The collection ends at the first row without a valid ref, but the command still runs
            // for the songs above it.
            break;
        }
        keys.push_back(pRef->Key);
    }
    // Declared outside the block below so that the batch lives on through the loop that starts the
    // downloads.
    std::optional<TMIReDownloadBatch> batch;
    if (ACommandID == 4 && bQuiet) {
        for (const std::string& k : keys)
            if (isComplete(k)) complete.insert(k);
        bAgreed = AgreesToReDownload(FEnv.Prompter, selected.size(), complete.size(),
                                     HintOn(FEnv.ReDownloadHint), "");
        // One durable note for all of them before the first file goes; the
        // nodes are found again, as the question's loop may have removed some.
        if (bAgreed && !complete.empty()) {
            std::vector<TMetaInfo*> items;
            for (const std::string& k : complete)
                if (TMetaInfo* p = ItemOf(dynamic_cast<TMusicMetaInfoNode*>(FindNode(k))))
                    items.push_back(p);
            batch.emplace(items, BrowserManager()->MITaskManager());
        }
    }
    for (const std::string& k : keys) run(k);
}

// Starts a song of status 0, 1, 4 or 5 and refuses one that is downloading or queued. A complete
// song is first reset and a failed one may first get another link; then all of them take the same
// download command. AQuiet suppresses only the question for a complete song.
void TGUIBMContext::ProcessDownload(const std::string& AKey, bool AQuiet) {
    TNotifyTreeNode* pNode = FindNode(AKey);
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(pNode);
    if (pSong == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, node is not metainfo<TGUIBMContext.ProcessDownload>", AKey.c_str());
        return;
    }
    TMusicNodeInfo* pInfo = pSong->MusicInfo();
    // A copy taken on entry: the reset of a complete song below may change its status, and the
    // branches must go by what it was when the command came.
    const uint8_t nStatus = pInfo->Status;
    if (nStatus != 0 && nStatus != 1 && nStatus != 4 && nStatus != 5) {
        WriteLogFmt(kDetail, "(Node:%s) not accept status:%d!<TGUIBMContext.ProcessDownload>", AKey.c_str(), nStatus);
        return;
    }
    // Only a song with status 0 is reported as a download; resuming, retrying and downloading
    // again are not.
    if (nStatus == 0) ReportDownload(pSong);
    if (nStatus == 5) {
        TMetaInfo* pItem = ItemOf(pSong);
        if (pItem == nullptr) return;
        // Quiet: the command asked once for all its rows.
        if (!AQuiet && !AgreesToReDownload(
                           FEnv.Prompter, 1, 1, HintOn(FEnv.ReDownloadHint),
                           Gbk("是否希望在当前可用下载链接中选择一个新的下载链接重新下载歌曲？")))
            return;
        if (pInfo->MetaInfoDefine == nullptr) {
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, MetaInfoDefine is nil!<TGUIBMContext.ProcessDownload>",
                        AKey.c_str());
            return;
        }
        // A song whose task is busy is left as it is, as a delete leaves it.
        if (!pInfo->MetaInfoDefine->CanDestroyMetaInfoInstance(pItem)) {
            WriteLogFmt(kError, "(Node:%s) Defence Code Check, vMetaInfo can't be safe destroy!<TGUIBMContext.ProcessDownload>",
                        AKey.c_str());
            return;
        }
        // Reset rather than destroyed: the song keeps its record and its
        // place in the user's own lists, as a start in the library keeps them.
        if (TMITaskManager* pTasks = BrowserManager()->MITaskManager())
            pTasks->ResetForReDownload(pItem, false);
    }
    if (nStatus == 4) {
        TMetaInfo* pItem = ItemOf(pSong);
        if (pItem == nullptr) return;
        // Yes retries the failed files before the command is sent, no sends it without that, and
        // cancel leaves the song alone. When the hint is off or the song's properties are not all
        // ready, the command goes out without a question.
        if (pItem->IsAllMPropReady() && FEnv.DownloadFailHint && FEnv.DownloadFailHint() && FEnv.Prompter != nullptr) {
            const int32_t n = FEnv.Prompter->MessageBox(
                Gbk("是否希望从当前可用下载链接中换一个链接来重新下载当前下载失败的歌曲？"), Gbk("重新下载提示 - 换一个试试"),
                MB_YESNOCANCEL | MB_ICONQUESTION);
            if (n == IDCANCEL) return;
            if (n == IDYES) pItem->RetryFailedAttachedFiles();
        }
    }
    TCommandParam command;
    command.SetDownload();
    SendNodeCommand(AKey, command);
}

// Accepts only a song that is downloading (2) or queued (3), the two statuses for which the table
// in UpdateBMStatusByNodeInfo enables pause. Nothing is asked, so the quiet flag has no effect.
void TGUIBMContext::ProcessPause(const std::string& AKey, bool /*AQuiet*/) {
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(AKey));
    if (pSong == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, node is not metainfo<TGUIBMContext.ProcessPause>", AKey.c_str());
        return;
    }
    const uint8_t nStatus = pSong->MusicInfo()->Status;
    if (nStatus != 2 && nStatus != 3) {
        WriteLogFmt(kDetail, "(Node:%s) not accept status:%d!<TGUIBMContext.ProcessPause>", AKey.c_str(), nStatus);
        return;
    }
    TCommandParam command;
    command.SetPause();
    SendNodeCommand(AKey, command);
}

// Sends the delete command if the node's state allows it and logs the refusal otherwise. It never
// asks; ProcessGUICommandOn has done so before calling.
void TGUIBMContext::ProcessDelete(const std::string& AKey) {
    TNotifyTreeNode* pNode = FindNode(AKey);
    TNodeInfo* pInfo = pNode ? pNode->GetNodeInfo() : nullptr;
    if (pInfo != nullptr && pInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        auto* pGuide = static_cast<TGlobalGuideNodeInfo*>(pInfo);
        // A search result goes only when expanded and no song of it runs.
        if (pGuide->SearchFlag && !pGuide->SearchInterfaceFlag &&
            (pGuide->NavigateStatus == TGlobalGuideNodeInfo::kExpanded ||
             pGuide->NavigateStatus == TGlobalGuideNodeInfo::kPartlyExpanded) &&
            IsCanDeleteSearchNode(AKey)) {
            TCommandParam command;
            command.SetDelete();
            SendNodeCommand(AKey, command);
        } else {
            WriteLogFmt(kDetail, "(Node:%s) not accept status:%d for GuideNode!<TGUIBMContext.ProcessDelete>",
                        AKey.c_str(), pGuide->NavigateStatus);
        }
        return;
    }
    if (pInfo != nullptr && pInfo->NodeHandleType == TNodeInfo::nht_Music) {
        const uint8_t nStatus = static_cast<TMusicNodeInfo*>(pInfo)->Status;
        // The same statuses for which the table in UpdateBMStatusByNodeInfo enables delete. A
        // downloading song (2) must be paused first, and one of status 0 is refused.
        if (nStatus == 1 || nStatus == 3 || nStatus == 4 || nStatus == 5) {
            TCommandParam command;
            command.SetDelete();
            SendNodeCommand(AKey, command);
        } else {
            WriteLogFmt(kDetail, "(Node:%s) not accept status:%d for MetaInfo Node!<TGUIBMContext.ProcessDelete>",
                        AKey.c_str(), nStatus);
        }
        return;
    }
    WriteLogFmt(kError, "(Node:%s)Defence Code Check, node is not metainfo<TGUIBMContext.ProcessDelete>", AKey.c_str());
}

// Tells whether a search result can go without cutting off a download. It is false while the node
// is expanding, if a child is not a song, or if any song's task is running; an empty node passes.
// The menus ask it as well as ProcessDelete, so it must not change anything.
bool TGUIBMContext::IsCanDeleteSearchNode(const std::string& AKey) {
    TNotifyTreeNode* pNode = FindNode(AKey);
    auto* pGuide = dynamic_cast<TGlobalGuideNode*>(pNode);
    if (pGuide == nullptr || pGuide->Info()->NavigateStatus == TGlobalGuideNodeInfo::kExpanding) return false;
    for (int32_t i = 0; i < pNode->ChildCount(); ++i) {
        auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(pNode->Child(i));
        if (pSong == nullptr) return false;
        // A context without a task cannot prove that the song is idle, so it counts as a reason to
        // refuse.
        if (pSong->MusicInfo()->SongTaskContext != nullptr) {
            TMITask* pTask = TaskOf(pSong);
            if (pTask == nullptr) {
                WriteLogFmt(kError, "(Node:%s)Defence Code Check, vMITask is not assigned in <TGUIBMContext.IsCanDeleteSearchNode>",
                            pSong->Key().c_str());
                return false;
            }
            if (pTask->IsRunning()) return false;
        }
    }
    return true;
}

// Handles the complaint that a complete song is the wrong one. A dialog result of 0 cancels
// without a report. A result of 1 marks the song as wrong and fetches it again only if it has
// another link; any other result goes straight to a new download.
void TGUIBMContext::ProcessBlackList(const std::string& AKey) {
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(AKey));
    if (pSong == nullptr || pSong->MusicInfo()->Status != 5) return;
    // Taken before the dialog opens, so the report carries the times before and after it.
    const std::string sBefore = NowText();
    const int32_t nChoice = FEnv.ShowBlackListDialog ? FEnv.ShowBlackListDialog() : 0;
    if (nChoice == 0) return;
    ReportBlackList(sBefore, NowText());
    if (nChoice == 1) {
        TMetaInfo* pItem = ItemOf(pSong);
        if (pItem == nullptr) return;
        TMIAttachedFile* pFile = pItem->GetAttachedFile("SongDownloadURL");
        // Counted before the command is sent, with the current link still included, so a count of
        // 1 means there is no other.
        const int32_t nLinks = pFile != nullptr ? pFile->GetDPCount() : 0;
        TCommandParam command;
        command.SetWrongSong();
        SendNodeCommand(AKey, command);
        // No other link to fetch it from: the file is kept.
        if (nLinks <= 1) {
            if (FEnv.Prompter != nullptr)
                FEnv.Prompter->MessageBox(
                    Gbk("货不对版的歌曲链接已记录，但由于当前已没有其它可用下载链接，因而我们将保留您当前的文件!"),
                    Gbk("货不对版提示 - 换一个试试"), MB_OK | MB_ICONINFORMATION);
            FListView->setFocus();
            return;
        }
    }
    // Not quiet, so ProcessDownload may still ask before it replaces the complete file.
    ProcessDownload(AKey, false);
}

// Exports a complete song at once. For any other valid status it notes the wish with
// SetPostDownloadAction(1), which ExportIfRequested acts on when the song is ready, and starts the
// download where none is under way. The reported result is 1 for a song exported from its file and
// 2 for one that has to be downloaded first.
void TGUIBMContext::ProcessExport(const std::string& AKey) {
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(AKey));
    if (pSong == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, node is not metainfo<TGUIBMContext.ProcessExport>", AKey.c_str());
        return;
    }
    TMusicNodeInfo* pInfo = pSong->MusicInfo();
    const std::string sKey = MIKeyToHexStr(pInfo->MIKey);
    TCommandParam download;
    download.SetDownload();
    switch (pInfo->Status) {
    case 0:
        ReportDownload(pSong);
        ReportExport(pSong, sKey, 2);
        // Noted before the download command is sent, so that the song cannot become ready without
        // the request on it.
        pInfo->SetPostDownloadAction(1);
        SendNodeCommand(AKey, download);
        break;
    case 4: {
        TMetaInfo* pItem = ItemOf(pSong);
        if (pItem == nullptr) return;
        if (pItem->IsAllMPropReady() && FEnv.DownloadFailHint && FEnv.DownloadFailHint() && FEnv.Prompter != nullptr) {
            const int32_t n = FEnv.Prompter->MessageBox(
                Gbk("是否希望从当前可用下载链接中换一个链接来重新下载歌曲，从而进一步完成导出操作？"),
                Gbk("重新下载提示 - 换一个试试"), MB_YESNOCANCEL | MB_ICONQUESTION);
            // Cancel comes before the report and the note, so nothing of the request remains.
            if (n == IDCANCEL) return;
            if (n == IDYES) pItem->RetryFailedAttachedFiles();
        }
        ReportExport(pSong, pItem->GetMIKeyText(), 2);
        pInfo->SetPostDownloadAction(1);
        SendNodeCommand(AKey, download);
        break;
    }
    case 5: {
        ReportExport(pSong, sKey, 1);
        const int32_t nState = FEnv.GetMIExportStatus ? FEnv.GetMIExportStatus(sKey) : 0;
        TMetaInfoManager* pStore = BrowserManager()->MetaInfoManager();
        TMetaInfo* pItem = pStore != nullptr ? pStore->GetMetaInfoByMIKey(pInfo->MIKey) : nullptr;
        // An export starts only from state 0 or 2; ExportIfRequested applies the same test.
        if ((nState == 0 || nState == 2) && pItem != nullptr && FEnv.ExportMetaInfo) FEnv.ExportMetaInfo(pItem);
        break;
    }
    case 1:
        ReportExport(pSong, sKey, 2);
        pInfo->SetPostDownloadAction(1);
        SendNodeCommand(AKey, download);
        break;
    // The download is already running or queued, so the note is enough and no command is sent.
    case 2:
    case 3:
        ReportExport(pSong, sKey, 2);
        pInfo->SetPostDownloadAction(1);
        break;
    default: break;
    }
}

// The second half of ProcessExport, reached through OnMusicNodeReady. It does nothing unless the
// song is complete and carries a request for action 1, so ready songs nobody wanted to export pass
// through unchanged. The meta info is looked up by MI key in the manager's store, and without one
// there no export starts.
void TGUIBMContext::ExportIfRequested(TMusicNodeInfo* AInfo) {
    if (AInfo == nullptr || AInfo->Status != 5 || !AInfo->PostDownloadActionRequested || AInfo->PostDownloadAction != 1)
        return;
    const int32_t nState = FEnv.GetMIExportStatus ? FEnv.GetMIExportStatus(MIKeyToHexStr(AInfo->MIKey)) : 0;
    if (nState != 0 && nState != 2) return;
    TMetaInfoManager* pStore = BrowserManager()->MetaInfoManager();
    if (TMetaInfo* pItem = pStore != nullptr ? pStore->GetMetaInfoByMIKey(AInfo->MIKey) : nullptr)
        if (FEnv.ExportMetaInfo) FEnv.ExportMetaInfo(pItem);
}

// Works out which commands a node takes, in the order start, pause, delete, black list. For a null
// info, an unknown node type or a status above 5 the array is not written, so callers must pass it
// in already set to false.
void TGUIBMContext::UpdateBMStatusByNodeInfo(TNodeInfo* AInfo, bool AFlags[4]) {
    if (AInfo == nullptr) {
        WriteLog(kError, "Defence Code Check, ANodeInfo is nil!<TGUIBMContext.UpdateBMStatusByNodeInfo>");
        return;
    }
    if (AInfo->NodeHandleType == TNodeInfo::nht_Guide) {
        auto* pGuide = static_cast<TGlobalGuideNodeInfo*>(AInfo);
        AFlags[0] = AFlags[1] = AFlags[3] = false;
        AFlags[2] = pGuide->SearchFlag && !pGuide->SearchInterfaceFlag && IsCanDeleteSearchNode(AInfo->Key);
        return;
    }
    if (AInfo->NodeHandleType != TNodeInfo::nht_Music) return;
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(AInfo->Key));
    // While the song's task is in the middle of an asynchronous operation, all four commands are
    // off, whatever the status.
    if (TMITask* pTask = TaskOf(pSong); pTask != nullptr && pTask->IsAsyncOperationProcessing()) {
        AFlags[0] = AFlags[1] = AFlags[2] = AFlags[3] = false;
        return;
    }
    // One row for each status, 0 to 5. A queued song (3), for example, can be paused and deleted,
    // and only a complete one (5) can be put on the black list. The columns must agree with the
    // statuses that ProcessDownload, ProcessPause, ProcessDelete and ProcessBlackList accept.
    static const bool table[6][4] = {{true, false, false, false}, {true, false, true, false},
                                     {false, true, false, false}, {false, true, true, false},
                                     {true, false, true, false},  {true, false, true, true}};
    const uint8_t nStatus = static_cast<TMusicNodeInfo*>(AInfo)->Status;
    if (nStatus > 5) return;
    for (int i = 0; i < 4; ++i) AFlags[i] = table[nStatus][i];
}

// Writes the current category's flags over AMask. It returns false only if the current item has no
// ref, as with a prompt, and UpdateMenusButtons then leaves the buttons unchanged. With no current
// item it returns true and AMask keeps its values.
bool TGUIBMContext::TreeFlags(bool AMask[4]) {
    QTreeWidgetItem* pTree = FTreeView->currentItem();
    if (pTree == nullptr) return true;
    TGUIRefObject* pRef = RefOfTreeNode(pTree);
    if (pRef == nullptr) {
        WriteLogFmt(kError,
                    "(Node:%s) FTreeView.Selected.Data is nil!<TGUIBMContext.UpdateMenusButtons>",
                    Gbk(pTree->text(0)).c_str());
        return false;
    }
    bool flags[4] = {false, false, false, false};
    UpdateBMStatusByNodeInfo(GetNodeInfo(pRef->Key), flags);
    for (int i = 0; i < 4; ++i) AMask[i] = flags[i];
    return true;
}

// Adds the selected songs' flags to those already in AMask. Start, pause and delete are on if any
// one song takes them, as the commands skip the songs that do not. With a complete and a
// downloading song selected, all three are on.
void TGUIBMContext::ListFlags(bool AMask[4]) {
    const std::vector<TReportListItem*> selected = SelectedListItems();
    if (selected.empty() || RefOfListItem(selected.front()) == nullptr) return;
    for (size_t n = 0; n < selected.size(); ++n) {
        TGUIRefObject* pRef = RefOfListItem(selected[n]);
        if (pRef == nullptr) break;
        bool flags[4] = {false, false, false, false};
        UpdateBMStatusByNodeInfo(GetNodeInfo(pRef->Key), flags);
        for (int i = 0; i < 3; ++i) AMask[i] = AMask[i] || flags[i];
        // The black list takes one song, so a second selected row switches its flag off again.
        AMask[3] = n == 0 ? (AMask[3] || flags[3]) : false;
    }
}

namespace {
// Packs one flag into each byte, start lowest. Start and delete together give 0x00010001.
uint32_t MaskBytes(const bool AMask[4]) {
    return (AMask[0] ? 1u : 0u) | (AMask[1] ? 1u << 8 : 0u) | (AMask[2] ? 1u << 16 : 0u) |
           (AMask[3] ? 1u << 24 : 0u);
}
}  // namespace

// The commands of one view alone, whereas UpdateMenusButtons merges both. The result of TreeFlags
// can be ignored here, since the mask is still all false when it fails.
uint32_t TGUIBMContext::CommandMask(bool ATree) {
    bool mask[4] = {false, false, false, false};
    if (ATree) {
        TreeFlags(mask);
        // The tree's nodes take Delete only.
        mask[0] = mask[1] = mask[3] = false;
    } else {
        ListFlags(mask);
    }
    return MaskBytes(mask);
}

// Merges the current category's commands with those of the selected songs, since the menus and
// buttons are shared by both views. TreeFlags must run first, because it overwrites the mask and
// ListFlags adds to it.
void TGUIBMContext::UpdateMenusButtons() {
    bool mask[4] = {false, false, false, false};
    if (!TreeFlags(mask)) return;
    ListFlags(mask);
    const uint32_t nMask = MaskBytes(mask);
    if (FEnv.SetNavigateButtonsEnabled) FEnv.SetNavigateButtonsEnabled(nMask);
    WriteLogFmt(kDetail,
                "(GUI)Update Menues and Buttons to Start:%s, Pause:%s, Delete:%s, BlackList:%s !<TGUIBMContext.UpdateBMStatusByNodeInfo>",
                BoolText(mask[0]), BoolText(mask[1]), BoolText(mask[2]), BoolText(mask[3]));
}

// Looks at the focused row, as PlaySelectedSong does, and not at the whole selection.
bool TGUIBMContext::IsSelectedSongPlayable() {
    TNodeInfo* pInfo = GetFocusedNodeInfo();
    return pInfo != nullptr && pInfo->NodeHandleType == TNodeInfo::nht_Music &&
           static_cast<TMusicNodeInfo*>(pInfo)->Status == 5;
}

// Checks the status again instead of relying on IsSelectedSongPlayable having been called. A song
// whose meta info is not a TMIMusic is passed over.
void TGUIBMContext::PlaySelectedSong() {
    TGUIRefObject* pRef = RefOfListItem(FocusedListItem());
    if (pRef == nullptr) return;
    auto* pSong = dynamic_cast<TMusicMetaInfoNode*>(FindNode(pRef->Key));
    if (pSong == nullptr || pSong->MusicInfo()->Status != 5) return;
    auto* pItem = dynamic_cast<TMIMusic*>(ItemOf(pSong));
    if (pItem == nullptr) return;
    if (FEnv.PlaySong) FEnv.PlaySong(pItem->GetMIKeyText());
}

// Starts the search typed into the box. The radio buttons choose the root node by name, songs or
// singers; if neither is checked the root stays empty and nothing is searched.
void TGUIBMContext::ProcessSearchInput() {
    if (FEnv.SearchBox == nullptr) return;
    const std::string sText = Gbk(FEnv.SearchBox->currentText().trimmed());
    std::string sRoot;
    if (FEnv.RadioMusic != nullptr && FEnv.RadioMusic->isChecked()) {
        // This is the box's own prompt asking for a song's name, not something to search for. The
        // singer branch does the same with its prompt.
        if (sText == Gbk("请输入歌曲名")) return;
        sRoot = "KeyWordSongSearchRoot";
    } else if (FEnv.RadioSinger != nullptr && FEnv.RadioSinger->isChecked()) {
        if (sText == Gbk("请输入歌手名")) return;
        sRoot = "KeyWordSingerSearchRoot";
    }
    if (sText.empty() || sRoot.empty()) return;
    TGlobalGuideNode* pNode = BrowserManager()->ProcessSearch(sText, sRoot);
    // The person asked: the answer shows at once, in the search's own node,
    // whether it is new or an earlier search of the same text (which the
    // manager has already selected).
    TGUIRefObject* pRef = pNode != nullptr ? FindRef(pNode->Key()) : nullptr;
    if (pRef != nullptr && pRef->RefTreeNode != nullptr &&
        FTreeView->currentItem() != pRef->RefTreeNode)
        SelectTreeNode(pRef->RefTreeNode);
}

// Offers completions while the person types. If the text equals an item, that item is offered.
// Otherwise the items are renewed from the song or singer dictionary, and the list opens only if
// one of them begins with the text.
void TGUIBMContext::SearchBoxOnChange() {
    QComboBox* pBox = FEnv.SearchBox;
    if (pBox == nullptr) return;
    const QString t = pBox->currentText();
    const QString s = t.trimmed();
    // Writing the items and the text back must not come here again.
    const QSignalBlocker block(pBox);
    // Selecting an item or refilling the box changes the text in its edit line. This puts back
    // exactly what was typed, including outer spaces that the lookup ignores, with nothing
    // selected and the cursor at the end, so the next key adds to it.
    auto restore = [&] {
        pBox->setEditText(t);
        if (QLineEdit* pEdit = pBox->lineEdit()) {
            pEdit->deselect();
            pEdit->setCursorPosition(static_cast<int>(t.size()));
        }
    };
    const int nFound = pBox->findText(s, Qt::MatchFixedString);
    if (nFound >= 0) {
        pBox->setCurrentIndex(nFound);
        restore();
        // The index of the matching item; the call at the end passes -1, as there only a beginning
        // matched.
        if (FEnv.ShowCompletion) FEnv.ShowCompletion(nFound);
        return;
    }
    if (FEnv.HideCompletion) FEnv.HideCompletion();
    TKeyWordDict* pDict = FEnv.RadioMusic == nullptr || FEnv.RadioMusic->isChecked()
                              ? FEnv.SongDict
                              : FEnv.SingerDict;
    // While the dictionary is busy the box keeps its present items, and the prefix test below runs
    // on those.
    if (pDict != nullptr && !pDict->Busy()) {
        std::vector<std::string> items;
        for (int i = 0; i < pBox->count(); ++i) items.push_back(Gbk(pBox->itemText(i)));
        // The vector goes in with the box's present items, and the box is rebuilt from what it
        // holds afterwards.
        pDict->Lookup(Gbk(s), items);
        pBox->clear();
        for (const std::string& item : items) pBox->addItem(FromGbk(item));
    }
    bool bPrefix = false;
    for (int i = 0; i < pBox->count() && !bPrefix; ++i) bPrefix = pBox->itemText(i).startsWith(s, Qt::CaseInsensitive);
    restore();
    if (bPrefix && FEnv.ShowCompletion) FEnv.ShowCompletion(-1);
}

// ---- usage reports ----

std::string TGUIBMContext::ClientId() const {
    return FEnv.ClientId ? FEnv.ClientId() : std::string();
}

// A download is reported as a single moment, so both time fields get the same value. The node's
// key goes along to tell where in the tree the song was chosen.
void TGUIBMContext::ReportDownload(TMusicMetaInfoNode* ANode) {
    TMusicNodeInfo* pInfo = ANode->MusicInfo();
    const std::string sNow = NowText();
    ADRReport.ReportDownloadInfo(
        {ClientId(), sNow, sNow, MIKeyToHexStr(pInfo->MIKey), pInfo->SongName, pInfo->SingerName, ANode->Key()});
}

void TGUIBMContext::ReportSearch(const std::string& ARootName, const std::string& AText) {
    // A song search puts the text in the first of the two text fields with type 1; any other root
    // puts it in the second with type 2. The unused field is left empty.
    const bool bSong = ARootName == "KeyWordSongSearchRoot";
    const std::string sNow = NowText();
    ADRReport.ReportSearchInfo(
        {ClientId(), sNow, sNow, bSong ? AText : std::string(), bSong ? std::string() : AText, bSong ? "1" : "2"});
}

void TGUIBMContext::ReportBlackList(const std::string& ATime1, const std::string& ATime2) {
    ADRReport.ReportBlackListInfo({ClientId(), ATime1, ATime2});
}

// AResult comes from ProcessExport: 1 if the song's file was complete, 2 if a download has to come
// first.
void TGUIBMContext::ReportExport(TMusicMetaInfoNode* ANode, const std::string& AMIKeyText, int32_t AResult) {
    TMusicNodeInfo* pInfo = ANode->MusicInfo();
    const std::string sNow = NowText();
    TADRExportInfo info{ClientId(), sNow, sNow, AMIKeyText, pInfo->SongName, pInfo->SingerName};
    info.ExportResult = AResult;
    ADRReport.ReportExportInfo(info);
}
