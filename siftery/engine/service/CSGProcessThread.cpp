/*
 * Takes one event at a time from the input queue and turns it into a call on the task manager,
 * choosing by event code. The base loop supplies the events and HandleEvent routes them; task
 * commands carry the task's id, sequence and program task number in the event, and Answer sends
 * the same three back with a result. Some commands are answered at once, while others are answered
 * here only when they fail to start and are otherwise reported later by the task manager. The task
 * manager pointer has to be set through init before the loop handles its first event.
 */
#include "CSGProcessThread.h"

#include "CSGConnector.h"
#include "CSGTaskManager.h"
#include "log/CLogger.h"

namespace siftery {

namespace {

// These texts are matched to the base's struct by position, so their order must follow STexts. The
// object has static lifetime and outlives any thread object that refers to it.
const kitholm::CProcessThreadBase::STexts kTexts = {
    "(PT)System Memory is full for create new stop message in CSGProcessThread::stop!",
    "(PT)StopEvent add into ProcessThread Queue failed in CSGProcessThread::stop!",
    "(PT)Process Thread wait for stop successfully",
    "(PT)Process Thread stop successfully!",
    "(PT)Event %u dropped: its handling failed",
    nullptr,
};

}  // namespace

CSGProcessThread::CSGProcessThread()
    : CEventLoop(kTexts, QUEUE_MAX_EVENTS, QUEUE_MAX_EVENTS) {}

// The queues are torn down here and not left to the base's destructor, because a virtual call made
// from there would no longer reach this class's FreePayload.
CSGProcessThread::~CSGProcessThread() {
    if (GetRunState() != -1) fini();
}

// Keeps the task manager without owning it. HandleEvent uses the pointer without a null check, so
// it must be valid here and stay so until the loop has stopped.
int CSGProcessThread::init(CSGTaskManager* pTaskManager, int nEventPoolID) {
    m_pTaskManager = pTaskManager;
    return InitQueues(nEventPoolID);
}

// Input and output events share one type and one way of releasing their payload, so the queue an
// event came from makes no difference.
void CSGProcessThread::FreePayload(stStdEvent_t* pEvent, bool /*bOutput*/) {
    FreeEventPayload(pEvent);
}

// Builds the answer from the request's own event, so the program can match the two: a request for
// task (7,3,900) is answered with 7, 3 and 900 again. The id is cast back because the event stores
// it unsigned. It has to run while the event is still held.
void CSGProcessThread::Answer(uint32_t uiCode, int32_t nResult, const stStdEvent_t* pEvent) {
    m_pTaskManager->GuiEventResponse(uiCode, nResult, static_cast<int32_t>(pEvent->uiID),
                                     pEvent->uiSeq, pEvent->uiParam, nullptr);
}

// The same fields mean different things by code: for socket events uiID and uiSeq name a
// connection, for commands they name a task and uiParam is the program's task number. The event is
// borrowed for the call; its payload is not freed in any branch.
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
            // The tick comes every second, so this branch writes no log line of its own, unlike
            // the other known codes.
            m_pTaskManager->ProcessTimeUp(pEvent);
            break;
        case ET_GETPAGE:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process GetPage event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            // A page request without its record cannot be served: it is logged and dropped, and no
            // answer goes out from here.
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
            // The two create commands differ just in the flag, false to create and true to create
            // and start. No answer is sent from this switch, whatever the outcome.
            m_pTaskManager->CreateTask(pEvent, false);
            break;
        case ET_CREATE_AND_START_REQ:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process CREATE_AND_START_REQ event from ProcessQueue for task(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            m_pTaskManager->CreateTask(pEvent, true);
            break;
        case ET_DELETE_TASK_REQ:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process DELETE_TASK event from ProcessQueue for task (%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            // Deleting and starting are answered here in every case, success included, because the
            // call's result is the final one. The call runs first, as an argument of Answer, so
            // the answer follows the work.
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
            // The last argument is what tells this from a plain stop: 1 here, 0 there. A failure
            // goes out under this command's own response code, so the program does not take it for
            // a failed plain stop.
            int nRet = m_pTaskManager->StopTask(nID, uiSeq, uiGUI, 1);
            if (nRet != 0) Answer(ET_STOP_AND_DELETE_RSP, nRet, pEvent);
            break;
        }
        case ET_CREATE_ROOT_NODE_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process CREATE_ROOT node event from ProcessQueue for task (%d,%u,%u)", nID,
                   uiSeq, uiGUI);
            // A zero result sends nothing from here. A refusal uses the code of the node-created
            // event, so the receiver must look at the result before it believes a node exists.
            int nRet = m_pTaskManager->CreateRootNode(nID, uiSeq, uiGUI);
            if (nRet != 0) Answer(ET_RUNTIME_NODE_CREATED, nRet, pEvent);
            break;
        }
        case ET_DOACTION_NODE_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process DOACTION_NODE event from ProcessQueue for task (%d,%u,%u)", nID,
                   uiSeq, uiGUI);
            // The access code is the copy held in the event, so the program's buffer is not
            // touched on this thread.
            int nRet = m_pTaskManager->ExpandNode(nID, uiSeq, uiGUI, pEvent->AccessCode);
            if (nRet != 0) Answer(ET_RUNTIME_NODE_ACTIONED, nRet, pEvent);
            break;
        }
        case ET_MANUAL_CREATE_CHILD_REQ: {
            // The record is the one GuiMaunalCreateChildEventHandle built. It must be tested
            // before the log line below, which already reads both of its texts.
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
            // Both texts are lent for this call. They are freed with the event's payload, so
            // whatever is needed longer has to be copied by the callee.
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
            // A failed walk is reported with the same code as a failed expand, so the event code
            // alone does not tell the program which command was refused.
            if (nRet != 0) Answer(ET_RUNTIME_NODE_ACTIONED, nRet, pEvent);
            break;
        }
        case ET_MANUAL_DESTROY_NODE_REQ:
        case ET_MANUAL_DESTROY_ALL_CHILD_REQ: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process ET_MAUALDESTROYNODE_REQ event from ProcessQueue for task "
                   "(%d,%d,%d)",
                   nID, uiSeq, uiGUI);
            // Both destroy commands end here, and uiCode is passed on so that the task manager can
            // tell one node from all children. A failure of either is answered with the single
            // code ET_MANUAL_DESTROY_NODE_RSP.
            int nRet = m_pTaskManager->ManualDestroyNode(nID, uiSeq, uiGUI, pEvent->AccessCode,
                                                         uiCode);
            if (nRet != 0) Answer(ET_MANUAL_DESTROY_NODE_RSP, nRet, pEvent);
            break;
        }
        default:
            // An unknown code is logged and ignored: the loop goes on and the sender gets no
            // answer. A new command therefore needs its own case here.
            KH_LOG(LOG_LEVEL_ERR, "(PT)Unknow Event Code %d in ProcessThread Event Queue", uiCode);
            break;
    }
}

}  // namespace siftery
