// Completions per second and round-trip latency through the asynchronous
// layer, with every completion handed to a consumer thread that starts the
// next operation (as the engine's process thread does), against a plain
// epoll client loop doing the same ping-pong on its own thread. Both talk to
// the same epoll echo server on loopback.
//
//   asynch_bench [connections=64] [seconds=3] [message bytes=64]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>

#include "asynch/CAsynchConnector.h"
#include "asynch/CAsynchIOService.h"
#include "asynch/CAsynchReadStream.h"
#include "asynch/CAsynchWriteStream.h"

using Clock = std::chrono::steady_clock;
using kitholm::CAsynchResult;

namespace {

// Returns a connected socket that is still in blocking mode and belongs to the caller. A refused
// connection ends the process, so callers use the result without a check.
int ConnectBlocking(u_short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    // Without this option a small message can be held back until earlier data is acknowledged, and
    // that wait would be counted as latency.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// One thread serves all clients. The constructor fills the epoll set before that thread starts and
// the destructor touches the members after joining it, so the client list needs no lock.
class CEchoServer {
public:
    CEchoServer() {
        // Non-blocking, because Run accepts in a loop until accept4 fails. On a blocking socket
        // that last call would hang the whole server.
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listenFd, 4096);
        // The address was bound with port 0, which lets the kernel pick a free port. getsockname
        // reads the choice back for Port().
        socklen_t len = sizeof(a);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        ::pipe2(m_stop, O_CLOEXEC);
        Watch(m_listenFd);
        Watch(m_stop[0]);
        // Started last, since Run uses the epoll set and the stop pipe as soon as it begins.
        m_thread = std::thread([this] { Run(); });
    }
    // Run waits without a timeout, so a byte in the stop pipe is what wakes it. The descriptors
    // are closed after the join, when the thread can no longer be polling them.
    ~CEchoServer() {
        (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_vClients) ::close(fd);
        ::close(m_listenFd);
        ::close(m_epollFd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    u_short Port() const { return m_port; }

private:
    void Watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    // The set is level-triggered: if a client has sent more than the 65536 bytes of buf, the rest
    // is reported again by the next epoll_wait, so one recv per event is enough.
    void Run() {
        epoll_event events[256];
        char buf[65536];
        for (;;) {
            const int n = ::epoll_wait(m_epollFd, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_stop[0]) return;
                if (fd == m_listenFd) {
                    int c;
                    // Takes every waiting connection, as a burst of connects may arrive as one
                    // event. The accepted sockets stay blocking, so the echoing send waits for
                    // buffer space, while recv avoids waiting through MSG_DONTWAIT.
                    while ((c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                        const int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        m_vClients.push_back(c);
                        Watch(c);
                    }
                    continue;
                }
                // A result of 0 means the peer has closed. Such a socket stays readable, so it is
                // removed from the set to keep the loop from spinning on it; the descriptor itself
                // is closed in the destructor.
                const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (got > 0) {
                    (void)!::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
                } else if (got == 0) {
                    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
    }
    u_short m_port = 0;
    int m_listenFd = -1, m_epollFd = -1;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_vClients;
    std::thread m_thread;
};

struct SFigures {
    double dOpsPerSec;  // completions (reads + writes) per second
    double dRoundTripsPerSec;
    double dMeanUs, dP50Us, dP99Us;  // round-trip latency
};

// Sorts the caller's vector in place and picks percentiles by index: with 1000 samples p50 is
// element 500 and p99 is element 990. Without samples the latency fields stay 0.
SFigures Summarise(std::vector<double>& latencies, uint64_t ops, double seconds) {
    std::sort(latencies.begin(), latencies.end());
    double sum = 0;
    for (double v : latencies) sum += v;
    SFigures f{};
    f.dOpsPerSec = ops / seconds;
    f.dRoundTripsPerSec = latencies.size() / seconds;
    if (!latencies.empty()) {
        f.dMeanUs = sum / latencies.size();
        f.dP50Us = latencies[latencies.size() / 2];
        f.dP99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return f;
}

// Baseline: one thread, one epoll set, every connection ping-pongs.
SFigures RunPlainEpoll(u_short port, int nConns, double seconds, size_t nBytes) {
    // A connection has one message under way at a time: got counts the bytes of its echo received
    // so far, sent is when the message left.
    struct SConn {
        int fd;
        size_t got;
        Clock::time_point sent;
    };
    std::vector<SConn> conns(nConns);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::string msg(nBytes, 'p');
    std::vector<char> buf(nBytes);
    std::vector<double> lat;
    uint64_t ops = 0;
    for (int i = 0; i < nConns; ++i) {
        conns[i].fd = ConnectBlocking(port);
        ::fcntl(conns[i].fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index travels with the event, so the loop reaches the connection's state without a
        // lookup by descriptor.
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    const auto start = Clock::now();
    // The clock counts in whole ticks while seconds may be a fraction such as 0.5, hence the
    // explicit cast.
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto& c : conns) {
        c.sent = Clock::now();
        c.got = 0;
        (void)!::send(c.fd, msg.data(), nBytes, MSG_NOSIGNAL);
        ++ops;
    }
    epoll_event events[256];
    while (Clock::now() < end) {
        // The 100 ms limit makes the loop look at the deadline even when no echo arrives.
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            SConn& c = conns[events[i].data.u32];
            // Asks for the missing bytes of this echo. If 64 bytes arrive as 40 and 24, the first
            // pass stores 40 and continues, the second asks for 24 and completes the round trip;
            // both reads count as operations.
            const ssize_t got = ::recv(c.fd, buf.data(), nBytes - c.got, MSG_DONTWAIT);
            if (got <= 0) continue;
            ++ops;
            c.got += static_cast<size_t>(got);
            if (c.got < nBytes) continue;
            const auto now = Clock::now();
            lat.push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
            // One time stamp ends this round trip and starts the next, so no time falls between
            // them.
            c.sent = now;
            c.got = 0;
            (void)!::send(c.fd, msg.data(), nBytes, MSG_NOSIGNAL);
            ++ops;
        }
    }
    // The real span is used for the rates, since the last wait and its batch may run past the
    // deadline.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& c : conns) ::close(c.fd);
    ::close(ep);
    return Summarise(lat, ops, elapsed);
}

// Through the layer: completions go to a consumer thread, which starts the
// next write and read itself.
struct SEvent {
    // Index into RunLayer's conns. The event copies what the consumer needs, so nothing refers to
    // the CAsynchResult once the handler has returned.
    int nConn;
    CAsynchResult::EKind eKind;
    size_t nBytes;
    bool bOk;
};

// An unbounded first-in, first-out queue between the thread that runs the completions and the one
// that starts the next operations.
class CConsumerQueue {
public:
    void Put(const SEvent& e) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_q.push_back(e);
        }
        // Notified after the lock is released, so the woken consumer does not run straight into a
        // held mutex.
        m_cv.notify_one();
    }
    // Returns false when the deadline has passed and the queue is empty. Events already queued are
    // still delivered after the deadline, because the predicate is checked once more at the
    // timeout.
    bool Take(SEvent& e, Clock::time_point until) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_until(lock, until, [&] { return !m_q.empty(); })) return false;
        e = m_q.front();
        m_q.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SEvent> m_q;
};

// The handlers just queue the outcome; buffers and time stamp are handled by the consumer thread,
// which calls Send and ReadMore.
class CBenchConn : public kitholm::CAsynchHandler {
public:
    CBenchConn(int id, CConsumerQueue& q, size_t nBytes)
        : m_id(id), m_q(q), m_out(nBytes), m_in(nBytes) {}
    void Open(int fd, kitholm::CAsynchIOService& service) {
        m_fd = fd;
        m_reader.open(*this, fd, service);
        m_writer.open(*this, fd, service);
    }
    // After reset the space is the whole block, so moving the write pointer by it gives a message
    // of nBytes without filling in contents; the echo is not compared. The stamp is taken before
    // the write, so starting the operations counts as latency.
    void Send() {
        m_out.reset();
        m_out.wr_ptr(m_out.space());
        m_in.reset();
        m_sent = Clock::now();
        m_writer.write(m_out, m_out.length());
        m_reader.read(m_in, m_in.space());
    }
    // Continues a short read. It relies on the block's write pointer having moved past the bytes
    // received, so that space() is what is still missing.
    void ReadMore() { m_reader.read(m_in, m_in.space()); }
    void handle_read_stream(const CAsynchResult& r) override {
        m_q.Put({m_id, r.kind(), r.bytes_transferred(), r.success() == 1});
    }
    void handle_write_stream(const CAsynchResult& r) override {
        m_q.Put({m_id, r.kind(), r.bytes_transferred(), r.success() == 1});
    }
    int m_fd = -1;
    int m_id;
    CConsumerQueue& m_q;
    ACE_Message_Block m_out, m_in;
    kitholm::CAsynchReadStream m_reader;
    kitholm::CAsynchWriteStream m_writer;
    Clock::time_point m_sent;
};

SFigures RunLayer(u_short port, int nConns, double seconds, size_t nBytes) {
    kitholm::CAsynchIOService service;
    service.Open();
    service.Start();
    // Declared before conns and so destroyed after them, as each connection keeps a reference to
    // the queue.
    CConsumerQueue q;
    std::vector<std::unique_ptr<CBenchConn>> conns;
    for (int i = 0; i < nConns; ++i) {
        // Held by pointer, because the streams were opened with a reference to this handler and
        // its address must not change as the vector grows.
        conns.push_back(std::make_unique<CBenchConn>(i, q, nBytes));
        conns.back()->Open(ConnectBlocking(port), service);
    }
    std::vector<double> lat;
    uint64_t ops = 0;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto& c : conns) c->Send();
    SEvent e;
    while (q.Take(e, end)) {
        ++ops;
        // Write completions are counted and need no answer. A failed or empty read starts nothing
        // new, so that connection drops out of the run.
        if (e.eKind != CAsynchResult::eReadStream || !e.bOk || e.nBytes == 0) continue;
        CBenchConn& c = *conns[e.nConn];
        if (c.m_in.space() > 0) {
            c.ReadMore();
            continue;
        }
        const auto now = Clock::now();
        lat.push_back(std::chrono::duration<double, std::micro>(now - c.m_sent).count());
        // Past the deadline no new message starts, so the queue runs dry and Take ends the loop.
        if (now < end) c.Send();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The service is still running here, so it is asked to close the descriptors. RunLayerInline
    // stops the service first and then uses plain ::close.
    for (auto& c : conns) service.CloseHandle(c->m_fd);
    service.Stop();  // cancels what is still pending; after this no completion runs
    service.Close();
    return Summarise(lat, ops, elapsed);
}

// The layer alone: the next operation is started from the completion on
// the I/O thread, without a consumer thread, to tell the layer's own cost
// from the cost of the hand-over.
class CInlineConn : public kitholm::CAsynchHandler {
public:
    // The deadline is passed in, since each connection decides for itself in its read handler
    // whether to go on.
    CInlineConn(size_t nBytes, Clock::time_point end) : m_out(nBytes), m_in(nBytes), m_end(end) {}
    void Open(int fd, kitholm::CAsynchIOService& service) {
        m_fd = fd;
        m_reader.open(*this, fd, service);
        m_writer.open(*this, fd, service);
    }
    // The first call comes from the main thread, later ones from the read handler. Each round trip
    // thus starts on the thread that finished the last.
    void Send() {
        m_out.reset();
        m_out.wr_ptr(m_out.space());
        m_in.reset();
        m_sent = Clock::now();
        m_writer.write(m_out, m_out.length());
        m_reader.read(m_in, m_in.space());
    }
    // A plain counter, which relies on the handlers running on one I/O thread and on
    // RunLayerInline reading it after Stop.
    void handle_write_stream(const CAsynchResult&) override { ++m_nOps; }
    void handle_read_stream(const CAsynchResult& r) override {
        ++m_nOps;
        if (!r.success() || r.bytes_transferred() == 0) return;
        // The echo came in part: the remaining space is read before the round trip is timed.
        if (m_in.space() > 0) {
            m_reader.read(m_in, m_in.space());
            return;
        }
        const auto now = Clock::now();
        m_vLatencies.push_back(std::chrono::duration<double, std::micro>(now - m_sent).count());
        if (now < m_end) Send();
    }
    int m_fd = -1;
    uint64_t m_nOps = 0;
    std::vector<double> m_vLatencies;

private:
    ACE_Message_Block m_out, m_in;
    Clock::time_point m_end;
    kitholm::CAsynchReadStream m_reader;
    kitholm::CAsynchWriteStream m_writer;
    Clock::time_point m_sent;
};

SFigures RunLayerInline(u_short port, int nConns, double seconds, size_t nBytes) {
    kitholm::CAsynchIOService service;
    service.Open();
    service.Start();
    const auto start = Clock::now();
    // Fixed before the connections exist because their constructor takes it, so connecting is part
    // of the measured span here.
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::unique_ptr<CInlineConn>> conns;
    for (int i = 0; i < nConns; ++i) {
        conns.push_back(std::make_unique<CInlineConn>(nBytes, end));
        conns.back()->Open(ConnectBlocking(port), service);
    }
    for (auto& c : conns) c->Send();
    // The main thread has nothing to do meanwhile; the read handlers keep the ping-pong going.
    std::this_thread::sleep_until(end);
    service.Stop();  // the handlers are only read once the I/O thread has ended
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> lat;
    uint64_t ops = 0;
    for (auto& c : conns) {
        ops += c->m_nOps;
        // Latencies are merged before sorting, so the percentiles cover all round trips and are
        // not an average of per-connection percentiles.
        lat.insert(lat.end(), c->m_vLatencies.begin(), c->m_vLatencies.end());
        ::close(c->m_fd);
    }
    service.Close();
    return Summarise(lat, ops, elapsed);
}

void Print(const char* name, const SFigures& f) {
    std::printf(
        "%-22s %12.0f completions/s %10.0f round trips/s  latency us: mean %7.1f  p50 %7.1f  p99 "
        "%7.1f\n",
        name, f.dOpsPerSec, f.dRoundTripsPerSec, f.dMeanUs, f.dP50Us, f.dP99Us);
}

}  // namespace

// Arguments go by position: setting the message size means giving the connections and seconds too.
int main(int argc, char** argv) {
    const int nConns = argc > 1 ? std::atoi(argv[1]) : 64;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const size_t nBytes = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 64;
    // One server serves every run, so the variants face the same peer.
    CEchoServer server;
    std::printf("loopback echo, %d connection(s), %zu-byte messages, %.1f s each\n", nConns, nBytes,
                seconds);
    // Each variant runs alone, first with one connection to show bare latency, then with the
    // requested number. With the defaults that is six runs of 3 s, about 18 s.
    for (int conns : {1, nConns}) {
        std::printf("-- %d connection(s)\n", conns);
        Print("plain epoll loop", RunPlainEpoll(server.Port(), conns, seconds, nBytes));
        Print("layer, inline", RunLayerInline(server.Port(), conns, seconds, nBytes));
        Print("layer + consumer", RunLayer(server.Port(), conns, seconds, nBytes));
    }
    return 0;
}
