/*
 * Ties the shared TCP connector to this engine's event elements. init points the sink at the queue
 * and opens the connector on it; later the token of a connect is matched against the event that
 * arrives, and a socket nobody claimed is closed here.
 */
#include "CDGConnector.h"

#include <ace/OS_NS_sys_socket.h>

#include "DGSocketEvent.h"
#include "log/CLogger.h"

CDGConnector::CDGConnector() = default;

CDGConnector::~CDGConnector() {
    // Called in the destructor body because m_sink is destroyed only after it.
    StopLookups();
}

int CDGConnector::init(kitholm::CAsynchIOService& service, int nEventPoolID, DGMessageQueue* pQueue,
                       const IDGEventLoop* pLoop) {
    m_sink.init(nEventPoolID, pQueue, pLoop);
    if (pQueue == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connector open failed!");
        return -1;
    }
    return Open(service, m_sink);
}

void CDGConnector::fini() {}

bool CDGConnector::IsConnectToken(const stEventElement_t* pElement, const void* pToken) {
    return pToken != nullptr &&
           EventOf(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken))) == pElement;
}

void CloseUnclaimedConnectSocket(stEventElement_t* pElement) {
    if (pElement == nullptr || pElement->uiEventCode != ET_CONNECT || !pElement->bSuccess) return;
    const ACE_HANDLE hHandle = SocketEventHandle(pElement);
    if (hHandle == ACE_INVALID_HANDLE) return;
    KH_LOG(LOG_LEVEL_MSG,
           "(CM)Close the socket %d of a connect for Connection(%d, %u) that no connection took",
           static_cast<int>(hHandle), pElement->uiID, pElement->uiSeq);
    // Handed over by the layer with nothing pending on it: no longer in the reactor.
    ACE_OS::closesocket(hHandle);
    // Clearing the handle keeps a second pass over the same element from closing a descriptor
    // number that may have been reused.
    SetSocketEventHandle(pElement, ACE_INVALID_HANDLE);
}
