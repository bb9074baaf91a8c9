/*
 * Keeps the table of site tasks and moves events between them, the program and the network.
 * Commands find a task by index and sequence number and run on it; socket completions reach it
 * through their connection's parent, page requests through the ids in their event. A non-zero
 * result from a tick, a socket event or a page event is a stop reason, which becomes an answer in
 * the output queue and, if asked for, the end of the task. Table changes after init take
 * m_tableLock, so other threads can hold a task or copy parts of its record while the engine
 * works.
 */
#include "CSGTaskManager.h"

#include <cstdint>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CSGConnectionManager.h"
#include "CSGConnector.h"
#include "CSGTask.h"
#include "ChechHealthParam.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

namespace siftery {

CSGTaskManager::CSGTaskManager() = default;

CSGTaskManager::~CSGTaskManager() {
    fini();
}

// A failure returns before the process thread pointer is stored, and fini uses that pointer to
// tell whether there was a working manager to report as finalized. The process thread and the I/O
// service are required; the connection manager may be null, and later uses test for that.
int CSGTaskManager::init(const stSifteryProviderCfg_t& stCfg, int nEventPoolID,
                         ISGEventLoop* pProcessThread, kitholm::CAsynchIOService* pService,
                         CSGConnectionManager* pConnections, CSGParsingManager* pParsingManager) {
    if (pProcessThread == nullptr || pService == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Defence code check, m_pInstance is null when TaskManager init");
        return -1;
    }
    m_pTcpConnector.reset(new (std::nothrow) CSGConnector());
    if (!m_pTcpConnector) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)TaskManager Create Tcp Connector failed for memory full");
        return -1;
    }
    int nRet = m_pTcpConnector->open(*pService, nEventPoolID, pProcessThread);
    if (nRet != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)TaskManager Initialize Tcp Connector failed");
        m_pTcpConnector.reset();
        return nRet;
    }
    m_nEventPoolID = nEventPoolID;
    // Limit on waiting output events above which TryGuiEventResponse and HasEventRoom refuse. With
    // a pool of 1000 blocks it is 750: 749 waiting events still pass, 750 do not, which leaves
    // blocks for other events. Multiplying before dividing matters in integers, since 3 / 4 alone
    // is 0. A pool size of 0 turns the limit off through SIZE_MAX.
    m_uiParsingEventBacklog =
        stCfg.EventPoolSize != 0 ? static_cast<size_t>(stCfg.EventPoolSize) * 3 / 4 : SIZE_MAX;
    m_pProcessThread = pProcessThread;
    m_pConnections = pConnections;
    // The connection manager gets a plain pointer to the TCP connector; ownership stays here, and
    // fini ends the connector.
    if (m_pConnections != nullptr) m_pConnections->SetEnvironment(this, m_pTcpConnector.get());
    m_pParsingManager = pParsingManager;
    m_table.Reset();
    m_uiHeartBeatInterval = stCfg.HeartBeatInterval;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager initialize successfully");
    return 0;
}

// Takes each task through the same steps as ReleaseTask: site released while the slot is still
// filled, slot emptied under the lock, then the task's own fini. It can run again, as it does when
// the destructor follows an explicit call: the slots are empty then and nothing is logged.
void CSGTaskManager::fini() {
    for (int i = 0; i <= MAX_TASK_NUM; ++i) {
        std::shared_ptr<CSGTask> pTask;
        {
            // The lock covers just the copy of the pointer. ReleaseSite and fini below run without
            // it, so readers are not held up while a task shuts down.
            ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
            pTask = m_table.Slot(i);
        }
        if (!pTask) continue;
        pTask->ReleaseSite();
        {
            ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
            // The local pointer still holds the task, so emptying the slot cannot destroy it under
            // the lock or before its fini has run.
            m_table.Slot(i).reset();
        }
        pTask->fini();
    }
    // Closed after the tasks, because their subtasks may still have connections until each fini
    // has run.
    if (m_pTcpConnector) m_pTcpConnector->close();
    m_pTcpConnector.reset();
    // Read before the pointer is cleared below, otherwise the closing log line would not appear.
    bool bWasInitialised = m_pProcessThread != nullptr;
    m_pConnections = nullptr;
    m_pProcessThread = nullptr;
    m_pParsingManager = nullptr;
    m_table.Reset();
    if (bWasInitialised) KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager finalize successfully");
}

