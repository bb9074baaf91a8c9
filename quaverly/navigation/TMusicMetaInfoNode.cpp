/*
 * Implements the song entry of a navigation tree, tying together the metadata item of the song,
 * the task that downloads it and the tree's listeners. A node is filled from a config line, an
 * engine node or offline data, and finds or creates its item by the key obtained from there. Two
 * observer objects held in FInfo carry the events of item and task back into the node, which
 * derives its status afresh and tells BMContext. Commands go the other way: a download finds or
 * creates item and task, attaches the observers and runs the task.
 */
#include "quaverly/navigation/TMusicMetaInfoNode.h"

#include "platform/CodePage.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/navigation/TCommandParam.h"
#include "quaverly/siteclient/TGUISGTask.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/navigation/TNavigateBrowser.h"
#include "quaverly/navigation/TOffLineBrowser.h"
#include "quaverly/navigation/TUserBrowser.h"
#include "quaverly/platform/TPrompter.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// Empty text counts as blank too, since the search then finds nothing.
bool IsBlank(const std::string& AText) {
    return AText.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The first matching name wins. The lists are paired by position, so names beyond the end of
// AValues are ignored, and a name that is not found gives an empty string.
std::string ValueOf(const std::vector<std::string>& ANames, const std::vector<std::string>& AValues,
                    const char* AName) {
    for (size_t i = 0; i < ANames.size() && i < AValues.size(); ++i)
        if (ANames[i] == AName) return AValues[i];
    return std::string();
}

// The literals here are UTF-8 and the prompter is given GBK, hence the conversion. Without a
// manager or a prompter the message is dropped silently.
void Say(TBrowserManager* AManager, const char* AUtf8) {
    TPrompter* prompter = AManager ? AManager->Env().Prompter : nullptr;
    if (prompter != nullptr)
        prompter->MessageBox(kitholm::Utf8ToGbk(AUtf8), kitholm::Utf8ToGbk("系统"), MB_OK | MB_ICONINFORMATION);
}

}  // namespace

// ---------------------------------------------------------------------------
// The observers

void TMusicNodeMIContext::AfterAttachToMITaskObj(TMITask* ATask) {
    WriteLogFmt(kDetail, "(Node:%s) refer AfterAttachToMITask Event.<TMusicNodeMIContext.AfterAttachToMITaskObj>",
                Node->Key().c_str());
    Node->AfterAttachToMITask(ATask);
}

void TMusicNodeMIContext::BeforeDettachFromMITaskObj(TMITask* ATask) {
    WriteLogFmt(kDetail, "(Node:%s) refer BeforeDettachFromMITask.<TMusicNodeMIContext.BeforeDettachFromMITaskObj>",
                Node->Key().c_str());
    Node->BeforeDeAttachFromMITask(ATask);
}

void TMusicNodeMIContext::AfterMetaInfoUpdated() {
    WriteLogFmt(kDetail, "(Node:%s) refer AfterMetaInfoUpdated.<TMusicNodeMIContext.AfterMetaInfoUpdated>",
                Node->Key().c_str());
    Node->MetaInfoUpdated();
}

void TMusicNodeMIContext::BeforeMetaInfoDestroy() {
    // Logged before the call below, as this object and its Node field are gone once that call
    // returns.
    WriteLogFmt(kDetail, "(Node:%s) refer BeforeMetaInfoDestory.<TMusicNodeMIContext.BeforeMetaInfoDestroy>",
                Node->Key().c_str());
    // Frees this observer.
    Node->BeforeMetaInfoDestory();
}

void TMusicNodeMITaskContext::OnStatusUpdate() {
    WriteLogFmt(kDetail, "(Node:%s) refer metainfo task status update.<TMusicNodeMITaskContext.OnStatusUpdate>",
                Node->Key().c_str());
    // The task is passed along because the node keeps the auto-run counter on the task itself.
    Node->OnMITaskStatusUpdate(GetMITask());
}

void TMusicNodeMITaskContext::OnPropertyUpdate() {
    WriteLogFmt(kDetail, "(Node:%s) refer metainfo task property update.<TMusicNodeMITaskContext.OnPropertyUpdate>",
                Node->Key().c_str());
    Node->MITaskPropertyUpdated();
}

// ---------------------------------------------------------------------------
// The node

TMusicMetaInfoNode::TMusicMetaInfoNode(const std::string& AKey, const std::string& ACaption)
    : TNotifyTreeNode(AKey, ACaption), FInfo(std::make_unique<TMusicNodeInfo>(AKey, ACaption)) {}

