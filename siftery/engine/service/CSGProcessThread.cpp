#include "CSGProcessThread.h"

#include <cerrno>
#include <new>

#include <ace/OS_NS_sys_time.h>

#include "CSGConnector.h"
#include "CSGTaskManager.h"
#include "log/CLogger.h"

namespace siftery {

CSGProcessThread::CSGProcessThread() = default;

CSGProcessThread::~CSGProcessThread() {
    if (m_nRunState != -1) fini();
}

void CSGProcessThread::SetQueueBounds(SGMessageQueue* pQueue) {
    // Counted in events of this machine's size, so the queue holds as many
    // events as the 52-byte original did.
    pQueue->high_water_mark(QUEUE_MAX_EVENTS * m_uiEventBytes);
    pQueue->low_water_mark(QUEUE_MAX_EVENTS * m_uiEventBytes);
}

int CSGProcessThread::init(CSGTaskManager* pTaskManager, int nEventPoolID) {
    m_pTaskManager = pTaskManager;
    m_nEventPoolID = nEventPoolID;
    // What one event counts on a queue is its pool block's capacity.
    ACE_Message_Block* pmb = nullptr;
    if (TakeEvent(m_nEventPoolID, &pmb) != kitholm::POOL_BLOCK_TAKEN) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread initialize failed for output queue create failed");
        return -1;
    }
    m_uiEventBytes = pmb->total_size();
    GiveEvent(pmb, m_nEventPoolID);

    if (m_pOutputQueue == nullptr) m_pOutputQueue = new (std::nothrow) SGMessageQueue();
    if (m_pOutputQueue == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread initialize failed for output queue create failed");
        return -1;
    }
    SetQueueBounds(msg_queue());
    SetQueueBounds(m_pOutputQueue);
    m_bStopping = false;
    m_nRunState = 0;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread initialize successfully");
    return 0;
}

int CSGProcessThread::start() {
    m_nRunState = 0;
    m_bStopping = false;
    int nRet = activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1);
    if (nRet == 0) KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread start up successfully");
    return nRet;
}

void CSGProcessThread::stop() {
    if (thr_count() == 0) {
        wait();  // never started, or already ended
        return;
    }
    ACE_Message_Block* pStop = new (std::nothrow) ACE_Message_Block(0, ACE_Message_Block::MB_STOP);
    if (pStop == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)System Memory is full for create new stop message in CSGProcessThread::stop!");
        return;
    }
    // The program's thread must not wait here for room: the process thread
    // may itself be waiting for the program to fetch events.
    if (kitholm::PutTailForced(msg_queue(), pStop) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PT)StopEvent add into ProcessThread Queue failed in CSGProcessThread::stop!");
        pStop->release();
        return;
    }
    wait();
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread wait for stop successfully");
}

void CSGProcessThread::DrainQueue(SGMessageQueue* pQueue, bool bOutput) {
    ACE_Message_Block* pmb = nullptr;
    while (kitholm::TakeHeadWithin(pQueue, &pmb, 0) == 0) {
        if (pmb->msg_type() == ACE_Message_Block::MB_STOP) {
            pmb->release();
            continue;
        }
        stStdEvent_t* pEvent = EventOf(pmb);
        uint32_t uiCode = pEvent ? pEvent->uiEventCode : 0;
        if (bOutput) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(SP)Left EventElement in OutputQueue with opcode = %d when release ProcessThread",
                   uiCode);
        } else {
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Left Event Element in ProcessThread EventQueue with opcode = %d when "
                   "release ProcessThread!",
                   uiCode);
        }
        FreeEventPayload(pEvent);
        GiveEvent(pmb, m_nEventPoolID);
    }
}

int CSGProcessThread::fini() {
    DrainQueue(msg_queue(), false);
    if (m_pOutputQueue != nullptr) {
        DrainQueue(m_pOutputQueue, true);
        delete m_pOutputQueue;
        m_pOutputQueue = nullptr;
    }
    m_nRunState = -1;
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread finalize successfully");
    return 0;
}

int CSGProcessThread::PutEvent(ACE_Message_Block* pmb) {
    return putq(pmb);
}

int CSGProcessThread::PutEventNoWait(ACE_Message_Block* pmb) {
    return kitholm::PutTailNoWait(msg_queue(), pmb);
}

int CSGProcessThread::PutEventForced(ACE_Message_Block* pmb) {
    return kitholm::PutTailForced(msg_queue(), pmb);
}

int CSGProcessThread::PutOutputEvent(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    for (;;) {
        if (m_bStopping) return kitholm::PutTailNoWait(m_pOutputQueue, pmb);
        // Waits in slices so that a stop begun meanwhile is noticed.
        ACE_Time_Value tvUntil = ACE_OS::gettimeofday() + ACE_Time_Value(0, 100000);
        if (m_pOutputQueue->enqueue_tail(pmb, &tvUntil) != -1) return 0;
        if (errno != EWOULDBLOCK) return -1;
    }
}

