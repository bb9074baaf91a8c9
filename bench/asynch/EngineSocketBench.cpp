// Completions per second and round-trip latency through Fetchery's socket
// glue: connect, write and read on CDGConnection, each completion an event
// element from the event pool, queued to a "process thread" that finds the
// logic connection through the connection manager and starts the next
// operation. Against a plain epoll client loop doing the same ping-pong on
// its own thread. Both talk to one epoll echo server on loopback.
//
//   engine_socket_bench [connections=64] [seconds=3] [message bytes=64]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGConnectionManager.h"
#include "CDGConnector.h"
#include "CDGLogicConnGroup.h"
#include "DGSocketEvent.h"
#include "memory/CMemoryManager.h"
#include "url/url_addr.h"
#include "asynch/CAsynchIOService.h"

using Clock = std::chrono::steady_clock;

namespace {

// Its members are set up by the creating thread, belong to Run while the thread lives, and return
// to the destructor after the join; that order replaces a lock.
class CEchoServer {
public:
    CEchoServer() {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(m_listenFd, 4096);
        // Binding to port 0 left the choice to the kernel, so the port has to be asked for before
        // Port() can give it out.
        socklen_t len = sizeof(a);
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        (void)!::pipe2(m_stop, O_CLOEXEC);
        Watch(m_listenFd);
        Watch(m_stop[0]);
        m_thread = std::thread([this] { Run(); });
    }
    // The byte makes m_stop[0] readable, which ends an epoll_wait that has no timeout. Joining
    // comes before closing, so Run does not work on closed descriptors.
    ~CEchoServer() {
        (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_vClients) ::close(fd);
        ::close(m_listenFd);
        ::close(m_epollFd);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    uint16_t Port() const { return m_port; }

private:
    void Watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    void Run() {
        epoll_event events[256];
        char buf[65536];
        for (;;) {
            const int n = ::epoll_wait(m_epollFd, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // Leaves at once, even with events of the same batch unhandled; the client sockets
                // are closed by the destructor.
                if (fd == m_stop[0]) return;
                if (fd == m_listenFd) {
                    int c;
                    // Runs until accept4 finds nobody waiting, which works because the listening
                    // socket is non-blocking.
                    while ((c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                        const int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        m_vClients.push_back(c);
                        Watch(c);
                    }
                    continue;
                }
                // Echoes whatever has arrived, without regard to message borders; the clients
                // count bytes themselves. On 0 the peer has closed, and the socket leaves the set
                // because it would otherwise be reported as readable again and again.
                const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (got > 0) {
                    (void)!::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
                } else if (got == 0) {
                    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
    }
    uint16_t m_port = 0;
    int m_listenFd = -1, m_epollFd = -1;
    int m_stop[2] = {-1, -1};
    std::vector<int> m_vClients;
    std::thread m_thread;
};

struct SFigures {
    double dOpsPerSec, dRoundTripsPerSec, dMeanUs, dP50Us, dP99Us;
};

// The vector is sorted in place for the percentiles. With 200 samples p50 is element 100 and p99
// is element 198; an empty vector leaves the latencies at 0.
SFigures Summarise(std::vector<double>& lat, uint64_t ops, double seconds) {
    std::sort(lat.begin(), lat.end());
    double sum = 0;
    for (double v : lat) sum += v;
    SFigures f{};
    f.dOpsPerSec = ops / seconds;
    f.dRoundTripsPerSec = lat.size() / seconds;
    if (!lat.empty()) {
        f.dMeanUs = sum / lat.size();
        f.dP50Us = lat[lat.size() / 2];
        f.dP99Us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
    return f;
}

void Print(const char* name, const SFigures& f) {
    std::printf(
        "%-22s %12.0f completions/s %10.0f round trips/s  latency us: mean %7.1f  p50 %7.1f  p99 "
        "%7.1f\n",
        name, f.dOpsPerSec, f.dRoundTripsPerSec, f.dMeanUs, f.dP50Us, f.dP99Us);
}

// The baseline: one thread, non-blocking sockets, epoll, the same ping-pong.
SFigures RunPlainEpoll(uint16_t port, int nConns, double seconds, size_t nBytes) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(nConns);
    // fds, got and sent are parallel, with the connection's number as the index; the same number
    // is stored in its epoll event.
    std::vector<size_t> got(nConns, 0);
    std::vector<Clock::time_point> sent(nConns);
    std::vector<char> out(nBytes, 'x'), in(nBytes);
    for (int i = 0; i < nConns; ++i) {
        // The socket stays in blocking mode, so connect finishes before the clock starts and send
        // waits for buffer space. The recv below avoids waiting through MSG_DONTWAIT.
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::exit(1);
        const int one = 1;
        ::setsockopt(fds[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    std::vector<double> lat;
    uint64_t ops = 0;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < nConns; ++i) {
        sent[i] = Clock::now();
        (void)!::send(fds[i], out.data(), nBytes, MSG_NOSIGNAL);
        ++ops;
    }
    epoll_event events[256];
    while (Clock::now() < end) {
        // Wakes at least every 100 ms to check the deadline, even if no echo comes.
        const int n = ::epoll_wait(ep, events, 256, 100);
        for (int k = 0; k < n; ++k) {
            const int i = static_cast<int>(events[k].data.u32);
            // Limited to the rest of this echo. A message of 64 bytes that arrives as 50 and 14
            // takes two reads, counted as two operations but one round trip.
            const ssize_t r = ::recv(fds[i], in.data(), nBytes - got[i], MSG_DONTWAIT);
            if (r <= 0) continue;
            ++ops;
            got[i] += static_cast<size_t>(r);
            if (got[i] < nBytes) continue;
            got[i] = 0;
            const auto now = Clock::now();
            lat.push_back(std::chrono::duration<double, std::micro>(now - sent[i]).count());
            sent[i] = now;
            (void)!::send(fds[i], out.data(), nBytes, MSG_NOSIGNAL);
            ++ops;
        }
    }
    // Measured rather than taken from seconds, as the last batch may end after the deadline.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    ::close(ep);
    return Summarise(lat, ops, elapsed);
}

// A logic connection that pings the echo server over its CDGConnection.
class CBenchConnection : public CDGLogicConnection {
public:
    // Separate from construction, because the group's factory creates connections without
    // arguments and the deadline is known only after connecting. It allocates both blocks, so it
    // is called once per connection; pLat is borrowed and must outlive the run.
    void Setup(size_t nBytes, std::vector<double>* pLat, Clock::time_point end) {
        m_out = new ACE_Message_Block(nBytes);
        m_in = new ACE_Message_Block(nBytes);
        m_pLat = pLat;
        m_end = end;
    }
    // The socket is closed before its buffers are released. The blocks are null if Setup was not
    // reached.
    ~CBenchConnection() override {
        m_tcp.Close();
        if (m_out) m_out->release();
        if (m_in) m_in->release();
    }
    // Needs Setup first. Moving the write pointer over the whole space makes a message of nBytes
    // with no contents filled in, and resetting m_in makes room for the full echo.
    void Send() {
        m_out->reset();
        m_out->wr_ptr(m_out->space());
        m_in->reset();
        m_sent = Clock::now();
        m_tcp.Write(*m_out, m_out->length());
        m_tcp.Read(*m_in, m_in->space());
    }
    // Called for each dispatched element on the thread that runs ProcessOne, so counter and
    // latency list need no lock. A connect opens the streams, a finished write clears its mark,
    // and a finished read either reads on or starts the next round trip.
    int ProcessEvent(uint32_t uiCode, void* pValue) override {
        stEventElement_t* p = static_cast<stEventElement_t*>(pValue);
        ++m_nOps;
        if (uiCode == ET_CONNECT) {
            // The order matters: the connect result is taken first, then the streams are opened on
            // it. If a step fails the rest is skipped, m_bConnected stays false and RunEngine
            // sends nothing on this connection.
            if (m_tcp.TakeConnectResult(p) == 0 && m_tcp.OpenWriteStream() == 0 &&
                m_tcp.OpenReadStream() == 0) {
                const int one = 1;
                ::setsockopt(m_tcp.GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                m_bConnected = true;
            }
        } else if (uiCode == ET_MESSAGESEND) {
            m_tcp.ClearWritePending();
        } else if (uiCode == ET_MESSAGERECV) {
            // Cleared ahead of the early returns and before Read or Send below starts the next
            // read.
            m_tcp.ClearReadPending();
            // A failed read or a closed peer ends this connection's ping-pong, since nothing
            // starts another operation.
            if (!p->bSuccess || SocketEventBytesTransferred(p) == 0) return 0;
            // Space left means the echo is incomplete, so the rest is read and no latency is
            // recorded yet.
            if (m_in->space() > 0) {
                m_tcp.Read(*m_in, m_in->space());
                return 0;
            }
            const auto now = Clock::now();
            m_pLat->push_back(std::chrono::duration<double, std::micro>(now - m_sent).count());
            if (now < m_end) Send();
        }
        return 0;
    }
    CDGConnection m_tcp;
    bool m_bConnected = false;
    uint64_t m_nOps = 0;

private:
    ACE_Message_Block* m_out = nullptr;
    ACE_Message_Block* m_in = nullptr;
    // One list shared by all connections and owned by RunEngine.
    std::vector<double>* m_pLat = nullptr;
    Clock::time_point m_end, m_sent;
};

class CBenchGroup : public CDGLogicConnGroup {
public:
    // This factory is why RunEngine may cast what the manager creates to CBenchConnection.
    CDGLogicConnection* CreateLogicConnection() override { return new CBenchConnection(); }
};

// Takes one element within `msec`, hands it to its connection, gives it back.
bool ProcessOne(DGMessageQueue& queue, int nPool, CDGConnectionManager& manager, unsigned msec) {
    ACE_Message_Block* pmb = nullptr;
    // A nonzero result means no element was taken, and false tells the draining loop in RunEngine
    // to end.
    if (TakeHeadWithin(&queue, &pmb, msec) != 0) return false;
    stEventElement_t* p = EventOf(pmb);
    manager.DispatchSocketEvent(p);
    // Comes after the dispatch, because ProcessEvent is where a connection takes the socket of its
    // connect element.
    CloseUnclaimedConnectSocket(p);
    // Last, since p is obtained from this block and must not be used once the element is back in
    // the pool.
    GiveEventElement(pmb, nPool);
    return true;
}

SFigures RunEngine(uint16_t port, int nConns, double seconds, size_t nBytes) {
    // The same pool number goes to the connector and to ProcessOne, so elements are given back to
    // the pool they are drawn from.
    const int nPool = CMemoryManager::Instance()->CreatePool(
        "Standard Event Pool", 1000, sizeof(stEventElement_t), nullptr, true, true);
    DGMessageQueue queue;
    queue.high_water_mark(1000 * 1024);
    kitholm::CAsynchIOService service;
    service.Open();
    service.Start();
    CDGConnector connector;
    // Ties the parts together: operations run on the service, and their completions arrive as
    // elements in queue, which this thread empties.
    connector.init(service, nPool, &queue, nullptr);
    CDGConnectionManager manager;
    stServiceProviderCfg_t cfg{};
    manager.init(cfg);
    CBenchGroup group;
    stConnGroupInfo_t info{};
    info.nGroupID = 1;
    info.uiGroupSeq = 1;
    info.eSubTaskType = DG_SUBTASK_TYPE_URL;
    info.uiMaxConnections = static_cast<uint32_t>(nConns);
    info.pUrlAddress = new url_addr();
    info.uiConnectTimeout = 10;
    // The bench's connections never reach a task.
    group.SetBelongTaskInfo(1, 1, nullptr);
    group.init(info, nullptr);
    group.SetConnectionManager(&manager);

    std::vector<double> lat;
    std::vector<CBenchConnection*> conns;
    for (int i = 0; i < nConns; ++i) {
        auto* c = static_cast<CBenchConnection*>(manager.CreateConnection(&group));
        c->m_tcp.init(c, &connector);
        // Only starts the connect; its outcome arrives as an ET_CONNECT element.
        c->m_tcp.Connect("127.0.0.1", port);
        conns.push_back(c);
    }
    // Expects one element per connection and waits up to 10 s for each. This happens before the
    // clock starts, so connecting is not measured.
    for (int i = 0; i < nConns; ++i) ProcessOne(queue, nPool, manager, 10000);

    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (CBenchConnection* c : conns) {
        c->Setup(nBytes, &lat, end);
        // The connect event was counted too, so the counter starts again from 0 for the timed
        // part.
        c->m_nOps = 0;
        if (c->m_bConnected) c->Send();
    }
    while (Clock::now() < end) ProcessOne(queue, nPool, manager, 100);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t ops = 0;
    for (CBenchConnection* c : conns) {
        // Summed before the queue is drained below, so completions handled during the shutdown do
        // not raise the rate.
        ops += c->m_nOps;
        c->m_tcp.CancelOperations();
    }
    // The operations have been cancelled and the service is stopped before the drain, so that the
    // queue can run empty.
    service.Stop();
    // Takes what is left without waiting. It has to happen while the connections still exist,
    // because each element is dispatched to its connection, and before the pool is released,
    // because each element goes back there.
    while (ProcessOne(queue, nPool, manager, 0)) {
    }
    for (CBenchConnection* c : conns) {
        // Clears marks whose completion did not come through the queue, before the connection is
        // deleted.
        c->m_tcp.ClearReadPending();
        c->m_tcp.ClearWritePending();
        manager.DeleteConnection(c->GetConnID(), c->GetConnSeq(), &group);
    }
    group.fini();
    service.Close();
    // Follows the drain and the closing of the service, the two users of its elements.
    CMemoryManager::Instance()->ReleasePool(nPool);
    return Summarise(lat, ops, elapsed);
}

}  // namespace

// The arguments go by position, so a message size needs the first two as well.
int main(int argc, char** argv) {
    const int nConns = argc > 1 ? std::atoi(argv[1]) : 64;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const size_t nBytes = argc > 3 ? static_cast<size_t>(std::atoi(argv[3])) : 64;
    CEchoServer server;
    std::printf("loopback echo, %d connection(s), %zu-byte messages, %.1f s each\n", nConns, nBytes,
                seconds);
    // The baseline and the engine run one after the other and do not compete for the processor.
    // One connection shows the bare latency, the requested number the throughput.
    for (int conns : {1, nConns}) {
        std::printf("-- %d connection(s)\n", conns);
        Print("plain epoll loop", RunPlainEpoll(server.Port(), conns, seconds, nBytes));
        Print("engine socket glue", RunEngine(server.Port(), conns, seconds, nBytes));
    }
    return 0;
}
