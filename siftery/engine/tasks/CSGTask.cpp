/*
 * Carries one task from creation to release: it checks and copies the task record, opens a site
 * connector for a parsing task and drives a subtask that fetches pages while the task runs. Timer,
 * socket and page events go to the subtask, and its result comes back through
 * ProcessDefaultEventReturn, which carries on, takes the next waiting page request or stops the
 * task. A finished page goes to its own receiver, to the site connector or, for a health check, to
 * the program. init has to succeed before Start.
 */
#include "CSGTask.h"

#include <cstring>
#include <new>

#include <ace/Guard_T.h>
#include <ace/Thread_Mutex.h>

#include "CParsingConnector.h"
#include "CSGConnectionManager.h"
#include "CSGParsingManager.h"
#include "CSGTaskManager.h"
#include "ChechHealthParam.h"
#include "directsubtask/CSGDirectSubtask.h"
#include "log/CLogger.h"

namespace siftery {

namespace {
// The page queue holds 5,200 bytes of the original's 52-byte events: 100 requests.
constexpr size_t kGetPageQueueEvents = 100;
// init uses this in place of a timeout of 0, so 0 becomes 90 while 30 stays 30.
constexpr uint32_t kDefaultConnTimeOut = 90;
}  // namespace

CSGTask::CSGTask() = default;

CSGTask::~CSGTask() {
    fini();
}

// The status stays uninit until the last step, so fini can recognise a failed init by it. What was
// made before the failure stays in the members, and fini, which the destructor also calls,
// releases it.
int CSGTask::init(const stTaskInfo_t& stTaskInfo, const stEnvironment_t& stEnv) {
    m_nStatus = SG_TASK_UNINIT;
    std::memcpy(&m_stTaskInfo, &stTaskInfo, sizeof(m_stTaskInfo));
    stTaskBasicProfile_t& stBasic = m_stTaskInfo.stTaskBasicProfile;
    // The names may fill their arrays completely. Open receives them as C strings, so the last
    // byte is forced to zero.
    stBasic.sParserGlobalName[sizeof(stBasic.sParserGlobalName) - 1] = '\0';
    stBasic.sParserFileName[sizeof(stBasic.sParserFileName) - 1] = '\0';
    const int32_t nID = stBasic.nTaskID;
    m_stEnv = stEnv;
    // SetStatus takes pInfoLock without testing it, so this check has to come before the first
    // status change.
    if (m_stEnv.pTaskManager == nullptr || m_stEnv.pInfoLock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence code check, m_pInstance is null when Task init", nID);
        return SG_FAIL;
    }
    if (stBasic.SearchTaskStatus < 0 || stBasic.SearchTaskStatus > 2) return SG_FAIL;
    const stProxyProfile_t& stProxy = m_stTaskInfo.stProxyProfile;
    if (stProxy.nProxyType < 0 || stProxy.nProxyType > 9) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, Invalid ProxyType %d", nID,
               stProxy.nProxyType);
        return SG_FAIL;
    }
    if (stProxy.nAuthType < 0 || stProxy.nAuthType > 2) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Defence Code Check, Invalid AuthType %d", nID,
               stProxy.nAuthType);
        return SG_FAIL;
    }
    if (stBasic.uiConnTimeOut == 0) stBasic.uiConnTimeOut = kDefaultConnTimeOut;
    stTaskProgressInfo_t& stProgress = m_stTaskInfo.stTaskProgressInfo;
    stProgress.nTaskStatus = SG_TASK_UNINIT;
    stProgress.uiSendSpeed = 0;
    stProgress.uiRecvHeadSpeed = 0;
    stProgress.uiReserved = 0;
    stProgress.uiRecvBodySpeed = 0;
    std::memset(m_uiRing, 0, sizeof(m_uiRing));
    m_uiRingIndex = 0;
    m_nStopReason = -2;
    m_bDeleteAfterStop = 0;

    // Tested whatever the task type, although only a parsing task gets a connector. Other tasks
    // keep a null one, which the node commands test for.
    if (m_stEnv.pParsingManager == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) pParsingManager is null when Task init new m_pParsingConnector.", nID);
        return SG_FAIL;
    }
    if (stBasic.eTaskType == SG_TASKTYPE_PARSING) {
        m_pParsingConnector = m_stEnv.pParsingManager->CreateParsingConnector(this);
        if (m_pParsingConnector == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)m_pParsingConnector is null when Task init new m_pParsingConnector.",
                   nID);
            return SG_FAIL;
        }
        if (m_pParsingConnector->Open(stBasic.sParserGlobalName, stBasic.sParserFileName,
                                      stBasic.eStartupType) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d)m_pParsingConnector is open fail when Task init", nID);
            return SG_FAIL;
        }
    }

    m_pGetPageQueue = new (std::nothrow) SGMessageQueue();
    if (m_pGetPageQueue == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)m_pGetPageQueue is null when Task init new m_pGetPageQueue.",
               nID);
        return SG_FAIL;
    }
    // Bounded in events of this machine's size; a full queue refuses.
    ACE_Message_Block* pmb = nullptr;
    size_t uiEventBytes = sizeof(stStdEvent_t);
    // An event is borrowed only to read its real size and goes straight back; if none can be
    // taken, sizeof(stStdEvent_t) is used. With events of 64 bytes, both marks become 100 * 64 =
    // 6400 bytes.
    if (TakeEvent(m_stEnv.nEventPoolID, &pmb) == kitholm::POOL_BLOCK_TAKEN) {
        uiEventBytes = pmb->total_size();
        GiveEvent(pmb, m_stEnv.nEventPoolID);
    }
    m_pGetPageQueue->high_water_mark(kGetPageQueueEvents * uiEventBytes);
    m_pGetPageQueue->low_water_mark(kGetPageQueueEvents * uiEventBytes);
    SetStatus(SG_TASK_STOPPED);
    return 0;
}

