/*
 * Runs a fake UDP server for one client or several on loopback. The serving thread takes a
 * datagram from Serve to HandleDatagram, which joins packages and parses the message, and on to
 * HandleRequest, which builds the answer, bends it by the next scripted fault and sends it. The
 * test thread adds faults, waits on the record of requests and releases held answers. Both threads
 * meet in the queues and records under m_mutex, while sending happens outside it. Stop must have
 * joined the thread before the sockets are closed.
 */
#include "CUdpTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace dgpeer {

namespace {

// Port 0 lets the kernel choose a free port. The result is a bound descriptor, or -1 with nothing
// left open.
int OpenLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

CUdpTestPeer::CUdpTestPeer(Envelope envelope) : m_envelope(std::move(envelope)) {}

CUdpTestPeer::~CUdpTestPeer() {
    Stop();
}

int CUdpTestPeer::Start(uint16_t port) {
    m_fd = OpenLoopback(port);
    // A second socket on its own free port, used just to send from, so WrongSourcePort answers
    // carry a source port the client did not write to.
    m_otherFd = OpenLoopback(0);
    if (m_fd < 0 || m_otherFd < 0) return -1;
    // Asks the socket for its port, since with port 0 the number is known only after bind. This
    // comes before the thread starts, so Port() is settled by the time Start returns.
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
    return 0;
}

// May be called twice, as happens when a derived destructor calls it before the base one: the
// thread is then no longer joinable and both descriptors are -1. The lock is let go before the
// join, because Serve needs it to see m_stop.
void CUdpTestPeer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    if (m_otherFd >= 0) ::close(m_otherFd);
    m_fd = m_otherFd = -1;
}

void CUdpTestPeer::AddFault(uint32_t command, Fault fault) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults[command].push_back(fault);
}

// Takes the held datagrams out under the lock and sends them last to first. With A1, A2 held from
// a split answer and then B1, the client gets B1, A2, A1, so packages within one answer are
// reversed too.
void CUdpTestPeer::ReleaseHeld() {
    std::vector<std::pair<uint16_t, Bytes>> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        held.swap(m_held);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) SendTo(m_fd, it->first, it->second);
}

// Counts from the peer's start, not from this call: after two earlier requests, a wait for one
// more must ask for 3. If enough are already recorded it returns at once.
bool CUdpTestPeer::WaitFor(uint32_t command, size_t count, unsigned ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        size_t n = 0;
        for (const Request& r : m_requests) n += r.msg.command == command;
        return n >= count;
    });
}

// Hands out copies, so the caller can read them without the lock while the serving thread goes on
// recording.
std::vector<Request> CUdpTestPeer::Requests(uint32_t command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const Request& r : m_requests)
        if (r.msg.command == command) out.push_back(r);
    return out;
}

size_t CUdpTestPeer::Count(uint32_t command) {
    return Requests(command).size();
}

void CUdpTestPeer::SendRaw(uint16_t clientPort, const Bytes& bytes) {
    SendTo(m_fd, clientPort, bytes);
}

void CUdpTestPeer::SendTo(int fd, uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void CUdpTestPeer::Serve() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) return;
        }
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms limit is what lets Stop work without a wake-up: an idle thread gets back to
        // the m_stop check within about that time.
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &len);
        if (n <= 0) continue;
        HandleDatagram(buf.data(), size_t(n), ntohs(from.sin_port));
    }
}

void CUdpTestPeer::HandleDatagram(const uint8_t* p, size_t n, uint16_t fromPort) {
    Request req;
    req.fromPort = fromPort;
    Bytes whole;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before any checking, so packages and malformed datagrams show up here even when
        // they never become a request.
        m_datagrams.emplace_back(p, p + n);
        if (n >= 4 && Get32(p) == kPackageMagic) {
            ++m_pendingPackages;
            if (!m_joiner.Add(p, n, &whole)) {
                m_cv.notify_all();
                return;
            }
            // A message joined from three packages reports 3 here; one that came whole keeps the
            // default of 1.
            req.datagrams = m_pendingPackages;
            m_pendingPackages = 0;
        } else {
            whole.assign(p, p + n);
        }
    }
    // A message that does not parse gets no answer and no request record. Waiters are still woken,
    // as m_datagrams has grown.
    if (!ParseMessage(whole.data(), whole.size(), &req.msg, m_envelope.magic)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
        return;
    }
    req.bytes = whole.size();
    HandleRequest(std::move(req));
}

