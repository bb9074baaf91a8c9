/*
 * Keeps a table of task pointers beside an array of sequence numbers, and passes events towards
 * the program. Calls that name a task check the handle through GetTask, which takes no lock
 * itself; the getters and the notifications take m_tableLock around it. GuiEventResponse is the
 * way out: it wraps a result in a pool element and puts it on the process thread's output queue.
 * init has to run first, since it supplies the pool and the process thread.
 */
#include "CDGTaskManager.h"

#include "CDGProcessThread.h"
#include "CFetcheryProvider.h"
#include "api_source/engine_utility_api/CLogger.h"

CDGTaskManager::CDGTaskManager() = default;

CDGTaskManager::~CDGTaskManager() = default;

int CDGTaskManager::init(const stServiceProviderCfg_t& stCfg) {
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    if (pProvider == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Defence code check, m_pInstance is null when TaskManager init");
        return -1;
    }
    m_nEventPoolID = pProvider->GetEventPoolID();
    m_pConnectionManager = pProvider->GetConnectionManager();
    m_pProcessThread = pProvider->GetProcessThread();
    // Index 0 is reserved to mean a full table, so real slots start at 1.
    m_nNextFreeIndex = 1;
    m_uiNextTaskSeq = 1;
    m_nTaskCount = 0;
    m_nHeartBeatInternal = stCfg.HeartBeatInternal;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager initialize successfully");
    return 0;
}

void CDGTaskManager::fini() {
    // No task object can be in the table before task handling is added.
    for (int i = 0; i <= MAX_TASK_NUM; ++i) {
        m_pTask[i] = nullptr;
        m_uiTaskSeq[i] = 0;
    }
    // These objects are borrowed from the provider, so the pointers are cleared and nothing is
    // deleted.
    m_pConnectionManager = nullptr;
    m_pProcessThread = nullptr;
    m_nEventPoolID = -1;
    m_nNextFreeIndex = 1;
    m_uiNextTaskSeq = 1;
    m_nTaskCount = 0;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager finalize successfully");
}

// Index and sequence number must both match, so a handle kept after its slot was reused is
// refused. With slot 5 holding sequence 9, the handle (5, 7) gives null and (5, 9) gives the task.
// The range test comes first because it guards both array reads.
CDGTask* CDGTaskManager::GetTask(int32_t nIndex, uint32_t uiSeq) {
    if (nIndex < 1 || nIndex > MAX_TASK_NUM) return nullptr;
    if (m_pTask[nIndex] == nullptr || m_uiTaskSeq[nIndex] != uiSeq) return nullptr;
    return m_pTask[nIndex];
}

// Searches from the slot after the current one to the end, then once more from 1, and leaves the
// result in m_nNextFreeIndex, or 0 when no slot is empty. From index 300 the first pass starts at
// 301 and does nothing, so the second finds the slot. From 0, the full mark, the first pass
// already covers slots 1 to 300. A new task must be in m_pTask before the call, or its slot still
// counts as free.
void CDGTaskManager::FindNextFreeIndex() {
    const bool bWasFull = m_nNextFreeIndex == 0;
    int nFrom = m_nNextFreeIndex + 1;
    for (int nPass = 0; nPass < 2; ++nPass) {
        for (int i = nFrom; i <= MAX_TASK_NUM; ++i) {
            if (m_pTask[i] == nullptr) {
                m_nNextFreeIndex = i;
                if (!bWasFull) ++m_uiNextTaskSeq;
                return;
            }
        }
        nFrom = 1;
    }
    m_nNextFreeIndex = 0;
}

int CDGTaskManager::NewTask(stTaskInfo_t* pTaskInfo) {
    // FindNextFreeIndex leaves 0 when it finds no empty slot, so the table is not searched again
    // here.
    if (m_nNextFreeIndex == 0) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for full tasks, GuiTaskID: %u",
               pTaskInfo->stBasicProfile.uiGUITaskID);
        return FETCHERY_TASK_TABLE_FULL;
    }
    // Task objects are made here once download tasks exist; until then no task
    // can be created.
    return FETCHERY_FAIL;
}

int CDGTaskManager::DeleteTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    // The handle is checked first, so a stale one gets its own result code instead of the general
    // failure.
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Delete task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return FETCHERY_FAIL;
}

int CDGTaskManager::StartTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID) {
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Start task(%d,%d,%d) by GUI failed for invalid taskID", nIndex,
               uiSeq, uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return FETCHERY_FAIL;
}

int CDGTaskManager::StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             int32_t /*bDeleteAfterStop*/) {
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Stop task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return FETCHERY_FAIL;
}

