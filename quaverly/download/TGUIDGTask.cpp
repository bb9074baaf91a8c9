/*
 * Drives one download through the engine and keeps its task file in step. RealRun hands the record
 * over; the engine's answers then come through OnProcessDGTaskGUIEvent, where a good create answer
 * leads to the start request and a stop answer to the delete request. FDesiredStatus follows what
 * the program wants or a failure forces, while FCurrentStatus moves only on a start or delete
 * answer. Handlers never delete the task: their return value tells the manager whether to remove
 * it. The record is saved after creation and again when file info or a new size arrives.
 */
#include "quaverly/download/TGUIDGTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/metadata/MIValueStream.h"
#include "platform/PlatformFile.h"
#include "text/AsciiTable.h"
#include "text/GbkPath.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// The length is bounded by N, so a field filled to its last byte without a terminator is still
// read within its array: four characters in a char[4] give a string of four.
template <size_t N>
std::string FieldText(const char (&AField)[N]) {
    return std::string(AField, strnlen(AField, N));
}

// The last byte is overwritten without a test, so a text that fills the field loses its final
// character, while a shorter one keeps its own earlier terminator.
template <size_t N>
void Terminate(char (&AField)[N]) {
    AField[N - 1] = '\0';
}

// Reads blocks until read returns 0. The size from fstat only reserves memory, so a failed fstat
// or a file that grows meanwhile does no harm. After a read error AData may hold part of the file
// and must not be used.
bool ReadWholeFile(const std::string& APath, std::string& AData) {
    int fd = kitholm::OpenFile(APath, O_RDONLY);
    if (fd < 0) return false;
    AData.clear();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) AData.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        AData.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

// SaveTaskFile and the upgrade code ask this before a name is joined to a folder. The bytes are
// taken as unsigned char, so the high bytes of GBK characters do not turn negative.
bool IsBareFileName(const std::string& AName) {
    if (!kitholm::IsBareName(AName)) return false;
    // Control bytes are never the second byte of a character.
    for (unsigned char c : AName)
        if (kitholm::IsControlByte(c)) return false;
    return true;
}

// ---------------------------------------------------------------------------

TGUIDGTaskContext::TGUIDGTaskContext(TGUIDGTask* ATask) : FTask(ATask) {
    // From here the task owns the context through its unique_ptr, so the code that created the
    // context must not delete it.
    if (ATask != nullptr) ATask->SetContext(this);
}

// Runs inside OnStartResponse after FCurrentStatus became tsRunning, so a subscriber that asks
// IsRunning during the call gets true.
bool TGUIDGTaskContext::OnDGTaskStarted() {
    FTask->ForEachOpenSubscriber([](TDGTaskSubscriberContext* s) { s->OnDGTaskStarted(); });
    return true;
}

// ARemove is left as it came. OnDeleteResponse passes true, so with this base version the task is
// removed once its deletion is confirmed.
void TGUIDGTaskContext::OnDGTaskStopped(bool& /*ARemove*/) {
    FTask->ForEachOpenSubscriber([](TDGTaskSubscriberContext* s) { s->OnDGTaskStopped(); });
}

// Subscribers are called after the refresh but before the save: the record shows the new target
// name while TaskFileName still gives the old path.
void TGUIDGTaskContext::OnDGFileInfoReady() {
    FTask->ForEachOpenSubscriber([](TDGTaskSubscriberContext* s) { s->OnDGFileInfoReady(); });
}

bool TGUIDGTaskContext::OnDGTaskProgress() {
    FTask->ForEachOpenSubscriber([](TDGTaskSubscriberContext* s) { s->OnDGTaskProgress(); });
    return true;
}

// ---------------------------------------------------------------------------

TGUIDGTask::TGUIDGTask(TDGTaskOwner* AOwner) : FOwner(AOwner), FTaskInfo(new stTaskInfo_t{}) {}

