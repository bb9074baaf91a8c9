/*
 * Drives one download by giving work to a URL subtask and a transfer subtask and turning their
 * results into the fate of the task. Timer, socket and server events go to a subtask, and what it
 * returns mostly passes through ProcessDefaultEventReturn, which keeps the task going, brings in
 * the other subtask, waits for the file or stops. In that chain 0 means the task goes on and
 * another value tells why it ended. Both subtasks share one file connection, which a write-data
 * thread also uses, so progress is read under its mutex. init comes before Start, and fini needs
 * the subtasks gone.
 */
#include "CDGTask.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CDGFileConnection.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGConnectionManager.h"
#include "CDGLogicConnGroup.h"
#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "CDGPieceManager.h"
#include "CDGServerTalk.h"
#include "CDGTargetFileName.h"
#include "CDGTaskManager.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"
#include "hash/SHA1.h"
#include "transfersubtask/CDGTransferSubtask.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "urlsubtask/CDGUrlSubtask.h"

namespace {

// N is deduced from the array type, so a plain pointer does not compile here and the size cannot
// be passed wrongly. A text that fills its array to the end loses its last character; a shorter
// one is unchanged.
template <size_t N>
void Terminate(char (&sz)[N]) {
    sz[N - 1] = '\0';
}

}  // namespace

CDGTask::CDGTask() {
    // The record is zeroed first and the status written after it, since the other order would wipe
    // the status again.
    std::memset(&m_stTaskInfo, 0, sizeof(m_stTaskInfo));
    m_stTaskInfo.stProgressInfo.nTaskStatus = STATUS_UNINIT;
}

CDGTask::~CDGTask() {
    // The task manager finalises a task before deleting it; this only guards
    // against a task dropped on a failure path.
    DeleteUrlSubtask();
    // Both subtasks go before the file connection. A piece handed back through PieceCanceled while
    // a subtask winds up still reaches the connection; once that is released, PieceCanceled does
    // nothing.
    DeleteTransferSubtask();
    ReleaseFileConnection();
}

// The old status only picks the log text, and no transition is refused. Set m_nStopReason before
// coming here with STATUS_STOPPED, because it is logged. The call ends in UpdateProgress, which
// takes the file connection's mutex, so a caller must not hold that mutex: ACE_Thread_Mutex need
// not be recursive.
void CDGTask::SetStatus(int32_t nStatus) {
    const int32_t nOld = m_nTaskStatus;
    m_nTaskStatus = nStatus;
    const int32_t nID = GetTaskID();
    if (nOld != nStatus) {
        if (nOld == STATUS_UNINIT && nStatus == STATUS_STOPPED) {
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d)Task being created successfully and come to init status, Seq(%d,%d)",
                   nID, GetTaskSeq(), GetGUITaskID());
        } else if (nOld == STATUS_STOPPED && nStatus == STATUS_RUNNING) {
            KH_LOG(LOG_LEVEL_STA, "(ETK%d)Task change from stopped to running, Seq(%u,%u)", nID,
                   GetTaskSeq(), GetGUITaskID());
        } else if (nOld == STATUS_RUNNING && nStatus == STATUS_STOPPED) {
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d)Task change from running to stopped, Seq(%u,%u), StopReason: %d", nID,
                   GetTaskSeq(), GetGUITaskID(), m_nStopReason);
        } else {
            KH_LOG(LOG_LEVEL_STA, "(ETK%d)Task change from %d to %d by unknown case, Seq(%u,%u)",
                   nID, nOld, nStatus, GetTaskSeq(), GetGUITaskID());
        }
    }
    // Runs even when the status did not change, so the progress record is refreshed on repeated
    // calls too.
    UpdateProgress();
}

// Copies the caller's record, so later changes to pTaskInfo do not reach the task. A failure
// returns -1 with the status still STATUS_UNINIT; a file connection made before the failure stays
// with the task until fini or the destructor releases it.
int CDGTask::init(const stTaskInfo_t* pTaskInfo, const stTaskParts_t& stParts) {
    m_nTaskStatus = STATUS_UNINIT;
    std::memcpy(&m_stTaskInfo, pTaskInfo, sizeof(m_stTaskInfo));
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    // Every text field ends inside its array, whatever the program left there.
    Terminate(stBasic.sOriginalURL);
    Terminate(stBasic.sFinalURL);
    Terminate(stBasic.sRefURL);
    Terminate(stBasic.sTargetFilePath);
    Terminate(stBasic.sTargetFileName);
    for (stTRNURLItem_t& stItem : m_stTaskInfo.stTRNSubtaskProfile.stURLList)
        Terminate(stItem.sURL);
    Terminate(m_stTaskInfo.stProxyProfile.sProxyUser);
    Terminate(m_stTaskInfo.stProxyProfile.sProxyPassword);
    Terminate(m_stTaskInfo.stProxyProfile.sProxyServer);
    const int32_t nID = stBasic.nTaskID;

    // The parts are stored before the switch below because CreateFileConnection needs
    // m_pPieceManager and fails when it is null.
    m_pPieceManager = stParts.pPieceManager;
    m_pDGServerTalk = stParts.pDGServerTalk;
    m_pConnectionManager = stParts.pConnectionManager;
    m_pTaskManager = stParts.pTaskManager;
    m_nLastModePieceCopies = stParts.nLastModePieceCopies;
    m_nLastModeMaxConns = stParts.nLastModeMaxConns;
    m_uiMinFileSizeReport = stParts.uiMinFileSizeReport;
    m_uiMaxURLLengthReport = stParts.uiMaxURLLengthReport;

    // A new download drops any final URL, key and size, which are learned again from the server.
    // Size 0 GB and 0 B later counts as unknown, so a stale size here would look like a file that
    // has changed on the server. A download begun earlier or finished needs its file connection at
    // once.
    switch (stBasic.eDownloadStatus) {
        case DG_FILE_INIT:
            std::memset(stBasic.sFinalURL, 0, sizeof(stBasic.sFinalURL));
            std::memset(stBasic.ucFinalURLKey, 0, sizeof(stBasic.ucFinalURLKey));
            stBasic.uiFileSizeGB = 0;
            stBasic.uiFileSizeB = 0;
            break;
        case DG_FILE_DOWNLOAD:
        case DG_FILE_FINISH:
            if (CreateFileConnection() != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d)Defence Code Check, File Create failed when task init", nID);
                return -1;
            }
            break;
        default:
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, Invalid eDownloadStatus %d", nID,
                   stBasic.eDownloadStatus);
            return -1;
    }

    const stProxyProfile_t& stProxy = m_stTaskInfo.stProxyProfile;
    // Both ends of the ranges are accepted: 0 and 9 pass for the proxy type, -1 and 10 fail. The
    // authentication type below passes from 0 to 2.
    if (stProxy.nProxyType < 0 || stProxy.nProxyType > 9) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, Invalid ProxyType %d", nID,
               stProxy.nProxyType);
        return -1;
    }
    if (stProxy.nAuthType < 0 || stProxy.nAuthType > 2) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, Invalid AuthType %d", nID,
               stProxy.nAuthType);
        return -1;
    }

    // Zero stands for no choice and becomes 90; a value such as 30 is kept.
    if (stBasic.uiConnectTimeout == 0) stBasic.uiConnectTimeout = 90;
    // Progress and rings are cleared before SetStatus, whose UpdateProgress computes the rates
    // from the rings and fills the progress record. Clearing the record after it would also wipe
    // the status just written.
    std::memset(&m_stTaskInfo.stProgressInfo, 0, sizeof(m_stTaskInfo.stProgressInfo));
    std::memset(m_uiRing, 0, sizeof(m_uiRing));
    m_nRingIndex = 0;
    m_nStopReason = STOP_NONE;
    m_nDeleteType = 0;
    m_bTransferDecided = 0;
    m_bWaitFileFinish = 0;
    m_bStopPending = false;
    m_uiStopWaitTicks = 0;
    SetStatus(STATUS_STOPPED);
    return 0;
}