// Caches the manager's services as plain pointers. With a null manager they all become null, which
// the methods using them test for.
void TMusicMetaInfoNode::TakeFrom(TBrowserManager* AManager) {
    FManager = AManager;
    BMContext = AManager ? AManager->Context() : nullptr;
    MITaskManager = AManager ? AManager->MITaskManager() : nullptr;
    MetaInfoManager = AManager ? AManager->MetaInfoManager() : nullptr;
}

// The manager cached by TakeFrom comes first; the browsers are a fallback for a node without one.
// A null result is possible, and callers check for it.
TBrowserManager* TMusicMetaInfoNode::Manager() const {
    if (FManager) return FManager;
    if (UserBrowser) return UserBrowser->BrowserManager();
    if (NavigateBrowser) return NavigateBrowser->BrowserManager();
    if (OffLineBrowser) return OffLineBrowser->BrowserManager();
    return nullptr;
}

// No definition or key is resolved at this point; that waits for UpdateUnInitNode or NodeDownload.
void TMusicMetaInfoNode::SetToConfigNode(TUserBrowser* ABrowser, const std::string& ASongName,
                                         const std::string& ASingerName, const std::string& AMIKeyText) {
    UserBrowser = ABrowser;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromConfigLine(ASongName, ASingerName, AMIKeyText);
}

void TMusicMetaInfoNode::SetToParserNode(TNavigateBrowser* ABrowser, const std::string& ASongName,
                                         const std::string& ASingerName, const siftery::stEventOutput_t& ANodeEvent) {
    NavigateBrowser = ABrowser;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromEngineNode(ASongName, ASingerName, ANodeEvent);
    // A failure is only logged here. MIKeyReady then stays false, so NodeDownload tries the
    // calculation again.
    ResolveDefineAndMIKey("<TMusicMetaInfoNode.SetToParserNode>", false);
}

void TMusicMetaInfoNode::SetToOffLineNode(TOffLineBrowser* ABrowser, const TMusicAllInfoData& AData,
                                          const TMIKey& AMIKey) {
    OffLineBrowser = ABrowser;
    // The offline browser's query browser stands in as the navigate browser, so that
    // GetSiteIdentify has a site to ask.
    NavigateBrowser = ABrowser ? ABrowser->ServerQueryBrowser : nullptr;
    TakeFrom(ABrowser ? ABrowser->BrowserManager() : nullptr);
    FInfo->SetFromAllInfoData(AData, AMIKey);
}

std::string TMusicMetaInfoNode::GetSiteIdentify() const {
    return NavigateBrowser ? NavigateBrowser->TaskContext()->GetSiteIdentify() : std::string();
}

// Called with the browser that is going away; a node that refers to another one is left alone.
void TMusicMetaInfoNode::DropNavigateBrowser(TNavigateBrowser* ABrowser) {
    if (ABrowser == nullptr || NavigateBrowser != ABrowser) return;
    // Kept before the pointer is cleared, because this browser may have been the node's last way
    // to its manager.
    if (FManager == nullptr) FManager = ABrowser->BrowserManager();
    NavigateBrowser = nullptr;
}

void TMusicMetaInfoNode::OnNodeCreate() {
    WriteLogFmt(kInfo, "(Node:%s) a new OnNodeCreated Event coming!<TMusicMetaInfoNode.OnNodeCreate>", FCaption.c_str());
    // Registered with the same three arguments that OnNodeDelete uses to remove it, so the caption
    // has to stay the same in between.
    if (TBrowserManager* manager = Manager()) manager->AddSearchItem(FCaption, 2, this);
}

void TMusicMetaInfoNode::OnNodeDelete(bool& AAllow) {
    WriteLogFmt(kInfo, "(Node:%s) a new OnNodeDelete Event coming!<TMusicMetaInfoNode.OnNodeDelete>", FCaption.c_str());
    if (TBrowserManager* manager = Manager()) manager->RemoveSearchItem(FCaption, 2, this);
    AAllow = true;
}

void TMusicMetaInfoNode::DoCommand(TCommandParam& ACommand) {
    const std::string sCommand = ACommand.GetCommandText();
    WriteLogFmt(kInfo, "(Node:%s) a new Command:%s Event coming!<TMusicMetaInfoNode.DoCommand>", FKey.c_str(),
                sCommand.c_str());
    switch (ACommand.CommandType) {
    case TCommandParam::kDownload: NodeDownload(); break;
    case TCommandParam::kExecute: NodePlay(); break;
    case TCommandParam::kDelete: NodeDeleteObject(); break;
    case TCommandParam::kWrongSong: NodeWrongSong(); break;
    case TCommandParam::kPause: NodePause(); break;
    // A command without a case is logged and otherwise ignored.
    default:
        WriteLogFmt(kError, "(Node:%s) a new Command:%s is ErrorCommand for current node!<TMusicMetaInfoNode.DoCommand>",
                    FKey.c_str(), sCommand.c_str());
    }
}

