/*
 * Keeps metadata-item tasks in a slot table from creation to deletion and addresses them by slot
 * index and sequence number. Work put off to a later turn is posted as a message that carries both
 * numbers and looks the task up again in Process. Open creates the download-task manager before
 * the event thread that feeds it, and Close takes down the thread, the tasks and that manager in
 * this order. ResetForReDownload joins the store's notices, the blacklist and the file resets. The
 * metadata store reaches the manager through TMITaskMetaInfoHost, which answers by itself while no
 * manager is set.
 */
#include "quaverly/mitask/TMITaskManager.h"

#include <utility>

#include "quaverly/download/TMIBlackList.h"
#include "quaverly/download/TTLVMessage.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMIReDownloadBatch.h"
#include "quaverly/mitask/TMISGTaskContext.h"
#include "quaverly/mitask/TMITaskDownloadPoint.h"
#include "quaverly/platform/TPrompter.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
// Health checks in flight at once, over all tasks.
const int32_t kCheckContextCapacity = 4096;

// A wrong item's file is reset for its next link; with no other link to take
// it is kept, and the user is told so.
bool ResetsForWrongItem(const TMIAttachedFile* AFile) {
    // The count includes the link in use, so a count of 1 leaves nothing to move on to and gives
    // false, while 2 gives true. A file that is not mandatory gives false whatever its count.
    return AFile != nullptr && AFile->Mandatory && AFile->GetDPCount() > 1;
}

// Hands a return code to a task from the message thread's main-thread step rather than from inside
// the call that produced it. It holds the task's numbers and no pointer, since the task may be
// deleted before the message is processed.
class TMITaskAsyncReturnRequest : public TAsyncMsg {
public:
    TMITaskAsyncReturnRequest(TMITaskManager* AManager, int32_t AIndex, int32_t ASeq, int32_t ACode)
        : TaskIndex(AIndex), TaskSeq(ASeq), ReturnCode(ACode), Manager(AManager) {}
    void Process() override {
        if (TMITask* pTask = Manager->FindMITask(TaskIndex, TaskSeq)) {
            pTask->HandleProcessReturnCode(ReturnCode);
            return;
        }
        WriteLogFmt(kError,
                    "Process MITask(%d,%d).HandleProcessReturnCode failed, can't find the object "
                    "<TMITaskAsyncReturnRequest.Process>",
                    TaskIndex, TaskSeq);
    }

    int32_t TaskIndex;
    int32_t TaskSeq;
    int32_t ReturnCode;
    TMITaskManager* Manager;
};

// Deletes a task from outside the task's own call stack: code running in a task can ask for the
// deletion and still return through its own members, as the object goes only when this message is
// processed.
class TMITaskAsyncDeleteRequest : public TAsyncMsg {
public:
    TMITaskAsyncDeleteRequest(TMITaskManager* AManager, int32_t AIndex, int32_t ASeq)
        : TaskIndex(AIndex), TaskSeq(ASeq), Manager(AManager) {}
    void Process() override {
        if (Manager->DeleteMITask(TaskIndex, TaskSeq))
            WriteLogFmt(kInfo, "Delete MITask(%d,%d) success <TMITaskAsyncDeleteRequest.Process>",
                        TaskIndex, TaskSeq);
        else
            WriteLogFmt(kError,
                        "Delete MITask(%d,%d) failed, can't find the object "
                        "<TMITaskAsyncDeleteRequest.Process>",
                        TaskIndex, TaskSeq);
    }

    int32_t TaskIndex;
    int32_t TaskSeq;
    TMITaskManager* Manager;
};

// Ends a stopped task's wait for its query. StopSerial names the stop that posted the message and
// goes back to the task unchanged, together with the request to give up.
class TMITaskAsyncQueryDeadline : public TAsyncMsg {
public:
    TMITaskAsyncQueryDeadline(TMITaskManager* AManager, int32_t AIndex, int32_t ASeq,
                              uint32_t AStopSerial)
        : TaskIndex(AIndex), TaskSeq(ASeq), StopSerial(AStopSerial), Manager(AManager) {}
    void Process() override {
        // A task deleted meanwhile has nothing left to wait for.
        if (TMITask* pTask = Manager->FindMITask(TaskIndex, TaskSeq))
            pTask->GiveUpPendingQuery(StopSerial);
    }

