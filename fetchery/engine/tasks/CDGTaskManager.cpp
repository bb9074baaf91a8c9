/*
 * Keeps the table of download tasks and carries every operation on them, from the program's
 * requests to socket completions, timer ticks, piece manager notices and DG server answers. An
 * operation finds its task by index and sequence number under the table lock, calls it, and treats
 * a non-zero result from an event handler as a stop code that HandleTaskStop reports and acts on.
 * Answers go out through GuiEventResponse. Those raised while the calling thread holds the table
 * lock are parked in m_heldEvents and posted by Unlock, so a full output queue cannot block a
 * thread that owns the table.
 */
#include "CDGTaskManager.h"

#include <cstring>
#include <new>
#include <string>

#include <ace/Guard_T.h>

#include "CDGConnector.h"
#include "DGSocketEvent.h"
#include "CDGConnectionManager.h"
#include "CDGLogicConnection.h"
#include "CDGPieceManager.h"
#include "IDGEventLoop.h"
#include "CDGTask.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "hash/SHA1.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

CDGTaskManager::CDGTaskManager() = default;

// Deletes whatever tasks are still in the table, without calling their fini. After the manager's
// own fini the slots are null and the deletes do nothing.
CDGTaskManager::~CDGTaskManager() {
    for (int i = 0; i <= MAX_TASK_NUM; ++i) {
        delete m_table.Slot(i);
        m_table.Slot(i) = nullptr;
    }
}

// Takes the settings and the engine parts as plain pointers, then builds the TCP connector. The
// connector is the only step that can fail; on failure it is dropped again and the result is
// non-zero, while the table reset and the heartbeat setting are reached only on success.
int CDGTaskManager::init(const stServiceProviderCfg_t& stCfg, const stParts_t& stParts) {
    m_nEventPoolID = stParts.nEventPoolID;
    m_pConnectionManager = stParts.pConnectionManager;
    m_pProcessThread = stParts.pProcessThread;
    m_pPieceManager = stParts.pPieceManager;
    m_pDGServerTalk = stParts.pDGServerTalk;
    m_nLastModePieceCopies = stCfg.LastModePieceCopies;
    m_nLastModeMaxConns = stCfg.LastModeMaxConns;
    m_uiMinFileSizeReport = stCfg.MinFileSizeReport;
    m_uiMaxURLLengthReport = stCfg.MaxURLLengthReport;
    m_pTcpConnector.reset(new (std::nothrow) CDGConnector);
    if (m_pTcpConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)TaskManager Create Tcp Connector failed for memory full");
        return -1;
    }
    // Starting from -1 sends a missing service or process thread down the same failure path as a
    // connector that cannot initialize.
    int nRet = -1;
    if (stParts.pService != nullptr && m_pProcessThread != nullptr)
        nRet = m_pTcpConnector->init(*stParts.pService, m_nEventPoolID,
                                     m_pProcessThread->GetEventQueue(), m_pProcessThread);
    if (nRet != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)TaskManager Initialize Tcp Connector failed");
        m_pTcpConnector.reset();
        return nRet;
    }
    m_table.Reset();
    m_nHeartBeatInternal = stCfg.HeartBeatInternal;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager initialize successfully");
    return 0;
}

