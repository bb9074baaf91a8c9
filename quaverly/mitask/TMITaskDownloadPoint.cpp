/*
 * Runs the download of one attached file of a metadata item, from choosing a URL to recording the
 * result. Node events and server answers fill the select table, and once a URL is set, Run finds
 * or creates a download task and subscribes to it. The subscriber context passes the task's events
 * back here, where they update the attached file, the progress figures and the owning task.
 * DGDesiredState holds what was asked for and DGState what the task last reported, with 1 for
 * running and 2 for stopped; Run, Stop and the busy test all depend on that pair.
 */
#include "quaverly/mitask/TMITaskDownloadPoint.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "quaverly/engineclient/EngineExportTypes.h"
#include "quaverly/download/TGUIDGTask.h"
#include "quaverly/download/TGUIDGTaskManager.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"
#include "quaverly/mitask/TMITaskDownlaodFileCfg.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "text/GbkPath.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

// Copies at most AMax bytes and the terminating zero into the field.
template <size_t N>
void PutText(char (&AField)[N], const std::string& AText, size_t AMax) {
    static_assert(N > 0, "field");
    // N - 1 leaves room for the terminating zero even when AMax is as large as the field; longer
    // text is cut without notice, so callers that must not lose a byte check the length first.
    const size_t n = std::min({AText.size(), AMax, N - 1});
    std::memcpy(AField, AText.data(), n);
    AField[n] = '\0';
}

template <size_t N>
std::string FieldText(const char (&AField)[N]) {
    // Bounded by the field size, so a field filled to its last byte without a zero is still read
    // correctly.
    return std::string(AField, ::strnlen(AField, N));
}

TMIKey KeyOf(const uint8_t* ACode) {
    TMIKey key;
    // Reads exactly key.size() bytes, so ACode must point to at least that many.
    std::memcpy(key.data(), ACode, key.size());
    return key;
}

uint32_t FileSizeOf(const stTaskInfo_t& AInfo) {
    // Added up in 64 bits before narrowing, because the size comes as whole gigabytes plus a rest:
    // 3 and 5 give 3221225477 bytes.
    return static_cast<uint32_t>((static_cast<uint64_t>(AInfo.stBasicProfile.uiFileSizeGB) << 30) +
                                 AInfo.stBasicProfile.uiFileSizeB);
}

// "KBFileSize": a decimal number rounded up; 0 when it is none.
uint32_t ParseKBSize(const char* AText) {
    const char* pEnd = AText + std::strlen(AText);
    double d = 0;
    auto [p, ec] = std::from_chars(AText, pEnd, d);
    // Text that does not start with a number, such as one with a leading blank, gives 0, as do
    // zero, negative values and NaN. Trailing text is ignored: "3071.2 KB" becomes 3072.
    if (ec != std::errc() || p == AText || !(d > 0)) return 0;
    d = std::ceil(d);
    // Converting a double beyond the range of uint32_t is undefined, so large values stop at the
    // maximum.
    return d >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(d);
}

}  // namespace

// ---------------------------------------------------------------- subscriber

void TMISUBDGTaskContext::OnDGTaskStarted() {
    DownloadPoint->OnDGTaskStarted();
}

void TMISUBDGTaskContext::OnDGFileExists(const std::string& /*AFileName*/) {}

void TMISUBDGTaskContext::OnDGTaskStopped() {
    DownloadPoint->OnDGTaskStopped();
}

void TMISUBDGTaskContext::OnDGTaskProgress() {
    // Refreshes the point's own copy of the task record first; the progress figures are then
    // computed from the task itself.
    if (TGUIDGTask* pTask = GetDGTask()) *DownloadPoint->TaskInfo = pTask->TaskInfo();
    DownloadPoint->UpdateProgress();
}

void TMISUBDGTaskContext::OnDGFileInfoReady() {
    DownloadPoint->OnDGFileInfoReady();
}

bool TMISUBDGTaskContext::CanStopDGTask() {
    // Refuses while this point still wants the download to run, and agrees once Stop or a stop
    // event has set the wish to 2.
    return DownloadPoint->DGDesiredState != 1;
}

// ---------------------------------------------------------------- the point