// Takes no lock and returns a plain pointer that adds no owner. It is for the process thread,
// which also removes tasks; the pointer must not be used after ReleaseTask. Other threads use
// FindTask.
CSGTask* CSGTaskManager::GetTask(int32_t nIndex, uint32_t uiSeq) {
    return m_table.Find(nIndex, uiSeq);
}

// Lookup and copy of the shared pointer happen under one lock, so the task cannot leave the table
// between them. The caller's copy then keeps the object alive even if the task is removed
// meanwhile, though its site may already be released.
std::shared_ptr<CSGTask> CSGTaskManager::FindTask(int32_t nIndex, uint32_t uiSeq) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) return nullptr;
    return m_table.Slot(nIndex);
}

ISGConnTask* CSGTaskManager::FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq) {
    return GetTask(nTaskID, uiTaskSeq);
}

// Answers a create command, with or without an immediate start, by one event. The record belongs
// to the event, and NewTask writes the new ids into it, which is why stBasic, a reference into
// that record, shows them afterwards.
void CSGTaskManager::CreateTask(stStdEvent_t* pEvent, bool bAndStart) {
    auto* pInfo = static_cast<stTaskInfo_t*>(pEvent->pData);
    if (pInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               bAndStart ? "(PT)Event in EventQueue without TaskInfo for New and start Task "
                           "Operation"
                         : "(PT)Event in EventQueue without TaskInfo for New Task Operation");
        return;
    }
    const stTaskBasicProfile_t& stBasic = pInfo->stTaskBasicProfile;
    const uint32_t uiAnswer = bAndStart ? ET_CREATE_AND_START_RSP : ET_CREATE_TASK_RSP;
    int nResult = NewTask(pInfo);
    // The answer names the task by the record copy: on success the new index
    // and sequence number, so the program learns them.
    if (!bAndStart || nResult != 0) {
        GuiEventResponse(uiAnswer, nResult, stBasic.nTaskID, stBasic.uiTaskSeq,
                         stBasic.uiGUITaskID, nullptr);
        return;
    }
    int nStart = StartTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
    // The task exists but did not start, so it is taken out again and the program is left with no
    // half-made task. The answer carries the start result and the ids the task had for that short
    // time.
    if (nStart != 0) {
        GuiEventResponse(uiAnswer, nStart, stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID,
                         nullptr);
        DeleteTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return;
    }
    GuiEventResponse(uiAnswer, 0, stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID,
                     nullptr);
}

// Builds the task completely before it enters the table, so a failed init leaves nothing to remove
// and other threads cannot find an unfinished task. On success the caller's record holds the new
// index and sequence number.
int CSGTaskManager::NewTask(stTaskInfo_t* pTaskInfo) {
    stTaskBasicProfile_t& stBasic = pTaskInfo->stTaskBasicProfile;
    int32_t nIndex = 0;
    uint32_t uiSeq = 0;
    if (!m_table.NextHandle(&nIndex, &uiSeq)) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for full tasks, GUITaskID: %d",
               stBasic.uiGUITaskID);
        return SG_TASK_TABLE_FULL;
    }
    std::shared_ptr<CSGTask> pTask(new (std::nothrow) CSGTask());
    if (!pTask) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for memory full! GUITaskID: %d",
               stBasic.uiGUITaskID);
        return SG_FAIL;
    }
    // Set before init, because the task takes its own copy of the record there and answers with
    // these ids from then on.
    stBasic.nTaskID = nIndex;
    stBasic.uiTaskSeq = uiSeq;
    CSGTask::stEnvironment_t stEnv;
    stEnv.nEventPoolID = m_nEventPoolID;
    stEnv.pTaskManager = this;
    stEnv.pParsingManager = m_pParsingManager;
    stEnv.pConnections = m_pConnections;
    // The task guards writes to its record with the table's lock, the same one the Get functions
    // at the end pass along when they copy parts of it.
    stEnv.pInfoLock = &m_tableLock;
    int nRet = pTask->init(*pTaskInfo, stEnv);
    if (nRet != 0) {
        pTask->fini();
        // The handle was not used, so the ids go back to 0 and the failure answer does not name a
        // task that does not exist.
        stBasic.nTaskID = 0;
        stBasic.uiTaskSeq = 0;
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for init failed! GUITaskID: %d",
               stBasic.uiGUITaskID);
        return nRet;
    }
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    m_table.Add(std::move(pTask));
    return 0;
}

