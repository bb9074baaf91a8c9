/*
 * Turns what one task reports, node events of its site or answers of the metadata server, into
 * guide and song nodes of the global user tree, or into commands for nodes already there. The task
 * context passes what it hears to the browser, which finds its target through two maps of the
 * browser manager: ParserToGuideMap by site and name, AccessCodeMap by task index and access code.
 * A guide node must be filed in AccessCodeMap before its children, its actions or its release can
 * be matched to it. A new node is given to the tree first, then filed if it is a guide node, then
 * announced to the manager's context.
 */
#include "quaverly/navigation/TNavigateBrowser.h"

#include <algorithm>
#include <cstring>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TOffLineBrowser.h"

namespace {

// Levels for the first argument of WriteLogFmt. Here kError marks work that was refused or failed,
// kDetail the traces written for single nodes.
const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// The length is bounded by the array, so a name that fills its field without a terminating zero is
// still read correctly: four characters in a char[4] give all four, while "ab" followed by a zero
// gives two.
std::string FieldText(const char* AField, size_t ASize) {
    return std::string(AField, strnlen(AField, ASize));
}

// sizeof gives the field's capacity because NodeName is an array inside the event; on a pointer it
// would give the pointer's size.
std::string NodeName(const siftery::stEventOutput_t& AEvent) {
    return FieldText(AEvent.stNodeEventInfo.NodeName, sizeof AEvent.stNodeEventInfo.NodeName);
}

}  // namespace

// ---------------------------------------------------------------------------
// TNavigateTaskContext

void TNavigateTaskContext::OnNodeCreated(const siftery::stEventOutput_t& AEvent) {
    // A failed creation ends here, so such a node reaches neither the tree nor the maps.
    if (AEvent.nReturnCode != 0) {
        WriteLogFmt(kError, "%s OnNodeCreated message received and returncode = RTN_FAIL!", FBrowser->TaskName().c_str());
        return;
    }
    const int32_t nType = AEvent.stNodeEventInfo.NodeType;
    // Types 0, 1 and 2 become guide nodes and 4 becomes a song; another type, 3 for instance, is
    // dropped without a log line.
    if (nType != 0 && nType != 1 && nType != 2 && nType != 4) return;
    // InsertParserNodeOnUserTree catches standard exceptions itself. This outer catch also covers
    // the steps around it, such as the map lookups and the binding of a combo node, and keeps an
    // exception from reaching the code that delivers the event.
    try {
        FBrowser->ProcessCreateNodeEvent(AEvent);
    } catch (...) {
        // A node that cannot be placed is not shown.
    }
}

// Unlike OnNodeCreated, a failing return code is not filtered here: it travels on with the
// command, so the node learns of the failure too.
void TNavigateTaskContext::OnNodeActioned(const siftery::stEventOutput_t& AEvent) {
    WriteLogFmt(kInfo, "%s a new OnNodeActioned Event coming for NavigateTaskContext!", FBrowser->TaskName().c_str());
    FBrowser->ProcessNodeActionedEvent(AEvent);
}

