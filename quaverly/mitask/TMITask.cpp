/*
 * Runs one item's download from start request to removal: it gets the metadata, starts a download
 * point for each attached file, and ends when all of them have ended. DesiredStatus holds what was
 * last asked for and CurrentStatus what has been reached; between the two, QueryPending and
 * StopPending mark answers still awaited. Return codes enter through HandleProcessReturnCode,
 * which falls back to the backup library, stops the task or calls CheckStatus to settle the state.
 * Observers hang on the task through TMITaskContext and are told of each progress or status
 * change.
 */
#include "quaverly/mitask/TMITask.h"

#include <algorithm>
#include <cstdio>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIBackupLibManager.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskManager.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

}  // namespace

// ---------------------------------------------------------------- observers

TMITaskContext::TMITaskContext(TMITask* ATask)
    : Manager(ATask != nullptr ? ATask->Manager : nullptr),
      TaskIndex(ATask != nullptr ? ATask->TaskIndex : -1),
      TaskSeq(ATask != nullptr ? ATask->TaskSeq : -1) {
    // Without a task the manager is null and both numbers are -1, so the attach finds nothing and
    // the context simply stays unattached.
    AttachToMITask();
}

// The task's list holds bare pointers, so the observer must leave it before its memory goes.
TMITaskContext::~TMITaskContext() {
    DetachFromMITask();
}

// The context keeps the task's index and sequence instead of a pointer and looks the task up at
// each use. Callers must be ready for null.
TMITask* TMITaskContext::GetMITask() const {
    return Manager != nullptr ? Manager->FindMITask(TaskIndex, TaskSeq) : nullptr;
}

bool TMITaskContext::AttachToMITask() {
    if (Attached) return true;
    TMITask* pTask = GetMITask();
    // Attached is set only after the task has listed the context. WalkContexts checks the flag, so
    // a listed context that is not yet marked gets no calls.
    if (pTask == nullptr || !pTask->AttachContext(this)) return false;
    Attached = true;
    return true;
}

void TMITaskContext::DetachFromMITask() {
    if (!Attached) return;
    TMITask* pTask = GetMITask();
    if (pTask == nullptr) return;
    pTask->DetachContext(this);
    Attached = false;
}

// ---------------------------------------------------------------- the task

TMITask::TMITask(TMITaskManager* AManager, TMetaInfo* AItem, const TMIKey& ANodeKey,
                 TGUISGTask* ASiteTask)
    : Manager(AManager),
      MetaInfo(AItem),
      NodeKey(ANodeKey),
      NodeBased(true),
      NodeInfo(new siftery::stNodeRuntimeInfo_t{}) {
    if (Manager != nullptr) SGTaskContext = Manager->MakeSiteAccess(this, ASiteTask);
}

// Without a node key the item's properties and links are asked of the server by the item's own
// key, where the constructor above leads to an action on the site's node.
TMITask::TMITask(TMITaskManager* AManager, TMetaInfo* AItem, TGUISGTask* ASiteTask)
    : Manager(AManager),
      MetaInfo(AItem),
      NodeBased(false),
      NodeInfo(new siftery::stNodeRuntimeInfo_t{}) {
    if (Manager != nullptr) SGTaskContext = Manager->MakeSiteAccess(this, ASiteTask);
}

TMITask::~TMITask() {
    // The points were made with a pointer to this task, so they go first, while the site access
    // and the other members still exist.
    DownloadPoints.clear();
    SGTaskContext.reset();
    // A check answered after this reaches nothing.
    if (Manager != nullptr)
        for (uint32_t nRef : CheckRefs) Manager->FreeCheckContext(nRef);
}

std::string TMITask::Name() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "MITask(%d,%d)", TaskIndex, TaskSeq);
    return buf;
}

// An index outside the list, negative ones included, gives null instead of reading past the
// vector.
TMITaskDownloadPoint* TMITask::GetDownloadPoint(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < GetDownloadPointCount() ? DownloadPoints[AIndex].get() : nullptr;
}

TMITaskDownloadPoint* TMITask::GetDownloadPointByName(const std::string& AName) const {
    for (const auto& p : DownloadPoints)
        if (p->Name == AName) return p.get();
    return nullptr;
}

// Must succeed before the task is run: it builds the download points that every later step walks.
// The progress comes last, as it is summed over those points.
bool TMITask::Init() {
    if (MetaInfo == nullptr) {
        WriteLogFmt(kError, "MITask(%d,%d) The FMetaInfo object is nil <TMITask.Init>", TaskIndex,
                    TaskSeq);
        return false;
    }
    if (!CreateDownloadPointList()) {
        WriteLogFmt(kError, "MITask(%d,%d) Create download file list failed <TMITask.Init>",
                    TaskIndex, TaskSeq);
        return false;
    }
    RecalcProgress();
    WriteLogFmt(kDetail, "MITask(%d,%d) Init MITask successful <TMITask.Init>", TaskIndex, TaskSeq);
    return true;
}

