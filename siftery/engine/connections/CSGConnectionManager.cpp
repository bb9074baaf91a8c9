/*
 * Creates page connections for their groups, files them in a table by ID, and takes them out
 * again. Both CreateConnection overloads settle the ID and sequence number, let MakeConnection
 * build the object and join it to its group, then enter it in the table. ReleaseConnection deletes
 * an idle connection at once but parks one with I/O outstanding, which ReapParked deletes after
 * its last completion. SetEnvironment has to run before the first creation, because its two
 * pointers are handed to each new connection.
 */
#include "CSGConnectionManager.h"

#include "CSGLogicConnGroup.h"
#include "log/CLogger.h"

namespace siftery {

CSGConnectionManager::CSGConnectionManager() = default;

CSGConnectionManager::~CSGConnectionManager() = default;

int CSGConnectionManager::init(const stSifteryProviderCfg_t&) {
    ResetTable(true);
    return 0;
}

void CSGConnectionManager::fini() {
    ResetTable(false);
}

// Expects the ID, sequence number, request and retry times already in stInfo and fills in the rest
// from the group and its task. The caller must test the returned pointer, not *pnResult: 0 stands
// both for success and for a group that produced no object. Entering the connection in the table
// is left to the caller.
CSGLogicConnection* CSGConnectionManager::MakeConnection(CSGLogicConnGroup* pGroup,
                                                         stConnInfo_t& stInfo, int* pnResult) {
    if (pGroup->IsConnectionFull() != 0) {
        *pnResult = RESULT_GROUP_FULL;
        return nullptr;
    }
    if (pGroup->m_pBelongTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_pBelongTask is null in CSGConnectionManager::CreateConnection");
        *pnResult = SG_FAIL;
        return nullptr;
    }
    CSGLogicConnection* pConn = pGroup->CreateLogicConnection();
    if (pConn == nullptr) {
        *pnResult = 0;
        return nullptr;
    }
    pGroup->GetGroupIDInfo(&stInfo.stParent);
    stInfo.nConnKind = SG_CONN_KIND_HTTP;
    stInfo.pstProxyInfo = &pGroup->m_pBelongTask->GetProxyProfile();
    stInfo.nTimeOut = pGroup->m_stConnGroupInfo.nTimeOut;
    // Comes before init, so the task finder and connector are already in place when init runs.
    pConn->SetEnvironment(m_pTaskFinder, m_pConnector);
    const int nRet = pConn->init(stInfo);
    if (nRet != 0) {
        // Neither the group nor the table knows the connection yet, so fini and delete undo
        // everything.
        pConn->fini();
        delete pConn;
        *pnResult = nRet;
        return nullptr;
    }
    pGroup->AddConnection(pConn);
    pConn->BuildConnIDPrintInfo();
    pConn->PrintStateChange(nullptr, "Init");
    *pnResult = 0;
    return pConn;
}

CSGLogicConnection* CSGConnectionManager::CreateConnection(CSGLogicConnGroup* pGroup,
                                                           stChechHealthParam_t* pRequest,
                                                           int* pnResult) {
    // Refusing here means an ID is asked for only while the table has room.
    if (RefuseWhenFull()) {
        *pnResult = RESULT_TABLE_FULL;
        return nullptr;
    }
    stConnInfo_t stInfo{};
    stInfo.nConnID = m_table.NextFreeID();
    stInfo.uiConnSeq = m_table.NextConnSeq();
    stInfo.pRequest = pRequest;
    stInfo.uiRetryTimes = static_cast<uint32_t>(pGroup->m_stConnGroupInfo.nRetryTimes);
    CSGLogicConnection* pConn = MakeConnection(pGroup, stInfo, pnResult);
    if (pConn == nullptr) return nullptr;
    AddConnection(pConn, stInfo.nConnID, stInfo.uiConnSeq);
    return pConn;
}

// The result is preset to SG_FAIL, so each early return below reports it. The slot test reads the
// raw table, so a parked connection also blocks its ID until it has been reaped; that refusal is
// not logged.
CSGLogicConnection* CSGConnectionManager::CreateConnection(CSGLogicConnGroup* pGroup,
                                                           const stConnInfo_t& stGiven,
                                                           int* pnResult) {
    *pnResult = SG_FAIL;
    if (stGiven.nConnID == 0 || stGiven.uiConnSeq == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_stConnInfo.nConnID = 0 or v_stConnInfo.uiConnSeq = 0 in "
               "CSGConnectionManager::CreateConnection");
        return nullptr;
    }
    // Bounds the ID before it indexes the table. With a limit of 1000, ID 1000 passes while 1001
    // and -1 are refused.
    if (stGiven.nConnID > MAX_CONN_NUM || stGiven.nConnID < 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_stConnInfo.nConnID > MaxConns in "
               "CSGConnectionManager::CreateConnection");
        return nullptr;
    }
    // The old connection of this identity must be gone: a live slot is never overwritten.
    if (m_table.At(stGiven.nConnID) != nullptr) return nullptr;
    // A copy, because MakeConnection overwrites the parent, kind, proxy and timeout, while the
    // caller's struct is const.
    stConnInfo_t stInfo = stGiven;
    CSGLogicConnection* pConn = MakeConnection(pGroup, stInfo, pnResult);
    if (pConn == nullptr) return nullptr;
    AddConnectionAt(pConn, stInfo.nConnID, stInfo.uiConnSeq);
    return pConn;
}