TMetaInfo* TMusicMetaInfoNode::MetaInfo() const {
    return FInfo->SongMIContext ? FInfo->SongMIContext->MetaInfo : nullptr;
}

TMITask* TMusicMetaInfoNode::MITask() const {
    return FInfo->SongTaskContext ? FInfo->SongTaskContext->GetMITask() : nullptr;
}

// Derives the status from item and task without storing it; callers compare it with FInfo->Status.
// Nothing attached gives kUnInit. An unfinished item gives kDownloading with a running task,
// kQueued with a queued one and kStopped with an idle one or none.
uint8_t TMusicMetaInfoNode::CheckMetaInfoNodeStatus() {
    TMetaInfo* item = MetaInfo();
    TMITask* task = MITask();
    if (item == nullptr && task == nullptr) return kUnInit;
    const bool bFinished = item != nullptr && item->IsMandatoryDownloadFinished();
    const bool bFailed = item != nullptr && item->IsDownloadFailed();
    // The item's outcome outranks the task: when the mandatory part is finished, a task that still
    // runs no longer shows as kDownloading and the node is kComplete.
    if (task != nullptr && !bFinished && !bFailed) {
        if (task->IsRunning()) return kDownloading;
        if (task->Queued) return kQueued;
    }
    if (item != nullptr) {
        if (!bFinished && !bFailed) return kStopped;
        // Tested before failure, so an item reporting both counts as complete.
        if (bFinished) return kComplete;
        return kFailed;
    }
    // Reached with a task that is neither running nor queued and no item to judge by.
    WriteLogFmt(kError, "(Node:%s)Status Update Error!<TMusicMetaInfoNode.CheckMetaInfoNodeStatus>", FKey.c_str());
    return kUnInit;
}

void TMusicMetaInfoNode::NotifyNodeUpdate(int32_t AKind) {
    if (BMContext) BMContext->OnNodeUpdate(this, AKind);
}

// Ensures that the definition is known and, for an engine node, the key too. Nodes from other
// sources pass once the definition is found, whatever MIKeyReady says, so callers test that flag
// themselves. ARecalculate forces a new key even when one is ready.
bool TMusicMetaInfoNode::ResolveDefineAndMIKey(const char* AWhere, bool ARecalculate) {
    // AWhere is more than a log tag: this exact text selects the wording of the message below, so
    // the caller's string and this one must change together.
    const bool bUnInit = std::string(AWhere) == "<TMusicMetaInfoNode.UpdateUnInitNodeReferToMetaInfo>";
    if (FInfo->MetaInfoDefine == nullptr) {
        FInfo->MetaInfoDefine = MetaInfoManager ? MetaInfoManager->GetMetaInfoDefine(FInfo->NodeIdentity) : nullptr;
        if (FInfo->MetaInfoDefine == nullptr) {
            WriteLogFmt(kError,
                        bUnInit ? "(Node:%s)MetaInfo Define by identify: %s cannot found!%s"
                                : "(Node:%s) MetaInfo Define by identify: %s cannot found!%s",
                        FKey.c_str(), FInfo->NodeIdentity.c_str(), AWhere);
            return false;
        }
    }
    if (FInfo->SourceKind == TMusicNodeInfo::kSourceEngineNode && (ARecalculate || !FInfo->MIKeyReady)) {
        // Worked out in a local, so that a failed recalculation leaves the earlier MIKey and
        // MIKeyReady as they were.
        TMIKey key{};
        TMIKey nodeKey{};
        // The copy is bounded by the source only: the access code must not be longer than a
        // TMIKey. Bytes it does not cover stay zero.
        std::copy(FInfo->EngineAccessCode.begin(), FInfo->EngineAccessCode.end(), nodeKey.begin());
        if (NavigateBrowser == nullptr ||
            !FInfo->MetaInfoDefine->CalcMIKeyFromSGNode(nodeKey, NavigateBrowser->TaskContext(), key)) {
            WriteLogFmt(kError, "(Node:%s) CalculateMIKey failed for MetaInfo identity %s!%s", FKey.c_str(),
                        FInfo->NodeIdentity.c_str(), AWhere);
            return false;
        }
        FInfo->MIKey = key;
        FInfo->MIKeyReady = true;
    }
    return true;
}