    int32_t TaskIndex;
    int32_t TaskSeq;
    uint32_t StopSerial;
    TMITaskManager* Manager;
};

// Stands in for the server's answer while a health check is skipped. The message owns the check's
// context, which is therefore freed whether or not the task still exists.
class TMITaskAsyncIgnoreCheckHealthReq : public TAsyncMsg {
public:
    TMITaskAsyncIgnoreCheckHealthReq(TMITaskManager* AManager, int32_t AIndex, int32_t ASeq,
                                     std::unique_ptr<TMITaskCheckHealthContext> AContext)
        : TaskIndex(AIndex), TaskSeq(ASeq), CheckContext(std::move(AContext)), Manager(AManager) {}
    void Process() override {
        TMITask* pTask = Manager->FindMITask(TaskIndex, TaskSeq);
        if (pTask == nullptr) {
            WriteLogFmt(kInfo,
                        "can not find MITask(%d,%d), ignore the event "
                        "<TMITaskAsyncIgnoreCheckHealthReq.Process>",
                        TaskIndex, TaskSeq);
        } else if (CheckContext) {
            // The 0 is the healthy result. What the task makes of it is again a return code, which
            // goes through the same handler as the posted ones.
            pTask->HandleProcessReturnCode(pTask->ProcessKRSCheckHealthReturn(*CheckContext, 0));
        }
        CheckContext.reset();
    }

    int32_t TaskIndex;
    int32_t TaskSeq;
    std::unique_ptr<TMITaskCheckHealthContext> CheckContext;
    TMITaskManager* Manager;
};

}  // namespace

void TMISYSDGTaskContext::OnDGTaskStopped(bool& ARemove) {
    TGUIDGTaskContext::OnDGTaskStopped(ARemove);
    // Replaces whatever the base class left in ARemove, so the base call has to come first and its
    // own choice about removal does not count.
    ARemove = FTask->FIsUpgradeTask || FTask->IsFinished();
}

TGUIDGTaskContext* TMISYSDGTaskContextFactory::CreateTaskContext(TGUIDGTask* ATask) {
    return new TMISYSDGTaskContext(ATask);
}

TMITaskManager::TMITaskManager(const std::string& AClientID, int32_t ACapacity,
                               TAsyncMsgProcessThread* AAsyncMsgThread,
                               int32_t AMaxRunningTaskCount, const std::string& AWorkDir,
                               TMITaskManagerEnv AEnv)
    : FWorkDir(AWorkDir),
      FClientID(AClientID.substr(0, 16)),
      FMaxRunningTaskCount(AMaxRunningTaskCount),
      FEnv(std::move(AEnv)),
      FAsyncMsgThread(AAsyncMsgThread),
      FTasks(ACapacity),
      FCheckContexts(kCheckContextCapacity),
      FBlackListManager(std::make_unique<TMIBlackListManager>(CombinePath(AWorkDir, "cfg"))) {
    // Filled in here, before Open passes FEnv.DG to the download-task manager. A folder already
    // set by the caller is kept.
    if (FEnv.DG.ProgramFolder.empty()) FEnv.DG.ProgramFolder = FWorkDir;
}

TMITaskManager::~TMITaskManager() {
    // Close comes first because the tasks it frees may still refer to their checks; the loop below
    // then frees the contexts left in the table. Slots count from 1, so the loop includes Capacity
    // itself.
    Close();
    // Checks still listed belong to no task any more.
    for (int32_t i = 1; i <= FCheckContexts.Capacity(); ++i)
        delete static_cast<TMITaskCheckHealthContext*>(FCheckContexts.GetItem(i));
}

