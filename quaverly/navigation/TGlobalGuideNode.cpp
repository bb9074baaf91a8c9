/*
 * Runs a guide category of the global user tree through its expansion: it asks the site parsers or
 * the offline server for the category's contents and turns their answers into a status shown to
 * the observers. DoCommand is the entry for commands; NodeExpand picks the path by CategoryKind,
 * and the answers come back later through NodeActioned or NodeKRSActioned. A combo node keeps one
 * refer entry per site, asks the sites only when none is still kNotFound, and sums up their
 * results in FinishComboIfDone. FInfo->NavigateStatus guards the whole cycle: requests start from
 * a resting state and answers count only while it is kExpanding. Browsers and the manager must be
 * bound before commands arrive.
 */
#include "quaverly/navigation/TGlobalGuideNode.h"

#include <cstring>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"

namespace {

const int32_t kError = 1;
const int32_t kDetail = 4;
const int32_t kPinyinGuideNode = 1;

// Gives an access code in the text form used in the log. The copy takes key.size() bytes out of a
// 20-byte array, so TMIKey must not grow beyond 20 bytes.
std::string Hex(const std::array<uint8_t, 20>& ACode) {
    TMIKey key;
    std::memcpy(key.data(), ACode.data(), key.size());
    return MIKeyToHexStr(key);
}

// Reads a fixed-size character field that may fill its whole array without a closing zero: strnlen
// stops at the first zero or at ASize. A 4-byte field holding a, b, zero, x gives "ab"; one
// holding a, b, c, d gives all four characters.
std::string FieldText(const char* AField, size_t ASize) {
    return std::string(AField, strnlen(AField, ASize));
}

}  // namespace

// Ties the entry to the node a site has just reported. Whatever the entry's status was, it becomes
// kFound, so a site once marked kUnavailable or already expanded can be asked by the next
// CheckAndExpandingNode. AccessCode is what requests are sent with; IDAC is what answers are
// matched by.
void TParserReferNode::Bind(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent,
                            const std::string& AIDAC) {
    std::memcpy(AccessCode.data(), ANodeEvent.stNodeEventInfo.AccessCode, AccessCode.size());
    NavigateBrowser = ABrowser;
    IDAC = AIDAC;
    ReferStatus = kFound;
}

TGlobalGuideNode::TGlobalGuideNode(const std::string& AKey, uint8_t ACategoryKind, const std::string& ACaption)
    : TNotifyTreeNode(AKey, ACaption), FInfo(std::make_unique<TGlobalGuideNodeInfo>(AKey, ACategoryKind, ACaption)) {}

TGlobalGuideNode::~TGlobalGuideNode() = default;

// The cached FManager comes first because it outlives the browser pointers: DropNavigateBrowser
// clears those, and OnNodeDelete still needs the manager afterwards to take the node out of its
// maps. Callers must cope with null, which a node bound to nothing returns.
TBrowserManager* TGlobalGuideNode::Manager() const {
    if (FManager) return FManager;
    if (UserBrowser) return UserBrowser->BrowserManager();
    if (NavigateBrowser) return NavigateBrowser->BrowserManager();
    if (OffLineBrowser) return OffLineBrowser->BrowserManager();
    return nullptr;
}

// FManager, BMContext and Tree are copied from the manager here, so they must change together, and
// a context given to the manager after this call is not picked up by the node. A null browser
// clears all three; without BMContext the node notifies nobody, and without Tree FailWaitingSearch
// does nothing.
void TGlobalGuideNode::SetUserBrowser(TUserBrowser* ABrowser) {
    UserBrowser = ABrowser;
    TBrowserManager* manager = ABrowser ? ABrowser->BrowserManager() : nullptr;
    FManager = manager;
    BMContext = manager ? manager->Context() : nullptr;
    Tree = manager ? &manager->GlobalUserTree() : nullptr;
}

void TGlobalGuideNode::SetComboUserBrowser(TUserBrowser* ABrowser, int32_t ARescanHours) {
    SetUserBrowser(ABrowser);
    RescanHours = ARescanHours;
}

// Used for a node backed by a single site node. NodeAccessCode is kept because
// ProcessParserNodeExpand sends it back to the site to name the node to expand; it is copied even
// when ABrowser is null.
void TGlobalGuideNode::SetNavigateBrowser(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent) {
    std::memcpy(NodeAccessCode.data(), ANodeEvent.stNodeEventInfo.AccessCode, NodeAccessCode.size());
    NavigateBrowser = ABrowser;
    TBrowserManager* manager = ABrowser ? ABrowser->BrowserManager() : nullptr;
    FManager = manager;
    BMContext = manager ? manager->Context() : nullptr;
    Tree = manager ? &manager->GlobalUserTree() : nullptr;
}

// ReferSite and ReferCategory name this category in the server queries of
// ProcessKestrumNodeExpand. AChildType decides which query is sent as long as the node has no
// child from which UpdateChildType could tell.
void TGlobalGuideNode::SetOffLineBrowser(TOffLineBrowser* ABrowser, const std::string& AReferSite,
                                         const std::string& AReferCategory, int32_t AChildType) {
    OffLineBrowser = ABrowser;
    TBrowserManager* manager = ABrowser ? ABrowser->BrowserManager() : nullptr;
    FManager = manager;
    BMContext = manager ? manager->Context() : nullptr;
    Tree = manager ? &manager->GlobalUserTree() : nullptr;
    FInfo->ReferSite = AReferSite;
    FInfo->ReferCategory = AReferCategory;
    ChildType = AChildType;
}