// Tears down in dependency order: the tasks first, while the connector and the other engine parts
// still exist, then the parked events, then the connector, and the pointers last. The loop
// includes slot 0, unlike the timer's loop, which starts at 1.
void CDGTaskManager::fini() {
    // Not CTableGuard: the held events are freed here, not delivered.
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    // Naming this thread as lock owner makes GuiEventResponse park any event raised by a task's
    // fini instead of posting it; the loop over m_heldEvents below then frees it.
    m_lockOwner = std::this_thread::get_id();
    for (int i = 0; i <= MAX_TASK_NUM; ++i) {
        CDGTask* pTask = m_table.At(i);
        if (pTask == nullptr) continue;
        // The process thread has ended: nothing can reach a task any more, so
        // subtasks still held are dropped with it.
        pTask->fini();
        delete pTask;
        m_table.Slot(i) = nullptr;
    }
    // Events held back have nowhere to go once the service is down.
    for (ACE_Message_Block* pmb : m_heldEvents) {
        // The data goes before the element, because the pointer to it is stored in the element
        // that is handed back to the pool.
        FreeOwnedEventData(EventOf(pmb), true);
        GiveEventElement(pmb, m_nEventPoolID);
    }
    m_heldEvents.clear();
    if (m_pTcpConnector != nullptr) {
        m_pTcpConnector->fini();
        m_pTcpConnector.reset();
    }
    // Cleared while the guard still holds the lock, so it cannot wipe out the id of a later owner.
    m_lockOwner = std::thread::id();
    m_pConnectionManager = nullptr;
    m_pProcessThread = nullptr;
    m_pPieceManager = nullptr;
    m_pDGServerTalk = nullptr;
    m_nEventPoolID = -1;
    m_table.Reset();
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager finalize successfully");
}

// The owner is written only after the lock is acquired, so m_lockOwner names the thread that
// really holds the table. GuiEventResponse compares it with the calling thread to choose between
// parking and posting.
void CDGTaskManager::Lock() {
    m_tableLock.acquire();
    m_lockOwner = std::this_thread::get_id();
}

// Releases the table and then posts the parked events in the order they were raised. The owner is
// cleared and the list swapped out before the release: afterwards another thread may own both, and
// its id or its events would be lost or mixed with these.
void CDGTaskManager::Unlock() {
    m_lockOwner = std::thread::id();
    std::vector<ACE_Message_Block*> held;
    held.swap(m_heldEvents);
    m_tableLock.release();
    for (ACE_Message_Block* pmb : held) {
        // Posting happens without the lock, since PutOutputEvent may wait for room. If it fails,
        // or there is no process thread, ownership stays here, so both the data and the pool
        // element are given back.
        if (m_pProcessThread == nullptr || m_pProcessThread->PutOutputEvent(pmb) == -1) {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed");
            FreeOwnedEventData(EventOf(pmb), true);
            GiveEventElement(pmb, m_nEventPoolID);
        }
    }
}

// Also finds tasks the program has deleted but that are still stopping. Completions and piece
// manager notices must use this lookup, or such a task would not get the events it needs to finish
// its stop and be freed.
CDGTask* CDGTaskManager::GetTaskForEngine(int32_t nIndex, uint32_t uiSeq) {
    return m_table.Find(nIndex, uiSeq);
}

IDGConnTask* CDGTaskManager::FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq, bool bAlsoDeleted) {
    return bAlsoDeleted ? GetTaskForEngine(nTaskID, uiTaskSeq) : GetTask(nTaskID, uiTaskSeq);
}

// The program's view of the table: a task marked free-when-stopped counts as gone, although it
// still occupies its slot. A second delete of the same handle therefore gets
// FETCHERY_NO_SUCH_TASK.
CDGTask* CDGTaskManager::GetTask(int32_t nIndex, uint32_t uiSeq) {
    CDGTask* pTask = GetTaskForEngine(nIndex, uiSeq);
    if (pTask == nullptr || pTask->IsFreeWhenStopped()) return nullptr;
    return pTask;
}