// The one way out of the table for a single task. It gives up the table's ownership, so callers
// must not touch pTask afterwards and have to read what they need for an answer beforehand.
int CSGTaskManager::ReleaseTask(CSGTask* pTask) {
    const int32_t nIndex = pTask->GetTaskID();
    // While the task is still found: a program that holds the site lock ends
    // its reads and its unlock reaches the site.
    pTask->ReleaseSite();
    std::shared_ptr<CSGTask> pHeld;
    {
        // The lock ends with this block, before fini, so the shutdown does not run under the table
        // lock.
        ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
        pHeld = m_table.Remove(nIndex);
    }
    // Readers that found the task before keep the object alive until they are done.
    return pHeld->fini();
}

int CSGTaskManager::DeleteTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Delete task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return ReleaseTask(pTask);
}

// Like the other commands below, this resolves the handle and passes the task's result back
// unchanged. A stale or unknown handle gives SG_NO_SUCH_TASK and touches no task.
int CSGTaskManager::StartTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Start task(%d,%d,%d) by GUI failed for invalid taskID", nIndex,
               uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->Start();
}

// Stopping can take time. A result of 0 means there is nothing to report yet: the stop reason then
// comes from a later event and goes through ReportTaskStop, which reads the delete flag stored
// here.
int CSGTaskManager::StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             int32_t bDeleteAfterStop) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Stop task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    // Stored before Stop, so that a stop finishing later still knows whether the task should go. A
    // new stop command replaces the earlier choice.
    pTask->SetDeleteAfterStop(bDeleteAfterStop);
    int nRet = pTask->Stop();
    // The stop is already settled, so no later event will release the task and it has to happen
    // here. With a result of 0 the task stays in the table until its subtask is done.
    if (nRet != 0 && bDeleteAfterStop == 1) ReleaseTask(pTask);
    return nRet;
}

int CSGTaskManager::CreateRootNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Task(%d,%u,%u) create root runtime node failed for invalid TaskID", nIndex,
               uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->CreateRootNode();
}

// The access code names the node within the task's site; it is passed on unread, here and in the
// node commands below.
int CSGTaskManager::ExpandNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                               const uint8_t* pAccessCode) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Task(%d,%u,%u) expand node failed for invalid TaskID", nIndex,
               uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->ExpandNode(pAccessCode);
}

int CSGTaskManager::ManualCreateChild(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                      const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                                      const char* pszInputVar) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Task(%d,%u,%u) manual create child node failed for invalid TaskID", nIndex,
               uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->ManualCreateChild(pAccessCode, pszChildNodeCfgID, pszInputVar);
}

int CSGTaskManager::WalkAllNodeChild(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                     const uint8_t* pAccessCode) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Task(%d,%u,%u) walk all node child failed for invalid TaskID",
               nIndex, uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->WalkAllNodeChild(pAccessCode);
}

int CSGTaskManager::ManualDestroyNode(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                      const uint8_t* pAccessCode, uint32_t uiEventCode) {
    CSGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Task(%d,%u,%u) manual destroy node failed for invalid TaskID",
               nIndex, uiSeq, uiGUITaskID);
        return SG_NO_SUCH_TASK;
    }
    return pTask->ManualDestroyNode(pAccessCode, uiEventCode);
}