// Must bear a second call, since the destructor runs it too: by then the pointers are null and the
// site flag is set. The site goes last, because waiting requests of a parsing task are answered
// through it.
int CSGTask::fini() {
    const int32_t nID = GetTaskID();
    // The subtask's connections answer their requests while the site is still there.
    if (m_pDirectSubtask != nullptr) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d)m_pDirectSubtask is not null when task free because task is not stop!, it "
               "used when Application stop!",
               nID);
        DestroySubtask();
    }
    if (m_pGetPageQueue != nullptr) {
        ACE_Message_Block* pmb = nullptr;
        while (kitholm::TakeHeadWithin(m_pGetPageQueue, &pmb, 0) == 0) {
            stStdEvent_t* pEvent = EventOf(pmb);
            KH_LOG(LOG_LEVEL_MSG,
                   "(SP)Left EventElement in GetPageQueue with opcode = %d when release "
                   "ProcessThread",
                   pEvent ? pEvent->uiEventCode : 0);
            // A request still waiting is answered as not fetched.
            if (pEvent != nullptr && pEvent->uiEventCode == ET_GETPAGE && pEvent->pData != nullptr) {
                auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
                // Detached first, because answering may delete the request and FreeEventPayload
                // below must not reach it again. Zero from ProcessGetPageResult means the request
                // was taken over; otherwise it is still ours to release.
                pEvent->pData = nullptr;
                pRequest->FreePage();
                pRequest->nResultCode = SG_PAGE_CONNECT_FAILED;
                if (ProcessGetPageResult(pRequest) != 0 && pRequest->bReleaseWhenDropped)
                    delete pRequest;
            }
            FreeEventPayload(pEvent);
            GiveEvent(pmb, m_stEnv.nEventPoolID);
        }
        delete m_pGetPageQueue;
        m_pGetPageQueue = nullptr;
    }
    ReleaseSite();
    std::memset(m_uiRing, 0, sizeof(m_uiRing));
    m_nStopReason = -2;
    // After a failed init the status is still uninit and there may be no lock, so the status is
    // left alone.
    if (m_nStatus != SG_TASK_UNINIT && m_stEnv.pInfoLock != nullptr) SetStatus(SG_TASK_STOPPED);
    return 0;
}

void CSGTask::ReleaseSite() {
    if (!m_pParsingConnector || m_bSiteReleased) return;
    // Set before the close so that a repeated fini does not close the site again. The connector
    // pointer itself is not reset.
    m_bSiteReleased = true;
    // The manager unregisters it before closing it: the parsing worker may
    // be handling an event of this site.
    if (m_stEnv.pParsingManager != nullptr)
        m_stEnv.pParsingManager->FreeParsingConnector(m_pParsingConnector.get());
    else
        m_pParsingConnector->Close();
}