bool TMITask::CreateDownloadPointList() {
    TMetaInfoDefine* pDefine = MetaInfo->Define;
    // An item without a definition skips the loop and ends in the empty-list failure below.
    for (int32_t i = 0; pDefine != nullptr && i < pDefine->GetPropertyCount(); ++i) {
        TMIPropertyDefine* pProp = pDefine->GetProperty(i);
        if (pProp == nullptr || !pProp->AttachedFile) continue;
        auto pPoint = std::make_unique<TMITaskDownloadPoint>(this, MetaInfo, pProp->Name);
        // The attach to an existing download is tried only when the item could fill the point. A
        // point that got nothing still joins the list, so that a later query can give it a link,
        // but a failed attach fails the whole list.
        if (pPoint->GetDPInfoFromMetaInfo(MetaInfo, true) == 0 &&
            pPoint->TryAttachToDGTask() != 0) {
            WriteLogFmt(kError,
                        "MITask(%d,%d) Try attach to exists DGGUITask failed "
                        "<TMITask.CreateDownloadPointList>",
                        TaskIndex, TaskSeq);
            return false;
        }
        DownloadPoints.push_back(std::move(pPoint));
    }
    if (DownloadPoints.empty()) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) There has no URLResource property defined in MetaInfoDefine "
                    "<TMITask.CreateDownloadPointList>",
                    TaskIndex, TaskSeq);
        return false;
    }
    WriteLogFmt(kDetail,
                "MITask(%d,%d) There has %d URLResource property defined in MetaInfoDefine "
                "<TMITask.CreateDownloadPointList>",
                TaskIndex, TaskSeq, GetDownloadPointCount());
    return true;
}

bool TMITask::IsAsyncOperationProcessing() const {
    // A pending stop counts as work in progress, which keeps Run from starting the task again
    // before the stop is through. A pending query alone does not count here; RealStop and
    // AllDownloadPointsEnded ask for it separately.
    if (StopPending) return true;
    for (const auto& p : DownloadPoints)
        if (p->IsAsyncOperationProcessing()) return true;
    return false;
}

bool TMITask::IsRunning() const {
    return CurrentStatus == mitsRunning || IsAsyncOperationProcessing();
}

// True means that the request needs nothing more from the caller: the task runs, waits in the
// queue or has its files already. False means that it was busy or that its start failed. The
// checks go from states that need no work to the one that starts it.
bool TMITask::Run() {
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(kDetail,
                    "MITask(%d,%d) Current task has async operation processing, Exit <TMITask.Run>",
                    TaskIndex, TaskSeq);
        return false;
    }
    if (CurrentStatus == mitsRunning) {
        WriteLogFmt(kDetail, "MITask(%d,%d) The MITask current status is mitsRunning <TMITask.Run>",
                    TaskIndex, TaskSeq);
        return true;
    }
    if (DesiredStatus == mitsRunning) {
        WriteLogFmt(kDetail,
                    "MITask(%d,%d) The MITask already processed for mitsRunning <TMITask.Run>",
                    TaskIndex, TaskSeq);
        return true;
    }
    // The count keeps an item without attached files from being taken for a finished one.
    if (MetaInfo->GetAttachedFileCount() > 0 && MetaInfo->IsAllDownloadFinished()) {
        WriteLogFmt(kDetail, "MITask(%d,%d) The MITask already downlaod finished  <TMITask.Run>",
                    TaskIndex, TaskSeq);
        return true;
    }
    if (Queued) {
        WriteLogFmt(kDetail, "MITask(%d,%d) The MITask already in queued status <TMITask.Run>",
                    TaskIndex, TaskSeq);
        return true;
    }
    // A song is written when its links come; one asked for before them, to
    // wait in the queue or for its question, is written now, so that the
    // next start still has the user's request.
    if (MetaInfo->HasMIKey && !MetaInfo->IsAllMPropReady()) MetaInfo->SaveToFile();
    if (Manager->IsRunningLimitReached()) {
        WriteLogFmt(kInfo,
                    "Current running task reach the system limit, MITask(%d,%d) need to queue "
                    "<TMITask.Run>",
                    TaskIndex, TaskSeq);
        // Clears the marks of an earlier failure before the wait, so that a queued task does not
        // look failed. RealRun does the same again when the turn comes.
        ResetForRun();
        // Set before the notification, since NotifyStatusUpdate would otherwise see a stopped,
        // idle task and wake one from the queue.
        Queued = true;
        NotifyStatusUpdate();
        return true;
    }
    return RealRun();
}