bool TMITaskManager::Open() {
    WriteLog(kInfo, "Create DGTaskManager... <TMITaskManager.Open>");
    // The second argument is taken from the running limit as it stands now: a limit of 3 passes
    // 15. SetMaxRunningTaskCount does not hand a later limit on to this manager.
    FDGTaskManager = std::make_unique<TGUIDGTaskManager>(
        CombinePath(FWorkDir, "tasks"), 5 * FMaxRunningTaskCount, &FDGContextFactory, FEnv.DG);
    WriteLog(kInfo, "Load all dgTask from file... <TMITaskManager.Open>");
    // The saved tasks are loaded before the event thread starts, so that its first event already
    // meets the complete list.
    FDGTaskManager->LoadTasks();
    WriteLog(kInfo, "Create DGEventProcessThread... <TMITaskManager.Open>");
    // Without a dispatcher there is no way to hand events to the user-interface thread, so no
    // event thread is made and Open still succeeds.
    if (FEnv.Dispatcher != nullptr) {
        TDGEventSource source = FEnv.EventSource;
        if (!source && FEnv.DG.Lib != nullptr && FEnv.DG.Lib->GuiResponse != nullptr) {
            const TFetcheryLib* pLib = FEnv.DG.Lib;
            // The lambda captures the library pointer by value and not the manager; the library
            // has to outlive the event thread that calls it.
            source = [pLib](stEventOutputInfo_t* AEvent, uint32_t ASize, int32_t AWait) {
                return pLib->GuiResponse(AEvent, ASize, AWait);
            };
        }
        FDGEventThread = std::make_unique<TguiDGEventProcessThread>(
            FDGTaskManager.get(), true, *FEnv.Dispatcher, std::move(source), FEnv.KRSDispatch);
        FDGEventThread->Start();
    }
    WriteLog(kInfo, "Open MIBlackListManager... <TMITaskManager.Open>");
    FBlackListManager->Open();
    return true;
}

void TMITaskManager::TerminateDGEventThread() {
    if (!FDGEventThread) return;
    // Close repeats these two calls before it waits, so a caller that uses this method to end the
    // thread early still needs Close to join and free it.
    FDGEventThread->Start();
    FDGEventThread->Terminate();
}

void TMITaskManager::Close() {
    if (FDGEventThread) {
        WriteLog(kInfo, "Stop FDGEventProcess... <TMITaskManager.Close>");
        FDGEventThread->Start();
        FDGEventThread->Terminate();
        // The thread dispatches to the tasks and the download-task manager, so it must have ended
        // before either is freed below.
        FDGEventThread->WaitFor();
        FDGEventThread.reset();
        WriteLog(kInfo, "Stop FDGEventProcess successfully <TMITaskManager.Close>");
    }
    if (FTasks.Count() > 0) {
        WriteLog(kInfo, "Free all MITask instance... <TMITaskManager.Close>");
        for (int32_t i = 1; i <= FTasks.Capacity(); ++i) {
            auto* pTask = static_cast<TMITask*>(FTasks.GetItem(i));
            if (pTask == nullptr) continue;
            // The item outlives its task: it must not keep pointing at it.
            if (pTask->MetaInfo != nullptr && pTask->MetaInfo->MITask == pTask)
                pTask->MetaInfo->MITask = nullptr;
            // The slot is emptied before the object is destroyed, so a lookup made during the
            // destructor finds nothing instead of a half-destroyed task.
            FTasks.Delete(i);
            delete pTask;
        }
        FTasks.Reset();
    }
    if (FDGTaskManager) {
        WriteLog(kInfo, "Free DGTaskManager... <TMITaskManager.Close>");
        // Freed after the tasks, whose download points subscribe to program download tasks held by
        // this manager.
        FDGTaskManager.reset();
    }
    WriteLog(kInfo, "Close MIBlackListManager... <TMITaskManager.Close>");
    FBlackListManager->Close();
}

bool TMITaskManager::LoadDPSelectRules(const std::vector<std::string>& ARuleNames) {
    return FDPSelectRules.LoadFromRuleNames(ARuleNames);
}

TMITask* TMITaskManager::CreateMITask(TMetaInfo* AItem, const TMIKey& ANodeKey,
                                      TGUISGTask* ASiteTask) {
    return AddNewTask(std::make_unique<TMITask>(this, AItem, ANodeKey, ASiteTask));
}

