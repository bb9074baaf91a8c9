#include "ftpconngroup/CDGFtpGroupStates.h"

#include "CDGConnectionManager.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "connection/CStateTable.h"
#include "ftpconnection/CDGFtpLogicConnection.h"

namespace {

typedef CDGFtpGroupStateTable G;
typedef kitholm::CStateTable<CDGFtpGroupState, CDGFtpGroupStateTable::STATE_COUNT>
    FtpGroupStateTable;

const FtpGroupStateTable& Table() {
    static const FtpGroupStateTable table = [] {
        FtpGroupStateTable t;
        t.Set(0, "CDGFtpGroupStateInit", kitholm::StateInstance<CDGFtpGroupStateInit>());
        t.Set(1, "CDGFtpGroupStateGetInfo", kitholm::StateInstance<CDGFtpGroupStateGetInfo>());
        t.Set(2, "CDGFtpGroupStateGetInfoOk", kitholm::StateInstance<CDGFtpGroupStateGetInfoOk>());
        t.Set(3, "CDGFtpGroupStateGetData", kitholm::StateInstance<CDGFtpGroupStateGetData>());
        t.Set(4, "CDGFtpGroupStateGetDataOk", kitholm::StateInstance<CDGFtpGroupStateGetDataOk>());
        return t;
    }();
    return table;
}

const bool g_bTableFilled = (Table(), true);

const char* const g_szShortName[] = {"Init", "GetInfo", "GetInfoOk", "GetData", "GetDataOk"};

int Enter(int nTarget, int nFrom, CDGFtpLogicConnGroup* pGroup) {
    return G::GetState(nTarget)->transition(nFrom, pGroup);
}

void LogChange(CDGFtpLogicConnGroup* pGroup, int nFrom, int nTo) {
    pGroup->LogStateChange(g_szShortName[nFrom], g_szShortName[nTo]);
}

int RefuseEvent(const char* szText, uint32_t uiCode) {
    KH_LOG(LOG_LEVEL_ERR, szText, uiCode);
    return -1;
}

CDGFtpLogicConnection* Ftp(CDGLogicConnection* p) {
    return static_cast<CDGFtpLogicConnection*>(p);
}

// Identities first: handling one connection may remove others.
struct ConnWalk {
    enum { MAX_WALK = 1000 };
    int32_t nIDs[MAX_WALK];
    uint32_t uiSeqs[MAX_WALK];
    int nCount = 0;
    explicit ConnWalk(const CDGFtpLogicConnGroup* pGroup) {
        for (CDGLogicConnection* p = pGroup->m_pConnListHead; p != nullptr && nCount < MAX_WALK;
             p = p->m_pNext) {
            nIDs[nCount] = p->GetConnID();
            uiSeqs[nCount] = p->GetConnSeq();
            ++nCount;
        }
    }
};

}  // namespace

CDGFtpGroupState* CDGFtpGroupStateTable::GetState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* CDGFtpGroupStateTable::GetStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// ---- Init

int CDGFtpGroupStateInit::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            if (pGroup->m_eFlowStatus == 0) return Enter(G::STATE_GETINFO, G::STATE_INIT, pGroup);
            if (pGroup->m_eFlowStatus == 1) return Enter(G::STATE_GETDATA, G::STATE_INIT, pGroup);
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, unexpect flow for p->m_eFlowStatus %d in "
                   "CDGFtpGroupStateInit::service",
                   pGroup->m_eFlowStatus);
            return -1;
        case STOP_TASK:
            return GRP_STOP_REQUEST;
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in ftp group init status.", pEvent->uiCode);
    }
}

int CDGFtpGroupStateInit::transition(int, CDGFtpLogicConnGroup*) {
    return -1;
}

// ---- shared by GetInfo and GetData

int CDGFtpGroupStateWorking::HandleConnEvent(CDGFtpLogicConnGroup* pGroup,
                                             stFtpGroupEvent_t* pEvent) {
    stEventElement_t* pElement = static_cast<stEventElement_t*>(pEvent->pEventBody);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, v_pEvent->pEventBody is null in ftp group",
               pGroup->GetIDText());
        return -1;
    }
    CDGLogicConnection* pConn =
        pGroup->FindConnection(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d, %d) has been destroyed!",
               static_cast<int>(pElement->uiID), static_cast<int>(pElement->uiSeq));
        return 0;
    }
    int nRet = 0;
    switch (pEvent->uiCode) {
        case ET_CONNECT:
            nRet = pConn->ProcessConnectEvent(pElement);
            break;
        case ET_MESSAGESEND:
            nRet = pConn->ProcessSendEvent(pElement);
            break;
        default:
            nRet = pConn->ProcessRecvEvent(pElement);
            break;
    }
    return ProcessDefaultConnectEventReturn(pGroup, pConn, nRet);
}