// False means that work is still under way. The wish is then kept in DesiredStatus, and the answer
// or event that ends the work completes the stop.
bool TMITask::Stop() {
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(
            kDetail,
            "MITask(%d,%d) Current task has async operation processing, Exit <TMITask.Stop>",
            TaskIndex, TaskSeq);
        DesiredStatus = mitsStopped;
        if (QueryPending) BoundQueryWaitAtStop();
        NotifyStatusUpdate();
        return false;
    }
    // Remembered because leaving the queue is a change observers must hear of, though
    // CurrentStatus was and stays stopped. A task neither queued nor running notifies nobody.
    const bool bWasQueued = Queued;
    Queued = false;
    if (CurrentStatus == mitsRunning && DesiredStatus != mitsStopped) return RealStop();
    if (CurrentStatus == mitsRunning)
        WriteLogFmt(kDetail,
                    "MITask(%d,%d) The MITask already processed for mitsStopped  <TMITask.Stop>",
                    TaskIndex, TaskSeq);
    else
        WriteLogFmt(kDetail,
                    "MITask(%d,%d) The MITask current status is not mitsRunning <TMITask.Stop>",
                    TaskIndex, TaskSeq);
    if (bWasQueued) NotifyStatusUpdate();
    return true;
}

bool TMITask::RealRun() {
    WriteLogFmt(kInfo, "MITask(%d,%d) Pocessing for real run  <TMITask.RealRun>", TaskIndex,
                TaskSeq);
    // A bound on an earlier run's wait does not reach into this one.
    ++FStopSerial;
    // The next stop may now post a deadline of its own. If the last one was posted with serial 5,
    // this run raises the serial to 6, so GiveUpPendingQuery(5) returns at once, and the next stop
    // posts 7.
    FQueryWaitBounded = false;
    ResetForRun();
    bool bResult = false;
    // A black-listed link is not fetched again: the song's links are asked
    // for afresh, and the black list sorts them.
    if (MetaInfo->IsAllMPropReady() && !HasBlackListedMandatoryURL()) {
        WriteLogFmt(kInfo, "MITask(%d,%d) Task start to run all download point  <TMITask.RealRun>",
                    TaskIndex, TaskSeq);
        bResult = RunAllDownloadPoint();
    } else {
        WriteLogFmt(
            kInfo,
            "MITask(%d,%d) Task need complete all meta info property firstly  <TMITask.RealRun>",
            TaskIndex, TaskSeq);
        // True here means only that the questions went out; the downloads wait for the answers.
        // The backup library is asked only when the site or server could not be, and since it
        // answers at once the points can run straight away.
        if (QueryAllMetaInfoPropFromSiftery()) {
            bResult = true;
        } else if (QueryAllMetaInfoPropFromBackupLib()) {
            WriteLogFmt(
                kInfo,
                "MITask(%d,%d) Task query all meta info from backup lib success, try to run "
                "all download point  <TMITask.RealRun>",
                TaskIndex, TaskSeq);
            bResult = RunAllDownloadPoint();
        }
    }
    // Set even when the start failed: a mandatory point may have failed after others had begun,
    // and RealStop then takes the task through an ordinary stop that ends those and tells the
    // observers.
    CurrentStatus = mitsRunning;
    DesiredStatus = mitsRunning;
    StartTime = NowDateTime();
    if (!bResult) {
        RealStop();
        return false;
    }
    NotifyStatusUpdate();
    WriteLogFmt(kInfo, "MITask(%d,%d) Task real start successfully  <TMITask.RealRun>", TaskIndex,
                TaskSeq);
    return true;
}

// Returns true whether the stop is complete or only under way; StopPending tells the two apart.
bool TMITask::RealStop() {
    WriteLogFmt(kInfo, "MITask(%d,%d) Pocessing for real stop  <TMITask.RealStop>", TaskIndex,
                TaskSeq);
    DesiredStatus = mitsStopped;
    // The order of the operands matters: StopAllDownloadPoint must run even when a query is
    // pending, and with QueryPending first it would be skipped.
    if (StopAllDownloadPoint() || QueryPending) {
        // Stays set until CheckStatus finds everything ended or the server's property answer
        // arrives. Until then Run and Stop treat the task as busy.
        StopPending = true;
        if (QueryPending) BoundQueryWaitAtStop();
        WriteLogFmt(
            kInfo,
            "MITask(%d,%d) Need wait async operation to change currentStatus to mitsStopped  "
            "<TMITask.RealStop>",
            TaskIndex, TaskSeq);
        return true;
    }
    CurrentStatus = mitsStopped;
    NotifyStatusUpdate();
    WriteLogFmt(kInfo, "MITask(%d,%d) CurrentStatus is mitsStopped  <TMITask.RealStop>", TaskIndex,
                TaskSeq);
    // The site's node is let go only once the item has all its properties, as an incomplete item
    // still needs the node for its next query.
    if (MetaInfo->IsAllMPropReady() && NodeBased && SGTaskContext)
        SGTaskContext->ManualDestroyNode(NodeKey, false);
    if (MetaInfo->IsMandatoryDownloadFinished()) {
        WriteLogFmt(
            kInfo,
            "MITask(%d,%d) All attached file of MetaInfo are ready, send async delete MITask "
            "request <TMITask.CheckStatus>",
            TaskIndex, TaskSeq);
        // The removal is posted, not done here, because callers still use the task after this
        // returns: CheckStatus, for one, goes on with the download points after its call of Stop.
        PostAsyncDelete();
    }
    return true;
}

