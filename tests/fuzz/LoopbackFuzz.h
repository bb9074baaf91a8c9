#pragma once
// What the targets that run the engines' connections over real loopback
// sockets share: listening sockets, the fuzzer's server ends and the write
// sizes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <ace/os_include/os_stdio.h>


namespace fuzzloop {

// How long a completion may take on a loaded machine before the run counts
// as hung.
constexpr unsigned kCompletionMs = 20000;

// The target's engine (the socket layer and what it needs), made and started
// once for all runs; a layer that does not start ends the fuzzer at once.
template <class TEngine>
TEngine* StartEngine() {
    auto* pEngine = new TEngine();
    if (!pEngine->Start()) {
        std::fprintf(stderr, "the socket layer did not start\n");
        __builtin_trap();
    }
    return pEngine;
}

// A listening socket on a free loopback port; -1 on failure.
inline int Listen(uint16_t* pusPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd, 128) != 0)
        return -1;
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *pusPort = ntohs(a.sin_port);
    return fd;
}

// Resets the connects nobody accepted (a run that ended before its server
// end did), so the backlog never fills.
inline void ResetStrays(int nListenFd) {
    int fd;
    while ((fd = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(fd);
    }
}

// The next write size (xorshift over a seed from the input).
inline uint32_t NextSplit(uint32_t& ui) {
    ui ^= ui << 13;
    ui ^= ui >> 17;
    ui ^= ui << 5;
    return ui;
}

// 1 to 8,192 bytes now and then, else 1 to `nUsual`.
inline size_t SplitSize(uint32_t& ui, size_t nUsual) {
    const uint32_t u = NextSplit(ui);
    return 1 + u % ((u >> 24) < 32 ? 8192 : nUsual);
}

// Bytes waiting to be read at a client socket.
inline size_t UnreadAt(ACE_HANDLE h) {
    int n = 0;
    if (h == ACE_INVALID_HANDLE || ::ioctl(h, FIONREAD, &n) != 0) return 0;
    return static_cast<size_t>(n);
}

// The local port of a client socket in network order; 0 when it has none.
inline uint16_t LocalPort(ACE_HANDLE h) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (h == ACE_INVALID_HANDLE || ::getsockname(h, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
    return local.sin_port;
}

// The server end of one connection: takes what the client sends, sends its
// share of the input, and closes with a reset so that a million runs leave no
// sockets waiting.
class CServerEnd {
public:
    CServerEnd() = default;
    CServerEnd(const CServerEnd&) = delete;
    CServerEnd& operator=(const CServerEnd&) = delete;
    ~CServerEnd() { Close(); }

    // Accepts the connection whose client end is `hClient`; strays (the
    // connect of an earlier run that nobody took) are reset.
    bool AcceptFor(int nListenFd, ACE_HANDLE hClient) {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (::getsockname(hClient, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
        for (int i = 0; i < 64; ++i) {
            pollfd pfd{nListenFd, POLLIN, 0};
            if (::poll(&pfd, 1, int(kCompletionMs)) != 1) return false;
            int fd = ::accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            sockaddr_in peer{};
            len = sizeof(peer);
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            m_fd = fd;
            m_usClientPort = local.sin_port;
            if (peer.sin_port == local.sin_port) return true;
            Close();
        }
        return false;
    }
    // Whether this end serves the client socket `hClient`.
    bool IsOpenFor(ACE_HANDLE hClient) const { return Serves(LocalPort(hClient)); }
    // Whether this end serves the client socket bound to `usPort` (network
    // order, from LocalPort): a loop over many ends asks the socket once.
    bool Serves(uint16_t usPort) const { return m_fd >= 0 && usPort != 0 && usPort == m_usClientPort; }
    bool IsOpen() const { return m_fd >= 0; }
    // Takes what the client sent, appending it to `pReceived` when given;
    // gives the number of lines it ended.
    size_t Drain(std::string* pReceived = nullptr) {
        char buf[4096];
        size_t nLines = 0;
        ssize_t r;
        while (m_fd >= 0 && (r = ::recv(m_fd, buf, sizeof(buf), 0)) > 0) {
            nLines += static_cast<size_t>(std::count(buf, buf + r, '\n'));
            if (pReceived != nullptr) pReceived->append(buf, static_cast<size_t>(r));
        }
        return nLines;
    }
    void Send(const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (r <= 0) return;  // the connection reset its end
            p += r;
            n -= static_cast<size_t>(r);
        }
    }
    void ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void Close() {
        if (m_fd < 0) return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    uint16_t m_usClientPort = 0;
};

}  // namespace fuzzloop