void TMusicMetaInfoNode::UpdateUnInitNodeReferToMetaInfo() {
    static const char* const kWhere = "<TMusicMetaInfoNode.UpdateUnInitNodeReferToMetaInfo>";
    // Links a fresh node to an item that already exists and creates none. A node with a status or
    // an item observer has been through this, so repeated calls cost little.
    if (FInfo->Status != kUnInit || FInfo->SongMIContext) return;
    if (MetaInfoManager == nullptr) {
        WriteLogFmt(kError, "(Node:%s)Defence Code Check, MetaInfoManager is nil!%s", FKey.c_str(), kWhere);
        return;
    }
    // A node without a source skips the resolving and is held back by the MIKeyReady test below,
    // unless it has a key.
    if (FInfo->SourceKind != TMusicNodeInfo::kSourceNone && !ResolveDefineAndMIKey(kWhere, true)) return;
    if (!FInfo->MIKeyReady) return;
    TMetaInfo* item = MetaInfoManager->GetMetaInfoByMIKey(FInfo->MIKey);
    if (item == nullptr) return;
    auto context = std::make_unique<TMusicNodeMIContext>(this, item);
    if (!context->AttachToMetaInfo()) {
        WriteLogFmt(kError, "(Node:%s) TMusicNodeMIContext.Open failed!%s", FKey.c_str(), kWhere);
        return;
    }
    FInfo->SongMIContext = std::move(context);
    // AfterAttachToMITask can also set the task observer; one that is there already is kept rather
    // than replaced.
    if (!FInfo->SongTaskContext && item->MITask != nullptr) {
        auto taskContext = std::make_unique<TMusicNodeMITaskContext>(this, item->MITask);
        if (!taskContext->AttachToMITask()) {
            WriteLogFmt(kError, "(Node: %s) MITaskContext.Open failed!%s", FKey.c_str(), kWhere);
            // The item observer stays in place on this path, so the node still hears of the item.
            return;
        }
        FInfo->SongTaskContext = std::move(taskContext);
    }
}

void TMusicMetaInfoNode::UpdateUnInitNode() {
    UpdateUnInitNodeReferToMetaInfo();
    // Tested again because the status may have been set before this call, or by an event while the
    // observers were being attached.
    if (FInfo->Status != kUnInit) return;
    const uint8_t nStatus = CheckMetaInfoNodeStatus();
    if (nStatus == FInfo->Status) return;
    WriteLogFmt(kDetail, "(Node:%s)MetaInfoNodeStatus Initial from %d to %d!<TMusicMetaInfoNode.UpdateUnInitNode>",
                FKey.c_str(), FInfo->Status, nStatus);
    // Stored without telling BMContext, unlike the changes made in MetaInfoUpdated. A node whose
    // item is already finished goes straight from kUnInit to kComplete here.
    FInfo->Status = nStatus;
}

// The observer reaches the field only after it has attached. On failure it is freed on return and
// the field keeps its former value.
bool TMusicMetaInfoNode::AttachTaskContext(TMITask* ATask) {
    auto context = std::make_unique<TMusicNodeMITaskContext>(this, ATask);
    if (!context->AttachToMITask()) return false;
    FInfo->SongTaskContext = std::move(context);
    return true;
}

void TMusicMetaInfoNode::FreeTaskContext() {
    if (!FInfo->SongTaskContext) return;
    // Moved out first: detaching may be heard while the field is read.
    std::unique_ptr<TMusicNodeMITaskContext> context = std::move(FInfo->SongTaskContext);
    context->DetachFromMITask();
}

// Same order as FreeTaskContext: the field is emptied before detaching, so MetaInfo() gives null
// to whoever asks meanwhile. The observer itself is freed on return.
void TMusicMetaInfoNode::FreeMIContext() {
    if (!FInfo->SongMIContext) return;
    std::unique_ptr<TMusicNodeMIContext> context = std::move(FInfo->SongMIContext);
    context->DetachFromMetaInfo();
}