// A child category stays on its parent's site and is queried by its own caption. With no parent
// the site is the empty string.
void TGlobalGuideNode::SetOffLineBrowserFromParent(TOffLineBrowser* ABrowser, TGlobalGuideNode* AParent,
                                                   int32_t AChildType) {
    SetOffLineBrowser(ABrowser, AParent ? AParent->FInfo->ReferSite : std::string(), FCaption, AChildType);
}

// Clears every use of a browser that is going away, in the node and in its refer entries. It reads
// ABrowser's manager at the end, so it has to be called while the browser still exists. A node
// that knew the manager only through its refer entries stores it now; otherwise Manager() would
// return null later and OnNodeDelete could not remove the map entries.
void TGlobalGuideNode::DropNavigateBrowser(TNavigateBrowser* ABrowser) {
    if (ABrowser == nullptr) return;
    bool bBound = NavigateBrowser == ABrowser;
    if (bBound) NavigateBrowser = nullptr;
    for (const auto& refer : FParserReferNodes)
        if (refer->NavigateBrowser == ABrowser) {
            refer->NavigateBrowser = nullptr;
            bBound = true;
        }
    if (bBound && FManager == nullptr) FManager = ABrowser->BrowserManager();
}

void TGlobalGuideNode::AddParserReferNode(const std::string& ASiteIdentify, const std::string& ANodeName) {
    FParserReferNodes.push_back(std::make_unique<TParserReferNode>(ASiteIdentify, ANodeName));
}

// Matches the reported node to an entry by site and node name together, since one category may
// refer to several nodes of the same site. A pair that AddParserReferNode never registered is
// ignored. Binding sends no request: that is left to CheckAndExpandingNode.
void TGlobalGuideNode::BindParserReferNode(TNavigateBrowser* ABrowser, const siftery::stEventOutput_t& ANodeEvent,
                                           const std::string& AIDAC) {
    if (ABrowser == nullptr) return;
    const std::string sSite = ABrowser->TaskContext()->GetSiteIdentify();
    const std::string sName =
        FieldText(ANodeEvent.stNodeEventInfo.NodeName, sizeof ANodeEvent.stNodeEventInfo.NodeName);
    if (TParserReferNode* refer = FindParserReferNode(sSite, sName)) refer->Bind(ABrowser, ANodeEvent, AIDAC);
}

TParserReferNode* TGlobalGuideNode::FindParserReferNode(const std::string& ASiteIdentify,
                                                        const std::string& ANodeName) const {
    for (const auto& refer : FParserReferNodes)
        if (refer->ParserSiteIdentify == ASiteIdentify && refer->ParserNodeName == ANodeName) return refer.get();
    return nullptr;
}

// Returns the first entry with this IDAC. The entries are held by unique_ptr, so the returned
// pointer stays good when more are added, for as long as this node lives.
TParserReferNode* TGlobalGuideNode::FindParserReferNodeByIDAC(const std::string& AIDAC) const {
    for (const auto& refer : FParserReferNodes)
        if (refer->IDAC == AIDAC) return refer.get();
    return nullptr;
}

TParserReferNode* TGlobalGuideNode::GetParserReferNode(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= GetParserReferNodeCount()) return nullptr;
    return FParserReferNodes[static_cast<size_t>(AIndex)].get();
}

// The setting is inherited: the search starts at this node and climbs, and the nearest guide node
// with a value other than -1 wins. With -1 here, 24 on the parent and 48 above it, the result is
// 24. Ancestors that are not guide nodes are skipped, and -1 comes back when none has a value.
int32_t TGlobalGuideNode::GetRescanHours() const {
    for (const TNotifyTreeNode* node = this; node != nullptr; node = node->Parent())
        if (auto* guide = dynamic_cast<const TGlobalGuideNode*>(node); guide && guide->RescanHours != -1)
            return guide->RescanHours;
    return -1;
}

// One flagged guide node marks its whole subtree, itself included; unlike the rescan hours, a
// descendant cannot switch it off.
bool TGlobalGuideNode::IsBackupOfflineData() const {
    for (const TNotifyTreeNode* node = this; node != nullptr; node = node->Parent())
        if (auto* guide = dynamic_cast<const TGlobalGuideNode*>(node); guide && guide->FInfo->BackupFlag) return true;
    return false;
}

// For a combo node only the first refer entry is looked at, even when later ones are bound. An
// unbound node, or one of another kind, gives an empty string.
std::string TGlobalGuideNode::GetParserSite() const {
    if (FInfo->CategoryKind == TGlobalGuideNodeInfo::kParser && NavigateBrowser)
        return NavigateBrowser->TaskContext()->GetSiteIdentify();
    if (FInfo->CategoryKind == TGlobalGuideNodeInfo::kCombo && !FParserReferNodes.empty() &&
        FParserReferNodes.front()->NavigateBrowser)
        return FParserReferNodes.front()->NavigateBrowser->TaskContext()->GetSiteIdentify();
    return std::string();
}