TMITaskDownloadPoint::TMITaskDownloadPoint(TMITask* ATask, TMetaInfo* AItem,
                                           const std::string& AName)
    : Task(ATask),
      Name(AName),
      SelectTable(std::make_unique<TMITaskDPSelectTable>(this)),
      TaskInfo(new stTaskInfo_t{}) {
    // Mandatory keeps its default when the item, its definition or the property is missing.
    if (AItem != nullptr && AItem->Define != nullptr)
        if (TMIPropertyDefine* pProp = AItem->Define->GetPropertyByName(AName))
            Mandatory = pProp->Mandatory;
    // The manager may be null here; the later searches for a download task test for that again.
    TGUIDGTaskManager* pDG =
        Task != nullptr && Task->Manager != nullptr ? Task->Manager->DGTaskManager() : nullptr;
    DGSubscriber = std::make_unique<TMISUBDGTaskContext>(pDG, this);
}

TMITaskDownloadPoint::~TMITaskDownloadPoint() {
    // The subscriber goes first, because it points back to this object and its callbacks use the
    // other members.
    DGSubscriber.reset();
    SelectTable.reset();
}

std::string TMITaskDownloadPoint::LogName() const {
    char buf[48];
    // The prefix needs at most 33 characters even with two eleven-character numbers, so it fits
    // the buffer; the name is added outside it. Without a task both numbers are -1.
    std::snprintf(buf, sizeof buf, "MITaskDP(%d,%d,", Task != nullptr ? Task->TaskIndex : -1,
                  Task != nullptr ? Task->TaskSeq : -1);
    return buf + Name + ")";
}

