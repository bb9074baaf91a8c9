/*
 * Keeps one site task's state and passes its events on to the registered contexts. Start only
 * sends a request; the matching response event, handed in by the caller, moves the status between
 * stopped and running. The response handlers do not tell the contexts anything, so the caller has
 * to call the Notify methods itself. Those all go through Broadcast, which lets contexts come and
 * go during a call. There is no locking here, so calls must not overlap across threads.
 */
#include "quaverly/siteclient/TGUISGTask.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/krs/TKRSSvrStatusEvent.h"
#include "quaverly/siteclient/TGUISGTaskContext.h"
#include "quaverly/siteclient/TGUISGTaskManager.h"

namespace {
const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;
}  // namespace

TGUISGTask::TGUISGTask(TGUISGTaskManager* AOwner) : FOwner(AOwner) {
    FRecord.Status = STATUS_UNINIT;
}

TGUISGTask::~TGUISGTask() {
    // Only local state is dropped. The engine is not asked to stop, so a running task must be
    // stopped beforehand.
    Finalize();
}

std::string TGUISGTask::SiteIdentify() const {
    const char* p = FRecord.TaskInfo.stTaskBasicProfile.sParserGlobalName;
    // The name sits in a fixed-size array, and strnlen keeps the read inside it even when no NUL
    // ends the text.
    return std::string(p, strnlen(p, sizeof(FRecord.TaskInfo.stTaskBasicProfile.sParserGlobalName)));
}

bool TGUISGTask::IsCheckHealthTask() const {
    return SameTextNoCase(SiteIdentify(), "checkhealth");
}

int32_t TGUISGTask::Initialize(const TGUISGTaskRecord& ARecord) {
    FRecord = ARecord;
    FPending = false;
    // Overrides whatever status the caller's record carried: a start response is accepted only
    // from the stopped state.
    FRecord.Status = STATUS_STOPPED;
    char buf[64];
    // Slot 3 with serial 17 gives "(GUI)(GUISGTASK:3,17)", the prefix of this task's log lines.
    std::snprintf(buf, sizeof buf, "(GUI)(GUISGTASK:%d,%u)", FRecord.SlotIndex,
                  static_cast<uint32_t>(FRecord.Serial));
    FName = buf;
    // Contexts from an earlier use are forgotten without being told, so they must register after
    // Initialize, not before.
    FContexts.clear();
    FSvrStatus.reset();
    // Only the health-check task gets a status object; for other tasks IsKRSServerReachable
    // therefore returns false.
    if (IsCheckHealthTask()) FSvrStatus = std::make_unique<TKRSSvrStatusEvent>(FOwner ? FOwner->KRSBinding() : nullptr);
    WriteLogFmt(kInfo, "%s Initialize Success and come into STATUS_STOPPED in <TGUISGTask.Initialize>",
                FName.c_str());
    return 0;
}

int32_t TGUISGTask::Finalize() {
    FRecord.Status = STATUS_UNINIT;
    FPending = false;
    FPendingOperation = kNoPendingOperation;
    FContexts.clear();
    FSvrStatus.reset();
    return 0;
}

int32_t TGUISGTask::Start() {
    // Returns 0 although nothing is sent, so 0 does not prove that a new request went out. A
    // failed start response leaves the mark set, and later calls end here as well.
    if (FPending) {
        WriteLogFmt(kDetail, "%s There are one Asyn operation work now in <TGUISGTask.Start>!", FName.c_str());
        return 0;
    }
    // Needs an owner: unlike Initialize, this does not test FOwner for null.
    const TSifteryLib& lib = FOwner->Lib();
    // A library without this entry point counts as a failed start, with -1 as the result.
    int32_t nResult = lib.GuiNewAndStartTask ? lib.GuiNewAndStartTask(&FRecord.TaskInfo, sizeof(FRecord.TaskInfo)) : -1;
    if (nResult == 0) {
        // Success here means only that the engine took the request. The status stays stopped until
        // ProcessCreateAndStartRespEvent sees the response.
        FPending = true;
        FPendingOperation = kPendingCreateAndStart;
        WriteLogFmt(kInfo, "%s send Create and Start Task to engine Success in <TGUISGTask.Start>!", FName.c_str());
        return 0;
    }
    WriteLogFmt(kError, "%s send Create and Start Task to engine Failed in <TGUISGTask.Start>!", FName.c_str());
    return nResult;
}

