/*
 * Builds the navigation tree, keeps it in step with site tasks and searches, and takes it apart
 * again. Open makes the helper objects, reads the offline cache and then the configuration; each
 * failure goes through FreeAll, so a failed Open ends in the closed state. While open, a started
 * task gets a browser and a stopped one loses it, and ProcessSearch adds nodes and registers them
 * in the site maps. Tree, maps and helpers share bare pointers to nodes and browsers, so the order
 * of registering and releasing matters.
 */
#include "quaverly/navigation/TBrowserManager.h"

#include <unistd.h>

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/navigation/TKRSServerTalk.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"
#include "quaverly/platform/TPrompter.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

}  // namespace

TBrowserManager::TBrowserManager(TMetaInfoManager* AMetaInfoManager, TMITaskManager* AMITaskManager,
                                 TBrowserManagerEnv AEnv)
    : FMetaInfoManager(AMetaInfoManager), FMITaskManager(AMITaskManager), FEnv(AEnv) {}

// Calls FreeAll rather than Close, which does nothing unless FOpened is set. FreeAll may still
// call the context, so the context must outlive the manager or be cleared with SetContext first.
TBrowserManager::~TBrowserManager() {
    FreeAll();
}

bool TBrowserManager::Open(TBrowserManagerContext* AContext, const std::string& ANavigateFile,
                           const std::string& AOffLineFile, const std::string& AOffLineFolder,
                           const std::string& ASGDataFolder) {
    // A second Open while open ignores its arguments, a different context included.
    if (FOpened) return true;
    // Cleared on each real attempt, so that an earlier cancel is not mistaken for the reason of a
    // later failure.
    FOpenCancelled = false;
    FContext = AContext;
    FAutoExpandingList = std::make_unique<TAutoExpandingGuideList>(this);
    FUserBrowser = std::make_unique<TUserBrowser>(this);
    FUploadQueue = std::make_unique<TKRSServerTalk>(FMetaInfoManager, false, FEnv.KRSBinding);
    FOffLineBrowser = std::make_unique<TOffLineBrowser>(this, AOffLineFolder);

    // The cache is read before the question below, because Loaded tells whether there is an old
    // library to ask about.
    FOffLineBrowser->LoadGuideTreeFromFile(AOffLineFile);
    if (FEnv.BackupOfflineData && FOffLineBrowser->Loaded) {
        // Without a prompter the answer counts as Cancel, so an existing library is not deleted
        // unasked; Open fails instead.
        const int32_t nAnswer =
            FEnv.Prompter == nullptr
                ? IDCANCEL
                : FEnv.Prompter->MessageBox(
                      kitholm::Utf8ToGbk("准备生成离线库，但发现已有离线库数据，是否删除离线数据并继续运行！"),
                      kitholm::Utf8ToGbk("友情提示"), MB_OKCANCEL | MB_ICONQUESTION);
        if (nAnswer != IDOK) {
            WriteLog(kError, "(GUI) cancel open flow by user!<TBrowserManager.Open>");
            // FreeAll leaves this flag alone, so the caller can tell a cancel from a configuration
            // failure, which also returns false.
            FOpenCancelled = true;
            FreeAll();
            return false;
        }
        // The cache already read still serves this run.
        kitholm::DeleteFile(AOffLineFile);
        ::rmdir(kitholm::NativePath(AOffLineFolder).c_str());
    }
    if (!FUserBrowser->LoadTreeFromFile(ANavigateFile)) {
        WriteLog(kError, "(GUI) UserBrowser load tree from file failed<TBrowserManager.Open>");
        FreeAll();
        return false;
    }
    // Every site is expanded afresh in this run.
    ClearDirectory(ASGDataFolder);
    // Set last: until here CreateNavigateBrowserBySGTask makes no browsers and Close does nothing,
    // which is why the failure paths above call FreeAll themselves.
    FOpened = true;
    return true;
}

void TBrowserManager::Close() {
    if (!FOpened) return;
    FreeAll();
}

