// The engine-neutral connection bases driven by a toy engine that shares no
// header with Fetchery or Siftery: its own event record, pool and queue.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <ace/Message_Queue.h>

#include "AsynchTestSupport.h"
#include "connection/CConnectionManager.h"
#include "connection/CScheduleThread.h"
#include "connection/CSocketEventSink.h"
#include "connection/CTcpConnection.h"
#include "connection/CTcpConnector.h"
#include "asynch/CAsynchResolver.h"
#include "support/CLoopbackDnsServer.h"

using namespace asynchtest;
using kitholm::SSocketCompletion;

namespace {

// The toy engine's event: other fields, other order than either engine's.
struct SToyEvent {
    int nKind;  // 100 + SSocketCompletion::EKind, or 7 for a tick
    uint32_t uiSeq;
    int32_t nID;
    bool bSuccess;
    ACE_HANDLE hHandle;
    size_t nTransferred;
};

using ToyQueue = ACE_Message_Queue<ACE_MT_SYNCH>;

// A new message block's buffer is not cleared, so the record is zeroed here. The write pointer
// stays at the start, which is why Of reads from base() and not by length.
ACE_Message_Block* NewEvent() {
    auto* pmb = new ACE_Message_Block(sizeof(SToyEvent));
    std::memset(pmb->base(), 0, sizeof(SToyEvent));
    return pmb;
}
SToyEvent* Of(ACE_Message_Block* pmb) {
    return reinterpret_cast<SToyEvent*>(pmb->base());
}

// dequeue_head takes an absolute time, hence the current time plus kWait, whose count is read as
// seconds. Null means that nothing came in time or the queue was deactivated.
ACE_Message_Block* TakeWithin(ToyQueue& q) {
    ACE_Message_Block* pmb = nullptr;
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(kWait.count());
    return q.dequeue_head(pmb, &until) == -1 ? nullptr : pmb;
}

// Translates the bases' socket completions into the toy engine's own record. The token of a
// pending connect is the message block itself, so TagConnect and ConnectTag keep the connection's
// ID and sequence number right in the event that will later be queued.
class CToySink : public kitholm::CSocketEventSink {
public:
    explicit CToySink(ToyQueue& q) { SetQueue(&q); }
    void TagConnect(void* pToken, int32_t nID, uint32_t uiSeq) override {
        Of(static_cast<ACE_Message_Block*>(pToken))->nID = nID;
        Of(static_cast<ACE_Message_Block*>(pToken))->uiSeq = uiSeq;
    }
    // The cast only serves Of, which takes a mutable block; the record is read and not changed.
    bool ConnectTag(const void* pToken, int32_t* pID, uint32_t* pSeq) const override {
        const SToyEvent* p = Of(static_cast<ACE_Message_Block*>(const_cast<void*>(pToken)));
        *pID = p->nID;
        *pSeq = p->uiSeq;
        return true;
    }
    // Counts blocks taken and not yet given back. It is atomic because taking and giving may
    // happen on different threads.
    std::atomic<int> nOutstanding{0};
    // The thread that drains the queue, as the engine's event loop would.
    std::atomic<std::thread::id> drainer{};

protected:
    // A default-constructed thread id matches no running thread, so this is false until a test
    // names itself the drainer.
    bool IsDrainerThread() const override { return drainer.load() == std::this_thread::get_id(); }
    int TakeElement(ACE_Message_Block** ppmb) override {
        *ppmb = NewEvent();
        ++nOutstanding;
        return eTaken;
    }
    // Must undo exactly what TakeElement did: one count and one reference.
    void GiveElement(ACE_Message_Block* pmb) override {
        --nOutstanding;
        pmb->release();
    }
    bool FillElement(ACE_Message_Block* pmb, const SSocketCompletion& c, uint32_t* pCode) override {
        SToyEvent* p = Of(pmb);
        // The offset sets socket completions apart from the tick's kind 7, which can share a queue
        // with them.
        p->nKind = 100 + c.eKind;
        p->nID = c.nConnID;
        p->uiSeq = c.uiConnSeq;
        p->bSuccess = c.bSuccess;
        p->hHandle = c.hHandle;
        p->nTransferred = c.nTransferred;
        *pCode = static_cast<uint32_t>(p->nKind);
        return true;
    }
};

class CToyTicker : public kitholm::CScheduleThread {
public:
    CToyTicker(ToyQueue& q, unsigned msec) : kitholm::CScheduleThread(msec), m_q(q) {}
    // The thread has to end here, not in the base destructor: by then the Tick override and the
    // members it uses would be gone.
    ~CToyTicker() override { stop(); }
    std::atomic<int> nThrowOnce{0};

protected:
    int Tick() override {
        // exchange(0) reads and clears the flag in one step, so a single tick throws and the next
        // ones run normally.
        if (nThrowOnce.exchange(0) != 0) throw std::runtime_error("disk on fire");
        ACE_Message_Block* pmb = NewEvent();
        Of(pmb)->nKind = 7;
        // A refused put leaves the block with the caller, so it is released here; the -1 then ends
        // the thread's loop.
        if (m_q.enqueue_tail(pmb) == -1) {
            pmb->release();
            return -1;
        }
        return 0;
    }

private:
    ToyQueue& m_q;
};

TEST(EngineBases, ScheduleThreadKeepsTickingPastAThrowingTickAndEndsOnARefusedPut) {
    ToyQueue q;
    CToyTicker ticker(q, 10);
    // Set before start(), so the very first tick throws and the three events awaited below must
    // come from ticks after it.
    ticker.nThrowOnce = 1;
    ASSERT_EQ(0, ticker.start());
    for (int i = 0; i < 3; ++i) {
        ACE_Message_Block* pmb = TakeWithin(q);
        ASSERT_NE(nullptr, pmb);
        EXPECT_EQ(7, Of(pmb)->nKind);
        pmb->release();
    }
    EXPECT_EQ(1, ticker.GetRunState());
    // Deactivating the queue makes the next enqueue_tail fail, so Tick returns -1 and the thread
    // ends by itself; wait() would not return otherwise, as nobody has called stop() yet.
    q.deactivate();
    ticker.wait();
    EXPECT_EQ(0, ticker.GetRunState());
    // Stopping a thread that has already ended must return too; the destructor does it once more.
    ticker.stop();
}

// A toy connection owner, as a logic connection would be.
struct SToyConn : kitholm::CTcpConnection {
    // Arbitrary values that differ from the zeroes of a fresh event, so a tag that was never
    // written shows up in the comparison.
    int32_t nID = 3;
    uint32_t uiSeq = 41;
    ~SToyConn() override { CloseSocket(); }
};

// Puts an I/O service, a toy queue with its sink, and a connector together. Completions travel
// from the service through the sink into m_q, where the test takes them off as an engine's event
// loop would.
class EngineBasesTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, m_service.Open());
        ASSERT_EQ(0, m_service.Start());
        // The connector comes last because it is opened on the running service and on the sink
        // that will receive its events.
        ASSERT_EQ(0, m_connector.Open(m_service, m_sink));
    }
    void TearDown() override {
        // The service closes first, so that events it still delivers are in the queue before the
        // loop empties it. The deadline is the current time, so the loop ends at the first empty
        // look instead of waiting.
        m_service.Close();
        ACE_Message_Block* pmb = nullptr;
        ACE_Time_Value now = ACE_OS::gettimeofday();
        while (m_q.dequeue_head(pmb, &now) != -1) m_sink.Release(pmb);
    }

    kitholm::CAsynchIOService m_service;
    // The queue is declared before the sink, which is built with its address, and so also outlives
    // it.
    ToyQueue m_q;
    CToySink m_sink{m_q};
    kitholm::CTcpConnector m_connector;
};