// The old status only chooses the log line. Setting the status the task already has logs nothing
// but still refreshes the progress record.
void CSGTask::SetStatus(int32_t nStatus) {
    const int32_t nID = GetTaskID();
    const uint32_t uiSeq = GetTaskSeq();
    const uint32_t uiGUI = GetGUITaskID();
    if (m_nStatus == SG_TASK_UNINIT && nStatus == SG_TASK_STOPPED) {
        KH_LOG(LOG_LEVEL_STA,
               "(ETK%d)Task being created successfully and come to init status, Seq(%d,%d)", nID,
               uiSeq, uiGUI);
    } else if (m_nStatus == SG_TASK_STOPPED && nStatus == SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)Task change from stopped to running, Seq(%u,%u)", nID, uiSeq,
               uiGUI);
    } else if (m_nStatus == SG_TASK_RUNNING && nStatus == SG_TASK_STOPPED) {
        KH_LOG(LOG_LEVEL_STA,
               "(ETK%d)Task change from running to stopped, Seq(%u,%u), StopReason: %d", nID,
               uiSeq, uiGUI, m_nStopReason);
    } else if (m_nStatus == SG_TASK_STOPPED && nStatus == SG_TASK_UNINIT) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)Task change from stopped to uninit, Seq(%u,%u)", nID, uiSeq,
               uiGUI);
    } else if (m_nStatus != nStatus) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d)Task change from %d to %d by unknown case, Seq(%u,%u)", nID,
               m_nStatus, nStatus, uiSeq, uiGUI);
    }
    m_nStatus = nStatus;
    UpdateProgress();
}

// Publishes the status and speeds under the info lock, so a reader holding that lock sees values
// that belong together. For an uninit task only the status is written.
void CSGTask::UpdateProgress() {
    ACE_Guard<ACE_Thread_Mutex> guard(*m_stEnv.pInfoLock);
    stTaskProgressInfo_t& stProgress = m_stTaskInfo.stTaskProgressInfo;
    stProgress.nTaskStatus = m_nStatus;
    if (m_nStatus == SG_TASK_UNINIT) return;
    // The sum is divided by the full ring length and rounded down, so unfilled slots count as
    // zero. If RING_SLOTS were 5, slots of 10, 20, 33, 0 and 0 would give 63 / 5 = 12.
    auto average = [this](int nRing) {
        uint32_t uiSum = 0;
        for (uint32_t uiSlot : m_uiRing[nRing]) uiSum += uiSlot;
        return uiSum / RING_SLOTS;
    };
    stProgress.uiSendSpeed = average(0);
    stProgress.uiReserved = average(1);
    stProgress.uiRecvHeadSpeed = average(2);
    stProgress.uiRecvBodySpeed = average(3);
}

// ProcessTimerEvent adds to the current slot instead of overwriting it. Once the index has gone
// round the ring, the slot still holds old numbers, which would be counted again without this.
void CSGTask::ClearCurrentRingSlot() {
    for (auto& ring : m_uiRing) ring[m_uiRingIndex] = 0;
}

// Null is accepted because ProcessDefaultEventReturn destroys the subtask and then calls
// StopWithReason, which comes here again.
void CSGTask::DestroySubtask() {
    if (m_pDirectSubtask == nullptr) return;
    m_pDirectSubtask->fini();
    delete m_pDirectSubtask;
    m_pDirectSubtask = nullptr;
}

// The subtask is created and started while the task still counts as stopped, and the status
// changes last. A failed start therefore leaves no subtask and no status change, and returns a
// non-zero value.
int CSGTask::Start() {
    const int32_t nID = GetTaskID();
    if (m_nStatus == SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) is running now when Start Task", nID);
        return SG_TASK_STATE;
    }
    const int32_t eTaskType = GetTaskType();
    if (eTaskType != SG_TASKTYPE_PARSING && eTaskType != SG_TASKTYPE_CHECKHEALTH) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, unknown m_stTaskInfo.stTaskBasicProfile.eTaskType %d "
               "in CSGTask::Start()",
               nID, eTaskType);
        return SG_FAIL;
    }
    m_pDirectSubtask = new (std::nothrow) CSGDirectSubtask();
    if (m_pDirectSubtask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)Create memory for CSGDirectSubtask failed in CSGTask::Start",
               nID);
        return SG_FAIL;
    }
    if (m_pDirectSubtask->init(this) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d)CSGDirectSubtask init failed in CSGTask::Start", nID);
        DestroySubtask();
        return SG_FAIL;
    }
    // A failed start goes through StopWithReason, where a flag still set would replace the failure
    // with a stop on request.
    m_bStopPending = false;
    int nRet = ProcessDefaultEventReturn(SG_SUBTASK_DIRECT, m_pDirectSubtask->ProcessStartEvent(),
                                         ET_START_TASK_REQ);
    if (nRet != 0) {
        DestroySubtask();
        return nRet;
    }
    SetStatus(SG_TASK_RUNNING);
    return 0;
}