TMITask* TMITaskManager::CreateMITask(TMetaInfo* AItem, TGUISGTask* ASiteTask) {
    return AddNewTask(std::make_unique<TMITask>(this, AItem, ASiteTask));
}

TMITask* TMITaskManager::AddNewTask(std::unique_ptr<TMITask> ATask) {
    // The table stores a bare pointer, and ATask keeps ownership until Init has succeeded. On both
    // failure returns the unique pointer destroys the task.
    const int32_t nSlot = FTasks.Add(ATask.get());
    if (nSlot == 0) return nullptr;
    TMITask* pTask = ATask.get();
    pTask->TaskIndex = nSlot;
    // Numbers start at 1 and are not given back when a task is deleted or its Init fails, which
    // lets FindMITask tell successive users of one slot apart.
    pTask->TaskSeq = ++FTaskSeqCounter;
    // Index and sequence are set before Init, so anything Init posts or logs already carries the
    // task's final numbers. The item is linked to the task only after success, so a failed Init
    // leaves no link made here.
    if (!pTask->Init()) {
        FTasks.Delete(nSlot);
        return nullptr;
    }
    ATask.release();
    if (pTask->MetaInfo != nullptr) pTask->MetaInfo->SetMITask(pTask);
    WriteLogFmt(kInfo, "Create MITask(%d,%d) success <TMITaskManager.CreateMITask>",
                pTask->TaskIndex, pTask->TaskSeq);
    return pTask;
}

bool TMITaskManager::DeleteMITask(int32_t AIndex, int32_t ASeq) {
    TMITask* pTask = FindMITask(AIndex, ASeq);
    if (pTask == nullptr) {
        WriteLogFmt(kError,
                    "Cancel MITask(%d,%d) failed, can't find the instance "
                    "<TMITaskManager.DeleteMITask>",
                    AIndex, ASeq);
        return false;
    }
    // Taken off the queue before the cancel, so that a wake-up during it cannot start this task.
    // If the cancel is refused, the task stays in its slot but is no longer queued.
    pTask->Queued = false;
    if (!pTask->Calcel()) {
        WriteLogFmt(kError, "Cancel MITask(%d,%d) failed <TMITaskManager.DeleteMITask>", AIndex,
                    ASeq);
        return false;
    }
    // The item may have been given another task in the meantime; only a link that still points at
    // this one is cleared.
    if (pTask->MetaInfo != nullptr && pTask->MetaInfo->MITask == pTask)
        pTask->MetaInfo->ClearMITask();
    WriteLogFmt(kInfo, "Cancel MITask(%d,%d) success <TMITaskManager.DeleteMITask>", AIndex, ASeq);
    FTasks.Delete(AIndex);
    delete pTask;
    return true;
}

bool TMITaskManager::CanDeleteMITask(int32_t AIndex, int32_t ASeq) const {
    const TMITask* pTask = FindMITask(AIndex, ASeq);
    return pTask != nullptr && !pTask->IsAsyncOperationProcessing();
}

TMITask* TMITaskManager::FindMITask(int32_t AIndex, int32_t ASeq) const {
    auto* pTask = static_cast<TMITask*>(FTasks.GetItem(AIndex));
    // The sequence check guards against a reused slot. If task (3,7) is deleted and slot 3 goes to
    // task (3,12), a late message for (3,7) finds nothing instead of reaching the new task.
    return pTask != nullptr && pTask->TaskSeq == ASeq ? pTask : nullptr;
}

bool TMITaskManager::IsRunningLimitReached() const {
    // Counted afresh from the table on each call, so no separate counter has to be kept in step
    // with tasks that start, stop or disappear.
    return GetRunningTaskCount() >= FMaxRunningTaskCount;
}

int32_t TMITaskManager::GetRunningTaskCount() const {
    int32_t n = 0;
    for (int32_t i = 1; i <= FTasks.Capacity(); ++i) {
        auto* pTask = static_cast<TMITask*>(FTasks.GetItem(i));
        if (pTask != nullptr && pTask->IsRunning()) ++n;
    }
    return n;
}