TEST_F(EngineBasesTcp, ConnectWriteAndReadArriveAsTheEnginesOwnEvents) {
    u_short port = 0;
    const int listenFd = Listen(port);
    ASSERT_GE(listenFd, 0);
    SToyConn conn;
    ASSERT_EQ(0, conn.Bind(&m_connector));
    ASSERT_EQ(0, conn.Connect("127.0.0.1", port, conn.nID, conn.uiSeq, 5));
    EXPECT_TRUE(conn.IsConnectPending());

    ACE_Message_Block* pmb = TakeWithin(m_q);
    ASSERT_NE(nullptr, pmb);
    EXPECT_EQ(100 + SSocketCompletion::eConnect, Of(pmb)->nKind);
    EXPECT_EQ(conn.nID, Of(pmb)->nID);
    EXPECT_EQ(conn.uiSeq, Of(pmb)->uiSeq);
    // The queued event is the same block that served as token since Connect, not a copy. This has
    // to be compared before Release gives the block back.
    EXPECT_EQ(conn.GetConnectToken(), pmb);
    // TakeConnect needs the result and the handle from the event, so Release must come after it.
    ASSERT_EQ(0, conn.TakeConnect(Of(pmb)->bSuccess, Of(pmb)->hHandle, conn.nID, conn.uiSeq));
    m_sink.Release(pmb);
    EXPECT_FALSE(conn.IsConnectPending());
    // The streams can be opened only now that TakeConnect has handed the connection its socket.
    ASSERT_EQ(0, conn.OpenWriteStream());
    ASSERT_EQ(0, conn.OpenReadStream());
    const int peer = AcceptWithin(listenFd, 5000);
    ASSERT_GE(peer, 0);

    ACE_Message_Block out(16);
    out.copy("ping", 4);
    ASSERT_EQ(0, conn.Write(out, 4));
    pmb = TakeWithin(m_q);
    ASSERT_NE(nullptr, pmb);
    EXPECT_EQ(100 + SSocketCompletion::eWrite, Of(pmb)->nKind);
    EXPECT_EQ(4u, Of(pmb)->nTransferred);
    m_sink.Release(pmb);
    // The consumer clears the pending mark after taking the completion; neither the sink nor the
    // queue does it here.
    conn.ClearWritePending();

    char buf[8] = {};
    ASSERT_EQ(4, ::recv(peer, buf, 4, MSG_WAITALL));
    // Only three bytes of "pong" are sent against a read of up to 16: the read completes with what
    // has arrived and does not wait to fill the block.
    ASSERT_EQ(3, ::send(peer, "pong", 3, 0));
    ACE_Message_Block in(16);
    ASSERT_EQ(0, conn.Read(in, 16));
    pmb = TakeWithin(m_q);
    ASSERT_NE(nullptr, pmb);
    EXPECT_EQ(100 + SSocketCompletion::eRead, Of(pmb)->nKind);
    EXPECT_EQ(3u, Of(pmb)->nTransferred);
    EXPECT_EQ(0, std::memcmp(in.rd_ptr(), "pon", 3));
    m_sink.Release(pmb);
    conn.ClearReadPending();
    ::close(peer);
    ::close(listenFd);
}