// Handles both create requests. Every path after the null check makes exactly one GuiEventResponse
// call: a refusal or a plain create answers with uiAnswer, and a successful create-and-start with
// ET_CREATE_AND_START_OK instead. The handle in the answer is the one NewTask writes into the
// request's record, so an early refusal returns the handle as it arrived.
void CDGTaskManager::CreateTask(stEventElement_t* pElement, bool bAndStart) {
    const uint32_t uiAnswer = bAndStart ? ET_CREATE_AND_START_RSP : ET_CREATE_TASK_RSP;
    stTaskInfo_t* pInfo = static_cast<stTaskInfo_t*>(pElement->pData);
    if (pInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Event in EventQueue without TaskInfo for New Task Operation");
        return;
    }
    stTaskBasicProfile_t& stBasic = pInfo->stBasicProfile;
    // The record comes from outside, so the URL is terminated before strlen and the digest read
    // it. The digest covers the text without its terminator and is the key for the lookup of an
    // existing target file below.
    stBasic.sOriginalURL[sizeof(stBasic.sOriginalURL) - 1] = '\0';
    GetSHA1Digest(stBasic.sOriginalURL, std::strlen(stBasic.sOriginalURL),
                  stBasic.ucOriginalURLKey);
    if (bAndStart) {
        KH_LOG(LOG_LEVEL_STA,
               "(PT)Process CREATE_AND_START_REQ event from ProcessQueue for task(%d,%d,%d)",
               pElement->uiID, pElement->uiSeq, pElement->uiParam);
    } else {
        KH_LOG(LOG_LEVEL_STA, "(PT)Process CREATE_TASK event from ProcessQueue for task(%d,%d,%d)",
               pElement->uiID, pElement->uiSeq, pElement->uiParam);
    }

    if (stBasic.eDownloadStatus == DG_FILE_FINISH) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)Defence Code Check, File has been finished when create task(%d,%d,%d)",
               stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        GuiEventResponse(uiAnswer, FETCHERY_ALREADY_DOWNLOADED, stBasic.nTaskID, stBasic.uiTaskSeq,
                         stBasic.uiGUITaskID, nullptr, 0);
        return;
    }
    // Only a record in the initial state is checked against files already present. A result of 0
    // means the piece manager knows a target file for this URL key, and the program gets its path
    // instead of a new task.
    if (stBasic.eDownloadStatus == DG_FILE_INIT) {
        char szPath[512];
        if (m_pPieceManager->GetTargetFileFullName(stBasic.ucOriginalURLKey, szPath,
                                                   sizeof(szPath)) == 0) {
            size_t uiLen = std::strlen(szPath);
            // The cut leaves room for the terminator: at the limit uiLen is MAX_INFO_LEN - 1 and
            // the size sent is MAX_INFO_LEN, the largest that GuiEventResponse accepts.
            if (uiLen > MAX_INFO_LEN - 1) uiLen = MAX_INFO_LEN - 1;
            char* pText = static_cast<char*>(NewEventData(uiLen + 1));
            // Running out of memory costs only the path: the answer still goes out, with null data
            // and size 0.
            if (pText != nullptr) {
                std::memcpy(pText, szPath, uiLen);
                pText[uiLen] = '\0';
            }
            GuiEventResponse(uiAnswer, FETCHERY_ALREADY_DOWNLOADED, stBasic.nTaskID,
                             stBasic.uiTaskSeq, stBasic.uiGUITaskID, pText,
                             pText ? static_cast<uint32_t>(uiLen + 1) : 0);
            // One answer per request: the program drops its task on this one,
            // so a task created now would be orphaned.
            return;
        }
    }

    // The table lock is held only around table changes, never while an answer
    // waits for room on the output queue: a getter on the program's thread
    // would otherwise wait for the program itself.
    int nResult = WithTable([&] { return NewTask(pInfo); });
    if (!bAndStart || nResult != 0) {
        GuiEventResponse(uiAnswer, nResult, stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID,
                         nullptr, 0);
        return;
    }
    // Start and the clean-up after a failed start share one hold of the lock, so no other thread
    // finds a task whose start failed. Any non-zero result counts as failure, including a stop
    // code from a task that stopped at once, such as 304 when the file is already complete.
    int nStart = WithTable([&] {
        int n = StartTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        if (n != 0) DeleteTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return n;
    });
    // stBasic refers to the request's record, not to the task's copy, so it is still valid here
    // although DeleteTask may have freed the task.
    if (nStart != 0) {
        GuiEventResponse(uiAnswer, nStart, stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID,
                         nullptr, 0);
        return;
    }
    GuiEventResponse(ET_CREATE_AND_START_OK, 0, stBasic.nTaskID, stBasic.uiTaskSeq,
                     stBasic.uiGUITaskID, nullptr, 0);
}