int32_t TMITaskManager::GetUnfinishedRunningTaskCount() const {
    int32_t n = 0;
    for (int32_t i = 1; i <= FTasks.Capacity(); ++i) {
        auto* pTask = static_cast<TMITask*>(FTasks.GetItem(i));
        // A task without an item is left out, as is one that still runs although its mandatory
        // files are complete. With four running tasks, one of them complete in this sense, the
        // result is 3.
        if (pTask != nullptr && pTask->IsRunning() && pTask->MetaInfo != nullptr &&
            !pTask->MetaInfo->IsMandatoryDownloadFinished())
            ++n;
    }
    return n;
}

void TMITaskManager::GetAllMITasks(std::vector<TMITask*>* AList) const {
    if (AList == nullptr) return;
    // Appends in slot order without clearing the list first. The pointers stay owned by the
    // manager and are valid only until the task is deleted.
    for (int32_t i = 1; i <= FTasks.Capacity(); ++i)
        if (auto* pTask = static_cast<TMITask*>(FTasks.GetItem(i))) AList->push_back(pTask);
}

// Tries queued tasks from slot 1 upwards until one runs. It does not look at the running limit
// itself; SetMaxRunningTaskCount checks it before each call.
bool TMITaskManager::WakeupOneQueuedTask() {
    for (int32_t i = 1; i <= FTasks.Capacity(); ++i) {
        auto* pTask = static_cast<TMITask*>(FTasks.GetItem(i));
        if (pTask == nullptr || !pTask->Queued) continue;
        // Copied before Run so that the failure line below need not read the task again.
        const int32_t nIndex = pTask->TaskIndex;
        const int32_t nSeq = pTask->TaskSeq;
        WriteLogFmt(kInfo, "Try to wake up MITask(%d,%d) <TMITaskManager.WakeupOneQueuedTask>",
                    nIndex, nSeq);
        // Cleared before Run, and not set again here when Run fails; the search simply goes on
        // with the next slot.
        pTask->Queued = false;
        if (pTask->Run()) return true;
        WriteLogFmt(kInfo,
                    "Wake up MITask(%d,%d) failed, try to wake up "
                    "next<TMITaskManager.WakeupOneQueuedTask>",
                    nIndex, nSeq);
    }
    return false;
}

void TMITaskManager::SetMaxRunningTaskCount(int32_t ACount) {
    if (ACount > FMaxRunningTaskCount) {
        // The new limit must be stored before the loop, because IsRunningLimitReached reads it.
        // Going from 3 to 5 with three tasks running and four queued, the loop stops once two more
        // are running, or earlier if no queued task will start.
        FMaxRunningTaskCount = ACount;
        while (!IsRunningLimitReached() && WakeupOneQueuedTask()) {
        }
    }
    // A lowered limit stops no task here. Going from 5 to 3 with five running, the limit counts as
    // reached until only two are left.
    FMaxRunningTaskCount = ACount;
}