// Files the node under its caption in the manager's search items. OnNodeDelete removes the entry
// with the same caption, kind and pointer, so these must not differ between the two calls.
void TGlobalGuideNode::OnNodeCreate() {
    WriteLogFmt(kDetail, "(Node:%s) a new OnNodeCreated Event coming!<TGlobalGuideNode.OnNodeCreate>", Name());
    if (TBrowserManager* manager = Manager()) manager->AddSearchItem(FCaption, kPinyinGuideNode, this);
}

// Lets only search result categories go: SearchFlag set, kind kCombo, neither a search interface
// nor the manager's search parent. A refusal sets AAllow to false and leaves everything untouched.
// Otherwise every place in the manager that holds this pointer is emptied before the observers
// hear of the removal, because an entry left behind would point to a freed node.
void TGlobalGuideNode::OnNodeDelete(bool& AAllow) {
    WriteLogFmt(kDetail, "(Node:%s) a new OnNodeDelete Event coming!<TGlobalGuideNode.OnNodeDelete>", Name());
    // A configured search interface, and the category searches are made
    // under, stay: the browser manager keeps the latter.
    TBrowserManager* owner = Manager();
    if (!FInfo->SearchFlag || FInfo->CategoryKind != TGlobalGuideNodeInfo::kCombo || FInfo->SearchInterfaceFlag ||
        (owner != nullptr && owner->SearchParent() == this)) {
        WriteLogFmt(kError,
                    "(Node:%s) Delete node failed for Node Type %d error or is not search node!"
                    "<TGlobalGuideNode.OnNodeDelete>",
                    Name(), FInfo->CategoryKind);
        AAllow = false;
        return;
    }
    // First pass: the entries each site's own manager holds, including the access code map, which
    // is keyed by IDAC. An entry with neither a browser nor an IDAC was never bound and is left to
    // the second pass.
    for (const auto& refer : FParserReferNodes) {
        // A bound refer node whose browser has gone still has its entries.
        TBrowserManager* manager = refer->NavigateBrowser ? refer->NavigateBrowser->BrowserManager()
                                   : refer->IDAC.empty()  ? nullptr
                                                          : Manager();
        if (manager == nullptr) continue;
        // This node's entries only: another node may have been filed under the same key since.
        manager->AccessCodeMap().RemoveItem(refer->IDAC, this);
        manager->ParserToGuideMap().RemoveItem(refer->ParserSiteIdentify + "%%" + refer->ParserNodeName, this);
        manager->RemoveFromParserToGuideLink(refer->ParserSiteIdentify, this);
    }
    // The search parent filed it under each of its sites before any was bound.
    if (TBrowserManager* manager = Manager()) {
        for (const auto& refer : FParserReferNodes) {
            manager->ParserToGuideMap().RemoveItem(refer->ParserSiteIdentify + "%%" + refer->ParserNodeName, this);
            manager->RemoveFromParserToGuideLink(refer->ParserSiteIdentify, this);
        }
        manager->RemoveSearchItem(FCaption, kPinyinGuideNode, this);
        // The auto-run keeps no pointer to a freed category.
        if (manager->AutoExpandingList()) manager->AutoExpandingList()->Forget(this);
    }
    // The status is set before the notification, so an observer that looks at the node during the
    // call already sees it as deleted.
    FInfo->NavigateStatus = TGlobalGuideNodeInfo::kDeleted;
    NotifyNodeUpdate(TBrowserManagerContext::kUpdateRemove);
    AAllow = true;
}

void TGlobalGuideNode::NotifyNodeUpdate(int32_t AKind) {
    if (BMContext) BMContext->OnNodeUpdate(this, AKind);
}

// Reports the end of an expansion, good or bad, to the auto-run list. A path that ends in kFailed,
// kExpanded or kPartlyExpanded calls this after SetStatus, so the list finds the final status on
// the node. Without a context nothing is reported.
void TGlobalGuideNode::NotifyAutoExpandingList(bool ASucceeded) {
    TBrowserManager* manager = BMContext ? BMContext->BrowserManager() : nullptr;
    if (manager && manager->AutoExpandingList()) manager->AutoExpandingList()->NodeActioned(this, ASucceeded);
}

void TGlobalGuideNode::AddToAutoExpandingList() {
    TBrowserManager* manager = BMContext ? BMContext->BrowserManager() : nullptr;
    // The auto-run is the user's choice: without it, a category opened by
    // the user must not start downloads of its songs.
    if (manager && manager->Env().AutoRunAllSuggest && manager->AutoExpandingList())
        manager->AutoExpandingList()->Add(this);
}

// The status is stored before observers are told, because they are handed only the node and have
// to read it from there. With ANotify false the change stays silent.
void TGlobalGuideNode::SetStatus(uint8_t AStatus, bool ANotify) {
    FInfo->NavigateStatus = AStatus;
    if (ANotify) NotifyNodeUpdate(TBrowserManagerContext::kUpdateStatus);
}