// Builds a task and puts it in the table only after its init succeeded, so a failure needs no
// table clean-up. The caller must hold the table lock from NextHandle to Add, otherwise two
// creations could be given the same handle.
int CDGTaskManager::NewTask(stTaskInfo_t* pTaskInfo) {
    stTaskBasicProfile_t& stBasic = pTaskInfo->stBasicProfile;
    int32_t nIndex = 0;
    uint32_t uiSeq = 0;
    if (!m_table.NextHandle(&nIndex, &uiSeq)) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for full tasks, GuiTaskID: %u",
               stBasic.uiGUITaskID);
        return FETCHERY_TASK_TABLE_FULL;
    }
    CDGTask* pTask = new (std::nothrow) CDGTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for memory full! GuiTaskID: %u",
               stBasic.uiGUITaskID);
        return FETCHERY_FAIL;
    }
    // The handle has to be in the record before init, because the task copies the record there and
    // later reports its id and sequence from that copy.
    stBasic.nTaskID = nIndex;
    stBasic.uiTaskSeq = uiSeq;
    stTaskParts_t stParts;
    stParts.pPieceManager = m_pPieceManager;
    stParts.pDGServerTalk = m_pDGServerTalk;
    stParts.pConnectionManager = m_pConnectionManager;
    stParts.pTaskManager = this;
    stParts.nLastModePieceCopies = m_nLastModePieceCopies;
    stParts.nLastModeMaxConns = m_nLastModeMaxConns;
    stParts.uiMinFileSizeReport = m_uiMinFileSizeReport;
    stParts.uiMaxURLLengthReport = m_uiMaxURLLengthReport;
    int nRet = pTask->init(pTaskInfo, stParts);
    if (nRet != 0) {
        // A failed init may have got as far as preparing the target file, so fini runs before the
        // delete to release it.
        pTask->fini();
        delete pTask;
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for init failed! GuiTaskID: %u",
               stBasic.uiGUITaskID);
        return nRet;
    }
    m_table.Add(pTask);
    return 0;
}

// Frees the task now if no subtask is left, otherwise stops it and leaves it in its slot. In the
// second case HandleTaskStop calls this again when the stop code arrives. The result is that of
// the first fini, and the caller must not use pTask afterwards, since it may be gone.
int CDGTaskManager::ReleaseTask(CDGTask* pTask) {
    // Saved up front because the slot is emptied after the task has been deleted.
    const int32_t nIndex = pTask->GetTaskID();
    int nRet = pTask->fini();
    if (nRet != 0) {
        // Subtasks still run: their connections and completions may still name
        // this task. Stop it; free it now only when that ended it at once,
        // else when it reports its stop.
        pTask->SetFreeWhenStopped();
        // StopAll returns the reason, here 302, once no subtask is left, and 0 while one is still
        // stopping. The second fini is tried only in the first case; if either check says the task
        // is still busy, it stays in the table.
        if (pTask->StopAll(CDGTask::STOP_REQUESTED) == 0 || pTask->fini() != 0) {
            KH_LOG(LOG_LEVEL_STA, "(TM)Task(%d,%u) deleted, freed once its subtasks have stopped",
                   nIndex, pTask->GetTaskSeq());
            return nRet;
        }
    }
    delete pTask;
    m_table.Remove(nIndex);
    return nRet;
}

int CDGTaskManager::DeleteTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Delete task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return ReleaseTask(pTask);
}

int CDGTaskManager::StartTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Start task(%d,%d,%d) by GUI failed for invalid taskID", nIndex,
               uiSeq, uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return pTask->Start();
}

