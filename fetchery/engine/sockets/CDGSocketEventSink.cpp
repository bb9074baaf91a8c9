/*
 * Supplies the engine-specific steps of the shared socket completion path. An element is taken
 * from the pool for an operation, a connect's element is tagged with its connection, and
 * FillElement later writes the result into it before it is queued. The drainer queries tell the
 * base whether waiting on a full queue makes sense, and the Give methods return what was not
 * delivered.
 */
#include "CDGSocketEventSink.h"

#include "DGSocketEvent.h"
#include "IDGEventLoop.h"

using kitholm::SSocketCompletion;

// TakeElement returns the pool's result code unconverted, so the two enumerations must agree in
// value; a change to either stops the build here.
static_assert(int{kitholm::CSocketEventSink::eTaken} == int{EVENT_TAKEN} &&
                  int{kitholm::CSocketEventSink::ePoolFull} == int{EVENT_POOL_FULL} &&
                  int{kitholm::CSocketEventSink::ePoolOverride} == int{EVENT_POOL_OVERRIDE} &&
                  int{kitholm::CSocketEventSink::eNoData} == int{EVENT_NO_DATA},
              "the pool outcomes are read by the shared sink");

void CDGSocketEventSink::init(int nEventPoolID, DGMessageQueue* pQueue,
                              const IDGEventLoop* pLoop, uint32_t uiDgramCode) {
    m_uiDgramCode = uiDgramCode;
    m_nEventPoolID = nEventPoolID;
    SetQueue(pQueue);
    m_pLoop = pLoop;
}

int CDGSocketEventSink::TakeElement(ACE_Message_Block** ppmb) {
    return TakeEventElement(m_nEventPoolID, ppmb);
}

void CDGSocketEventSink::GiveElement(ACE_Message_Block* pmb) {
    GiveEventElement(pmb, m_nEventPoolID);
}

void CDGSocketEventSink::GiveDatagramBlock(ACE_Message_Block* pBlock) {
    GiveEventElement(pBlock, m_nDgramBlockPoolID);
}

bool CDGSocketEventSink::IsDrainerRunning() const {
    // Without a loop the drainer counts as running, while IsDrainerThread answers false.
    return m_pLoop == nullptr || m_pLoop->IsLoopRunning();
}

bool CDGSocketEventSink::IsDrainerThread() const {
    // Lets the base recognise a call from the very thread that empties the queue, where waiting
    // for room could not succeed.
    return m_pLoop != nullptr && m_pLoop->IsLoopThread();
}

void CDGSocketEventSink::TagConnect(void* pToken, int32_t nConnID, uint32_t uiConnSeq) {
    stEventElement_t* pElement = EventOf(static_cast<ACE_Message_Block*>(pToken));
    if (pElement == nullptr) return;
    // The signed ID is stored in an unsigned field and cast back in ConnectTag, so both must keep
    // the same conversion.
    pElement->uiID = static_cast<uint32_t>(nConnID);
    pElement->uiSeq = uiConnSeq;
}

bool CDGSocketEventSink::ConnectTag(const void* pToken, int32_t* pConnID,
                                    uint32_t* pConnSeq) const {
    const stEventElement_t* pElement =
        EventOf(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken)));
    // The outputs are left untouched when the token has no element.
    if (pElement == nullptr) return false;
    *pConnID = static_cast<int32_t>(pElement->uiID);
    *pConnSeq = pElement->uiSeq;
    return true;
}

bool CDGSocketEventSink::FillElement(ACE_Message_Block* pmb,
                                     const SSocketCompletion& stCompletion, uint32_t* pCode) {
    stEventElement_t* pElement = EventOf(pmb);
    if (pElement == nullptr) return false;
    switch (stCompletion.eKind) {
        case SSocketCompletion::eConnect:
            pElement->uiEventCode = ET_CONNECT;
            break;
        case SSocketCompletion::eRead:
            pElement->uiEventCode = ET_MESSAGERECV;
            break;
        case SSocketCompletion::eWrite:
            pElement->uiEventCode = ET_MESSAGESEND;
            break;
        case SSocketCompletion::eRecvDgram:
            // One datagram kind serves both server clients; the code given to init tells their
            // events apart.
            pElement->uiEventCode = m_uiDgramCode;
            break;
    }
    // A datagram belongs to no connection, so the sender's address and port are recorded instead
    // of the ID and sequence.
    if (stCompletion.eKind == SSocketCompletion::eRecvDgram) {
        SetSocketEventPeer(pElement, stCompletion.uiPeerIP, stCompletion.usPeerPort);
    } else {
        pElement->uiID = static_cast<uint32_t>(stCompletion.nConnID);
        pElement->uiSeq = stCompletion.uiConnSeq;
    }
    // Requested and transferred sizes are kept apart: a read that asked for 16384 bytes and got
    // 500 leaves 16384 in uiParam and 500 in nValue.
    pElement->uiParam = static_cast<uint32_t>(stCompletion.nRequested);
    pElement->nValue = static_cast<int32_t>(stCompletion.nTransferred);
    pElement->bSuccess = stCompletion.bSuccess ? 1 : 0;
    SetSocketEventErrorNo(pElement, stCompletion.nError);
    SetSocketEventHandle(pElement, stCompletion.hHandle);
    SetSocketEventBlock(pElement, stCompletion.pBlock);
    *pCode = pElement->uiEventCode;
    return true;
}
