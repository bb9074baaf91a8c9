/*
 * Keeps a group's logic connections in a singly linked list and turns the end of a connection into
 * a result for the group, where 0 means the group goes on. Start, stop, socket and timer calls
 * funnel into the virtual ProcessEvent, which does nothing here, so derived kinds supply the
 * behaviour. Connections are deleted through the connection manager by ID and sequence, and the
 * stop rules then look at what is left in the list. SetBelongTaskInfo has to run before init,
 * because init builds the log text from the task ID.
 */
#include "CDGLogicConnGroup.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CDGConnectionManager.h"
#include "log/CLogger.h"
#include "url/url_addr.h"

CDGLogicConnGroup::CDGLogicConnGroup() = default;

CDGLogicConnGroup::~CDGLogicConnGroup() = default;

void CDGLogicConnGroup::SetBelongTaskInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                          const stProxyProfile_t* pstProxyInfo) {
    m_nTaskID = nTaskID;
    m_uiTaskSeq = uiTaskSeq;
    // Just the pointer is kept, so the profile must outlive the group.
    m_pstProxyInfo = pstProxyInfo;
}

int CDGLogicConnGroup::init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask) {
    // Member-wise copy: the group now holds the same url_addr pointer as the caller's record, and
    // fini will delete it, so the caller must not.
    m_stConnGroupInfo = stInfo;
    m_uiReserved[0] = m_uiReserved[1] = 0;
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
    m_pConnListHead = m_pConnListTail = nullptr;
    m_nConnCounts = 0;
    // -2 stands for "no stop reason yet"; RemoveStoppedConnection turns it into -1 if it arrives
    // as a stop code.
    m_nStopReason = -2;
    m_uiRetryTimesLeft = stInfo.uiRetryTimes;
    if (m_stConnGroupInfo.pUrlAddress == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_stConnGroupInfo.pUrlAddress is null in "
               "CDGLogicConnGroup::init.");
        return -1;
    }
    m_pBelongTask = pTask;
    // Needs both the copied record and the task ID, hence its place after the copy and the URL
    // check. When init returns -1 the text is not rebuilt.
    BuildGroupIDPrintInfo();
    return 0;
}

void CDGLogicConnGroup::fini() {
    // Connection records borrow this URL object, so the connections must be finished with it
    // before fini runs.
    delete m_stConnGroupInfo.pUrlAddress;
    // Also nulls pUrlAddress, which makes a second fini delete a null pointer, a no-op.
    std::memset(&m_stConnGroupInfo, 0, sizeof(m_stConnGroupInfo));
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
    m_pConnListHead = m_pConnListTail = nullptr;
    m_nConnCounts = 0;
    m_nStopReason = 0;
}

int CDGLogicConnGroup::ProcessEvent(uint32_t /*uiCode*/, void* /*pValue*/) {
    return 0;
}

int CDGLogicConnGroup::ProcessEvent(uint32_t /*uiCode*/) {
    return 0;
}

// If the group is empty after the removal, the code itself becomes the result. Otherwise a retry
// stop lets the remaining connections run on, while any other code stops them too. With two
// connections, a stop with 501 returns 0 for the first and 501 for the second. pConn must not be
// used after this call.
int CDGLogicConnGroup::HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) {
    int nResult = 0;
    if (RemoveStoppedConnection(pConn, nCode, &nResult)) return nResult;
    KH_LOG(LOG_LEVEL_MSG, "There is still have %d connection in group(%d)", m_nConnCounts,
           m_stConnGroupInfo.nGroupID);
    DetailReport();
    m_nStopReason = nCode;
    if (nCode == GRP_STOP_RETRY) return 0;
    return StopAllConnections(nCode);
}

bool CDGLogicConnGroup::RemoveStoppedConnection(CDGLogicConnection* pConn, int32_t nCode,
                                                int* pnResult) {
    if (pConn != nullptr && m_pConnectionManager != nullptr)
        m_pConnectionManager->DeleteConnection(pConn->GetConnID(), pConn->GetConnSeq(), this);
    // The count is read after the deletion and relies on the manager having unlinked the
    // connection. *pnResult is written only on the path that returns true.
    if (m_nConnCounts > 0) return false;
    *pnResult = nCode;
    if (nCode == -2) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_nStopReason is invalid in "
               "CDGLogicConnGroup::HandleConnectionStop.");
        *pnResult = -1;
    }
    return true;
}

// A start that fails with 601 goes through the virtual stop rule, so a derived kind's own rule
// applies: in the base, 0 if other connections remain, 501 if this was the last. Any other failure
// stops the whole group with -1, which is returned at once only if no connection needs time to
// stop.
int CDGLogicConnGroup::TakeOverWith(CDGLogicConnection* pConn) {
    int nRet = pConn->Start();
    if (nRet == 0) return 0;
    if (nRet == CONN_CONNECT_FAIL) return HandleConnectionStop(pConn, GRP_STOP_RETRY);
    return StopAllConnections(-1);
}