void CUdpTestPeer::HandleRequest(Request req) {
    Fault fault = Fault::None;
    Bytes content;
    bool silent = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Asked before the fault queue is touched, so a silent request uses up no fault. Otherwise
        // one fault is taken per request: with Drop, Duplicate queued, the first request is
        // dropped, the second answered twice and the third normally.
        silent = Silent(req.msg);
        if (!silent) {
            auto it = m_faults.find(req.msg.command);
            if (it != m_faults.end() && !it->second.empty()) {
                fault = it->second.front();
                it->second.pop_front();
            }
        }
        content = AnswerContent(req.msg);
    }
    const Message& m = req.msg;
    uint32_t requestId = m.requestId;
    uint32_t field4 = m.field4;
    // An answer's code is the request's plus one, so command 100 is answered with 101.
    uint32_t command = m.command + 1;
    if (fault == Fault::WrongRequestId) requestId += 100000;
    if (fault == Fault::WrongField4) field4 += 1;
    // Another request's answer code, so the message itself still parses.
    if (fault == Fault::WrongCommand) command = OtherAnswerCode(m.command);
    Bytes answer =
        BuildMessage(1, m_envelope.field2, requestId, field4, command, content, m_envelope.magic);
    // An answer of exactly 1012 bytes still goes out whole; 1013 bytes make two packages. The
    // packages carry the same request ID as the message inside, also when WrongRequestId has
    // changed it.
    std::vector<Bytes> datagrams = m_envelope.splitLong && answer.size() > kPackagePayload
                                       ? SplitPackages(answer, requestId)
                                       : std::vector<Bytes>{answer};
    // Copied out now, because req is moved into m_requests before the answer is sent.
    const uint16_t port = req.fromPort;
    {
        // Recorded before answering, so a test that saw the request may
        // expect its answer to be on the way.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Held in the same locked section that records the request, so a test that returns from
        // WaitFor and calls ReleaseHeld finds the answer there.
        if (fault == Fault::Hold)
            for (const Bytes& d : datagrams) m_held.emplace_back(port, d);
        OnRequest(req);
        m_requests.push_back(std::move(req));
        m_cv.notify_all();
    }
    // Comes after the recording, so unanswered requests still count in WaitFor and Requests.
    if (silent) return;
    auto sendAll = [&](int fd) {
        for (const Bytes& d : datagrams) SendTo(fd, port, d);
    };
    switch (fault) {
        case Fault::Drop:
        case Fault::Hold:
            return;
        case Fault::Duplicate:
            sendAll(m_fd);
            sendAll(m_fd);
            return;
        case Fault::WrongSourcePort:
            sendAll(m_otherFd);
            return;
        // One garbage datagram replaces the whole answer, however many packages that would have
        // taken.
        case Fault::Garbage:
            SendTo(m_fd, port, m_envelope.garbage);
            return;
        // None and the three faults that alter the header end here, since their change is already
        // in the built answer.
        default:
            sendAll(m_fd);
    }
}

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Threads inherit the mask, so a stop signal cannot end the process through the serving thread; it
// stays pending until sigwait takes it.
void BlockStopSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServeUntilSignalled(CUdpTestPeer& peer, uint16_t port, const char* szName) {
    if (peer.Start(port) != 0) {
        std::fprintf(stderr, "%s: bind: %s\n", szName, std::strerror(errno));
        return 1;
    }
    std::printf("%u\n", peer.Port());
    // Flushed at once, since stdout is buffered when piped and a script may be waiting to read the
    // port.
    std::fflush(stdout);
    const sigset_t set = StopSignals();
    int sig = 0;
    // Needs both signals blocked beforehand, which is why BlockStopSignals goes first. The peer is
    // still serving on return; its destructor stops it.
    sigwait(&set, &sig);
    return 0;
}

}  // namespace dgpeer