// Tells the program why a task stopped. With the delete flag at 1 the program gets one combined
// stop-and-delete answer and the task is released, so callers must not use pTask after this call.
void CSGTaskManager::ReportTaskStop(CSGTask* pTask, int32_t nStopReason) {
    if (pTask->GetDeleteAfterStop() == 1) {
        // Sent before the release, because the ids in the answer are read from the task.
        GuiEventResponse(ET_STOP_AND_DELETE_RSP, nStopReason, pTask->GetTaskID(),
                         pTask->GetTaskSeq(), pTask->GetGUITaskID(), nullptr);
        ReleaseTask(pTask);
        return;
    }
    GuiEventResponse(ET_STOP_TASK_RSP, nStopReason, pTask->GetTaskID(), pTask->GetTaskSeq(),
                     pTask->GetGUITaskID(), nullptr);
}

// One engine tick: an optional heartbeat for the program, then a tick for every task in the table.
// Slots are read afresh by index, so a task released during the loop does not disturb the rest.
void CSGTaskManager::ProcessTimeUp(stStdEvent_t* pEvent) {
    if (m_uiHeartBeatInterval == 1) GuiEventResponse(ET_HEARTBEAT, 0, 0, 0, 0, nullptr);
    for (int i = 1; i <= MAX_TASK_NUM; ++i) {
        CSGTask* pTask = m_table.At(i);
        if (pTask == nullptr) continue;
        int nRet = pTask->ProcessTimerEvent(pEvent);
        if (nRet != 0) {
            // This may have released the task, so the progress steps are left to the other branch.
            ReportTaskStop(pTask, nRet);
        } else {
            // Progress is updated before the ring slot is cleared, so the counters are still there
            // to be read.
            pTask->UpdateProgress();
            pTask->ClearCurrentRingSlot();
        }
    }
}

// Goes from a connection to its task in two steps, each with a sequence number: connection to
// parent ids, then parent ids to task. The second step can still give null when the task has gone
// while its connection was finishing.
CSGTask* CSGTaskManager::GetTaskByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq) {
    if (nConnID < 1 || nConnID > SG_MAX_CONN_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, Invalide Conn(%d,%d) in GetTaskByConnectionInfo", nConnID,
               uiConnSeq);
        return nullptr;
    }
    stConnParent_t stParent{};
    if (m_pConnections == nullptr ||
        m_pConnections->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG, "(TM)GetConnectionParentInfo failed, Conn(%d,%d) is free", nConnID,
               uiConnSeq);
        return nullptr;
    }
    return GetTask(stParent.nTaskID, stParent.uiTaskSeq);
}