int CDGFtpGroupStateWorking::HandleTick(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    ConnWalk walk(pGroup);
    for (int i = 0; i < walk.nCount; ++i) {
        CDGLogicConnection* pConn = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
        if (pConn == nullptr) continue;
        // Renewed before the pass, so that a connection that spent its budget
        // reads again in this tick rather than a whole tick later.
        Ftp(pConn)->RenewReadBudget();
        int nRet = pConn->ProcessTimerEvent(static_cast<stEventElement_t*>(pEvent->pEventBody));
        nRet = ProcessDefaultConnectEventReturn(pGroup, pConn, nRet);
        if (nRet != 0) return nRet;
        pConn = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
        if (pConn != nullptr) {
            pGroup->m_uiSendBytes += pConn->m_uiSendBytes;
            pGroup->m_uiReservedBytes += pConn->m_uiReservedBytes;
            pGroup->m_uiRecvProtocolBytes += pConn->m_uiRecvProtocolBytes;
            pGroup->m_uiRecvDataBytes += pConn->m_uiRecvDataBytes;
            pConn->ResetCounters();
        }
    }
    return 0;
}

int CDGFtpGroupStateWorking::CreateAndStart(CDGFtpLogicConnGroup* pGroup, int32_t nFlow,
                                            const char* szFailText) {
    CDGLogicConnection* pConn = pGroup->m_pConnectionManager != nullptr
                                    ? pGroup->m_pConnectionManager->CreateConnection(pGroup)
                                    : nullptr;
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s", szFailText);
        return pGroup->HandleConnectionStop(nullptr, -1);
    }
    Ftp(pConn)->m_nFlowMode = nFlow;
    return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start());
}

// ---- GetInfo

int CDGFtpGroupStateGetInfo::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    if (nFromIndex != G::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfo", G::GetStateName(nFromIndex));
        return -1;
    }
    if (pGroup->m_nConnCounts != 0 || pGroup->m_pConnListHead != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, the group has connections in "
               "CDGFtpGroupStateGetInfo::TransitionFromInit.");
        return -1;
    }
    int nRet = CreateAndStart(pGroup, CDGFtpLogicConnection::FLOW_GET_INFO,
                              "Get Ftp Info create connection failed in "
                              "CDGFtpGroupStateGetInfo::TransitionFromInit!");
    if (nRet != 0) return nRet;
    LogChange(pGroup, G::STATE_INIT, G::STATE_GETINFO);
    pGroup->SetState(G::STATE_GETINFO);
    return 0;
}

int CDGFtpGroupStateGetInfo::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_CONNECT:
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            return HandleConnEvent(pGroup, pEvent);
        case ET_TIMER:
            return HandleTick(pGroup, pEvent);
        default:
            return RefuseEvent("Unexpect Event %d come in ftp info status.", pEvent->uiCode);
    }
}

int CDGFtpGroupStateGetInfo::ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup,
                                                              CDGLogicConnection* pConn, int nRet) {
    switch (nRet) {
        case 0:
            return 0;
        case CONN_INFO_DONE:
            return ProcessGetInfoEvent(pGroup, Ftp(pConn));
        case CONN_CONNECT_FAIL:
        case CONN_SENDREQ_FAIL:
        case CONN_SENDRSP_FAIL:
        case CONN_RECVREQ_FAIL:
        case CONN_RECVRSP_FAIL:
        case CONN_UNEXPECTED_REPLY:
        case CONN_PEER_CLOSED:
            return pGroup->HandleConnectionRetry(pConn);
        case CONN_OPENSTREAM_FAIL:
        case -1:
            return pGroup->HandleConnectionStop(pConn, -1);
        case CONN_STOPPED:
            if (pGroup->m_nStopReason == -2) return pGroup->HandleConnectionDone(pConn);
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGHttpGroupStateGetInfo::ProcessDefaultConnectEventReturn!",
                   nRet);
            return pGroup->HandleConnectionStop(pConn, -1);
    }
}

int CDGFtpGroupStateGetInfo::ProcessGetInfoEvent(CDGFtpLogicConnGroup* pGroup,
                                                 CDGFtpLogicConnection* pConn) {
    if (pConn->m_uiFileSize == 0) {
        KH_LOG(LOG_LEVEL_MSG, "Thie FileSize gotten from GET_INFO flow is invalid, retry.");
        return pGroup->HandleConnectionRetry(pConn);
    }
    stConnGroupInfo_t& info = pGroup->m_stConnGroupInfo;
    info.uiFileSizeB = pConn->m_uiFileSize;
    info.uiFileSizeGB = 0;
    info.bFileNameKnown = 0;
    return Enter(G::STATE_GETINFOOK, G::STATE_GETINFO, pGroup);
}

// ---- GetInfoOk

int CDGFtpGroupStateGetInfoOk::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    if (nFromIndex != G::STATE_GETINFO) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfoOk",
               G::GetStateName(nFromIndex));
        return -1;
    }
    LogChange(pGroup, G::STATE_GETINFO, G::STATE_GETINFOOK);
    pGroup->SetState(G::STATE_GETINFOOK);
    return GRP_STOP_FILEINFO;
}

int CDGFtpGroupStateGetInfoOk::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(G::STATE_GETDATA, G::STATE_GETINFOOK, pGroup);
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in ftp getinfoOk status.", pEvent->uiCode);
    }
}

