#include "asynch/CAsynchConnector.h"

#include <cerrno>
#include <chrono>

#include <netinet/in.h>
#include <sys/socket.h>

#include <ace/OS_NS_sys_socket.h>

#include "asynch/CAsynchIOService.h"
#include "asynch/CAsynchRequest.h"

namespace kitholm {

CAsynchConnector::CAsynchConnector() = default;
CAsynchConnector::~CAsynchConnector() = default;

int CAsynchConnector::open(CAsynchIOService& service) {
    m_pService = &service;
    return 0;
}

int CAsynchConnector::connect(const ACE_INET_Addr& remote, const void* act,
                              const ACE_Time_Value& timeout) {
    const ACE_INET_Addr any(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));
    return connect(remote, any, 1, act, timeout);
}

int CAsynchConnector::connect(const ACE_INET_Addr& remote, const ACE_INET_Addr& local,
                              int reuseAddr, const void* act, const ACE_Time_Value& timeout) {
    if (m_pService == nullptr) {
        errno = EBADF;
        return -1;
    }
    const bool bBind = !(local.is_any() && local.get_port_number() == 0);
    if (remote.get_type() != AF_INET || (bBind && local.get_type() != AF_INET)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (!m_pService->IsRunning()) {
        errno = ESHUTDOWN;
        return -1;
    }
    const ACE_HANDLE handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle == ACE_INVALID_HANDLE) return -1;
    auto fail = [handle](int nError) {
        ACE_OS::closesocket(handle);
        errno = nError;
        return -1;
    };
    if (static_cast<size_t>(handle) >= m_pService->MaxHandles()) return fail(EMFILE);
    const int one = 1;
    if (reuseAddr && ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return fail(errno);
    if (bBind && ::bind(handle, reinterpret_cast<const sockaddr*>(local.get_addr()),
                        static_cast<socklen_t>(local.get_size())) != 0) {
        return fail(errno);
    }

    auto* pRequest = new CAsynchRequest;
    pRequest->eKind = CAsynchResult::eConnect;
    pRequest->pHandler = this;
    pRequest->pOwner = this;
    pRequest->pPending = &m_nPending;
    pRequest->hHandle = handle;
    pRequest->pAct = act;
    pRequest->addr = remote;
    int r;
    do {
        r = ::connect(handle, reinterpret_cast<const sockaddr*>(remote.get_addr()),
                      static_cast<socklen_t>(remote.get_size()));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        pRequest->bConnectDecided = true;
        pRequest->bSuccess = true;
    } else if (errno != EINPROGRESS) {
        // Refused at once (a closed loopback port): still reported through
        // the completion, like a refusal that takes a round trip.
        pRequest->bConnectDecided = true;
        pRequest->nError = errno;
        ACE_OS::closesocket(handle);
        pRequest->hHandle = ACE_INVALID_HANDLE;
    }
    if (timeout > ACE_Time_Value::zero) {
        pRequest->bHasDeadline = true;
        pRequest->deadline = std::chrono::steady_clock::now() +
                             std::chrono::microseconds(timeout.usec()) +
                             std::chrono::seconds(timeout.sec());
    }
    m_nPending.fetch_add(1, std::memory_order_acq_rel);
    if (m_pService->PostStart(pRequest) != 0) {
        const int nError = errno;
        m_nPending.fetch_sub(1, std::memory_order_acq_rel);
        if (pRequest->hHandle != ACE_INVALID_HANDLE) ACE_OS::closesocket(pRequest->hHandle);
        delete pRequest;
        errno = nError;
        return -1;
    }
    return 0;
}

int CAsynchConnector::cancel() {
    if (m_pService == nullptr) return -1;
    return m_pService->PostCancelConnect(this, false, nullptr);
}

int CAsynchConnector::cancel(const void* act) {
    if (m_pService == nullptr) return -1;
    return m_pService->PostCancelConnect(this, true, act);
}

}  // namespace kitholm
