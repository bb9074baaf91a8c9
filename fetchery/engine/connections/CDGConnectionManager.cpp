/*
 * Creates logic connections for a group, enters them in the table under an ID and sequence number,
 * and routes socket completions back to them by that pair. Both forms of CreateConnection settle
 * the identity and leave the building to MakeConnection, then enter the result in the table only
 * if it succeeded. The task finder and connector stored by init are handed to each connection
 * made, so init has to come before the first creation.
 */
#include "CDGConnectionManager.h"

#include <cstring>

#include "CDGLogicConnGroup.h"
#include "log/CLogger.h"

CDGConnectionManager::CDGConnectionManager() = default;

CDGConnectionManager::~CDGConnectionManager() = default;

int CDGConnectionManager::init(const stServiceProviderCfg_t& /*stCfg*/,
                               IDGConnTaskFinder* pTaskFinder, CDGConnector* pConnector) {
    m_pTaskFinder = pTaskFinder;
    m_pConnector = pConnector;
    ResetTable(true);
    return 0;
}

void CDGConnectionManager::fini() {
    m_pTaskFinder = nullptr;
    m_pConnector = nullptr;
    ResetTable(false);
}

// Builds the connection and adds it to the group but not to the table, which is the caller's step.
// pGroup is used without a test, so both callers refuse null beforehand.
CDGLogicConnection* CDGConnectionManager::MakeConnection(CDGLogicConnGroup* pGroup, int32_t nConnID,
                                                         uint32_t uiConnSeq) {
    if (pGroup->IsConnectionFull()) return nullptr;
    CDGLogicConnection* pConn = pGroup->CreateLogicConnection();
    if (pConn == nullptr) return nullptr;

    stConnInfo_t stInfo;
    // Zeroes the record first, so fields not assigned below start as 0.
    std::memset(&stInfo, 0, sizeof(stInfo));
    stInfo.nConnID = nConnID;
    stInfo.uiConnSeq = uiConnSeq;
    stInfo.uiReservedMarker = DG_CONNINFO_MARKER;
    const stConnGroupInfo_t& stGroup = pGroup->m_stConnGroupInfo;
    std::memcpy(stInfo.sURL, stGroup.sURL, sizeof(stInfo.sURL));
    // The copy takes the full array whatever it holds, so the last byte is forced to zero to keep
    // the URL a terminated string.
    stInfo.sURL[sizeof(stInfo.sURL) - 1] = '\0';
    if (pGroup->m_pBelongTask == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, m_pBelongTask is null in CDGConnectionManager::CreateConnection");
        // Nothing has been initialised yet, so a plain delete is enough; after a failed init
        // below, fini has to run first.
        delete pConn;
        return nullptr;
    }
    stInfo.pstProxyInfo = pGroup->GetProxyInfo();
    stInfo.pUrlAddress = stGroup.pUrlAddress;
    stInfo.uiConnectTimeout = stGroup.uiConnectTimeout;
    // The parent record is part of the identity from the start, so that the
    // connection's own init and its first log lines already carry it.
    pGroup->FillConnectionParentInfo(stInfo);
    pConn->SetParts(m_pTaskFinder, m_pConnector);
    if (pConn->init(stInfo) != 0) {
        pConn->fini();
        delete pConn;
        return nullptr;
    }
    // The earlier call filled the local record; this one writes to the connection's own copy,
    // after init has run.
    pGroup->FillConnectionParentInfo(pConn->m_stConnInfo);
    // The connection joins the group only now, so the failure paths above never have to take it
    // out again.
    pGroup->AddConnection(pConn);
    pConn->BuildConnIDPrintInfo();
    pConn->LogStateChange(nullptr, "Init");
    return pConn;
}

CDGLogicConnection* CDGConnectionManager::CreateConnection(CDGLogicConnGroup* pGroup) {
    if (RefuseWhenFull()) return nullptr;
    if (pGroup == nullptr) return nullptr;
    const int32_t nConnID = m_table.NextFreeID();
    const uint32_t uiConnSeq = m_table.NextConnSeq();
    CDGLogicConnection* pConn = MakeConnection(pGroup, nConnID, uiConnSeq);
    if (pConn == nullptr) return nullptr;
    AddConnection(pConn, nConnID, uiConnSeq);
    return pConn;
}

CDGLogicConnection* CDGConnectionManager::CreateConnection(CDGLogicConnGroup* pGroup,
                                                           int32_t nConnID, uint32_t uiConnSeq) {
    if (nConnID == 0 || uiConnSeq == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_nConnID = 0 or v_uiConnSeq = 0 in "
               "CDGConnectionManager::CreateConnection");
        return nullptr;
    }
    // Zero was refused above, so this leaves IDs from 1 to MAX_CONN_NUM. An ID of -1 passes the
    // zero test and is stopped here, before it can be used to look into the table.
    if (nConnID > MAX_CONN_NUM || nConnID < 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_nConnID > MaxConns in CDGConnectionManager::CreateConnection");
        return nullptr;
    }
    // The old connection of this identity must be gone: never overwrite a live slot.
    if (pGroup == nullptr || m_table.At(nConnID) != nullptr) return nullptr;
    CDGLogicConnection* pConn = MakeConnection(pGroup, nConnID, uiConnSeq);
    if (pConn == nullptr) return nullptr;
    AddConnectionAt(pConn, nConnID, uiConnSeq);
    return pConn;
}

int CDGConnectionManager::GetConnectionParentInfo(int32_t nConnID, uint32_t uiConnSeq,
                                                  stConnParent_t* pParent) {
    CDGLogicConnection* pConn = m_table.At(nConnID);
    // The sequence number guards against a reused ID: if ID 5 now belongs to sequence 12, asking
    // for 5 with sequence 9 gives -1 and leaves *pParent untouched.
    if (pConn == nullptr || pConn->GetConnSeq() != uiConnSeq || pParent == nullptr) return -1;
    *pParent = pConn->GetParent();
    return 0;
}

int CDGConnectionManager::DispatchSocketEvent(stEventElement_t* pElement) {
    CDGLogicConnection* pConn =
        GetConnection(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    // A completion can arrive after its connection has gone, so finding none counts as handled and
    // not as an error.
    if (pConn == nullptr) return 0;
    // The connection's code is only passed back. Retrying or removing the connection is left to
    // the caller.
    switch (pElement->uiEventCode) {
        case ET_CONNECT:
            return pConn->ProcessConnectEvent(pElement);
        case ET_MESSAGESEND:
            return pConn->ProcessSendEvent(pElement);
        case ET_MESSAGERECV:
            return pConn->ProcessRecvEvent(pElement);
        default:
            return 0;
    }
}
