#pragma once
// What the targets that run Fetchery's connections over real loopback sockets
// share: listening sockets, the fuzzer's server ends, the write sizes, and a
// stand-in task that hands out pieces and checks what comes back.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <ace/Message_Block.h>

#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"

namespace fuzzloop {

// How long a completion may take on a loaded machine before the run counts
// as hung.
constexpr unsigned kCompletionMs = 20000;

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
    bool IsOpenFor(ACE_HANDLE hClient) const {
        if (m_fd < 0 || hClient == ACE_INVALID_HANDLE) return false;
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        return ::getsockname(hClient, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
               local.sin_port == m_usClientPort;
    }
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

// A task that hands out pieces of a chosen size: up to the end of a file of
// known size, or 64 of them without one; with gaps, every other piece only
// (each then starts a new stretch). A piece handed in must hold exactly its
// length.
class CStandInTask : public IDGConnTask, public IDGConnTaskFinder {
public:
    void Reset(bool bKnownSize, uint32_t uiPieceSize, uint32_t uiFileSize, bool bGaps = false,
               uint32_t uiFirstOffset = 0) {
        m_bKnownSize = bKnownSize;
        m_uiPieceSize = uiPieceSize;
        m_uiFileSize = uiFileSize;
        m_bGaps = bGaps;
        m_uiNextOffset = uiFirstOffset;
        m_uiHandedOut = 0;
        m_nOutstanding = 0;
    }
    // The size learnt after the pieces were planned (a group's first answer).
    void SetFileSize(uint32_t uiFileSize) {
        m_bKnownSize = true;
        m_uiFileSize = uiFileSize;
    }
    IDGConnTask* FindConnTask(int32_t, uint32_t, bool) override { return this; }

    int GetPieceData(CDGLogicConnection*, CDGPieceData** ppPieceData) override {
        *ppPieceData = nullptr;
        uint32_t uiLength = m_uiPieceSize;
        if (m_bKnownSize) {
            if (m_uiNextOffset >= m_uiFileSize) return CONN_STOPPED;
            uiLength = std::min(uiLength, m_uiFileSize - m_uiNextOffset);
        } else if (m_uiHandedOut >= kMaxUnsizedPieces) {
            return CONN_STOPPED;
        }
        auto* pPiece = new CDGPieceData();
        if (!pPiece->AllocateData(uiLength)) __builtin_trap();
        pPiece->m_uiBlockID = 0;
        pPiece->m_uiPieceID = m_uiHandedOut;
        pPiece->m_uiOffset = m_uiNextOffset;
        pPiece->m_uiLength = uiLength;
        pPiece->m_uiFileSize = m_bKnownSize ? m_uiFileSize : 0;
        pPiece->m_bContinuous = m_uiHandedOut != 0 && !m_bGaps;
        m_uiNextOffset += uiLength * (m_bGaps ? 2 : 1);
        ++m_uiHandedOut;
        ++m_nOutstanding;
        *ppPieceData = pPiece;
        return 0;
    }
    void PieceCompleted(CDGPieceData* pPiece, CDGLogicConnection*) override {
        // A sized piece is handed in full; a chunk piece with what it holds.
        if (pPiece->m_pDataBlock == nullptr) __builtin_trap();
        if (pPiece->m_pDataBlock->length() != pPiece->m_uiLength) __builtin_trap();
        Drop(pPiece);
    }
    void PieceCanceled(CDGPieceData* pPiece, CDGLogicConnection*) override { Drop(pPiece); }
    void SendFileInfoComeEvent(uint32_t) override {}
    const char* GetOriginalURL() const override { return m_szURL; }
    const char* GetRefURL() const override { return ""; }

    char m_szURL[128] = {};
    int m_nOutstanding = 0;

private:
    static constexpr uint32_t kMaxUnsizedPieces = 64;
    void Drop(CDGPieceData* pPiece) {
        --m_nOutstanding;
        delete pPiece;
    }

    bool m_bKnownSize = true;
    uint32_t m_uiPieceSize = 1;
    uint32_t m_uiFileSize = 0;
    bool m_bGaps = false;
    uint32_t m_uiNextOffset = 0;
    uint32_t m_uiHandedOut = 0;
};

}  // namespace fuzzloop