CSGLogicConnection* CSGConnectionManager::GetConnection(int32_t nConnID, uint32_t uiConnSeq) {
    CSGLogicConnection* pConn =
        kitholm::CConnectionManager<CSGLogicConnection, CSGLogicConnGroup,
                                    SG_MAX_CONN_NUM>::GetConnection(nConnID, uiConnSeq);
    return pConn != nullptr && !pConn->m_bParked ? pConn : nullptr;
}

void CSGConnectionManager::ReleaseConnection(CSGLogicConnection* pConn, CSGLogicConnGroup* pGroup) {
    // Copied out first, since both paths below identify the connection by this pair.
    const int32_t nConnID = pConn->GetConnID();
    const uint32_t uiConnSeq = pConn->GetConnSeq();
    if (!pConn->HasPendingIo()) {
        DeleteConnection(nConnID, uiConnSeq, pGroup);
        return;
    }
    if (pGroup != nullptr) pGroup->RemoveConnection(nConnID, uiConnSeq);
    // The parked connection may outlast its request, so it lets go of the pointer.
    pConn->m_stConnInfo.pRequest = nullptr;
    pConn->AbandonIo();
    // The table entry stays, which is how ReapParked finds the connection when a completion
    // arrives.
    pConn->m_bParked = true;
    KH_LOG(LOG_LEVEL_MSG,
           "(CM)Connection(%d, %u) waits for its cancelled operations before it is deleted",
           nConnID, uiConnSeq);
}

// With a read and a write outstanding, the first completion is taken and the connection stays
// parked; the second leaves nothing pending and deletes it. Returning false leaves the event to
// the caller.
bool CSGConnectionManager::ReapParked(stStdEvent_t* pEvent) {
    if (pEvent->uiEventCode != ET_TCP_MESSAGE_RECV && pEvent->uiEventCode != ET_TCP_MESSAGE_SEND)
        return false;
    const int32_t nConnID = static_cast<int32_t>(pEvent->uiID);
    CSGLogicConnection* pConn = m_table.At(nConnID);
    // The sequence number must match too: an event for (7, 40) is not taken by a parked connection
    // (7, 41).
    if (pConn == nullptr || !pConn->m_bParked || pConn->GetConnSeq() != pEvent->uiSeq) return false;
    pConn->TakeAbandonedCompletion(pEvent->uiEventCode, pEvent);
    // No group is passed because ReleaseConnection already removed the connection from it.
    if (!pConn->HasPendingIo()) DeleteConnection(nConnID, pEvent->uiSeq, nullptr);
    return true;
}

// An empty or parked slot gives -1 silently, whereas an invalid ID or a different sequence number
// is logged as well. With a null pParent the call only tests whether the live connection exists.
int CSGConnectionManager::GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq,
                                                  stConnParent_t* pParent) {
    if (!m_table.IsValidID(nConnID)) {
        KH_LOG(LOG_LEVEL_ERR,
               "ConnectionManager process an invalid connection id!,ConnectionID = %d, "
               "ConnectionSequence = %d",
               nConnID, uiConnSeq);
        return -1;
    }
    CSGLogicConnection* pConn = m_table.At(nConnID);
    if (pConn == nullptr || pConn->m_bParked) return -1;
    if (pConn->GetConnSeq() != uiConnSeq) {
        KH_LOG(LOG_LEVEL_ERR,
               "ConnectionManager process an invalid connection event!,ConnectionID = %d, "
               "ConnectionSequence = %d",
               nConnID, uiConnSeq);
        return -1;
    }
    if (pParent != nullptr) *pParent = pConn->GetParent();
    return 0;
}

}  // namespace siftery
