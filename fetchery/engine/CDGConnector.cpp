/*
 * Starts TCP connects and turns their completions into events on the process thread's queue.
 * Connect reserves an event element and stamps it with the connection's ID and sequence; its
 * message block is the token, so handle_connect reads the identity back from it without looking up
 * a connection. A socket still in the element that nobody took is closed by
 * CloseUnclaimedConnectSocket.
 */
#include "CDGConnector.h"

#include <ace/OS_NS_sys_socket.h>

#include "CDGProactorThread.h"
#include "CDGProcessThread.h"
#include "CFetcheryProvider.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"

CDGConnector* CDGConnector::m_pEngineConnector = nullptr;

CDGConnector::CDGConnector() = default;

CDGConnector::~CDGConnector() {
    *m_pAlive = false;
    // Compared first, so destroying a second connector leaves the engine's registered one in
    // place.
    if (m_pEngineConnector == this) m_pEngineConnector = nullptr;
}

int CDGConnector::init() {
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    if (pProvider == nullptr || pProvider->GetProactorThread() == nullptr ||
        pProvider->GetProcessThread() == nullptr)
        return -1;
    CDGProcessThread* pLoop = pProvider->GetProcessThread();
    if (init(*pProvider->GetProactorThread(), pProvider->GetEventPoolID(), pLoop->GetEventQueue(),
             pLoop) != 0)
        return -1;
    // Published only after the open succeeded, so a connector that failed here is not handed out
    // by EngineConnector.
    m_pEngineConnector = this;
    return 0;
}

int CDGConnector::init(kitholm::CAsynchIOService& service, int nEventPoolID, DGMessageQueue* pQueue,
                       const CDGProcessThread* pLoop) {
    m_sink.init(nEventPoolID, pQueue, pLoop);
    if (pQueue == nullptr || open(service) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connector open failed!");
        return -1;
    }
    // Set last: while it is null, CDGConnection::init refuses this connector.
    m_pIOService = &service;
    return 0;
}

void CDGConnector::fini() {
    if (m_pEngineConnector == this) m_pEngineConnector = nullptr;
}

int CDGConnector::Connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local, int bReuse,
                          int32_t nConnID, uint32_t uiConnSeq, const ACE_Time_Value& tvTimeout,
                          void** ppToken) {
    if (ppToken != nullptr) *ppToken = nullptr;
    // Reserving up front means a finished connect already has its element; an exhausted pool shows
    // up here as -1 instead of as a lost completion.
    void* pToken = m_sink.Reserve(kitholm::SSocketCompletion::eConnect);
    if (pToken == nullptr) return -1;
    stEventElement_t* pElement = EventOf(static_cast<ACE_Message_Block*>(pToken));
    // The identity must be in place before connect starts, because the completion runs on the
    // proactor thread and may come before this call returns.
    pElement->uiID = static_cast<uint32_t>(nConnID);
    pElement->uiSeq = uiConnSeq;
    const int nRet = connect(remote, local, bReuse, pToken, tvTimeout);
    if (nRet != 0) {
        char szAddr[64] = "";
        remote.get_host_addr(szAddr, sizeof(szAddr));
        KH_LOG(LOG_LEVEL_ERR, "Connector connect ip:port (%s:%d) failed with RtnCode %d!", szAddr,
               remote.get_port_number(), nRet);
        // A connect that did not start brings no completion, so the element must go back here or
        // the pool would lose one with each failure.
        m_sink.Release(pToken);
        return -1;
    }
    if (ppToken != nullptr) *ppToken = pToken;
    return 0;
}

void CDGConnector::CancelConnect(void* pToken) {
    if (pToken != nullptr) cancel(pToken);
}

bool CDGConnector::IsConnectToken(const stEventElement_t* pElement, const void* pToken) {
    // The token is the message block and the event lies in it, so the token is converted before
    // the addresses are compared.
    return pToken != nullptr &&
           EventOf(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken))) == pElement;
}

void CDGConnector::handle_connect(const kitholm::CAsynchResult& result) {
    // The socket stays non-blocking: the completion layer drives it.
    ACE_Message_Block* pmb = static_cast<ACE_Message_Block*>(const_cast<void*>(result.act()));
    stEventElement_t* pElement = EventOf(pmb);
    const bool bSuccess = result.success() != 0;
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override!");
        // Without an element no event can carry the socket to an owner, so it would leak unless
        // closed here.
        if (bSuccess) ACE_OS::closesocket(result.connect_handle());
        return;
    }
    kitholm::SSocketCompletion stCompletion{};
    stCompletion.eKind = kitholm::SSocketCompletion::eConnect;
    stCompletion.nConnID = static_cast<int32_t>(pElement->uiID);
    stCompletion.uiConnSeq = pElement->uiSeq;
    stCompletion.bSuccess = bSuccess;
    stCompletion.nError = result.error();
    // A failed connect carries no handle, so nobody adopts or closes a descriptor that was not
    // delivered.
    stCompletion.hHandle = bSuccess ? result.connect_handle() : ACE_INVALID_HANDLE;
    stCompletion.pBlock = nullptr;
    m_sink.Post(pmb, stCompletion);
}

void CloseUnclaimedConnectSocket(stEventElement_t* pElement) {
    // Other event kinds and failed connects pass through untouched.
    if (pElement == nullptr || pElement->uiEventCode != ET_CONNECT || !pElement->bSuccess) return;
    const ACE_HANDLE hHandle = SocketEventHandle(pElement);
    if (hHandle == ACE_INVALID_HANDLE) return;
    KH_LOG(LOG_LEVEL_MSG,
           "(CM)Close the socket %d of a connect for Connection(%d, %u) that no connection took",
           static_cast<int>(hHandle), pElement->uiID, pElement->uiSeq);
    // Handed over by the layer with nothing pending on it: no longer in the reactor.
    ACE_OS::closesocket(hHandle);
    // Cleared so that a second call cannot close the same number after the system has given it to
    // another socket.
    SetSocketEventHandle(pElement, ACE_INVALID_HANDLE);
}