// Refuses while a subtask object exists, since deleting the file connection would take it away
// from a running subtask. The caller has to stop the task first and wait until the subtasks are
// gone.
int CDGTask::fini() {
    if (m_pUrlSubtask != nullptr || m_pTransferSubtask != nullptr || m_pUploadSubtask != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pUrlSubtask or m_pTransferSubtask or m_pUploadSubtask "
               "is not null when task free",
               GetTaskID());
        return -1;
    }
    ReleaseFileConnection();
    std::memset(m_uiRing, 0, sizeof(m_uiRing));
    m_nStopReason = STOP_NONE;
    m_bTransferDecided = 0;
    m_bWaitFileFinish = 0;
    m_bStopPending = false;
    // Written directly and not through SetStatus, so there is no log line and the progress record
    // is left as it was.
    m_nTaskStatus = STATUS_STOPPED;
    return 0;
}

// Returns 0 when the task runs, FETCHERY_TASK_STATE when it was running already, and otherwise the
// code that ended the attempt. The status becomes STATUS_RUNNING only after the URL subtask's own
// start has been dealt with.
int CDGTask::Start() {
    const int32_t nID = GetTaskID();
    if (m_nTaskStatus == STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) is running now when StartGUISubTaskByDownloadMode", nID);
        return FETCHERY_TASK_STATE;
    }
    // A new run: whatever an earlier run waited for is over.
    m_bWaitFileFinish = 0;
    m_bStopPending = false;
    m_uiStopWaitTicks = 0;
    m_nStopReason = STOP_NONE;
    m_bFileDoneAtStart = false;
    // Remembers whether the file was complete before this run, which
    // ProcessSubtaskGetNewPieceFinish needs later. The guard's block ends before SetStatus is
    // reached, because UpdateProgress locks the same mutex.
    if (m_pFileConnector != nullptr) {
        // The write-data thread finishes the file under this lock.
        ACE_Guard<ACE_Thread_Mutex> guard(m_pFileConnector->GetMutex());
        m_bFileDoneAtStart = m_pFileConnector->IsFinished();
    }

    const int32_t eTaskType = m_stTaskInfo.stBasicProfile.eTaskType;
    if (eTaskType == DG_TASKTYPE_TRANSFER) {
        SetStatus(STATUS_RUNNING);
        return 0;
    }
    if (eTaskType != DG_TASKTYPE_URL) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, unknown m_stTaskInfo.stTaskBasicProfile.eTaskType %d in "
               "CDGTask::Start()",
               nID, eTaskType);
        return -1;
    }
    m_pUrlSubtask = new (std::nothrow) CDGUrlSubtask();
    if (m_pUrlSubtask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Create memory for CDGUrlSubtask failed in CDGTask::Start",
               nID);
        return -1;
    }
    if (m_pUrlSubtask->init(this) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)CDGUrlSubtask init failed in CDGTask::Start", nID);
        // No transfer subtask exists in this run yet and -1 does not permit starting one, so this
        // deletes the URL subtask, marks the task stopped and returns -1.
        return HandleUrlSubtaskStop(-1);
    }
    // A URL subtask that fails here need not fail the task. If it returns URL_DECLINED, for
    // example, HandleUrlSubtaskStop may start a transfer subtask instead; when that returns 0, the
    // task still goes to running below, now without a URL subtask.
    int nRet = ProcessDefaultEventReturn(SUBTASK_URL, m_pUrlSubtask->Start(), START_TASK);
    if (nRet != 0) return nRet;
    SetStatus(STATUS_RUNNING);
    return 0;
}

// Returns 0 when the stop was accepted but is not complete, STOP_REQUESTED when the task has
// stopped at once, and FETCHERY_TASK_STATE when it was not running.
int CDGTask::Stop() {
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) status isn't running when need stop!", GetTaskID());
        return FETCHERY_TASK_STATE;
    }
    if (m_bWaitFileFinish) {
        // The last pieces are on their way to the disk. The stop waits for the
        // finish event, but not forever (see ProcessTimerEvent).
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d) ignore the stop request by user because task is waiting for ET_FILE_FINISH "
               "message or stoping finish.",
               GetTaskID());
        // A repeated request does not reset the counter, so a caller that keeps asking cannot put
        // off the time limit.
        if (!m_bStopPending) {
            m_bStopPending = true;
            m_uiStopWaitTicks = 0;
        }
        return 0;
    }
    return StopAll(STOP_REQUESTED);
}

// Returns nReason if nothing is left running, or 0 while a subtask still winds down. A nonzero
// Stop() of a subtask means it is finished and can be deleted now. Say the URL subtask returns 1
// and the transfer subtask 0: the first is deleted, this returns 0, and a later TRN_STOPPED leads
// through HandleTransferSubtaskStop to EndStopped, which ends the task with the stored reason.
int CDGTask::StopAll(int32_t nReason) {
    // Stored before the subtasks are stopped, because a late URL_STOPPED or TRN_STOPPED carries no
    // reason and ProcessDefaultEventReturn takes it from here.
    m_nStopReason = nReason;
    if (m_pUrlSubtask != nullptr && m_pUrlSubtask->Stop() != 0) DeleteUrlSubtask();
    if (m_pTransferSubtask != nullptr && m_pTransferSubtask->Stop() != 0) DeleteTransferSubtask();
    if (HasSubtask()) return 0;
    m_bStopPending = false;
    SetStatus(STATUS_STOPPED);
    return nReason;
}

void CDGTask::DeleteUrlSubtask() {
    if (m_pUrlSubtask == nullptr) return;
    // fini comes before delete here and in DeleteTransferSubtask, and the pointer is cleared last,
    // so a second call returns at once.
    m_pUrlSubtask->fini();
    delete m_pUrlSubtask;
    m_pUrlSubtask = nullptr;
}

void CDGTask::DeleteTransferSubtask() {
    if (m_pTransferSubtask == nullptr) return;
    m_pTransferSubtask->fini();
    delete m_pTransferSubtask;
    m_pTransferSubtask = nullptr;
}

// Nothing runs any more: the task has stopped, whatever the code.
int CDGTask::EndStopped(int32_t nCode, const char* szWhere) {
    // A task must not end without a reason, as callers read the returned code to see that it has
    // stopped. STOP_NONE is therefore replaced by -1 before it is stored.
    if (nCode == STOP_NONE) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, m_nStopReason is invalid in %s",
               GetTaskID(), szWhere);
        nCode = -1;
    }
    // The reason has to be in place before SetStatus, which logs it.
    m_nStopReason = nCode;
    m_bStopPending = false;
    SetStatus(STATUS_STOPPED);
    return nCode;
}

// Deletes the URL subtask and decides whether the task survives it. With a transfer subtask at
// work, four mild codes leave that one running alone and other codes stop it too. Without one,
// three of those codes may start a transfer subtask, provided none was decided on before; in the
// remaining cases the task ends.
int CDGTask::HandleUrlSubtaskStop(int32_t nCode) {
    const int32_t nID = GetTaskID();
    DeleteUrlSubtask();
    // Tested after the URL subtask is gone, so StopAll below deals with the transfer subtask and
    // does not stop the URL subtask a second time.
    if (m_pTransferSubtask != nullptr) {
        m_nStopReason = nCode;
        switch (nCode) {
            case STOP_SUBTASK_ENDED:
            case STOP_DECLINED:
            case STOP_ERROR_PAGE:
            case STOP_NO_FILE_SIZE:
                return 0;  // the transfer subtask goes on alone
            case -1:
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d)Defence Code Check, v_nTaskStopCode %d is invalid in "
                       "HandleUrlSubtaskStop.",
                       nID, nCode);
                return StopAll(-1);
            default:
                return StopAll(nCode);
        }
    }
    // STOP_NO_FILE_SIZE lets a running transfer subtask go on, but it does not start a new one
    // here. Once the server's information has been handled, m_bTransferDecided is set and a later
    // failure of the URL subtask does not bring the question up again.
    if (!m_bTransferDecided &&
        (nCode == STOP_SUBTASK_ENDED || nCode == STOP_DECLINED || nCode == STOP_ERROR_PAGE) &&
        IsTransferSubtaskNeedStart()) {
        return StartTransferSubtask(false);
    }
    return EndStopped(nCode, "CDGTask::HandleUrlSubtaskStop");
}

