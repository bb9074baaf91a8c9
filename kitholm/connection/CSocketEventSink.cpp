/*
 * Carries the outcome of socket operations to a message queue in elements taken from the engine's
 * pool. The element is reserved before its operation starts, and its block pointer is the opaque
 * token that later comes back through Post, PostNow or Release. Both post routes meet in Put,
 * which fills the element and queues it, and cleans up when the queue refuses it. They differ only
 * in waiting: Post may block on a full queue, PostNow must not.
 */
#include "connection/CSocketEventSink.h"

#include <cerrno>

#include <ace/OS_NS_sys_socket.h>
#include <ace/OS_NS_sys_time.h>

#include "log/CLogger.h"
#include "queue/EventQueue.h"

namespace kitholm {

// The token is the message block itself. Null means no element was had, so the caller must not
// start the operation: its completion would have nothing to travel in.
void* CSocketEventSink::Reserve(SSocketCompletion::EKind eKind) {
    ACE_Message_Block* pmb = nullptr;
    const int nRet = TakeElement(&pmb);
    if (nRet == eTaken) return pmb;
    switch (eKind) {
        case SSocketCompletion::eRead:
            if (nRet == ePoolFull)
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection read stream find memory Event Pool is full!");
            else if (nRet == ePoolOverride)
                KH_LOG(LOG_LEVEL_ERR,
                       "Tcp connection read stream find memory Event Pool is override!");
            else
                KH_LOG(LOG_LEVEL_ERR,
                       "Tcp conneciton read stream find memory Event Pool is override2!");
            break;
        case SSocketCompletion::eWrite:
            if (nRet == ePoolFull)
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection write stream memory Event Pool is full!");
            else
                KH_LOG(LOG_LEVEL_ERR, "Tcp connection write stream memory Event Pool is override!");
            break;
        case SSocketCompletion::eConnect:
            if (nRet == ePoolFull)
                KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is full so fail for connector!");
            else
                KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override so fail for connector!");
            break;
        case SSocketCompletion::eRecvDgram: {
            uint32_t uiCount = 0;
            // When the throttle refuses, only the log line is dropped; null is still returned
            // below.
            if (!m_dgramLines.Admit(&uiCount)) break;
            if (nRet == ePoolFull)
                KH_LOG(LOG_LEVEL_ERR,
                       "(ST)Memory Event Pool is full! (%u times since the last such line)",
                       uiCount);
            else
                KH_LOG(LOG_LEVEL_ERR,
                       "(ST)Memory Event Pool is override! (%u times since the last such line)",
                       uiCount);
            break;
        }
    }
    return nullptr;
}

void CSocketEventSink::Release(void* pToken) {
    GiveElement(static_cast<ACE_Message_Block*>(pToken));
}

int CSocketEventSink::PutWaiting(ACE_Message_Block* pmb) {
    if (m_pQueue == nullptr) return -1;
    // A full queue throttles the I/O thread, but only while the process
    // thread is there to drain it: at service stop it ends first, and the
    // I/O thread must still finish its cancellations.
    for (;;) {
        // enqueue_tail takes an absolute time, so the deadline is worked out afresh on each pass:
        // a try begun at 5.30 s gives up at 5.40 s.
        ACE_Time_Value tvUntil = ACE_OS::gettimeofday() + ACE_Time_Value(0, 100000);
        if (m_pQueue->enqueue_tail(pmb, &tvUntil) != -1) return 0;
        // EWOULDBLOCK means the wait timed out and may be retried. Any other error, such as a
        // deactivated queue, will not pass by waiting.
        if (errno != EWOULDBLOCK) return -1;
        // Asked only after a timed-out try, so a stopped drainer is noticed within about 100 ms
        // while a queue with room still accepts the element.
        if (!IsDrainerRunning()) return -1;
    }
}

bool CSocketEventSink::CanPostNow() const {
    return m_pQueue != nullptr && IsDrainerThread() && !m_pQueue->is_full();
}

void CSocketEventSink::Post(void* pToken, const SSocketCompletion& stCompletion) {
    Put(pToken, stCompletion, false);
}

void CSocketEventSink::PostNow(void* pToken, const SSocketCompletion& stCompletion) {
    Put(pToken, stCompletion, true);
}

void CSocketEventSink::Put(void* pToken, const SSocketCompletion& stCompletion, bool bNow) {
    ACE_Message_Block* pmb = static_cast<ACE_Message_Block*>(pToken);
    uint32_t uiCode = 0;
    if (!FillElement(pmb, stCompletion, &uiCode)) {
        // Reserve only hands out blocks with their element; keep the socket from leaking anyway.
        KH_LOG(LOG_LEVEL_ERR, "Memory Event Pool is override!");
        // A freshly connected socket has no owner but its completion. The handle of a read or
        // write belongs to a channel and must not be closed here.
        if (stCompletion.eKind == SSocketCompletion::eConnect && stCompletion.bSuccess)
            ACE_OS::closesocket(stCompletion.hHandle);
        return;
    }
    // The drainer itself must not wait for room: it alone makes it.
    const int nPut = bNow ? (m_pQueue != nullptr ? PutTailForced(m_pQueue, pmb) : -1)
                          : PutWaiting(pmb);
    // From here the drainer may already have taken the block, so nothing below may touch it after
    // a successful put.
    if (nPut == 0) return;
    if (stCompletion.eKind == SSocketCompletion::eConnect) {
        KH_LOG(LOG_LEVEL_ERR, "failed to put peer-connect event to process thread queue");
        if (stCompletion.bSuccess) ACE_OS::closesocket(stCompletion.hHandle);
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "Tcp connection failed to put completion event(%d) of Connection(%d, %u) to "
               "process thread queue",
               static_cast<int>(uiCode), stCompletion.nConnID, stCompletion.uiConnSeq);
        // Only a datagram's block is handed back; the block of a TCP read or write belongs to
        // whoever started the operation.
        if (stCompletion.eKind == SSocketCompletion::eRecvDgram && stCompletion.pBlock != nullptr)
            GiveDatagramBlock(stCompletion.pBlock);
    }
    GiveElement(pmb);
}

}  // namespace kitholm
