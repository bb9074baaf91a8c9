/*
 * Turns finished socket operations into events on the process thread's queue. Reserve takes an
 * event element from the pool and hands it out as an opaque token. Post fills that element from
 * the completion and queues it, while Release returns an unused one. Because the element is
 * already in hand, Post cannot fail for an empty pool. init has to set the pool and the queue
 * before the first Reserve.
 */
#include "CDGSocketEventSink.h"

#include <cerrno>

#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_sys_time.h>

#include "CDGProcessThread.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"

using kitholm::SSocketCompletion;

void CDGSocketEventSink::init(int nEventPoolID, DGMessageQueue* pQueue,
                              const CDGProcessThread* pLoop, uint32_t uiDgramCode) {
    m_uiDgramCode = uiDgramCode;
    m_nEventPoolID = nEventPoolID;
    m_pQueue = pQueue;
    m_pLoop = pLoop;
}

// Gives null when the pool yields no usable element; the kind only selects the log text.
void* CDGSocketEventSink::Reserve(SSocketCompletion::EKind eKind) {
    ACE_Message_Block* pmb = nullptr;
    const int nRet = TakeEventElement(m_nEventPoolID, &pmb);
    if (nRet == EVENT_TAKEN) return pmb;
    switch (eKind) {
        case SSocketCompletion::eRead:
            if (nRet == EVENT_POOL_FULL)
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection read stream find memory Event Pool is full!");
            else if (nRet == EVENT_POOL_OVERRIDE)
                KH_LOG(LOG_LEVEL_ERR,
                       "Tcp connection read stream find memory Event Pool is override!");
            else
                KH_LOG(LOG_LEVEL_ERR,
                       "Tcp conneciton read stream find memory Event Pool is override2!");
            break;
        case SSocketCompletion::eWrite:
            if (nRet == EVENT_POOL_FULL)
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection write stream memory Event Pool is full!");
            else
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection write stream memory Event Pool is override!");
            break;
        case SSocketCompletion::eConnect:
            if (nRet == EVENT_POOL_FULL)
                KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is full so fail for connector!");
            else
                KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override so fail for connector!");
            break;
        case SSocketCompletion::eRecvDgram:
            if (nRet == EVENT_POOL_FULL)
                KH_LOG(LOG_LEVEL_ERR, "(ST)Memory Event Pool is full!");
            else
                KH_LOG(LOG_LEVEL_ERR, "(ST)Memory Event Pool is override!");
            break;
    }
    return nullptr;
}

void CDGSocketEventSink::Release(void* pToken) {
    GiveEventElement(static_cast<ACE_Message_Block*>(pToken), m_nEventPoolID);
}

// Tries in slices of 100 ms, as enqueue_tail takes an absolute deadline and fails with EWOULDBLOCK
// once it passes. Any other error ends the wait at once. On -1 the block was not queued and is
// still the caller's.
int CDGSocketEventSink::PutWaiting(ACE_Message_Block* pmb) {
    // A full queue throttles the proactor thread, but only while the process
    // thread is there to drain it: at service stop it ends first, and the
    // proactor must still finish its cancellations.
    for (;;) {
        ACE_Time_Value tvUntil = ACE_OS::gettimeofday() + ACE_Time_Value(0, 100000);
        if (m_pQueue->enqueue_tail(pmb, &tvUntil) != -1) return 0;
        if (errno != EWOULDBLOCK) return -1;
        // Run state 1 is a running loop. With no loop to ask, the wait goes on for as long as the
        // queue stays full.
        if (m_pLoop != nullptr && m_pLoop->GetRunState() != 1) return -1;
    }
}

void CDGSocketEventSink::Post(void* pToken, const SSocketCompletion& stCompletion) {
    ACE_Message_Block* pmb = static_cast<ACE_Message_Block*>(pToken);
    stEventElement_t* pElement = EventOf(pmb);
    if (pElement == nullptr) {
        // Reserve only hands out blocks with their element; keep the socket from leaking anyway.
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override!");
        if (stCompletion.eKind == SSocketCompletion::eConnect && stCompletion.bSuccess)
            ACE_OS::closesocket(stCompletion.hHandle);
        return;
    }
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
            // Datagrams have no fixed code: the one given to init is used, so two sinks can report
            // them differently.
            pElement->uiEventCode = m_uiDgramCode;
            break;
    }
    pElement->uiID = static_cast<uint32_t>(stCompletion.nConnID);
    pElement->uiSeq = stCompletion.uiConnSeq;
    pElement->uiParam = static_cast<uint32_t>(stCompletion.nRequested);
    pElement->nValue = static_cast<int32_t>(stCompletion.nTransferred);
    pElement->bSuccess = stCompletion.bSuccess ? 1 : 0;
    SetSocketEventErrorNo(pElement, stCompletion.nError);
    SetSocketEventHandle(pElement, stCompletion.hHandle);
    SetSocketEventBlock(pElement, stCompletion.pBlock);
    // Once queued, the block belongs to the process thread and must not be touched here again.
    if (PutWaiting(pmb) == 0) return;
    if (stCompletion.eKind == SSocketCompletion::eConnect) {
        KH_LOG(LOG_LEVEL_ERR, "failed to put peer-connect event to process thread queue");
        // The event was the only carrier of the new socket, so the handle is closed here. A failed
        // connect has none to close.
        if (stCompletion.bSuccess) ACE_OS::closesocket(stCompletion.hHandle);
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "Tcp connection failed to put completion event(%d) of Connection(%d, %u) to "
               "process thread queue",
               pElement->uiEventCode, stCompletion.nConnID, stCompletion.uiConnSeq);
        // The datagram's block travels inside the event that is being dropped, so it has to be
        // returned to its own pool separately.
        if (stCompletion.eKind == SSocketCompletion::eRecvDgram && stCompletion.pBlock != nullptr)
            GiveEventElement(stCompletion.pBlock, m_nDgramBlockPoolID);
    }
    // Given back last, because the log text above still reads the element.
    GiveEventElement(pmb, m_nEventPoolID);
}