// The mirror of HandleUrlSubtaskStop, but it starts no replacement. STOP_SUBTASK_ENDED and
// STOP_DECLINED leave an existing URL subtask running; with no URL subtask left the same codes end
// the task.
int CDGTask::HandleTransferSubtaskStop(int32_t nCode) {
    const int32_t nID = GetTaskID();
    DeleteTransferSubtask();
    if (m_pUrlSubtask != nullptr) {
        // The task stopped it itself (a bad block from the task's own URL):
        // no stop of the task is pending, and the URL subtask goes on.
        if (nCode == STOP_NONE) return 0;
        m_nStopReason = nCode;
        switch (nCode) {
            case STOP_SUBTASK_ENDED:
            case STOP_DECLINED:
                return 0;
            case -1:
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d)Defence Code Check, v_nTaskStopCode %d is invalid in "
                       "HandleTransferSubtaskStop",
                       nID, nCode);
                return StopAll(-1);
            default:
                return StopAll(nCode);
        }
    }
    return EndStopped(nCode, "CDGTask::HandleTransferSubtaskStop");
}

// Used both as a replacement for a failed URL subtask and as a helper beside a running one;
// bAfterGetInfo only chooses the log text. On failure the result depends on the URL subtask:
// HandleTransferSubtaskStop(-1) stops it as well if it exists, otherwise the task ends here with
// -1.
int CDGTask::StartTransferSubtask(bool bAfterGetInfo) {
    const int32_t nID = GetTaskID();
    m_pTransferSubtask = new (std::nothrow) CDGTransferSubtask();
    if (m_pTransferSubtask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Create memory for CDGTransferSubtask failed in CDGTask::Start", nID);
        // The pointer is null at this point, which DeleteTransferSubtask accepts, so the shared
        // stop path can be used for a failed allocation too.
        return HandleTransferSubtaskStop(-1);
    }
    if (m_pTransferSubtask->init(this) != 0) {
        if (bAfterGetInfo) {
            KH_LOG(
                LOG_LEVEL_ERR,
                "(ETK%d)CDGTransferSubtask init failed in CDGTask::ProcessUrlSubtaskGetInfoEvent",
                nID);
        } else {
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d)CDGTransferSubtask init failed in CDGTask::Start", nID);
        }
        return HandleTransferSubtaskStop(-1);
    }
    KH_LOG(LOG_LEVEL_STA, "(ETK%d)CDGTransferSubtask init successfully in CDGTask::Start", nID);
    return ProcessDefaultEventReturn(SUBTASK_TRANSFER, m_pTransferSubtask->Start(), START_TASK);
}

// Translates a subtask's result into a stop code and passes it to the matching handler. After this
// call the caller has to test the subtask pointers again even when it returns 0, because a handler
// may have deleted one subtask and created the other. uiEventCode is used for logging only.
int CDGTask::ProcessDefaultEventReturn(int32_t nSubtaskType, int32_t nResult,
                                       uint32_t uiEventCode) {
    if (nResult == 0) return 0;
    const int32_t nID = GetTaskID();
    if (nSubtaskType == SUBTASK_URL) {
        switch (nResult) {
            case URL_GROUP_GAVE_UP:
                return HandleUrlSubtaskStop(STOP_SUBTASK_ENDED);
            case URL_STOPPED:
                // The subtask reports that an earlier Stop has completed; the reason is the one
                // StopAll stored when it asked for it. With STOP_REQUESTED stored and no transfer
                // subtask left, the task now ends with STOP_REQUESTED.
                return HandleUrlSubtaskStop(m_nStopReason);
            case URL_DECLINED:
                return HandleUrlSubtaskStop(STOP_DECLINED);
            case URL_NO_PIECE_LEFT:
                // Having no piece left is not a stop: the subtask object stays, so
                // RestartIdleSubtasks can start it again if a piece comes back.
                return ProcessSubtaskGetNewPieceFinish(SUBTASK_URL);
            case URL_ERROR_PAGE:
                return HandleUrlSubtaskStop(STOP_ERROR_PAGE);
            case URL_NO_FILE_SIZE:
                return HandleUrlSubtaskStop(STOP_NO_FILE_SIZE);
            case -1:
                return HandleUrlSubtaskStop(-1);
            default:
                KH_LOG(
                    LOG_LEVEL_ERR,
                    "(ETK%d)Defence Code Check, Unknown return %d and event %d for urlsubtask in "
                    "CDTask::ProcessDefaultEventReturn.",
                    nID, nResult, uiEventCode);
                return HandleUrlSubtaskStop(-1);
        }
    }
    if (nSubtaskType == SUBTASK_TRANSFER) {
        switch (nResult) {
            case TRN_ENDED:
                return HandleTransferSubtaskStop(STOP_SUBTASK_ENDED);
            case TRN_STOPPED:
                return HandleTransferSubtaskStop(m_nStopReason);
            case TRN_DECLINED:
                return HandleTransferSubtaskStop(STOP_DECLINED);
            case TRN_NO_PIECE_LEFT:
                return ProcessSubtaskGetNewPieceFinish(SUBTASK_TRANSFER);
            case -1:
                return HandleTransferSubtaskStop(-1);
            default:
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d)Defence Code Check, Unknown return %d and event %d for "
                       "Transfersubtask in CDTask::ProcessDefaultEventReturn.",
                       nID, nResult, uiEventCode);
                return HandleTransferSubtaskStop(-1);
        }
    }
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, subtask type %d is invalid", nID,
           nSubtaskType);
    return StopAll(-1);
}

// One subtask has run out of pieces. While the other still fetches, nothing changes and 0 is
// returned; when neither has more to fetch, the task starts to wait for the file to be finished on
// disk.
int CDGTask::ProcessSubtaskGetNewPieceFinish(int32_t nSubtaskType) {
    if (nSubtaskType == SUBTASK_URL) {
        // A transfer subtask without groups does not count as busy. Otherwise a helper that never
        // got a source would keep the task from entering the wait for the finished file.
        if (m_pTransferSubtask != nullptr && !m_pTransferSubtask->IsInGetDataOk() &&
            m_pTransferSubtask->HasGroups()) {
            return 0;
        }
    } else if (nSubtaskType == SUBTASK_TRANSFER) {
        if (m_pUrlSubtask != nullptr && !m_pUrlSubtask->IsInGetDataOk()) return 0;
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, v_eSubtaskType %d is invalid in "
               "CDGTask::ProcessSubtaskGetNewPieceFinish",
               GetTaskID(), nSubtaskType);
        return -1;
    }
    // From here on Stop no longer stops at once: it marks the stop as pending and leaves it to
    // FileFinish or to the time limit in ProcessTimerEvent.
    m_bWaitFileFinish = 1;
    // Complete before this run began: its finish event went while the task
    // was stopped, and no other comes.
    if (m_bFileDoneAtStart) return FileFinish();
    return 0;
}

// Two limits decide, and both let an unknown value pass: a size of 0 GB and 0 B is not compared,
// and an empty final URL has length 0.
bool CDGTask::IsTransferSubtaskNeedStart() {
    const stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    // The limit held by the server connection object takes precedence; the value given to init
    // serves when there is no such object.
    const uint32_t uiMinFileSize =
        m_pDGServerTalk != nullptr ? m_pDGServerTalk->GetMinFileSizeReport() : m_uiMinFileSizeReport;
    // A limit of 0 switches the check off. With a limit of 1000000, a file of 0 GB and 500000 B is
    // refused, one of exactly 1000000 B passes, and so does any file with a nonzero GB part, as
    // the limit applies to the B part alone.
    if (uiMinFileSize != 0 && (stBasic.uiFileSizeGB != 0 || stBasic.uiFileSizeB != 0) &&
        stBasic.uiFileSizeGB == 0 && stBasic.uiFileSizeB < uiMinFileSize) {
        KH_LOG(LOG_LEVEL_STA,
               "(ETK%d)Transfer subtask will not start up for filesize limitation. MinSize: %u, "
               "CurSize:%dGB %dB in <CDGTask::IsTransferSubtaskNeedStart>",
               GetTaskID(), uiMinFileSize, stBasic.uiFileSizeGB, stBasic.uiFileSizeB);
        return false;
    }
    const size_t nURLLength = std::strlen(stBasic.sFinalURL);
    // The limit itself is still allowed: with 512, a URL of 512 bytes passes and one of 513 is
    // refused.
    if (nURLLength > m_uiMaxURLLengthReport) {
        KH_LOG(LOG_LEVEL_STA,
               "(ETK%d)Transfer subtask will not start up for URL length limitation. Cur:%d, "
               "limit:%u in <CDGTask::IsTransferSubtaskNeedStart>",
               GetTaskID(), static_cast<int>(nURLLength), m_uiMaxURLLengthReport);
        return false;
    }
    return true;
}