TGUIDGTask::TGUIDGTask(TDGTaskOwner* AOwner, const stTaskInfo_t& ATaskInfo)
    : FOwner(AOwner), FTaskInfo(new stTaskInfo_t(ATaskInfo)) {
    TerminateTexts();
}

TGUIDGTask::~TGUIDGTask() {
    // Stop needs the owner and the record, so it comes first. With the subscriber list cleared
    // next, a notification sent while the context is being destroyed reaches nobody.
    Stop();
    FSubscribers.clear();
    // The context may still look at its task while it goes.
    FContext.reset();
}

void TGUIDGTask::SetContext(TGUIDGTaskContext* AContext) {
    // A context stores itself in its constructor, and the manager then stores the factory's result
    // again. Without this test, reset would delete the very object it is meant to keep.
    if (FContext.get() == AContext) return;
    FContext.reset(AContext);
}

void TGUIDGTask::SetTaskType(uint8_t AType) {
    FTaskType = AType;
    // The flag is only raised here; setting another type later does not turn an upgrade task back
    // into an ordinary one.
    if (AType == 1) FIsUpgradeTask = true;
}

std::string TGUIDGTask::OriginalURL() const {
    return FieldText(FTaskInfo->stBasicProfile.sOriginalURL);
}

std::string TGUIDGTask::TargetFileName() const {
    return FieldText(FTaskInfo->stBasicProfile.sTargetFileName);
}

// Needed after each outside write into the record: the constructor's copy, an engine refresh or a
// file load. ParseURL and ParseFinalURL pass these fields on as plain pointers and rely on the
// terminator.
void TGUIDGTask::TerminateTexts() {
    stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    Terminate(b.sOriginalURL);
    Terminate(b.sFinalURL);
    Terminate(b.sRefURL);
    Terminate(b.sTargetFilePath);
    Terminate(b.sTargetFileName);
    for (stTRNURLItem_t& item : FTaskInfo->stTRNSubtaskProfile.stURLList) Terminate(item.sURL);
    stProxyProfile_t& p = FTaskInfo->stProxyProfile;
    Terminate(p.sProxyUser);
    Terminate(p.sProxyPassword);
    Terminate(p.sProxyServer);
}

// The pointers are borrowed, so a subscriber must be removed before it is destroyed. Null and
// repeated entries are ignored, which keeps one call per event and lets a single removal suffice.
void TGUIDGTask::AddSubscriber(TDGTaskSubscriberContext* ASub) {
    if (ASub == nullptr ||
        std::find(FSubscribers.begin(), FSubscribers.end(), ASub) != FSubscribers.end())
        return;
    FSubscribers.push_back(ASub);
}

void TGUIDGTask::RemoveSubscriber(TDGTaskSubscriberContext* ASub) {
    FSubscribers.erase(std::remove(FSubscribers.begin(), FSubscribers.end(), ASub),
                       FSubscribers.end());
}

// An empty list also gives true: the question is whether anyone other than ASub is still attached.
bool TGUIDGTask::IsOnlySubscriber(const TDGTaskSubscriberContext* ASub) const {
    for (const TDGTaskSubscriberContext* s : FSubscribers)
        if (s != ASub) return false;
    return true;
}

// ASub itself and closed subscribers have no say. The first refusal ends the walk, so later
// subscribers are not asked.
bool TGUIDGTask::CanStop(const TDGTaskSubscriberContext* ASub) {
    // Index walk: a subscriber may close itself while asked.
    for (size_t i = 0; i < FSubscribers.size(); ++i) {
        TDGTaskSubscriberContext* s = FSubscribers[i];
        if (s != ASub && s->IsOpened() && !s->CanStopDGTask()) return false;
    }
    return true;
}

bool TGUIDGTask::OwnsEvent(uint32_t ACode, const stEventOutputInfo_t& AEvent) const {
    // Before the create answer the record holds no handle for the new engine task, so that answer
    // is matched by the pending flag. Later events need the full pair: with (12, 3) stored, an
    // event for (12, 2) is refused.
    if (ACode == ET_CREATE_TASK_RSP) return FCreatePending;
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    return !FCreatePending && b.nTaskID != 0 && AEvent.nTaskID == b.nTaskID &&
           AEvent.uiTaskSeq == b.uiTaskSeq;
}

