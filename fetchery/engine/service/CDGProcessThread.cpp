#include "CDGProcessThread.h"

#include "CDGPieceManager.h"
#include "CDGServerTalk.h"
#include "CDGTaskManager.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"

namespace {

const kitholm::CProcessThreadBase::STexts kTexts = {
    "(PT)System Memory is full for create new stop message in CDGProcessThread::stop!",
    "(PT)StopEvent add into ProcessThread Queue failed in CDGProcessThread::stop!",
    "(PT)Process Thread stop successfully",
    nullptr,
    "(PT)Process Thread failed on event %u",
    "(PT)Process Thread failed on event %u: %s",
};

}  // namespace

CDGProcessThread::CDGProcessThread()
    : CEventLoop(kTexts, QUEUE_MAX_ELEMENTS, QUEUE_RESUME_ELEMENTS) {}

CDGProcessThread::~CDGProcessThread() {
    if (GetRunState() != -1) fini();
}

int CDGProcessThread::init(CDGTaskManager* pTaskManager, CDGPieceManager* pPieceManager,
                           CDGConnectionManager* pConnectionManager, CDGServerTalk* pDGServerTalk,
                           CKRSServerTalk* pKRSServerTalk, int nEventPoolID) {
    m_pTaskManager = pTaskManager;
    m_pPieceManager = pPieceManager;
    m_pConnectionManager = pConnectionManager;
    m_pDGServerTalk = pDGServerTalk;
    m_pKRSServerTalk = pKRSServerTalk;
    return InitQueues(nEventPoolID);
}

void CDGProcessThread::FreePayload(stEventElement_t* pElement, bool bOutput) {
    // A task command's copy of the record and a message copy belong to the element.
    FreeOwnedEventData(pElement, bOutput);
}

void CDGProcessThread::Answer(uint32_t uiCode, int32_t nValue, const stEventElement_t* pElement) {
    m_pTaskManager->GuiEventResponse(uiCode, nValue, static_cast<int32_t>(pElement->uiID),
                                     pElement->uiSeq, pElement->uiParam, nullptr, 0);
}