// The counters arrive in the order sent, unused, control, data. Data is added twice, to the total
// and to the ring of the subtask it came from, so that the two subtask rates add up to the
// download rate apart from rounding. Values are added and not assigned because both subtasks write
// into the same slot in one tick.
void CDGTask::AddCountersToRings(const uint32_t* puiCounters, int nSubtaskRing) {
    m_uiRing[RING_SENT][m_nRingIndex] += puiCounters[0];
    m_uiRing[RING_UNUSED][m_nRingIndex] += puiCounters[1];
    m_uiRing[RING_CONTROL][m_nRingIndex] += puiCounters[2];
    m_uiRing[RING_DATA][m_nRingIndex] += puiCounters[3];
    m_uiRing[nSubtaskRing][m_nRingIndex] += puiCounters[3];
}

// One tick: both subtasks do their timed work, their counters go into the current ring slot, a
// pending stop is counted, and the ring moves on. If the task ends on the way, the function
// returns early and the ring index stays.
int CDGTask::ProcessTimerEvent(stEventElement_t* pElement) {
    if (m_nTaskStatus != STATUS_RUNNING) return 0;
    if (m_pUrlSubtask != nullptr) {
        int nRet = ProcessDefaultEventReturn(SUBTASK_URL,
                                             m_pUrlSubtask->ProcessTimerEvent(pElement), ET_TIMER);
        if (nRet != 0) return nRet;
        // Tested again because the handler above may have deleted the subtask and still returned
        // 0, for instance when the transfer subtask took over.
        if (m_pUrlSubtask != nullptr) {
            AddCountersToRings(m_pUrlSubtask->GetCounters(), RING_URL_DATA);
            // The counters are cleared once they are taken over; otherwise the next tick would
            // count the same bytes again.
            m_pUrlSubtask->ResetCounters();
        }
    }
    // Read only now, so a transfer subtask created by the URL branch above already gets its first
    // timer event in this tick.
    if (m_pTransferSubtask != nullptr) {
        int nRet = ProcessDefaultEventReturn(
            SUBTASK_TRANSFER, m_pTransferSubtask->ProcessTimerEvent(pElement), ET_TIMER);
        if (nRet != 0) return nRet;
        if (m_pTransferSubtask != nullptr) {
            AddCountersToRings(m_pTransferSubtask->GetCounters(), RING_TRN_DATA);
            m_pTransferSubtask->ResetCounters();
        }
    }
    // The counter moves only while a stop is pending and the task runs, since the increment is the
    // last operand. Reaching the limit counts, so the stop happens on tick number
    // STOP_WAIT_FILE_FINISH_TICKS after the request.
    if (m_bStopPending && m_nTaskStatus == STATUS_RUNNING &&
        ++m_uiStopWaitTicks >= STOP_WAIT_FILE_FINISH_TICKS) {
        // The finish event never came: the stop the program asked for goes ahead.
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)No ET_FILE_FINISH after %u seconds, stop the task now",
               GetTaskID(), m_uiStopWaitTicks);
        m_bStopPending = false;
        // With the waiting flag cleared, another Stop goes straight to StopAll if a subtask is
        // still winding down after the call below.
        m_bWaitFileFinish = 0;
        int nRet = StopAll(STOP_REQUESTED);
        if (nRet != 0) return nRet;
    }
    m_nRingIndex = (m_nRingIndex + 1) % RING_SLOTS;
    return 0;
}

// Copies the status, the progress of the file and the mean rates into the record. Percentage and
// bytes fall back to 0 when there is no file connection or no seed header.
void CDGTask::UpdateProgress() {
    stTaskProgressInfo_t& stProgress = m_stTaskInfo.stProgressInfo;
    stProgress.nTaskStatus = m_nTaskStatus;
    // Before init has succeeded just the status is reported, and the other progress fields are
    // left alone.
    if (m_nTaskStatus == STATUS_UNINIT) return;
    stProgress.uiPercentDone = 0;
    stProgress.uiBytesDone = 0;
    if (m_pFileConnector != nullptr && m_pFileConnector->GetSeedHeaderInfo() != nullptr) {
        // The write-data thread updates these under the connection lock.
        ACE_Guard<ACE_Thread_Mutex> guard(m_pFileConnector->GetMutex());
        const CDGISeedHeaderInfo* pHeader = m_pFileConnector->GetSeedHeaderInfo();
        // Capped so that a reader of the record never sees more than 100.
        stProgress.uiPercentDone = std::min<uint32_t>(pHeader->m_FinishedPercent, 100);
        stProgress.uiBytesDone = pHeader->m_uiDownloadedBytes;
    }
    // Divides by the full number of slots even when few have been filled, so a rate climbs
    // gradually after the start. If just one slot holds RING_SLOTS * 1000 bytes, the mean is 1000.
    // The division drops the remainder.
    auto mean = [this](int nRing) {
        uint32_t uiSum = 0;
        for (uint32_t ui : m_uiRing[nRing]) uiSum += ui;
        return uiSum / RING_SLOTS;
    };
    stProgress.uiSendRate = mean(RING_SENT);
    stProgress.uiRecvControlRate = mean(RING_CONTROL);
    stProgress.uiReservedRate = mean(RING_UNUSED);
    stProgress.uiDownloadRate = mean(RING_DATA);
    stProgress.uiURLSubtaskRate = mean(RING_URL_DATA);
    stProgress.uiTransferSubtaskRate = mean(RING_TRN_DATA);
}

// After ProcessTimerEvent has moved the index, it points at the oldest slot, which still holds
// counts from the previous round. It has to be emptied between that move and the next tick,
// because AddCountersToRings adds to whatever is there and the rates would keep growing.
void CDGTask::ClearCurrentRingSlot() {
    for (auto& ring : m_uiRing) ring[m_nRingIndex] = 0;
}

// Wakes the subtasks that had no piece left to fetch; those still at work are not touched. A
// nonzero result from the first ends the call, since the task has then stopped.
int CDGTask::RestartIdleSubtasks() {
    if (m_pUrlSubtask != nullptr && m_pUrlSubtask->IsInGetDataOk()) {
        int nRet = ProcessDefaultEventReturn(SUBTASK_URL, m_pUrlSubtask->Start(), START_TASK);
        if (nRet != 0) return nRet;
    }
    // The pointer is read after the URL subtask was handled, as that step can delete the transfer
    // subtask or create one.
    if (m_pTransferSubtask != nullptr && m_pTransferSubtask->IsInGetDataOk()) {
        return ProcessDefaultEventReturn(SUBTASK_TRANSFER, m_pTransferSubtask->Start(), START_TASK);
    }
    return 0;
}

// Ends the run once the file is complete. A finish that arrives when the task no longer runs is
// only logged, and Start notices such a file through m_bFileDoneAtStart.
int CDGTask::FileFinish() {
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)TaskStatus %d is invalid in CDGTask::FileFinish.",
               GetTaskID(), m_nTaskStatus);
        return 0;
    }
    m_bWaitFileFinish = 0;
    m_bStopPending = false;
    // The name is taken over before StopAll, so the record already holds the final name when the
    // stop is reported.
    if (m_pFileConnector != nullptr) TakeTargetFileName();
    // Set before the subtasks are stopped: a connection that asks for a piece meanwhile gets
    // CONN_FILE_FINISHED from GetPieceData.
    m_stTaskInfo.stBasicProfile.eDownloadStatus = DG_FILE_FINISH;
    return StopAll(STOP_FILE_COMPLETE);
}

int CDGTask::CancelPiece() {
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)TaskStatus %d is invalid in CDGTask::CancelPiece.",
               GetTaskID(), m_nTaskStatus);
        return 0;
    }
    // A subtask that went idle for lack of pieces would not ask again by itself, so it is started
    // anew to pick up what has become available.
    return RestartIdleSubtasks();
}