// --- running and stopping ---------------------------------------------------

bool TGUIDGTask::RealRun() {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d, %u, %u) try to start GUIDGTask <TGUIDGTask.RealRun>",
                b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
    // This test and the two after it make Run repeatable: a task that runs, was already requested
    // or is finished reports success and sends nothing, so no second engine task is created.
    if (FCurrentStatus == tsRunning) {
        WriteLogFmt(
            kInfo, "GUIDGTask(%d, %u, %u) Current status already is tsRunning <TGUIDGTask.RealRun>",
            b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        return true;
    }
    if (FDesiredStatus == tsRunning) {
        WriteLogFmt(kInfo,
                    "GUIDGTask(%d, %u, %u) Already processed for DesitedStatus = tsRunning "
                    "<TGUIDGTask.RealRun>",
                    b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        return true;
    }
    if (IsFinished()) {
        WriteLogFmt(kInfo,
                    "GUIDGTask(%d, %u, %u) Download file already finished <TGUIDGTask.RealRun>",
                    b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        return true;
    }
    // RunQueuedTasks clears this flag before it calls Run; while the flag is set, another call
    // changes nothing.
    if (FQueued) return true;
    if (FOwner->IsRunningLimitReached()) {
        WriteLogFmt(kInfo,
                    "GUIDGTask(%d, %u, %u) reach max DG running task, we need to queue "
                    "<TGUIDGTask.RealRun>",
                    b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        // Waiting counts as success, so the caller keeps the task. FDesiredStatus stays tsStopped,
        // and IsRunning therefore does not count a waiting task.
        FQueued = true;
        return true;
    }
    // The statuses change only after the engine accepts, so a refusal leaves the task as it was
    // and Run can be tried again.
    if (FOwner->Engine().GuiNewTask(FTaskInfo.get(), sizeof(stTaskInfo_t)) != 0) {
        WriteLogFmt(kError, "GUIDGTask(%d, %u, %u) NewDGTask failed <TGUIDGTask.RealRun>",
                    b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        return false;
    }
    FDesiredStatus = tsRunning;
    FCreatePending = true;
    WriteLogFmt(kInfo, "GUIDGTask(%d, %u, %u) process successfuly <TGUIDGTask.RealRun>", b.nTaskID,
                b.uiTaskSeq, b.uiGUITaskID);
    return true;
}

bool TGUIDGTask::RealStop() {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d, %u, %u) try to stop GUIDGTask <TGUIDGTask.RealStop>",
                b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
    // For a task still waiting in the queue this is the whole stop, since the engine has not been
    // asked to create it.
    FQueued = false;
    // A repeated Stop finds FDesiredStatus already tsStopped and sends nothing. If the engine
    // refuses, both statuses stay as they are and the stop can be asked again.
    if (FCurrentStatus == tsRunning && FDesiredStatus == tsRunning) {
        if (FOwner->Engine().GuiStopTask(b.nTaskID, b.uiTaskSeq, b.uiGUITaskID) != 0)
            return false;
        FDesiredStatus = tsStopped;
    }
    return true;
}

// Only a request: the program's task lives on until the delete answer, or until the manager
// removes it for a result of 3.
void TGUIDGTask::RequestDelete() {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    FOwner->Engine().GuiDeleteTask(b.nTaskID, b.uiTaskSeq, b.uiGUITaskID, 1);
}

// The handle always comes from the task's own record, even when AInto is a scratch copy.
bool TGUIDGTask::RefreshTaskInfo(stTaskInfo_t& AInto) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    return GetTaskInfo(FOwner->Engine(), b.nTaskID, b.uiTaskSeq, b.uiGUITaskID, &AInto,
                       sizeof(stTaskInfo_t)) == 0;
}

// The flag makes this a one-time step. An empty URL leaves it down, so a later refresh that brings
// the text still gets it parsed; ParseFinalURL works the same way.
void TGUIDGTask::ParseURL() {
    if (FURLParsed || FTaskInfo->stBasicProfile.sOriginalURL[0] == '\0') return;
    FOwner->Engine().FuncParseURL(FTaskInfo->stBasicProfile.sOriginalURL, &FURLParseInfo,
                                      sizeof(stURLParseInfo_t));
    FURLParsed = true;
}

void TGUIDGTask::ParseFinalURL() {
    if (FFinalURLParsed || FTaskInfo->stBasicProfile.sFinalURL[0] == '\0') return;
    FOwner->Engine().FuncParseURL(FTaskInfo->stBasicProfile.sFinalURL, &FFinalURLParseInfo,
                                      sizeof(stURLParseInfo_t));
    FFinalURLParsed = true;
}

void TGUIDGTask::UpdateProgress() {
    // The manager's timer reaches this for each listed task, so idle ones leave without an engine
    // call. The figures go straight into the record, and the context hears of them only when the
    // engine call succeeded.
    if (FCurrentStatus != tsRunning || FTaskInfo->stBasicProfile.eDownloadStatus == 0) return;
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    if (FOwner->Engine().GuiGetTaskProgressInfo(b.nTaskID, b.uiTaskSeq, b.uiGUITaskID,
                                                    &FTaskInfo->stProgressInfo,
                                                    sizeof(stTaskProgressInfo_t)) != 0)
        return;
    if (FContext) FContext->OnDGTaskProgress();
}

// Ordinary downloads pass through untouched, so the failure paths can call this without a test of
// their own.
void TGUIDGTask::CheckUpgradeFailure() {
    if (!FIsUpgradeTask) return;
    FOwner->UpgradeFailed(FUpgradeMode == 1);
}

// --- engine events ------------------------------------------------------------

int32_t TGUIDGTask::OnProcessDGTaskGUIEvent(uint32_t ACode, int32_t AResult,
                                            stEventOutputInfo_t& AEvent) {
    // A result of 2 or 3 is acted on by the manager after the handler has returned; an event code
    // not listed here leaves the task alone.
    switch (ACode) {
        case ET_CREATE_TASK_RSP:
            return OnCreateResponse(AResult, AEvent);
        case ET_DELETE_TASK_RSP:
            return OnDeleteResponse(AResult);
        case ET_START_TASK_RSP:
            return OnStartResponse(AResult);
        case ET_STOP_TASK_RSP:
            return OnStopResponse(AResult);
        case ET_FILEINFO_COME:
            return OnFileInfoResponse(AResult);
        case ET_FILESIZE_CHANGED:
            return OnTaskInfoChanged(AResult);
        default:
            return 0;
    }
}

int32_t TGUIDGTask::OnCreateResponse(int32_t AResult, stEventOutputInfo_t& AEvent) {
    WriteLogFmt(kInfo, "GUIDGTask(%d, %u, %u) create response, returncode:%d", AEvent.nTaskID,
                AEvent.uiTaskSeq, FTaskInfo->stBasicProfile.uiGUITaskID, AResult);
    FCreatePending = false;
    // This case is reported and then falls into the failure branch below, so the task also ends
    // with 3.
    if (AResult == 1001) {
        // The length is the smaller of 257 and the field's size, so a text without a terminator
        // cannot be read past the field.
        std::string sName(
            AEvent.sEventInfo,
            strnlen(AEvent.sEventInfo, std::min<size_t>(257, sizeof AEvent.sEventInfo)));
        FOwner->FileDownloadedBefore(sName);
        ForEachOpenSubscriber([&](TDGTaskSubscriberContext* s) { s->OnDGFileExists(sName); });
    }
    if (AResult != 0) {
        // No engine task came into being, so there is none to delete, and 3 lets the manager
        // remove the program's task at once.
        FDesiredStatus = tsStopped;
        CheckUpgradeFailure();
        return 3;
    }
    stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    // The handle must be in the record before the next calls: the refresh, the start and the
    // delete requests all read it from there.
    b.nTaskID = AEvent.nTaskID;
    b.uiTaskSeq = AEvent.uiTaskSeq;
    // The engine's copy has the proxy password the program gave it; the
    // refresh leaves the proxy part alone.
    if (!RefreshTaskInfo(*FTaskInfo)) {
        // An engine task exists here, so its deletion is requested as well. Since 3 removes the
        // program's task without waiting, the later delete answer no longer finds its owner.
        FDesiredStatus = tsStopped;
        CheckUpgradeFailure();
        RequestDelete();
        return 3;
    }
    TerminateTexts();
    WriteLog(kDetail, "Store task informatin to file");
    bool bStored = true;
    // Written before the start request, so a download that gets going already has a record that
    // LoadTasks can find.
    try {
        SaveTaskFile();
    } catch (const std::exception&) {
        bStored = false;
    }
    if (!bStored) {
        WriteLogFmt(kInfo,
                    "GUIDGTask(%d, %u, %u) Start DGTask request failed for store file exception",
                    b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        // The return is 0, not 3: the task stays listed until the delete answer arrives and
        // OnDeleteResponse informs the context.
        FDesiredStatus = tsStopped;
        RequestDelete();
        return 0;
    }
    if (FDesiredStatus == tsRunning &&
        FOwner->Engine().GuiStartTask(b.nTaskID, b.uiTaskSeq, b.uiGUITaskID) != 0) {
        WriteLogFmt(kInfo, "GUIDGTask(%d, %u, %u) Send Start DGTask request failed", b.nTaskID,
                    b.uiTaskSeq, b.uiGUITaskID);
        FDesiredStatus = tsStopped;
        RequestDelete();
    }
    return 0;
}

int32_t TGUIDGTask::OnStartResponse(int32_t AResult) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) start up response, returncode:%d", b.nTaskID,
                b.uiTaskSeq, b.uiGUITaskID, AResult);
    if (AResult != 0) {
        FStopReason = AResult;
        WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) start up failed with returncode: %d", b.nTaskID,
                    b.uiTaskSeq, b.uiGUITaskID, AResult);
        // The engine has the task but could not start it, so it is deleted there; the program's
        // task goes with the delete answer.
        FDesiredStatus = tsStopped;
        RequestDelete();
        CheckUpgradeFailure();
        return 0;
    }
    FCurrentStatus = tsRunning;
    if (FContext && !FContext->OnDGTaskStarted()) {
        FDesiredStatus = tsStopped;
        WriteLogFmt(
            kInfo,
            "GUIDGTask(%d, %u, %u) Start DGTask request failed for OnDGTaskStarted return false",
            b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
        // Sent directly because RealStop skips the engine call once FDesiredStatus is tsStopped.
        FOwner->Engine().GuiStopTask(b.nTaskID, b.uiTaskSeq, b.uiGUITaskID);
    }
    return 0;
}