// Returns 0 when the subtask still has to wait for connections; the task then stays running until
// the subtask ends. A stop that completes at once returns SG_TASK_STOPPED_ON_REQUEST, so a
// non-zero value does not by itself mean failure.
int CSGTask::Stop() {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) status isn't running when need stop!", GetTaskID());
        return SG_TASK_STATE;
    }
    m_nStopReason = SG_TASK_STOPPED_ON_REQUEST;
    int nRet = StopWithReason(SG_TASK_STOPPED_ON_REQUEST);
    // The subtask still waits for busy connections: whatever ends it later,
    // the program asked for this stop and learns it as such.
    if (nRet == 0) m_bStopPending = true;
    return nRet;
}

// If the subtask still has to wait, only the reason is recorded and 0 is returned. Otherwise the
// task becomes stopped and the reason is returned. For example, when SG_FAIL arrives while a
// requested stop is pending, the subtask is already destroyed, the flag changes the reason to
// SG_TASK_STOPPED_ON_REQUEST, and that value is logged and returned.
int CSGTask::StopWithReason(int32_t nReason) {
    if (m_bStopPending) nReason = SG_TASK_STOPPED_ON_REQUEST;
    m_nStopReason = nReason;
    if (m_pDirectSubtask != nullptr && m_pDirectSubtask->ProcessStopEvent() == 0) return 0;
    DestroySubtask();
    m_bStopPending = false;
    if (m_nStatus == SG_TASK_RUNNING) SetStatus(SG_TASK_STOPPED);
    return m_nStopReason;
}

// The node commands share one pattern. If the task is not running, the command is logged and
// dropped with 0, so one overtaken by a stop does not count as a failure. A running task without a
// connector gives SG_FAIL; otherwise the connector's result is returned.
int CSGTask::CreateRootNode() {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process create root node event for error status! task status %d",
               GetTaskID(), m_nStatus);
        return 0;
    }
    if (m_pParsingConnector == nullptr) return SG_FAIL;  // a health-check task has no site
    return m_pParsingConnector->CreateRootNode(nullptr);
}

int CSGTask::ExpandNode(const uint8_t* pAccessCode) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) process expand node event for error status! task status %d",
               GetTaskID(), m_nStatus);
        return 0;
    }
    if (m_pParsingConnector == nullptr) return SG_FAIL;
    return m_pParsingConnector->ExpandNode(pAccessCode, nullptr);
}

int CSGTask::WalkAllNodeChild(const uint8_t* pAccessCode) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process walk all node child event for error status! task status %d",
               GetTaskID(), m_nStatus);
        return 0;
    }
    if (m_pParsingConnector == nullptr) return SG_FAIL;
    return m_pParsingConnector->WalkAllNodeChild(pAccessCode);
}

int CSGTask::ManualCreateChild(const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                               const char* pszInputVar) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process manual create child node event for error status! task status %d",
               GetTaskID(), m_nStatus);
        return 0;
    }
    if (m_pParsingConnector == nullptr) return SG_FAIL;
    return m_pParsingConnector->ManualCreateChild(pAccessCode, pszChildNodeCfgID, pszInputVar);
}

int CSGTask::ManualDestroyNode(const uint8_t* pAccessCode, uint32_t uiEventCode) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process manual destroy node event for error status! task status %d",
               GetTaskID(), m_nStatus);
        return 0;
    }
    if (m_pParsingConnector == nullptr) return SG_FAIL;
    // Only the all-children code spares the given node; another code goes to the call for the node
    // itself.
    if (uiEventCode == ET_MANUAL_DESTROY_ALL_CHILD_REQ)
        return m_pParsingConnector->ManualDestroyAllChildNode(pAccessCode);
    return m_pParsingConnector->ManualDestroyNode(pAccessCode);
}