// Tells whose data was bad by comparing the URL. One of the transfer subtask's URLs costs just
// that source. The task's own URL, or a null szURL, makes the task reset the file connection and
// go on without the transfer subtask.
int CDGTask::BlockInvalid(const char* szURL) {
    const int32_t nID = GetTaskID();
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)TaskStatus %d is invalid in CDGTask::BlockInvalid.", nID,
               m_nTaskStatus);
        return 0;
    }
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    // The final URL is preferred once it is known; until then the original one identifies the
    // task's own source.
    const char* szOwnURL = stBasic.sFinalURL[0] != '\0' ? stBasic.sFinalURL : stBasic.sOriginalURL;
    if (szURL != nullptr && std::strcmp(szURL, szOwnURL) != 0) {
        // A block from one of the transfer subtask's URLs: that URL is not used again.
        if (m_bWaitFileFinish) {
            if (m_pTransferSubtask != nullptr) {
                int nRet = ProcessDefaultEventReturn(
                    SUBTASK_TRANSFER, m_pTransferSubtask->AddURLToBlackList(szURL), ET_BLOCK_INVALID);
                if (nRet != 0) return nRet;
            }
            // While the task waits for the finished file its subtasks are idle, but the bad block
            // has to be fetched again, so they are started once more.
            return RestartIdleSubtasks();
        }
        if (m_pTransferSubtask == nullptr) return 0;
        return ProcessDefaultEventReturn(
            SUBTASK_TRANSFER, m_pTransferSubtask->ProcessPieceInvalid(szURL), ET_BLOCK_INVALID);
    }
    // The file connection is reset before any subtask is started again, so the pieces handed out
    // afterwards come from the reset state.
    if (m_pFileConnector != nullptr &&
        m_pFileConnector->ResetForOriginalURLExclusiveDownload() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) reset for Original download seed failed! CDGTask::BlockInvalid.", nID);
        return StopAll(-1);
    }
    m_stTaskInfo.stTRNSubtaskProfile.bP2SPMode = 0;
    if (m_pTransferSubtask != nullptr) {
        // Stopped without setting m_nStopReason, as this is not a stop of the task. The later
        // TRN_STOPPED then normally arrives with STOP_NONE, which HandleTransferSubtaskStop
        // accepts while the URL subtask exists.
        int nRet = m_pTransferSubtask->Stop();
        if (nRet != 0) {
            DeleteTransferSubtask();
            if (!HasSubtask()) {
                SetStatus(STATUS_STOPPED);
                // The transfer subtask was the last one, so the task has ended. STOP_NONE would
                // not tell the caller why and is replaced by STOP_SUBTASK_ENDED.
                return m_nStopReason == STOP_NONE ? STOP_SUBTASK_ENDED : m_nStopReason;
            }
        } else {
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d) Transfer Subtask need stop for URLSubtask find invlid piece! "
                   "CDGTask::BlockInvalid.",
                   nID);
        }
    }
    if (m_pUrlSubtask != nullptr && m_pUrlSubtask->IsInGetDataOk()) {
        return ProcessDefaultEventReturn(SUBTASK_URL, m_pUrlSubtask->Start(), START_TASK);
    }
    return 0;
}

// Brings the server's answer into the task record in a fixed order: size, file name, file
// connection, status, event to the program. Only then is the URL subtask started again, this time
// to fetch data.
int CDGTask::UpdateTaskInfoByGetInfo() {
    if (m_pUrlSubtask == nullptr) return 0;
    const int32_t nID = GetTaskID();
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    // Treat stSub as part of the URL subtask. HandleUrlSubtaskStop deletes that object, so the
    // branches that call it return straight away and do not read stSub again.
    const stUrlSubTaskInfo_t& stSub = m_pUrlSubtask->GetSubtaskInfo();
    stBasic.uiFileSizeGB = stSub.uiFileSizeGB;
    stBasic.uiFileSizeB = stSub.uiFileSizeB;

    char szSource[CDGTargetFileName::MAX_NAME_LEN + 1] = {};
    bool bAppendOnly = false;
    bool bHaveSource = false;
    // A name sent by the server wins over one taken from the URL. In that case the final URL and
    // its key stay as they are; they are filled in only by the other branch.
    if (stSub.bFileNameFound) {
        bHaveSource =
            CDGTargetFileName::CleanServerName(stSub.sFileName, szSource, sizeof(szSource));
    } else {
        std::memcpy(stBasic.sFinalURL, stSub.sURL, sizeof(stBasic.sFinalURL));
        Terminate(stBasic.sFinalURL);
        // The key has to match the URL just stored, because GetDownloadInfo sends this key
        // whenever the final URL is not empty. The digest covers the text without its terminating
        // zero.
        GetSHA1Digest(stBasic.sFinalURL, std::strlen(stBasic.sFinalURL), stBasic.ucFinalURLKey);
        bHaveSource =
            CDGTargetFileName::FileNameFromUrl(stBasic.sFinalURL, szSource, sizeof(szSource));
        if (!bHaveSource) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Defence Code Check, Final URL %s parse failed in "
                   "CDGTask::UpdateTaskInfoByGetInfo",
                   nID, UrlForLog(stBasic.sFinalURL).c_str());
        }
        // True when the request was not redirected, so the URL adds nothing that the original one
        // did not already say. Build receives this as its append-only switch.
        bAppendOnly = std::strcmp(stBasic.sFinalURL, stBasic.sOriginalURL) == 0;
    }
    if (bHaveSource) {
        char szNew[CDGTargetFileName::MAX_NAME_LEN + 1];
        int nBuild =
            CDGTargetFileName::Build(stBasic.sTargetFileName, szSource, bAppendOnly, szNew);
        if (nBuild == CDGTargetFileName::NAME_ERROR) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Defence Code Check, nSrcHeadlen %d or nFinalTailLen %d out of range in "
                   "CDGTask::UpdateTaskInfoByGetInfo()",
                   nID, static_cast<int>(std::strlen(stBasic.sTargetFileName)),
                   static_cast<int>(std::strlen(szSource)));
            return HandleUrlSubtaskStop(-1);
        }
        if (nBuild == CDGTargetFileName::NAME_CHANGED) {
            // Copies the size of the destination, so szNew, with MAX_NAME_LEN + 1 bytes, must not
            // be smaller than sTargetFileName. Keep the two sizes in step.
            std::memcpy(stBasic.sTargetFileName, szNew, sizeof(stBasic.sTargetFileName));
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d)Parse the final filename success! FinalFilename: %s for task(%d,%d,%d)",
                   nID, stBasic.sTargetFileName, nID, GetTaskSeq(), GetGUITaskID());
        } else {
            char szExt[CDGTargetFileName::MAX_EXT_LEN + 1];
            if (!CDGTargetFileName::GetExtension(szSource, szExt, sizeof(szExt))) {
                KH_LOG(LOG_LEVEL_MSG,
                       "(ETK%d)Final URL %s and Source FileName %s without ext in "
                       "CDGTask::UpdateTaskInfoByGetInfo",
                       nID, UrlForLog(stBasic.sFinalURL).c_str(), stBasic.sTargetFileName);
            }
        }
    }

    // Made after the name is settled, since the connection is created from the task record.
    // CreateFileConnection may then put a different name back into it.
    if (m_pFileConnector == nullptr && CreateFileConnection() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pFileConnector is null in "
               "CDGTask::UpdateTaskInfoByGetInfo",
               nID);
        return HandleUrlSubtaskStop(-1);
    }
    // Must precede the Start below: under DG_FILE_INIT, GetPieceData returns 0 with a null piece
    // and no data would be requested.
    stBasic.eDownloadStatus = DG_FILE_DOWNLOAD;
    QueueFileInfoEvent();
    return ProcessDefaultEventReturn(SUBTASK_URL, m_pUrlSubtask->Start(), START_TASK);
}

