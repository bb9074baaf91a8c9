/*
 * Tests the I/O service with many connections and at its limits: two services side by side, a stop
 * with operations pending, a descriptor beyond the handle table, handlers that throw, and repeated
 * lifecycle calls. For the echo tests, CEchoServer answers from its own epoll thread, while
 * CEchoConnector hands each connected handle to the CEchoClient passed as the connect's act. The
 * client then writes its text and reads until the whole echo is back. RunEchoClients follows this
 * from the test thread through atomic counters, closes the handles once all are done, and waits
 * for the hooks to return before it frees the clients.
 */
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <memory>
#include <thread>

#include <ace/SOCK_Dgram.h>

#include "AsynchTestSupport.h"
#include "asynch/CAsynchReadDgram.h"
#include "asynch/CAsynchReadStream.h"
#include "asynch/CAsynchWriteStream.h"
#include "log/CLogger.h"

using namespace asynchtest;
using kitholm::CAsynchConnector;
using kitholm::CAsynchIOService;
using kitholm::CAsynchReadStream;
using kitholm::CAsynchResult;
using kitholm::CAsynchWriteStream;

namespace {

// A plain epoll echo server on its own thread, for the connection tests.
class CEchoServer {
public:
    CEchoServer() {
        // The long backlog lets many connects queue before the server thread gets to accept them.
        // The listener is then made non-blocking, which is what ends the accept loop in Run.
        m_listenFd = Listen(m_port, 4096);
        ::fcntl(m_listenFd, F_SETFL, O_NONBLOCK);
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        ::pipe2(m_stopPipe, O_CLOEXEC);
        Watch(m_listenFd);
        Watch(m_stopPipe[0]);
        // Started last, since Run uses the epoll descriptor, the pipe and the listener without a
        // lock.
        m_thread = std::thread([this] { Run(); });
    }
    ~CEchoServer() {
        ::write(m_stopPipe[1], "x", 1);
        // The byte in the pipe wakes a wait that has no timeout. After the join nobody else uses
        // the client list or the descriptors, so they can be closed without a lock.
        m_thread.join();
        for (int fd : m_vClients) ::close(fd);
        ::close(m_listenFd);
        ::close(m_epollFd);
        ::close(m_stopPipe[0]);
        ::close(m_stopPipe[1]);
    }
    u_short Port() const { return m_port; }

private:
    void Watch(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    }
    void Run() {
        epoll_event events[64];
        char buf[4096];
        for (;;) {
            // An interrupted wait gives -1, which skips the inner loop and simply waits again.
            const int n = ::epoll_wait(m_epollFd, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_stopPipe[0]) return;
                if (fd == m_listenFd) {
                    int c;
                    while ((c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                        m_vClients.push_back(c);
                        Watch(c);
                    }
                    continue;
                }
                // Accepted sockets are blocking, so the flag keeps one without data from holding
                // up all the others.
                const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                // At end of stream the socket only leaves the epoll set, as it would otherwise be
                // reported as readable on every wait. It stays open until the destructor closes
                // the whole list.
                if (got > 0) {
                    ::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
                } else if (got == 0) {
                    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
    }

    u_short m_port = 0;
    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::vector<int> m_vClients;
    std::thread m_thread;
};

// One client connection: connect, send its text, read the echo back; closed
// through the layer once every client is done, so all are open at once.
class CEchoClient : public kitholm::CAsynchHandler {
public:
    CEchoClient(CAsynchIOService& service, int id, std::atomic<int>& done, std::atomic<int>& maxFd)
        : m_service(service),
          m_text("client-" + std::to_string(id)),
          m_done(done),
          m_maxFd(maxFd),
          m_out(m_text.size()),
          m_in(64) {
        m_out.copy(m_text.data(), m_text.size());
    }
    void OnConnected(ACE_HANDLE h) {
        // Raises the shared maximum without a lock. A failed exchange reloads `cur`, and the loop
        // ends once the stored value is at least `h`: with 1030 stored, a handle of 1040 replaces
        // it and one of 1020 leaves it alone.
        int cur = m_maxFd.load();
        while (h > cur && !m_maxFd.compare_exchange_weak(cur, h)) {
        }
        m_reader.open(*this, h, m_service);
        m_writer.open(*this, h, m_service);
        // Hooks run on this (the I/O) thread only after this one returns.
        if (m_reader.read(m_in, m_in.space()) == 0) m_nStarted.fetch_add(1);
        if (m_writer.write(m_out, m_out.length()) == 0) m_nStarted.fetch_add(1);
    }
    void handle_read_stream(const CAsynchResult& r) override {
        // Declared first so that it is destroyed last. Once the count goes up, the test thread may
        // see the client as idle and free it, so nothing in the hook may use a member after that.
        CHookReturn counted(m_nReturned);
        if (!r.success() || r.bytes_transferred() == 0) {
            // A successful read of zero bytes means the server closed early; it has no errno, so
            // it is kept as -1.
            m_nError = r.success() ? -1 : r.error();
            Finish();
            return;
        }
        // TCP may deliver the echo in pieces. With "client-12", nine bytes, a first read of four
        // leaves the length below nine, and the next read goes into the space that remains.
        if (m_in.length() < m_text.size()) {
            if (m_reader.read(m_in, m_in.space()) == 0) m_nStarted.fetch_add(1);
            return;
        }
        m_bEchoed = std::string(m_in.rd_ptr(), m_in.length()) == m_text;
        // Comes after the result is stored, so whoever sees the raised counter also sees the right
        // answer from Echoed.
        Finish();
    }
    // Does not count the client as done: the echo can only come after the text has gone out, so
    // the read side decides when it is finished.
    void handle_write_stream(const CAsynchResult& r) override {
        CHookReturn counted(m_nReturned);
        if (!r.success()) m_nError = r.error();
    }
    bool Echoed() const { return m_bEchoed; }
    // Every hook of every started operation has returned: the layer lowers
    // its pending count before the hook runs, so that count is not enough
    // to free the client.
    bool Idle() const { return m_nReturned.load() == m_nStarted.load(); }
    void Close() {
        // A client whose connect failed never opened its streams and has no handle to close.
        if (m_reader.handle() != ACE_INVALID_HANDLE) m_service.CloseHandle(m_reader.handle());
    }
    int Error() const { return m_nError; }

private:
    // Counts a hook as returned when it leaves, whichever way.
    struct CHookReturn {
        explicit CHookReturn(std::atomic<int>& n) : m_n(n) {}
        ~CHookReturn() { m_n.fetch_add(1); }
        std::atomic<int>& m_n;
    };
    void Finish() { m_done.fetch_add(1); }

    CAsynchIOService& m_service;
    // Must stay declared before m_out, whose size is taken from it in the constructor.
    std::string m_text;
    std::atomic<int>& m_done;
    std::atomic<int>& m_maxFd;
    ACE_Message_Block m_out;
    ACE_Message_Block m_in;
    CAsynchReadStream m_reader;
    CAsynchWriteStream m_writer;
    std::atomic<bool> m_bEchoed{false};
    std::atomic<int> m_nError{0};
    // Counts the operations that the layer accepted, so an echo that arrives in one piece ends
    // with two started and two returned. A client that never connected has zero of both and is
    // idle at once.
    std::atomic<int> m_nStarted{0};
    std::atomic<int> m_nReturned{0};
};

// One connector serves all clients of a run and tells them apart by the act. It counts only failed
// connects; a connected client reports its own end through the shared `done` counter, so the two
// counters together show how many of the clients are finished.
class CEchoConnector : public CAsynchConnector {
public:
    void handle_connect(const CAsynchResult& r) override {
        auto* pClient = static_cast<CEchoClient*>(const_cast<void*>(r.act()));
        if (r.success()) {
            pClient->OnConnected(r.connect_handle());
        } else {
            m_nFailed.fetch_add(1);
            m_nLastError = r.error();
        }
    }
    std::atomic<int> m_nFailed{0};
    std::atomic<int> m_nLastError{0};
};

// Connects `n` clients through `service` to `server` and waits for all echoes.
int RunEchoClients(CAsynchIOService& service, const CEchoServer& server, int n,
                   int* pMaxFd = nullptr) {
    // The counters and the connector are declared before the clients and so outlive them, which
    // the references held by each client need.
    std::atomic<int> done{0}, maxFd{0};
    CEchoConnector connector;
    connector.open(service);
    std::vector<std::unique_ptr<CEchoClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<CEchoClient>(service, i, done, maxFd));
        if (connector.connect(Loopback(server.Port()), clients.back().get(), ACE_Time_Value(20)) !=
            0)
            return -1;
    }
    const auto deadline = Clock::now() + 60s;
    while (done.load() + connector.m_nFailed.load() < n && Clock::now() < deadline)
        ::usleep(10 * 1000);
    for (const auto& c : clients) c->Close();
    // A client must outlive its operations, also when the test failed.
    const auto idleBy = Clock::now() + 10s;
    for (const auto& c : clients) {
        while (!c->Idle() && Clock::now() < idleBy) ::usleep(1000);
    }
    if (pMaxFd != nullptr) *pMaxFd = maxFd.load();
    // The result is the number of clients whose text came back unchanged, or -1 if a connect could
    // not be started. Stream errors and failed connects are reported as test failures of their
    // own, with the errno.
    int echoed = 0;
    for (const auto& c : clients) {
        echoed += c->Echoed() ? 1 : 0;
        if (c->Error() != 0) ADD_FAILURE() << "stream error " << c->Error();
    }
    if (connector.m_nFailed.load() != 0) {
        ADD_FAILURE() << connector.m_nFailed.load() << " connects failed, last errno "
                      << connector.m_nLastError.load();
    }
    return echoed;
}

TEST(CAsynchIOServiceTest, ThousandConnectionsEchoIncludingDescriptorsAbove1024) {
    CEchoServer server;
    CAsynchIOService service;
    // Both ends of every connection live in this process, so a thousand of them take about 2,000
    // descriptors, and the table has to reach well past that.
    ASSERT_EQ(0, service.Open(8192));
    ASSERT_EQ(0, service.Start());
    int maxFd = 0;
    EXPECT_EQ(1000, RunEchoClients(service, server, 1000, &maxFd));
    // An fd_set on Linux holds descriptors below 1024, so a higher one shows that the service is
    // not bound to that limit.
    EXPECT_GT(maxFd, 1024);
    service.Close();
}

TEST(CAsynchIOServiceTest, StoppingOneServiceLeavesAnotherRunning) {
    CEchoServer server;
    CAsynchIOService first, second;
    ASSERT_EQ(0, first.Open());
    ASSERT_EQ(0, second.Open());
    ASSERT_EQ(0, first.Start());
    ASSERT_EQ(0, second.Start());
    EXPECT_EQ(5, RunEchoClients(first, server, 5));
    ASSERT_EQ(0, first.Stop());
    EXPECT_FALSE(first.IsRunning());
    EXPECT_TRUE(second.IsRunning());
    EXPECT_EQ(5, RunEchoClients(second, server, 5));
    // And the stopped one starts again.
    ASSERT_EQ(0, first.Start());
    EXPECT_EQ(5, RunEchoClients(first, server, 5));
    first.Close();
    second.Close();
}

TEST(CAsynchIOServiceTest, StopCancelsEveryPendingOperationBeforeItReturns) {
    CAsynchIOService service;
    ASSERT_EQ(0, service.Open());
    ASSERT_EQ(0, service.Start());
    CRecordingConnector handler(service);
    ASSERT_EQ(0, handler.open(service));

    int ours = -1, peer = -1;
    ASSERT_TRUE(ConnectedPair(ours, peer));
    CAsynchReadStream reader;
    ACE_Message_Block in(32);
    ASSERT_EQ(0, reader.open(handler, ours, service));
    ASSERT_EQ(0, reader.read(in, 32));

    ACE_SOCK_Dgram udp;
    ASSERT_EQ(0, udp.open(Loopback(0), AF_INET));
    kitholm::CAsynchReadDgram dgram;
    ACE_Message_Block dgramBlock(512);
    ASSERT_EQ(0, dgram.open(handler, udp.get_handle(), service));
    ASSERT_EQ(0, dgram.recv(&dgramBlock, 512));

    // A connect that cannot finish: the listener's queue is full.
    u_short port = 0;
    std::vector<int> fillers;
    const int lfd = FullListener(port, fillers);
    ASSERT_GE(lfd, 0);
    // Taken with the listener, the fillers and both test sockets already open, so only the three
    // connects below can change the count.
    const int before = OpenDescriptors();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, handler.connect(Loopback(port)));