// On the draining thread a read takes bytes already waiting itself; its
// completions keep their order, and a full queue sends it the long way round
// instead of making the drainer wait for room only it can make.
TEST_F(EngineBasesTcp, ReadOnTheDrainingThreadKeepsOrderAndNeverWaitsForRoom) {
    u_short port = 0;
    const int listenFd = Listen(port);
    ASSERT_GE(listenFd, 0);
    SToyConn conn;
    ASSERT_EQ(0, conn.Bind(&m_connector));
    ASSERT_EQ(0, conn.Connect("127.0.0.1", port, conn.nID, conn.uiSeq, 5));
    ACE_Message_Block* pmb = TakeWithin(m_q);
    ASSERT_NE(nullptr, pmb);
    ASSERT_EQ(0, conn.TakeConnect(Of(pmb)->bSuccess, Of(pmb)->hHandle, conn.nID, conn.uiSeq));
    m_sink.Release(pmb);
    ASSERT_EQ(0, conn.OpenReadStream());
    const int peer = AcceptWithin(listenFd, 5000);
    ASSERT_GE(peer, 0);
    // From here on the test thread counts as the drainer, which opens the direct path for reads.
    // The connect above still ran without it.
    m_sink.drainer = std::this_thread::get_id();
    // Waits until bytes have reached the socket, without consuming them, so that Read finds them
    // already there. A failed assertion leaves only the lambda, not the test.
    auto WaitReadable = [&] {
        pollfd pfd{conn.GetHandle(), POLLIN, 0};
        ASSERT_EQ(1, ::poll(&pfd, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kWait).count())));
    };
    // Takes one completion, checks it against the block it should have filled, and clears the
    // pending mark so that the next Read can start.
    auto NextRead = [&](size_t nBytes, const char* szBytes, ACE_Message_Block& in) {
        ACE_Message_Block* p = TakeWithin(m_q);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(100 + SSocketCompletion::eRead, Of(p)->nKind);
        EXPECT_TRUE(Of(p)->bSuccess);
        EXPECT_EQ(nBytes, Of(p)->nTransferred);
        EXPECT_EQ(0, std::memcmp(in.rd_ptr(), szBytes, nBytes));
        m_sink.Release(p);
        conn.ClearReadPending();
    };

    ASSERT_EQ(4, ::send(peer, "abcd", 4, 0));
    WaitReadable();
    ACE_Message_Block in1(16);
    ASSERT_EQ(0, conn.Read(in1, 16));
    EXPECT_EQ(1u, m_q.message_count());  // queued before Read returned
    NextRead(4, "abcd", in1);

    // Full: the read must still return, and its completion comes behind what waits.
    m_q.high_water_mark(2 * sizeof(SToyEvent));
    // A block counts with its buffer size against the high-water mark, so two fillers reach 2 *
    // sizeof(SToyEvent) exactly: both puts go through and the next one finds the queue full.
    for (int i = 0; i < 2; ++i) {
        ACE_Message_Block* pFiller = NewEvent();
        Of(pFiller)->nKind = 7;
        ASSERT_NE(-1, m_q.enqueue_tail(pFiller));
    }
    ASSERT_EQ(3, ::send(peer, "efg", 3, 0));
    WaitReadable();
    ACE_Message_Block in2(16);
    ASSERT_EQ(0, conn.Read(in2, 16));
    for (int i = 0; i < 2; ++i) {
        ACE_Message_Block* pFiller = TakeWithin(m_q);
        ASSERT_NE(nullptr, pFiller);
        EXPECT_EQ(7, Of(pFiller)->nKind);
        // The fillers came from NewEvent and not from TakeElement, so they are released directly;
        // going through the sink would upset nOutstanding.
        pFiller->release();
    }
    NextRead(3, "efg", in2);

    // The end of the stream is a completion too, after the last bytes.
    m_q.high_water_mark(ACE_Message_Queue_Base::DEFAULT_HWM);
    // Both the bytes and the end of the stream are sent before the first read. The two must still
    // arrive as separate completions: 2 bytes, then a successful one with 0.
    ASSERT_EQ(2, ::send(peer, "hi", 2, 0));
    ASSERT_EQ(0, ::shutdown(peer, SHUT_WR));
    WaitReadable();
    ACE_Message_Block in3(16);
    ASSERT_EQ(0, conn.Read(in3, 16));
    NextRead(2, "hi", in3);
    ACE_Message_Block in4(16);
    ASSERT_EQ(0, conn.Read(in4, 16));
    NextRead(0, "", in4);
    m_sink.drainer = std::thread::id{};
    ::close(peer);
    ::close(listenFd);
}