// Each event that does not end the task completes one ring slot. The subtask's counters are added
// to it and cleared, so that a count lands in one slot only, and the index moves on, wrapping from
// RING_SLOTS - 1 to 0.
int CSGTask::ProcessTimerEvent(stStdEvent_t* pEvent) {
    if (m_nStatus != SG_TASK_RUNNING || m_pDirectSubtask == nullptr) return 0;
    int nRet = ProcessDefaultEventReturn(SG_SUBTASK_DIRECT,
                                         m_pDirectSubtask->ProcessTimerEvent(pEvent),
                                         ET_SCHEDULE_TIMEUP);
    if (nRet != 0) return nRet;
    // Handling the result can destroy the subtask, so the pointer is tested again.
    if (m_pDirectSubtask != nullptr) {
        uint32_t* pCounters = m_pDirectSubtask->GetCounters();
        for (int i = 0; i < COUNTERS; ++i) m_uiRing[i][m_uiRingIndex] += pCounters[i];
        m_pDirectSubtask->ClearCounters();
    }
    m_uiRingIndex = (m_uiRingIndex + 1) % RING_SLOTS;
    return 0;
}

// For socket events uiID and uiSeq name the connection, not the task, and the connection's parent
// tells which subtask it serves. An unexpected parent type stops the whole task, not just the
// connection.
int CSGTask::ProcessSocketEvent(stStdEvent_t* pEvent, const char* szWhat) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d) process %s event exit! task status %d", GetTaskID(), szWhat,
               m_nStatus);
        return 0;
    }
    int nType = GetSubtaskTypeByConnectionInfo(static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
    if (nType != SG_SUBTASK_DIRECT) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) v_pstConnParent->eSubTaskType %d is invalid in Process%sEvent",
               GetTaskID(), nType, szWhat);
        return StopWithReason(SG_FAIL);
    }
    // The subtask pointer is used untested because a running task has one: Start sets the status
    // after creating it, and the paths that destroy it go on to stop the task.
    int nResult;
    if (pEvent->uiEventCode == ET_TCP_CONNECT) {
        nResult = m_pDirectSubtask->ProcessConnectEvent(pEvent);
    } else if (pEvent->uiEventCode == ET_TCP_MESSAGE_SEND) {
        nResult = m_pDirectSubtask->ProcessSendEvent(pEvent);
    } else {
        nResult = m_pDirectSubtask->ProcessRecvEvent(pEvent);
    }
    return ProcessDefaultEventReturn(SG_SUBTASK_DIRECT, nResult, pEvent->uiEventCode);
}

int CSGTask::ProcessConnectEvent(stStdEvent_t* pEvent) {
    return ProcessSocketEvent(pEvent, "Connect");
}

int CSGTask::ProcessSendEvent(stStdEvent_t* pEvent) {
    return ProcessSocketEvent(pEvent, "Send");
}

int CSGTask::ProcessRecvEvent(stStdEvent_t* pEvent) {
    return ProcessSocketEvent(pEvent, "Recv");
}

int CSGTask::ProcessGetPageEvent(stStdEvent_t* pEvent) {
    if (m_nStatus != SG_TASK_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) process GetPage event for error status! task status %d",
               GetTaskID(), m_nStatus);
        // The asker still waits for a result, so the request is answered, not just discarded.
        m_stEnv.pTaskManager->AnswerDroppedRequest(pEvent, SG_PAGE_NOT_QUEUED);
        return 0;
    }
    return ProcessDefaultEventReturn(SG_SUBTASK_DIRECT,
                                     m_pDirectSubtask->ProcessGetPageEvent(pEvent), ET_GETPAGE);
}