// A result of 0 means the stop finishes later and HandleTaskStop will report it, and delete the
// task if asked to. With any other result, 306 for a task not running or a stop code, no later
// stop is awaited, so a requested delete is done here.
int CDGTaskManager::StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             int32_t bDeleteAfterStop) {
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Stop task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    // Set before Stop, so the flag is in place whenever the stop code arrives. Each call
    // overwrites it: a later plain stop cancels an earlier request to delete, and only the value 1
    // asks for one.
    pTask->SetDeleteAfterStop(bDeleteAfterStop == 1);
    int nRet = pTask->Stop();
    if (nRet != 0 && bDeleteAfterStop == 1) ReleaseTask(pTask);
    return nRet;
}

int CDGTaskManager::UpdateTask(const stTaskInfo_t* pTaskInfo) {
    const stTaskBasicProfile_t& stBasic = pTaskInfo->stBasicProfile;
    if (GetTask(stBasic.nTaskID, stBasic.uiTaskSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Update task(%d,%d,%d) failed for invalid TaskID",
               stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return 0;
}

// Shared body of the profile getters: pPart selects which member of the task's record is copied to
// the caller's buffer. The lookup goes through GetTask, so a deleted task that is still stopping
// is reported as missing. The caller gets a copy and never a pointer into a task that another
// thread could free.
template <typename T>
int CDGTaskManager::CopyFromTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                 T stTaskInfo_t::*pPart, T* pDest, const char* szMissing) {
    return decltype(m_table)::CopyRecordPart(
        m_tableLock, [this](int32_t n, uint32_t s) { return GetTask(n, s); }, nIndex, uiSeq,
        uiGUITaskID, pPart, pDest, szMissing, FETCHERY_NO_SUCH_TASK);
}

int CDGTaskManager::GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskBasicProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stBasicProfile, pDest,
                        "(TM)Get task(%d,%d,%d) basic profile failed for invalid TaskID");
}

int CDGTaskManager::GetURLSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stURLSubtaskProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stURLSubtaskProfile, pDest,
                        "(TM)Get task(%d,%d,%d) URL subtask profile failed for invalid TaskID");
}

int CDGTaskManager::GetTRNSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stTRNSubtaskProfile_t* pDest) {
    return CopyFromTask(
        nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stTRNSubtaskProfile, pDest,
        "(TM)Get task(%d,%d,%d) TRN subtask profile failed for invalid TaskID!, TaskID:%d");
}

int CDGTaskManager::GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskProgressInfo_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stProgressInfo, pDest,
                        "(TM)Get task(%d,%d,%d) progress info failed for invalid TaskID");
}

int CDGTaskManager::GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                     stProxyProfile_t* pDest) {
    return CopyFromTask(nIndex, uiSeq, uiGUITaskID, &stTaskInfo_t::stProxyProfile, pDest,
                        "(TM)Get task(%d,%d,%d) proxy info failed for invalid TaskID");
}

// The type takes effect when the task's fini runs, where 2 removes the files, so it has to be set
// before the task is deleted. An unknown handle gives FETCHERY_TASK_STATE here, not
// FETCHERY_NO_SUCH_TASK as in the other calls.
int CDGTaskManager::SetTaskDeleteType(int32_t nIndex, uint32_t uiSeq, uint32_t /*uiGUITaskID*/,
                                      int32_t nDeleteType) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) return FETCHERY_TASK_STATE;
    pTask->SetDeleteType(nDeleteType);
    return 0;
}

