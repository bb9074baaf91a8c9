/*
 * Holds the record, piece position and TCP connections of one logic connection and filters the
 * events that reach it. A socket completion passes to the virtual ProcessEvent only if one of the
 * attached TCP connections claims it; otherwise it is logged and answered with 0, so the group
 * carries on. Start, stop and timer events skip that check. The base ProcessEvent does nothing,
 * leaving the protocol work to derived kinds. The task is looked up by identity on each request
 * instead of being held by pointer.
 */
#include "CDGLogicConnection.h"

#include <cstdio>
#include <cstring>

#include "CDGConnection.h"
#include "IDGConnTask.h"
#include "log/CLogger.h"

CDGLogicConnection::CDGLogicConnection() = default;

CDGLogicConnection::~CDGLogicConnection() {
    // A TCP connection that outlives its owner must not call back into it.
    for (CDGConnection*& pConn : m_pTcpConnection) {
        if (pConn != nullptr) pConn->ForgetOwner();
        pConn = nullptr;
    }
}

int CDGLogicConnection::init(const stConnInfo_t& stConnInfo) {
    // Pointers in the record are copied as they are: the URL and proxy profile remain someone
    // else's and must outlive this connection. The task finder and connector are left alone, so
    // what SetParts handed in before init survives.
    m_stConnInfo = stConnInfo;
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
    m_pPieceData = nullptr;
    m_nLastBlockID = -1;
    m_nLastPieceID = -1;
    m_pNext = nullptr;
    // Log lines carry an empty identity until BuildConnIDPrintInfo is called on the filled record.
    m_szConnIDPrintInfo[0] = '\0';
    if (m_stConnInfo.pUrlAddress == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_stConnInfo.pUrlAddress is null in CDGLogicConnection::init.");
        return -1;
    }
    m_nStopReason = -2;
    return 0;
}

void CDGLogicConnection::fini() {
    // Drops the URL pointer without deleting it, as the group owns that object. The ID and
    // sequence become 0 as well, so the group can no longer find this connection by its old
    // identity; unlink it first.
    std::memset(&m_stConnInfo, 0, sizeof(m_stConnInfo));
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
    m_pPieceData = nullptr;
    m_pNext = nullptr;
    m_nLastBlockID = -1;
    m_nLastPieceID = -1;
}

int CDGLogicConnection::ProcessEvent(uint32_t /*uiCode*/, void* /*pValue*/) {
    return 0;
}

int CDGLogicConnection::ProcessEvent(uint32_t /*uiCode*/) {
    return 0;
}

bool CDGLogicConnection::IsWorking() {
    // With this default, a group using the base HasPieceWork treats every listed connection as
    // busy, and HandleConnectionDone gives 506 only once the list is empty.
    return true;
}

void CDGLogicConnection::ResetCounters() {
    m_uiSendBytes = m_uiReservedBytes = m_uiRecvProtocolBytes = m_uiRecvDataBytes = 0;
}

void CDGLogicConnection::DetailReport() {}

int CDGLogicConnection::Start() {
    return ProcessEvent(START_TASK);
}

int CDGLogicConnection::Stop() {
    return ProcessEvent(STOP_TASK);
}

int CDGLogicConnection::ProcessConnectEvent(stEventElement_t* pElement) {
    for (CDGConnection* pConn : m_pTcpConnection) {
        // The result is returned straight from the loop, so the slots are not read again after a
        // handler that may have attached or detached TCP connections.
        if (pConn != nullptr && pConn->IsConnectFor(pElement))
            return ProcessEvent(ET_CONNECT, pElement);
    }
    // The socket of such a completion is closed once the event has been handled.
    KH_LOG(LOG_LEVEL_MSG, "%s drop connect event of Connection(%d, %u) it does not wait for",
           m_szConnIDPrintInfo, pElement->uiID, pElement->uiSeq);
    return 0;
}

int CDGLogicConnection::ProcessSendEvent(stEventElement_t* pElement) {
    for (CDGConnection* pConn : m_pTcpConnection) {
        // A completion counts only while the write it belongs to is still pending, which keeps a
        // late one from driving the current state.
        if (pConn != nullptr && pConn->IsWriteFor(pElement))
            return ProcessEvent(ET_MESSAGESEND, pElement);
    }
    KH_LOG(LOG_LEVEL_MSG, "%s drop send event of Connection(%d, %u) without a pending write",
           m_szConnIDPrintInfo, pElement->uiID, pElement->uiSeq);
    return 0;
}