bool TMITaskManager::AddToBlackList(TMIAttachedFile* AFile) {
    if (AFile == nullptr || AFile->MetaInfo == nullptr || AFile->MetaInfo->Define == nullptr)
        return false;
    TMetaInfo* pItem = AFile->MetaInfo;
    TMetaInfoDefine* pDefine = pItem->Define;
    const std::string sURL = AFile->GetURL();
    // The local list decides whether the server hears of the link: an entry that could not be
    // added, such as one already listed, ends here, so the same link is not reported twice.
    if (!FBlackListManager->AddToLocal(pItem->MIKey, pDefine->DefineID, sURL, AFile->Name))
        return false;
    const std::string sKey = pItem->GetMIKeyText();
    // Without the library's message functions the link is blacklisted locally only, and the result
    // is still true.
    if (FEnv.DG.Lib != nullptr && FEnv.DG.Lib->tlv_CreateInstance != nullptr) {
        std::vector<uint8_t> buffer(4096);
        TTLVMessage msg(*FEnv.DG.Lib);
        msg.Init(static_cast<uint32_t>(buffer.size()), buffer.data());
        auto text = [&msg](uint32_t ATag, const std::string& AText) {
            msg.SetTagStrValue(ATag, static_cast<uint32_t>(AText.size()), AText.data());
        };
        msg.SetTagUIntValue(1, 1);
        text(2, FClientID);
        text(3, sKey);
        text(4, pDefine->DefineID);
        // The tag follows the property's position in the definition, not its rank among the keys:
        // keys at positions 0 and 3 are sent as tags 10 and 13. Tags stop at 19 because 20 and 21
        // carry the file name and the URL, so a key at position 10 or later is not sent.
        for (int32_t i = 0; i < pDefine->GetPropertyCount() && 10 + i <= 19; ++i) {
            TMIPropertyDefine* pProp = pDefine->GetProperty(i);
            if (pProp != nullptr && pProp->PrimaryKey)
                text(10 + static_cast<uint32_t>(i), pItem->GetPropValue(pProp->Name));
        }
        text(20, AFile->Name);
        text(21, sURL);
        // A length of zero or less means there is no usable message; nothing is sent, but the
        // local entry stands.
        const int32_t nLength = msg.GetLength();
        if (nLength > 0)
            FEnv.DG.Lib->GuiAppDefinedMsgReq(buffer.data(), static_cast<uint32_t>(nLength));
    }
    WriteLogFmt(kInfo,
                "ClientID=%s MIKey=%s MIDefineID=%s AttachedFName=%s URL=%s "
                "<TMITaskManager.AddToBlackList>",
                FClientID.c_str(), sKey.c_str(), pDefine->DefineID.c_str(), AFile->Name.c_str(),
                sURL.c_str());
    return true;
}

void TMITaskManager::AddMetaInfoToBlackList(TMetaInfo* AItem, bool /*AMandatoryOnly*/) {
    if (AItem == nullptr) return;
    for (int32_t i = 0; i < AItem->GetAttachedFileCount(); ++i) {
        TMIAttachedFile* pFile = AItem->GetAttachedFileByIndex(i);
        if (pFile == nullptr || !pFile->Mandatory) continue;
        // Must come before the reset, since it reads the file's current URL and the reset is what
        // moves the file to its next link. The result is ignored: a link listed earlier is still
        // left behind.
        AddToBlackList(pFile);
        if (ResetsForWrongItem(pFile)) pFile->ResetForReDownload(true);
    }
}

bool TMITaskManager::ResetForReDownload(TMetaInfo* AItem, bool AWrongItem) {
    if (AItem == nullptr) return false;
    TMetaInfoManager* pStore = AItem->GetMetaInfoManager();
    // An ordinary re-download resets files in any case. For a wrong item, one mandatory file with
    // another link is enough, and the search stops there.
    bool bResets = !AWrongItem;
    for (int32_t i = 0; !bResets && i < AItem->GetAttachedFileCount(); ++i)
        bResets = ResetsForWrongItem(AItem->GetAttachedFileByIndex(i));
    // The library's note that the song keeps its place in the user's own
    // lists is on the disk before a file goes: a program ended at any moment
    // of the reset finds it at its next start. Without the note nothing is
    // done, the wrong item's report neither: the person may try again.
    if (bResets && pStore != nullptr && !pStore->NotifyBeforeReDownload(AItem)) {
        WriteLogFmt(kError,
                    "MetaInfo(MIKey=%s) not reset for re-download: the library could not note it "
                    "<TMITaskManager.ResetForReDownload>",
                    AItem->GetMIKeyText().c_str());
        // During a command of several songs the refusal is only counted, so that the person gets
        // one message at its end; a single song is reported at once.
        if (FReDownloadBatch != nullptr)
            ++FReDownloadBatch->m_nRefused;
        else
            TellReDownloadsRefused(1);
        return false;
    }
    // A wrong item whose only mandatory file has a single link still gets here: no note was asked
    // for, the link is blacklisted and reported, the file is kept, and the next check returns
    // false.
    if (AWrongItem)
        AddMetaInfoToBlackList(AItem, true);
    else
        AItem->ResetAllForReDownload();
    // Mandatory files that are still complete mean that no reset took hold, so the observers are
    // not told of a re-download.
    if (AItem->IsMandatoryDownloadFinished()) return false;
    // The library keeps the song in the user's own lists until it completes.
    if (pStore != nullptr) pStore->NotifyReDownload(AItem);
    return true;
}