int32_t TGUIDGTask::OnStopResponse(int32_t AResult) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) stop response, returncode:%d", b.nTaskID, b.uiTaskSeq,
                b.uiGUITaskID, AResult);
    FDesiredStatus = tsStopped;
    FStopReason = AResult;
    // The final state is fetched before the delete request, while the engine still has the task.
    // IsFinished reads it later to choose between a completed and a failed download.
    RefreshTaskInfo(*FTaskInfo);
    TerminateTexts();
    RequestDelete();
    // FCurrentStatus stays tsRunning until the delete answer, so this last progress update still
    // passes the status test.
    UpdateProgress();
    return 0;
}

int32_t TGUIDGTask::OnDeleteResponse(int32_t AResult) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) delete response, returncode:%d", b.nTaskID, b.uiTaskSeq,
                b.uiGUITaskID, AResult);
    // On an error or without a context the task is removed with no notification. Otherwise the
    // context decides, and a task it keeps stays listed as stopped and may be run again.
    if (AResult != 0 || !FContext) return 2;
    FCurrentStatus = tsStopped;
    FDesiredStatus = tsStopped;
    bool bRemove = true;
    FContext->OnDGTaskStopped(bRemove);
    WriteLogFmt(kDetail, "RemoveGUITask = %s", bRemove ? "True" : "False");
    return bRemove ? 2 : 0;
}