int CSGProcessThread::PutOutputEventForced(ACE_Message_Block* pmb) {
    if (m_pOutputQueue == nullptr) return -1;
    return kitholm::PutTailForced(m_pOutputQueue, pmb);
}

int CSGProcessThread::GetOutputEvent(ACE_Message_Block** ppmb, unsigned msec) {
    if (m_pOutputQueue == nullptr) return -1;
    return kitholm::TakeHeadWithin(m_pOutputQueue, ppmb, msec);
}

int CSGProcessThread::svc() {
    m_nRunState = 1;
    for (;;) {
        ACE_Message_Block* pmb = nullptr;
        if (getq(pmb) == -1) {
            KH_LOG(LOG_LEVEL_ERR, "(PT)Process Thread get element from Event queue failed");
            break;
        }
        if (pmb->msg_type() == ACE_Message_Block::MB_STOP) {
            KH_LOG(LOG_LEVEL_STA, "(PT)ProcessThread get release message and will stop");
            pmb->release();
            break;
        }
        stStdEvent_t* pEvent = EventOf(pmb);
        if (pEvent == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PT)Memory Event Pool is override for Event in ProcessThread Event queue");
            GiveEvent(pmb, m_nEventPoolID);
            continue;
        }
        try {
            HandleEvent(pEvent);
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PT)Event %u dropped: its handling failed",
                   pEvent->uiEventCode);
        }
        // Whatever the event still carries was not taken over by a handler.
        FreeEventPayload(pEvent);
        GiveEvent(pmb, m_nEventPoolID);
    }
    KH_LOG(LOG_LEVEL_STA, "(PT)Process Thread stop successfully!");
    m_nRunState = 0;
    return 0;
}

void CSGProcessThread::Answer(uint32_t uiCode, int32_t nResult, const stStdEvent_t* pEvent) {
    m_pTaskManager->GuiEventResponse(uiCode, nResult, static_cast<int32_t>(pEvent->uiID),
                                     pEvent->uiSeq, pEvent->uiParam, nullptr);
}

void CSGProcessThread::HandleCreateTask(stStdEvent_t* pEvent, bool bAndStart) {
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
    int nResult = m_pTaskManager->NewTask(pInfo);
    // The answer names the task by the record copy: on success the new index
    // and sequence number, so the program learns them.
    if (!bAndStart || nResult != 0) {
        m_pTaskManager->GuiEventResponse(uiAnswer, nResult, stBasic.nTaskID, stBasic.uiTaskSeq,
                                         stBasic.uiGUITaskID, nullptr);
        return;
    }
    int nStart = m_pTaskManager->StartTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
    if (nStart != 0) {
        m_pTaskManager->GuiEventResponse(uiAnswer, nStart, stBasic.nTaskID, stBasic.uiTaskSeq,
                                         stBasic.uiGUITaskID, nullptr);
        m_pTaskManager->DeleteTask(stBasic.nTaskID, stBasic.uiTaskSeq, stBasic.uiGUITaskID);
        return;
    }
    m_pTaskManager->GuiEventResponse(uiAnswer, 0, stBasic.nTaskID, stBasic.uiTaskSeq,
                                     stBasic.uiGUITaskID, nullptr);
}

