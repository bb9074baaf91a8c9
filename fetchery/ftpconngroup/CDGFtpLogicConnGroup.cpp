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
    SetState(CDGFtpGroupStateTable::STATE_INIT);
    m_eFlowStatus = m_stConnGroupInfo.bFileInfoKnown != 0 ? 1 : 0;
    KH_LOG(LOG_LEVEL_STA,
           m_eFlowStatus == 1
               ? "%s being created successfully and come to init status with useflow getdatadirect"
               : "%s being created successfully and come to init status with useflow getinfofirst",
           m_szGroupIDPrintInfo);
    return 0;
}

void CDGFtpLogicConnGroup::fini() {
    LogStateChange("Destroyed", nullptr);
    SetState(CDGFtpGroupStateTable::STATE_INIT);
    CDGLogicConnGroup::fini();
}

void CDGFtpLogicConnGroup::SetState(int nIndex) {
    m_nStateIndex = nIndex;
    m_pCurrentState = CDGFtpGroupStateTable::GetState(nIndex);
}

int CDGFtpLogicConnGroup::ProcessEvent(uint32_t uiCode, void* pValue) {
    stFtpGroupEvent_t stEvent{uiCode, pValue};
    if (m_pCurrentState == nullptr) return -1;
    return m_pCurrentState->service(this, &stEvent);
}

int CDGFtpLogicConnGroup::ProcessEvent(uint32_t uiCode) {
    return ProcessEvent(uiCode, nullptr);
}

CDGLogicConnection* CDGFtpLogicConnGroup::CreateLogicConnection() {
    CDGLogicConnection* p = new (std::nothrow) CDGFtpLogicConnection();
    if (p == nullptr)
        KH_LOG(LOG_LEVEL_ERR, "Ftp Logic Connection Group cann't create Ftp Logic connection.");
    return p;
}

int CDGFtpLogicConnGroup::GetStateIndex() {
    if (m_pCurrentState == nullptr) return 0;
    return m_nStateIndex + 1;
}

CDGLogicConnection* CDGFtpLogicConnGroup::FindConnection(int32_t nConnID,
                                                         uint32_t uiConnSeq) const {
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (p->GetConnID() == nConnID && p->GetConnSeq() == uiConnSeq) return p;
    }
    return nullptr;
}

int CDGFtpLogicConnGroup::HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode) {
    int nResult = 0;
    if (RemoveStoppedConnection(pConn, nCode, &nResult)) return nResult;
    KH_LOG(LOG_LEVEL_MSG, "%s There is still have %d Connections", m_szGroupIDPrintInfo,
           m_nConnCounts);
    m_nStopReason = nCode;
    if (nCode != GRP_STOP_RETRY) return StopAllConnections(nCode);
    // A connection that found no piece waits in Init: it takes over.
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (Ftp(p)->GetStateIndex() == CDGFtpStateTable::STATE_INIT) return TakeOverWith(p);
    }
    return 0;
}

int CDGFtpLogicConnGroup::HandleConnectionRetry(CDGLogicConnection* pConn) {
    if (m_uiRetryTimesLeft < 1) return HandleConnectionStop(pConn, GRP_STOP_RETRY);
    KH_LOG(LOG_LEVEL_STA, "%s restart CN%d for download failed", m_szGroupIDPrintInfo,
           pConn->GetConnID());
    --m_uiRetryTimesLeft;
    const int32_t nConnID = pConn->GetConnID();
    const uint32_t uiConnSeq = pConn->GetConnSeq();
    const int32_t nFlow = Ftp(pConn)->m_nFlowMode;
    if (m_pConnectionManager != nullptr)
        m_pConnectionManager->DeleteConnection(nConnID, uiConnSeq, this);
    CDGLogicConnection* pNew =
        m_pConnectionManager != nullptr
            ? m_pConnectionManager->CreateConnection(this, nConnID, uiConnSeq)
            : nullptr;
    if (pNew == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s create connection failed in <CDGFtpLogicConnGroup::HandleConnectionRetry>",
               m_szGroupIDPrintInfo);
        return HandleConnectionStop(nullptr, -1);
    }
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
    Ftp(pConn)->m_bNoPiece = true;
    if (m_nConnCounts == 1) {
        KH_LOG(LOG_LEVEL_MSG, "%s come into new piece fail when have only one connection",
               pConn->GetIDText());
        return GETNEWPIECE_FINISH;
    }
    int nOthers = 0;
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (p == pConn) continue;
        if (!Ftp(p)->m_bNoPiece) return 0;
        ++nOthers;
    }
    KH_LOG(LOG_LEVEL_MSG, "%s all come into new piece fail when have %d connections",
           pConn->GetIDText(), nOthers);
    return GETNEWPIECE_FINISH;
}

int CDGFtpLogicConnGroup::HandleConnectionDone(CDGLogicConnection* pConn) {
    if (m_pConnectionManager != nullptr)
        m_pConnectionManager->DeleteConnection(pConn->GetConnID(), pConn->GetConnSeq(), this);
    for (CDGLogicConnection* p = m_pConnListHead; p != nullptr; p = p->m_pNext) {
        if (!Ftp(p)->m_bNoPiece) return 0;
    }
    return GETNEWPIECE_FINISH;
}