int32_t TGUIDGTask::OnFileInfoResponse(int32_t AResult) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) FileInfo response, returncode:%d", b.nTaskID,
                b.uiTaskSeq, b.uiGUITaskID, AResult);
    // Once the download status has left 0, a further file info event changes neither the name nor
    // the task file.
    if (b.eDownloadStatus != 0) return 0;
    // Both values are copied first, because the refresh overwrites the name and the save may
    // replace the path.
    const std::string sOldName = TargetFileName();
    const std::string sOldFile = FTaskFileName;
    RefreshTaskInfo(*FTaskInfo);
    TerminateTexts();
    ParseURL();
    ParseFinalURL();
    if (FContext) FContext->OnDGFileInfoReady();
    // The engine may have renamed the target: the record moves to a file of
    // the new name, and the old file goes only once the new one is written,
    // so a crash or a full disk never leaves the task without a record.
    if (TargetFileName() != sOldName) FTaskFileName.clear();
    const bool bSaved = SaveTaskFileOrLog();
    // SaveTaskFile stores the new path before it writes, so a failed write must put the old one
    // back. When "a.zip" becomes "b.zip", "b.zip.tsk" is written first and then "a.zip.tsk" is
    // deleted.
    if (FTaskFileName != sOldFile) {
        if (!bSaved)
            FTaskFileName = sOldFile;
        else if (!sOldFile.empty())
            kitholm::DeleteFile(sOldFile);
    }
    return 0;
}