// Works in three steps: get the item, get its task, run the task. Each step reuses what is there,
// so a second download of a paused song runs the same task again and creates nothing.
void TMusicMetaInfoNode::NodeDownload() {
    static const char* const kWhere = "<TMusicMetaInfoNode.NodeDownload>";
    WriteLogFmt(kInfo, "(Node:%s) a new NodeDownload Event coming!%s", FKey.c_str(), kWhere);
    // An engine node whose key is ready keeps it; the key is worked out only when it is missing.
    if (!ResolveDefineAndMIKey(kWhere, false)) return;
    if (!FInfo->MIKeyReady) {
        WriteLogFmt(kError, "(Node:%s) MIKey is not ready for download!%s", FKey.c_str(), kWhere);
        return;
    }
    TBrowserManager* manager = Manager();
    TMetaInfo* item = nullptr;
    if (FInfo->SongMIContext) {
        item = FInfo->SongMIContext->MetaInfo;
        if (item == nullptr) {
            WriteLogFmt(kError, "(Node: %s) vMetaInfo is nil for Node %s!%s", FKey.c_str(), FKey.c_str(), kWhere);
            return;
        }
    } else {
        // Starting values for a new item. Empty names are left out, so no "SongName=" without a
        // value is passed.
        std::vector<std::string> values;
        if (!FInfo->SongName.empty()) values.push_back("SongName=" + FInfo->SongName);
        if (!FInfo->SingerName.empty()) values.push_back("SingerName=" + FInfo->SingerName);
        try {
            item = FInfo->MetaInfoDefine->CreateMetaInfoWithMIKey(FInfo->MIKey, values);
        } catch (const std::exception&) {
            WriteLogFmt(kError, "(Node:%s) CreateMetaInfoWithMIKey failed!%s", FKey.c_str(), kWhere);
            return;
        }
        if (item == nullptr) {
            WriteLogFmt(kError, "(Node: %s) TMetaInfo.Create failed!%s", FKey.c_str(), kWhere);
            return;
        }
        auto context = std::make_unique<TMusicNodeMIContext>(this, item);
        if (!context->AttachToMetaInfo()) {
            Say(manager, "打开信息元订阅对象失败！");
            WriteLogFmt(kError, "(Node: %s) FNodeInfo.MIContext.Open failed for Node!%s", FKey.c_str(), kWhere);
            return;
        }
        // From here on the item's events reach the node; the steps below may therefore already
        // trigger its handlers.
        FInfo->SongMIContext = std::move(context);
    }

    TMITask* task = nullptr;
    if (FInfo->SongTaskContext) {
        task = FInfo->SongTaskContext->GetMITask();
    } else if (item->MITask != nullptr) {
        // The item has a task the node does not watch yet. If attaching fails the task is still
        // run below, but this node gets no events from it.
        task = item->MITask;
        if (!AttachTaskContext(task))
            WriteLogFmt(kError, "(Node: %s) MITaskContext.Open failed!%s", FKey.c_str(), kWhere);
    } else {
        if (MITaskManager == nullptr) {
            WriteLogFmt(kError, "(Node:%s) MITaskManager Create MITask failed!%s", FKey.c_str(), kWhere);
            return;
        }
        try {
            // The source decides what the task can draw on: an engine node gives its access code
            // and the site's task, offline data the site's task alone, a config line neither.
            switch (FInfo->SourceKind) {
            case TMusicNodeInfo::kSourceEngineNode: {
                TMIKey nodeKey{};
                std::copy(FInfo->EngineAccessCode.begin(), FInfo->EngineAccessCode.end(), nodeKey.begin());
                task = MITaskManager->CreateMITask(
                    item, nodeKey, NavigateBrowser ? NavigateBrowser->TaskContext()->GetGUISGTask() : nullptr);
                break;
            }
            case TMusicNodeInfo::kSourceAllInfoData: {
                // For an offline node its query browser is read anew here; NavigateBrowser serves
                // only when there is no offline browser.
                TNavigateBrowser* browser = OffLineBrowser ? OffLineBrowser->ServerQueryBrowser : NavigateBrowser;
                task = MITaskManager->CreateMITask(item, browser ? browser->TaskContext()->GetGUISGTask() : nullptr);
                break;
            }
            case TMusicNodeInfo::kSourceConfigLine:
                task = MITaskManager->CreateMITask(item, nullptr);
                // Null is an expected outcome for a config line, so the user is told. Control then
                // falls through to the end, where a null task is not run.
                if (task == nullptr) {
                    Say(manager, "由于离线库中没有当前的歌曲，因而创建下载任务失败！");
                    WriteLogFmt(kError, "(Node:%s) MITaskManager Create MITask failed!%s", FKey.c_str(), kWhere);
                }
                break;
            default:
                WriteLogFmt(kError, "(Node: %s) vMetaInfo MetaInfoFromType: %d is invalid!%s", FKey.c_str(),
                            FInfo->SourceKind, kWhere);
                return;
            }
        } catch (const std::exception&) {
            WriteLogFmt(kError, "(Node:%s) MITaskManager Create MITask failed!%s", FKey.c_str(), kWhere);
            return;
        }
        if (task != nullptr) {
            const TBrowserManagerEnv* env = manager ? &manager->Env() : nullptr;
            // Check-only needs both the auto run and mode 1. Without a manager env is null and the
            // full settings apply.
            const bool bCheckOnly = env && env->AutoRunAllSuggest && env->AutoRunAllMode == 1;
            // Set before Run, and only for a task created here; a reused task keeps the settings
            // it has. Check-only gives no attached files, 3 and 9; otherwise attached files, 5 and
            // 0.
            task->SetNeedDownloadAttachFile(!bCheckOnly);
            task->HealthOkRequirement = bCheckOnly ? 3 : 5;
            task->DPQueryLimit = bCheckOnly ? 9 : 0;
            // The item may already have told the node of its new task.
            if (!FInfo->SongTaskContext && !AttachTaskContext(task))
                WriteLogFmt(kError, "(Node: %s) MITaskContext.Open failed!%s", FKey.c_str(), kWhere);
        }
    }
    if (task != nullptr) task->Run();
}