// Takes ownership of pInfo in every case: it is attached to the event, or freed when the size is
// over the limit, the pool has no element or the queue refuses. In those failure cases the program
// gets no answer, only the log tells. The caller must allocate pInfo as event data and not touch
// it afterwards.
void CDGTaskManager::GuiEventResponse(uint32_t uiEventCode, int32_t nResult, int32_t nIndex,
                                      uint32_t uiSeq, uint32_t uiGUITaskID, void* pInfo,
                                      uint32_t uiInfoSize) {
    if (uiInfoSize > MAX_INFO_LEN) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, v_uiInfoSize %d more then MAX_INFO_LEN in "
               "CDGTaskManager::GuiEventResponse. task(%d,%d,%d), EventCode: %d",
               uiInfoSize, nIndex, uiSeq, uiGUITaskID, uiEventCode);
        FreeEventData(pInfo);
        return;
    }
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEventElement(m_nEventPoolID, &pmb);
    if (nTake != EVENT_TAKEN) {
        if (nTake == EVENT_POOL_FULL) {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is full");
        } else {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is override");
        }
        FreeEventData(pInfo);
        return;
    }
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = uiEventCode;
    pElement->uiID = static_cast<uint32_t>(nIndex);
    pElement->uiSeq = uiSeq;
    pElement->uiParam = uiGUITaskID;
    pElement->nValue = nResult;
    pElement->pData = pInfo;
    pElement->uiDataLen = pInfo ? uiInfoSize : 0;
    // True only if this very thread holds the table through Lock. The list is then protected by
    // that lock, and Unlock posts the event. A thread that finds another id, or none, posts
    // directly.
    if (m_lockOwner.load() == std::this_thread::get_id()) {
        m_heldEvents.push_back(pmb);
        return;
    }
    if (m_pProcessThread == nullptr || m_pProcessThread->PutOutputEvent(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed");
        FreeEventData(pInfo);
        GiveEventElement(pmb, m_nEventPoolID);
    }
}

// Called with the table lock held whenever a handler returns a stop code. A task the program
// already deleted is freed silently, one marked delete-after-stop is reported and freed, and any
// other is reported and stays in the table for a later start. Callers must not use pTask after
// this call.
void CDGTaskManager::HandleTaskStop(CDGTask* pTask, int32_t nStopCode) {
    // Comes first because the release below may free the task, and the unfinished download has to
    // be dropped while the task still exists.
    pTask->DropUnresumableDownload(nStopCode);
    if (pTask->IsFreeWhenStopped()) {
        // Deleted by the program already; its delete was answered then.
        ReleaseTask(pTask);
        return;
    }
    if (!pTask->IsDeleteAfterStop()) {
        GuiEventResponse(ET_STOP_TASK_RSP, nStopCode, pTask->GetTaskID(), pTask->GetTaskSeq(),
                         pTask->GetGUITaskID(), nullptr, 0);
        return;
    }
    GuiEventResponse(ET_STOP_AND_DELETE_RSP, nStopCode, pTask->GetTaskID(), pTask->GetTaskSeq(),
                     pTask->GetGUITaskID(), nullptr, 0);
    // Released after the response, whose arguments are read from the task.
    ReleaseTask(pTask);
}

// Gives each task its one-second tick. The heartbeat event is posted before any lock is taken, and
// only when the configured value is exactly 1.
void CDGTaskManager::ProcessTimeUp(stEventElement_t* pElement) {
    if (m_nHeartBeatInternal == 1) GuiEventResponse(ET_TIMER_NOTIFY, 0, 0, 0, 0, nullptr, 0);
    for (int i = 1; i <= MAX_TASK_NUM; ++i) {
        // The guard lives for one slot, so events raised by one task are posted and waiting
        // getters can get in before the next task is handled.
        CTableGuard guard(*this);
        CDGTask* pTask = m_table.At(i);
        if (pTask != nullptr) {
            int nRet = pTask->ProcessTimerEvent(pElement);
            if (nRet != 0) {
                // The task may be freed by this call, which is why the progress update belongs to
                // the other branch only.
                HandleTaskStop(pTask, nRet);
            } else {
                // The profile is computed from the ring slots, so it has to be updated before the
                // current slot is cleared for the next second.
                pTask->UpdateProgress();
                pTask->ClearCurrentRingSlot();
            }
        }
    }
}

