/*
 * Runs an HTTP connection group as a two-state machine. Init waits for the start event and hands
 * over to Process, which passes socket and timer events to connections and turns page requests
 * into new ones. What a connection returns goes through ProcessDefaultConnectEventReturn, where it
 * becomes a retry, a stop, a finished page or the next reading step. The states hold no data, so
 * what must last between events is kept in the group, its connections and the requests they carry.
 */
#include "httpconngroup/CSGHttpGroupStates.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "CSGConnectionManager.h"
#include "ChechHealthParam.h"
#include "connection/CStateTable.h"
#include "httpconngroup/CSGHttpLogicConnGroup.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "httpconnection/CSGHttpStates.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

namespace siftery {

namespace {

using Group = CSGHttpLogicConnGroup;

// Must stay above g_httpGroupStateTableInit: objects at namespace scope in one source file are
// constructed in order of definition, and the initialiser below writes into this table.
kitholm::CStateTable<CSGHttpGroupState, 2> g_httpGroupStates;

struct CHttpGroupStateTableInit {
    CHttpGroupStateTableInit() {
        g_httpGroupStates.Set(SG_GROUP_STATE_INIT, "CSGHttpGroupStateInit",
                              kitholm::StateInstance<CSGHttpGroupStateInit>());
        g_httpGroupStates.Set(SG_GROUP_STATE_PROCESS, "CSGHttpGroupStateProcess",
                              kitholm::StateInstance<CSGHttpGroupStateProcess>());
    }
} g_httpGroupStateTableInit;

bool EqualNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
}

}  // namespace

CSGHttpGroupState* GetHttpGroupState(int nIndex) {
    return g_httpGroupStates.GetState(nIndex);
}

const char* GetHttpGroupStateName(int nIndex) {
    return g_httpGroupStates.GetName(nIndex);
}

// The start event alone leads out of this state. A stop is answered at once because connections
// are created in the Process state.
int CSGHttpGroupStateInit::service(Group* pGroup, uint32_t uiEventCode, stStdEvent_t*) {
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pGroup is null in CSGHttpGroupStateInit::service");
        return SG_FAIL;
    }
    switch (uiEventCode) {
        case ET_START_TASK_REQ:
            // The change is made by the state being entered: its transition checks the origin and
            // installs itself in the group.
            return GetHttpGroupState(SG_GROUP_STATE_PROCESS)->transition(SG_GROUP_STATE_INIT, pGroup);
        case ET_STOP_TASK_REQ:
            return Group::GROUP_STOPPED_CODE;
        case ET_SCHEDULE_TIMEUP:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http group init status.", uiEventCode);
            return SG_FAIL;
    }
}

// Init cannot be entered by a transition; the group's init and fini set it directly.
int CSGHttpGroupStateInit::transition(int, Group*) {
    return SG_FAIL;
}

int CSGHttpGroupStateProcess::transition(int nFromIndex, Group* pGroup) {
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pGroup is null in CSGHttpGroupStateProcess::transition");
        return SG_FAIL;
    }
    if (nFromIndex != SG_GROUP_STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Process",
               GetHttpGroupStateName(nFromIndex));
        return SG_FAIL;
    }
    pGroup->PrintStateChange("Init", "Process");
    pGroup->SetState(this);
    return 0;
}

int CSGHttpGroupStateProcess::service(Group* pGroup, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pGroup is null in CSGHttpGroupStateProcess::service");
        return SG_FAIL;
    }
    switch (uiEventCode) {
        case ET_STOP_TASK_REQ:
            return pGroup->StopAllConnections(Group::GROUP_STOPPED_CODE);
        case ET_TCP_CONNECT:
        case ET_TCP_MESSAGE_SEND:
        case ET_TCP_MESSAGE_RECV: {
            // The id is looked up together with its sequence number, so a late event for a
            // connection that has gone is not delivered to a newer one under the same id. Finding
            // none is normal and drops the event with 0.
            CSGLogicConnection* pConn = pGroup->GetConnectionManager()->GetConnection(
                static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
            if (pConn == nullptr) {
                KH_LOG(LOG_LEVEL_MSG, "%s Connection(%d, %d) has been destroyed!",
                       pGroup->GetIDInfo(), pEvent->uiID, pEvent->uiSeq);
                return 0;
            }
            return ProcessDefaultConnectEventReturn(pGroup, pConn,
                                                    pConn->ProcessEvent(uiEventCode, pEvent));
        }
        case ET_SCHEDULE_TIMEUP:
            return ProcessTimerEvent(pGroup, pEvent);
        case ET_GETPAGE:
            return HandleGetPageInfoEvent(pGroup, pEvent);
        default:
            KH_LOG(LOG_LEVEL_ERR, "%s Unexpect Event %d come in http info status.",
                   pGroup->GetIDInfo(), uiEventCode);
            return SG_FAIL;
    }
}