// The player is handed the item's key text, not a path. Without an item or a PlaySong callback
// nothing happens.
void TMusicMetaInfoNode::NodePlay() {
    TMetaInfo* item = MetaInfo();
    if (item == nullptr) return;
    TBrowserManager* manager = Manager();
    if (manager && manager->Env().PlaySong) manager->Env().PlaySong(item->GetMIKeyText());
}

// Checks definition, observer, item and permission in turn, and stops with a log line at the first
// that fails. Nothing of the node is cleared here: observers and status are reset in
// BeforeMetaInfoDestory, when the item announces its end.
void TMusicMetaInfoNode::NodeDeleteObject() {
    static const char* const kWhere = "<TMusicMetaInfoNode.NodeDeleteObject>";
    TMetaInfoDefine* define = FInfo->MetaInfoDefine;
    if (define == nullptr) {
        WriteLogFmt(kError, "(Node:%s) Defence Code Check, MetaInfoDefine is nil!%s", FKey.c_str(), kWhere);
        return;
    }
    if (!FInfo->SongMIContext) {
        WriteLogFmt(kError, "(Node:%s) Defence Code Check, MIContext is nil!%s", FKey.c_str(), kWhere);
        return;
    }
    TMetaInfo* item = FInfo->SongMIContext->MetaInfo;
    if (item == nullptr) {
        WriteLogFmt(kError, "(Node:%s) Defence Code Check, vMetaInfo is nil!%s", FKey.c_str(), kWhere);
        return;
    }
    if (!define->CanDestroyMetaInfoInstance(item)) {
        WriteLogFmt(kError, "(Node:%s) Defence Code Check, vMetaInfo can't be safe destroy!%s", FKey.c_str(), kWhere);
        return;
    }
    // The item's own definition: the node's may be another of the same identity.
    item->Define->DestroyMetaInfoInstance(item, true);
}

void TMusicMetaInfoNode::NodeWrongSong() {
    TMetaInfo* item = MetaInfo();
    // The reset is left to the task manager; the node's own status follows from the events it
    // hears, not from this call.
    if (item != nullptr && MITaskManager != nullptr) MITaskManager->ResetForReDownload(item, true);
}

void TMusicMetaInfoNode::NodePause() {
    WriteLogFmt(kInfo, "(Node:%s) a new NodePause Event coming!<TMusicMetaInfoNode.NodePause>", FKey.c_str());
    if (!FInfo->SongTaskContext) {
        WriteLogFmt(kError, "(Node: %s) FMITaskContext is nil!<TMusicMetaInfoNode.NodePause>", FKey.c_str());
        return;
    }
    TMITask* task = FInfo->SongTaskContext->GetMITask();
    if (task == nullptr) {
        WriteLogFmt(kError, "(Node: %s) RefMITask is nil for Node %s!<TMusicMetaInfoNode.NodePause>", FKey.c_str(),
                    FKey.c_str());
        return;
    }
    // The status is not touched here. It changes when the task reports and OnMITaskStatusUpdate
    // derives it again.
    task->Stop();
}

// Heard through the item observer when the item gets a task, which can be in the middle of
// NodeDownload. An observer that exists is kept, whichever task it watches, so there is never more
// than one per node.
void TMusicMetaInfoNode::AfterAttachToMITask(TMITask* ATask) {
    static const char* const kWhere = "<TMusicMetaInfoNode.AfterAttachToMITask>";
    if (FInfo->SongTaskContext) {
        WriteLogFmt(kDetail, "(Node:%s) AfterAttachToMITask find MITaskContext already exist!%s", FKey.c_str(), kWhere);
        return;
    }
    if (ATask == nullptr) {
        WriteLogFmt(kError, "(Node:%s) AMITask is nil!%s", FKey.c_str(), kWhere);
        return;
    }
    if (AttachTaskContext(ATask))
        WriteLogFmt(kDetail, "(Node:%s) FNodeInfo.MITaskContext.Open Success!%s", FKey.c_str(), kWhere);
    else
        WriteLogFmt(kError, "(Node:%s) FNodeInfo.MITaskContext.Open is failed!%s", FKey.c_str(), kWhere);
}