void TMITaskManager::TellReDownloadsRefused(size_t ACount) {
    TPrompter* pPrompter = FEnv.DG.Prompter;
    // A count of zero or a missing prompter shows nothing, so a caller need not test for either.
    if (pPrompter == nullptr || ACount == 0) return;
    const std::string sText =
        ACount == 1
            ? Gbk("由于无法在磁盘上记录这首歌曲的重新下载（磁盘可能已满或没有响应），为保留它在您"
                  "播放列表中的位置，我们没有重新下载它，并保留了您当前的文件!")
            : Gbk("由于无法在磁盘上记录这") + std::to_string(ACount) +
                  Gbk("首歌曲的重新下载（磁盘可能已满或没有响应），为保留它们在您播放列表中的位置，"
                      "我们没有重新下载它们，并保留了它们现有的文件!");
    pPrompter->MessageBox(sText, Gbk("重新下载提示 - 换一个听听"), MB_OK | MB_ICONWARNING);
}

bool TMITaskManager::IsBlackListed(TMetaInfo* AItem, const std::string& AFileName,
                                   const std::string& AURL) const {
    if (AItem == nullptr || AItem->Define == nullptr) return false;
    // The list takes the URL before the file name, the reverse of this method's own parameters.
    // Both are strings, so a mix-up would compile without complaint.
    return FBlackListManager->IsBlackListed(AItem->MIKey, AItem->Define->DefineID, AURL, AFileName);
}

int32_t TMITaskManager::PostIgnoreCheckHealth(TMITask* ATask,
                                              std::unique_ptr<TMITaskCheckHealthContext> AContext) {
    // ATask must not be null. If there is no message thread, PostAsyncMsg drops the message and
    // the context is destroyed with it.
    PostAsyncMsg(std::make_unique<TMITaskAsyncIgnoreCheckHealthReq>(
        this, ATask->TaskIndex, ATask->TaskSeq, std::move(AContext)));
    return 0;
}

void TMITaskManager::PostAsyncReturnCode(int32_t AIndex, int32_t ASeq, int32_t ACode) {
    PostAsyncMsg(std::make_unique<TMITaskAsyncReturnRequest>(this, AIndex, ASeq, ACode));
}

void TMITaskManager::PostAsyncDelete(int32_t AIndex, int32_t ASeq) {
    PostAsyncMsg(std::make_unique<TMITaskAsyncDeleteRequest>(this, AIndex, ASeq));
}

void TMITaskManager::PostStopQueryDeadline(int32_t AIndex, int32_t ASeq, uint32_t AStopSerial) {
    // Tested here as well because a delayed message goes to the thread directly and not through
    // PostAsyncMsg. Without the thread no deadline is set for the stopped task.
    if (FAsyncMsgThread == nullptr) {
        WriteLog(kError,
                 "Defence Code Check, no AsyncMsgThread <TMITaskManager.PostStopQueryDeadline>");
        return;
    }
    FAsyncMsgThread->PostMsgAfter(
        std::make_unique<TMITaskAsyncQueryDeadline>(this, AIndex, ASeq, AStopSerial),
        StopQueryWait);
}

void TMITaskManager::PostAsyncMsg(std::unique_ptr<TAsyncMsg> AMsg) {
    // A message that cannot be posted is destroyed on return, along with everything it owns;
    // callers get no result and learn of it only from the log.
    if (FAsyncMsgThread == nullptr) {
        WriteLog(kError, "Defence Code Check, no AsyncMsgThread <TMITaskManager.PostAsyncMsg>");
        return;
    }
    FAsyncMsgThread->PostMsg(std::move(AMsg));
}