bool TMITask::StopAllDownloadPoint() {
    bool bBusy = false;
    // No early return at the first busy point, since each one must get its Stop.
    for (const auto& p : DownloadPoints) {
        p->Stop();
        if (p->IsAsyncOperationProcessing()) bBusy = true;
    }
    return bBusy;
}

// Clears the failure marks that a new run would otherwise inherit: CompleteState 2, which failed
// queries leave, and file state 3, which RunAllDownloadPoint sets when a start fails. Observers of
// the item are told only when a value really changed.
void TMITask::ResetForRun() {
    if (MetaInfo->CompleteState == 2) {
        MetaInfo->CompleteState = 0;
        MetaInfo->NotifyUpdated();
    }
    for (const auto& p : DownloadPoints) {
        // A point without a usable link is left alone here; the queries reset it before they look
        // for one.
        if (!p->URLOk) continue;
        TMIAttachedFile* pFile = MetaInfo->GetAttachedFile(p->Name);
        if (pFile != nullptr && pFile->State == 3) {
            pFile->State = 1;
            MetaInfo->NotifyUpdated();
        }
        // The item keeps a link under the point's name and its companion under that name with
        // "_ref" added; the point starts over from both.
        p->ResetForNewURL(MetaInfo->GetPropValue(p->Name),
                          MetaInfo->GetPropValue(p->Name + "_ref"));
    }
}

// Sends the questions and returns without waiting. Node-based tasks act on their site node, others
// ask the server first for properties and then for links. Every failure to send leaves
// CompleteState at 2.
bool TMITask::QueryAllMetaInfoPropFromSiftery() {
    if (MetaInfo == nullptr) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Defensive code check, FMetaInfo is NULL "
                    "<TMITask.QueryAllMetaInfoPropFromSiftery>",
                    TaskIndex, TaskSeq);
        return false;
    }
    if (!SGTaskContext) {
        WriteLogFmt(kError,
                    "MITask(%d,%d) Defensive code check, FSGTaskContext is NULL "
                    "<TMITask.QueryAllMetaInfoPropFromSiftery>",
                    TaskIndex, TaskSeq);
        return false;
    }
    // All points are reset, even those with a link, because this query replaces the links. The
    // backup library's query resets only points without one.
    for (const auto& p : DownloadPoints) p->ResetForQueryAllMetaInfoProp();
    MetaInfo->CompleteState = 0;
    if (NodeBased) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) call node action for SGNode %s "
                    "<TMITask.QueryAllMetaInfoPropFromSiftery>",
                    TaskIndex, TaskSeq, MIKeyToHexStr(NodeKey).c_str());
        if (SGTaskContext->DoActionNode(NodeKey) == 0) {
            SetQueryPending();
            return true;
        }
        MetaInfo->CompleteState = 2;
        return false;
    }
    if (!QueryMIPropFromKestrumSvr()) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) QueryMetaInfoProp from KestrumSvr failed "
                    "<TMITask.QueryAllMetaInfoPropFromSiftery>",
                    TaskIndex, TaskSeq);
        MetaInfo->CompleteState = 2;
        return false;
    }
    // When the definition has no extra properties nothing was sent and no answer will come, so the
    // links are asked for right away. Otherwise ProcessKRSQueryMIPropActioned asks for them once
    // the properties are in.
    if (!QueryPending && !QueryMIDPInfoFromKestrumSvr()) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) query MIAttachFileDPInfo failed "
                    "<TMITask.QueryAllMetaInfoPropFromSiftery>",
                    TaskIndex, TaskSeq);
        MetaInfo->CompleteState = 2;
        return false;
    }
    return true;
}

bool TMITask::QueryMIPropFromKestrumSvr() {
    std::vector<std::string> names;
    if (MetaInfo->Define != nullptr) MetaInfo->Define->GetExtraPropNames(names);
    // Having nothing to ask counts as success, and QueryPending is left as it was for the caller
    // to check.
    if (names.empty()) return true;
    if (!SGTaskContext || SGTaskContext->QueryMIPropInfo(MetaInfo->MIKey, names) != 0) return false;
    SetQueryPending();
    return true;
}

void TMITask::SetQueryPending() {
    QueryPending = true;
    // A new query is wanted again, so the next answer must not be dropped on account of an earlier
    // one given up.
    QueryGivenUp = false;
}

void TMITask::BoundQueryWaitAtStop() {
    // One deadline per run: pressing stop again neither posts another nor raises the serial, which
    // would make the first deadline void.
    if (FQueryWaitBounded) return;
    FQueryWaitBounded = true;
    Manager->PostStopQueryDeadline(TaskIndex, TaskSeq, ++FStopSerial);
}