void CDGProcessThread::HandleEvent(stEventElement_t* pElement) {
    const uint32_t uiCode = pElement->uiEventCode;
    const int32_t nID = static_cast<int32_t>(pElement->uiID);
    switch (uiCode) {
        case CREATE_TASK:
        case CREATE_AND_START_REQ:
            m_pTaskManager->CreateTask(pElement, uiCode == CREATE_AND_START_REQ);
            break;
        case DELETE_TASK: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process DELETE_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->DeleteTask(nID, pElement->uiSeq, pElement->uiParam);
            });
            Answer(ET_DELETE_TASK_RSP, nRet, pElement);
            break;
        }
        case START_TASK: {
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process START_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            int nRet = m_pTaskManager->WithTable(
                [&] { return m_pTaskManager->StartTask(nID, pElement->uiSeq, pElement->uiParam); });
            Answer(ET_START_TASK_RSP, nRet, pElement);
            break;
        }
        case STOP_TASK:
        case STOP_AND_DELETE_TASK: {
            const bool bDelete = uiCode == STOP_AND_DELETE_TASK;
            if (bDelete) {
                KH_LOG(
                    LOG_LEVEL_STA,
                    "(PT)Process STOP_AND_DELETE_TASK event from ProcessQueue for task (%d,%d,%d)",
                    nID, pElement->uiSeq, pElement->uiParam);
            } else {
                KH_LOG(LOG_LEVEL_STA,
                       "(PT)Process STOP_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                       pElement->uiSeq, pElement->uiParam);
            }
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->StopTask(nID, pElement->uiSeq, pElement->uiParam,
                                                bDelete ? 1 : 0);
            });
            // 0: the task stops later and the answer comes with its stop.
            if (nRet != 0)
                Answer(bDelete ? ET_STOP_AND_DELETE_RSP : ET_STOP_TASK_RSP, nRet, pElement);
            break;
        }
        case UPDATE_TASK: {
            if (pElement->pData == nullptr) break;  // dropped without a line or an answer
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process UPDATE_TASK event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            int nRet = m_pTaskManager->WithTable([&] {
                return m_pTaskManager->UpdateTask(
                    static_cast<const stTaskInfo_t*>(pElement->pData));
            });
            Answer(ET_UPDATE_TASK_RSP, nRet, pElement);
            break;
        }
        case ET_SENDGUIAPPMSG_REQ:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process GUI Send AppDefined Msg Req event from ProcessQueue ");
            if (pElement->pData == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Event in EventQueue without pMsg for ET_SENDGUIAPPMSG_REQ");
                break;
            }
            m_pDGServerTalk->SendGUIAppDefinedReqMsg(pElement->pData, pElement->uiDataLen);
            break;
        case ET_SENDGUIKRSMSG_REQ: {
            KH_LOG(LOG_LEVEL_STA, "(PT)Process GUI Send Kestrum Msg Req event from ProcessQueue ");
            auto* pHandle = static_cast<CKRSMsgHandle*>(pElement->pData);
            if (pHandle == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "(PT)Event in EventQueue without pMsg for ET_SENDGUIKRSMSG_REQ");
                break;
            }
            KH_LOG(LOG_LEVEL_STA, "(PT)GUIRefObj=%u", pHandle->GUIReqID());
            // Once the service is stopping a request is not sent: its answer
            // could no longer be read.
            if (IsStopping() || m_pKRSServerTalk->SendGUIKRSReqMsg(pHandle) != 0)
                m_pKRSServerTalk->ReportSendFailed(pHandle);
            break;
        }
        case ET_CONNECT:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_CONNECT(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            m_pTaskManager->ProcessConnectEvent(pElement);
            // A connect nobody was waiting for any more must not leak its socket.
            CloseUnclaimedConnectSocket(pElement);
            break;
        case ET_MESSAGESEND:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGESEND(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            m_pTaskManager->ProcessSendEvent(pElement);
            break;
        case ET_MESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_MESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)", uiCode,
                   nID, pElement->uiSeq);
            m_pTaskManager->ProcessRecvEvent(pElement);
            break;
        case ET_DG_UDPMESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_DG_UDPMESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)",
                   uiCode, nID, pElement->uiSeq);
            m_pDGServerTalk->processRecvEvent(pElement);
            break;
        case ET_KRS_UDPMESSAGERECV:
            KH_LOG(LOG_LEVEL_MSG,
                   "(PT)Process a ET_KRS_UDPMESSAGERECV(%d) event from ProcessQueue for CN(%d,%d)",
                   uiCode, nID, pElement->uiSeq);
            m_pKRSServerTalk->processRecvEvent(pElement);
            break;
        case ET_TIMER:
            m_pTaskManager->ProcessTimeUp(pElement);
            m_pPieceManager->OnTimer();
            m_pDGServerTalk->ProcessTimeUp();
            m_pKRSServerTalk->ProcessTimeUp();
            break;
        case ET_FILE_FINISH:
            KH_LOG(LOG_LEVEL_STA, "(PT)Process finish event from ProcessQueue for task (%d,%d)",
                   nID, pElement->uiSeq);
            m_pTaskManager->NotifyFileFinish(pElement);
            break;
        case ET_BLOCK_INVALID:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process Invalid piece event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            m_pTaskManager->NotifyBlockInvalid(pElement);
            break;
        case ET_PIECE_CANCEL:
            KH_LOG(LOG_LEVEL_STA,
                   "(PT)Process cancel piece event from ProcessQueue for task (%d,%d,%d)", nID,
                   pElement->uiSeq, pElement->uiParam);
            m_pTaskManager->NotifyCancelPiece(pElement);
            break;
        default:
            KH_LOG(LOG_LEVEL_ERR, "(PT)Unknow Event Code %d in ProcessThread Event Queue", uiCode);
            break;
    }
}