void CSGTaskManager::ProcessSocketEvent(stStdEvent_t* pEvent) {
    KH_LOG(LOG_LEVEL_MSG, "(TM)%s=%d,%s=%d,%s=%d,%s=%d,%s=%d,%s=%d,%s=%d", "EventCode",
           pEvent->uiEventCode, "CNID", pEvent->uiID, "CNSeq", pEvent->uiSeq, "BytesPlan",
           pEvent->uiParam, "BytesTransfer", pEvent->nResult, "Success", SocketSuccess(pEvent),
           "ErrorNo", SocketErrorNo(pEvent));
    // A completion of a connection its group let go while it was busy.
    if (m_pConnections != nullptr && m_pConnections->ReapParked(pEvent)) return;
    CSGTask* pTask = GetTaskByConnectionInfo(static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
    if (pTask == nullptr) return;
    int nRet;
    if (pEvent->uiEventCode == ET_TCP_CONNECT) {
        nRet = pTask->ProcessConnectEvent(pEvent);
    } else if (pEvent->uiEventCode == ET_TCP_MESSAGE_SEND) {
        nRet = pTask->ProcessSendEvent(pEvent);
    } else {
        nRet = pTask->ProcessRecvEvent(pEvent);
    }
    if (nRet != 0) ReportTaskStop(pTask, nRet);
}

// Checks a page request and hands it to its task. A request turned away here goes through
// AnswerDroppedRequest, so whoever waits for the page still hears of it, with one code for a bad
// address and another for a request that could not be queued.
void CSGTaskManager::ProcessGetPageEvent(stStdEvent_t* pEvent) {
    auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
    // Ends the text at the last place of the buffer before the log and the canonicalizer read it
    // as a string.
    pRequest->szNodeURL[SG_URL_MAX_LEN] = '\0';
    KH_LOG(LOG_LEVEL_MSG, "(TM)%s=%d,%s=%s,%s=%u", "EventCode", pEvent->uiEventCode, "GetPageURL",
           UrlForLog(pRequest->szNodeURL).c_str(), "ActionCode", pRequest->uiReqFlag);
    char szCanonical[SG_URL_MAX_LEN + 1];
    if (!CanonicalPageURL(pRequest->szNodeURL, szCanonical)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, Canonicalize failed in "
               "<CSGTaskManager::ProcessGetPageEvent>");
        AnswerDroppedRequest(pEvent, SG_PAGE_BAD_URL);
        return;
    }
    // From here on the request carries the canonical form, so the task and its subtask work with
    // that and not with the text as sent.
    pRequest->SetURL(szCanonical);
    if (pRequest->pPageHeader != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, page request already holds a response head in "
               "<CSGTaskManager::ProcessGetPageEvent>");
        AnswerDroppedRequest(pEvent, SG_PAGE_NOT_QUEUED);
        return;
    }
    if (pRequest->pPageBody != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, page request already holds a body in "
               "<CSGTaskManager::ProcessGetPageEvent>");
    }
    CSGTask* pTask = GetTask(static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)GetPage failed for task(%d,%d,%d) with GUI failed for invalid taskID",
               pEvent->uiID, pEvent->uiSeq, pEvent->uiParam);
        AnswerDroppedRequest(pEvent, SG_PAGE_NOT_QUEUED);
        return;
    }
    int nRet = pTask->ProcessGetPageEvent(pEvent);
    if (nRet != 0) ReportTaskStop(pTask, nRet);
}

// Returns a request that will not be fetched to whoever waits for it: a receiver object, the site
// of a parsing task, or the program for a health check. Where the request is handed on or deleted,
// it is first taken out of the event, so that freeing the event's payload does not reach it a
// second time.
void CSGTaskManager::AnswerDroppedRequest(stStdEvent_t* pEvent, int32_t nResultCode) {
    auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
    if (pRequest == nullptr) return;
    if (pRequest->pReceiver != nullptr) {
        pEvent->pData = nullptr;
        pRequest->nResultCode = nResultCode;
        // The receiver has the request from here on, so it is not touched again.
        pRequest->pReceiver->PageReady(pRequest);
        return;
    }
    if (!pRequest->bReleaseWhenDropped) {
        // A site's request: its node waits for it, and its site counts it
        // among its pages out. It goes back to the site failed; with its task
        // gone the site is closed and nobody holds it any more.
        pEvent->pData = nullptr;
        pRequest->nResultCode = nResultCode;
        CSGTask* pTask = GetTask(static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
        if (pTask == nullptr || pTask->ProcessGetPageResult(pRequest) != 0) delete pRequest;
        return;
    }
    // No answer is due for other requests; they stay in the event as its payload.
    if (pRequest->uiReqFlag != 1) return;
    pEvent->pData = nullptr;
    stNodeEventInfo_t stInfo{};
    // The access code and the user value let the program match the failure to its request. They
    // are copied out because the request is deleted below, and QueueGuiEvent makes its own copy of
    // stInfo.
    std::memcpy(stInfo.MetaInfoAccessCode, pRequest->AccessCode, SG_ACCESS_CODE_LEN);
    stInfo.UserValue = pRequest->uiUserValue;
    GuiEventResponse(ET_CHECK_HEALTH_RSP, nResultCode, static_cast<int32_t>(pEvent->uiID),
                     pEvent->uiSeq, pEvent->uiParam, &stInfo);
    delete pRequest;
}

// Sends without checking the backlog limit. If no block can be taken the answer is logged and
// lost, and the caller is not told; a sender that can wait and repeat uses TryGuiEventResponse.
void CSGTaskManager::GuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex,
                                      uint32_t uiSeq, uint32_t uiGUITaskID,
                                      const stNodeEventInfo_t* pInfo, bool bForced) {
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        if (nTake == kitholm::POOL_BLOCK_FULL) {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is full");
        } else {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is override");
        }
        return;
    }
    QueueGuiEvent(pmb, uiEventCode, nResult, nIndex, uiSeq, uiGUITaskID, pInfo, bForced);
}

