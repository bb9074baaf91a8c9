#include "CDGTaskManager.h"

#include <cstring>
#include <new>
#include <string>

#include <ace/Guard_T.h>

#include "CDGConnector.h"
#include "DGSocketEvent.h"
#include "CDGConnectionManager.h"
#include "CDGLogicConnection.h"
#include "IDGEventLoop.h"
#include "CDGTask.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

CDGTaskManager::CDGTaskManager() = default;

CDGTaskManager::~CDGTaskManager() {
    for (CDGTask*& pTask : m_pTask) {
        delete pTask;
        pTask = nullptr;
    }
}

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
    int nRet = -1;
    if (stParts.pService != nullptr && m_pProcessThread != nullptr)
        nRet = m_pTcpConnector->init(*stParts.pService, m_nEventPoolID,
                                     m_pProcessThread->GetEventQueue(), m_pProcessThread);
    if (nRet != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)TaskManager Initialize Tcp Connector failed");
        m_pTcpConnector.reset();
        return nRet;
    }
    m_nNextFreeIndex = 1;
    m_uiNextTaskSeq = 1;
    m_nTaskCount = 0;
    m_nHeartBeatInternal = stCfg.HeartBeatInternal;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager initialize successfully");
    return 0;
}

void CDGTaskManager::fini() {
    // Not CTableGuard: the held events are freed here, not delivered.
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    m_lockOwner = std::this_thread::get_id();
    for (int i = 0; i <= MAX_TASK_NUM; ++i) {
        CDGTask* pTask = m_pTask[i];
        if (pTask == nullptr) continue;
        // The process thread has ended: nothing can reach a task any more, so
        // subtasks still held are dropped with it.
        pTask->fini();
        delete pTask;
        m_pTask[i] = nullptr;
    }
    // Events held back have nowhere to go once the service is down.
    for (ACE_Message_Block* pmb : m_heldEvents) {
        FreeOwnedEventData(EventOf(pmb), true);
        GiveEventElement(pmb, m_nEventPoolID);
    }
    m_heldEvents.clear();
    if (m_pTcpConnector != nullptr) {
        m_pTcpConnector->fini();
        m_pTcpConnector.reset();
    }
    m_lockOwner = std::thread::id();
    m_pConnectionManager = nullptr;
    m_pProcessThread = nullptr;
    m_pPieceManager = nullptr;
    m_pDGServerTalk = nullptr;
    m_nEventPoolID = -1;
    m_nNextFreeIndex = 1;
    m_uiNextTaskSeq = 1;
    m_nTaskCount = 0;
    KH_LOG(LOG_LEVEL_STA, "(TM)TaskManager finalize successfully");
}

void CDGTaskManager::Lock() {
    m_tableLock.acquire();
    m_lockOwner = std::this_thread::get_id();
}

void CDGTaskManager::Unlock() {
    m_lockOwner = std::thread::id();
    std::vector<ACE_Message_Block*> held;
    held.swap(m_heldEvents);
    m_tableLock.release();
    for (ACE_Message_Block* pmb : held) {
        if (m_pProcessThread == nullptr || m_pProcessThread->PutOutputEvent(pmb) == -1) {
            KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed");
            FreeOwnedEventData(EventOf(pmb), true);
            GiveEventElement(pmb, m_nEventPoolID);
        }
    }
}

CDGTask* CDGTaskManager::GetTaskForEngine(int32_t nIndex, uint32_t uiSeq) {
    if (nIndex < 1 || nIndex > MAX_TASK_NUM) return nullptr;
    CDGTask* pTask = m_pTask[nIndex];
    if (pTask == nullptr || pTask->GetTaskSeq() != uiSeq) return nullptr;
    return pTask;
}

IDGConnTask* CDGTaskManager::FindConnTask(int32_t nTaskID, uint32_t uiTaskSeq, bool bAlsoDeleted) {
    return bAlsoDeleted ? GetTaskForEngine(nTaskID, uiTaskSeq) : GetTask(nTaskID, uiTaskSeq);
}

