#pragma once
// Helpers for the asynchronous-layer tests: a handler that records every
// completion, loopback sockets on free ports, and bounded waits.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>
#include <ace/Thread.h>

#include "asynch/CAsynchConnector.h"
#include "asynch/CAsynchHandler.h"
#include "asynch/CAsynchIOService.h"
#include "support/TestTiming.h"

namespace asynchtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWait = qvtest::kLoadedBound;

struct SRecord {
    kitholm::CAsynchResult::EKind eKind;
    size_t nRequested;
    size_t nTransferred;
    int nSuccess;
    int nError;
    ACE_HANDLE hHandle;
    ACE_HANDLE hConnect;
    ACE_Message_Block* pBlock;
    const void* pAct;
    std::string sPeer;
    bool bOnIOThread;
    Clock::time_point at;
};

// Records every completion; waits are bounded.
class CRecordingConnector : public kitholm::CAsynchConnector {
public:
    explicit CRecordingConnector(kitholm::CAsynchIOService& service) : m_service(service) {}
    ~CRecordingConnector() override {
        for (const SRecord& r : m_vRecords) {
            if (r.hConnect != ACE_INVALID_HANDLE) ::close(r.hConnect);
        }
    }

    void handle_connect(const kitholm::CAsynchResult& r) override { Add(r); }
    void handle_read_stream(const kitholm::CAsynchResult& r) override { Add(r); }
    void handle_write_stream(const kitholm::CAsynchResult& r) override { Add(r); }
    void handle_read_dgram(const kitholm::CAsynchResult& r) override { Add(r); }
    void handle_write_dgram(const kitholm::CAsynchResult& r) override { Add(r); }

    bool WaitFor(size_t n, std::chrono::milliseconds timeout =
                               std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_vRecords.size() >= n; });
    }
    std::vector<SRecord> Records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vRecords;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vRecords.size();
    }

private:
    void Add(const kitholm::CAsynchResult& r) {
        SRecord rec{r.kind(),
                    r.bytes_requested(),
                    r.bytes_transferred(),
                    r.success(),
                    r.error(),
                    r.handle(),
                    r.connect_handle(),
                    r.message_block(),
                    r.act(),
                    {},
                    m_service.IsIOThread(),
                    Clock::now()};
        char text[64] = {};
        if (r.remote_address().get_type() == AF_INET) {
            r.remote_address().addr_to_string(text, sizeof(text));
            rec.sPeer = text;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vRecords.push_back(rec);
        m_cv.notify_all();
    }

    kitholm::CAsynchIOService& m_service;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SRecord> m_vRecords;
};

inline ACE_INET_Addr Loopback(u_short port) {
    return ACE_INET_Addr(port, "127.0.0.1", AF_INET);
}

// A listening loopback socket on a free port.
inline int Listen(u_short& port, int backlog = 128) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A loopback port with nothing listening on it.
inline u_short ClosedPort() {
    u_short port = 0;
    const int fd = Listen(port);
    ::close(fd);
    return port;
}

inline int AcceptWithin(int listenFd, int timeoutMs) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return -1;
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connected loopback pair made with plain blocking calls: {ours, peer}.
inline bool ConnectedPair(int& ours, int& peer) {
    u_short port = 0;
    const int lfd = Listen(port);
    if (lfd < 0) return false;
    ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    peer = ok ? AcceptWithin(lfd, 5000) : -1;
    ::close(lfd);
    return ok && peer >= 0;
}

// A listener whose accept queue is full, so that further SYNs are dropped
// and a connect to it stays pending like one to a black-holed host. Fills
// the queue until a connect stays unanswered; the fillers go to `fillers`.
inline int FullListener(u_short& port, std::vector<int>& fillers) {
    const int lfd = Listen(port, 0);
    if (lfd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) return lfd;
    }
    ::close(lfd);
    return -1;
}

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

inline bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Bytes written to the socket that the peer has not acknowledged.
inline int SendQueueBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// An error (a reset, say) waits on the socket; it is left there.
inline bool HasPendingError(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

using qvtest::WaitUntil;

}  // namespace asynchtest