void TMusicMetaInfoNode::BeforeDeAttachFromMITask(TMITask* ATask) {
    if (!FInfo->SongTaskContext) return;
    // Only the watched task may take the observer down; word of another task leaves it attached.
    if (FInfo->SongTaskContext->GetMITask() != ATask) {
        WriteLogFmt(kError, "(Node:%s) AMITask is not equal to MITaskContext.MITask!<TMusicMetaInfoNode.BeforeDeAttachFromMITask>",
                    FKey.c_str());
        return;
    }
    FreeTaskContext();
}

// AFormat must take a string and two integers, in that order, and may take one integer more. The
// trailing 0 feeds that last one, the ClientType of the task message; the shorter format ignores
// it. The old status is logged, so the assignment comes after.
void TMusicMetaInfoNode::ChangeStatus(uint8_t AStatus, const char* AFormat) {
    WriteLogFmt(kDetail, AFormat, FKey.c_str(), FInfo->Status, AStatus, 0);
    FInfo->Status = AStatus;
}

void TMusicMetaInfoNode::MetaInfoUpdated() {
    const uint8_t nStatus = CheckMetaInfoNodeStatus();
    if (nStatus != FInfo->Status) {
        ChangeStatus(nStatus, "(Node:%s)MetaInfoNodeStatus Change from %d to %d!<TMusicMetaInfoNode.MetaInfoUpdated>");
        // Told only on a real change of status, whereas the update below goes out each time the
        // item reports.
        if (BMContext) BMContext->OnMusicNodeReady(FInfo.get());
    }
    NotifyNodeUpdate(kUpdateStatus);
}

void TMusicMetaInfoNode::BeforeMetaInfoDestory() {
    // The store tells before the item does; the second hearing finds nothing.
    if (!FInfo->SongMIContext && !FInfo->SongTaskContext && FInfo->Status == kUnInit) return;
    WriteLogFmt(kDetail, "(Node:%s)MetaInfoNodeStatus Change from %d to UnInit!<TMusicMetaInfoNode.BeforeMetaInfoDestory>",
                FKey.c_str(), FInfo->Status);
    // Reset before the observers go, so an event raised while detaching finds kUnInit. If such an
    // event comes back to this method after both fields are empty, the test above ends it.
    FInfo->Status = kUnInit;
    FreeTaskContext();
    FreeMIContext();
    // Sent last, when the node no longer refers to the item or its task.
    NotifyNodeUpdate(kUpdateItemGone);
}

// Derives the status again and, during an auto run, lets a stopped or failed task hand over to the
// next download. Listeners are told in every case, also when the status is the same.
void TMusicMetaInfoNode::OnMITaskStatusUpdate(TMITask* ATask) {
    static const char* const kWhere = "<TMusicMetaInfoNode.OnMITaskStatusUpdate>";
    const uint8_t nStatus = CheckMetaInfoNodeStatus();
    if (nStatus != FInfo->Status)
        ChangeStatus(nStatus, "(Node:%s)MetaInfoNodeStatus Change from %d to %d with ClientType:%d!<TMusicMetaInfoNode.OnMITaskStatusUpdate>");
    TBrowserManager* manager = Manager();
    if (manager && manager->Env().AutoRunAllSuggest && (nStatus == kStopped || nStatus == kFailed)) {
        if (ATask == nullptr) {
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, AMITask is nil for MINodeStatus:%d %s", FKey.c_str(),
                        nStatus, kWhere);
        } else if (BMContext == nullptr) {
            WriteLogFmt(kError, "(Node:%s)Defence Code Check, FBMContext is nil for MINodeStatus:%d %s", FKey.c_str(),
                        nStatus, kWhere);
        } else if (ATask->AutoRunCounter == 0) {
            // The counter lets each task hand over once. The first stop finds 0 and raises it to
            // 1; a later stop or failure of the same task finds 1 and starts nothing.
            const std::string sParent = Parent() ? Parent()->Key() : std::string();
            WriteLogFmt(kDetail, "(Node:%s)DownloadNext for Parent:%s%s", FKey.c_str(), sParent.c_str(), kWhere);
            // Raised first: the next download may reach this task again.
            ++ATask->AutoRunCounter;
            if (TAutoExpandingGuideList* list = manager->AutoExpandingList()) list->DownloadNext(sParent, FKey);
        }
    }
    NotifyNodeUpdate(kUpdateStatus);
}

