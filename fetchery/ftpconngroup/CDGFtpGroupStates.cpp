/*
 * Drives an FTP connection group through its states: start, learn the file size, wait, fetch
 * pieces, wait again. Shared base classes do the common work, and the code here supplies the FTP
 * choices: which state may follow which, which flow a new connection runs, and what each
 * connection return code leads to. In the two working states that code goes to
 * ProcessDefaultConnectEventReturn, which picks a retry, a stop or the next step. The state
 * objects are shared by all FTP groups, so whatever belongs to one download has to live in the
 * group or the connection.
 */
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

// Built once, on the first call, as a function-local static, so a call from another file's static
// initialiser still finds a filled table. The indexes have to match the STATE_ values in
// CDGFtpGroupStateTable, because lookups go by those numbers.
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

// Forces the table to be filled during static initialisation instead of at the first event.
const bool g_bTableFilled = (Table(), true);

// An unchecked downcast: it relies on an FTP group holding only connections made by its own
// CreateLogicConnection.
CDGFtpLogicConnection* Ftp(CDGLogicConnection* p) {
    return static_cast<CDGFtpLogicConnection*>(p);
}

}  // namespace

CDGFtpGroupState* CDGFtpGroupStateTable::GetState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* CDGFtpGroupStateTable::GetStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// ---- Init

int CDGFtpGroupStateInit::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    // Only the group is checked for null; pEvent is dereferenced right after, so callers must pass
    // an event.
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            return StartFlow(pGroup,
                             "Defence Code Check, unexpect flow for p->m_eFlowStatus %d in "
                             "CDGFtpGroupStateInit::service");
        case STOP_TASK:
            return GRP_STOP_REQUEST;
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in ftp group init status.", pEvent->uiCode);
    }
}

// Init cannot be entered by a transition, whatever the source state. A group is put there by
// EnterInit in its init().
int CDGFtpGroupStateInit::transition(int, CDGFtpLogicConnGroup*) {
    return -1;
}

// ---- shared by GetInfo and GetData

CDGFtpGroupStateWorking::CDGFtpGroupStateWorking()
    : CDGGroupStateWorking("%s Defence Code Check, v_pEvent->pEventBody is null in ftp group",
                           nullptr) {}

// ---- GetInfo

void CDGFtpGroupStateGetInfo::PrepareConnection(CDGFtpLogicConnection* pConn) {
    // The mode has to be on the connection before it starts. HandleConnectionRetry later copies it
    // to the replacement, so a retried connection stays in the same flow.
    pConn->m_nFlowMode = CDGFtpLogicConnection::FLOW_GET_INFO;
}

int CDGFtpGroupStateGetInfo::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    if (nFromIndex != G::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfo", G::GetStateName(nFromIndex));
        return -1;
    }
    // Both the count and the list must show an empty group, since the size is to be learned by the
    // one connection created below.
    if (pGroup->m_nConnCounts != 0 || pGroup->m_pConnListHead != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, the group has connections in "
               "CDGFtpGroupStateGetInfo::TransitionFromInit.");
        return -1;
    }
    int nRet = CreateAndStart(pGroup,
                              "Get Ftp Info create connection failed in "
                              "CDGFtpGroupStateGetInfo::TransitionFromInit!");
    // Arrive comes only after a successful start. On failure the code goes back to the caller
    // without this state having been recorded as reached.
    if (nRet != 0) return nRet;
    Arrive(pGroup, G::STATE_INIT, G::STATE_GETINFO);
    return 0;
}

int CDGFtpGroupStateGetInfo::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    return ServeWorking(pGroup, pEvent, "Unexpect Event %d come in ftp info status.");
}

int CDGFtpGroupStateGetInfo::ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup,
                                                              CDGLogicConnection* pConn, int nRet,
                                                              uint32_t) {
    int nResult = 0;
    // Return codes with the same meaning in both working states are settled first; the switch sees
    // only what CommonAnswer left open.
    if (CommonAnswer(pGroup, pConn, nRet, &nResult)) return nResult;
    switch (nRet) {
        case CONN_INFO_DONE:
            return ProcessGetInfoEvent(pGroup, Ftp(pConn));
        case CONN_UNEXPECTED_REPLY:
            return pGroup->HandleConnectionRetry(pConn);
        case CONN_STOPPED:
            // The group's stop reason decides how a stopped connection is treated: -2 takes the
            // HandleConnectionDone path, and any other value is passed on as the stop code.
            if (pGroup->m_nStopReason == -2) return pGroup->HandleConnectionDone(pConn);
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGHttpGroupStateGetInfo::ProcessDefaultConnectEventReturn!",
                   nRet);
            // A code not foreseen here ends the connection with -1 instead of leaving it in the
            // group with nothing to drive it.
            return pGroup->HandleConnectionStop(pConn, -1);
    }
}