int32_t TGUIDGTask::OnTaskInfoChanged(int32_t AResult) {
    const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
    WriteLogFmt(kInfo, "GUIDGTask(%d,%u,%u) Task info changed, returncode:%d", b.nTaskID,
                b.uiTaskSeq, b.uiGUITaskID, AResult);
    // The refresh goes into a copy and only the two size fields are taken over, so the rest of the
    // live record, its texts included, stays untouched.
    std::unique_ptr<stTaskInfo_t> pScratch(new stTaskInfo_t(*FTaskInfo));
    RefreshTaskInfo(*pScratch);
    FTaskInfo->stBasicProfile.uiFileSizeGB = pScratch->stBasicProfile.uiFileSizeGB;
    FTaskInfo->stBasicProfile.uiFileSizeB = pScratch->stBasicProfile.uiFileSizeB;
    SaveTaskFileOrLog();
    return 0;
}

// --- task files ----------------------------------------------------------------

bool TGUIDGTask::SaveTaskFileOrLog() {
    try {
        return SaveTaskFile();
    } catch (const std::exception&) {
        const stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
        WriteLogFmt(kError, "GUIDGTask(%d,%u,%u) task file cannot be created", b.nTaskID,
                    b.uiTaskSeq, b.uiGUITaskID);
    }
    return false;
}

bool TGUIDGTask::SaveTaskFile() {
    std::string sName = TargetFileName();
    if (sName.empty()) return true;
    if (!IsBareFileName(sName)) {
        // A name that would leave the task folder gets no file.
        WriteLogFmt(kError, "GUIDGTask(%u) target file name is not a bare name, no task file",
                    FTaskInfo->stBasicProfile.uiGUITaskID);
        return false;
    }
    // A path is chosen once and then reused, so later saves replace the same file. Clearing
    // FTaskFileName is how OnFileInfoResponse asks for a new one.
    if (FTaskFileName.empty()) FTaskFileName = FOwner->NewTaskFilePath(sName, this);
    return SaveToFile(FTaskFileName);
}

