/*
 * Sets up and ends an HTTP connection group and decides what follows when one of its connections
 * fails. The retry path swaps the connection for a new one that can inherit its piece; the stop
 * path removes it and picks the result for the whole group. Retry falls through to stop when the
 * retry budget is spent, no replacement can be created, or the replacement's start fails with
 * anything but a connect failure.
 */
#include "httpconngroup/CDGHttpLogicConnGroup.h"

#include <new>

#include "CDGConnectionManager.h"
#include "CDGFileConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"
#include "log/CLogger.h"
#include "httpconnection/CDGHttpLogicConnection.h"
#include "httpconnection/CDGHttpStates.h"
#include "httpconngroup/CDGHttpGroupStates.h"

#include <ace/Message_Block.h>

CDGHttpLogicConnGroup::CDGHttpLogicConnGroup() = default;

CDGHttpLogicConnGroup::~CDGHttpLogicConnGroup() = default;

int CDGHttpLogicConnGroup::init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask) {
    int nRet = CDGLogicConnGroup::init(stInfo, pTask);
    if (nRet != 0) return nRet;
    m_bChunked = 0;
    m_nGetDataOkFrom = -1;
    // Entered last, so the Init state finds the per-group fields already reset; a failed base init
    // never gets here.
    EnterInit();
    return 0;
}

void CDGHttpLogicConnGroup::fini() {
    // The states are left first, while the data that the base fini releases still exists.
    LeaveStates();
    CDGLogicConnGroup::fini();
}

CDGLogicConnection* CDGHttpLogicConnGroup::CreateLogicConnection() {
    CDGLogicConnection* p = new (std::nothrow) CDGHttpLogicConnection();
    if (p == nullptr)
        KH_LOG(LOG_LEVEL_ERR, "Http Logic Connection Group cann't create Http connection.");
    return p;
}

int CDGHttpLogicConnGroup::HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) {
    int nResult = 0;
    // When this returns true the outcome is already settled in nResult; the rules below are for a
    // group that still has connections.
    if (RemoveStoppedConnection(pConn, nCode, &nResult)) return nResult;
    KH_LOG(LOG_LEVEL_MSG, "%s There is still have %d Connections", m_szGroupIDPrintInfo,
           m_nConnCounts);
    m_nStopReason = nCode;
    if (nCode == GRP_STOP_RETRY) {
        // The first connection that is not working takes over; when all are busy the group simply
        // carries on with 0.
        for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext)
            if (!p->IsWorking()) return TakeOverWith(p);
        return 0;
    }
    if (nCode == GRP_STOP_BADANSWER || nCode == GRP_STOP_NOSIZE) {
        KH_LOG(LOG_LEVEL_MSG,
               "%s change v_nGrpStopCode %d from (ErrorPage or NoFileSize) to "
               "GRP_STOP_RETRY(CurrentConns%d)!<CDGHttpLogicConnGroup::HandleConnectionStop>",
               m_szGroupIDPrintInfo, nCode, m_nConnCounts);
        // One connection's bad answer or missing size does not end the group while others remain,
        // so the reason is recorded as a retry.
        m_nStopReason = GRP_STOP_RETRY;
        return 0;
    }
    return StopAllConnections(nCode);
}

// The budget belongs to the group, not to one connection. With 2 retries left, an uncounted call
// whose starts all fail to connect makes three starts: its own, then two counted ones (2 to 1, 1
// to 0), and then stops with GRP_STOP_RETRY.
int CDGHttpLogicConnGroup::HandleConnectionRetry(CDGLogicConnection* pConn, bool bCounted) {
    if (bCounted) {
        if (m_uiRetryTimesLeft < 1) return HandleConnectionStop(pConn, GRP_STOP_RETRY);
        KH_LOG(LOG_LEVEL_STA,
               "%s restart CN%d for download failed, with current retrytimes:%d(before --)",
               m_szGroupIDPrintInfo, pConn->GetConnID(), static_cast<int>(m_uiRetryTimesLeft));
        --m_uiRetryTimesLeft;
    } else {
        KH_LOG(LOG_LEVEL_STA, "%s restart CN%d for continued piece get failed",
               m_szGroupIDPrintInfo, pConn->GetConnID());
    }
    // Copied now because pConn must not be used once RenewConnection has replaced it.
    const int32_t nConnID = pConn->GetConnID();
    CDGPieceData* pKeep = nullptr;
    if (!m_bChunked && pConn->m_pPieceData != nullptr) {
        pKeep = pConn->m_pPieceData;
        // Rewinds the block's read and write pointers, so the new connection fills the piece from
        // its beginning.
        if (pKeep->m_pDataBlock != nullptr) pKeep->m_pDataBlock->reset();
        // Detached so that the piece has one holder at a time and does not go away with the old
        // connection.
        pConn->m_pPieceData = nullptr;
    }
    CDGLogicConnection* pNew = RenewConnection(
        pConn, "%s create connection failed in <CDGHttpLogicConnGroup::HandleConnectionRetry>");
    if (pNew == nullptr) {
        // Nobody holds the piece now: give it back so the task hands it out again.
        if (pKeep != nullptr && m_pBelongTask != nullptr)
            m_pBelongTask->PieceCanceled(pKeep, nullptr);
        // Null is passed because the old connection is already gone and there is no new one to
        // remove.
        return HandleConnectionStop(nullptr, -1);
    }
    pNew->m_pPieceData = pKeep;
    int nRet = pNew->Start();
    if (nRet == 0) return 0;
    // Always counted, even after an uncounted call, which bounds this recursion by the retries
    // left.
    if (nRet == CONN_CONNECT_FAIL) return HandleConnectionRetry(pNew, true);
    if (nRet != -1)
        KH_LOG(LOG_LEVEL_ERR,
               "%s restarted CN%d answered %d at its start in "
               "<CDGHttpLogicConnGroup::HandleConnectionRetry>",
               m_szGroupIDPrintInfo, nConnID, nRet);
    return HandleConnectionStop(pNew, -1);
}