// Copes with a partly built state and with being run twice, since resetting an empty pointer does
// nothing. Open's failure paths and the destructor after a Close rely on that. FContext is kept.
void TBrowserManager::FreeAll() {
    // Reports need the check-health browser freed below.
    if (FContext && FOffLineBrowser && FOffLineBrowser->ServerQueryBrowser) FContext->SetReportTaskContext(nullptr);
    // The list holds bare node pointers, so it goes before the nodes do.
    FAutoExpandingList.reset();
    FNavigateBrowsers.clear();
    FUserBrowser.reset();
    FUploadQueue.reset();
    FOffLineBrowser.reset();
    FAccessCodeMap.Clear();
    // The pinyin index keeps no entry of a freed node.
    if (OnRemoveSearchItem)
        FGlobalUserTree.Clear([this](TNotifyTreeNode* ANode) {
            // Only guide nodes (kind 1) and song nodes (kind 2) are reported; other nodes go
            // without a call.
            if (dynamic_cast<TGlobalGuideNode*>(ANode))
                RemoveSearchItem(ANode->Caption(), 1, ANode);
            else if (dynamic_cast<TMusicMetaInfoNode*>(ANode))
                RemoveSearchItem(ANode->Caption(), 2, ANode);
        });
    else
        FGlobalUserTree.Clear();
    // This pointed into the tree just cleared. ProcessSearch takes null to mean that searching is
    // not possible.
    FSearchParent = nullptr;
    FParserToGuideMap.Clear();
    FParserToGuideLink.clear();
    FOpened = false;
}

void TBrowserManager::ProcessOnIdle() {
    if (!FOpened || !FUploadQueue) return;
    const TKRSUploadStatus status = FUploadQueue->ProcessOnIdle();
    // The status goes out on every idle step, whether or not it has changed.
    if (FContext) FContext->OnUploadStatus(status);
}

// Only the prefix is converted to GBK; AText is appended as it comes, so it must be GBK already.
// "KeyWordSongSearchRoot" with "abc" gives "[歌曲]abc".
std::string TBrowserManager::SearchCaption(const std::string& AText, const std::string& ARootName) {
    if (ARootName == "KeyWordSongSearchRoot") return kitholm::Utf8ToGbk("[歌曲]") + AText;
    if (ARootName == "KeyWordSingerSearchRoot") return kitholm::Utf8ToGbk("[歌手]") + AText;
    return std::string();
}

TGlobalGuideNode* TBrowserManager::ProcessSearch(const std::string& AText,
                                                 const std::string& ARootName) {
    if (FSearchParent == nullptr) {
        WriteLog(kDetail, "There isnot a search interface node in GlobalUserTree!");
        return nullptr;
    }
    const std::string sCaption = SearchCaption(AText, ARootName);
    // The caption is the duplicate test. The prefixes differ, so one text searched as a song and
    // as a singer makes two nodes. Repeating a search only selects the existing node and sends no
    // new command to the sites.
    for (int32_t i = 0; i < FSearchParent->ChildCount(); ++i) {
        TNotifyTreeNode* child = FSearchParent->Child(i);
        if (child->Caption() == sCaption) {
            if (FContext) FContext->OnNodeUpdate(child, TBrowserManagerContext::kUpdateSelect);
            return dynamic_cast<TGlobalGuideNode*>(child);
        }
    }
    if (FContext) FContext->OnSearchNodeCreated(ARootName, sCaption);
    // A parent with key "P" and the caption "[歌曲]abc" give the key "P%%[歌曲]abc".
    const std::string sKey = FSearchParent->Key() + "%%" + sCaption;
    auto* node = new TGlobalGuideNode(sKey, TGlobalGuideNodeInfo::kCombo, sCaption);
    node->SetComboUserBrowser(FSearchParent->UserBrowser, FSearchParent->GetRescanHours());
    node->Info()->SearchFlag = true;
    if (!FGlobalUserTree.AddNode(FSearchParent, node)) {
        WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree failed!<TBrowserManager.ProcessSearch>",
                    sKey.c_str());
        // The tree did not take the node, so it is still ours to delete. The maps are filled only
        // further down, so none of them points at it.
        delete node;
        return nullptr;
    }
    // Registers the node for each site the search parent refers to. Site "s1" gives the map key
    // "s1%%[歌曲]abc", under which that site's parser node of the same name leads to this node.
    for (int32_t i = 0; i < FSearchParent->GetParserReferNodeCount(); ++i) {
        const std::string sSite = FSearchParent->GetParserReferNode(i)->ParserSiteIdentify;
        FParserToGuideMap.Add(sSite + "%%" + sCaption, node);
        AddToParserToGuideLink(sSite, node);
        node->AddParserReferNode(sSite, sCaption);
    }
    if (FContext) FContext->OnNodeCreate(FSearchParent, node);
    WriteLogFmt(kDetail, "Insert a new Node:%s into GlobalUserTree Success!<TBrowserManager.ProcessSearch>",
                sKey.c_str());
    TCommandParam command;
    command.SetSearch(AText, ARootName);
    // The command goes out under the search parent's key, not the new node's. It comes last, so
    // the node is in the tree and the maps before the sites are asked.
    if (FUserBrowser) FUserBrowser->NodeDoCommand(FSearchParent->Key(), command);
    return node;
}