CDGTask* CDGTaskManager::GetTask(int32_t nIndex, uint32_t uiSeq) {
    CDGTask* pTask = GetTaskForEngine(nIndex, uiSeq);
    if (pTask == nullptr || pTask->IsFreeWhenStopped()) return nullptr;
    return pTask;
}

void CDGTaskManager::FindNextFreeIndex() {
    // The sequence number moves on with every creation (NewTask), so a search
    // never changes it.
    int nFrom = m_nNextFreeIndex + 1;
    for (int nPass = 0; nPass < 2; ++nPass) {
        for (int i = nFrom; i <= MAX_TASK_NUM; ++i) {
            if (m_pTask[i] == nullptr) {
                m_nNextFreeIndex = i;
                return;
            }
        }
        nFrom = 1;
    }
    m_nNextFreeIndex = 0;
}

int CDGTaskManager::NewTask(stTaskInfo_t* pTaskInfo) {
    stTaskBasicProfile_t& stBasic = pTaskInfo->stBasicProfile;
    if (m_nNextFreeIndex == 0) {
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
    stBasic.nTaskID = m_nNextFreeIndex;
    stBasic.uiTaskSeq = m_uiNextTaskSeq;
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
        pTask->fini();
        delete pTask;
        KH_LOG(LOG_LEVEL_ERR, "(TM)New task failed for init failed! GuiTaskID: %u",
               stBasic.uiGUITaskID);
        return nRet;
    }
    m_pTask[m_nNextFreeIndex] = pTask;
    ++m_nTaskCount;
    // Every creation takes a new sequence number, so that a handle never
    // comes back, not even for a slot reused right after the table was full.
    if (++m_uiNextTaskSeq == 0) m_uiNextTaskSeq = 1;
    FindNextFreeIndex();
    return 0;
}

void CDGTaskManager::FreeSlot(int32_t nIndex) {
    m_pTask[nIndex] = nullptr;
    --m_nTaskCount;
    if (m_nNextFreeIndex == 0) FindNextFreeIndex();
}

int CDGTaskManager::ReleaseTask(CDGTask* pTask) {
    const int32_t nIndex = pTask->GetTaskID();
    int nRet = pTask->fini();
    if (nRet != 0) {
        // Subtasks still run: their connections and completions may still name
        // this task. Stop it; free it now only when that ended it at once,
        // else when it reports its stop.
        pTask->SetFreeWhenStopped();
        if (pTask->StopAll(CDGTask::STOP_REQUESTED) == 0 || pTask->fini() != 0) {
            KH_LOG(LOG_LEVEL_STA, "(TM)Task(%d,%u) deleted, freed once its subtasks have stopped",
                   nIndex, pTask->GetTaskSeq());
            return nRet;
        }
    }
    delete pTask;
    FreeSlot(nIndex);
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

int CDGTaskManager::StopTask(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                             int32_t bDeleteAfterStop) {
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Stop task(%d,%d,%d) failed for invalid TaskID", nIndex, uiSeq,
               uiGUITaskID);
        return FETCHERY_NO_SUCH_TASK;
    }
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

template <typename T>
bool CDGTaskManager::CopyFromTask(int32_t nIndex, uint32_t uiSeq, T stTaskInfo_t::*pPart,
                                  T* pDest) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) return false;
    std::memcpy(pDest, &(pTask->GetTaskInfo().*pPart), sizeof(T));
    return true;
}