int CDGFtpGroupStateGetInfo::ProcessGetInfoEvent(CDGFtpLogicConnGroup* pGroup,
                                                 CDGFtpLogicConnection* pConn) {
    // A size of 0 counts as no answer, so the connection is retried. That uses up one of the
    // group's retries, and with none left the group stops with GRP_STOP_RETRY.
    if (pConn->m_uiFileSize == 0) {
        KH_LOG(LOG_LEVEL_MSG, "Thie FileSize gotten from GET_INFO flow is invalid, retry.");
        return pGroup->HandleConnectionRetry(pConn);
    }
    stConnGroupInfo_t& info = pGroup->m_stConnGroupInfo;
    // The whole size goes into uiFileSizeB, with uiFileSizeGB cleared so that no earlier value is
    // added to it. The record must be filled before Enter, because the next state reports that the
    // file information is ready.
    info.uiFileSizeB = pConn->m_uiFileSize;
    info.uiFileSizeGB = 0;
    info.bFileNameKnown = 0;
    return Enter(G::STATE_GETINFOOK, G::STATE_GETINFO, pGroup);
}

// ---- GetInfoOk

int CDGFtpGroupStateGetInfoOk::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    // GetInfo is the one accepted source. GRP_STOP_FILEINFO is the answer that tells the owner the
    // size is known.
    return ArriveFrom(pGroup, nFromIndex, G::STATE_GETINFO, G::STATE_GETINFOOK,
                      "Unexpect state %s transfer to GetInfoOk", GRP_STOP_FILEINFO);
}

int CDGFtpGroupStateGetInfoOk::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    // The group rests here between the two phases; GETDATA is the state it goes on to when told to
    // continue.
    return ServeWaiting(pGroup, pEvent, G::STATE_GETDATA, G::STATE_GETINFOOK,
                        "Unexpect Event %d come in ftp getinfoOk status.");
}

// ---- GetData

void CDGFtpGroupStateGetData::PrepareConnection(CDGFtpLogicConnection* pConn) {
    pConn->m_nFlowMode = CDGFtpLogicConnection::FLOW_GET_DATA;
}

int CDGFtpGroupStateGetData::transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) {
    // The messages follow the two ways in: from Init, when no size query is wanted, and from
    // GetInfoOk, where the group is expected to have no connections left over.
    return EnterGetData(
        nFromIndex, pGroup,
        {"FTP GETDATA create connection failed in CDGFtpGroupStateGetData::TransitionFromInit!",
         "FTP GETDATA create connection failed in  "
         "CDGFtpGroupStateGetData::TransitionFromGetInfoOk!",
         "Defence Code Check, there is %d connections when ftp group in GetInfoOk status!",
         "Unexpect state %s transfer to FTP group GetData"});
}

int CDGFtpGroupStateGetData::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    return ServeWorking(pGroup, pEvent, "Unexpect Event %d come in FTP GETDATA status.");
}

// Unlike GetInfo, this state can meet a connection that found no piece or has just finished one;
// neither is a failure, so neither costs a retry.
int CDGFtpGroupStateGetData::ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup,
                                                              CDGLogicConnection* pConn, int nRet,
                                                              uint32_t) {
    int nResult = 0;
    if (CommonAnswer(pGroup, pConn, nRet, &nResult)) return nResult;
    switch (nRet) {
        case CONN_UNEXPECTED_REPLY:
            return pGroup->HandleConnectionRetry(pConn);
        case CONN_NO_PIECE:
            return HandleNoPiece(pGroup, pConn);
        case CONN_STOPPED:
            return HandleStopped(pGroup, pConn);
        case CONN_PIECE_DONE:
            // The next piece follows at once.
            return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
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
    // GetData is the one accepted source, and GETNEWPIECE_FINISH is the answer for the owner.
    return ArriveFrom(pGroup, nFromIndex, G::STATE_GETDATA, G::STATE_GETDATAOK,
                      "Unexpect state %s transfer to GetDataOk", GETNEWPIECE_FINISH);
}

int CDGFtpGroupStateGetDataOk::service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) {
    // GETDATA is the target again, so a group that has run out of pieces can go back to fetching.
    return ServeWaiting(pGroup, pEvent, G::STATE_GETDATA, G::STATE_GETDATAOK,
                        "Unexpect Event %d come in Ftp GetDataOk status.");
}
