/*
 * Holds one group's page connections in a singly linked list threaded through their own m_pNext,
 * and stops, reports on and identifies them as a unit. init has to run first, because it takes the
 * connection manager from the task, and StopAllConnections reaches that manager through
 * ReleaseConnection. The event, stop and capacity handlers here are neutral defaults returning 0,
 * virtual so that a derived group can replace them.
 */
#include "CSGLogicConnGroup.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CSGConnectionManager.h"
#include "log/CLogger.h"

namespace siftery {

CSGLogicConnGroup::CSGLogicConnGroup() = default;

CSGLogicConnGroup::~CSGLogicConnGroup() = default;

int CSGLogicConnGroup::init(const stConnGroupInfo_t& stInfo, ISGConnTask* pTask) {
    m_stConnGroupInfo = stInfo;
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
    m_pHead = m_pTail = nullptr;
    m_nConnCount = 0;
    m_nStopReason = -2;
    // Task and group record must both be in place before BuildGroupIDPrintInfo runs, as it formats
    // the ID text from them.
    m_pBelongTask = pTask;
    m_szIDInfo[0] = '\0';
    BuildGroupIDPrintInfo();
    // A null task also ends in -1, but by then the other fields have been set and the ID text
    // shows task 0.
    m_pConnManager = pTask != nullptr ? pTask->GetConnectionManager() : nullptr;
    return m_pConnManager == nullptr ? -1 : 0;
}

// Forgets the list without deleting its connections or resetting their m_pNext, since the group
// does not own them. The task and manager pointers and the ID text keep their values.
void CSGLogicConnGroup::fini() {
    std::memset(&m_stConnGroupInfo, 0, sizeof(m_stConnGroupInfo));
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
    m_pHead = m_pTail = nullptr;
    m_nConnCount = 0;
    m_nStopReason = 0;
}

int CSGLogicConnGroup::ProcessEvent(uint32_t, stStdEvent_t*) {
    return 0;
}

int CSGLogicConnGroup::HandleConnectionStop(CSGLogicConnection*, int) {
    return 0;
}

void CSGLogicConnGroup::DetailReport() {
    KH_LOG(LOG_LEVEL_MSG, "--------- Group(%d) Detail Report Start ---------",
           m_stConnGroupInfo.nGroupID);
    for (CSGLogicConnection* p = m_pHead; p != nullptr; p = p->m_pNext) p->DetailReport();
    KH_LOG(LOG_LEVEL_MSG, "-------- Group(%d) Detail Report End Task-----------",
           m_stConnGroupInfo.nGroupID);
}

void CSGLogicConnGroup::ResetCounters() {
    std::memset(m_uiCounters, 0, sizeof(m_uiCounters));
}

CSGLogicConnection* CSGLogicConnGroup::CreateLogicConnection() {
    return new (std::nothrow) CSGLogicConnection();
}

int CSGLogicConnGroup::IsConnectionFull() {
    return 0;
}

// Links at the head, so the newest connection comes first: adding A and then B gives B, A with the
// tail still on A. pConn must not be null.
void CSGLogicConnGroup::AddConnection(CSGLogicConnection* pConn) {
    pConn->m_pNext = m_pHead;
    m_pHead = pConn;
    if (m_pTail == nullptr) m_pTail = pConn;
    ++m_nConnCount;
}

// Unlinks but does not delete. Both the ID and the sequence number must match, so an outdated pair
// cannot take out a later connection that has the same ID.
int CSGLogicConnGroup::RemoveConnection(int32_t nConnID, uint32_t uiConnSeq) {
    CSGLogicConnection* pPrev = nullptr;
    for (CSGLogicConnection* p = m_pHead; p != nullptr; pPrev = p, p = p->m_pNext) {
        if (p->m_stConnInfo.nConnID != nConnID || p->m_stConnInfo.uiConnSeq != uiConnSeq) continue;
        if (pPrev == nullptr)
            m_pHead = p->m_pNext;
        else
            pPrev->m_pNext = p->m_pNext;
        // Removing the last element moves the tail back to its predecessor, which is null when it
        // was the only one.
        if (m_pTail == p) m_pTail = pPrev;
        p->m_pNext = nullptr;
        --m_nConnCount;
        return 0;
    }
    KH_LOG(LOG_LEVEL_ERR, "Connection cann't be found in list. it's internal error.");
    return -1;
}

void CSGLogicConnGroup::BuildGroupIDPrintInfo() {
    const int32_t nTaskID = m_pBelongTask != nullptr ? m_pBelongTask->GetTaskID() : 0;
    // Task 7 with group 3 gives "(ETK7,SK1,GP3)". Another subtask type is logged as an error but
    // still gets a usable text, marked SK0.
    if (m_stConnGroupInfo.eSubTaskType == SG_SUBTASK_DIRECT) {
        std::snprintf(m_szIDInfo, sizeof(m_szIDInfo), "(ETK%d,SK1,GP%d)", nTaskID,
                      m_stConnGroupInfo.nGroupID);
        return;
    }
    KH_LOG(LOG_LEVEL_ERR,
           "Defence Code Check, unexpect subtasktype %d in <CSGLogicConnGroup::BuildGroupIDPrintInfo>",
           m_stConnGroupInfo.eSubTaskType);
    std::snprintf(m_szIDInfo, sizeof(m_szIDInfo), "(ETK%d,SK0,GP%d)", nTaskID,
                  m_stConnGroupInfo.nGroupID);
}

int CSGLogicConnGroup::StopAllConnections(int nCode) {
    m_nStopReason = nCode;
    CSGLogicConnection* p = m_pHead;
    while (p != nullptr) {
        // Read the successor first: releasing p may delete it or clear its m_pNext.
        CSGLogicConnection* pNext = p->m_pNext;
        // Non-zero means the connection has stopped and can be released now; with 0 it stays in
        // the list.
        if (p->ProcessStopEvent() != 0) ReleaseConnection(p);
        p = pNext;
    }
    // A group that had no connections returns the code too. Callers need a non-zero nCode to tell
    // this result from the 0 that means some remain.
    return m_pHead == nullptr ? m_nStopReason : 0;
}

void CSGLogicConnGroup::ReleaseConnection(CSGLogicConnection* pConn) {
    m_pConnManager->ReleaseConnection(pConn, this);
}

void CSGLogicConnGroup::GetGroupIDInfo(stConnParent_t* pParent) const {
    pParent->nTaskID = m_pBelongTask != nullptr ? m_pBelongTask->GetTaskID() : 0;
    pParent->uiTaskSeq = m_pBelongTask != nullptr ? m_pBelongTask->GetTaskSeq() : 0;
    pParent->eSubTaskType = m_stConnGroupInfo.eSubTaskType;
    pParent->nGroupID = m_stConnGroupInfo.nGroupID;
    pParent->uiGroupSeq = m_stConnGroupInfo.uiGroupSeq;
}

}  // namespace siftery