int CDGLogicConnection::ProcessRecvEvent(stEventElement_t* pElement) {
    for (CDGConnection* pConn : m_pTcpConnection) {
        if (pConn != nullptr && pConn->IsReadFor(pElement))
            return ProcessEvent(ET_MESSAGERECV, pElement);
    }
    KH_LOG(LOG_LEVEL_MSG, "%s drop receive event of Connection(%d, %u) without a pending read",
           m_szConnIDPrintInfo, pElement->uiID, pElement->uiSeq);
    return 0;
}

int CDGLogicConnection::ProcessTimerEvent(stEventElement_t* pElement) {
    // A timer tick belongs to no particular socket, so there is nothing to match it against.
    return ProcessEvent(ET_TIMER, pElement);
}

// The lookup uses ID and sequence together, so a different task that has the same ID but another
// sequence is not meant by it. Callers must be ready for null, which is also the answer before
// SetParts has supplied a finder.
IDGConnTask* CDGLogicConnection::GetBelongTask(bool bAlsoDeleted) {
    if (m_pTaskFinder == nullptr) return nullptr;
    return m_pTaskFinder->FindConnTask(m_stConnInfo.stParent.nTaskID,
                                       m_stConnInfo.stParent.uiTaskSeq, bAlsoDeleted);
}

void CDGLogicConnection::BuildConnIDPrintInfo() {
    const stConnParent_t& stParent = m_stConnInfo.stParent;
    const char* szKind = "SK0";
    if (stParent.eSubTaskType == DG_SUBTASK_TYPE_URL)
        szKind = "SK1";
    else if (stParent.eSubTaskType == DG_SUBTASK_TYPE_TRN)
        szKind = "SK2";
    else
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, unexpect subtasktype %d in "
               "<CDGLogicConnGroup::BuildGroupIDPrintInfo>",
               stParent.eSubTaskType);
    // Three 32-bit numbers at their longest, 11 characters each, make 48 characters with the fixed
    // text, which fits the 65-byte buffer.
    std::snprintf(m_szConnIDPrintInfo, sizeof(m_szConnIDPrintInfo), "(ETK%d,%s,GP%d,CN%d)",
                  stParent.nTaskID, szKind, stParent.nGroupID, m_stConnInfo.nConnID);
}

void CDGLogicConnection::LogStateChange(const char* szFrom, const char* szTo) {
    if (szFrom == nullptr) {
        KH_LOG(LOG_LEVEL_STA, "%s being created successfully and come to %s status",
               m_szConnIDPrintInfo, szTo ? szTo : "");
    } else if (szTo == nullptr) {
        KH_LOG(LOG_LEVEL_STA, "%s being deleted successfully and come to %s status",
               m_szConnIDPrintInfo, szFrom);
    } else {
        KH_LOG(LOG_LEVEL_STA, "%s change from %s to %s", m_szConnIDPrintInfo, szFrom, szTo);
    }
}

void CDGLogicConnection::AttachTcpConnection(CDGConnection* pConn) {
    // Looking for a duplicate comes before looking for a free slot. With slots {null, D},
    // attaching D again would otherwise fill the first slot and leave D listed twice.
    for (CDGConnection* p : m_pTcpConnection) {
        if (p == pConn) return;
    }
    for (CDGConnection*& p : m_pTcpConnection) {
        if (p == nullptr) {
            p = pConn;
            return;
        }
    }
    // With both slots taken the connection is not recorded and the caller is not told, so its
    // completions would match no slot and be dropped.
    KH_LOG(LOG_LEVEL_ERR,
           "%s Defence Code Check, too many tcp connections in "
           "<CDGLogicConnection::AttachTcpConnection>",
           m_szConnIDPrintInfo);
}

void CDGLogicConnection::DetachTcpConnection(CDGConnection* pConn) {
    // Iterates by reference so that the slot itself is cleared and can be reused. Detaching a
    // connection that is not listed changes nothing, and the TCP connection is not deleted here.
    for (CDGConnection*& p : m_pTcpConnection) {
        if (p == pConn) p = nullptr;
    }
}