// Judges by the first child alone, so the children are taken to be of one kind. When there is no
// child, or it is neither kind, ChildType keeps its former value; that is how the type given by
// SetOffLineBrowser survives until the first answer.
void TGlobalGuideNode::UpdateChildType() {
    TNotifyTreeNode* first = Child(0);
    if (dynamic_cast<TGlobalGuideNode*>(first))
        ChildType = kChildCategories;
    else if (dynamic_cast<TMusicMetaInfoNode*>(first))
        ChildType = kChildSongs;
}

// Entry for user commands and for engine and server answers alike. The command's type decides
// which getter may unpack it. Nothing is returned to the sender: a command that cannot be carried
// out is logged, and the outcome shows in the node's status.
void TGlobalGuideNode::DoCommand(TCommandParam& ACommand) {
    const std::string sText = ACommand.GetCommandText();
    WriteLogFmt(kDetail, "(Node:%s) a new Command:%s Event coming!<TGlobalGuideNode.DoCommand>", Name(), sText.c_str());
    switch (ACommand.CommandType) {
        case TCommandParam::kEngineActioned: {
            std::string sIDAC;
            int32_t nResult = 0;
            ACommand.GetEngineActioned(sIDAC, nResult);
            NodeActioned(sIDAC, nResult);
            break;
        }
        case TCommandParam::kServerActioned: {
            int32_t nResult = 0;
            TDateTime fTime = 0;
            ACommand.GetServerActioned(nResult, fTime);
            NodeKRSActioned(nResult, fTime);
            break;
        }
        case TCommandParam::kExpand:
            NodeExpand();
            break;
        // Takes no action, but needs its own case to stay out of the error log in the default
        // branch.
        case TCommandParam::kDelete:
            break;
        case TCommandParam::kSearch:
            if (FInfo->SearchFlag) {
                std::string sSearch, sType;
                ACommand.TakeSearch(sSearch, sType);
                NodeSearch(sSearch, sType);
            } else {
                WriteLogFmt(kError, "(Node:%s)Defence Code Check, A search Command for not search node!<TGlobalGuideNode.DoCommand>",
                            Name());
            }
            break;
        case TCommandParam::kSiteRootActioned: {
            std::string sSite;
            int32_t nResult = 0;
            ACommand.GetSiteRootActioned(sSite, nResult);
            NodeRootActionedNotify(sSite, nResult);
            break;
        }
        default:
            WriteLogFmt(kError, "(Node:%s) a new Command:%s is ErrorCommand for current node!<TGlobalGuideNode.DoCommand>",
                        Name(), sText.c_str());
            break;
    }
}

void TGlobalGuideNode::NodeExpand() {
    switch (FInfo->CategoryKind) {
        case TGlobalGuideNodeInfo::kParser:
            ProcessParserNodeExpand();
            break;
        case TGlobalGuideNodeInfo::kKestrum:
            ProcessKestrumNodeExpand();
            break;
        case TGlobalGuideNodeInfo::kCombo:
            ProcessComboNodeExpandOrSearch();
            break;
        default:
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invaliad GuideType:%d !<TGuideNavigateNode.NodeExpand>",
                        Name(), FInfo->CategoryKind);
            break;
    }
}

// Starts a search on a combo node. The text and type are kept in the node because the request may
// go out later, when the last site has been found and CheckAndExpandingNode reads them. The
// caption built from the two is also the end of the result node's key, which is how
// FailWaitingSearch finds the node that waits.
void TGlobalGuideNode::NodeSearch(const std::string& AText, const std::string& AType) {
    if (FInfo->CategoryKind != TGlobalGuideNodeInfo::kCombo) {
        WriteLogFmt(kError,
                    "(Node:%s)Defence Code Check, Invaliad GuideType:%d, SearchText: %s, SearchType: %s "
                    "!<TGuideNavigateNode.NodeSearch>",
                    Name(), FInfo->CategoryKind, AText.c_str(), AType.c_str());
        return;
    }
    // A search interface still waiting for its sites to answer the last
    // search cannot send another: the new search's node ends as failed
    // rather than waiting for an answer that cannot come, and the search
    // under way keeps its text.
    if (FInfo->SearchInterfaceFlag && FInfo->NavigateStatus == TGlobalGuideNodeInfo::kExpanding) {
        WriteLogFmt(kError,
                    "(Node:%s)Defence Code Check, Invalid GuideStatus %d for search Node!"
                    "<TGuideNavigateNode.ProcessComboNodeExpandOrSearch>",
                    Name(), FInfo->NavigateStatus);
        for (const auto& refer : FParserReferNodes)
            FailWaitingSearch(TBrowserManager::SearchCaption(AText, AType),
                              refer->ParserSiteIdentify);
        return;
    }
    SearchText = AText;
    SearchType = AType;
    ProcessComboNodeExpandOrSearch();
}

// Asks the one site behind this node for its children. Only a node never expanded or one that
// failed may ask; while kExpanding or after kExpanded a second request is refused. A missing
// browser leaves the status as it was, so the node can be tried again once it is bound.
void TGlobalGuideNode::ProcessParserNodeExpand() {
    const uint8_t nStatus = FInfo->NavigateStatus;
    if (nStatus != TGlobalGuideNodeInfo::kNeverExpanded && nStatus != TGlobalGuideNodeInfo::kFailed) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid GuideStatus %d for Node!<TGuideNavigateNode.ProcessParserNodeExpand>",
                    Name(), nStatus);
        return;
    }
    if (NavigateBrowser == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, NavigateBrowser is nil!<TGuideNavigateNode.ProcessParserNodeExpand>",
                    Name());
        return;
    }
    if (NavigateBrowser->TaskContext()->HandleDoActionNode(NodeAccessCode.data()) != 0) {
        WriteLogFmt(kError, "(Node:%s) Expand Node failed with GuideStatus %d!<TGuideNavigateNode.ProcessParserNodeExpand>",
                    Name(), nStatus);
        // No answer will come for a request that was not sent.
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
        return;
    }
    SetStatus(TGlobalGuideNodeInfo::kExpanding);
}