// False means there is no room now and the caller may try again later. True means there is nothing
// to repeat, which also covers a pool error other than full, where the event is logged and
// dropped.
bool CSGTaskManager::TryGuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex,
                                         uint32_t uiSeq, uint32_t uiGUITaskID,
                                         const stNodeEventInfo_t* pInfo) {
    if (m_pProcessThread != nullptr &&
        m_pProcessThread->GetOutputEventCount() >= m_uiParsingEventBacklog)
        return false;
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake == kitholm::POOL_BLOCK_FULL) return false;
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is override");
        return true;
    }
    // Forced, since room was already judged by the backlog limit above.
    QueueGuiEvent(pmb, uiEventCode, nResult, nIndex, uiSeq, uiGUITaskID, pInfo, true);
    return true;
}

// Applies the same backlog limit as TryGuiEventResponse, then takes a block from the pool and
// gives it straight back to see whether one is free. Nothing is reserved, so another thread may
// take the last block before the caller sends.
bool CSGTaskManager::HasEventRoom() {
    if (m_pProcessThread != nullptr &&
        m_pProcessThread->GetOutputEventCount() >= m_uiParsingEventBacklog)
        return false;
    ACE_Message_Block* pmb = nullptr;
    if (TakeEvent(m_nEventPoolID, &pmb) != kitholm::POOL_BLOCK_TAKEN) return false;
    GiveEvent(pmb, m_nEventPoolID);
    return true;
}

// Fills a block already taken from the pool and puts it in the output queue; it owns the block
// from the call on and returns it to the pool if the queue refuses it.
void CSGTaskManager::QueueGuiEvent(ACE_Message_Block* pmb, uint32_t uiEventCode, int32_t nResult,
                                   int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                   const stNodeEventInfo_t* pInfo, bool bForced) {
    stStdEvent_t* pEvent = EventOf(pmb);
    pEvent->uiEventCode = uiEventCode;
    pEvent->uiID = static_cast<uint32_t>(nIndex);
    pEvent->uiSeq = uiSeq;
    pEvent->uiParam = uiGUITaskID;
    pEvent->nResult = nResult;
    if (pInfo != nullptr) {
        // The event gets its own copy, so pInfo may point to a local of the caller. If memory runs
        // out, the event still goes out, with a null payload and length 0.
        pEvent->pData = new (std::nothrow) stNodeEventInfo_t(*pInfo);
        pEvent->uiDataLen = pEvent->pData ? sizeof(stNodeEventInfo_t) : 0;
    }
    if (uiEventCode != ET_HEARTBEAT && CLogger::Instance()->NeedLog(LOG_LEVEL_MSG)) {
        char szName[256];
        EventCodeToStr(uiEventCode, szName, sizeof(szName));
        KH_LOG(LOG_LEVEL_MSG, "(TM)CSGTaskManager::GuiEventResponse Task(%d,%d,%d), EventCode %s",
               nIndex, uiSeq, uiGUITaskID, szName);
    }
    if (m_pProcessThread == nullptr || (bForced ? m_pProcessThread->PutOutputEventForced(pmb)
                                                : m_pProcessThread->PutOutputEvent(pmb)) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed");
        // The payload goes first, because once the block is back in the pool pEvent may no longer
        // be used.
        FreeEventPayload(pEvent);
        GiveEvent(pmb, m_nEventPoolID);
    }
}