    ASSERT_EQ(0, service.Stop());
    // Read without any wait, because Stop must have delivered every completion before it returned:
    // one read, one receive and three connects make five.
    const size_t nAtStop = handler.Count();
    size_t nCancelled = 0;
    for (const SRecord& r : handler.Records()) {
        if (r.nSuccess == 0 && r.nError == ECANCELED) ++nCancelled;
    }
    // Connects that won a place in the queue may have succeeded; the rest,
    // the read and the receive were cancelled.
    EXPECT_EQ(5u, nAtStop);
    EXPECT_GE(nCancelled, 2u);
    EXPECT_EQ(0, reader.pending());
    EXPECT_EQ(0, dgram.pending());
    EXPECT_EQ(0, handler.pending());
    EXPECT_EQ(-1, reader.read(in, 32));
    EXPECT_EQ(ESHUTDOWN, errno);
    // A second stop succeeds as well, but must not report any operation again.
    EXPECT_EQ(0, service.Stop());
    EXPECT_EQ(nAtStop, handler.Count());
    int nKept = 0;
    // The handle of a connect that succeeded stays open until the recorder is destroyed. With one
    // success the count is one above `before`, and the sockets of the other two must be closed.
    for (const SRecord& r : handler.Records()) nKept += r.hConnect != ACE_INVALID_HANDLE ? 1 : 0;
    EXPECT_EQ(before + nKept, OpenDescriptors());