uint32_t TMITaskManager::AddCheckContext(std::unique_ptr<TMITaskCheckHealthContext> AContext) {
    const uint32_t nRef = FCheckContexts.AddRef(AContext.get());
    // Ownership passes to the table only when a reference was given. With a full table the context
    // is freed on return, and the caller must not use a pointer it kept.
    if (nRef != 0) AContext.release();
    return nRef;
}

TMITaskCheckHealthContext* TMITaskManager::ResolveCheckContext(uint32_t ARef) const {
    return static_cast<TMITaskCheckHealthContext*>(FCheckContexts.Resolve(ARef));
}

void TMITaskManager::FreeCheckContext(uint32_t ARef) {
    TMITaskCheckHealthContext* pContext = ResolveCheckContext(ARef);
    if (pContext == nullptr) return;
    // The reference is withdrawn before the memory goes, so a late answer that carries it resolves
    // to null.
    FCheckContexts.DeleteRef(ARef);
    delete pContext;
}

void TMITaskManager::GetMITaskIds(TMITask* ATask, int32_t& AIndex, uint32_t& ASeq) const {
    // A null task gives -1 and 0. As slots start at 1, FindMITask finds nothing for that pair.
    AIndex = ATask != nullptr ? ATask->TaskIndex : -1;
    ASeq = ATask != nullptr ? static_cast<uint32_t>(ATask->TaskSeq) : 0;
}

bool TMITaskManager::IsMITaskRunning(TMITask* ATask) const {
    return ATask != nullptr && ATask->IsRunning();
}

void TMITaskManager::DeleteSeedFile(const std::string& AURL) {
    // Does nothing before Open and after Close, when there is no download-task manager.
    if (FDGTaskManager) FDGTaskManager->DeleteSeedFile(AURL);
}

bool TMITaskManager::CalculateURLCode(const std::string& AURL, TMIKey& ACode) const {
    return FEnv.CalculateSHA && FEnv.CalculateSHA(AURL, ACode);
}

std::unique_ptr<TMISiteTaskAccess> TMITaskManager::MakeSiteAccess(TMITask* ATask,
                                                                  TGUISGTask* ASiteTask) {
    // A factory that is set decides alone and is called even when the site task is null, so it has
    // to cope with that case. The default context takes the site task first and the task second.
    if (FEnv.SiteAccessFactory) return FEnv.SiteAccessFactory(ATask, ASiteTask);
    if (ASiteTask == nullptr) return nullptr;
    return std::make_unique<TMISGTaskContext>(ASiteTask, ATask);
}

// Answers the store's questions about tasks by passing them to the manager. While Manager is null,
// the base class supplies the numbers.
void TMITaskMetaInfoHost::GetMITaskIds(TMITask* ATask, int32_t& AIndex, uint32_t& ASeq) {
    if (Manager != nullptr) {
        Manager->GetMITaskIds(ATask, AIndex, ASeq);
        return;
    }
    TMetaInfoHost::GetMITaskIds(ATask, AIndex, ASeq);
}

bool TMITaskMetaInfoHost::IsMITaskRunning(TMITask* ATask) {
    // Without a manager no task can be running, so the answer is false.
    return Manager != nullptr && Manager->IsMITaskRunning(ATask);
}

bool TMITaskMetaInfoHost::CanDeleteMITask(int32_t AIndex, uint32_t ASeq) {
    // True without a manager, so that the store is not held up by a task nobody manages. The cast
    // undoes the one in GetMITaskIds and gives back the same sequence number.
    return Manager == nullptr || Manager->CanDeleteMITask(AIndex, static_cast<int32_t>(ASeq));
}

bool TMITaskMetaInfoHost::DeleteMITask(int32_t AIndex, uint32_t ASeq) {
    // Also true without a manager, in step with CanDeleteMITask: whatever that method allows in
    // this state, this one reports as done.
    return Manager == nullptr || Manager->DeleteMITask(AIndex, static_cast<int32_t>(ASeq));
}

void TMITaskMetaInfoHost::DeleteSeedFile(const std::string& AURL) {
    if (Manager != nullptr) Manager->DeleteSeedFile(AURL);
}