// Finds work for a connection. It returns 0 with a piece, 0 with null while the file is still
// unknown, a CONN_ code when there is nothing to fetch, or -1 on misuse. The connection must not
// hold a piece already, or that piece would be lost from sight.
int CDGTask::GetPieceData(CDGLogicConnection* pLogicConnection, CDGPieceData** ppPieceData) {
    const int32_t nID = GetTaskID();
    if (ppPieceData == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, v_ppPieceData is null in CDGTask::GetPieceData", nID);
        return -1;
    }
    if (pLogicConnection == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, v_pLogicConnection is null in CDGTask::GetPieceData",
               nID);
        return -1;
    }
    switch (m_stTaskInfo.stBasicProfile.eDownloadStatus) {
        case DG_FILE_INIT:
            *ppPieceData = nullptr;
            return 0;
        case DG_FILE_FINISH:
            KH_LOG(LOG_LEVEL_MSG, "(ETK%d)Conn(%d, %d) create new piece for DG_FILE_FINISH", nID,
                   pLogicConnection->GetConnID(), pLogicConnection->GetConnSeq());
            return CONN_FILE_FINISHED;
        case DG_FILE_DOWNLOAD:
            break;
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Defence Code Check, Invalid eDownloadStatus %d in CDGTask::GetPieceData",
                   nID, m_stTaskInfo.stBasicProfile.eDownloadStatus);
            return -1;
    }
    if (pLogicConnection->m_pPieceData != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pPieceData has been malloc in Conn(%d, %d)", nID,
               pLogicConnection->GetConnID(), pLogicConnection->GetConnSeq());
        return -1;
    }
    if (m_pFileConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pFileConnector is null in CDGTask::GetPieceData", nID);
        return -1;
    }
    CDGPieceData* pPiece = m_pFileConnector->GetPieceDataForDownload(pLogicConnection);
    if (pPiece != nullptr) {
        *ppPieceData = pPiece;
        return 0;
    }
    // Tested before the last mode, so a connection learns that the file is too large instead of
    // being given a copy of another connection's piece.
    if (m_pFileConnector->IsSizeLimitReached()) return CONN_FILE_TOO_LARGE;
    // No fresh piece is left, so the connection may fetch a piece that another one is still
    // working on; whichever is quicker helps to finish the file.
    return GetPieceDataInLastMode(pLogicConnection, ppPieceData);
}

// Looks through the connections of both subtasks for an unfinished piece with the fewest copies
// and duplicates it. With a limit of 3 and pieces held 3, 2 and 1 times, the first is passed over,
// the second is noted and the third is taken at once. Among equal counts the first one found
// stays.
int CDGTask::GetPieceDataInLastMode(CDGLogicConnection* pLogicConnection,
                                    CDGPieceData** ppPieceData) {
    const int32_t nID = GetTaskID();
    // A limit of 1 allows a piece to be held once, so no copy could be made; the search is
    // skipped.
    if (m_nLastModePieceCopies <= 1) return CONN_NO_PIECE;
    CDGLogicConnection* pFrom = nullptr;
    CDGPieceData* pTarget = nullptr;
    int32_t nBestCopies = m_nLastModePieceCopies;
    int32_t nWorking = 0;

    // Room for the URL subtask's group and the highest possible number of transfer groups, whose
    // indexes run from 1 to MAX_GROUPS.
    CDGLogicConnGroup* pGroups[1 + CDGTransferSubtask::MAX_GROUPS] = {};
    int nGroups = 0;
    if (m_pUrlSubtask != nullptr && m_pUrlSubtask->GetConnGroup() != nullptr)
        pGroups[nGroups++] = m_pUrlSubtask->GetConnGroup();
    if (m_pTransferSubtask != nullptr) {
        for (int32_t i = 1; i <= CDGTransferSubtask::MAX_GROUPS; ++i) {
            if (m_pTransferSubtask->GetConnGroupAt(i) != nullptr)
                pGroups[nGroups++] = m_pTransferSubtask->GetConnGroupAt(i);
        }
    }
    bool bSingleHolder = false;  // a piece with no copy yet is taken at once
    for (int g = 0; g < nGroups && !bSingleHolder; ++g) {
        for (CDGLogicConnection* pConn = pGroups[g]->m_pConnListHead; pConn != nullptr;
             pConn = pConn->m_pNext) {
            if (!pConn->IsWorking()) {
                KH_LOG(LOG_LEVEL_MSG,
                       "(ETK%d)Conn(%d, %d) is not working,maybe is readbodyok status, continue to "
                       "next connection!",
                       nID, pConn->GetConnID(), pConn->GetConnSeq());
                continue;
            }
            // Counts working connections before looking at their pieces. With a maximum of 4 the
            // fourth one found ends the search with CONN_NO_PIECE, even if a candidate was noted
            // before. A piece held once and met earlier avoids this, as it ends the loop first.
            if (++nWorking >= m_nLastModeMaxConns) {
                KH_LOG(LOG_LEVEL_MSG,
                       "(ETK%d)Conn(%d, %d) will goto GetData state for max conns %d in last mode",
                       nID, pLogicConnection->GetConnID(), pLogicConnection->GetConnSeq(),
                       m_nLastModeMaxConns);
                return CONN_NO_PIECE;
            }
            CDGPieceData* pHeld = pConn->m_pPieceData;
            // Connections between two pieces, or with a piece already complete, have nothing worth
            // copying, but they have been counted above.
            if (pHeld == nullptr || pHeld->IsCompleted()) continue;
            const int32_t nCopies = pHeld->RefCount();
            // The comparison is strict and starts from the limit, so a piece that already has the
            // permitted number of copies is not chosen.
            if (nCopies == 1 || nCopies < nBestCopies) {
                nBestCopies = nCopies;
                pTarget = pHeld;
                pFrom = pConn;
            }
            if (nCopies == 1) {
                bSingleHolder = true;
                break;
            }
        }
    }
    if (pTarget == nullptr) return CONN_NO_PIECE;
    CDGPieceData* pCopy =
        m_pFileConnector->DuplicatePieceDataForFinalMode(pLogicConnection, pTarget);
    if (pCopy == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pFileCreator->DuplicatePieceDataForFinalMode return "
               "null in CDGTask::GetPieceDataInLastMode",
               nID);
        return -1;
    }
    if (bSingleHolder) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d)Conn(%d, %d) download in last mode copy piece(%d, %d) and from Conn(%d, %d)",
               nID, pLogicConnection->GetConnID(), pLogicConnection->GetConnSeq(),
               pTarget->m_uiBlockID, pTarget->m_uiPieceID, pFrom->GetConnID(), pFrom->GetConnSeq());
    } else {
        KH_LOG(LOG_LEVEL_STA, "%s download in last mode copy piece(%d, %d) and from Conn(%d, %d)",
               pLogicConnection->GetIDText(), pTarget->m_uiBlockID, pTarget->m_uiPieceID,
               pFrom->GetConnID(), pFrom->GetConnSeq());
    }
    *ppPieceData = pCopy;
    return 0;
}

// Finds out which subtask owns a connection. Number and sequence are looked up together, so an
// event can be told from a later use of the same number. SUBTASK_NONE is returned for numbers
// outside 1 to 1000 and when the manager finds no parent.
int32_t CDGTask::GetSubtaskTypeByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq) {
    const int32_t nID = GetTaskID();
    if (nConnID < 1 || nConnID > 1000) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, Invalide CN(%d,%u) in "
               "<CDGTask::GetSubtaskTypeByConnectionInfo>",
               nID, nConnID, uiConnSeq);
        return SUBTASK_NONE;
    }
    stConnParent_t stParent{};
    if (m_pConnectionManager == nullptr ||
        m_pConnectionManager->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d)GetConnectionParentInfo failed, Maybe Connection is free! CN(%d,%u) in "
               "<CDGTask::GetSubtaskTypeByConnectionInfo>",
               nID, nConnID, uiConnSeq);
        return SUBTASK_NONE;
    }
    return stParent.eSubTaskType;
}

// Routes connect, send and receive events to the subtask that owns the connection. An event for a
// subtask that no longer exists is ignored and returns 0.
int CDGTask::ProcessSocketEvent(stEventElement_t* pElement) {
    const int32_t nID = GetTaskID();
    const uint32_t uiCode = pElement->uiEventCode;
    const char* szKind = uiCode == ET_CONNECT       ? "Connect"
                         : uiCode == ET_MESSAGESEND ? "Send"
                                                    : "Recv";
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d) process %s event exit! task status %d", nID, szKind,
               m_nTaskStatus);
        return 0;
    }
    const int32_t eType =
        GetSubtaskTypeByConnectionInfo(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (eType == SUBTASK_URL) {
        if (m_pUrlSubtask == nullptr) return 0;  // the subtask has gone meanwhile
        int nRet;
        if (uiCode == ET_CONNECT) {
            nRet = m_pUrlSubtask->ProcessConnectEvent(pElement);
        } else if (uiCode == ET_MESSAGESEND) {
            nRet = m_pUrlSubtask->ProcessSendEvent(pElement);
        } else {
            nRet = m_pUrlSubtask->ProcessRecvEvent(pElement);
            // These two results are caught here because ProcessDefaultEventReturn does not know
            // them and would end the URL subtask with -1.
            if (nRet == URL_GOT_INFO) return ProcessUrlSubtaskGetInfoEvent();
            // This code is not among the mild ones in HandleUrlSubtaskStop, so the task ends
            // whether or not a transfer subtask is running.
            if (nRet == URL_CONTRADICTS) return HandleUrlSubtaskStop(STOP_SERVER_CONTRADICTS);
        }
        return ProcessDefaultEventReturn(SUBTASK_URL, nRet, uiCode);
    }
    if (eType == SUBTASK_TRANSFER) {
        if (m_pTransferSubtask == nullptr) return 0;
        int nRet = m_pTransferSubtask->ProcessEvent(uiCode, pElement);
        return ProcessDefaultEventReturn(SUBTASK_TRANSFER, nRet, uiCode);
    }
    const char* szWhere = uiCode == ET_CONNECT       ? "ProcessConnectEvent"
                          : uiCode == ET_MESSAGESEND ? "ProcessSendEvent"
                                                     : "ProcessRecvEvent";
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d) v_pstConnParent->eSubTaskType %d is invalid in %s", nID, eType,
           szWhere);
    return StopAll(-1);
}