void TMITask::GiveUpPendingQuery(uint32_t AStopSerial) {
    // The deadline acts only if it belongs to the latest stop, the task is still meant to stop,
    // and the answer is still out. An answer or a new run in the meantime makes it do nothing.
    if (AStopSerial != FStopSerial || DesiredStatus != mitsStopped || !QueryPending) return;
    // The site's engine or the server may never answer: the stopped task must
    // not stay alive, with its row and files, waiting for them.
    WriteLogFmt(kInfo,
                "MITask(%d,%d) No answer to the meta info query after the stop, give it up "
                "<TMITask.GiveUpPendingQuery>",
                TaskIndex, TaskSeq);
    QueryPending = false;
    // The answer may still arrive late; this mark lets DropGivenUpAnswer recognise it.
    QueryGivenUp = true;
    // With QueryPending cleared, this code stops the points once more and lets CheckStatus carry
    // the task to stopped if none is still busy.
    HandleProcessReturnCode(MITASK_CONTINUE);
}

bool TMITask::DropGivenUpAnswer(const char* AWhere) {
    // The mark is used up by the first answer that meets it, so one given-up query drops one
    // answer.
    if (!QueryGivenUp) return false;
    QueryGivenUp = false;
    WriteLogFmt(kInfo, "MITask(%d,%d) The answer of a query given up at a stop is dropped %s",
                TaskIndex, TaskSeq, AWhere);
    return true;
}

bool TMITask::QueryMIDPInfoFromKestrumSvr() {
    for (const auto& p : DownloadPoints) {
        const bool bSent = SGTaskContext && SGTaskContext->QueryMIDPInfo(MetaInfo->MIKey, p->Name,
                                                                         DPQueryLimit) == 0;
        // An optional point whose question could not be sent is passed over, but a mandatory one
        // fails the query. Questions already sent for earlier points are not taken back.
        if (!bSent && p->Mandatory) {
            WriteLogFmt(kInfo,
                        "MITask(%d,%d) query MIAttachFileDPInfo for %s failed "
                        "<TMITask.QueryMIDPInfoFromKestrumSvr>",
                        TaskIndex, TaskSeq, p->Name.c_str());
            return false;
        }
    }
    return true;
}

int32_t TMITask::ProcessKRSQueryMIPropActioned(int32_t ACode,
                                               const std::vector<std::string>* ANames,
                                               const std::vector<std::string>* AValues) {
    // Asked before anything is changed: a late answer must touch neither the item nor the flags of
    // a task that has given up waiting.
    if (DropGivenUpAnswer("<TMITask.ProcessKRSQueryMIPropActioned>")) return MITASK_OK;
    QueryPending = false;
    if (ACode != 0) {
        MetaInfo->CompleteState = 2;
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) Query MIPropInfo from KestrumSvr failed, AReturnCode=%d "
                    "<TMITask.ProcessKRSQueryMIPropActioned>",
                    TaskIndex, TaskSeq, ACode);
        return MITASK_KRS_PROP_FAILED;
    }
    if (ANames != nullptr && AValues != nullptr) {
        // Names and values are paired by position up to the shorter list, so 3 names with 2 values
        // set 2 properties.
        for (size_t i = 0; i < ANames->size() && i < AValues->size(); ++i) {
            MetaInfo->SetPropValue((*ANames)[i], (*AValues)[i]);
            MetaInfo->SetPropUploaded((*ANames)[i], true);
        }
    }
    MetaInfo->NotifyUpdated();
    // The properties are kept even when the user has stopped the task; only the next question, for
    // the links, is not sent. This answer was what the stop waited for, so the stop is completed
    // here.
    if (DesiredStatus == mitsStopped) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) FDesiredStatus = mitsStopped, now going to stopped "
                    "<TMITask.ProcessKRSQueryMIPropActioned>",
                    TaskIndex, TaskSeq);
        CurrentStatus = mitsStopped;
        StopPending = false;
        NotifyStatusUpdate();
        return MITASK_OK;
    }
    if (!QueryMIDPInfoFromKestrumSvr()) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) query MIAttachFileDPInfo failed "
                    "<TMITask.ProcessKRSQueryMIPropActioned>",
                    TaskIndex, TaskSeq);
        MetaInfo->CompleteState = 2;
        // HandleProcessReturnCode answers this code, like the failure code above, by trying the
        // backup library.
        return MITASK_NO_DOWNLOAD_POINT;
    }
    return MITASK_OK;
}

// Fills the item from the store's backup library at once, without an answer to wait for. Points
// that already have a link keep it and whatever they are downloading.
bool TMITask::QueryAllMetaInfoPropFromBackupLib() {
    WriteLogFmt(kInfo,
                "MITask(%d,%d) Try to get meta infor from backup lib "
                "<TMITask.QueryAllMetaInfoPropFromBackupLib>",
                TaskIndex, TaskSeq);
    for (const auto& p : DownloadPoints)
        if (!p->URLOk) p->ResetForQueryAllMetaInfoProp();
    MetaInfo->CompleteState = 0;
    TMetaInfoManager* pStore = MetaInfo->GetMetaInfoManager();
    // The item itself is passed in to be filled, and the loop below then reads the links back out
    // of it. Without a store or a library the query fails here, leaving CompleteState at 0 for the
    // caller to settle.
    if (pStore == nullptr || !pStore->BackupLib ||
        !pStore->BackupLib->GetMetaInfoDetailByMIKey(MetaInfo->MIKey, MetaInfo)) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) Try to get meta infor from backup lib failed "
                    "<TMITask.QueryAllMetaInfoPropFromBackupLib>",
                    TaskIndex, TaskSeq);
        return false;
    }
    for (const auto& p : DownloadPoints) {
        if (p->URLOk) continue;
        if (p->GetDPInfoFromMetaInfo(MetaInfo, true) == 0 && p->TryAttachToDGTask() != 0) {
            WriteLogFmt(kError,
                        "MITask(%d,%d) Try attach to exists DGGUITask failed "
                        "<TMITask.QueryAllMetaInfoPropFromBackupLib>",
                        TaskIndex, TaskSeq);
            return false;
        }
    }
    return true;
}