void CDGLogicConnGroup::DetailReport() {
    KH_LOG(LOG_LEVEL_MSG, "--------- Group(%d) Detail Report Start ---------",
           m_stConnGroupInfo.nGroupID);
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) p->DetailReport();
    KH_LOG(LOG_LEVEL_MSG, "-------- Group(%d) Detail Report End Task-----------",
           m_stConnGroupInfo.nGroupID);
}

void CDGLogicConnGroup::ResetCounters() {
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
}

CDGLogicConnection* CDGLogicConnGroup::CreateLogicConnection() {
    return new (std::nothrow) CDGLogicConnection();
}

// A limit of 0 makes an empty group count as full.
bool CDGLogicConnGroup::IsConnectionFull() {
    return static_cast<uint32_t>(m_nConnCounts) == m_stConnGroupInfo.uiMaxConnections;
}

void CDGLogicConnGroup::AddConnection(CDGLogicConnection* pConn) {
    // New connections go in at the head, so the tail is set just once, by the first one. Adding 7
    // and then 8 gives 8, 7 with the tail at 7.
    pConn->m_pNext = m_pConnListHead;
    m_pConnListHead = pConn;
    if (m_pConnListTail == nullptr) m_pConnListTail = pConn;
    ++m_nConnCounts;
}

// Unlinks without deleting; the object still belongs to whoever called. Both ID and sequence must
// match, because RenewConnection and others identify a connection by the pair.
int CDGLogicConnGroup::RemoveConnection(int32_t nConnID, uint32_t uiConnSeq) {
    CDGLogicConnection* pPrev = nullptr;
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; pPrev = p, p = p->m_pNext) {
        if (p->GetConnID() != nConnID || p->GetConnSeq() != uiConnSeq) continue;
        if (pPrev == nullptr)
            m_pConnListHead = p->m_pNext;
        else
            pPrev->m_pNext = p->m_pNext;
        // When the last entry goes, the tail steps back to its predecessor, or to null if the list
        // is now empty, which AddConnection depends on.
        if (m_pConnListTail == p) m_pConnListTail = pPrev;
        p->m_pNext = nullptr;
        --m_nConnCounts;
        return 0;
    }
    KH_LOG(LOG_LEVEL_ERR, "Connection cann't be found in list. it's internal error.");
    return -1;
}

// Task 3 with a URL subtask and group 1 gives "(ETK3,SK1,GP1)". An unknown subtask type is logged
// but still yields a usable text with SK0.
void CDGLogicConnGroup::BuildGroupIDPrintInfo() {
    const char* szKind = "SK0";
    if (m_stConnGroupInfo.eSubTaskType == DG_SUBTASK_TYPE_URL)
        szKind = "SK1";
    else if (m_stConnGroupInfo.eSubTaskType == DG_SUBTASK_TYPE_TRN)
        szKind = "SK2";
    else
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, unexpect subtasktype %d in "
               "<CDGLogicConnGroup::BuildGroupIDPrintInfo>",
               m_stConnGroupInfo.eSubTaskType);
    std::snprintf(m_szGroupIDPrintInfo, sizeof(m_szGroupIDPrintInfo), "(ETK%d,%s,GP%d)", m_nTaskID,
                  szKind, m_stConnGroupInfo.nGroupID);
}

int CDGLogicConnGroup::GetStateIndex() {
    return 0;
}

int CDGLogicConnGroup::Start() {
    return ProcessEvent(START_TASK);
}

int CDGLogicConnGroup::Stop() {
    return ProcessEvent(STOP_TASK);
}

int CDGLogicConnGroup::ProcessConnectEvent(stEventElement_t* pElement) {
    return ProcessEvent(ET_CONNECT, pElement);
}

int CDGLogicConnGroup::ProcessSendEvent(stEventElement_t* pElement) {
    return ProcessEvent(ET_MESSAGESEND, pElement);
}

int CDGLogicConnGroup::ProcessRecvEvent(stEventElement_t* pElement) {
    return ProcessEvent(ET_MESSAGERECV, pElement);
}

int CDGLogicConnGroup::ProcessTimerEvent(stEventElement_t* pElement) {
    return ProcessEvent(ET_TIMER, pElement);
}