// Wraps a page request in an event for the engine's input queue, from where it comes back to
// ProcessGetPageEvent. On 0 the event carries the request; on any other result the request is not
// freed here and remains the caller's. A full pool has its own result, so a caller can tell a
// shortage that may pass from a plain failure.
int CSGTaskManager::SendGetPageToEngine(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stChechHealthParam_t* pRequest, bool bNoWait,
                                        bool bForced) {
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        if (nTake == kitholm::POOL_BLOCK_FULL) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(TM)Memory Event Pool is full in <CSGTaskManager::SendGetPageToEngine>");
            return kitholm::POOL_BLOCK_FULL;
        }
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Memory Event Pool is override in <CSGTaskManager::SendGetPageToEngine>");
        return SG_FAIL;
    }
    stStdEvent_t* pEvent = EventOf(pmb);
    pEvent->uiEventCode = ET_GETPAGE;
    pEvent->uiID = static_cast<uint32_t>(nIndex);
    pEvent->uiSeq = uiSeq;
    pEvent->uiParam = uiGUITaskID;
    pEvent->pData = pRequest;
    pEvent->uiDataLen = SG_PAGE_REQUEST_EVENT_SIZE;
    // Every request sent through here starts with the full redirect budget, whatever was left from
    // an earlier use.
    pRequest->uiLeftRedirectCount = SG_PAGE_REDIRECT_BUDGET;
    // Stays at -1 when there is no process thread, so that case takes the same failure path as a
    // refusing queue. If both flags are set, bForced wins over bNoWait.
    int nPut = -1;
    if (m_pProcessThread != nullptr)
        nPut = bForced   ? m_pProcessThread->PutEventForced(pmb)
               : bNoWait ? m_pProcessThread->PutEventNoWait(pmb)
                         : m_pProcessThread->PutEvent(pmb);
    if (nPut == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Event add into putq failed in <CSGTaskManager::SendGetPageToEngine>");
        // Just the block goes back; unlike QueueGuiEvent, this path does not free the payload,
        // since the request is still the caller's.
        GiveEvent(pmb, m_nEventPoolID);
        return SG_FAIL;
    }
    return 0;
}

// Shared body of the four getters below: pPart selects which member of the record is copied to
// pDest, and T follows from it, so a destination of the wrong type does not compile. GetTask takes
// no lock itself, so the lookup passed here can run while m_tableLock is held.
template <typename T>
int CSGTaskManager::CopyFromTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                 T stTaskInfo_t::*pPart, T* pDest, const char* szMissing) {
    return decltype(m_table)::CopyRecordPart(
        m_tableLock, [this](int32_t n, uint32_t s) { return GetTask(n, s); }, nIndex, uiSeq,
        uiGUITaskID, pPart, pDest, szMissing, SG_NO_SUCH_TASK);
}

int CSGTaskManager::GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskBasicProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stTaskBasicProfile, pDest,
                        "(TM)Get task(%d,%d,%d) basic profile failed for invalid TaskID");
}

int CSGTaskManager::GetDirectSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                            stDirectSubtaskProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stDirectSubtaskProfile, pDest,
                        "(TM)Get task(%d,%d,%d) URL subtask profile failed for invalid TaskID");
}

int CSGTaskManager::GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskProgressInfo_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stTaskProgressInfo, pDest,
                        "(TM)Get task(%d,%d,%d) progress info failed for invalid TaskID");
}

int CSGTaskManager::GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                     stProxyProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stProxyProfile, pDest,
                        "(TM)Get task(%d,%d,%d) proxy info failed for invalid TaskID");
}

}  // namespace siftery
