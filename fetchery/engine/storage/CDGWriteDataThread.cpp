#include "CDGWriteDataThread.h"

#include <cerrno>
#include <new>

#include <ace/Message_Block.h>
#include <ace/OS_NS_sys_time.h>

#include "CDGFileConnectionBase.h"
#include "CDGPieceDataBuffer.h"
#include "CDGPieceManager.h"
#include "log/CLogger.h"

namespace {
// The message wraps the buffer object and claims the bytes of its pieces, so
// that the queue's water marks count real memory. Nothing reads the claimed
// bytes: the block is only ever a handle to the buffer.
ACE_Message_Block* WrapBuffer(CDGPieceDataBuffer* pBuffer) {
    size_t uiBytes = sizeof(CDGPieceDataBuffer) + pBuffer->GetDataBytes();
    return new (std::nothrow) ACE_Message_Block(reinterpret_cast<const char*>(pBuffer), uiBytes);
}

CDGPieceDataBuffer* BufferOf(ACE_Message_Block* pmb) {
    return reinterpret_cast<CDGPieceDataBuffer*>(pmb->base());
}

// A wake-up without a buffer: seed headers wait.
constexpr ACE_Message_Block::ACE_Message_Type kSeedHeadersWaiting = ACE_Message_Block::MB_USER + 1;
}  // namespace

CDGWriteDataThread::CDGWriteDataThread(CDGPieceManager* pPieceManager)
    : m_pPieceManager(pPieceManager) {
    msg_queue()->high_water_mark(QUEUE_LIMIT_BYTES);
    // Every take wakes a waiting hand-over: the writer takes a buffer before
    // it waits for the registry lock that a waiting OnTimer holds.
    msg_queue()->low_water_mark(QUEUE_LIMIT_BYTES);
}

CDGWriteDataThread::~CDGWriteDataThread() {
    DropQueued();
}

int CDGWriteDataThread::Open() {
    return activate(THR_NEW_LWP | THR_JOINABLE, 1);
}

int CDGWriteDataThread::PutBuffer(CDGPieceDataBuffer* pBuffer, unsigned msec) {
    if (pBuffer == nullptr) return -1;
    ACE_Message_Block* pmb = WrapBuffer(pBuffer);
    if (pmb == nullptr) return -1;
    ACE_Time_Value tvUntil =
        ACE_OS::gettimeofday() + ACE_Time_Value(msec / 1000, (msec % 1000) * 1000);
    if (msg_queue()->enqueue_tail(pmb, &tvUntil) == -1) {
        pmb->release();  // the block does not own the buffer
        return -1;
    }
    return 0;
}

void CDGWriteDataThread::StopAndWait() {
    msg_queue()->deactivate();
    wait();
    msg_queue()->activate();
}

void CDGWriteDataThread::DropQueued() {
    ACE_Message_Block* pmb = nullptr;
    ACE_Time_Value tvNow(ACE_Time_Value::zero);
    bool bReopen = msg_queue()->deactivated();
    if (bReopen) msg_queue()->activate();
    while (msg_queue()->dequeue_head(pmb, &tvNow) != -1) {
        if (pmb->msg_type() != kSeedHeadersWaiting) delete BufferOf(pmb);
        pmb->release();
    }
    if (bReopen) msg_queue()->deactivate();
}

void CDGWriteDataThread::WakeForSeedHeaders() {
    auto* pmb = new (std::nothrow) ACE_Message_Block(0, kSeedHeadersWaiting);
    if (pmb == nullptr) return;
    // A full queue means the thread is busy and looks for headers anyway.
    ACE_Time_Value tvNow = ACE_OS::gettimeofday();
    if (msg_queue()->enqueue_tail(pmb, &tvNow) == -1) pmb->release();
}

int CDGWriteDataThread::svc() {
    if (m_pPieceManager == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pPieceManager is NULL<CDGWriteDataThread::svc>");
        return 0;
    }
    KH_LOG(LOG_LEVEL_STA, "(PM) working started ! <CDGWriteDataThread::svc>");
    const ACE_Time_Value tvStoreEvery(SEED_STORE_MSEC / 1000, (SEED_STORE_MSEC % 1000) * 1000);
    bool bPending = false;
    ACE_Time_Value tvStoreAt;
    auto StoreSeeds = [&] {
        bPending = false;
        try {
            m_pPieceManager->StorePendingSeeds();
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) storing the seeds failed<CDGWriteDataThread::svc>");
        }
    };
    auto StoreSeedHeader = [&] {
        try {
            m_pPieceManager->StoreNextSeedHeader();
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) storing a seed header failed<CDGWriteDataThread::svc>");
        }
    };
    for (;;) {
        ACE_Message_Block* pmb = nullptr;
        // With headers to write the thread only looks for a buffer first.
        const bool bHeaders = m_pPieceManager->HasSeedHeadersToStore();
        ACE_Time_Value tvNow;
        if (bHeaders) tvNow = ACE_OS::gettimeofday();
        if (getq(pmb, bHeaders ? &tvNow : bPending ? &tvStoreAt : nullptr) == -1) {
            // A deactivated queue answers ESHUTDOWN; reading its state here
            // would race with StopAndWait.
            if (errno == EWOULDBLOCK) {
                if (bPending && ACE_OS::gettimeofday() >= tvStoreAt) StoreSeeds();
                if (bHeaders) StoreSeedHeader();
                continue;
            }
            if (bPending) StoreSeeds();
            KH_LOG(LOG_LEVEL_STA, "(PM) working stopped!  <CDGWriteDataThread::svc>");
            break;
        }
        if (pmb->msg_type() == kSeedHeadersWaiting) {
            pmb->release();
            continue;
        }
        CDGPieceDataBuffer* pBuffer = BufferOf(pmb);
        pmb->release();
        if (pBuffer == nullptr) continue;
        // A buffer that fails is dropped (its pieces are fetched again after
        // the seed is next read); the thread goes on with the next one.
        bool bWritten = false;
        try {
            bWritten = m_pPieceManager->WriteBuffer(pBuffer);
        } catch (const std::exception& e) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) writing a buffer failed: %s<CDGWriteDataThread::svc>",
                   e.what());
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) writing a buffer failed<CDGWriteDataThread::svc>");
        }
        delete pBuffer;
        if (bWritten && !bPending) {
            bPending = true;
            tvStoreAt = ACE_OS::gettimeofday() + tvStoreEvery;
        }
        if (bPending && ACE_OS::gettimeofday() >= tvStoreAt) StoreSeeds();
        if (m_pPieceManager->HasSeedHeadersToStore()) StoreSeedHeader();
    }
    return 0;
}