TEST_F(EngineBasesTcp, UnboundConnectDoesNotStart) {
    SToyConn unbound;
    EXPECT_EQ(-1, unbound.Connect("127.0.0.1", 80, 1, 1, 5));
    kitholm::CTcpConnector closed;
    // A connector that was never opened refuses to be bound, so the connection stays unusable.
    EXPECT_EQ(-1, unbound.Bind(&closed));
    // No event block may have been taken for an attempt that did not start, since no completion
    // would ever give it back.
    EXPECT_EQ(0, m_sink.nOutstanding.load());
}

// Name lookups go to a DNS server of the test's own on loopback: "slow.test"
// waits for the test, "gone.test" does not exist, every other name in it
// answers 127.0.0.1.
class EngineBasesLookup : public EngineBasesTcp {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dns.Start());
        m_dns.SetDefaultAnswer("127.0.0.1");
        m_dns.SetAnswer("gone.test", "");
        // The resolver's server list is a static setting, so the DNS server has to be running
        // before its address is passed on, and TearDown has to reset it.
        kitholm::CAsynchResolver::SetNameServers(m_dns.Servers());
        EngineBasesTcp::SetUp();
    }
    void TearDown() override {
        // The reverse of SetUp: the service closes while the DNS server still runs, so lookups in
        // flight do not lose their server first.
        EngineBasesTcp::TearDown();
        kitholm::CAsynchResolver::SetNameServers("");
        m_dns.Stop();
    }
    // Returns a copy, because the block goes back to the sink here. On a time-out the result is a
    // zeroed record, with the failure already noted.
    SToyEvent NextEvent() {
        ACE_Message_Block* pmb = TakeWithin(m_q);
        EXPECT_NE(nullptr, pmb);
        if (pmb == nullptr) return SToyEvent{};
        SToyEvent ev = *Of(pmb);
        // These tests do not pass the handle to TakeConnect, so no connection owns the socket and
        // it is closed here. The handle in the returned copy must not be used.
        if (ev.bSuccess && ev.hHandle != ACE_INVALID_HANDLE) ::close(ev.hHandle);
        m_sink.Release(pmb);
        return ev;
    }
    qvtest::CLoopbackDnsServer m_dns;
};