// Socket completions name a connection, not a task, so the owner is looked up through the
// connection manager. Ids outside 1 to MAX_CONN_NUM are refused before the lookup. Null means the
// completion has no task to go to and the caller drops it.
CDGTask* CDGTaskManager::GetTaskByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq) {
    if (nConnID < 1 || nConnID > CDGConnectionManager::MAX_CONN_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Defence Code Check, Invalide Conn(%d,%d) in GetTaskByConnectionInfo", nConnID,
               uiConnSeq);
        return nullptr;
    }
    stConnParent_t stParent{};
    if (m_pConnectionManager == nullptr ||
        m_pConnectionManager->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG, "(TM)GetConnectionParentInfo failed, Conn(%d,%d) is free", nConnID,
               uiConnSeq);
        return nullptr;
    }
    // The engine lookup is used so that completions still reach a deleted task whose connections
    // are winding down.
    return GetTaskForEngine(stParent.nTaskID, stParent.uiTaskSeq);
}

// Common path of the three completion events. Here uiID and uiSeq are the connection's handle,
// uiParam the bytes planned and nValue the bytes transferred. Any code other than ET_CONNECT and
// ET_MESSAGESEND is treated as a receive.
void CDGTaskManager::ProcessSocketEvent(stEventElement_t* pElement) {
    KH_LOG(LOG_LEVEL_MSG, "(TM)%s=%d,%s=%d,%s=%d,%s=%d,%s=%d,%s=%d,%s=%d", "EventCode",
           pElement->uiEventCode, "CNID", pElement->uiID, "CNSeq", pElement->uiSeq, "BytesPlan",
           pElement->uiParam, "BytesTransfer", pElement->nValue, "Success", pElement->bSuccess,
           "ErrorNo", SocketEventErrorNo(pElement));
    CTableGuard guard(*this);
    CDGTask* pTask = GetTaskByConnectionInfo(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pTask != nullptr) {
        int nRet;
        if (pElement->uiEventCode == ET_CONNECT) {
            nRet = pTask->ProcessConnectEvent(pElement);
        } else if (pElement->uiEventCode == ET_MESSAGESEND) {
            nRet = pTask->ProcessSendEvent(pElement);
        } else {
            nRet = pTask->ProcessRecvEvent(pElement);
        }
        if (nRet != 0) HandleTaskStop(pTask, nRet);
    }
}

void CDGTaskManager::ProcessConnectEvent(stEventElement_t* pElement) {
    ProcessSocketEvent(pElement);
}

void CDGTaskManager::ProcessSendEvent(stEventElement_t* pElement) {
    ProcessSocketEvent(pElement);
}

void CDGTaskManager::ProcessRecvEvent(stEventElement_t* pElement) {
    ProcessSocketEvent(pElement);
}

// Uses the engine lookup because a stop can be waiting for exactly this event; a deleted task
// would otherwise have to wait for its tick limit.
void CDGTaskManager::NotifyFileFinish(stEventElement_t* pElement) {
    CTableGuard guard(*this);
    CDGTask* pTask = GetTaskForEngine(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Get task(%d,%d) info failed for invalid TaskID when NotifyFileFinish",
               pElement->uiID, pElement->uiSeq);
    } else {
        int nRet = pTask->FileFinish();
        if (nRet != 0) HandleTaskStop(pTask, nRet);
    }
}

// The event's URL text belongs to this method, which frees it whether or not the task was found.
void CDGTaskManager::NotifyBlockInvalid(stEventElement_t* pElement) {
    {
        // The inner scope ends the lock before the text is freed, so BlockInvalid can read it
        // throughout and parked events go out first.
        CTableGuard guard(*this);
        CDGTask* pTask = GetTaskForEngine(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
        if (pTask == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(TM)Get task(%d,%d) info failed for invalid TaskID when NotifyBlockInvalid",
                   pElement->uiID, pElement->uiSeq);
        } else {
            char* szURL = static_cast<char*>(pElement->pData);
            // Overwrites the last byte so the text is terminated: with uiDataLen 20, index 19
            // becomes the terminator. Null or zero-length data is left alone, as there is no last
            // byte to write.
            if (szURL != nullptr && pElement->uiDataLen > 0) szURL[pElement->uiDataLen - 1] = '\0';
            int nRet = pTask->BlockInvalid(szURL);
            if (nRet != 0) HandleTaskStop(pTask, nRet);
        }
    }
    FreeEventData(pElement->pData);
    // Nulled so that whoever recycles the element does not find a pointer to freed data.
    pElement->pData = nullptr;
}