void CSGProcessThread::HandleEvent(stStdEvent_t* pEvent) {
    const uint32_t uiCode = pEvent->uiEventCode;
    const int32_t nID = static_cast<int32_t>(pEvent->uiID);
    const uint32_t uiSeq = pEvent->uiSeq;
    const uint32_t uiGUI = pEvent->uiParam;
    switch (uiCode) {
        case ET_TCP_CONNECT:
            KH_LOG(LOG_LEVEL_MSG, "(PT)Process a ET_CONNECT(%d) event from ProcessQueue for CN(%d,%d)",
                   uiCode, nID, uiSeq);
            m_pTaskManager->ProcessSocketEvent(pEvent);
            // A connect nobody was waiting for any more must not leak its socket.
            CloseUnclaimedConnectSocket(pEvent);
            break;
        case ET_TCP_MESSAGE_SEND:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGESEND(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, uiSeq);
            m_pTaskManager->ProcessSocketEvent(pEvent);
            break;
        case ET_TCP_MESSAGE_RECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, uiSeq);
            m_pTaskManager->ProcessSocketEvent(pEvent);
            break;
        case ET_SCHEDULE_TIMEUP:
            m_pTaskManager->ProcessTimeUp(pEvent);
            break;
        case ET_GETPAGE:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process GetPage event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            if (pEvent->pData == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Process GETPAGE failed for pMsg is NULL, task (%d,%d,%d)", nID, uiSeq,
                       uiGUI);
                break;
            }
            m_pTaskManager->ProcessGetPageEvent(pEvent);
            break;
        case ET_CREATE_TASK_REQ:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process CREATE_TASK event from ProcessQueue for task(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            HandleCreateTask(pEvent, false);
            break;
        case ET_CREATE_AND_START_REQ:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process CREATE_AND_START_REQ event from ProcessQueue for task(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            HandleCreateTask(pEvent, true);
            break;
        case ET_DELETE_TASK_REQ:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process DELETE_TASK event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            Answer(ET_DELETE_TASK_RSP, m_pTaskManager->DeleteTask(nID, uiSeq, uiGUI), pEvent);
            break;
        case ET_START_TASK_REQ:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process START_TASK event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            Answer(ET_START_TASK_RSP, m_pTaskManager->StartTask(nID, uiSeq, uiGUI), pEvent);
            break;
        case ET_STOP_TASK_REQ: {
            KH_LOG(LOG_LEVEL_STA, "(PT)Process STOP_TASK event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            // 0: the stop is under way; the task manager answers when it ends.
            int nRet = m_pTaskManager->StopTask(nID, uiSeq, uiGUI, 0);
            if (nRet != 0) Answer(ET_STOP_TASK_RSP, nRet, pEvent);
            break;
        }
        case ET_STOP_AND_DELETE_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process STOP_AND_DELETE_TASK event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            int nRet = m_pTaskManager->StopTask(nID, uiSeq, uiGUI, 1);
            if (nRet != 0) Answer(ET_STOP_AND_DELETE_RSP, nRet, pEvent);
            break;
        }
        case ET_CREATE_ROOT_NODE_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process CREATE_ROOT node event from ProcessQueue for task (%d,%u,%u)", nID,
                   uiSeq, uiGUI);
            int nRet = m_pTaskManager->CreateRootNode(nID, uiSeq, uiGUI);
            if (nRet != 0) Answer(ET_RUNTIME_NODE_CREATED, nRet, pEvent);
            break;
        }
        case ET_DOACTION_NODE_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process DOACTION_NODE event from ProcessQueue for task (%d,%u,%u)", nID,
                   uiSeq, uiGUI);
            int nRet = m_pTaskManager->ExpandNode(nID, uiSeq, uiGUI, pEvent->AccessCode);
            if (nRet != 0) Answer(ET_RUNTIME_NODE_ACTIONED, nRet, pEvent);
            break;
        }
        case ET_MANUAL_CREATE_CHILD_REQ: {
            auto* pParam = static_cast<stManualCreateChildParam_t*>(pEvent->pData);
            if (pParam == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Process ET_MAUALCREATECHILD_REQ failed for pMsg is NULL, task "
                       "(%d,%d,%d)",
                       nID, uiSeq, uiGUI);
                break;
            }
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process ET_MAUALCREATECHILD_REQ event from ProcessQueue for task "
                   "(%d,%d,%d), ChildNodeCfgI%s, InputVar=%s InputVarLength=%u",
                   nID, uiSeq, uiGUI, pParam->pszChildNodeCfgID, pParam->pszInputVar,
                   pEvent->uiDataLen);
            int nRet = m_pTaskManager->ManualCreateChild(nID, uiSeq, uiGUI, pEvent->AccessCode,
                                                         pParam->pszChildNodeCfgID,
                                                         pParam->pszInputVar);
            if (nRet != 0) Answer(ET_MANUAL_CREATE_CHILD_ACTIONED, nRet, pEvent);
            break;  // the texts and the record go with the event's payload
        }
        case ET_WALK_ALL_NODE_CHILD_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process ET_WALKALLNODECHILD_REQ event from ProcessQueue for task "
                   "(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            int nRet = m_pTaskManager->WalkAllNodeChild(nID, uiSeq, uiGUI, pEvent->AccessCode);
            if (nRet != 0) Answer(ET_RUNTIME_NODE_ACTIONED, nRet, pEvent);
            break;
        }
        case ET_MANUAL_DESTROY_NODE_REQ:
        case ET_MANUAL_DESTROY_ALL_CHILD_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process ET_MAUALDESTROYNODE_REQ event from ProcessQueue for task "
                   "(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            int nRet = m_pTaskManager->ManualDestroyNode(nID, uiSeq, uiGUI, pEvent->AccessCode,
                                                         uiCode);
            if (nRet != 0) Answer(ET_MANUAL_DESTROY_NODE_RSP, nRet, pEvent);
            break;
        }
        default:
            KH_LOG(LOG_LEVEL_ERR, "(PT)Unknow Event Code %d in ProcessThread Event Queue", uiCode);
            break;
    }
}

}  // namespace siftery