int32_t TGUISGTask::ProcessCreateAndStartRespEvent(const siftery::stEventOutput_t& AEvent) {
    // Checked before anything is written, so a late or repeated response cannot overwrite the ids
    // of a running task.
    if (FRecord.Status != STATUS_STOPPED) {
        WriteLogFmt(kError, "%s Defence Code Check, Receive for CreateAndStartResp Event when status is not stopped!",
                    FName.c_str());
        return -1;
    }
    if (AEvent.nReturnCode != 0) {
        // The start stays marked pending: no further attempt is made for it.
        WriteLogFmt(kError,
                    "%s Create and Start Response failed with returncode %d in "
                    "<TGUISGTask.ProcessCreateAndStartRespEvent>",
                    FName.c_str(), AEvent.nReturnCode);
        return -1;
    }
    FRecord.Status = STATUS_RUNNING;
    // The engine assigns the id and sequence number, and the response is where they are learned.
    FRecord.TaskInfo.stTaskBasicProfile.nTaskID = AEvent.nTaskID;
    FRecord.TaskInfo.stTaskBasicProfile.uiTaskSeq = AEvent.uiTaskSeq;
    FPending = false;
    FPendingOperation = kNoPendingOperation;
    return 0;
}

int32_t TGUISGTask::ProcessStopAndDeleteRespEvent(const siftery::stEventOutput_t& AEvent) {
    if (FRecord.Status != STATUS_RUNNING) {
        WriteLogFmt(kError, "%s Defence Code Check, Receive for StopAndDeleteResp Event when status is not running!",
                    FName.c_str());
        return -1;
    }
    const int32_t nResult = AEvent.nReturnCode;
    // A task the engine no longer knows, or one already stopped on request, is as good as stopped.
    // The code is still returned, so a caller may get a nonzero result although the status is now
    // stopped.
    if (nResult == 0 || nResult == siftery::SG_NO_SUCH_TASK || nResult == siftery::SG_TASK_STOPPED_ON_REQUEST)
        FRecord.Status = STATUS_STOPPED;
    else
        WriteLogFmt(kError,
                    "%s Stop and Delete Response failed with returncode %d in "
                    "<TGUISGTask.ProcessStopAndDeleteRespEvent>!",
                    FName.c_str(), nResult);
    // Cleared even after a failure, unlike for a start: the task then stays running and a new stop
    // can be requested.
    FPending = false;
    FPendingOperation = kNoPendingOperation;
    return nResult;
}

void TGUISGTask::AddContext(TGUISGTaskContext* AContext) {
    if (AContext == nullptr) return;
    // Registering twice has no effect, so a context hears each event once. The pointer is not
    // owned: a context must be removed before it is destroyed.
    for (const TEntry& e : FContexts)
        if (e.Context == AContext) return;
    // The serial is new for each registration, which lets Broadcast tell a context that left and
    // came back from one that stayed.
    FContexts.push_back({AContext, FNextContextSerial++});
}

void TGUISGTask::RemoveContext(TGUISGTaskContext* AContext) {
    // Removing an unknown context does nothing. Removal from inside a slot works because Broadcast
    // walks its own copy.
    FContexts.erase(std::remove_if(FContexts.begin(), FContexts.end(),
                                   [&](const TEntry& e) { return e.Context == AContext; }),
                    FContexts.end());
}

bool TGUISGTask::IsKRSServerReachable() const {
    return FSvrStatus && FSvrStatus->IsSvrConnected();
}

template <class Fn>
void TGUISGTask::Broadcast(Fn AFn) {
    // A subscriber may unregister itself or another one, or register a new
    // one, from inside its slot: walk a copy and skip whoever left meanwhile.
    const std::vector<TEntry> snapshot = FContexts;
    // Suppose the copy holds serials 4, 5 and 6, and the slot of 4 removes 5 and registers 7. Then
    // 6 is still called, 5 is skipped, and 7 waits for the next event. Comparing serials instead
    // of pointers also covers a new context at a freed address. A slot must not delete this task,
    // because FContexts is read again after each call.
    for (const TEntry& entry : snapshot) {
        bool bStillThere = false;
        for (const TEntry& e : FContexts)
            if (e.Serial == entry.Serial) {
                bStillThere = true;
                break;
            }
        // An exception from a slot leaves the loop, and the contexts after it miss this event.
        if (bStillThere) AFn(*entry.Context);
    }
}