// Turns a connection's result into what the group does next. Transport failures and closed
// connections use up a retry; a stream failure, SG_FAIL or an unknown code ends the connection
// and, through HandleConnectionStop, the group. The connection may have been released when this
// returns, so a caller must not touch pConn afterwards without looking it up again.
int CSGHttpGroupStateProcess::ProcessDefaultConnectEventReturn(Group* pGroup,
                                                               CSGLogicConnection* pConn,
                                                               int nResult) {
    switch (nResult) {
        case 0:
            return 0;
        case SG_FAIL:
            return pGroup->HandleConnectionStop(pConn, SG_FAIL);
        case CONN_CONNECT_FAIL:
        case CONN_SENDREQ_FAIL:
        case CONN_SENDRSP_FAIL:
        case CONN_READ_FAIL:
        case CONN_RECVRSP_FAIL:
        case CONN_CLOSED:
            return pGroup->HandleConnectionRetry(pConn, true);
        case CONN_STREAM_FAIL:
            return pGroup->HandleConnectionStop(pConn, SG_FAIL);
        case CONN_STOPPED:
            // A stopped connection passes on the reason kept in the group, so the last one to
            // leave gives the group its final code.
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        case CONN_READHEAD_OK:
            return ProcessReadHeadEvent(pGroup, pConn);
        case CONN_READBODY_OK:
            return ProcessReadBodyOkEvent(pGroup, pConn);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in CSGHttpGroupStateProcess::ProcessDefaultConnectEventReturn!",
                   nResult);
            return pGroup->HandleConnectionStop(pConn, SG_FAIL);
    }
}

// Ticks the connections in list order. With results 0, 502 and 0 the walk still goes through all
// three, as long as the successors stay linked, and returns 502 (GROUP_PAGE_DONE_CODE) at the end;
// a result other than these two ends it at once.
int CSGHttpGroupStateProcess::ProcessTimerEvent(Group* pGroup, stStdEvent_t* pEvent) {
    bool bDone = false;
    CSGConnectionManager* pManager = pGroup->GetConnectionManager();
    CSGLogicConnection* pConn = pGroup->GetHead();
    while (pConn != nullptr) {
        // The successor and the identity are read first, because handling the result may delete
        // pConn.
        CSGLogicConnection* pNext = pConn->m_pNext;
        const int32_t nID = pConn->GetConnID();
        const uint32_t uiSeq = pConn->GetConnSeq();
        const int nRet = ProcessDefaultConnectEventReturn(
            pGroup, pConn, pConn->ProcessEvent(ET_SCHEDULE_TIMEUP, pEvent));
        if (nRet != 0 && nRet != Group::GROUP_PAGE_DONE_CODE) return nRet;
        if (nRet == Group::GROUP_PAGE_DONE_CODE) bDone = true;
        // The connection may be gone, or re-made under the same identity.
        CSGLogicConnection* pStill = pManager->GetConnection(nID, uiSeq);
        if (pStill != nullptr) {
            uint32_t* pCounters = pGroup->GetCounters();
            for (int i = 0; i < 4; ++i) pCounters[i] += pStill->m_uiCounters[i];
            pStill->ResetCounters();
        }
        // A retry re-links the list: go on from a successor that still exists.
        if (pNext != nullptr) {
            bool bFound = false;
            // Only addresses are compared here, so pNext is not dereferenced unless it is still
            // linked. If it is not, the rest of the list waits for a later tick.
            for (CSGLogicConnection* p = pGroup->GetHead(); p != nullptr; p = p->m_pNext)
                if (p == pNext) bFound = true;
            if (!bFound) break;
        }
        pConn = pNext;
    }
    return bDone ? Group::GROUP_PAGE_DONE_CODE : 0;
}

// Starts a connection for the request that arrives as the event's pData. A full table or group is
// no failure: the request goes back to the task's queue.
int CSGHttpGroupStateProcess::HandleGetPageInfoEvent(Group* pGroup, stStdEvent_t* pEvent) {
    auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
    if (pRequest == nullptr) return 0;
    if (pRequest->pPageHeader != nullptr)
        KH_LOG(LOG_LEVEL_ERR, "<ProcessGetPageInfoEvent> pPageReady is nil!");
    int nResult = 0;
    CSGLogicConnection* pConn =
        pGroup->GetConnectionManager()->CreateConnection(pGroup, pRequest, &nResult);
    if (pConn != nullptr)
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->ProcessStartEvent());
    if (nResult == CSGConnectionManager::RESULT_TABLE_FULL ||
        nResult == CSGConnectionManager::RESULT_GROUP_FULL) {
        pGroup->m_pBelongTask->PushGetPageEvent(pRequest, false);
        return 0;
    }
    if (nResult == SG_FAIL)
        KH_LOG(LOG_LEVEL_ERR, "%s CreateConnection return rtn fail!", pGroup->GetIDInfo());
    else
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, unexpect returncode %d for create connection in "
               "CSGHttpGroupStateProcess::HandleGetPageInfoEvent",
               pGroup->GetIDInfo(), nResult);
    // The request is answered even though the group gives up.
    pGroup->HandBack(pRequest, SG_PAGE_CONNECT_FAILED);
    return pGroup->StopAllConnections(SG_FAIL);
}