// Reads the kernel's count from the "Threads:" line of the process status; 8 is the length of that
// label, and atoi skips the blank after it. Gives -1 if the line is not found.
int ThreadCount() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// A slow name never holds up the engine's thread or another connection.
TEST_F(EngineBasesLookup, SlowNameDelaysNoOtherConnect) {
    u_short port = 0;
    const int listenFd = Listen(port);
    ASSERT_GE(listenFd, 0);
    m_dns.Hold();
    SToyConn slow;
    slow.nID = 1;
    ASSERT_EQ(0, slow.Bind(&m_connector));
    ASSERT_EQ(0, slow.Connect("slow.test", port, slow.nID, slow.uiSeq, 0));
    EXPECT_TRUE(slow.IsConnectPending());
    // Without this wait the quick connect could win merely because the slow lookup had not yet
    // reached the server.
    ASSERT_TRUE(WaitUntil([&] { return m_dns.Held() > 0; }));  // the lookup is held from here on
    SToyConn quick;
    quick.nID = 2;
    ASSERT_EQ(0, quick.Bind(&m_connector));
    ASSERT_EQ(0, quick.Connect("127.0.0.1", port, quick.nID, quick.uiSeq, 5));
    SToyEvent ev = NextEvent();
    EXPECT_EQ(quick.nID, ev.nID);  // while the slow name is still being looked up
    EXPECT_TRUE(ev.bSuccess);
    m_dns.Release();
    ev = NextEvent();
    EXPECT_EQ(slow.nID, ev.nID);
    EXPECT_TRUE(ev.bSuccess);
    ::close(listenFd);
}

TEST_F(EngineBasesLookup, LookupEndsAsAConnectEventOnFailureTimeOutOrCancel) {
    SToyConn gone, late, dropped;
    gone.nID = 1;
    late.nID = 2;
    dropped.nID = 3;
    for (SToyConn* p : {&gone, &late, &dropped}) ASSERT_EQ(0, p->Bind(&m_connector));
    ASSERT_EQ(0, gone.Connect("gone.test", 80, gone.nID, gone.uiSeq, 0));
    SToyEvent ev = NextEvent();
    EXPECT_EQ(gone.nID, ev.nID);
    EXPECT_FALSE(ev.bSuccess);

    // The time-out covers the lookup: the event comes while the server holds the answer.
    m_dns.Hold();
    ASSERT_EQ(0, late.Connect("slow.test", 80, late.nID, late.uiSeq, 1));
    ev = NextEvent();
    EXPECT_EQ(late.nID, ev.nID);
    EXPECT_FALSE(ev.bSuccess);

    ASSERT_EQ(0, dropped.Connect("slow.test", 80, dropped.nID, dropped.uiSeq, 0));
    // The token identifies the attempt to cancel. The cast is needed because GetConnectToken
    // returns it as const.
    m_connector.CancelConnect(const_cast<void*>(dropped.GetConnectToken()));
    ev = NextEvent();
    EXPECT_EQ(dropped.nID, ev.nID);
    EXPECT_FALSE(ev.bSuccess);
    m_dns.Release();  // answers that come after their event are dropped
    // Once no answer is held any more, a single look at the queue without waiting must find it
    // empty: neither the timed-out nor the cancelled connect may report twice.
    ASSERT_TRUE(WaitUntil([&] { return m_dns.Held() == 0; }));
    ACE_Message_Block* pmb = nullptr;
    ACE_Time_Value now = ACE_OS::gettimeofday();
    EXPECT_EQ(-1, m_q.dequeue_head(pmb, &now));
}