void TGUISGTask::NotifyAfterSGTaskStart() {
    Broadcast([](TGUISGTaskContext& c) { c.OnAfterSGTaskStart(); });
}

void TGUISGTask::NotifyAfterSGTaskStop() {
    Broadcast([](TGUISGTaskContext& c) { c.OnAfterSGTaskStop(); });
}

void TGUISGTask::NotifyNodeCreated(const siftery::stEventOutput_t& AEvent) {
    // Capturing by reference is enough here and in the methods below, because Broadcast has called
    // every slot before it returns.
    Broadcast([&](TGUISGTaskContext& c) { c.OnNodeCreated(AEvent); });
}

void TGUISGTask::NotifyNodeActioned(const siftery::stEventOutput_t& AEvent) {
    Broadcast([&](TGUISGTaskContext& c) { c.OnNodeActioned(AEvent); });
}

void TGUISGTask::NotifyNodeReleased(const siftery::stEventOutput_t& AEvent) {
    Broadcast([&](TGUISGTaskContext& c) { c.OnNodeReleased(AEvent); });
}

void TGUISGTask::NotifyManualCreateChildActioned(const siftery::stEventOutput_t& AEvent) {
    Broadcast([&](TGUISGTaskContext& c) { c.OnManualNodeCreateChildActioned(AEvent); });
}

void TGUISGTask::NotifySubCategoryCreated(const std::string& ASite, const std::string& ACategory,
                                          int32_t AOrderIndex, const std::string& ASubCategory,
                                          int32_t AChildType) {
    Broadcast([&](TGUISGTaskContext& c) {
        c.KRSOnSubCategoryCreated(ASite, ACategory, AOrderIndex, ASubCategory, AChildType);
    });
}

void TGUISGTask::NotifyQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory,
                                                int32_t AResult, TDateTime AUpdateTime) {
    // The result code is passed on unread, so each context has to decide for itself what counts as
    // failure.
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnQuerySubCategoryActioned(ASite, ACategory, AResult, AUpdateTime); });
}

void TGUISGTask::NotifySubMetaInfoCreated(const std::string& ASite, const std::string& ACategory,
                                          int32_t AOrderIndex, const TMIKey& AMIKey,
                                          const std::vector<std::string>& AValues) {
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnSubMetaInfoCreated(ASite, ACategory, AOrderIndex, AMIKey, AValues); });
}

void TGUISGTask::NotifyQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory,
                                                int32_t AResult, TDateTime AUpdateTime) {
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnQuerySubMetaInfoActioned(ASite, ACategory, AResult, AUpdateTime); });
}

void TGUISGTask::NotifyCheckURLHealthActioned(const uint8_t* AKey, uint32_t AUserValue, int32_t AResult) {
    // The key travels as a bare pointer without a length, so a context has to know its size.
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnCheckURLHealthActioned(AKey, AUserValue, AResult); });
}

void TGUISGTask::NotifyQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t AResult,
                                               const std::vector<std::string>* ANames,
                                               const std::vector<std::string>* AValues) {
    // Names and values are forwarded without a null test; a context must make that test before
    // reading them.
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnQueryMIPropInfoActioned(AMIKey, AResult, ANames, AValues); });
}

void TGUISGTask::NotifyMIDPInfoCreated(const TMIKey& AMIKey, const std::string& AAttachFileName,
                                       const std::string& AURL, int32_t AFileSize, const std::string& AFileType) {
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnMIDPInfoCreated(AMIKey, AAttachFileName, AURL, AFileSize, AFileType); });
}

void TGUISGTask::NotifyQueryMIDPInfoActioned(const TMIKey& AMIKey, const std::string& AAttachFileName) {
    // No result code comes with this one: a context has only the key and file name to match it to
    // its query.
    Broadcast([&](TGUISGTaskContext& c) { c.KRSOnQueryMIDPInfoActioned(AMIKey, AAttachFileName); });
}