// Asks the server, through the offline browser's query browser, for subcategories or songs newer
// or older than the cache knows: the last update time goes along with the request, or 0 without an
// offline browser. The browser is fetched anew on every call rather than kept from binding.
void TGlobalGuideNode::ProcessKestrumNodeExpand() {
    NavigateBrowser = OffLineBrowser ? OffLineBrowser->ServerQueryBrowser : nullptr;
    const uint8_t nStatus = FInfo->NavigateStatus;
    if (nStatus != TGlobalGuideNodeInfo::kNeverExpanded && nStatus != TGlobalGuideNodeInfo::kFailed) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid GuideStatus %d for Node!<TGuideNavigateNode.ProcessKestrumNodeExpand>",
                    Name(), nStatus);
        return;
    }
    const TDateTime fLastUpdate = OffLineBrowser ? OffLineBrowser->GetReferOffLineNodeLastUpdateTime(this) : 0;
    // Must run before the type check below, since children already loaded from the cache decide
    // between the two queries.
    UpdateChildType();
    FKestrumQueryList.reset();
    if (NavigateBrowser == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, NavigateBrowser is nil!<TGuideNavigateNode.ProcessKestrumNodeExpand>",
                    Name());
        return;
    }
    if (ChildType != kChildCategories && ChildType != kChildSongs) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid GuideChildType!<TGuideNavigateNode.ProcessKestrumNodeExpand>",
                    Name());
        return;
    }
    // A fresh, empty list for every request, so that keys of an earlier answer cannot reach the
    // cache with this one. NodeKRSActioned passes it to UpdateOffLineData on success and empties
    // it on failure.
    FKestrumQueryList = std::make_unique<std::vector<std::string>>();
    TGUISGTaskContext* context = NavigateBrowser->TaskContext();
    const int32_t nResult =
        ChildType == kChildCategories
            ? context->KRSHandleQuerySubCategory(FInfo->ReferSite, FInfo->ReferCategory, fLastUpdate)
            : context->KRSHandleQuerySubMetaInfo(FInfo->ReferSite, FInfo->ReferCategory, fLastUpdate, PropNames);
    if (nResult != 0) {
        WriteLogFmt(kError,
                    "(Node:%s) Expand Node by KRSHandleQuerySubCategory failed with nRtnCode %d!"
                    "<TGuideNavigateNode.ProcessKestrumNodeExpand>",
                    Name(), nResult);
        FKestrumQueryList.reset();
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
        return;
    }
    SetStatus(TGlobalGuideNodeInfo::kExpanding);
}

// Ends an expansion started by ProcessKestrumNodeExpand. An answer that finds the node in any
// status but kExpanding is dropped. On failure the cache and LastUpdateTime stay as they were, so
// the next attempt does not skip what this one missed.
void TGlobalGuideNode::NodeKRSActioned(int32_t AResult, TDateTime AUpdateTime) {
    if (FInfo->NavigateStatus != TGlobalGuideNodeInfo::kExpanding) {
        WriteLogFmt(kError, "(Node:%s) Invalid NavigateStatus %d for Node!<TGlobalGuideNode.NodeKRSActioned>", Name(),
                    FInfo->NavigateStatus);
        return;
    }
    if (FInfo->CategoryKind != TGlobalGuideNodeInfo::kKestrum) {
        WriteLogFmt(kError, "(Node:%s) Invalid GuideType %d for Node!<TGlobalGuideNode.NodeKRSActioned>", Name(),
                    FInfo->CategoryKind);
        return;
    }
    if (AResult != 0) {
        if (FKestrumQueryList) FKestrumQueryList->clear();
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
        return;
    }
    // Stored before the cache is touched: AddToOffLineData receives only the node, so the time of
    // this answer can reach it only from there.
    LastUpdateTime = AUpdateTime;
    if (OffLineBrowser && OffLineBrowser->Loaded) {
        // A category the cache lacked was filled from the answer; it goes into the cache now.
        if (!OffLineBrowser->IsCached(FKey))
            OffLineBrowser->AddToOffLineData(this);
        else if (FKestrumQueryList)
            OffLineBrowser->UpdateOffLineData(FKey, *FKestrumQueryList, ChildType, AUpdateTime);
    }
    SetStatus(TGlobalGuideNodeInfo::kExpanded);
    NotifyAutoExpandingList(true);
}

