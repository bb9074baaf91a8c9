/*
 * Manages the life of an FTP group's connections: creating them, replacing failed ones and
 * deciding when the group is over. Failures reach HandleConnectionRetry, which spends the retry
 * budget and falls back to HandleConnectionStop when it is used up. HandleConnectionStop then ends
 * the group, stops the remaining connections or lets an idle one take over. The group states call
 * these methods and pass their results on as group codes.
 */
#include "ftpconngroup/CDGFtpLogicConnGroup.h"

#include <new>

#include "CDGConnectionManager.h"
#include "log/CLogger.h"
#include "ftpconnection/CDGFtpLogicConnection.h"
#include "ftpconnection/CDGFtpStates.h"
#include "ftpconngroup/CDGFtpGroupStates.h"

namespace {

CDGFtpLogicConnection* Ftp(CDGLogicConnection* p) {
    return static_cast<CDGFtpLogicConnection*>(p);
}

}  // namespace

CDGFtpLogicConnGroup::CDGFtpLogicConnGroup() = default;

CDGFtpLogicConnGroup::~CDGFtpLogicConnGroup() = default;

int CDGFtpLogicConnGroup::init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask) {
    int nRet = CDGLogicConnGroup::init(stInfo, pTask);
    if (nRet != 0) return nRet;
    // The base must have accepted the record first; a failed base init leaves the group without a
    // state.
    EnterInit();
    return 0;
}

void CDGFtpLogicConnGroup::fini() {
    // The reverse of init: the states are left while the base data still exists.
    LeaveStates();
    CDGLogicConnGroup::fini();
}

CDGLogicConnection* CDGFtpLogicConnGroup::CreateLogicConnection() {
    CDGLogicConnection* p = new (std::nothrow) CDGFtpLogicConnection();
    if (p == nullptr)
        KH_LOG(LOG_LEVEL_ERR, "Ftp Logic Connection Group cann't create Ftp Logic connection.");
    return p;
}

int CDGFtpLogicConnGroup::HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) {
    int nResult = 0;
    // True means the removal already settled the group's answer. Past this point other connections
    // remain.
    if (RemoveStoppedConnection(pConn, nCode, &nResult)) return nResult;
    KH_LOG(LOG_LEVEL_MSG, "%s There is still have %d Connections", m_szGroupIDPrintInfo,
           m_nConnCounts);
    // Kept for later: connections that stop asynchronously are answered with this reason when
    // their CONN_STOPPED arrives.
    m_nStopReason = nCode;
    if (nCode != GRP_STOP_RETRY) return StopAllConnections(nCode);
    // A connection that found no piece waits in Init: it takes over.
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (Ftp(p)->GetStateIndex() == CDGFtpStateTable::STATE_INIT) return TakeOverWith(p);
    }
    // No connection is idle, so the remaining ones simply carry on.
    return 0;
}

int CDGFtpLogicConnGroup::HandleConnectionRetry(CDGLogicConnection* pConn) {
    if (m_uiRetryTimesLeft < 1) return HandleConnectionStop(pConn, GRP_STOP_RETRY);
    KH_LOG(LOG_LEVEL_STA, "%s restart CN%d for download failed", m_szGroupIDPrintInfo,
           pConn->GetConnID());
    // Spent before the new connection starts, which bounds the recursion below: with 2 retries
    // left, two replacements may fail to connect before the group gets GRP_STOP_RETRY.
    --m_uiRetryTimesLeft;
    // Read before RenewConnection, which replaces pConn.
    const int32_t nFlow = Ftp(pConn)->m_nFlowMode;
    CDGLogicConnection* pNew = RenewConnection(
        pConn, "%s create connection failed in <CDGFtpLogicConnGroup::HandleConnectionRetry>");
    // There is no replacement to remove, hence the null connection.
    if (pNew == nullptr) return HandleConnectionStop(nullptr, -1);
    // A discontinued piece was given back with the old connection: start over.
    Ftp(pNew)->m_nFlowMode = nFlow == CDGFtpLogicConnection::FLOW_GET_INFO
                                 ? CDGFtpLogicConnection::FLOW_GET_INFO
                                 : CDGFtpLogicConnection::FLOW_GET_DATA;
    int nRet = pNew->Start();
    if (nRet == 0) return 0;
    if (nRet == CONN_CONNECT_FAIL) return HandleConnectionRetry(pNew);
    return HandleConnectionStop(pNew, -1);
}

int CDGFtpLogicConnGroup::HandleNewPieceFail(CDGLogicConnection* pConn) {
    // Set before the base call, so that HasPieceWork already answers false for this connection.
    Ftp(pConn)->m_bNoPiece = true;
    return CDGLogicConnGroup::HandleNewPieceFail(pConn);
}

bool CDGFtpLogicConnGroup::HasPieceWork(CDGLogicConnection* pConn) {
    return !Ftp(pConn)->m_bNoPiece;
}