int CDGTaskManager::UpdateTask(const stTaskInfo_t* pTaskInfo) {
    const stTaskBasicProfile_t& stBasic = pTaskInfo->stBasicProfile;
    // The handle comes from inside the record, so pTaskInfo must not be null.
    if (GetTask(stBasic.nTaskID, stBasic.uiTaskSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Update task(%d,%d,%d) failed for invalid TaskID",
               stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
    return 0;
}

int CDGTaskManager::GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskBasicProfile_t* /*pDest*/) {
    // GetTask does not lock, and this call comes from the program's thread. The mutex is not
    // recursive, so a caller already inside Lock() would block itself.
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) basic profile failed for invalid TaskID",
               nIndex, uiSeq, uiGUITaskID);
    }
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetURLSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stURLSubtaskProfile_t* /*pDest*/) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Get task(%d,%d,%d) URL subtask profile failed for invalid TaskID", nIndex,
               uiSeq, uiGUITaskID);
    }
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTRNSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stTRNSubtaskProfile_t* /*pDest*/) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Get task(%d,%d,%d) TRN subtask profile failed for invalid TaskID!, TaskID:%d",
               nIndex, uiSeq, uiGUITaskID, nIndex);
    }
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskProgressInfo_t* /*pDest*/) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) progress info failed for invalid TaskID",
               nIndex, uiSeq, uiGUITaskID);
    }
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                     stProxyProfile_t* /*pDest*/) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) proxy info failed for invalid TaskID", nIndex,
               uiSeq, uiGUITaskID);
    }
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::SetTaskDeleteType(int32_t nIndex, uint32_t uiSeq, uint32_t /*uiGUITaskID*/,
                                      int32_t /*nDeleteType*/) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    if (GetTask(nIndex, uiSeq) == nullptr) return FETCHERY_TASK_STATE;
    return 0;
}

// Ends with the event queued and pInfo attached, or with pInfo freed; either way the caller must
// not touch it afterwards. No result is returned, so a failure shows only in the log.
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
    // The length follows the pointer: a null pInfo with a nonzero size is sent as length 0.
    pElement->uiDataLen = pInfo ? uiInfoSize : 0;
    // An element that failed to queue is cleaned up in two steps, as GiveEventElement returns the
    // block and leaves pData alone.
    if (m_pProcessThread == nullptr || m_pProcessThread->PutOutputEvent(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed");
        FreeEventData(pInfo);
        GiveEventElement(pmb, m_nEventPoolID);
    }
}

void CDGTaskManager::ProcessTimeUp(stEventElement_t* /*pElement*/) {
    // Only the exact value 1 turns the heartbeat on. It concerns no task, so the handle goes out
    // as zeros.
    if (m_nHeartBeatInternal == 1) GuiEventResponse(ET_TIMER_NOTIFY, 0, 0, 0, 0, nullptr, 0);
    // The per-task pass joins here with the task objects.
}

void CDGTaskManager::ProcessConnectEvent(stEventElement_t* /*pElement*/) {
    // Connections belong to tasks; with no task the completion is dropped.
}

void CDGTaskManager::ProcessSendEvent(stEventElement_t* /*pElement*/) {}

void CDGTaskManager::ProcessRecvEvent(stEventElement_t* /*pElement*/) {}

void CDGTaskManager::NotifyFileFinish(stEventElement_t* pElement) {
    Lock();
    // uiID is unsigned in the element, and the cast restores a signed index: 0xFFFFFFFF becomes
    // -1, which GetTask refuses by its range test.
    CDGTask* pTask = GetTask(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    Unlock();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Get task(%d,%d) info failed for invalid TaskID when NotifyFileFinish",
               pElement->uiID, pElement->uiSeq);
    }
}

void CDGTaskManager::NotifyBlockInvalid(stEventElement_t* pElement) {
    Lock();
    CDGTask* pTask = GetTask(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    // Past this point the pointer is only compared with null; reading the task itself would need
    // the lock held.
    Unlock();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Get task(%d,%d) info failed for invalid TaskID when NotifyBlockInvalid",
               pElement->uiID, pElement->uiSeq);
    }
    // Freed for known and unknown tasks alike. The pointer must be cleared as well, because
    // FreeOwnedEventData counts ET_BLOCK_INVALID data as owned and would free it a second time.
    FreeEventData(pElement->pData);
    pElement->pData = nullptr;
}

void CDGTaskManager::NotifyCancelPiece(stEventElement_t* pElement) {
    Lock();
    CDGTask* pTask = GetTask(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    Unlock();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d) Notify cancel piece come", pElement->uiID,
               pElement->uiSeq);
    }
}