void TMusicMetaInfoNode::MITaskPropertyUpdated() {
    // Progress only: the status is not derived again.
    NotifyNodeUpdate(kUpdateProgress);
}

// Gives 0 on success and -1 otherwise. When the lock or a required value fails, both names are
// left unchanged; when only the final unlock fails, the result is -1 although they are filled.
// Every path after a successful lock unlocks again.
int32_t TMusicMetaInfoNode::ReadParserNodeSongInfo(TNavigateBrowser* ABrowser, const uint8_t* AAccessCode,
                                                   std::string& ASongName, std::string& ASingerName) {
    if (ABrowser == nullptr) return -1;
    TGUISGTaskContext* context = ABrowser->TaskContext();
    if (context->HandleLockSiteInfo() != 0) return -1;
    char szValue[1025];
    uint32_t nLength = 0;
    // A node without a song level is no song.
    if (context->HandleGetNodeInfoVarByName(AAccessCode, "SongLevel", szValue, sizeof szValue, &nLength) != 0 ||
        context->HandleGetNodeInfoVarByName(AAccessCode, "SongName", szValue, sizeof szValue, &nLength) != 0) {
        context->HandleUnLockSiteInfo();
        return -1;
    }
    // Copied out at once, because the singer's name is read into the same buffer.
    ASongName = szValue;
    // The singer is optional. Clearing first keeps a caller's old value from passing as this
    // song's singer.
    ASingerName.clear();
    if (context->HandleGetNodeInfoVarByName(AAccessCode, "SingerName", szValue, sizeof szValue, &nLength) == 0)
        ASingerName = szValue;
    return context->HandleUnLockSiteInfo() == 0 ? 0 : -1;
}

// A name missing from the list gives an empty field. MIKeyStr is not touched, so the caller has to
// supply it.
void TMusicMetaInfoNode::ReadMusicInfoFromStrings(const std::vector<std::string>& ANames,
                                                  const std::vector<std::string>& AValues, TMusicAllInfoData& AData) {
    AData.SongName = ValueOf(ANames, AValues, "SongName");
    AData.SingerName = ValueOf(ANames, AValues, "SingerName");
    AData.DiscName = ValueOf(ANames, AValues, "DiscName");
    AData.NodeIdentity = "MI_Music";
}

// Gives five fields in the order ParseStrToMusicInfo reads them, for example
// "MI_Music--K1--Song--Singer--Disc". A missing value leaves its field empty but keeps the
// separators, so the later fields do not shift.
std::string TMusicMetaInfoNode::BuildMusicCompressStr(const std::vector<std::string>& ANames,
                                                      const std::vector<std::string>& AValues,
                                                      const std::string& AMIKeyText) {
    return "MI_Music--" + TOffLineBrowser::EscapeField(AMIKeyText) + "--" +
           TOffLineBrowser::EscapeField(ValueOf(ANames, AValues, "SongName")) + "--" +
           TOffLineBrowser::EscapeField(ValueOf(ANames, AValues, "SingerName")) + "--" +
           TOffLineBrowser::EscapeField(ValueOf(ANames, AValues, "DiscName"));
}

void TMusicMetaInfoNode::ParseStrToMusicInfo(const std::string& AText, TMusicAllInfoData& AData) {
    if (IsBlank(AText)) {
        WriteLog(kError, "AMusicCompressStr is null!<TMusicMetaInfoNode.ParseStrToMusicInfo");
        return;
    }
    // The order of the rows is the order of the fields in the text, and their number is the count
    // passed to SplitLine. A new field needs a row here and a matching part in
    // BuildMusicCompressStr.
    struct {
        std::string* Field;
        const char* Missing;
    } const fields[] = {
        {&AData.NodeIdentity, "NodeIdentity is null!<TMusicMetaInfoNode.ParseStrToMusicInfo"},
        {&AData.MIKeyStr, "MIKeyStr is null!<TMusicMetaInfoNode.ParseStrToMusicInfo"},
        {&AData.SongName, "SongName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
        {&AData.SingerName, "SingerName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
        {&AData.DiscName, "DiscName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"},
    };
    // Written escaped so that a "--" inside a name splits nothing.
    const std::vector<std::string> parts = TOffLineBrowser::SplitLine(AText, sizeof fields / sizeof fields[0]);
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        const std::string sField = i < parts.size() ? parts[i] : std::string();
        if (IsBlank(sField)) {
            WriteLog(kError, fields[i].Missing);
            // Stops at the first blank field and keeps those before it: "MI_Music--K1--Song" fills
            // three, logs the missing singer and leaves SingerName and DiscName as the caller had
            // them. There is no return value, so a caller must look at the fields.
            return;
        }
        *fields[i].Field = sField;
    }
}