int32_t TMITaskDownloadPoint::GetDPInfoFromMetaInfo(TMetaInfo* AItem, bool ALog) {
    URL = AItem->GetPropValue(Name);
    // Stays false on both error returns below, so a point without a URL or an attached file never
    // counts as ready to download. ALog only silences the messages for those two cases.
    URLOk = false;
    RefURL = AItem->GetPropValue(Name + "_ref");
    if (URL.empty()) {
        if (ALog)
            WriteLogFmt(kDetail,
                        "%s MetaInfo has not URL property %s "
                        "defined<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                        LogName().c_str(), Name.c_str());
        return MITASK_NO_URL;
    }
    TMIAttachedFile* pFile = AItem->GetAttachedFile(Name);
    if (pFile == nullptr) {
        if (ALog)
            WriteLogFmt(kError,
                        "%s MetaInfo has no attached file which name %s "
                        "<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                        LogName().c_str(), Name.c_str());
        return MITASK_NO_ATTACHED_FILE;
    }
    FileName = pFile->FileName;
    LocalDir = pFile->LocalDir;
    URLOk = true;
    WriteLogFmt(kInfo,
                "%s FFileName=%s, FURL=%s, FRefURL=%s <TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                LogName().c_str(), FileName.c_str(), URL.c_str(), RefURL.c_str());
    // State 2 is a complete file, so the point shows 100 percent and the full size without any
    // download task.
    if (pFile->State == 2) {
        Percent = 100;
        FileSize = pFile->FileSize;
        Downloaded = pFile->FileSize;
    }
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::TryAttachToDGTask() {
    // Nothing to do is a success here: without a good URL, or with a task already attached, the
    // call returns at once. A missing task is no error either, since this method only joins an
    // existing download and starts none.
    if (!URLOk || DGSubscriber->IsOpened()) return MITASK_OK;
    WriteLogFmt(kInfo,
                "%s The download point is URL ok, try to find a matched DGGUITask "
                "<TMITaskDownloadPoint.TryAttachToDGTask>",
                LogName().c_str());
    TGUIDGTaskManager* pDG = Task->Manager->DGTaskManager();
    TGUIDGTask* pTask = pDG != nullptr ? pDG->FindTaskByURL(URL) : nullptr;
    if (pTask == nullptr) return MITASK_OK;
    if (!DGSubscriber->Open(pTask)) {
        WriteLogFmt(
            kError,
            "%s Open DGTask subscriber context failed <TMITaskDownloadPoint.TryAttachToDGTask>",
            LogName().c_str());
        return MITASK_DGTASK_FAILED;
    }
    UpdateProgress();
    return MITASK_OK;
}

bool TMITaskDownloadPoint::IsAsyncOperationProcessing() const {
    // With no URL yet, a candidate still in check makes the point busy. Once a URL is set, only a
    // download task between two states does.
    if (!URLOk && SelectTable->WorkingDPCount > 0) return true;
    if (DGState == 1 || DGDesiredState == 1) {
        TGUIDGTask* pTask = DGSubscriber->GetDGTask();
        return pTask != nullptr && pTask->IsInTransition();
    }
    return false;
}

bool TMITaskDownloadPoint::HasDownloadTask() const {
    return URLOk && DGSubscriber->IsOpened();
}

bool TMITaskDownloadPoint::IsSelecting() const {
    return SelectTable->WorkingDPCount > 0;
}

int32_t TMITaskDownloadPoint::Run() {
    // A busy point is not started and the caller still gets MITASK_OK, so that result alone does
    // not prove that a download began.
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(
            kError,
            "%s Currently, there has some async opertaion in object <TMITaskDownloadPoint.Run>",
            LogName().c_str());
        return MITASK_OK;
    }
    if (DGState != 1 && DGDesiredState != 1) return RealRun();
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::Stop() {
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(
            kInfo,
            "%s Currently, there has some async opertaion in object <TMITaskDownloadPoint.Stop>",
            LogName().c_str());
        // In the middle of a transition only the wish is recorded; from here on CanStopDGTask
        // answers yes.
        DGDesiredState = 2;
        return MITASK_OK;
    }
    // The second test keeps a stop that was already asked for from being sent again.
    if (DGState == 1 && DGDesiredState != 2) return RealStop();
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::Cancel() {
    if (IsAsyncOperationProcessing()) {
        WriteLogFmt(
            kError,
            "%s Currently, there has some async opertaion in object <TMITaskDownloadPoint.Cancel>",
            LogName().c_str());
        return MITASK_CANCEL_BUSY;
    }
    // Deleting works through the subscription, so it has to come before Close. This order is the
    // same wherever a download is dropped.
    DGSubscriber->DeleteDGTask();
    DGSubscriber->Close();
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::RealRun() {
    WriteLogFmt(kInfo, "%s Pocessing for real run  <TMITaskDownloadPoint.RealRun>",
                LogName().c_str());
    // A subscription left from an earlier run is kept only if its task still loads the current
    // URL, compared without regard to case. For another URL the old download is deleted as well;
    // if the task is gone, just the subscription is closed.
    if (DGSubscriber->IsOpened()) {
        TGUIDGTask* pTask = DGSubscriber->GetDGTask();
        if (pTask != nullptr && !SameTextNoCase(pTask->OriginalURL(), URL)) {
            DGSubscriber->DeleteDGTask();
            DGSubscriber->Close();
        } else if (pTask == nullptr) {
            DGSubscriber->Close();
        }
    }
    TGUIDGTaskManager* pDG = Task->Manager->DGTaskManager();
    if (!DGSubscriber->IsOpened()) {
        // A task that already loads this URL is shared instead of creating a second one, and in
        // that case neither the settings nor the claims below are used.
        TGUIDGTask* pTask = pDG != nullptr ? pDG->FindTaskByURL(URL) : nullptr;
        if (pTask == nullptr && pDG != nullptr) {
            // Has to succeed before the task is created, since CreateDGTask takes its URL, folder,
            // name and settings from TaskInfo.
            if (!FillDGTaskInfo(Task->Manager->DownloadCfg)) {
                WriteLogFmt(kError,
                            "%s URL or target folder too long for the task record, URL=%s, Dir=%s "
                            "<TMITaskDownloadPoint.RealRun>",
                            LogName().c_str(), URL.c_str(), LocalDir.c_str());
                return MITASK_DGTASK_FAILED;
            }
            TDGTargetClaims claims;
            FillTargetClaims(claims);
            pTask = pDG->CreateDGTask(*TaskInfo, false, false, &claims);
            // The song records the name its download got before the engine
            // answers, so that no other download takes it meanwhile.
            if (pTask != nullptr && pTask->TargetFileName() != FileName) {
                // The name given may differ from the one asked for; both the point and the
                // attached file take it over, so that they keep naming the same file on disk.
                FileName = pTask->TargetFileName();
                TMetaInfo* pItem = Task->MetaInfo;
                if (TMIAttachedFile* pNamed = pItem ? pItem->GetAttachedFile(Name) : nullptr) {
                    pNamed->FileName = FileName;
                    pItem->NotifyUpdated();
                }
            }
        }
        if (pTask == nullptr) {
            WriteLogFmt(kError,
                        "%s Create download dgTask failed with URL=%s, RefURL=%s "
                        "<TMITaskDownloadPoint.Stop>",
                        LogName().c_str(), URL.c_str(), RefURL.c_str());
            return MITASK_DGTASK_FAILED;
        }
        if (!DGSubscriber->Open(pTask)) {
            WriteLogFmt(kError,
                        "%s Open DGTask subscriber context failed <TMITaskDownloadPoint.Stop>",
                        LogName().c_str());
            return MITASK_DGTASK_FAILED;
        }
    }
    TMetaInfo* pItem = Task->MetaInfo;
    TMIAttachedFile* pFile = pItem != nullptr ? pItem->GetAttachedFile(Name) : nullptr;
    TGUIDGTask* pRun = DGSubscriber->GetDGTask();
    // The task's run marks a missing file downloading before the point
    // starts, so a finished download whose file is not complete counts as
    // missing too.
    if (pFile != nullptr && pRun != nullptr &&
        (pFile->State == 0 || (pRun->IsFinished() && pFile->State != 2))) {
        WriteLogFmt(kInfo,
                    "%s Adjust DGTaskInfo.BasicProfile.DownloadStatus to DG_FILE_INIT, because "
                    "AttachedFile is MIAF_ST_MISSING <TMITaskDownloadPoint.Stop>",
                    LogName().c_str());
        // Written into the task's own record, and before RunDGTask, so that the run starts with
        // the status already reset.
        pRun->TaskInfo().stBasicProfile.eDownloadStatus = 0;
    }
    if (DGSubscriber->RunDGTask() != 0) {
        WriteLogFmt(
            kError,
            "%s Run download dgTask failed with URL=%s, RefURL=%s <TMITaskDownloadPoint.Stop>",
            LogName().c_str(), URL.c_str(), RefURL.c_str());
        return MITASK_DGTASK_FAILED;
    }
    // Set only after the run was accepted, so a failed start leaves the point free to be run
    // again. DGState does not become 1 until OnDGTaskStarted.
    DGDesiredState = 1;
    LastStopReason = 302;
    // The starting point for ElapsedSeconds in UpdateProgress.
    RunStartTime = NowDateTime();
    WriteLogFmt(kInfo, "%s startup successfully <TMITaskDownloadPoint.RealRun>", LogName().c_str());
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::RealStop() {
    WriteLogFmt(kInfo, "%s Pocessing for real stop  <TMITaskDownloadPoint.RealStop>",
                LogName().c_str());
    if (!DGSubscriber->IsOpened()) {
        WriteLogFmt(
            kError,
            "%s DGTaskContext is not opened, defensive code check <TMITaskDownloadPoint.Stop>",
            LogName().c_str());
        return -1;
    }
    DGSubscriber->StopDGTask();
    DGDesiredState = 2;
    // DGState is still 1 here unless the stop event has already come in, so this asks the task
    // whether it is still in transition; OnDGTaskStopped then completes the stop.
    if (IsAsyncOperationProcessing())
        WriteLogFmt(kInfo,
                    "%s Pocessing for real stop successfully, but need wait DGTask to stop "
                    "<TMITaskDownloadPoint.RealStop>",
                    LogName().c_str());
    else
        WriteLogFmt(kInfo, "%s stopped successfully <TMITaskDownloadPoint.RealStop>",
                    LogName().c_str());
    return MITASK_OK;
}

void TMITaskDownloadPoint::FillTargetClaims(TDGTargetClaims& AClaims) const {
    TMetaInfo* pItem = Task != nullptr ? Task->MetaInfo : nullptr;
    // Without an item the claims stay empty.
    if (pItem == nullptr) return;
    // Downloads of the same song's other points are listed as its own; this point is left out.
    for (const auto& pPoint : Task->DownloadPoints)
        if (pPoint.get() != this && pPoint->DGSubscriber && pPoint->DGSubscriber->IsOpened())
            if (const TGUIDGTask* pOwn = pPoint->DGSubscriber->GetDGTask())
                AClaims.OwnTasks.push_back(pOwn);
    for (const auto& pFile : pItem->AttachedFiles) {
        // Only files in the target folder can clash with the new name, so those in other folders
        // are skipped.
        if (!kitholm::SamePathNoCase(pFile->LocalDir, LocalDir)) continue;
        if (!SameTextNoCase(pFile->Name, Name)) AClaims.OwnNames.push_back(pFile->FileName);
        // Unlike the line above, this does not leave out the point's own entry, so its finished
        // file is listed too.
        if (pFile->State == 2 && !pFile->IsFoundByName())
            AClaims.OwnFiles.push_back(pFile->FileName);
    }
    const TMetaInfoManager* pStore = pItem->GetMetaInfoManager();
    if (pStore == nullptr) return;
    // Captures the folder by value but the item and the store as plain pointers, so the claims
    // must not outlive those two. RealRun uses them within a single call.
    AClaims.HeldByOtherRecord = [pStore, pItem, sFolder = LocalDir](const std::string& ACandidate) {
        return pStore->AnyOtherRecordNamesMeeting(
            pItem, sFolder, ACandidate,
            [&](const std::string& AName) { return DownloadNamesMeet(AName, ACandidate); });
    };
}

bool TMITaskDownloadPoint::FillDGTaskInfo(const TMITaskDownlaodFileCfg& ACfg) {
    stTaskInfo_t& info = *TaskInfo;
    // Everything not set below is therefore 0, including the proxy type, which the end of this
    // method tests.
    std::memset(&info, 0, sizeof info);
    stTaskBasicProfile_t& b = info.stBasicProfile;
    const std::string sURL = Trim(URL);
    // Cut short, a URL or a folder would name another file or place.
    if (sURL.size() > 1024 || LocalDir.size() > 256) return false;
    PutText(b.sOriginalURL, sURL, 1024);
    // Unlike the download URL, a reference URL that is too long is cut and does not stop the
    // download.
    PutText(b.sRefURL, Trim(RefURL), 1024);
    PutText(b.sTargetFilePath, LocalDir, 256);
    // Cut where a character ends, never inside one.
    PutText(b.sTargetFileName, std::string(kitholm::CutAtCharacter(FileName, 198)), 198);
    b.uiConnectTimeout = static_cast<uint32_t>(ACfg.ConnectTimeOut);
    b.eTaskType = 1;
    info.stURLSubtaskProfile.uiMaxConnections = static_cast<uint32_t>(ACfg.SplitMaxBlockNum);
    info.stURLSubtaskProfile.uiRetryTimes = static_cast<uint32_t>(ACfg.RetryTimes);
    info.stURLSubtaskProfile.uiReserved = 1;
    info.stURLSubtaskProfile.bStartUrlSubtask = 1;
    info.stTRNSubtaskProfile.uiMaxConnGroups = 5;
    info.stTRNSubtaskProfile.uiGroupMaxConnections = 3;
    info.stTRNSubtaskProfile.bP2SPMode = ACfg.P2SPMode ? 1 : 0;
    stProxyProfile_t& proxy = info.stProxyProfile;
    const TGUIProxyConfig& cfg = ACfg.ProxyConfig;
    std::string sHost;
    int32_t nPort = 0;
    // The system proxy takes precedence over the program's own, and http is tried before socks. If
    // neither is found, the type stays 0 and the download goes without a proxy, even when
    // UserProxy is set.
    if (cfg.UserIEProxy) {
        if (GetIEProxy("http", sHost, nPort))
            proxy.nProxyType = 1;
        else if (GetIEProxy("socks", sHost, nPort))
            proxy.nProxyType = 8;
    } else if (cfg.UserProxy) {
        proxy.nProxyType = 1;
        sHost = cfg.ProxyServerIP;
        nPort = cfg.ProxyPort;
        // The password is passed on only together with a user name.
        if (!cfg.ProxyUserName.empty()) {
            proxy.nAuthType = 1;
            PutText(proxy.sProxyUser, cfg.ProxyUserName, 64);
            PutText(proxy.sProxyPassword, cfg.ProxyPassword, 64);
        }
    }
    if (proxy.nProxyType != 0) {
        // A shortened host name would lead to another server, so an overlong one fails the whole
        // fill.
        if (sHost.size() > 64) return false;
        PutText(proxy.sProxyServer, sHost, 64);
        proxy.uiProxyPort = static_cast<uint32_t>(nPort);
    }
    return true;
}

void TMITaskDownloadPoint::OnDGTaskStarted() {
    WriteLogFmt(kInfo, "%s DGTask started successfully  <TMITaskDownloadPoint.OnDGTaskStarted>",
                LogName().c_str());
    // Has to be set before the Stop below, which does nothing unless DGState is 1.
    DGState = 1;
    // The owner may have been told to stop while the start was still under way; that wish is
    // carried out now.
    if (DGDesiredState == 1 && Task->DesiredStatus == mitsStopped) {
        WriteLogFmt(kInfo,
                    "%s Find owner want to be stopped, go to stop flow "
                    "<TMITaskDownloadPoint.OnDGTaskStarted>",
                    LogName().c_str());
        Stop();
    }
    UpdateAttachedFileFromDGTask();
}

void TMITaskDownloadPoint::OnDGFileInfoReady() {
    WriteLogFmt(kInfo, "%s DGTask FileInfo Ready <TMITaskDownloadPoint.OnDGFileInfoReady>",
                LogName().c_str());
    // The name and size may be known only from this moment, so the attached file is brought up to
    // date at once.
    UpdateAttachedFileFromDGTask();
}

void TMITaskDownloadPoint::OnDGTaskStopped() {
    TGUIDGTask* pTask = DGSubscriber->GetDGTask();
    // If the task is already gone, the last known reason stands in, which is 302 after a
    // successful RealRun.
    const int32_t nReason = pTask != nullptr ? pTask->FStopReason : LastStopReason;
    WriteLogFmt(kInfo,
                "%s DGTask stopped with return code = %d <TMITaskDownloadPoint.OnDGTaskStopped>",
                LogName().c_str(), nReason);
    // Both states change before the update below, which can end in UpdateProgress calling Stop;
    // with DGState at 2 that call sends no second stop.
    DGState = 2;
    DGDesiredState = 2;
    LastStopReason = nReason;
    UpdateAttachedFileFromDGTask();
    // Comes last, so the attached file and the progress are current when the owner handles the
    // code.
    Task->PostAsyncReturnCode(MITASK_DGTASK_STOPPED);
}

void TMITaskDownloadPoint::UpdateAttachedFileFromDGTask() {
    TMetaInfo* pItem = Task->MetaInfo;
    TMIAttachedFile* pFile = pItem != nullptr ? pItem->GetAttachedFile(Name) : nullptr;
    if (pFile == nullptr) {
        WriteLogFmt(kError,
                    "%s MetaInfo has no attached file which name %s "
                    "<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                    LogName().c_str(), Name.c_str());
        return;
    }
    TGUIDGTask* pTask = DGSubscriber->GetDGTask();
    if (pTask == nullptr) {
        WriteLogFmt(kError,
                    "%s Can't get GUIDGTask object from DGSubTaskConext "
                    "<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                    LogName().c_str());
        return;
    }
    const stTaskInfo_t& info = pTask->TaskInfo();
    // The task decides the final name, so it overwrites the one in the record, limited to 199
    // bytes.
    pFile->FileName = pTask->TargetFileName().substr(0, 199);
    pFile->FileSize = FileSizeOf(info);
    pFile->Progress = static_cast<int32_t>(info.stProgressInfo.uiPercentDone);
    if (pTask->IsFinished()) {
        pFile->State = 2;
    } else {
        // Only a finished task may show 100, so an unfinished one that reports 100 is recorded as
        // 99.
        if (pFile->Progress >= 100) pFile->Progress = 99;
        // State 1 covers a running task and the stop reasons 302 and 304; an unfinished task with
        // another reason gets 3.
        pFile->State =
            pTask->IsRunning() || pTask->FStopReason == 302 || pTask->FStopReason == 304 ? 1 : 3;
    }
    pItem->NotifyUpdated();
    // Must follow the changes above, because for a task that is not running the percentage and
    // size are read back from the attached file.
    UpdateProgress();
}

void TMITaskDownloadPoint::UpdateProgress() {
    if (TGUIDGTask* pTask = DGSubscriber->GetDGTask()) {
        const stTaskInfo_t& info = pTask->TaskInfo();
        const stTaskProgressInfo_t& progress = info.stProgressInfo;
        if (pTask->IsRunning()) {
            Percent = static_cast<int32_t>(progress.uiPercentDone);
            FileSize = FileSizeOf(info);
            Downloaded = progress.uiBytesDone;
            // More bytes than the file holds are cut back, to one byte short while the task
            // reports less than 100. With a size of 1000, 1200 bytes and 99 percent, this gives
            // 999. It also keeps the unsigned subtraction for the remaining time from wrapping.
            if (Downloaded > FileSize)
                Downloaded = Percent >= 100 || FileSize == 0 ? FileSize : FileSize - 1;
            // Computed anew from the bytes where the size is known. The product needs 64 bits,
            // since 32 would overflow above about 42 MB.
            if (FileSize > 0)
                Percent = static_cast<int32_t>(static_cast<uint64_t>(Downloaded) * 100 / FileSize);
            Speed = progress.uiDownloadRate;
            // Remaining bytes over the current rate: 600000 left at 200000 per second gives 3.
            // With no rate there is no estimate, shown as -1.
            RemainingSeconds =
                Speed == 0 ? -1
                           : static_cast<int32_t>(
                                 std::lround(static_cast<double>(FileSize - Downloaded) / Speed));
            // NowDateTime counts in days, so the factor turns the difference into seconds.
            ElapsedSeconds = static_cast<int32_t>((NowDateTime() - RunStartTime) * 86400.0);
            const double a = progress.uiURLSubtaskRate;
            const double b = progress.uiTransferSubtaskRate;
            // How many times faster both sources are than the URL alone: rates of 100 and 250 give
            // 3.5, which is level 3. With no URL rate the factor is 1, so a running download is at
            // least level 1 and level 0 means not running.
            const double r = a > 0 ? (a + b) / a : 1;
            AccelerationLevel = r <= 1 ? 1 : r <= 2 ? 2 : r <= 4 ? 3 : r <= 8 ? 4 : 5;
        } else {
            TMIAttachedFile* pFile =
                Task->MetaInfo != nullptr ? Task->MetaInfo->GetAttachedFile(Name) : nullptr;
            if (pFile != nullptr) {
                Percent = pFile->Progress;
                FileSize = pFile->FileSize;
                // Works the byte count back from the stored percentage: 5000 bytes at 33 percent
                // give 1650. The result is held between 0 and the file size.
                const double d = std::round(static_cast<double>(FileSize) * Percent / 100.0);
                Downloaded = d >= FileSize ? FileSize : d > 0 ? static_cast<uint32_t>(d) : 0;
            }
            Speed = 0;
            RemainingSeconds = -1;
            ElapsedSeconds = 0;
            AccelerationLevel = 0;
        }
        Task->RecalcProgress();
    }
    // A download shared with others does not keep a stopped task running.
    if (Task->CurrentStatus == mitsStopped) Stop();
}

void TMITaskDownloadPoint::ResetForQueryAllMetaInfoProp() {
    WriteLogFmt(kInfo,
                "%s Reset all internal info for process QueryAllMetainfoProp "
                "<TMITaskDownloadPoint.ResetForQueryAllMetaInfoProp>",
                LogName().c_str());
    URLOk = false;
    // Frees every record and sets the count of checks to 0, so pointers to records taken earlier
    // must not be used any more. An attached download is not touched.
    SelectTable->Clear();
    DPInfoQueryDone = false;
}

void TMITaskDownloadPoint::ResetForNewURL(const std::string& AURL, const std::string& ARefURL) {
    WriteLogFmt(kInfo, "%s OldURL=%s  OldRefURL=%s <TMITaskDownloadPoint.ResetForNewURL>",
                LogName().c_str(), URL.c_str(), RefURL.c_str());
    WriteLogFmt(kInfo, "%s NewURL=%s  NewRefURL=%s <TMITaskDownloadPoint.ResetForNewURL>",
                LogName().c_str(), AURL.c_str(), ARefURL.c_str());
    // An unchanged URL keeps its download and also the old reference URL. This comparison respects
    // case, unlike the one in RealRun.
    if (AURL == URL) return;
    URL = AURL;
    RefURL = ARefURL;
    if (DGSubscriber->IsOpened()) {
        // The old task loads the old URL, so it is dropped here; the next Run finds or creates one
        // for the new URL.
        DGSubscriber->DeleteDGTask();
        DGSubscriber->Close();
    }
}

std::string TMITaskDownloadPoint::GetDPSelectProgressText() const {
    return SelectTable->GetProgressText();
}

int32_t TMITaskDownloadPoint::ProcessSGNodeCreated(const siftery::stEventOutput_t& AEvent) {
    const siftery::stNodeEventInfo_t& info = AEvent.stNodeEventInfo;
    const TMIKey dpCode = KeyOf(info.DPAccessCode);
    // Type 6 announces a candidate and type 8 a download URL for one. The candidate has to come
    // first, because the table ignores a URL whose code it does not know. Other types change
    // nothing.
    if (info.NodeType == 6) {
        WriteLogFmt(kDetail,
                    "%s A DPSelectRecord has be created, Prority=%d, AccessCode=%s "
                    "<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                    LogName().c_str(), info.MetaInfoRuleIndex, MIKeyToHexStr(dpCode).c_str());
        uint32_t nSize = 0;
        // The format stays "*" and the size 0 when there is no grabbing context or the node lacks
        // the variable.
        std::string sFormat = "*";
        if (Task->SGTaskContext) {
            TMISGNodeVars& vars = Task->SGTaskContext->NodeVars();
            // Both variables are read under one lock, and no path between here and the unlock
            // leaves early.
            vars.HandleLockSiteInfo();
            char value[1025] = {};
            if (vars.HandleGetNodeInfoVarByName(dpCode, "KBFileSize", value, sizeof value) == 0)
                nSize = ParseKBSize(value);
            // Cleared so that nothing of the size text remains behind a shorter format.
            std::memset(value, 0, sizeof value);
            if (vars.HandleGetNodeInfoVarByName(dpCode, "FileFormat", value, sizeof value) == 0)
                sFormat.assign(value, ::strnlen(value, sizeof value));
            vars.HandleUnLockSiteInfo();
        }
        // The index of the matched rule serves as the priority, so an earlier rule wins.
        SelectTable->AddDPSelectRecord(dpCode, info.MetaInfoRuleIndex, sFormat, nSize);
        Task->RecalcProgress();
    } else if (info.NodeType == 8) {
        const TMIKey nodeCode = KeyOf(info.AccessCode);
        WriteLogFmt(kDetail,
                    "%s A DP DownloadURL node has be created, DPAccessCode=%s, AccessCode=%s "
                    "<TMITaskDownloadPoint.GetDPInfoFromMetaInfo>",
                    LogName().c_str(), MIKeyToHexStr(dpCode).c_str(),
                    MIKeyToHexStr(nodeCode).c_str());
        SelectTable->AddDPSelectRecord(dpCode, nodeCode);
        Task->RecalcProgress();
    }
    return MITASK_OK;
}

int32_t TMITaskDownloadPoint::ProcessKRSMIDPInfoCreated(const std::string& AURL, uint32_t ASizeKB,
                                                        const std::string& AFileType) {
    const int32_t nPriority =
        Task->Manager->DPSelectRules().GetMatchedRuleIndex(ASizeKB, AFileType);
    WriteLogFmt(kDetail,
                "%s vPriority=%d AFileSize=%d AFileType=%s AFileURL=%s "
                "<TMITaskDownloadPoint.ProcessKRSMIDPInfoCreated>",
                LogName().c_str(), nPriority, static_cast<int32_t>(ASizeKB), AFileType.c_str(),
                AURL.c_str());
    TMIKey code{};
    // A URL without a code is skipped and MITASK_OK returned, so one unusable answer does not fail
    // the query.
    if (!Task->Manager->CalculateURLCode(AURL, code)) {
        WriteLogFmt(kError,
                    "%s Defence Code Check, no access code for %s "
                    "<TMITaskDownloadPoint.ProcessKRSMIDPInfoCreated>",
                    LogName().c_str(), AURL.c_str());
        return MITASK_OK;
    }
    TMIDPSelectRecord* pRecord =
        SelectTable->AddDPSelectRecord(code, nPriority, AFileType, ASizeKB);
    pRecord->DPInfo.URL = AURL;
    pRecord->FromServer = true;
    // A server candidate has no separate download node, so its own code serves as both. For a new
    // code the primary record takes it without going into check, and GetNextUncheckedRecord can
    // still hand it out.
    SelectTable->AddDPSelectRecord(code, code);
    Task->RecalcProgress();
    return MITASK_OK;
}

void TMITaskDownloadPoint::SyncDPRecordsToAttachedFile(TMetaInfo* AItem) {
    TMIAttachedFile* pFile = AItem != nullptr ? AItem->GetAttachedFile(Name) : nullptr;
    if (pFile == nullptr) return;
    // Emptied first, so that repeated calls do not pile up entries.
    pFile->ClearDPs();
    // The healthy list is in order, best first, and the attached file is filled in that same
    // order.
    for (const auto& pRecord : SelectTable->HealthOkRecords) {
        // A copy, so setting the Uploaded flag leaves the table's record as it was.
        TMIAttachFileDPInfo dp = pRecord->DPInfo;
        dp.Uploaded = pRecord->FromServer;
        pFile->AddDP(dp);
    }
    pFile->MoveCurrentURLFirst();
    // With no healthy candidate the list is left empty and no update is announced.
    if (pFile->GetDPCount() > 0) AItem->NotifyUpdated();
}
