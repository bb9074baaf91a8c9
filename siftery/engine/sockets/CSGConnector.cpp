/*
 * Connects the shared TCP connector to Siftery's event queue: open gives the sink its pool and
 * queue before the base class uses it, and a helper closes sockets from unclaimed connect events.
 */
#include "CSGConnector.h"

#include <ace/OS_NS_sys_socket.h>

#include "log/CLogger.h"

namespace siftery {

CSGConnector::CSGConnector() = default;

CSGConnector::~CSGConnector() {
    // Lookups must end here, because m_sink is destroyed before the base destructor runs.
    StopLookups();
}

int CSGConnector::open(kitholm::CAsynchIOService& service, int nEventPoolID,
                       ISGEventLoop* pLoop) {
    SGMessageQueue* pQueue = pLoop != nullptr ? pLoop->GetEventQueue() : nullptr;
    m_sink.init(nEventPoolID, pQueue, pLoop);
    if (pQueue == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connector open failed!");
        return -1;
    }
    return Open(service, m_sink);
}

void CloseUnclaimedConnectSocket(stStdEvent_t* pEvent) {
    if (pEvent == nullptr || pEvent->uiEventCode != ET_TCP_CONNECT || !SocketSuccess(pEvent))
        return;
    const ACE_HANDLE hHandle = SocketHandle(pEvent);
    if (hHandle == ACE_INVALID_HANDLE) return;
    KH_LOG(LOG_LEVEL_MSG,
           "(CM)Close the socket %d of a connect for Connection(%d, %u) that no connection took",
           static_cast<int>(hHandle), pEvent->uiID, pEvent->uiSeq);
    ACE_OS::closesocket(hHandle);
    // The handle is cleared so that a second call cannot close a number the system has since
    // reused.
    SetSocketFields(pEvent, true, SocketErrorNo(pEvent), ACE_INVALID_HANDLE);
}

}  // namespace siftery