// The task ID and sequence written here are what CDGLogicConnection::GetBelongTask later searches
// by, so the record must be filled before the connection is initialised with it.
void CDGLogicConnGroup::FillConnectionParentInfo(stConnInfo_t& stConnInfo) {
    stConnInfo.stParent.nTaskID = m_nTaskID;
    stConnInfo.stParent.uiTaskSeq = m_uiTaskSeq;
    stConnInfo.stParent.eSubTaskType = m_stConnGroupInfo.eSubTaskType;
    stConnInfo.stParent.nGroupID = m_stConnGroupInfo.nGroupID;
    stConnInfo.stParent.uiGroupSeq = m_stConnGroupInfo.uiGroupSeq;
}

// A nonzero answer from Stop means the connection ended at once and can be deleted; 0 means it is
// still winding down and stays listed. With reason 503 and answers 609, 609, 0, two are deleted
// and the result is 0. An empty list returns the reason straight away.
int CDGLogicConnGroup::StopAllConnections(int32_t nReason) {
    m_nStopReason = nReason;
    bool bAllStopped = true;
    CDGLogicConnection* pNext = nullptr;
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = pNext) {
        // The successor is read first, because p may be deleted below and RemoveConnection clears
        // its m_pNext.
        pNext = p->m_pNext;
        if (p->Stop() != 0) {
            if (m_pConnectionManager != nullptr)
                m_pConnectionManager->DeleteConnection(p->GetConnID(), p->GetConnSeq(), this);
        } else {
            bAllStopped = false;
        }
    }
    return bAllStopped ? m_nStopReason : 0;
}

void CDGLogicConnGroup::LogStateChange(const char* szFrom, const char* szTo) {
    // The creation case is tested first, so two null names land here and print an empty state.
    if (szFrom == nullptr) {
        KH_LOG(LOG_LEVEL_STA, "%s being created successfully and come to %s status",
               m_szGroupIDPrintInfo, szTo ? szTo : "");
    } else if (szTo == nullptr) {
        KH_LOG(LOG_LEVEL_STA, "%s being deleted successfully and come to %s status",
               m_szGroupIDPrintInfo, szFrom);
    } else {
        KH_LOG(LOG_LEVEL_STA, "%s change from %s to %s", m_szGroupIDPrintInfo, szFrom, szTo);
    }
}

CDGLogicConnection* CDGLogicConnGroup::FindConnection(int32_t nConnID, uint32_t uiConnSeq) const {
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (p->GetConnID() == nConnID && p->GetConnSeq() == uiConnSeq) return p;
    }
    return nullptr;
}

CDGLogicConnection* CDGLogicConnGroup::RenewConnection(CDGLogicConnection* pConn,
                                                       const char* szFailText) {
    // Identity is copied out before the deletion, since pConn is gone by the time its successor is
    // created.
    const int32_t nConnID = pConn->GetConnID();
    const uint32_t uiConnSeq = pConn->GetConnSeq();
    if (m_pConnectionManager != nullptr)
        m_pConnectionManager->DeleteConnection(nConnID, uiConnSeq, this);
    CDGLogicConnection* pNew =
        m_pConnectionManager != nullptr
            ? m_pConnectionManager->CreateConnection(this, nConnID, uiConnSeq)
            : nullptr;
    // szFailText is itself the format string, so it must hold exactly one %s and no other
    // conversion.
    if (pNew == nullptr) KH_LOG(LOG_LEVEL_ERR, szFailText, m_szGroupIDPrintInfo);
    return pNew;
}

bool CDGLogicConnGroup::HasPieceWork(CDGLogicConnection* pConn) {
    return pConn->IsWorking();
}

int CDGLogicConnGroup::HandleNewPieceFail(CDGLogicConnection* pConn) {
    // A lone connection is taken to be pConn itself, so its failure already means nobody has work.
    if (m_nConnCounts == 1) {
        KH_LOG(LOG_LEVEL_MSG, "%s come into new piece fail when have only one connection",
               pConn->GetIDText());
        return GETNEWPIECE_FINISH;
    }
    int nOthers = 0;
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        // pConn has just reported that it found no piece, so its own working state is not asked;
        // one other connection with work is enough to keep the group going.
        if (p == pConn) continue;
        if (HasPieceWork(p)) return 0;
        ++nOthers;
    }
    KH_LOG(LOG_LEVEL_MSG, "%s all come into new piece fail when have %d connections",
           pConn->GetIDText(), nOthers);
    return GETNEWPIECE_FINISH;
}

int CDGLogicConnGroup::HandleConnectionDone(CDGLogicConnection* pConn) {
    if (m_pConnectionManager != nullptr)
        m_pConnectionManager->DeleteConnection(pConn->GetConnID(), pConn->GetConnSeq(), this);
    // The finished connection has already left the list, so the walk sees just the others. An
    // empty list falls through to 506.
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (HasPieceWork(p)) return 0;
    }
    return GETNEWPIECE_FINISH;
}