void CDGTaskManager::NotifyCancelPiece(stEventElement_t* pElement) {
    CTableGuard guard(*this);
    CDGTask* pTask = GetTaskForEngine(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d) Notify cancel piece come", pElement->uiID,
               pElement->uiSeq);
    } else {
        int nRet = pTask->CancelPiece();
        if (nRet != 0) HandleTaskStop(pTask, nRet);
    }
}

// Unlike completions, server answers are looked up with GetTask: a deleted task needs no download
// information, so its answer is dropped. The answer record stays the caller's, and a null one is
// ignored.
void CDGTaskManager::GetDownloadInfoRsp(int32_t nIndex, uint32_t uiSeq,
                                        CDGGetDownloadInfoRsp* pRsp) {
    if (pRsp == nullptr) return;
    KH_LOG(LOG_LEVEL_MSG, "(TM)%s:%s=%d,%s=%u,%s=%d,%s=%u,%s=%d,%s=%d,%s=%d", "GetDownloadInfoRsp",
           "TaskID", nIndex, "TaskSeq", uiSeq, "ErrorCode", pRsp->ErrorCode, "DGRID", pRsp->DGRID,
           "FileSizeB", pRsp->DGResourceInfo.FileSizeB, "PeersCount", pRsp->PeersCount,
           "PeerGroupID", pRsp->PeerGroupID);
    CTableGuard guard(*this);
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask != nullptr) {
        int nRet = pTask->ProcessGetDownloadInfoRsp(pRsp);
        if (nRet != 0) HandleTaskStop(pTask, nRet);
    }
}

// Logs at most five URLs in masked form, then passes the whole answer to the task with its URLs
// unchanged.
void CDGTaskManager::QueryURLsRsp(int32_t nIndex, uint32_t uiSeq, CDGQueryURLsRsp* pRsp) {
    if (pRsp == nullptr) return;
    // Mirror URLs may carry a password: never logged in the clear.
    std::string strURL[5];
    // These pointers refer into strURL, which therefore has to outlive the log call.
    const char* szURL[5];
    for (uint32_t i = 0; i < 5; ++i) {
        // The count is checked before GetItem, so a short list is padded with empty text: with 2
        // URLs, entries 2 to 4 are empty.
        const CDGURLInfo* pItem = i < pRsp->URLList.GetCount() ? pRsp->URLList.GetItem(i) : nullptr;
        strURL[i] = pItem != nullptr ? UrlForLog(pItem->URL) : std::string();
        szURL[i] = strURL[i].c_str();
    }
    KH_LOG(LOG_LEVEL_MSG, "(TM)%s:%s=%d,%s=%u,%s=%d,%s=%d,%s=%d,%s=%s,%s=%s,%s=%s,%s=%s,%s=%s",
           "QueryURLs", "TaskID", nIndex, "TaskSeq", uiSeq, "ErrorCode", pRsp->ErrorCode,
           "URLsCount", pRsp->URLsCount, "URLGroupId", pRsp->URLGroupId, "URLList0", szURL[0],
           "URLList1", szURL[1], "URLList2", szURL[2], "URLList3", szURL[3], "URLList4", szURL[4]);
    CTableGuard guard(*this);
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask != nullptr) {
        int nRet = pTask->ProcessQueryURLsRsp(pRsp);
        if (nRet != 0) HandleTaskStop(pTask, nRet);
    }
}
