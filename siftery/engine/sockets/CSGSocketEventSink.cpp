/*
 * Turns socket completions into Siftery events. An event is taken from the pool when an operation
 * starts, can carry the connection's identity meanwhile, and is filled when the operation
 * completes. The shared base class calls these overrides and does the queueing; this code supplies
 * the pool, the event layout and the state of the draining thread.
 */
#include "CSGSocketEventSink.h"

namespace siftery {

using kitholm::SSocketCompletion;

static_assert(int{kitholm::CSocketEventSink::eTaken} == int{kitholm::POOL_BLOCK_TAKEN} &&
                  int{kitholm::CSocketEventSink::ePoolFull} == int{kitholm::POOL_BLOCK_FULL} &&
                  int{kitholm::CSocketEventSink::ePoolOverride} ==
                      int{kitholm::POOL_BLOCK_OVERRIDE} &&
                  int{kitholm::CSocketEventSink::eNoData} == int{kitholm::POOL_BLOCK_NO_DATA},
              "the pool outcomes are read by the shared sink");

void CSGSocketEventSink::init(int nEventPoolID, SGMessageQueue* pQueue,
                              const ISGEventLoop* pLoop) {
    m_nEventPoolID = nEventPoolID;
    SetQueue(pQueue);
    m_pLoop = pLoop;
}

int CSGSocketEventSink::TakeElement(ACE_Message_Block** ppmb) {
    return TakeEvent(m_nEventPoolID, ppmb);
}

void CSGSocketEventSink::GiveElement(ACE_Message_Block* pmb) {
    GiveEvent(pmb, m_nEventPoolID);
}

// With no loop object the drainer counts as running.
bool CSGSocketEventSink::IsDrainerRunning() const {
    return m_pLoop == nullptr || m_pLoop->IsLoopRunning();
}

// The token is the reserved event itself, so ConnectTag can read the identity back without a
// separate table.
void CSGSocketEventSink::TagConnect(void* pToken, int32_t nConnID, uint32_t uiConnSeq) {
    stStdEvent_t* pEvent = EventOf(static_cast<ACE_Message_Block*>(pToken));
    if (pEvent == nullptr) return;
    pEvent->uiID = static_cast<uint32_t>(nConnID);
    pEvent->uiSeq = uiConnSeq;
}

bool CSGSocketEventSink::ConnectTag(const void* pToken, int32_t* pConnID,
                                    uint32_t* pConnSeq) const {
    const stStdEvent_t* pEvent = EventOf(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken)));
    if (pEvent == nullptr) return false;
    *pConnID = static_cast<int32_t>(pEvent->uiID);
    *pConnSeq = pEvent->uiSeq;
    return true;
}

bool CSGSocketEventSink::FillElement(ACE_Message_Block* pmb, const SSocketCompletion& stCompletion,
                                     uint32_t* pCode) {
    stStdEvent_t* pEvent = EventOf(pmb);
    // Datagrams are refused before a field is written, which leaves sends as what the default case
    // below handles.
    if (pEvent == nullptr || stCompletion.eKind == SSocketCompletion::eRecvDgram) return false;
    switch (stCompletion.eKind) {
        case SSocketCompletion::eConnect:
            pEvent->uiEventCode = ET_TCP_CONNECT;
            break;
        case SSocketCompletion::eRead:
            pEvent->uiEventCode = ET_TCP_MESSAGE_RECV;
            break;
        default:
            pEvent->uiEventCode = ET_TCP_MESSAGE_SEND;
            break;
    }
    pEvent->uiID = static_cast<uint32_t>(stCompletion.nConnID);
    pEvent->uiSeq = stCompletion.uiConnSeq;
    // Requested and transferred sizes are kept apart: a read that asked for 4096 bytes and got 512
    // gives uiParam 4096 and nResult 512.
    pEvent->uiParam = static_cast<uint32_t>(stCompletion.nRequested);
    pEvent->nResult = static_cast<int32_t>(stCompletion.nTransferred);
    SetSocketFields(pEvent, stCompletion.bSuccess, stCompletion.nError, stCompletion.hHandle);
    pEvent->pData = stCompletion.pBlock;
    *pCode = pEvent->uiEventCode;
    return true;
}

}  // namespace siftery