// True when at least one point was started. False when none needed or managed to start, or when a
// mandatory one failed; points started before that failure go on until the caller stops them.
bool TMITask::RunAllDownloadPoint() {
    if (!FNeedDownloadAttachFile) {
        WriteLogFmt(
            kInfo,
            "MITask(%d,%d) In auto complete MIInfo mode, needn't to real run download point "
            "<TMITask.RunAllDownloadPoint>",
            TaskIndex, TaskSeq);
        return false;
    }
    WriteLogFmt(kInfo,
                "MITask(%d,%d) There have %d download points need to running "
                "<TMITask.RunAllDownloadPoint>",
                TaskIndex, TaskSeq, GetDownloadPointCount());
    bool bResult = false;
    for (const auto& p : DownloadPoints) {
        // A point without a link is skipped even when it is mandatory, so the result alone does
        // not say that every mandatory file is on its way.
        if (!p->URLOk) continue;
        TMIAttachedFile* pFile = MetaInfo->GetAttachedFile(p->Name);
        if (pFile == nullptr) {
            WriteLogFmt(kError,
                        "MITaskDP(%d,%d,%s) The DP has no attached file defined in MetaInfo "
                        "<TMITask.RunAllDownloadPoint>",
                        TaskIndex, TaskSeq, p->Name.c_str());
            continue;
        }
        WriteLogFmt(kInfo,
                    "MITaskDP(%d,%d,%s) Current attached file status is %d "
                    "<TMITask.RunAllDownloadPoint>",
                    TaskIndex, TaskSeq, p->Name.c_str(), pFile->State);
        // Files in state 2 are not fetched again. When all are in that state nothing starts and
        // the result is false.
        if (pFile->State == 2) continue;
        if (Manager->IsBlackListed(MetaInfo, p->Name, p->URL)) {
            WriteLogFmt(kInfo,
                        "MITaskDP(%d,%d,%s) the url in black list, so ignore it "
                        "<TMITask.RunAllDownloadPoint>",
                        TaskIndex, TaskSeq, p->Name.c_str());
            // A black-listed link costs an optional file only its own download, while for a
            // mandatory file it marks the file failed and ends the start.
            if (!p->Mandatory) continue;
            pFile->State = 3;
            MetaInfo->NotifyUpdated();
            return false;
        }
        // Set before Run, so that the item shows the file as started while the point begins; a
        // failure below then overwrites it with 3.
        pFile->State = 1;
        MetaInfo->NotifyUpdated();
        if (p->Run() != 0) {
            pFile->State = 3;
            MetaInfo->NotifyUpdated();
            // A lyric that cannot start leaves the song to download.
            if (p->Mandatory) return false;
            continue;
        }
        bResult = true;
    }
    return bResult;
}

// Brings the task to its end once nothing is left in progress, and is called again after each
// event that may have been the last. It may be called at any time: while a point is busy or a
// query is out it returns without ending the task.
void TMITask::CheckStatus() {
    WriteLogFmt(
        kInfo,
        "MITask(%d,%d) Check status FDesiredStatus=%d,FCurrentStatus=%d <TMITask.CheckStatus>",
        TaskIndex, TaskSeq, DesiredStatus, CurrentStatus);
    if (DesiredStatus == mitsRunning && CurrentStatus == mitsRunning) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) There are have some running downloadpoints, need to "
                    "checking<TMITask.CheckStatus>",
                    TaskIndex, TaskSeq);
        for (const auto& p : DownloadPoints) {
            // One mandatory point whose last stop reason is neither 302 nor 304 stops the whole
            // task. Optional points are not looked at, so a failed lyric does not end the song.
            if (p->Mandatory && p->LastStopReason != 302 && p->LastStopReason != 304) {
                WriteLogFmt(kInfo,
                            "MITask(%d,%d) There are have some fault, MITask need to be "
                            "stopped<TMITask.CheckStatus>",
                            TaskIndex, TaskSeq);
                Stop();
                // The task needs a single Stop, however many points have failed.
                break;
            }
        }
    }
    // Also reached after the Stop above: if that left a point busy, the task waits here for a
    // later call.
    if (!AllDownloadPointsEnded()) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) There still have some download point is in operation,wait it to "
                    "complete <TMITask.CheckStatus>",
                    TaskIndex, TaskSeq);
        return;
    }
    WriteLogFmt(kInfo,
                "MITask(%d,%d) All download points are stopped now, MITask need to be stopped "
                "<TMITask.CheckStatus>",
                TaskIndex, TaskSeq);
    CurrentStatus = mitsStopped;
    DesiredStatus = mitsStopped;
    // Cleared before the notification, because NotifyStatusUpdate wakes a queued task only when
    // this one is stopped and no longer busy.
    StopPending = false;
    WriteLogFmt(kInfo, "MITask(%d,%d) Now, CurrentStatus is mitsStopped <TMITask.CheckStatus>",
                TaskIndex, TaskSeq);
    NotifyStatusUpdate();
    if (NodeBased && SGTaskContext) SGTaskContext->ManualDestroyNode(NodeKey, false);
    if (MetaInfo->IsMandatoryDownloadFinished()) {
        WriteLogFmt(
            kInfo,
            "MITask(%d,%d) All attached file of MetaInfo are ready, send async delete MITask "
            "request <TMITask.CheckStatus>",
            TaskIndex, TaskSeq);
        // A task is removed when its mandatory files are there or, below, when it was only meant
        // to complete the metadata. Otherwise it stays, stopped, and can be run again.
        PostAsyncDelete();
    } else if (!FNeedDownloadAttachFile) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) NeedDownloadAttachFile() is false, Task stopped, send async "
                    "delete MITask request <TMITask.CheckStatus>",
                    TaskIndex, TaskSeq);
        PostAsyncDelete();
    }
}