    service.Close();
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
    ::close(ours);
    ::close(peer);
    udp.close();
}

TEST(CAsynchIOServiceTest, SocketBeyondTheHandleTableFailsItsOperationCleanly) {
    rlimit before{}, after{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
    CAsynchIOService service;
    ASSERT_EQ(0, service.Open(64));
    // A small table must not lower the process's descriptor limit.
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &after));
    EXPECT_EQ(before.rlim_cur, after.rlim_cur);
    ASSERT_EQ(0, service.Start());
    int ours = -1, peer = -1;
    ASSERT_TRUE(ConnectedPair(ours, peer));
    // Duplicates the socket to the lowest free descriptor from 200 up. That is beyond a table of
    // 64 without having to open 200 files first.
    const int high = ::fcntl(ours, F_DUPFD_CLOEXEC, 200);
    ASSERT_GE(high, 200);
    CRecordingConnector handler(service);
    CAsynchReadStream reader;
    ACE_Message_Block in(8);
    ASSERT_EQ(0, reader.open(handler, high, service));
    // The read is accepted and the failure comes later as a completion, so the handler learns of
    // it in the same way as of any other error.
    ASSERT_EQ(0, reader.read(in, 8));
    ASSERT_TRUE(handler.WaitFor(1));
    EXPECT_EQ(0, handler.Records()[0].nSuccess);
    EXPECT_EQ(EMFILE, handler.Records()[0].nError);
    service.Close();
    ::close(high);
    ::close(ours);
    ::close(peer);
}