// Turns a subtask result into the task's next step. Zero means that the task goes on; a completed
// stop returns its reason. The event code is used only for logging.
int CSGTask::ProcessDefaultEventReturn(int32_t eSubtaskType, int nResult, uint32_t uiEventCode) {
    const int32_t nID = GetTaskID();
    if (nResult == 0) return 0;
    if (eSubtaskType != SG_SUBTASK_DIRECT) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, Unkown Subtask type(%d) in "
               "CSGTask::ProcessDefaultEventReturn.",
               nID, eSubtaskType);
        return StopWithReason(SG_FAIL);
    }
    switch (nResult) {
        case CSGDirectSubtask::RESULT_STOPPED:
            // Destroyed first so that StopWithReason does not ask the subtask to stop again. The
            // reason recorded when the stop began is passed on.
            DestroySubtask();
            return StopWithReason(m_nStopReason);
        case CSGDirectSubtask::RESULT_NEXT_PAGE:
            return ProcessGetPageEventInGetPageQueue();
        case SG_FAIL:
            DestroySubtask();
            return StopWithReason(SG_FAIL);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d)Defence Code Check, Unknown return %d and event %d for urlsubtask in "
                   "CDTask::ProcessDefaultEventReturn.",
                   nID, nResult, uiEventCode);
            DestroySubtask();
            return StopWithReason(SG_FAIL);
    }
}

// Takes one request, but its result goes through ProcessDefaultEventReturn, which calls back here
// on RESULT_NEXT_PAGE. Two waiting requests that both end that way are handled in nested calls,
// and the third call finds the queue empty and returns 0.
int CSGTask::ProcessGetPageEventInGetPageQueue() {
    if (m_pGetPageQueue == nullptr) return 0;
    ACE_Message_Block* pmb = nullptr;
    if (kitholm::TakeHeadWithin(m_pGetPageQueue, &pmb, 0) != 0) return 0;
    stStdEvent_t* pEvent = EventOf(pmb);
    if (pEvent == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) Defence Code Check, pstEvent is null in "
               "<CSGTask::ProcessGetPageEventInGetPageQueue>.",
               GetTaskID());
        GiveEvent(pmb, m_stEnv.nEventPoolID);
        return StopWithReason(SG_FAIL);
    }
    // The request goes back to the head, not the tail, to keep its turn.
    if (m_nStatus != SG_TASK_RUNNING || m_pDirectSubtask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) process GetPage event exit! task status %d", GetTaskID(),
               m_nStatus);
        // Not served now: it waits for the next start.
        if (kitholm::PutHeadNoWait(m_pGetPageQueue, pmb) == -1) {
            FreeEventPayload(pEvent);
            GiveEvent(pmb, m_stEnv.nEventPoolID);
        }
        return 0;
    }
    int nResult = m_pDirectSubtask->ProcessGetPageEvent(pEvent);
    FreeEventPayload(pEvent);  // a request the subtask did not take is dropped
    // Given back before the result is handled, because that may take the next request or destroy
    // the subtask.
    GiveEvent(pmb, m_stEnv.nEventPoolID);
    return ProcessDefaultEventReturn(SG_SUBTASK_DIRECT, nResult, ET_GETPAGE);
}

// Takes over the request either way: queued, it travels with the event; otherwise it goes to
// ProcessGetPageResult, which may delete it. The caller must not use it afterwards. With three
// requests waiting, bAtHead makes the new one first instead of fourth.
void CSGTask::PushGetPageEvent(stChechHealthParam_t* pRequest, bool bAtHead) {
    const int32_t nID = GetTaskID();
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_stEnv.nEventPoolID, &pmb);
    bool bQueued = false;
    if (nTake == kitholm::POOL_BLOCK_FULL) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process getpage event failed for new memory (GetPageEvent) failed!", nID);
    } else if (nTake == kitholm::POOL_BLOCK_OVERRIDE) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d) process getpage event failed for invalid message block = NULL!", nID);
    } else if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d) process getpage event failed for invalid message block !",
               nID);
    } else {
        stStdEvent_t* pEvent = EventOf(pmb);
        pEvent->uiEventCode = ET_GETPAGE;
        pEvent->uiID = static_cast<uint32_t>(nID);
        pEvent->uiSeq = GetTaskSeq();
        pEvent->uiParam = GetGUITaskID();
        pEvent->pData = pRequest;
        pEvent->uiDataLen = SG_PAGE_REQUEST_EVENT_SIZE;
        if (bAtHead) {
            bQueued = kitholm::PutHeadNoWait(m_pGetPageQueue, pmb) != -1;
            if (!bQueued)
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d) process getpage event failed for GetPageQueue enque failed from "
                       "header!",
                       nID);
        } else {
            bQueued = kitholm::PutTailNoWait(m_pGetPageQueue, pmb) != -1;
            if (!bQueued)
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d) process getpage event failed for GetPageQueue enque failed!", nID);
        }
        // Only the event returns to the pool; the request is still needed for the answer below.
        if (!bQueued) GiveEvent(pmb, m_stEnv.nEventPoolID);
    }
    if (bQueued) return;
    // Delivered at once as failed, so that a health check is always answered.
    pRequest->nResultCode = SG_PAGE_NOT_QUEUED;
    ProcessGetPageResult(pRequest);
}