// Hundreds of names at once cost no thread each, and a connect to an address
// goes through while all of them wait for their answers.
TEST_F(EngineBasesLookup, ManyNamesAtOnceNeedNoThreadsAndHoldUpNoAddress) {
    u_short port = 0;
    // The large backlog makes room for some 500 connections that this test never accepts.
    const int listenFd = Listen(port, 1024);
    ASSERT_GE(listenFd, 0);
    // Taken with the service and the DNS server already running, so the later comparison sees only
    // what the lookups add.
    const int nThreadsBefore = ThreadCount();
    m_dns.Hold();
    const int kNames = 500;
    // Pointers keep each connection at a fixed address while the vector grows, since its connect
    // is already under way.
    std::vector<std::unique_ptr<SToyConn>> conns;
    for (int i = 0; i < kNames; ++i) {
        conns.push_back(std::make_unique<SToyConn>());
        conns.back()->nID = 1000 + i;
        ASSERT_EQ(0, conns.back()->Bind(&m_connector));
        const std::string name = "host" + std::to_string(i) + ".test";
        ASSERT_EQ(0, conns.back()->Connect(name.c_str(), port, conns.back()->nID,
                                           conns.back()->uiSeq, 60));
    }
    // With all 500 queries held at once, the thread count below is taken at the peak of the load.
    ASSERT_TRUE(WaitUntil([&] { return m_dns.Held() >= size_t(kNames); }));
    EXPECT_LE(ThreadCount(), nThreadsBefore + 2);
    SToyConn literal;
    literal.nID = 7;
    ASSERT_EQ(0, literal.Bind(&m_connector));
    ASSERT_EQ(0, literal.Connect("127.0.0.1", port, literal.nID, literal.uiSeq, 5));
    SToyEvent ev = NextEvent();
    EXPECT_EQ(literal.nID, ev.nID);
    EXPECT_TRUE(ev.bSuccess);
    m_dns.Release();
    int nConnected = 0;
    for (int i = 0; i < kNames; ++i) {
        ev = NextEvent();
        // Names have IDs from 1000 to 1499, so the literal address with ID 7 cannot be counted
        // among them.
        nConnected += ev.bSuccess && ev.nID >= 1000 ? 1 : 0;
    }
    EXPECT_EQ(kNames, nConnected);
    // Ends the pending state of each connection without giving it a socket, because NextEvent has
    // already closed the handle.
    for (auto& p : conns) p->TakeConnect(false, ACE_INVALID_HANDLE, p->nID, p->uiSeq);
    ::close(listenFd);
}