// Receives a site's answer. The pending search is settled first, ahead of the status checks,
// because the result node waits on it even if this node has already left kExpanding. After that,
// only an answer to a running expansion counts.
void TGlobalGuideNode::NodeActioned(const std::string& AIDAC, int32_t AResult) {
    // A search interface hears here whether its site made the result node of
    // the search it was asked for, whatever the interface's own state.
    if (FInfo->SearchInterfaceFlag)
        if (TParserReferNode* refer = FindParserReferNodeByIDAC(AIDAC);
            refer && !refer->PendingSearch.empty()) {
            std::string sCaption;
            // Swapping empties PendingSearch before anything else happens, so a repeated answer
            // for the same IDAC cannot fail a later search. On success nothing more is needed
            // here.
            sCaption.swap(refer->PendingSearch);
            if (AResult != 0) FailWaitingSearch(sCaption, refer->ParserSiteIdentify);
        }
    const uint8_t nStatus = FInfo->NavigateStatus;
    if (nStatus == TGlobalGuideNodeInfo::kExpanded) {
        WriteLogFmt(kError,
                    "(Node:%s) Invalid NavigateStatus %d for Node with AccessCode:%s Action twice!"
                    "<TGlobalGuideNode.NodeActioned>",
                    Name(), nStatus, Hex(NodeAccessCode).c_str());
        return;
    }
    if (nStatus != TGlobalGuideNodeInfo::kExpanding) {
        WriteLogFmt(kError, "(Node:%s) Invalid NavigateStatus %d for Node!<TGlobalGuideNode.NodeActioned>", Name(),
                    nStatus);
        return;
    }
    UpdateChildType();
    if (FInfo->CategoryKind == TGlobalGuideNodeInfo::kParser) {
        SetStatus(AResult != 0 ? TGlobalGuideNodeInfo::kFailed : TGlobalGuideNodeInfo::kExpanded);
        NotifyAutoExpandingList(AResult == 0);
    } else if (FInfo->CategoryKind == TGlobalGuideNodeInfo::kCombo) {
        ProcessComboNodeActioned(AIDAC, AResult);
    } else {
        WriteLogFmt(kError, "(Node:%s) Invalid GuideType %d for Node!<TGlobalGuideNode.NodeActioned>", Name(),
                    FInfo->CategoryKind);
    }
}

// Starts or repeats a combo expansion. A plain category can start only from kNeverExpanded; a
// search node also from its three finished states. A repeat puts expanded and failed entries back
// to kFound, since CheckAndExpandingNode gives up when it meets either; kUnavailable entries stay
// out of it.
void TGlobalGuideNode::ProcessComboNodeExpandOrSearch() {
    const uint8_t nStatus = FInfo->NavigateStatus;
    // A search node searches again whatever its last search ended in: a site
    // that failed once is asked again.
    const bool bAgain = FInfo->SearchFlag && (nStatus == TGlobalGuideNodeInfo::kExpanded ||
                                              nStatus == TGlobalGuideNodeInfo::kPartlyExpanded ||
                                              nStatus == TGlobalGuideNodeInfo::kFailed);
    if (nStatus != TGlobalGuideNodeInfo::kNeverExpanded && !bAgain) {
        WriteLogFmt(kError,
                    "(Node:%s)Defence Code Check, Invalid GuideStatus %d for search Node!"
                    "<TGuideNavigateNode.ProcessComboNodeExpandOrSearch>",
                    Name(), nStatus);
        return;
    }
    if (bAgain)
        for (const auto& refer : FParserReferNodes)
            if (refer->ReferStatus == TParserReferNode::kExpanded ||
                refer->ReferStatus == TParserReferNode::kFailed)
                refer->ReferStatus = TParserReferNode::kFound;
    // Has to come before the call below, which returns at once unless the node is kExpanding.
    SetStatus(TGlobalGuideNodeInfo::kExpanding);
    CheckAndExpandingNode();
}

// Hears that a site has finished reporting its root nodes. A result of -1 makes every entry of
// that site unavailable; with any other result only those still kNotFound are given up, as they
// were not among the nodes found. This is what releases an expansion that was waiting for the
// site.
void TGlobalGuideNode::NodeRootActionedNotify(const std::string& ASiteIdentify, int32_t AResult) {
    if (FInfo->CategoryKind != TGlobalGuideNodeInfo::kCombo) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid GuideType:%d!<TGlobalGuideNode.NodeRootActionedNotify>",
                    Name(), FInfo->CategoryKind);
        return;
    }
    const uint8_t nStatus = FInfo->NavigateStatus;
    if (nStatus != TGlobalGuideNodeInfo::kNeverExpanded && nStatus != TGlobalGuideNodeInfo::kExpanding) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid GuideStatus:%d!<TGlobalGuideNode.NodeRootActionedNotify>",
                    Name(), nStatus);
        return;
    }
    for (const auto& refer : FParserReferNodes)
        if (refer->ParserSiteIdentify == ASiteIdentify &&
            (AResult == -1 || refer->ReferStatus == TParserReferNode::kNotFound))
            refer->ReferStatus = TParserReferNode::kUnavailable;
    // A category with a single site goes to the auto-run list as soon as that site's node is
    // found; one with several sites is not added here.
    if (FParserReferNodes.size() == 1 && FParserReferNodes.front()->ReferStatus == TParserReferNode::kFound &&
        !FInfo->SearchInterfaceFlag)
        AddToAutoExpandingList();
    CheckAndExpandingNode();
}