void TGUIDGTask::DeleteTaskFile() {
    if (FTaskFileName.empty()) return;
    kitholm::DeleteFile(FTaskFileName);
    FTaskFileName.clear();
}

// For a finished download only the task file goes; the downloaded file itself is not touched here.
void TGUIDGTask::DeleteTaskFiles() {
    // A file that failed to load has no record but is still removed.
    if (!TargetFileName().empty() && !IsFinished())
        FOwner->Engine().GuiDeleteTemporaryFile(FTaskInfo->stBasicProfile.ucOriginalURLKey);
    DeleteTaskFile();
}

bool TGUIDGTask::SaveToFile(const std::string& APath) {
    const std::string_view sFolder = kitholm::PathFolder(APath);
    if (!sFolder.empty() && !kitholm::DirectoryExists(sFolder)) kitholm::CreateDirectory(sFolder);
    TMIWriter w;
    w.WriteInteger(FVersion);
    // The password is wiped in a copy because the live record still needs it for GuiNewTask.
    std::unique_ptr<stTaskInfo_t> pCopy(new stTaskInfo_t(*FTaskInfo));
    std::memset(pCopy->stProxyProfile.sProxyPassword, 0,
                sizeof pCopy->stProxyProfile.sProxyPassword);
    // The struct is stored as raw bytes, so its size and layout are part of the file format. The
    // values after it must be read back by LoadFromFile in this same order.
    w.WriteBytes(pCopy.get(), sizeof(stTaskInfo_t));
    w.WriteBoolean(FIsUpgradeTask);
    w.WriteInteger(FUpgradeMode);
    w.WriteInteger(FStopReason);
    w.WriteInteger(FTaskType);
    // Written whole through a temporary file: a crash never leaves half a record.
    if (!kitholm::WriteFileAtomic(APath, w.Data().data(), w.Data().size()))
        throw std::runtime_error("task file cannot be created");
    return true;
}

bool TGUIDGTask::LoadFromFile(const std::string& APath) {
    if (FCurrentStatus == tsRunning) return false;
    // Remembered before anything is read, so that DeleteTaskFiles can remove a file that turns out
    // to be unreadable.
    FTaskFileName = APath;
    std::string sData;
    if (!ReadWholeFile(APath, sData)) return false;
    TMIReader r(sData.data(), sData.size());
    try {
        if (r.ReadInteger() < kTaskFileVersion) return false;
        if (r.Remaining() < sizeof(stTaskInfo_t)) return false;
        r.ReadBytes(FTaskInfo.get(), sizeof(stTaskInfo_t));
        TerminateTexts();
        stTaskBasicProfile_t& b = FTaskInfo->stBasicProfile;
        // These numbers belong to an earlier session. Zero keeps OwnsEvent from matching until the
        // engine creates the task anew, and AddTask assigns the new slot number.
        b.nTaskID = 0;
        b.uiTaskSeq = 0;
        b.uiGUITaskID = 0;
        stProxyProfile_t& p = FTaskInfo->stProxyProfile;
        // An older file may hold the password in clear: never trust it.
        std::memset(p.sProxyPassword, 0, sizeof p.sProxyPassword);
        if (p.nAuthType == 1) {
            std::string sPassword = FOwner->ProxyPassword();
            // At most the field size less one is copied, so the last byte keeps the zero from the
            // memset and closes the text.
            std::memcpy(p.sProxyPassword, sPassword.data(),
                        std::min(sPassword.size(), sizeof p.sProxyPassword - 1));
        }
        FIsUpgradeTask = r.ReadBoolean();
        FUpgradeMode = r.ReadInteger();
        FStopReason = r.ReadInteger();
        FTaskType = static_cast<uint8_t>(r.ReadInteger());
    } catch (const EMIFormatError&) {
        return false;
    }
    return true;
}