// A handler that throws, first a standard exception, then something else.
class CThrowingReader : public kitholm::CAsynchHandler {
public:
    void handle_read_stream(const CAsynchResult&) override {
        const int n = ++m_nCalls;
        if (n == 1) throw std::runtime_error("handler failed");
        // The third call returns normally; that it happens at all shows that the loop outlived
        // both exceptions.
        if (n == 2) throw 7;
    }
    std::atomic<int> m_nCalls{0};
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty text, so a caller that polls just tries again.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CAsynchIOServiceTest, AThrowingHandlerIsLoggedAndTheLoopGoesOn) {
    CAsynchIOService service;
    ASSERT_EQ(0, service.Open());
    ASSERT_EQ(0, service.Start());
    int ours = -1, peer = -1;
    ASSERT_TRUE(ConnectedPair(ours, peer));
    CThrowingReader handler;
    CAsynchReadStream reader;
    ACE_Message_Block in(8);
    ASSERT_EQ(0, reader.open(handler, ours, service));
    for (int i = 1; i <= 3; ++i) {
        // Empties the block for the next byte. The wait at the end of each round keeps the calls
        // in step, so the first two reads meet the two kinds of exception in a known order.
        in.reset();
        ASSERT_EQ(0, reader.read(in, 1));
        ASSERT_EQ(1, ::send(peer, "x", 1, MSG_NOSIGNAL));
        ASSERT_TRUE(WaitUntil([&] { return handler.m_nCalls.load() == i; })) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return reader.pending() == 0; }));
    const std::string path = CLogger::Instance()->GetLogPath();
    // The handler raises its call count before it throws, so the count can be seen before the
    // message is in the log; the file is therefore read again until both texts are there.
    EXPECT_TRUE(WaitUntil([&] {
        const std::string log = ReadText(path);
        return log.find("Asynch I/O service: exception handler failed, from a completion "
                        "handler; the loop goes on") != std::string::npos &&
               log.find("Asynch I/O service: unknown exception, from a completion handler; "
                        "the loop goes on") != std::string::npos;
    })) << ReadText(path);
    service.Close();
    ::close(ours);
    ::close(peer);
}

TEST(CAsynchIOServiceTest, LifecycleCallsAreSafeInAnyOrder) {
    CAsynchIOService service;
    // Start needs an opened service that is not already running, and a second Open is refused.
    // Stop gives 0 even when nothing runs, and Close may be repeated, so cleanup code need not
    // track the state.
    EXPECT_EQ(-1, service.Start());
    EXPECT_EQ(0, service.Stop());
    ASSERT_EQ(0, service.Open());
    EXPECT_EQ(-1, service.Open());
    EXPECT_EQ(0, service.Stop());
    ASSERT_EQ(0, service.Start());
    EXPECT_EQ(-1, service.Start());
    EXPECT_EQ(0, service.Stop());
    EXPECT_EQ(0, service.Stop());
    service.Close();
    service.Close();
}

}  // namespace