// Handles the first answer about the file. A task without a size, or with the same size, goes on
// with its data; any other size means the stored data belongs to a different file, so the program
// is told and the file connection is reset. Afterwards the transfer subtask is considered.
int CDGTask::ProcessUrlSubtaskGetInfoEvent() {
    const int32_t nID = GetTaskID();
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    const stUrlSubTaskInfo_t& stSub = m_pUrlSubtask->GetSubtaskInfo();
    int nRet;
    // GB and B are compared separately and both must agree: a stored size of 1 GB and 0 B does not
    // match 0 GB and 0 B.
    if ((stBasic.uiFileSizeGB == 0 && stBasic.uiFileSizeB == 0) ||
        (stBasic.uiFileSizeGB == stSub.uiFileSizeGB && stBasic.uiFileSizeB == stSub.uiFileSizeB)) {
        nRet = UpdateTaskInfoByGetInfo();
    } else {
        // The server now serves a file of another size.
        stBasic.uiFileSizeGB = stSub.uiFileSizeGB;
        stBasic.uiFileSizeB = stSub.uiFileSizeB;
        QueueTaskEvent(ET_FILESIZE_CHANGED, nullptr, 0);
        if (m_pFileConnector == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Defence Code Check, File Connection is null in "
                   "CDGTask::ProcessUrlSubtaskGetInfoEvent",
                   nID);
            return HandleUrlSubtaskStop(-1);
        }
        if (m_pFileConnector->ResetForNewFileSize(stSub.uiFileSizeB) != 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Reset for new file size in CDGTask::ProcessUrlSubtaskGetInfoEvent", nID);
            return HandleUrlSubtaskStop(-1);
        }
        nRet = ProcessDefaultEventReturn(SUBTASK_URL, m_pUrlSubtask->Start(), START_TASK);
    }
    if (nRet != 0) return nRet;
    // Set even when the limits then forbid a transfer subtask, so that HandleUrlSubtaskStop does
    // not decide the question a second time.
    m_bTransferDecided = 1;
    // The null test matters: starting the URL subtask above may have failed mildly and already
    // brought in a transfer subtask, and a second one would overwrite the pointer.
    if (m_pTransferSubtask == nullptr && IsTransferSubtaskNeedStart()) {
        if (m_pFileConnector != nullptr) m_pFileConnector->SetNeedRegisterURLMapping(true);
        return StartTransferSubtask(true);
    }
    return 0;
}

bool CDGTask::IsFileResumable() {
    return m_pFileConnector != nullptr && m_pFileConnector->HaveCompletedSHAInfo();
}

// Asks the server about the file by URL key. A missing connection gives its own code, so the
// caller can tell it from a failed request, which gives -1.
int CDGTask::GetDownloadInfo() {
    if (m_pDGServerTalk == nullptr || !m_pDGServerTalk->IsConnected())
        return DG_SERVER_NOT_CONNECTED;
    const stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    if (stBasic.sFinalURL[0] != '\0' && stBasic.sOriginalURL[0] == '\0') {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, sOriginalURL is null.CDGTask::GetDownloadInfo()",
               GetTaskID());
        return -1;
    }
    // The final URL's key is used once that URL is known, otherwise the original one's. This
    // relies on a final URL and its key being stored together.
    const uint8_t* pKey =
        stBasic.sFinalURL[0] != '\0' ? stBasic.ucFinalURLKey : stBasic.ucOriginalURLKey;
    return m_pDGServerTalk->GetDownloadInfo(static_cast<uint32_t>(GetTaskID()), GetTaskSeq(),
                                            pKey) == 0
               ? 0
               : -1;
}

int CDGTask::QueryURLs(uint32_t uiDGRID, uint32_t uiURLCount, uint32_t uiURLGroupID) {
    if (m_pDGServerTalk == nullptr || !m_pDGServerTalk->IsConnected())
        return DG_SERVER_NOT_CONNECTED;
    return m_pDGServerTalk->QueryURLs(static_cast<uint32_t>(GetTaskID()), GetTaskSeq(), uiDGRID,
                                      uiURLCount, uiURLGroupID) == 0
               ? 0
               : -1;
}

// Accepts the server's description only if the task has no size yet or the sizes agree. On a
// mismatch the transfer subtask ends with a mild code, so a URL subtask continues alone, while a
// task without one ends.
int CDGTask::ProcessGetDownloadInfoRsp(CDGGetDownloadInfoRsp* pRsp) {
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d) process GetDownloadInfo event exit! task status %d",
               GetTaskID(), m_nTaskStatus);
        return 0;
    }
    if (m_pTransferSubtask == nullptr) return 0;
    int nRet = m_pTransferSubtask->ProcessEvent(501, pRsp);
    if (nRet == TRN_DOWNLOAD_INFO_ERROR) return HandleTransferSubtaskStop(STOP_SUBTASK_ENDED);
    if (nRet == TRN_GOT_DOWNLOAD_INFO) {
        const stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
        const bool bNoSize = stBasic.uiFileSizeGB == 0 && stBasic.uiFileSizeB == 0;
        if (bNoSize || (m_pTransferSubtask->GetFileSizeGB() == stBasic.uiFileSizeGB &&
                        m_pTransferSubtask->GetFileSizeB() == stBasic.uiFileSizeB))
            return UpdateTaskInfoByGetSeed(pRsp);
        return HandleTransferSubtaskStop(STOP_SUBTASK_ENDED);
    }
    return ProcessDefaultEventReturn(SUBTASK_TRANSFER, nRet, 501);
}

// Answers that arrive after the stop, or after the transfer subtask has gone, are dropped with 0,
// as in ProcessGetDownloadInfoRsp.
int CDGTask::ProcessQueryURLsRsp(CDGQueryURLsRsp* pRsp) {
    if (m_nTaskStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d) process QueryURLs event exit! task status %d", GetTaskID(),
               m_nTaskStatus);
        return 0;
    }
    if (m_pTransferSubtask == nullptr) return 0;
    return ProcessDefaultEventReturn(SUBTASK_TRANSFER, m_pTransferSubtask->ProcessEvent(502, pRsp),
                                     502);
}