// Sends the requests of a combo node once every site's state is settled. It is called after each
// change that might settle one and does nothing until then. With one site kFound and one kNotFound
// it waits; when the second becomes kUnavailable, the next call asks the first.
void TGlobalGuideNode::CheckAndExpandingNode() {
    if (FInfo->NavigateStatus != TGlobalGuideNodeInfo::kExpanding) return;
    bool bAnyNotFound = false, bAnyFound = false;
    for (const auto& refer : FParserReferNodes) {
        // Any entry already asked means the requests of this round are out; sending again would
        // ask those sites twice.
        const uint8_t n = refer->ReferStatus;
        if (n == TParserReferNode::kExpanding || n == TParserReferNode::kExpanded || n == TParserReferNode::kFailed) {
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid ReferStatus %d for Node!<TGlobalGuideNode.CheckAndExpandingNode>",
                        Name(), n);
            return;
        }
        bAnyNotFound = bAnyNotFound || n == TParserReferNode::kNotFound;
        bAnyFound = bAnyFound || n == TParserReferNode::kFound;
    }
    if (bAnyNotFound) {
        WriteLogFmt(kDetail, "(Node:%s)Some Refer Node is init status, please waiting!<TGlobalGuideNode.CheckAndExpandingNode>",
                    Name());
        return;
    }
    // A plain category with no site to ask fails here. A search node goes on, so that the loop
    // below can tell the waiting result node about each unavailable site; FinishComboIfDone then
    // fails this node.
    if (!bAnyFound && !FInfo->SearchFlag) {
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
        return;
    }
    const std::string sSearchCaption = FInfo->SearchInterfaceFlag
                                           ? TBrowserManager::SearchCaption(SearchText, SearchType)
                                           : std::string();
    for (const auto& refer : FParserReferNodes) {
        // An unavailable site is not asked; it counts as failed, and makes
        // no result node for the search.
        if (refer->ReferStatus != TParserReferNode::kFound) {
            if (FInfo->SearchInterfaceFlag && !SearchText.empty())
                FailWaitingSearch(sSearchCaption, refer->ParserSiteIdentify);
            continue;
        }
        TGUISGTaskContext* context = refer->NavigateBrowser ? refer->NavigateBrowser->TaskContext() : nullptr;
        const std::string sCode = Hex(refer->AccessCode);
        // Starts as a failure, so an entry without a browser is treated like a request that was
        // refused.
        int32_t nResult = -1;
        if (FInfo->SearchInterfaceFlag) {
            // Leaves the entries at kFound. As none is kExpanding, FinishComboIfDone ends the node
            // as kFailed, from where a later search with a text can start again.
            if (SearchText.empty()) {
                WriteLogFmt(kError, "(Node:%s) Search parameter(%s, %s)is error!<TGlobalGuideNode.CheckAndExpandingNode>",
                            Name(), SearchText.c_str(), SearchType.c_str());
                break;
            }
            if (context)
                nResult = context->HandleSGTaskManualCreateChildNode(refer->AccessCode.data(), SearchType,
                                                                     SearchText.c_str(),
                                                                     static_cast<uint32_t>(SearchText.size()));
            if (nResult != 0) {
                WriteLogFmt(kError, "(Node:%s) Search Node failed with refer ParserNode %s:%s:%s!<TGlobalGuideNode.CheckAndExpandingNode>",
                            Name(), refer->ParserSiteIdentify.c_str(), refer->ParserNodeName.c_str(), sCode.c_str());
                FailWaitingSearch(sSearchCaption, refer->ParserSiteIdentify);
            } else {
                // Remembered until this site answers: NodeActioned uses it to find the result node
                // if the site could not make one.
                refer->PendingSearch = sSearchCaption;
            }
        } else {
            if (context) nResult = context->HandleDoActionNode(refer->AccessCode.data());
            if (nResult != 0)
                WriteLogFmt(kError, "(Node:%s) Expand Node failed with refer ParserNode %s:%s:%s!<TGlobalGuideNode.CheckAndExpandingNode>",
                            Name(), refer->ParserSiteIdentify.c_str(), refer->ParserNodeName.c_str(), sCode.c_str());
            else
                WriteLogFmt(kDetail, "(Node:%s) Expand Node success with refer ParserNode %s:%s:%s!<TGlobalGuideNode.CheckAndExpandingNode>",
                            Name(), refer->ParserSiteIdentify.c_str(), refer->ParserNodeName.c_str(), sCode.c_str());
        }
        // A request that was not sent gets no answer: that site has failed.
        refer->ReferStatus = nResult == 0 ? TParserReferNode::kExpanding : TParserReferNode::kFailed;
    }
    // Needed even though answers normally end the expansion: if no request was sent, none will
    // come, and the node would stay kExpanding.
    FinishComboIfDone();
}