bool TMITask::AllDownloadPointsEnded() const {
    // The song's node or the server may still bring candidates.
    if (QueryPending) return false;
    // A point has ended when it is not busy and its DGState is 0 or 2; any other value keeps the
    // task alive.
    for (const auto& p : DownloadPoints)
        if (p->IsAsyncOperationProcessing() || (p->DGState != 0 && p->DGState != 2)) return false;
    return true;
}

// Tells RealRun whether the stored links can be used as they are. It reads each link from the
// item, not from the point, and passes over optional points, files in state 2 and empty links,
// none of which call for a new query.
bool TMITask::HasBlackListedMandatoryURL() const {
    for (const auto& p : DownloadPoints) {
        if (!p->Mandatory) continue;
        const TMIAttachedFile* pFile = MetaInfo->GetAttachedFile(p->Name);
        if (pFile != nullptr && pFile->State == 2) continue;
        const std::string sURL = MetaInfo->GetPropValue(p->Name);
        if (!sURL.empty() && Manager->IsBlackListed(MetaInfo, p->Name, sURL)) return true;
    }
    return false;
}

bool TMITask::EveryMandatoryPointHasDownloadTask() const {
    // Guards the case without a mandatory point: at least one point of any kind must then have a
    // download task, so an empty list gives false.
    bool bAny = false;
    for (const auto& p : DownloadPoints) {
        if (p->Mandatory && !p->HasDownloadTask()) return false;
        bAny = bAny || p->HasDownloadTask();
    }
    return bAny;
}

// The second chance after the site or the server has failed. It always ends in CheckStatus, so the
// task is settled whether the library helped or not.
void TMITask::BackupLibFallback() {
    // A stop came while the failed query was out: the backup library must
    // not start the downloads the user has just stopped.
    if (DesiredStatus == mitsStopped) {
        WriteLogFmt(kInfo,
                    "MITask(%d,%d) The task is to stop, no fallback to the backup lib "
                    "<TMITask.BackupLibFallback>",
                    TaskIndex, TaskSeq);
        StopAllDownloadPoint();
        CheckStatus();
        return;
    }
    // The library query sets CompleteState to 0 even when it then fails. A 2 left by the failed
    // query before it is therefore saved here and put back below.
    const uint8_t nCompleteState = MetaInfo->CompleteState;
    if (QueryAllMetaInfoPropFromBackupLib()) {
        // The result is not needed: CheckStatus below finds out whether anything is still in
        // progress.
        RunAllDownloadPoint();
    } else {
        MetaInfo->CompleteState = nCompleteState;
        // Completing the metadata failed; the files it was for already download.
        if (!EveryMandatoryPointHasDownloadTask()) Stop();
    }
    CheckStatus();
}

// The one place where an outcome becomes a next step. Missing links or metadata lead to the backup
// library, an ended download leads to a check of the whole task, and a code not listed stops the
// task.
void TMITask::HandleProcessReturnCode(int32_t ACode) {
    WriteLogFmt(kDetail, "MITask(%d,%d) Handle a return code %d <TMITask.HandleProcessReturnCode>",
                TaskIndex, TaskSeq, ACode);
    switch (ACode) {
        case MITASK_OK:
            return;
        case MITASK_NO_DOWNLOAD_POINT:
        case MITASK_NO_ATTACHED_FILE:
        case MITASK_NO_URL:
        case MITASK_NO_USABLE_URL:
        case MITASK_SG_ACTION_FAILED:
        case MITASK_KRS_PROP_FAILED:
            BackupLibFallback();
            return;
        case MITASK_DGTASK_FAILED:
        case MITASK_DGTASK_STOPPED:
            CheckStatus();
            return;
        case MITASK_CONTINUE:
            // A point may have started after the stop was asked for, so the points are stopped
            // again before the check.
            if (DesiredStatus == mitsStopped) StopAllDownloadPoint();
            CheckStatus();
            return;
        case MITASK_CANCEL_BUSY:
        default:
            Stop();
            CheckStatus();
            return;
    }
}