int CDGTask::UpdateTaskInfoByGetSeed(CDGGetDownloadInfoRsp* pRsp) {
    const int32_t nID = GetTaskID();
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    // Noted before the size is overwritten below, because it decides whether the server's name may
    // still change the target name.
    const bool bHadNoSize = stBasic.uiFileSizeGB == 0 && stBasic.uiFileSizeB == 0;
    stBasic.uiFileSizeGB = m_pTransferSubtask->GetFileSizeGB();
    stBasic.uiFileSizeB = m_pTransferSubtask->GetFileSizeB();
    if (bHadNoSize) {
        // The file was not named by its own URL yet: the server's name decides
        // the extension.
        char szSource[CDGTargetFileName::MAX_NAME_LEN + 1] = {};
        // The name is copied into a buffer of the same size and terminated there, since the field
        // in the response need not end with a zero and the response itself is left unchanged.
        char szRaw[sizeof(pRsp->DGResourceInfo.FileName)];
        std::memcpy(szRaw, pRsp->DGResourceInfo.FileName, sizeof(szRaw));
        Terminate(szRaw);
        // If no usable name comes out, the target name stays as it is and the download goes on.
        if (CDGTargetFileName::CleanServerName(szRaw, szSource, sizeof(szSource))) {
            char szNew[CDGTargetFileName::MAX_NAME_LEN + 1];
            int nBuild = CDGTargetFileName::Build(stBasic.sTargetFileName, szSource, false, szNew);
            if (nBuild == CDGTargetFileName::NAME_ERROR) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d)Defence Code Check, nSrcHeadlen %d or nSeedTailLen %d out of range "
                       "in CDGTask::UpdateTaskInfoByGetInfo",
                       nID, static_cast<int>(std::strlen(stBasic.sTargetFileName)),
                       static_cast<int>(std::strlen(szSource)));
                return HandleTransferSubtaskStop(-1);
            }
            if (nBuild == CDGTargetFileName::NAME_CHANGED) {
                std::memcpy(stBasic.sTargetFileName, szNew, sizeof(stBasic.sTargetFileName));
                KH_LOG(LOG_LEVEL_STA,
                       "(ETK%d)Build the target filename success! TargetFilename: %s for "
                       "task(%d,%d,%d)",
                       nID, stBasic.sTargetFileName, nID, GetTaskSeq(), GetGUITaskID());
            } else {
                char szExt[CDGTargetFileName::MAX_EXT_LEN + 1];
                if (!CDGTargetFileName::GetExtension(szSource, szExt, sizeof(szExt)))
                    KH_LOG(LOG_LEVEL_MSG,
                           "(ETK%d)Seed %s and Source FileName %s without ext in "
                           "CDGTask::UpdateTaskInfoByGetInfo",
                           nID, szSource, stBasic.sTargetFileName);
            }
        }
    }
    // The result is not needed, as a failure leaves the pointer null and the next test catches it.
    // An existing connection is kept.
    if (m_pFileConnector == nullptr) CreateFileConnection();
    if (m_pFileConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, m_pFileConnector is null in CDGTask::UpdateTaskInfoByGetSeed",
               nID);
        return HandleTransferSubtaskStop(-1);
    }
    if (m_pFileConnector->SetDGResourceInfo(pRsp->DGI, pRsp->DGResourceInfo) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Set DGResourceInfo failed for task", nID);
        // The transfer subtask cannot work without this information, but the URL subtask can, so
        // this code lets it continue.
        return HandleTransferSubtaskStop(STOP_SUBTASK_ENDED);
    }
    // As in UpdateTaskInfoByGetInfo, the status changes before Start so that GetPieceData hands
    // out pieces.
    stBasic.eDownloadStatus = DG_FILE_DOWNLOAD;
    QueueFileInfoEvent();
    return ProcessDefaultEventReturn(SUBTASK_TRANSFER, m_pTransferSubtask->Start(), START_TASK);
}

// Takes over pInfo, which has to come from NewEventData or be null. Without a task manager it is
// released here, otherwise it goes along with the event; in both cases the caller must not use it
// afterwards.
void CDGTask::QueueTaskEvent(uint32_t uiEventCode, void* pInfo, uint32_t uiInfoSize) {
    if (m_pTaskManager == nullptr) {
        FreeEventData(pInfo);
        return;
    }
    m_pTaskManager->GuiEventResponse(uiEventCode, 0, GetTaskID(), GetTaskSeq(), GetGUITaskID(),
                                     pInfo, uiInfoSize);
}

void CDGTask::QueueFileInfoEvent() {
    const uint32_t uiSize = sizeof(m_stTaskInfo.stBasicProfile.sTargetFileName);
    // The event gets its own copy of the name, so the record may change before the program reads
    // it. If memory is short the event is still sent, only without a name.
    char* pName = static_cast<char*>(NewEventData(uiSize));
    if (pName == nullptr) {
        QueueTaskEvent(ET_FILEINFO_COME, nullptr, 0);
        return;
    }
    std::memcpy(pName, m_stTaskInfo.stBasicProfile.sTargetFileName, uiSize);
    QueueTaskEvent(ET_FILEINFO_COME, pName, uiSize);
}

// Sets the B part of the size and leaves the GB part alone, then reports size and name in one
// event.
void CDGTask::SendFileInfoComeEvent(uint32_t uiFileSize) {
    m_stTaskInfo.stBasicProfile.uiFileSizeB = uiFileSize;
    KH_LOG(LOG_LEVEL_MSG, "(ETK%d) send ET_FILEINFO_COME for filesize:%u, filename:%s", GetTaskID(),
           uiFileSize, m_stTaskInfo.stBasicProfile.sTargetFileName);
    QueueFileInfoEvent();
}

int CDGTask::CreateFileConnection() {
    if (m_pPieceManager == nullptr) return -1;
    // The old pointer is overwritten without being released, so call this only when the task has
    // no connection. The two update methods test for that first.
    m_pFileConnector = m_pPieceManager->CreateFileConnection(&m_stTaskInfo);
    if (m_pFileConnector == nullptr) return -1;
    TakeTargetFileName();
    return 0;
}

// Replaces the name in the record by the one the file connection uses. The connection must exist.
// An empty or unchanged name is skipped, and so is one without room for its terminating zero:
// sizeof(sTargetFileName) - 1 bytes is the longest accepted.
void CDGTask::TakeTargetFileName() {
    // The program learns it from the task's record (event 110, the stop).
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stBasicProfile;
    const std::string sName = m_pFileConnector->GetTargetFileName();
    if (sName.empty() || sName.size() >= sizeof(stBasic.sTargetFileName) ||
        sName == stBasic.sTargetFileName)
        return;
    KH_LOG(LOG_LEVEL_STA, "(ETK%d)The target file %s goes by the name %s", GetTaskID(),
           stBasic.sTargetFileName, sName.c_str());
    // Clearing the whole field supplies the terminating zero and leaves no rest of a longer old
    // name, which matters because QueueFileInfoEvent copies the entire array.
    std::memset(stBasic.sTargetFileName, 0, sizeof(stBasic.sTargetFileName));
    std::memcpy(stBasic.sTargetFileName, sName.data(), sName.size());
}

void CDGTask::ReleaseFileConnection() {
    if (m_pFileConnector == nullptr) return;
    // Has to be set before the delete, which is when the connection is released. Delete type 2
    // asks for the seed to be removed; with other values it is kept.
    m_pFileConnector->SetRemoveSeedOnRelease(m_nDeleteType == 2);
    delete m_pFileConnector;
    m_pFileConnector = nullptr;
}

// Cleans up after a failed download that cannot be resumed. A stop on request and a completed file
// are left alone, as is a download with a known size, whose seed can serve a later start.
void CDGTask::DropUnresumableDownload(int32_t nStopCode) {
    if (nStopCode == STOP_REQUESTED || nStopCode == STOP_FILE_COMPLETE ||
        m_pFileConnector == nullptr)
        return;
    // The result is carried out of the block so that the guard is released before the connection
    // is deleted; the mutex belongs to the connection, and unlocking it afterwards would touch
    // freed memory.
    bool bSizeless = false;
    {
        // The write-data thread finishes the file under this lock.
        ACE_Guard<ACE_Thread_Mutex> guard(m_pFileConnector->GetMutex());
        bSizeless = m_pFileConnector->GetSeedInfo() != nullptr &&
                    m_pFileConnector->GetSeedInfo()->m_FileSize == 0 &&
                    !m_pFileConnector->IsFinished();
    }
    // A download without a size starts again from its first byte: what it
    // wrote is of no use to anyone, however much it is.
    if (!bSizeless) return;
    KH_LOG(LOG_LEVEL_STA,
           "(ETK%d) download without a size failed with %d, its temporary file and seed are "
           "removed",
           GetTaskID(), nStopCode);
    m_pFileConnector->SetRemoveSeedOnRelease(true);
    delete m_pFileConnector;
    m_pFileConnector = nullptr;
    // A later start is a new download, not the resumption of a seed.
    m_stTaskInfo.stBasicProfile.eDownloadStatus = DG_FILE_INIT;
}

// Passes a finished piece to the file connection. After the connection has been released there is
// nowhere to record it, and the call does nothing.
void CDGTask::PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) {
    if (m_pFileConnector != nullptr)
        m_pFileConnector->DownloadPieceDataCompleted(pPiece, pLogicConnection);
}

// The counterpart for a piece that was given up. It can arrive while subtasks are being taken
// down, hence the same null test.
void CDGTask::PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection* pLogicConnection) {
    if (m_pFileConnector != nullptr)
        m_pFileConnector->DownloadPieceDataCanceled(pPiece, pLogicConnection);
}
