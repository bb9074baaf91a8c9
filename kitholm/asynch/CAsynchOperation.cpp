/*
 * Binds an operation object to its handler, socket and service, then posts and cancels requests
 * through that service. open must succeed first, since start and cancel return -1 without a
 * service and a handle. A refused request is deleted here, so callers of start never free it.
 */
#include "asynch/CAsynchOperation.h"

#include <cerrno>

#include "asynch/CAsynchIOService.h"
#include "asynch/CAsynchRequest.h"

namespace kitholm {

CAsynchOperation::CAsynchOperation() = default;
CAsynchOperation::~CAsynchOperation() = default;

int CAsynchOperation::open(CAsynchHandler& handler, ACE_HANDLE handle, CAsynchIOService& service) {
    if (handle == ACE_INVALID_HANDLE) return -1;
    m_pHandler = &handler;
    m_hHandle = handle;
    m_pService = &service;
    return 0;
}

int CAsynchOperation::cancel() {
    if (m_pService == nullptr || m_hHandle == ACE_INVALID_HANDLE) return -1;
    return m_pService->PostCancel(this, m_hHandle);
}

int CAsynchOperation::start(CAsynchRequest* pRequest, bool bSingle) {
    if (m_pService == nullptr || m_hHandle == ACE_INVALID_HANDLE) {
        delete pRequest;
        errno = EBADF;
        return -1;
    }
    if (bSingle) {
        int nIdle = 0;
        // With one operation pending the exchange finds 1 instead of 0, so a second start gets
        // EBUSY and the count stays 1.
        if (!m_nPending.compare_exchange_strong(nIdle, 1, std::memory_order_acq_rel)) {
            delete pRequest;
            errno = EBUSY;
            return -1;
        }
    } else {
        // Counted before the post, because the I/O thread may finish the request before PostStart
        // returns.
        m_nPending.fetch_add(1, std::memory_order_acq_rel);
    }
    pRequest->pHandler = m_pHandler;
    pRequest->pOwner = this;
    pRequest->pPending = &m_nPending;
    pRequest->hHandle = m_hHandle;
    if (m_pService->PostStart(pRequest) != 0) {
        // Saved first, as the cleanup below may change errno.
        const int nError = errno;
        m_nPending.fetch_sub(1, std::memory_order_acq_rel);
        delete pRequest;
        errno = nError;
        return -1;
    }
    return 0;
}

}  // namespace kitholm