// Handled exactly as a plain action: the node filed under the access code gets the same command,
// with the same return code.
void TNavigateTaskContext::OnManualNodeCreateChildActioned(const siftery::stEventOutput_t& AEvent) {
    WriteLogFmt(kInfo, "%s a new OnManualNodeCreateChildActioned Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->ProcessNodeActionedEvent(AEvent);
}

void TNavigateTaskContext::OnNodeReleased(const siftery::stEventOutput_t& AEvent) {
    WriteLogFmt(kInfo, "%s a new OnNodeReleased Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->ProcessNodeReleasedEvent(AEvent);
}

// Server events carry a site and a category name instead of an access code, so their target is
// looked up in ParserToGuideMap and not in AccessCodeMap.
void TNavigateTaskContext::KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACategory,
                                                   int32_t AOrderIndex, const std::string& ASubCategory,
                                                   int32_t AChildType) {
    WriteLogFmt(kDetail, "%s a new KRSOnSubCategoryCreated Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->KRSOnSubCategoryCreated(ASite, ACategory, AOrderIndex, ASubCategory, AChildType);
}

void TNavigateTaskContext::KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory,
                                                         int32_t AResult, TDateTime AUpdateTime) {
    WriteLogFmt(kDetail, "%s a new KRSOnQuerySubCategoryActioned Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->KRSOnQuerySubCategoryActioned(ASite, ACategory, AResult, AUpdateTime);
}

void TNavigateTaskContext::KRSOnSubMetaInfoCreated(const std::string& ASite, const std::string& ACategory,
                                                   int32_t AOrderIndex, const TMIKey& AMIKey,
                                                   const std::vector<std::string>& AValues) {
    WriteLogFmt(kDetail, "%s a new KRSOnSubMetaInfoCreated Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->KRSOnSubMetaInfoCreated(ASite, ACategory, AOrderIndex, AMIKey, AValues);
}

void TNavigateTaskContext::KRSOnQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory,
                                                         int32_t AResult, TDateTime AUpdateTime) {
    WriteLogFmt(kDetail, "%s a new KRSOnQuerySubMetaInfoActioned Event coming for NavigateTaskContext!",
                FBrowser->TaskName().c_str());
    FBrowser->KRSOnQuerySubMetaInfoActioned(ASite, ACategory, AResult, AUpdateTime);
}

// ---------------------------------------------------------------------------
// TBrowserMIManagerContext

void TBrowserMIManagerContext::OnDestroyMIInstance(TMetaInfo* AItem) {
    if (AItem == nullptr) return;
    // Collected first: the nodes detach their observers while being told.
    std::vector<TMusicMetaInfoNode*> nodes;
    // An item can have observers of other kinds; the cast passes over them, and a song context
    // without a node is skipped as well.
    for (TMetaInfoContext* context : AItem->Contexts)
        if (auto* song = dynamic_cast<TMusicNodeMIContext*>(context); song && song->Node) nodes.push_back(song->Node);
    // The nodes are not limited to those of this browser: a song placed by another browser that
    // observes the same item is told as well. A node can therefore hear this more than once, which
    // BeforeMetaInfoDestory has to tolerate.
    for (TMusicMetaInfoNode* node : nodes) node->BeforeMetaInfoDestory();
}

// ---------------------------------------------------------------------------
// TNavigateBrowser

TNavigateBrowser::TNavigateBrowser(TGUISGTask* ATask, TBrowserManager* AManager)
    : FTaskContext(std::make_unique<TNavigateTaskContext>(ATask, this)), FBrowserManager(AManager) {
    // Without a metadata manager (tests) there is nothing to attach to.
    if (TMetaInfoManager* store = AManager ? AManager->MetaInfoManager() : nullptr) {
        // Attached before the root node is asked for, so the loss of an item can be heard before
        // this browser places its first song.
        FMIManagerContext = std::make_unique<TBrowserMIManagerContext>(store, this);
        // On failure the constructor still completes: the browser exists with its task context,
        // but no root node is requested from here.
        if (!FMIManagerContext->AttachToManager()) {
            WriteLogFmt(kError, "%s NavigateBrowser BrowserMIManagerContext open failed in <TNavigateBrowser.Create>!",
                        TaskName().c_str());
            return;
        }
    }
    // The result tells only whether the request was taken. The root itself comes as an
    // OnNodeCreated event of type 0, which ProcessCreateNodeEvent then expands.
    if (FTaskContext->HandleCreateRootNode() != 0)
        WriteLogFmt(kError, "%s NavigateBrowser Create Root Node Request failed in <TNavigateBrowser.Create>!",
                    TaskName().c_str());
    else
        WriteLogFmt(kInfo, "%s NavigateBrowser Create Root Node Request Success in <TNavigateBrowser.Create>!",
                    TaskName().c_str());
}

// The task context goes first, so the object that forwards task events to this browser is gone
// before the metadata observer is detached. TaskName reads that context and must not be called
// after the reset. The metadata context is null when there was no store to attach to.
TNavigateBrowser::~TNavigateBrowser() {
    FTaskContext.reset();
    if (FMIManagerContext) FMIManagerContext->DetachFromManager();
}

// The task is asked for again on each call rather than remembered, because it can end before the
// browser does.
std::string TNavigateBrowser::TaskName() const {
    TGUISGTask* task = FTaskContext->GetGUISGTask();
    return task ? task->Name() : std::string();
}

// AAccessCode must point to at least key.size() bytes. TMIKey serves here merely as a buffer of
// the right size for the hexadecimal conversion; the access code is not a metadata key. The task
// index in front keeps equal access codes of two tasks apart: task 12 gives "12%%" and then the
// digits.
std::string TNavigateBrowser::AccessKey(const siftery::stEventOutput_t& AEvent, const uint8_t* AAccessCode) {
    TMIKey key;
    std::memcpy(key.data(), AAccessCode, key.size());
    return std::to_string(AEvent.nTaskID) + "%%" + MIKeyToHexStr(key);
}

// Places a reported node in one of two ways: a guide node already waiting under the site and name
// is bound to it, otherwise a new node is inserted below the parent's guide node.
void TNavigateBrowser::ProcessCreateNodeEvent(const siftery::stEventOutput_t& AEvent) {
    static const char* const kTag = "<TNavigateBrowser.ProcessCreateNodeEvent>";
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const std::string sTask = TaskName();
    const std::string sName = NodeName(AEvent);
    // The root's children are asked for at once, without a user action. When the request fails,
    // the root is still placed below.
    if (info.NodeType == 0 && FTaskContext->HandleDoActionNode(info.AccessCode) != 0)
        WriteLogFmt(kError, "%s NavigateBrowser Expand(DoAction) RootNode failed!%s", sTask.c_str(), kTag);
    const std::string sParserKey = FTaskContext->GetSiteIdentify() + "%%" + sName;
    // This lookup comes before the parent lookup, so a guide node that already stands for the
    // site's node is bound instead of getting a twin. Site "S" and node "Top" are looked up as
    // "S%%Top".
    if (auto* combo = static_cast<TGlobalGuideNode*>(FBrowserManager->ParserToGuideMap().ValueOf(sParserKey))) {
        if (UpdateComboNodeOnUserTree(AEvent, combo) == 1)
            WriteLogFmt(kDetail, "%s NavigateBrowser Update Node(%s) on UserTree Success in %s!", sTask.c_str(),
                        sName.c_str(), kTag);
        else
            WriteLogFmt(kError, "%s NavigateBrowser Update Node(%s) on UserTree Failed in %s!", sTask.c_str(),
                        sName.c_str(), kTag);
        return;
    }
    auto* parent = static_cast<TGlobalGuideNode*>(
        FBrowserManager->AccessCodeMap().ValueOf(AccessKey(AEvent, info.ParentAccessCode)));
    // Logged as a detail and not as an error: a node whose parent is not in the tree is simply not
    // shown. As it is not filed either, its own children end here too, unless ParserToGuideMap
    // knows them by name.
    if (parent == nullptr) {
        WriteLogFmt(kDetail, "%s NavigateBrowser Insert Node(%s) failed, Maybe do not need insert!%s!", sTask.c_str(),
                    sName.c_str(), kTag);
        return;
    }
    if (InsertParserNodeOnUserTree(AEvent, parent) == 1)
        WriteLogFmt(kDetail, "%s NavigateBrowser Insert Node(%s) into UserTree Success in %s!", sTask.c_str(),
                    sName.c_str(), kTag);
    else
        WriteLogFmt(kError, "%s NavigateBrowser Insert Node(%s) into UserTree Failed in %s!", sTask.c_str(),
                    sName.c_str(), kTag);
}

int32_t TNavigateBrowser::UpdateComboNodeOnUserTree(const siftery::stEventOutput_t& AEvent, TGlobalGuideNode* ACombo) {
    const int32_t nType = AEvent.stNodeEventInfo.NodeType;
    // A song, type 4, cannot be bound to a guide node, so it gives 0 and the caller logs the
    // failure.
    if (nType > 2) {
        WriteLogFmt(kError, "%s Defence Code Check, Invalide type %d in <TNavigateBrowser.UpdateComboNodeOnUserTree>!",
                    TaskName().c_str(), nType);
        return 0;
    }
    const std::string sIDAC = AccessKey(AEvent, AEvent.stNodeEventInfo.AccessCode);
    // Binding comes before the check, which gets no argument and so has to work from what the node
    // already holds.
    ACombo->BindParserReferNode(this, AEvent, sIDAC);
    ACombo->CheckAndExpandingNode();
    // A node reported again keeps one entry.
    THashTable& map = FBrowserManager->AccessCodeMap();
    if (map.ValueOf(sIDAC) != ACombo) map.Add(sIDAC, ACombo);
    WriteLogFmt(kDetail, "(Node:%s)Insert a new node IDAC - %s in AccessCodeMap!<TNavigateBrowser.UpdateComboNodeOnUserTree>",
                ACombo->Key().c_str(), sIDAC.c_str());
    return 1;
}

// Gives 1 for a guide node that was placed. For a song it also gives 1 when the tree refused it,
// so a song listed twice under one parent is not reported as an error.
int32_t TNavigateBrowser::InsertParserNodeOnUserTree(const siftery::stEventOutput_t& AEvent, TGlobalGuideNode* AParent) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    TNotifyTreeView& tree = FBrowserManager->GlobalUserTree();
    TBrowserManagerContext* context = FBrowserManager->Context();
    try {
        if (info.NodeType == 0 || info.NodeType == 1 || info.NodeType == 2) {
            const std::string sName = NodeName(AEvent);
            // The parent's key is part of the new key, so equal names under different parents stay
            // distinct: "Top" below "A" becomes "A%%Top".
            auto node = std::make_unique<TGlobalGuideNode>(AParent->Key() + "%%" + sName, TGlobalGuideNodeInfo::kParser,
                                                           sName);
            node->SetNavigateBrowser(this, AEvent);
            // The flag is inherited level by level, so setting it on one guide node marks the
            // parser guide nodes later inserted beneath it.
            if (AParent->Info()->SearchFlag) node->Info()->SearchFlag = true;
            // The unique_ptr keeps the node until the tree accepts it. A refused node is freed on
            // return; after acceptance the pointer must be released, or the node would be freed
            // while the tree still holds it.
            if (!tree.AddNode(AParent, node.get())) return 0;
            TGlobalGuideNode* pNode = node.release();
            const std::string sIDAC = AccessKey(AEvent, info.AccessCode);
            // Filed under its own access code so that later events naming it as parent find it.
            // Songs are not filed, which is why ProcessNodeReleasedEvent may treat what it finds
            // as a guide node.
            FBrowserManager->AccessCodeMap().Add(sIDAC, pNode);
            WriteLogFmt(kDetail, "(Node:%s)Insert a new node IDAC-%s in AccessCodeMap!<TNavigateBrowser.InsertParserNodeOnUserTree>",
                        pNode->Key().c_str(), sIDAC.c_str());
            // The view's context is told last, when the node is already in the tree and can be
            // found by access code.
            if (context) context->OnNodeCreate(AParent, pNode);
            return 1;
        }
        if (info.NodeType == 4) {
            std::string sSong, sSinger;
            // Song and singer are read from the site node's own data, not from the event's
            // NodeName. A node without a song name, for example, gives -1 here and is not placed.
            if (TMusicMetaInfoNode::ReadParserNodeSongInfo(this, info.AccessCode, sSong, sSinger) != 0) {
                WriteLogFmt(kError, "%s Defence Code Check, GetMandatoryData failed!<TNavigateBrowser.InsertParserNodeOnUserTree>",
                            TaskName().c_str());
                return 0;
            }
            // The singer is part of the key, so one title by two singers makes two rows: parent
            // "P" with song "S" gives "P%%S%%X" and "P%%S%%Y".
            const std::string sKey = AParent->Key() + "%%" + sSong + "%%" + sSinger;
            auto song = std::make_unique<TMusicMetaInfoNode>(sKey, sSong);
            // The song is filled in before it is offered to the tree, so whatever adding it sets
            // off finds it complete.
            song->SetToParserNode(this, sSong, sSinger, AEvent);
            if (tree.AddNode(AParent, song.get())) {
                TMusicMetaInfoNode* pSong = song.release();
                if (context) context->OnNodeCreate(AParent, pSong);
            } else {
                WriteLogFmt(kDetail, "%s Insert node %s failed maybe duplicated in <TNavigateBrowser.InsertParserNodeOnUserTree>!",
                            TaskName().c_str(), sKey.c_str());
            }
            return 1;
        }
        // OnNodeCreated filters the types beforehand; this branch answers direct callers of this
        // public method.
        WriteLogFmt(kError, "%s Defence Code Check, invalide node type %d in <TNavigateBrowser.InsertParserNodeOnUserTree>!",
                    TaskName().c_str(), info.NodeType);
        return 0;
    } catch (const std::exception&) {
        // If the exception came before release, the unique_ptr has already freed the unplaced
        // node.
        WriteLogFmt(kError, "%s Create new node failed in <TNavigateBrowser.InsertParserNodeOnUserTree>!",
                    TaskName().c_str());
        return 0;
    }
}

// Delivers an action's result first to the node bound to the access code and then, for a site's
// root, to the site's combo nodes as well.
void TNavigateBrowser::ProcessNodeActionedEvent(const siftery::stEventOutput_t& AEvent) {
    static const char* const kTag = "<TNavigateBrowser.ProcessNodeActionedEvent>";
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const std::string sTask = TaskName();
    if (info.NodeType != 0 && info.NodeType != 1 && info.NodeType != 2) {
        WriteLogFmt(kDetail, "%s find igore NodeType %d in %s", sTask.c_str(), info.NodeType, kTag);
        return;
    }
    const std::string sName = NodeName(AEvent);
    WriteLogFmt(kDetail, "%s a Node(%s) actioned now in %s", sTask.c_str(), sName.c_str(), kTag);
    const std::string sIDAC = AccessKey(AEvent, info.AccessCode);
    if (auto* node = static_cast<TNotifyTreeNode*>(FBrowserManager->AccessCodeMap().ValueOf(sIDAC))) {
        TCommandParam command;
        // Success and failure are sent alike; the return code in the command lets the node tell
        // them apart.
        command.SetEngineActioned(sIDAC, AEvent.nReturnCode);
        node->DoCommand(command);
    } else {
        WriteLogFmt(kInfo, "%s is not Node in AccessCodeMap by TaskID+AccessCode:%s in %s", sTask.c_str(),
                    sIDAC.c_str(), kTag);
    }
    // This second part runs for a root even when the lookup above found no node for it.
    if (info.NodeType != 0) return;
    const std::string sSite = FTaskContext->GetSiteIdentify();
    const TBrowserManager::TParserToGuideLink& link = FBrowserManager->ParserToGuideLink();
    auto entry = std::find_if(link.begin(), link.end(), [&](const auto& e) { return e.first == sSite; });
    if (entry == link.end()) {
        WriteLogFmt(kInfo, "Parser%s cannot find in ParserToGuideLink!%s", sSite.c_str(), kTag);
        return;
    }
    // A copy: a command may change the site's list.
    const std::vector<TGlobalGuideNode*> combos = entry->second;
    for (TGlobalGuideNode* combo : combos) {
        // The combo that carries the root's name is the root itself and was addressed through
        // AccessCodeMap, so a second command is avoided. With root "Top" and the list Top, Charts
        // and Plain, where Plain is not of kind kCombo, only Charts gets the command below.
        if (combo->Caption() == sName) {
            WriteLogFmt(kDetail, "(Node:%s)Combo Node is rootNode!%s", combo->Key().c_str(), kTag);
            continue;
        }
        if (combo->Info()->CategoryKind != TGlobalGuideNodeInfo::kCombo) continue;
        TCommandParam command;
        command.SetSiteRootActioned(sSite, AEvent.nReturnCode);
        combo->DoCommand(command);
    }
}

void TNavigateBrowser::ProcessNodeReleasedEvent(const siftery::stEventOutput_t& AEvent) {
    const std::string sIDAC = AccessKey(AEvent, AEvent.stNodeEventInfo.AccessCode);
    // The map files guide nodes only.
    auto* node = static_cast<TGlobalGuideNode*>(FBrowserManager->AccessCodeMap().ValueOf(sIDAC));
    if (node == nullptr) {
        WriteLogFmt(kInfo,
                    "%s is not Node in AccessCodeMap by TaskID+AccessCode:%s in "
                    "<TNavigateBrowser.ProcessNodeReleasedEvent>",
                    TaskName().c_str(), sIDAC.c_str());
        return;
    }
    // The key is handed over so that the node knows which engine node was released. The map entry
    // itself is not touched here.
    node->NodeReleased(sIDAC);
}

// Server keys share ParserToGuideMap with parser keys; the separators keep them apart, as in
// "S$$Top" and "S%%Top".
TGlobalGuideNode* TNavigateBrowser::FindServerCategory(const std::string& ASite, const std::string& ACategory) const {
    return static_cast<TGlobalGuideNode*>(FBrowserManager->ParserToGuideMap().ValueOf(ASite + "$$" + ACategory));
}

void TNavigateBrowser::KRSOnSubCategoryCreated(const std::string& ASite, const std::string& ACategory,
                                               int32_t AOrderIndex, const std::string& ASubCategory,
                                               int32_t AChildType) {
    static const char* const kTag = "<TNavigateBrowser.KRSOnSubCategoryCreated>";
    // The server's 3 is translated to the guide node's own value for songs; other child types pass
    // through unchanged.
    const int32_t nChildType = AChildType == 3 ? TGlobalGuideNode::kChildSongs : AChildType;
    TGlobalGuideNode* category = FindServerCategory(ASite, ACategory);
    if (category == nullptr) {
        WriteLogFmt(kError, "Defence Code Check, KRSOnSubCategoryCreated failed with (%s:%s:%d:%s)!%s", ASite.c_str(),
                    ACategory.c_str(), AOrderIndex, ASubCategory.c_str(), kTag);
        return;
    }
    TOffLineBrowser* offline = FBrowserManager->OffLineBrowser();
    // The cache shows what it holds; what it lacks is shown as the server gives it.
    if (offline && offline->Loaded && offline->IsCached(category->Key())) {
        // The name is recorded before the next test, so the list holds what the server named
        // whether or not the cache has it. If the server names A, which is cached, and B, which is
        // not, the list gets both, but only B goes on to get a node here.
        if (category->FKestrumQueryList)
            category->FKestrumQueryList->push_back(ASubCategory);
        else
            WriteLogFmt(kError, "Defence Code Check, ParentNode.KestrumQueryList is nil with (%s:%s:%d:%s)!%s",
                        ASite.c_str(), ACategory.c_str(), AOrderIndex, ASubCategory.c_str(), kTag);
        if (offline->IsCached(ASite + "$$" + ASubCategory)) return;
    }
    // Unlike a parser node, this one does not carry its parent's key. The same text is its key in
    // the tree, in the cache test and in ParserToGuideMap, so later answers about this
    // sub-category find it through FindServerCategory.
    auto node = std::make_unique<TGlobalGuideNode>(ASite + "$$" + ASubCategory, TGlobalGuideNodeInfo::kKestrum,
                                                   ASubCategory);
    node->SetOffLineBrowser(offline, ASite, ASubCategory, nChildType);
    // A refused node is freed on return, so it must not be filed before this point or the map
    // would keep a dangling pointer.
    if (!FBrowserManager->GlobalUserTree().AddNode(category, node.get())) return;
    TGlobalGuideNode* pNode = node.release();
    FBrowserManager->ParserToGuideMap().Add(ASite + "$$" + ASubCategory, pNode);
    if (TBrowserManagerContext* context = FBrowserManager->Context()) context->OnNodeCreate(category, pNode);
}

void TNavigateBrowser::KRSOnSubMetaInfoCreated(const std::string& ASite, const std::string& ACategory,
                                               int32_t AOrderIndex, const TMIKey& AMIKey,
                                               const std::vector<std::string>& AValues) {
    static const char* const kTag = "<TNavigateBrowser.KRSOnSubMetaInfoCreated>";
    TGlobalGuideNode* category = FindServerCategory(ASite, ACategory);
    if (category == nullptr) {
        WriteLogFmt(kError, "Defence Code Check, KRSOnSubMetaInfoCreated failed with (%s:%s:%d)!%s", ASite.c_str(),
                    ACategory.c_str(), AOrderIndex, kTag);
        return;
    }
    TOffLineBrowser* offline = FBrowserManager->OffLineBrowser();
    // For a cached category the song goes into the query list as one compressed text and gets no
    // node here, even if the cache lacks that song. This differs from sub-categories, where an
    // uncached one is still shown.
    if (offline && offline->Loaded && offline->IsCached(category->Key())) {
        if (category->FKestrumQueryList)
            category->FKestrumQueryList->push_back(
                TMusicMetaInfoNode::BuildMusicCompressStr(category->PropNames, AValues, MIKeyToHexStr(AMIKey)));
        else
            WriteLogFmt(kError, "Defence Code Check, ParentNode.KestrumQueryList is nil with (%s:%s:%d)!%s",
                        ASite.c_str(), ACategory.c_str(), AOrderIndex, kTag);
        return;
    }
    TMusicAllInfoData data;
    // The values arrive without names and are matched to the category's PropNames, so that list
    // has to be in place before the server's songs arrive.
    TMusicMetaInfoNode::ReadMusicInfoFromStrings(category->PropNames, AValues, data);
    // Reading the properties does not supply the metadata key, so its text form is added here;
    // SetToOffLineNode gets the binary form beside it.
    data.MIKeyStr = MIKeyToHexStr(AMIKey);
    // With category "S$$C", song "A" and singer "B" the key is "S$$C%%A%%B".
    auto song = std::make_unique<TMusicMetaInfoNode>(category->Key() + "%%" + data.SongName + "%%" + data.SingerName,
                                                     data.SongName);
    song->SetToOffLineNode(offline, data, AMIKey);
    // A refused song is freed without a log line, and the view is not told of it.
    if (!FBrowserManager->GlobalUserTree().AddNode(category, song.get())) return;
    TMusicMetaInfoNode* pSong = song.release();
    if (TBrowserManagerContext* context = FBrowserManager->Context()) context->OnNodeCreate(category, pSong);
}

// Shared end of both server queries. A failing AResult is passed on like a success, for the
// category to act on. ATag serves only to name the calling method in the log.
void TNavigateBrowser::SendServerActioned(const std::string& ASite, const std::string& ACategory, int32_t AResult,
                                          TDateTime AUpdateTime, const char* ATag) {
    TGlobalGuideNode* category = FindServerCategory(ASite, ACategory);
    if (category == nullptr) {
        WriteLogFmt(kError, "Defence Code Check, TGlobalGuideNode Create failed with (%s:%s)!%s", ASite.c_str(),
                    ACategory.c_str(), ATag);
        return;
    }
    TCommandParam command;
    command.SetServerActioned(AResult, AUpdateTime);
    category->DoCommand(command);
}

void TNavigateBrowser::KRSOnQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory,
                                                     int32_t AResult, TDateTime AUpdateTime) {
    SendServerActioned(ASite, ACategory, AResult, AUpdateTime, "<TNavigateBrowser.KRSOnQuerySubCategoryActioned>");
}

// The category gets the same command as after a sub-category query; nothing in it says which of
// the two queries was answered.
void TNavigateBrowser::KRSOnQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory,
                                                     int32_t AResult, TDateTime AUpdateTime) {
    SendServerActioned(ASite, ACategory, AResult, AUpdateTime, "<TNavigateBrowser.KRSOnQuerySubMetaInfoActioned>");
}
