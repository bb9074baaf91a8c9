/*
 * Starts non-blocking TCP connects and hands each to the I/O service as a heap request. Arguments
 * are checked first, then NewConnect fills the request, the socket is opened in the calling thread
 * unless a name must be looked up, and Post passes ownership on. A failure before the hand-over is
 * returned with errno and brings no completion. A later one, even a refusal seen at once, arrives
 * only through the completion.
 */
#include "asynch/CAsynchConnector.h"

#include <cerrno>
#include <chrono>
#include <memory>

#include <arpa/inet.h>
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
    // Any address with port 0 is the value that makes the full overload skip bind.
    const ACE_INET_Addr any(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));
    return connect(remote, any, 1, act, timeout);
}

// Makes the socket and starts its connect, in the caller's thread or, after a lookup, on the I/O
// thread. It returns -1 only when nothing was started. A connect that fails at once returns 0 with
// the error kept in the request.
int OpenConnectSocket(CAsynchRequest& request, size_t nMaxHandles) {
    const ACE_INET_Addr& local = request.local;
    const bool bBind = !(local.is_any() && local.get_port_number() == 0);
    const ACE_HANDLE handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle == ACE_INVALID_HANDLE) return -1;
    // The error is passed in before the close, which could overwrite errno.
    auto fail = [handle](int nError) {
        ACE_OS::closesocket(handle);
        errno = nError;
        return -1;
    };
    // The service indexes its table by descriptor number, so with 1024 handles only 0 to 1023 fit.
    if (static_cast<size_t>(handle) >= nMaxHandles) return fail(EMFILE);
    const int one = 1;
    if (request.nReuseAddr && ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        return fail(errno);
    if (bBind && ::bind(handle, reinterpret_cast<const sockaddr*>(local.get_addr()),
                        static_cast<socklen_t>(local.get_size())) != 0) {
        return fail(errno);
    }
    request.hHandle = handle;
    const ACE_INET_Addr& remote = request.addr;
    int r;
    do {
        r = ::connect(handle, reinterpret_cast<const sockaddr*>(remote.get_addr()),
                      static_cast<socklen_t>(remote.get_size()));
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        request.bConnectDecided = true;
        request.bSuccess = true;
    } else if (errno != EINPROGRESS) {
        // Refused at once (a closed loopback port): still reported through
        // the completion, like a refusal that takes a round trip.
        request.bConnectDecided = true;
        request.nError = errno;
        ACE_OS::closesocket(handle);
        // Cleared because the number may soon belong to another socket, which a later close would
        // hit.
        request.hHandle = ACE_INVALID_HANDLE;
    }
    return 0;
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
    // Only an early test: the service may stop right after it, and then Post refuses and closes
    // the socket.
    if (!m_pService->IsRunning()) {
        errno = ESHUTDOWN;
        return -1;
    }
    auto pRequest = NewConnect(local, reuseAddr, act, timeout);
    pRequest->addr = remote;
    if (OpenConnectSocket(*pRequest, m_pService->MaxHandles()) != 0) return -1;
    return Post(std::move(pRequest));
}

// Sorts out which of the two hosts need a lookup. Dotted ones are converted here, and only names
// are stored as strings, so two empty strings mean that the socket can be opened at once.
int CAsynchConnector::connect_host(const char* host, u_short port, const char* extraHost,
                                   const ACE_INET_Addr& local, int reuseAddr, const void* act,
                                   const ACE_Time_Value& timeout) {
    if (m_pService == nullptr) {
        errno = EBADF;
        return -1;
    }
    const bool bBind = !(local.is_any() && local.get_port_number() == 0);
    if (host == nullptr || host[0] == '\0' || (bBind && local.get_type() != AF_INET)) {
        errno = EINVAL;
        return -1;
    }
    if (!m_pService->IsRunning()) {
        errno = ESHUTDOWN;
        return -1;
    }
    auto pRequest = NewConnect(local, reuseAddr, act, timeout);
    pRequest->usPort = port;
    in_addr dotted{};
    const bool bDotted = inet_pton(AF_INET, host, &dotted) == 1;
    if (extraHost != nullptr && extraHost[0] != '\0') {
        in_addr extra{};
        if (inet_pton(AF_INET, extraHost, &extra) == 1) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr = extra;
            pRequest->extraAddr.set(&sin, sizeof(sin));
            pRequest->bExtraResolved = true;
        } else {
            pRequest->strExtraHost = extraHost;
        }
    }
    if (bDotted) {
        pRequest->addr.set(port, static_cast<ACE_UINT32>(ntohl(dotted.s_addr)));
        // Nothing to wait for: the socket is made here, as for any address.
        if (pRequest->strExtraHost.empty() &&
            OpenConnectSocket(*pRequest, m_pService->MaxHandles()) != 0)
            return -1;
    } else {
        pRequest->strHost = host;
    }
    return Post(std::move(pRequest));
}

std::unique_ptr<CAsynchRequest> CAsynchConnector::NewConnect(const ACE_INET_Addr& local,
                                                             int reuseAddr, const void* act,
                                                             const ACE_Time_Value& timeout) {
    auto pRequest = std::make_unique<CAsynchRequest>();
    pRequest->eKind = CAsynchResult::eConnect;
    pRequest->pHandler = this;
    pRequest->pOwner = this;
    pRequest->pPending = &m_nPending;
    pRequest->pAct = act;
    pRequest->local = local;
    pRequest->nReuseAddr = reuseAddr;
    // A zero or negative time-out leaves the request without a deadline. Otherwise it counts from
    // this call, so time spent in the queue is included.
    if (timeout > ACE_Time_Value::zero) {
        pRequest->bHasDeadline = true;
        pRequest->deadline = std::chrono::steady_clock::now() +
                             std::chrono::microseconds(timeout.usec()) +
                             std::chrono::seconds(timeout.sec());
    }
    return pRequest;
}

int CAsynchConnector::Post(std::unique_ptr<CAsynchRequest> pRequest) {
    // Counted before posting, because the I/O thread may complete the request and count it down
    // before PostStart has even returned.
    m_nPending.fetch_add(1, std::memory_order_acq_rel);
    if (m_pService->PostStart(pRequest.get()) != 0) {
        const int nError = errno;
        m_nPending.fetch_sub(1, std::memory_order_acq_rel);
        if (pRequest->hHandle != ACE_INVALID_HANDLE) ACE_OS::closesocket(pRequest->hHandle);
        errno = nError;
        return -1;
    }
    // The request may already be deleted by now, so only the pointer is given up and nothing is
    // read through it.
    pRequest.release();  // the service's from here
    return 0;
}

int CAsynchConnector::cancel() {
    if (m_pService == nullptr) return -1;
    return m_pService->PostCancelConnect(this, false, nullptr);
}

// A null act here selects the connects started with a null act, not all of them as the overload
// without arguments does.
int CAsynchConnector::cancel(const void* act) {
    if (m_pService == nullptr) return -1;
    return m_pService->PostCancelConnect(this, true, act);
}

}  // namespace kitholm