// Refuses while work is under way, so the caller must stop the task first and try again once it
// has settled. A point that fails to cancel is only logged, and the observers are detached all the
// same.
bool TMITask::Calcel() {
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(
            kDetail,
            "MITask(%d,%d) Current task has async operation processing, Exit <TMITask.Calcel>",
            TaskIndex, TaskSeq);
        return false;
    }
    for (const auto& p : DownloadPoints)
        if (p->Cancel() != 0)
            WriteLogFmt(kDetail, "MITaskDP(%d,%d,%s) cancel failed <TMITask.Calcel>", TaskIndex,
                        TaskSeq, p->Name.c_str());
    // Walks a copy, because each detach erases its entry from Contexts and would invalidate an
    // iteration over the list itself.
    const std::vector<TMITaskContext*> contexts = Contexts;
    for (TMITaskContext* pContext : contexts) pContext->DetachFromMITask();
    return true;
}

bool TMITask::AttachContext(TMITaskContext* AContext) {
    // An observer is listed once, however often it attaches, so it gets each call once; attaching
    // again still returns true.
    if (std::find(Contexts.begin(), Contexts.end(), AContext) == Contexts.end())
        Contexts.push_back(AContext);
    return true;
}

bool TMITask::DetachContext(TMITaskContext* AContext) {
    auto it = std::find(Contexts.begin(), Contexts.end(), AContext);
    if (it == Contexts.end()) return false;
    Contexts.erase(it);
    return true;
}

// Walks by index because an observer may detach itself, or others, during its own call. With A, B,
// C and B leaving at index 1, C moves to index 1; the entry there is no longer B, so the index
// stays and C is not missed. If only a later observer left, B is still in place and the walk moves
// on. After the call the pointer is only compared, never followed, so an observer may even destroy
// itself.
template <class F>
void TMITask::WalkContexts(F AOperation) {
    size_t i = 0;
    while (i < Contexts.size()) {
        TMITaskContext* pContext = Contexts[i];
        const size_t nBefore = Contexts.size();
        if (pContext->Attached) AOperation(pContext);
        // One that detached itself left its index to the next one.
        if (Contexts.size() < nBefore && (i >= Contexts.size() || Contexts[i] != pContext))
            continue;
        ++i;
    }
}

// Rebuilds the totals from nothing each time, so no old value lingers. Only mandatory points with
// a link count, which keeps a lyric from moving the song's progress.
void TMITask::RecalcProgress() {
    Percent = 0;
    TotalSize = 0;
    Speed = 0;
    AccelerationLevel = 0;
    ElapsedSeconds = 0;
    RemainingSeconds = 0;
    Downloaded = 0;
    for (const auto& p : DownloadPoints) {
        if (!p->URLOk || !p->Mandatory) continue;
        TotalSize += p->FileSize;
        Speed += p->Speed;
        Downloaded += p->Downloaded;
        // Sizes and speeds add up, but the points download side by side, so times take the
        // largest: 20 and 50 seconds left make 50, not 70.
        RemainingSeconds = std::max(RemainingSeconds, p->RemainingSeconds);
        ElapsedSeconds = std::max(ElapsedSeconds, p->ElapsedSeconds);
        AccelerationLevel = std::max(AccelerationLevel, p->AccelerationLevel);
    }
    // Keeps the percentage at 100 or below when more bytes were counted than the sizes announce.
    Downloaded = std::min(Downloaded, TotalSize);
    // With no size known yet the percentage stays 0 and nothing is divided by zero. The product is
    // made in 64 bits, as 50000000 * 100 no longer fits in 32.
    if (TotalSize > 0)
        Percent = static_cast<int32_t>(static_cast<uint64_t>(Downloaded) * 100 / TotalSize);
    WalkContexts([](TMITaskContext* c) { c->OnPropertyUpdate(); });
}

// Observers hear of the change first. Then, if the task is truly at rest, its place goes to one
// from the queue; a task still stopping holds its place, and a queued one had none to give.
void TMITask::NotifyStatusUpdate() {
    WalkContexts([](TMITaskContext* c) { c->OnStatusUpdate(); });
    if (CurrentStatus == mitsStopped && !IsAsyncOperationProcessing() && !Queued)
        Manager->WakeupOneQueuedTask();
}

// Passes the index and sequence instead of a pointer, so the request holds no reference to a task
// that may be gone when it is handled.
void TMITask::PostAsyncDelete() {
    Manager->PostAsyncDelete(TaskIndex, TaskSeq);
}

void TMITask::PostAsyncReturnCode(int32_t ACode) {
    Manager->PostAsyncReturnCode(TaskIndex, TaskSeq, ACode);
}