// The target of a SOCKS4 proxy is looked up with the proxy's connect, on the
// same path, never on the caller's thread; a target that does not resolve
// fails nothing.
TEST_F(EngineBasesLookup, Socks4TargetIsLookedUpWithTheProxysConnect) {
    u_short port = 0;
    const int listenFd = Listen(port);
    ASSERT_GE(listenFd, 0);
    m_dns.SetAnswer("music.test", "10.1.2.3");
    struct SCase {
        const char* szProxy;
        const char* szTarget;
        const char* szAddress;  // null: none
    } cases[] = {
        {"proxy.test", "music.test", "10.1.2.3"},
        {"127.0.0.1", "music.test", "10.1.2.3"},
        {"127.0.0.1", "gone.test", nullptr},
        {"proxy.test", "10.9.8.7", "10.9.8.7"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szProxy) + " " + c.szTarget);
        // With the answers held, a Connect that looked up either name on this thread could not
        // return before Release.
        m_dns.Hold();
        SToyConn conn;
        ASSERT_EQ(0, conn.Bind(&m_connector));
        ASSERT_EQ(0, conn.Connect(c.szProxy, port, conn.nID, conn.uiSeq, 30, c.szTarget));
        m_dns.Release();
        ACE_Message_Block* pmb = TakeWithin(m_q);
        ASSERT_NE(nullptr, pmb);
        // Also holds for "gone.test": the proxy is reached, and the missing target shows only as a
        // null address below.
        ASSERT_TRUE(Of(pmb)->bSuccess);
        ASSERT_EQ(0, conn.TakeConnect(true, Of(pmb)->hHandle, conn.nID, conn.uiSeq));
        m_sink.Release(pmb);
        if (c.szAddress == nullptr)
            EXPECT_EQ(nullptr, conn.Socks4TargetAddress());
        else
            EXPECT_STREQ(c.szAddress, conn.Socks4TargetAddress());
        // Takes the connection off the listener so that it does not pile up for the next case.
        const int peer = AcceptWithin(listenFd, 5000);
        if (peer >= 0) ::close(peer);
    }
    ::close(listenFd);
}

struct SToyGroup;
// Has just the two calls the manager template needs here. fini() reports through a pointer to the
// test's flag, so the result can be read after the object itself is gone.
struct SToyLogic {
    uint32_t uiSeq;
    bool* pFinished;
    uint32_t GetConnSeq() const { return uiSeq; }
    void fini() { *pFinished = true; }
};
struct SToyGroup {
    int nRemoved = 0;
    void RemoveConnection(int32_t, uint32_t) { ++nRemoved; }
};
// A manager with a table of two, small enough for the test to fill.
struct CToyManager : kitholm::CConnectionManager<SToyLogic, SToyGroup, 2> {
    SToyLogic* Create(bool* pFinished) {
        if (RefuseWhenFull()) return nullptr;
        // The sequence number is drawn once and stored in the object, so that AddConnection files
        // it under the same number GetConnSeq will report.
        auto* p = new SToyLogic{GetNextConnSeq(), pFinished};
        AddConnection(p, GetNextFreeID(), p->uiSeq);
        return p;
    }
};

TEST(EngineBases, ConnectionManagerNamesConnectionsByIdAndSequenceAndOwnsThem) {
    // The flags and the group are declared outside the inner scope, because the manager still
    // writes to bSecond when it ends.
    bool bFirst = false, bSecond = false;
    SToyGroup group;
    {
        CToyManager mgr;
        SToyLogic* a = mgr.Create(&bFirst);
        SToyLogic* b = mgr.Create(&bSecond);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(nullptr, mgr.Create(&bFirst));  // table of two is full
        // IDs start at 1, so the first connection has ID 1, the second has 2, and 3 lies beyond
        // the table.
        EXPECT_EQ(a, mgr.GetConnection(1, a->uiSeq));
        EXPECT_EQ(nullptr, mgr.GetConnection(1, a->uiSeq + 1));  // stale pair
        EXPECT_EQ(nullptr, mgr.GetConnection(3, a->uiSeq));      // out of range
        // A stale sequence number must delete nothing: the group's count is still 1 after the
        // valid call that follows.
        EXPECT_EQ(-1, mgr.DeleteConnection(1, a->uiSeq + 1, &group));
        EXPECT_EQ(0, mgr.DeleteConnection(1, a->uiSeq, &group));
        EXPECT_TRUE(bFirst);
        EXPECT_EQ(1, group.nRemoved);
        // The freed ID is offered again, which is why the sequence number is needed to tell a new
        // connection from the old holder of the same ID.
        EXPECT_EQ(1, mgr.GetNextFreeID());
        EXPECT_EQ(1, mgr.GetConnectionCount());
    }
    EXPECT_TRUE(bSecond);  // the manager's end finalises what it still owns
}

}  // namespace