// Records one site's result. An IDAC that belongs to no entry ends the whole expansion as failed,
// after which NodeActioned turns away the answers still to come.
void TGlobalGuideNode::ProcessComboNodeActioned(const std::string& AIDAC, int32_t AResult) {
    TParserReferNode* refer = FindParserReferNodeByIDAC(AIDAC);
    if (refer == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check for invalid IDAC %s for Node!<TGuideNavigateNode.ProcessComboNodeActioned>",
                    Name(), AIDAC.c_str());
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
        return;
    }
    refer->ReferStatus = AResult != 0 ? TParserReferNode::kFailed : TParserReferNode::kExpanded;
    for (const auto& r : FParserReferNodes)
        if (r->ReferStatus == TParserReferNode::kNotFound || r->ReferStatus == TParserReferNode::kFound)
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, Invalid ReferStatus %d for Node!<TGuideNavigateNode.ProcessComboNodeActioned>",
                        Name(), r->ReferStatus);
    FinishComboIfDone();
}

// Closes the expansion when no entry is kExpanding any more. Failed and unavailable sites count
// against the total: of three sites, three expanded give kExpanded, one or two give
// kPartlyExpanded, none gives kFailed. The auto-run list takes a partial result as success.
void TGlobalGuideNode::FinishComboIfDone() {
    if (FInfo->NavigateStatus != TGlobalGuideNodeInfo::kExpanding) return;
    size_t nExpanded = 0;
    for (const auto& refer : FParserReferNodes) {
        if (refer->ReferStatus == TParserReferNode::kExpanding) return;
        nExpanded += refer->ReferStatus == TParserReferNode::kExpanded;
    }
    if (nExpanded == 0) {
        SetStatus(TGlobalGuideNodeInfo::kFailed);
        NotifyAutoExpandingList(false);
    } else {
        SetStatus(nExpanded == FParserReferNodes.size() ? TGlobalGuideNodeInfo::kExpanded
                                                         : TGlobalGuideNodeInfo::kPartlyExpanded);
        NotifyAutoExpandingList(true);
    }
}

// Tells the result node of a search that one site will not contribute. The node is looked up by
// this node's key, two percent signs and the caption, so key K and caption C give K%%C. A node
// found elsewhere in the tree under that key is left alone.
void TGlobalGuideNode::FailWaitingSearch(const std::string& ACaption,
                                         const std::string& ASiteIdentify) {
    if (Tree == nullptr || ACaption.empty()) return;
    auto* search = dynamic_cast<TGlobalGuideNode*>(Tree->FindNode(FKey + "%%" + ACaption));
    if (search == nullptr || search->Parent() != this) return;
    WriteLogFmt(
        kError,
        "(Node:%s) the site %s makes no search node for %s!<TGlobalGuideNode.FailWaitingSearch>",
        Name(), ASiteIdentify.c_str(), ACaption.c_str());
    search->SearchNotAnswered(ASiteIdentify);
}

// Only entries still kNotFound are given up; a site that has already delivered its node keeps its
// state. When this was the last site being waited for, CheckAndExpandingNode goes on with the
// others.
void TGlobalGuideNode::SearchNotAnswered(const std::string& ASiteIdentify) {
    bool bChanged = false;
    for (const auto& refer : FParserReferNodes)
        if (refer->ParserSiteIdentify == ASiteIdentify &&
            refer->ReferStatus == TParserReferNode::kNotFound) {
            refer->ReferStatus = TParserReferNode::kUnavailable;
            bChanged = true;
        }
    // Not expanding yet: its expansion, when the person opens it, ends at once.
    if (bChanged) CheckAndExpandingNode();
}

// Makes a finished node expandable again after its site dropped the songs. Resetting the entries
// matters as much as the status: left at kExpanded, they would make CheckAndExpandingNode refuse
// the next expansion. Unavailable sites are not asked again, and kinds other than kCombo and
// kParser are left as they are.
void TGlobalGuideNode::NodeReleased(const std::string& AIDAC) {
    const uint8_t nStatus = FInfo->NavigateStatus;
    WriteLogFmt(
        kDetail,
        "(Node:%s) the site let go of the songs of %s, status %d!<TGlobalGuideNode.NodeReleased>",
        Name(), AIDAC.c_str(), nStatus);
    // An expansion already asked for fetches them afresh; a node never
    // expanded has nothing to fetch again.
    if (nStatus != TGlobalGuideNodeInfo::kExpanded &&
        nStatus != TGlobalGuideNodeInfo::kPartlyExpanded &&
        nStatus != TGlobalGuideNodeInfo::kFailed)
        return;
    if (FInfo->CategoryKind == TGlobalGuideNodeInfo::kCombo) {
        // Expanded again, the node asks every site it asked before.
        for (const auto& refer : FParserReferNodes)
            if (refer->ReferStatus == TParserReferNode::kExpanded ||
                refer->ReferStatus == TParserReferNode::kFailed)
                refer->ReferStatus = TParserReferNode::kFound;
    } else if (FInfo->CategoryKind != TGlobalGuideNodeInfo::kParser) {
        return;
    }
    // Comes before the refresh, because an expansion asked for from there is accepted only once
    // the node has left its finished state. The test below therefore uses nStatus, the value saved
    // at the start.
    SetStatus(TGlobalGuideNodeInfo::kNeverExpanded);
    // The songs the person is looking at come back as soon as they can; a
    // list that failed waits for the person, or it could be let go and
    // fetched again for as long as another list fills the store.
    if (nStatus == TGlobalGuideNodeInfo::kExpanded && BMContext != nullptr &&
        BMContext->IsNodeShown(FInfo.get()))
        BMContext->OnNodeRefresh(FInfo.get());
}