int CDGTaskManager::GetTaskBasicProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskBasicProfile_t* pDest) {
    if (CopyFromTask(nIndex, uiSeq, &stTaskInfo_t::stBasicProfile, pDest)) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) basic profile failed for invalid TaskID", nIndex,
           uiSeq, uiGUITaskID);
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetURLSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stURLSubtaskProfile_t* pDest) {
    if (CopyFromTask(nIndex, uiSeq, &stTaskInfo_t::stURLSubtaskProfile, pDest)) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) URL subtask profile failed for invalid TaskID",
           nIndex, uiSeq, uiGUITaskID);
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTRNSubtaskProfile(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                         stTRNSubtaskProfile_t* pDest) {
    if (CopyFromTask(nIndex, uiSeq, &stTaskInfo_t::stTRNSubtaskProfile, pDest)) return 0;
    KH_LOG(LOG_LEVEL_ERR,
           "(TM)Get task(%d,%d,%d) TRN subtask profile failed for invalid TaskID!, TaskID:%d",
           nIndex, uiSeq, uiGUITaskID, nIndex);
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTaskProgressInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                        stTaskProgressInfo_t* pDest) {
    if (CopyFromTask(nIndex, uiSeq, &stTaskInfo_t::stProgressInfo, pDest)) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) progress info failed for invalid TaskID", nIndex,
           uiSeq, uiGUITaskID);
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::GetTaskProxyInfo(int32_t nIndex, uint32_t uiSeq, uint32_t uiGUITaskID,
                                     stProxyProfile_t* pDest) {
    if (CopyFromTask(nIndex, uiSeq, &stTaskInfo_t::stProxyProfile, pDest)) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(TM)Get task(%d,%d,%d) proxy info failed for invalid TaskID", nIndex,
           uiSeq, uiGUITaskID);
    return FETCHERY_NO_SUCH_TASK;
}

int CDGTaskManager::SetTaskDeleteType(int32_t nIndex, uint32_t uiSeq, uint32_t /*uiGUITaskID*/,
                                      int32_t nDeleteType) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_tableLock);
    CDGTask* pTask = GetTask(nIndex, uiSeq);
    if (pTask == nullptr) return FETCHERY_TASK_STATE;
    pTask->SetDeleteType(nDeleteType);
    return 0;
}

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

void CDGTaskManager::HandleTaskStop(CDGTask* pTask, int32_t nStopCode) {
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
    ReleaseTask(pTask);
}

void CDGTaskManager::ProcessTimeUp(stEventElement_t* pElement) {
    if (m_nHeartBeatInternal == 1) GuiEventResponse(ET_TIMER_NOTIFY, 0, 0, 0, 0, nullptr, 0);
    for (int i = 1; i <= MAX_TASK_NUM; ++i) {
        CTableGuard guard(*this);
        CDGTask* pTask = m_pTask[i];
        if (pTask != nullptr) {
            int nRet = pTask->ProcessTimerEvent(pElement);
            if (nRet != 0) {
                HandleTaskStop(pTask, nRet);
            } else {
                pTask->UpdateProgress();
                pTask->ClearCurrentRingSlot();
            }
        }
    }
}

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
    return GetTaskForEngine(stParent.nTaskID, stParent.uiTaskSeq);
}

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

void CDGTaskManager::NotifyBlockInvalid(stEventElement_t* pElement) {
    {
        CTableGuard guard(*this);
        CDGTask* pTask = GetTaskForEngine(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
        if (pTask == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(TM)Get task(%d,%d) info failed for invalid TaskID when NotifyBlockInvalid",
                   pElement->uiID, pElement->uiSeq);
        } else {
            char* szURL = static_cast<char*>(pElement->pData);
            if (szURL != nullptr && pElement->uiDataLen > 0) szURL[pElement->uiDataLen - 1] = '\0';
            int nRet = pTask->BlockInvalid(szURL);
            if (nRet != 0) HandleTaskStop(pTask, nRet);
        }
    }
    FreeEventData(pElement->pData);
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

void CDGTaskManager::QueryURLsRsp(int32_t nIndex, uint32_t uiSeq, CDGQueryURLsRsp* pRsp) {
    if (pRsp == nullptr) return;
    // Mirror URLs may carry a password: never logged in the clear.
    std::string strURL[5];
    const char* szURL[5];
    for (uint32_t i = 0; i < 5; ++i) {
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