// ---- GetData

int CDGFtpGroupStateGetData::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    const uint32_t uiMax = pGroup->m_stConnGroupInfo.uiMaxConnections;
    if (nFromIndex == G::STATE_INIT) {
        for (int n = static_cast<int>(uiMax) - pGroup->m_nConnCounts; n > 0; --n) {
            int nRet = CreateAndStart(pGroup, CDGFtpLogicConnection::FLOW_GET_DATA,
                                      "FTP GETDATA create connection failed in "
                                      "CDGFtpGroupStateGetData::TransitionFromInit!");
            if (nRet != 0) return nRet;
        }
    } else if (nFromIndex == G::STATE_GETINFOOK) {
        if (pGroup->m_nConnCounts != 1) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, there is %d connections when ftp group in GetInfoOk status!",
                   pGroup->m_nConnCounts);
            return pGroup->StopAllConnections(-1);
        }
        CDGLogicConnection* pInfo = pGroup->m_pConnListHead;
        const int32_t nInfoID = pInfo->GetConnID();
        const uint32_t uiInfoSeq = pInfo->GetConnSeq();
        for (int n = static_cast<int>(uiMax) - 1; n > 0; --n) {
            int nRet = CreateAndStart(pGroup, CDGFtpLogicConnection::FLOW_GET_DATA,
                                      "FTP GETDATA create connection failed in  "
                                      "CDGFtpGroupStateGetData::TransitionFromGetInfoOk!");
            if (nRet != 0) return nRet;
        }
        pInfo = pGroup->FindConnection(nInfoID, uiInfoSeq);
        if (pInfo != nullptr) {
            int nRet = ProcessDefaultConnectEventReturn(pGroup, pInfo, pInfo->Start());
            if (nRet != 0) return nRet;
        }
    } else if (nFromIndex == G::STATE_GETDATAOK) {
        ConnWalk walk(pGroup);
        for (int i = 0; i < walk.nCount; ++i) {
            CDGLogicConnection* p = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
            if (p == nullptr) continue;
            int nRet = ProcessDefaultConnectEventReturn(pGroup, p, p->Start());
            if (nRet != 0) return nRet;
        }
    } else {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to FTP group GetData",
               G::GetStateName(nFromIndex));
        return -1;
    }
    // A connection's answer may already have moved the group on (all without a piece).
    if (pGroup->GetCurrentIndex() == nFromIndex || nFromIndex == G::STATE_INIT) {
        LogChange(pGroup, nFromIndex, G::STATE_GETDATA);
        pGroup->SetState(G::STATE_GETDATA);
    }
    return 0;
}

int CDGFtpGroupStateGetData::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_CONNECT:
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            return HandleConnEvent(pGroup, pEvent);
        case ET_TIMER:
            return HandleTick(pGroup, pEvent);
        default:
            return RefuseEvent("Unexpect Event %d come in FTP GETDATA status.", pEvent->uiCode);
    }
}

int CDGFtpGroupStateGetData::ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup,
                                                              CDGLogicConnection* pConn, int nRet) {
    switch (nRet) {
        case 0:
            return 0;
        case CONN_CONNECT_FAIL:
        case CONN_SENDREQ_FAIL:
        case CONN_SENDRSP_FAIL:
        case CONN_RECVREQ_FAIL:
        case CONN_RECVRSP_FAIL:
        case CONN_UNEXPECTED_REPLY:
        case CONN_PEER_CLOSED:
            return pGroup->HandleConnectionRetry(pConn);
        case CONN_OPENSTREAM_FAIL:
        case -1:
            return pGroup->HandleConnectionStop(pConn, -1);
        case CONN_NO_PIECE: {
            int n = pGroup->HandleNewPieceFail(pConn);
            if (n == GETNEWPIECE_FINISH) return Enter(G::STATE_GETDATAOK, G::STATE_GETDATA, pGroup);
            return n;
        }
        case CONN_STOPPED:
            if (pGroup->m_nStopReason == -2) {
                int n = pGroup->HandleConnectionDone(pConn);
                if (n == GETNEWPIECE_FINISH)
                    return Enter(G::STATE_GETDATAOK, G::STATE_GETDATA, pGroup);
                return n;
            }
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        case CONN_PIECE_DONE:
            // The next piece follows at once.
            return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start());
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGFtpGroupStateGetData::ProcessDefaultConnectEventReturn!",
                   nRet);
            return pGroup->HandleConnectionStop(pConn, -1);
    }
}

// ---- GetDataOk

int CDGFtpGroupStateGetDataOk::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    if (nFromIndex != G::STATE_GETDATA) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetDataOk",
               G::GetStateName(nFromIndex));
        return -1;
    }
    LogChange(pGroup, G::STATE_GETDATA, G::STATE_GETDATAOK);
    pGroup->SetState(G::STATE_GETDATAOK);
    return GETNEWPIECE_FINISH;
}

int CDGFtpGroupStateGetDataOk::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(G::STATE_GETDATA, G::STATE_GETDATAOK, pGroup);
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in Ftp GetDataOk status.", pEvent->uiCode);
    }
}