// Decides what follows a complete response head. A refused request is finished first, then a
// redirect is followed or refused, and uiReqFlag settles the rest.
int CSGHttpGroupStateProcess::ProcessReadHeadEvent(Group* pGroup, CSGLogicConnection* pBase) {
    auto* pConn = static_cast<CSGHttpLogicConnection*>(pBase);
    stChechHealthParam_t* pRequest = pConn->GetRequest();
    if (pRequest == nullptr) return pGroup->HandleConnectionStop(pConn, SG_FAIL);
    if (pRequest->nResultCode == SG_PAGE_REFUSED)
        return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
    if (pConn->m_bRedirect) {
        const char* szID = pGroup->GetIDInfo();
        if (EqualNoCase(pConn->m_szRedirectURL, pRequest->szNodeURL)) {
            // The flag must be cleared before the stop: HandleConnectionStop hands a finished
            // request back only when it is false, so with the flag left set the request would be
            // neither answered nor queued.
            pConn->m_bRedirect = false;
            pRequest->nResultCode = SG_PAGE_REFUSED;
            KH_LOG(LOG_LEVEL_STA,
                   "%s RedirectURL %s is same as originalurl %s!<CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
                   szID, UrlForLog(pConn->m_szRedirectURL).c_str(),
                   UrlForLog(pRequest->szNodeURL).c_str());
            return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
        }
        // Tested before the decrement, so the count does not go below 0. With 1 left this redirect
        // is followed and the next one refused.
        if (pRequest->uiLeftRedirectCount == 0) {
            pConn->m_bRedirect = false;
            pRequest->nResultCode = SG_PAGE_REFUSED;
            KH_LOG(LOG_LEVEL_STA,
                   "%s RedirectURL %s is out of max redirect counts!<CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
                   szID, UrlForLog(pConn->m_szRedirectURL).c_str());
            return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
        }
        --pRequest->uiLeftRedirectCount;
        KH_LOG(LOG_LEVEL_STA,
               "%s RedirectURL %s is left %d counts!<CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
               szID, UrlForLog(pConn->m_szRedirectURL).c_str(), pRequest->uiLeftRedirectCount);
        // Resolved while szNodeURL still holds the address that answered, since a relative target
        // depends on it.
        const std::string strTarget = ResolveRedirectUrl(pRequest->szNodeURL, pConn->m_szRedirectURL);
        if (strTarget.empty()) {
            pConn->m_bRedirect = false;
            pRequest->nResultCode = SG_PAGE_REFUSED;
            std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo),
                          "(http protocol)Unusable redirect location.");
            return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
        }
        KH_LOG(LOG_LEVEL_STA, "%s pGetPageInfo RedirectURL %s <CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
               szID, UrlForLog(strTarget.c_str()).c_str());
        pRequest->nResultCode = 0;
        pRequest->szHostName[0] = '\0';
        pRequest->SetURL(strTarget.c_str());
        pRequest->FreePage();
        pGroup->m_pBelongTask->PushGetPageEvent(pRequest, true);
        // m_bRedirect is still true here, so the stop releases the connection but does not answer
        // the request, which now belongs to the task's queue.
        return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
    }
    // With flag 1 the head is all that is wanted; with 0 the same connection is started again to
    // go on, and its result takes the usual route.
    if (pRequest->uiReqFlag == 1) return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
    if (pRequest->uiReqFlag == 0)
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->ProcessStartEvent());
    KH_LOG(LOG_LEVEL_ERR,
           "%s Defence Code Check, Invalid pGetPageInfo->uiReqFlag %u in "
           "<CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
           pGroup->GetIDInfo(), pRequest->uiReqFlag);
    return pGroup->HandleConnectionStop(pConn, SG_FAIL);
}

int CSGHttpGroupStateProcess::ProcessReadBodyOkEvent(Group* pGroup, CSGLogicConnection* pConn) {
    if (pConn->m_stConnInfo.pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, pGetPageInfo is null in "
               "<CSGHttpGroupStateProcess::ProcessReadHeadEvent>",
               pGroup->GetIDInfo());
        return pGroup->HandleConnectionStop(pConn, SG_FAIL);
    }
    return pGroup->HandleConnectionStop(pConn, Group::GROUP_PAGE_DONE_CODE);
}

}  // namespace siftery