int CSGTask::SendGetPageToEngine(stChechHealthParam_t* pRequest) {
    int nRet = m_stEnv.pTaskManager->SendGetPageToEngine(GetTaskID(), GetTaskSeq(), GetGUITaskID(),
                                                         pRequest, false, true);
    // A full pool is reported apart from other failures, so a caller can tell the two cases apart.
    return nRet == 0 ? SEND_OK : nRet == kitholm::POOL_BLOCK_FULL ? SEND_NO_ROOM : SEND_FAILED;
}

bool CSGTask::SendNodeEvent(uint32_t uiEventCode, int32_t nResult, const stNodeEventInfo_t* pInfo) {
    return m_stEnv.pTaskManager->TryGuiEventResponse(uiEventCode, nResult, GetTaskID(),
                                                     GetTaskSeq(), GetGUITaskID(), pInfo);
}

bool CSGTask::HasEventRoom() {
    return m_stEnv.pTaskManager->HasEventRoom();
}

// The request's own receiver comes first, then the site of a parsing task, then the program for a
// health check. After 0 the request has been taken over and must not be touched; SG_FAIL means
// that nobody took it, which fini relies on when it releases leftovers.
int CSGTask::ProcessGetPageResult(stChechHealthParam_t* pRequest) {
    if (pRequest->pReceiver != nullptr) {
        pRequest->pReceiver->PageReady(pRequest);
        return 0;
    }
    if (GetTaskType() == SG_TASKTYPE_PARSING && m_pParsingConnector != nullptr)
        return m_pParsingConnector->PageReady(pRequest);
    if (GetTaskType() != SG_TASKTYPE_CHECKHEALTH) return SG_FAIL;
    stNodeEventInfo_t stInfo{};
    // The access code and user value go back with the answer so that the program can match it to
    // its check.
    std::memcpy(stInfo.MetaInfoAccessCode, pRequest->AccessCode, SG_ACCESS_CODE_LEN);
    stInfo.UserValue = pRequest->uiUserValue;
    m_stEnv.pTaskManager->GuiEventResponse(ET_CHECK_HEALTH_RSP, pRequest->nResultCode, GetTaskID(),
                                           GetTaskSeq(), GetGUITaskID(), &stInfo);
    delete pRequest;
    return 0;
}

// Returns 0 for an ID outside 1 to SG_MAX_CONN_NUM and when no parent is found for this ID and
// sequence, as can happen when the connection was freed before its event was handled.
int CSGTask::GetSubtaskTypeByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq) {
    if (nConnID < 1 || nConnID > SG_MAX_CONN_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d)Defence Code Check, Invalide CN(%d,%u) in "
               "<CSGTask::GetSubtaskTypeByConnectionInfo>",
               GetTaskID(), nConnID, uiConnSeq);
        return 0;
    }
    stConnParent_t stParent{};
    if (m_stEnv.pConnections == nullptr ||
        m_stEnv.pConnections->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d)GetConnectionParentInfo failed, Maybe Connection is free! CN(%d,%u) in "
               "<CSGTask::GetSubtaskTypeByConnectionInfo>",
               GetTaskID(), nConnID, uiConnSeq);
        return 0;
    }
    return stParent.eSubTaskType;
}

// Null when there is no subtask, as before a start or after a completed stop, so the result has to
// be tested. Each Start makes a new subtask, so the pointer must be fetched again after a restart.
url_addr* CSGTask::GetUrlAddressPointer(int32_t eSubtaskType) {
    if (eSubtaskType == SG_SUBTASK_DIRECT && m_pDirectSubtask != nullptr)
        return m_pDirectSubtask->GetUrlAddress();
    KH_LOG(LOG_LEVEL_ERR,
           "(ETK%d)Defence Code Check, Unkown Subtask type(%d) in CSGTask::GetUrlAddressPointer.",
           GetTaskID(), eSubtaskType);
    return nullptr;
}

}  // namespace siftery