TNavigateBrowser* TBrowserManager::FindNavigateBrowser(TGUISGTask* ATask) const {
    if (ATask == nullptr) return nullptr;
    for (const auto& browser : FNavigateBrowsers)
        if (browser->TaskContext()->GetGUISGTask() == ATask) return browser.get();
    return nullptr;
}

TNavigateBrowser* TBrowserManager::CreateNavigateBrowserBySGTask(TGUISGTask* ATask) {
    if (ATask == nullptr) return nullptr;
    // Looked up first, so a repeated start of a task gets its existing browser and there is never
    // a second one for it.
    if (TNavigateBrowser* existing = FindNavigateBrowser(ATask)) return existing;
    // A task that starts after Close has no tree to show its nodes in.
    if (!FOpened) {
        WriteLogFmt(kError, "%s Navigate Browser Create failed for SGTask!", ATask->Name().c_str());
        return nullptr;
    }
    auto browser = std::make_unique<TNavigateBrowser>(ATask, this);
    if (ATask->SiteIdentify() == "checkhealth") {
        // FNavigateBrowsers owns the browser and this is a bare pointer, which
        // DestroyNavigateBrowserBySGTask clears before freeing it. FOffLineBrowser needs no null
        // test, because FOpened is set only after Open has made it.
        FOffLineBrowser->ServerQueryBrowser = browser.get();
        if (FContext) FContext->SetReportTaskContext(browser->TaskContext());
    }
    WriteLogFmt(kInfo, "%s Navigate Browser has been Created Success in <TBrowserManager.CreateNavigateBrowserBySGTask>!",
                ATask->Name().c_str());
    // The vector holds owning pointers, so the browser itself does not move when the vector grows
    // and the returned pointer stays good until the task's browser is destroyed.
    FNavigateBrowsers.push_back(std::move(browser));
    return FNavigateBrowsers.back().get();
}

void TBrowserManager::DestroyNavigateBrowserBySGTask(TGUISGTask* ATask) {
    TNavigateBrowser* browser = FindNavigateBrowser(ATask);
    if (browser == nullptr) return;
    if (FOffLineBrowser && FOffLineBrowser->ServerQueryBrowser == browser) {
        FOffLineBrowser->ServerQueryBrowser = nullptr;
        if (FContext) FContext->SetReportTaskContext(nullptr);
    }
    // The navigation stays open: the browser's nodes stay in the tree without it.
    std::vector<TNotifyTreeNode*> pending;
    if (FGlobalUserTree.Root() != nullptr) pending.push_back(FGlobalUserTree.Root());
    // Walks the whole tree with an explicit stack, in no particular sibling order. This must come
    // before the erase below, or nodes would keep a pointer to a freed browser.
    while (!pending.empty()) {
        TNotifyTreeNode* node = pending.back();
        pending.pop_back();
        if (auto* guide = dynamic_cast<TGlobalGuideNode*>(node)) guide->DropNavigateBrowser(browser);
        else if (auto* song = dynamic_cast<TMusicMetaInfoNode*>(node)) song->DropNavigateBrowser(browser);
        for (int32_t i = 0; i < node->ChildCount(); ++i) pending.push_back(node->Child(i));
    }
    // The search cannot miss, since FindNavigateBrowser took the pointer from this same vector.
    // The erase frees the browser.
    FNavigateBrowsers.erase(std::find_if(FNavigateBrowsers.begin(), FNavigateBrowsers.end(),
                                         [&](const auto& p) { return p.get() == browser; }));
}

// The former list is destroyed together with its entries and cursors; nothing is carried over.
// Open makes a list of its own, so a replacement has to be set after Open.
void TBrowserManager::SetAutoExpandingList(std::unique_ptr<TAutoExpandingGuideList> AList) {
    FAutoExpandingList = std::move(AList);
}

// Sites and nodes keep the order in which they first came. Adding A, B and A again for "s1" leaves
// "s1" with {A, B}.
void TBrowserManager::AddToParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode) {
    for (auto& entry : FParserToGuideLink) {
        if (entry.first != ASite) continue;
        if (std::find(entry.second.begin(), entry.second.end(), ANode) == entry.second.end())
            entry.second.push_back(ANode);
        return;
    }
    FParserToGuideLink.emplace_back(ASite, std::vector<TGlobalGuideNode*>{ANode});
}

void TBrowserManager::RemoveFromParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode) {
    for (auto it = FParserToGuideLink.begin(); it != FParserToGuideLink.end(); ++it) {
        if (it->first != ASite) continue;
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), ANode), list.end());
        // Erasing the entry destroys the vector that list refers to and invalidates the iterator,
        // so neither may be used afterwards and the method returns at once.
        if (list.empty()) FParserToGuideLink.erase(it);
        return;
    }
}
