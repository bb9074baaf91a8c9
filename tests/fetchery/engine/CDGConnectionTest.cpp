// The TCP connection layer through the completion layer to the process
// thread's queue: one event per started operation, prompt failures, late
// connects that nobody takes, and many connections at once.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "CDGConnectionManager.h"
#include "CDGConnector.h"
#include "CDGProactorThread.h"
#include "CDGProcessThread.h"
#include "CDGLogicConnGroup.h"
#include "CFetcheryProvider.h"
#include "SocketTestSupport.h"
#include "asynch/CAsynchIOService.h"

using namespace sockettest;

namespace {

// Runs a real completion service and connector, but no process thread: the tests play that part.
// They take each event from the queue, hand it to the connection, close a socket nobody took and
// give the block back to the pool.
class CDGConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_service.Open(4096), 0);
        ASSERT_EQ(m_service.Start(), 0);
        // The last argument is null because no process thread serves this queue; the engine test
        // at the end passes its thread here.
        ASSERT_EQ(m_connector.init(m_service, m_plumbing.PoolID(), m_plumbing.Queue(), nullptr), 0);
    }
    // gtest destroys the locals of a test body before this runs and the fixture's members after
    // it, so the service stops while the connector, pool and queue still exist.
    void TearDown() override { m_service.Stop(); }

    // Inits `conn` on the test's connector under (nID, nSeq).
    void Prepare(CRecordingConnection& conn, int32_t nID, uint32_t uiSeq, uint32_t uiTimeout = 5) {
        // ASSERT macros return from the enclosing function, which is why these helpers return
        // void.
        ASSERT_EQ(conn.init(MakeConnInfo(&m_url, nID, uiSeq, uiTimeout)), 0);
        conn.BuildConnIDPrintInfo();
        ASSERT_EQ(conn.m_tcp.init(&conn, &m_connector), 0);
    }

    // Connects `conn` to the listener and hands it its 201.
    void ConnectTo(CRecordingConnection& conn, uint16_t usPort) {
        ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", usPort), 0);
        ACE_Message_Block* pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr);
        stEventElement_t* p = EventOf(pmb);
        ASSERT_EQ(p->uiEventCode, static_cast<uint32_t>(ET_CONNECT));
        // The order matters: the connection first gets the chance to take the socket out of the
        // event, and only a socket still left there is closed. Closing first would take away the
        // descriptor that the connection is about to use.
        conn.ProcessConnectEvent(p);
        CloseUnclaimedConnectSocket(p);
        m_plumbing.Give(pmb);
        ASSERT_EQ(conn.m_nTakeResult, 0);
    }

    // Members are destroyed in reverse order, so the connector goes before the service, and both
    // go before the pool and queue that receive their completions.
    CLogCapture m_log;
    // A started operation holds a pool element until its event is given back, so the pool has to
    // cover the 1,000 connects that the table test keeps outstanding at once.
    CEventPlumbing m_plumbing{2048};
    kitholm::CAsynchIOService m_service;
    CDGConnector m_connector;
    url_addr m_url;
};

TEST_F(CDGConnectionTest, ConnectReportsSuccessOrRefusalAsOne201) {
    CListener listener;
    // Nothing listens on this port, so the loopback interface answers with a refusal at once
    // instead of leaving the connect to time out.
    const uint16_t usClosed = ClosedPort();
    struct {
        uint16_t usPort;
        bool bSuccess;
    } cases[] = {{listener.Port(), true}, {usClosed, false}};
    uint32_t uiSeq = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usPort);
        // A fresh connection for each case, under its own sequence number, so an event left from
        // the case before could not pass the uiSeq check.
        CRecordingConnection conn;
        Prepare(conn, 7, uiSeq);
        const auto t0 = Clock::now();
        ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", c.usPort), 0);
        EXPECT_TRUE(conn.m_tcp.IsConnectPending());
        ACE_Message_Block* pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr);
        // A refusal has to arrive as promptly as a success; it must not wait for the connect
        // timeout of 5.
        EXPECT_LT(Clock::now() - t0, qvtest::kLoadedBound);
        stEventElement_t* p = EventOf(pmb);
        EXPECT_EQ(p->uiEventCode, static_cast<uint32_t>(ET_CONNECT));
        EXPECT_EQ(p->uiID, 7u);
        EXPECT_EQ(p->uiSeq, uiSeq);
        EXPECT_EQ(p->bSuccess, c.bSuccess ? 1 : 0);
        if (c.bSuccess) {
            EXPECT_EQ(SocketEventErrorNo(p), 0);
            EXPECT_NE(SocketEventHandle(p), ACE_INVALID_HANDLE);
        } else {
            EXPECT_EQ(SocketEventErrorNo(p), ECONNREFUSED);
            EXPECT_EQ(SocketEventHandle(p), ACE_INVALID_HANDLE);
        }
        conn.ProcessConnectEvent(p);
        // A taken socket leaves 0 here and a failed connect leaves 1, so the connection sees the
        // refusal too instead of having it swallowed on the way.
        EXPECT_EQ(conn.m_nTakeResult, c.bSuccess ? 0 : 1);
        // The pending mark goes once the connection has handled the event; until then the connect
        // counts as outstanding.
        EXPECT_FALSE(conn.m_tcp.IsConnectPending());
        if (c.bSuccess) {
            EXPECT_NE(conn.m_tcp.GetHandle(), ACE_INVALID_HANDLE);
        }
        // After a success the connection already owns the socket, and after a refusal the event
        // holds ACE_INVALID_HANDLE, so neither case leaves a descriptor to close here.
        CloseUnclaimedConnectSocket(p);
        m_plumbing.Give(pmb);
        EXPECT_EQ(m_plumbing.Next(100), nullptr);  // exactly one event
        ++uiSeq;
    }
}

TEST_F(CDGConnectionTest, UnansweredConnectFailsWithinItsTimeout) {
    // A full backlog of a listener that never accepts leaves SYNs unanswered.
    CListener listener(0);
    std::vector<int> vFill;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so each connect returns at once and the loop is not held up by the
        // attempts that get no answer. Their results do not matter; they only have to fill the
        // queue.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.Port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        vFill.push_back(fd);
    }
    // The listener's queue is full once it holds more than its backlog of 0.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return listener.QueuedConnections() >= 1; }));
    CRecordingConnection conn;
    // The last argument shortens the connect timeout from the helper's default of 5 to 1.
    Prepare(conn, 1, 1, 1);
    const auto t0 = Clock::now();
    ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", listener.Port()), 0);
    ACE_Message_Block* pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    // The kernel reports ETIMEDOUT as well once its own SYN retries run out, which takes far
    // longer. The elapsed time is therefore what shows that the connection's own timeout ended the
    // attempt.
    EXPECT_LT(Clock::now() - t0, qvtest::kLoadedBound);
    stEventElement_t* p = EventOf(pmb);
    EXPECT_EQ(p->bSuccess, 0);
    EXPECT_EQ(SocketEventErrorNo(p), ETIMEDOUT);
    CloseUnclaimedConnectSocket(p);
    m_plumbing.Give(pmb);
    for (int fd : vFill) ::close(fd);
}

TEST_F(CDGConnectionTest, CancelOrCloseEndsPendingReadWithOneFailed204Promptly) {
    for (bool bClose : {false, true}) {
        SCOPED_TRACE(bClose ? "close" : "cancel");
        CListener listener;
        CRecordingConnection conn;
        // Each round has its own sequence number, 4 for cancel and 5 for close.
        Prepare(conn, 2, bClose ? 5 : 4);
        ConnectTo(conn, listener.Port());
        ASSERT_GE(listener.Accept(), 0);  // a silent peer

        // The block has to outlive the read: the completion carries a pointer to this very block,
        // which is compared further down.
        ACE_Message_Block mb(1024);
        ASSERT_EQ(conn.m_tcp.Read(mb, 1024), 0);
        EXPECT_TRUE(conn.m_tcp.IsReadPending());
        // The silence shows that the read is really waiting when it is cancelled, and has not
        // already finished by itself.
        EXPECT_EQ(m_plumbing.Next(100), nullptr);

        const auto t0 = Clock::now();
        if (bClose)
            conn.m_tcp.Close();
        else
            ASSERT_EQ(conn.m_tcp.CancelOperations(), 0);
        ACE_Message_Block* pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr);
        EXPECT_LT(Clock::now() - t0, qvtest::kLoadedBound);
        stEventElement_t* p = EventOf(pmb);
        EXPECT_EQ(p->uiEventCode, static_cast<uint32_t>(ET_MESSAGERECV));
        EXPECT_EQ(p->uiID, 2u);
        EXPECT_EQ(p->bSuccess, 0);
        EXPECT_EQ(SocketEventErrorNo(p), ECANCELED);
        // A failed read still names its block and the 1024 bytes asked for, so the receiver of the
        // event can tell which buffer is free again.
        EXPECT_EQ(SocketEventBlock(p), &mb);
        EXPECT_EQ(SocketEventBytesRequested(p), 1024u);
        if (bClose) {
            // Released with a read outstanding: logged, and the late completion
            // no longer reaches the connection.
            EXPECT_TRUE(m_log.Contains("Free connection when asyn operation is not finish"));
            conn.ProcessRecvEvent(p);
            // The connect event may have left a code in the list already, so the check looks at
            // the last entry instead of demanding an empty list.
            EXPECT_TRUE(conn.m_vCodes.empty() || conn.m_vCodes.back() != ET_MESSAGERECV);
        } else {
            conn.ProcessRecvEvent(p);
            ASSERT_FALSE(conn.m_vCodes.empty());
            EXPECT_EQ(conn.m_vCodes.back(), static_cast<uint32_t>(ET_MESSAGERECV));
        }
        m_plumbing.Give(pmb);
        EXPECT_EQ(m_plumbing.Next(100), nullptr);
        // In the close round this is the second Close on the same connection, so Close has to
        // accept being repeated.
        conn.m_tcp.Close();
    }
}

TEST_F(CDGConnectionTest, ReadAndWriteOutstandingTogetherBothComplete) {
    CListener listener;
    CRecordingConnection conn;
    Prepare(conn, 3, 1);
    ConnectTo(conn, listener.Port());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    ACE_Message_Block in(64);
    // The read starts first and stays open during the whole write, because the peer sends its two
    // bytes only after it has drained everything.
    ASSERT_EQ(conn.m_tcp.Read(in, 64), 0);
    // Larger than the socket buffers: the write waits for the peer to drain it.
    const size_t nBig = 4 * 1024 * 1024;
    ACE_Message_Block out(nBig);
    std::memset(out.wr_ptr(), 'x', nBig);
    out.wr_ptr(nBig);
    ASSERT_EQ(conn.m_tcp.Write(out, nBig), 0);

    // Stops at the end of the stream or on an error as well, so the thread ends even if the write
    // never delivers all 4,194,304 bytes.
    std::thread drain([peer, nBig] {
        std::vector<char> buf(65536);
        size_t nGot = 0;
        while (nGot < nBig) {
            ssize_t n = ::recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            nGot += static_cast<size_t>(n);
        }
        ::send(peer, "ok", 2, MSG_NOSIGNAL);
    });
    // The two completions can arrive in either order: the last bytes of the write and the peer's
    // answer race each other. Each event is therefore told apart by its code, and both flags must
    // be set at the end.
    bool bRead = false, bWrite = false;
    for (int i = 0; i < 2; ++i) {
        ACE_Message_Block* pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr);
        stEventElement_t* p = EventOf(pmb);
        EXPECT_EQ(p->bSuccess, 1);
        if (p->uiEventCode == ET_MESSAGESEND) {
            bWrite = true;
            // The socket accepts the data in many portions, yet the write is reported once, with
            // the full length.
            EXPECT_EQ(SocketEventBytesTransferred(p), nBig);
            conn.ProcessSendEvent(p);
        } else {
            bRead = true;
            EXPECT_EQ(p->uiEventCode, static_cast<uint32_t>(ET_MESSAGERECV));
            EXPECT_EQ(SocketEventBytesTransferred(p), 2u);
            conn.ProcessRecvEvent(p);
        }
        m_plumbing.Give(pmb);
    }
    drain.join();
    EXPECT_TRUE(bRead);
    EXPECT_TRUE(bWrite);
    EXPECT_FALSE(conn.m_tcp.IsReadPending());
    EXPECT_FALSE(conn.m_tcp.IsWritePending());
}

TEST_F(CDGConnectionTest, LateConnectAfterStopIsClosedNotLeaked) {
    CListener listener;
    CDGConnectionManager manager;
    stEventElement_t* pLate = nullptr;
    ACE_Message_Block* pmb = nullptr;
    {
        // The inner scope destroys the connection while its event is still held, as happens when a
        // stop overtakes a finished connect.
        CRecordingConnection conn;
        Prepare(conn, 9, 1);
        ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", listener.Port()), 0);
        // The connect has finished before the stop reaches it.
        pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr);
        pLate = EventOf(pmb);
        ASSERT_EQ(pLate->bSuccess, 1);
        conn.m_tcp.Close();  // stop in Connecting: the connect is abandoned
        // The same connection, were it still there, would not take it either.
        conn.ProcessConnectEvent(pLate);
        // Close gave up the connect, so even the connection that started it records no event and
        // leaves the socket where it is.
        EXPECT_TRUE(conn.m_vCodes.empty());
    }
    // The number is kept in a local because the descriptor is tested again after the event's
    // socket has been closed.
    const int fd = SocketEventHandle(pLate);
    ASSERT_TRUE(IsOpenDescriptor(fd));
    // The connection is gone: the pair names nothing in the table.
    EXPECT_EQ(manager.DispatchSocketEvent(pLate), 0);
    // Dispatch returns 0 even though no connection matched, so its result does not tell whether
    // the socket was taken. This call has to come before the block goes back to the pool, or the
    // descriptor would be lost with it.
    CloseUnclaimedConnectSocket(pLate);
    EXPECT_FALSE(IsOpenDescriptor(fd));
    EXPECT_TRUE(m_log.Contains("that no connection took"));
    m_plumbing.Give(pmb);
    EXPECT_EQ(m_plumbing.Next(100), nullptr);
}

TEST_F(CDGConnectionTest, FullEventPoolRefusesTheOperationInsteadOfLosingItsCompletion) {
    CListener listener;
    CRecordingConnection conn;
    Prepare(conn, 4, 1);
    ConnectTo(conn, listener.Port());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    std::vector<ACE_Message_Block*> vTaken;
    // Takes elements until the pool refuses, which empties it whatever its size and however many
    // elements are in use already.
    for (;;) {
        ACE_Message_Block* pmb = nullptr;
        if (TakeEventElement(m_plumbing.PoolID(), &pmb) != EVENT_TAKEN) break;
        vTaken.push_back(pmb);
    }
    ACE_Message_Block mb(64);
    EXPECT_EQ(conn.m_tcp.Read(mb, 64), -1);
    // A refused operation must not stay marked as pending, since no event will ever come to clear
    // the mark. The same connection starts the read again below.
    EXPECT_FALSE(conn.m_tcp.IsReadPending());
    EXPECT_TRUE(m_log.Contains("Tcp connection read stream find memory Event Pool is full!"));
    CRecordingConnection other;
    // Setting up a connection works with an empty pool; it is Connect that needs an element and
    // fails.
    Prepare(other, 5, 1);
    EXPECT_EQ(other.m_tcp.Connect("127.0.0.1", listener.Port()), -1);
    EXPECT_FALSE(other.m_tcp.IsConnectPending());
    EXPECT_TRUE(m_log.Contains("Memory Event Pool is full so fail for connector!"));

    // With one element free the read starts, and its completion arrives even
    // though the pool is empty again by then.
    m_plumbing.Give(vTaken.back());
    // The element given back has to leave the list, or the loop at the end would give it back a
    // second time.
    vTaken.pop_back();
    ASSERT_EQ(conn.m_tcp.Read(mb, 64), 0);
    ASSERT_EQ(::send(peer, "abc", 3, MSG_NOSIGNAL), 3);
    ACE_Message_Block* pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    EXPECT_EQ(EventOf(pmb)->uiEventCode, static_cast<uint32_t>(ET_MESSAGERECV));
    // A read completes with what has arrived, here 3 of the 64 bytes asked for; it does not wait
    // for a full buffer.
    EXPECT_EQ(SocketEventBytesTransferred(EventOf(pmb)), 3u);
    m_plumbing.Give(pmb);
    for (ACE_Message_Block* p : vTaken) m_plumbing.Give(p);
}

TEST_F(CDGConnectionTest, ConnectionFreedAfterItsConnectorAtCleanUpIsSafe) {
    CListener listener;
    // Held by pointer so that it can be destroyed before the connection, the reverse of what the
    // scope would do.
    auto connector = std::make_unique<CDGConnector>();
    ASSERT_EQ(connector->init(m_service, m_plumbing.PoolID(), m_plumbing.Queue(), nullptr), 0);
    CRecordingConnection conn;
    ASSERT_EQ(conn.init(MakeConnInfo(&m_url, 6, 1)), 0);
    ASSERT_EQ(conn.m_tcp.init(&conn, connector.get()), 0);
    ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", listener.Port()), 0);
    // Clean-up order of the engine: the loop stops, the connector goes, and a
    // connection left over is freed last, its connect never handled.
    m_service.Stop();
    connector.reset();
    // Nobody handled the connect's event, so the mark is still set; Close has to clear it although
    // the connector no longer exists. TearDown later stops the service a second time.
    EXPECT_TRUE(conn.m_tcp.IsConnectPending());
    conn.m_tcp.Close();
    EXPECT_FALSE(conn.m_tcp.IsConnectPending());
}

// A group that makes recording connections, for the table tests.
class CRecordingGroup : public CDGLogicConnGroup {
public:
    // The table test casts what the manager returns back to CRecordingConnection, which holds only
    // because the group creates nothing else.
    CDGLogicConnection* CreateLogicConnection() override { return new CRecordingConnection(); }
};

TEST_F(CDGConnectionTest, ThousandConnectionsAtOnceIncludingHighDescriptors) {
    // Push the engine's sockets above 1,024.
    std::vector<int> vLow;
    const int nBase = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nBase, 0);
    while (vLow.size() < 1100) {
        // F_DUPFD_CLOEXEC with 0 picks the lowest free number, so 1,100 copies use up the low
        // descriptors and later sockets land above them. Reaching the process limit ends the loop
        // early.
        int fd = ::fcntl(nBase, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        vLow.push_back(fd);
    }
    // This test never accepts, so the backlog must hold all 1,000 connections by itself.
    CListener listener(2048);
    CDGConnectionManager manager;
    stServiceProviderCfg_t cfg{};
    manager.init(cfg);
    CRecordingGroup group;
    stConnGroupInfo_t info{};
    info.nGroupID = 1;
    info.uiGroupSeq = 1;
    info.eSubTaskType = DG_SUBTASK_TYPE_URL;
    // One more than the manager's own limit of 1000, so that the 1,001st request is refused by the
    // full table and not by the group.
    info.uiMaxConnections = 1001;
    info.pUrlAddress = new url_addr();
    info.uiConnectTimeout = 30;
    int nTask = 0;
    group.SetBelongTaskInfo(3, 1, nullptr);
    ASSERT_EQ(group.init(info, reinterpret_cast<IDGConnTask*>(&nTask)), 0);
    group.SetConnectionManager(&manager);

    std::vector<CRecordingConnection*> vConn;
    for (int i = 0; i < 1000; ++i) {
        auto* pConn = static_cast<CRecordingConnection*>(manager.CreateConnection(&group));
        ASSERT_NE(pConn, nullptr) << i;
        // The manager has already given the connection its ID and sequence number; only the TCP
        // part still needs the connector.
        ASSERT_EQ(pConn->m_tcp.init(pConn, &m_connector), 0);
        ASSERT_EQ(pConn->m_tcp.Connect("127.0.0.1", listener.Port()), 0) << i;
        vConn.push_back(pConn);
    }
    EXPECT_EQ(manager.CreateConnection(&group), nullptr);
    EXPECT_TRUE(
        m_log.Contains("Create a new connection failed for connection full! max connections 1000"));

    int nConnected = 0;
    int nHighest = -1;
    for (int i = 0; i < 1000; ++i) {
        ACE_Message_Block* pmb = m_plumbing.Next();
        ASSERT_NE(pmb, nullptr) << i;
        stEventElement_t* p = EventOf(pmb);
        if (p->bSuccess) {
            ++nConnected;
            nHighest = std::max(nHighest, static_cast<int>(SocketEventHandle(p)));
        }
        // Each event finds its connection through the ID and sequence number it carries, so
        // completions may arrive in any order.
        manager.DispatchSocketEvent(p);
        CloseUnclaimedConnectSocket(p);
        m_plumbing.Give(pmb);
    }
    EXPECT_EQ(nConnected, 1000);
    // select cannot handle descriptors from 1,024 up with its usual set size, so a higher one that
    // connected shows that the engine has no such limit.
    EXPECT_GT(nHighest, 1024);
    for (CRecordingConnection* pConn : vConn) {
        ASSERT_EQ(pConn->m_nTakeResult, 0);
        ASSERT_NE(pConn->m_tcp.GetHandle(), ACE_INVALID_HANDLE);
    }

    // A freed ID comes back under a sequence number it never had.
    CRecordingConnection* pLast = vConn.back();
    // Both numbers are copied first, because the connection must not be touched after
    // DeleteConnection.
    const int32_t nID = pLast->GetConnID();
    const uint32_t uiOldSeq = pLast->GetConnSeq();
    ASSERT_EQ(manager.DeleteConnection(nID, uiOldSeq, &group), 0);
    CDGLogicConnection* pNew = manager.CreateConnection(&group);
    ASSERT_NE(pNew, nullptr);
    // The table was full, so the slot just freed is the only one the new connection can get.
    EXPECT_EQ(pNew->GetConnID(), nID);
    // The first 1,000 connections used the sequence numbers 1 to 1000, so a new number has to lie
    // above them.
    EXPECT_GT(pNew->GetConnSeq(), 1000u);

    // A completion still carrying the old pair is dropped with its line.
    stEventElement_t stale{};
    stale.uiEventCode = ET_MESSAGERECV;
    stale.uiID = static_cast<uint32_t>(nID);
    stale.uiSeq = uiOldSeq;
    // A dropped event returns 0 as well; the drop shows in the log line and in the empty code list
    // of the connection that now has this ID.
    EXPECT_EQ(manager.DispatchSocketEvent(&stale), 0);
    EXPECT_TRUE(m_log.Contains("ConnectionManager process an invalid connection event!"));
    auto* pNewRec = static_cast<CRecordingConnection*>(pNew);
    EXPECT_TRUE(pNewRec->m_vCodes.empty());

    for (int i = 1; i <= CDGConnectionManager::MAX_CONN_NUM; ++i) {
        // In a new manager IDs and sequence numbers run side by side from 1, so connection i has
        // sequence number i, except for the ID that was used again. The count of 0 below proves
        // that none was missed.
        CDGLogicConnection* p = manager.GetConnection(i, i == nID ? pNew->GetConnSeq() : i);
        if (p != nullptr) manager.DeleteConnection(i, p->GetConnSeq(), &group);
    }
    EXPECT_EQ(manager.GetConnectionCount(), 0);
    // The group ends only after its connections have left the table.
    group.fini();
    for (int fd : vLow) ::close(fd);
    ::close(nBase);
}

TEST(CDGConnectorTest, TwoEngineInstancesRunAndStopIndependently) {
    CLogCapture log;
    CEventPlumbing plumbingA(16), plumbingB(16);
    kitholm::CAsynchIOService serviceA, serviceB;
    ASSERT_EQ(serviceA.Open(1024), 0);
    ASSERT_EQ(serviceB.Open(1024), 0);
    ASSERT_EQ(serviceA.Start(), 0);
    ASSERT_EQ(serviceB.Start(), 0);
    CDGConnector connectorA, connectorB;
    ASSERT_EQ(connectorA.init(serviceA, plumbingA.PoolID(), plumbingA.Queue(), nullptr), 0);
    ASSERT_EQ(connectorB.init(serviceB, plumbingB.PoolID(), plumbingB.Queue(), nullptr), 0);
    CListener listener;
    ACE_INET_Addr remote(listener.Port(), "127.0.0.1", AF_INET);
    // Port 0 on any local address leaves the choice of the local end to the system.
    ACE_INET_Addr any(static_cast<u_short>(0), static_cast<ACE_UINT32>(INADDR_ANY));

    ASSERT_EQ(serviceA.Stop(), 0);
    // With its service stopped, the connector fails at once with -1 instead of starting an
    // operation that nobody would complete.
    EXPECT_EQ(connectorA.Connect(remote, any, 1, 1, 1), -1);
    EXPECT_TRUE(log.Contains("Connector connect ip:port (127.0.0.1:"));

    // The last argument comes back as uiSeq in the event, here 5, which ties the completion to
    // this call.
    ASSERT_EQ(connectorB.Connect(remote, any, 1, 2, 5), 0);
    ACE_Message_Block* pmb = plumbingB.Next();
    ASSERT_NE(pmb, nullptr);
    EXPECT_EQ(EventOf(pmb)->bSuccess, 1);
    EXPECT_EQ(EventOf(pmb)->uiSeq, 5u);
    CloseUnclaimedConnectSocket(EventOf(pmb));
    plumbingB.Give(pmb);
    // The two connectors share no queue: the completion of B must not turn up in A.
    EXPECT_EQ(plumbingA.Next(50), nullptr);

    // And the stopped one starts again on its own.
    ASSERT_EQ(serviceA.Start(), 0);
    // Start alone is enough after a Stop: the service is not opened again and the connector is not
    // initialised again.
    ASSERT_EQ(connectorA.Connect(remote, any, 1, 1, 2), 0);
    pmb = plumbingA.Next();
    ASSERT_NE(pmb, nullptr);
    EXPECT_EQ(EventOf(pmb)->bSuccess, 1);
    CloseUnclaimedConnectSocket(EventOf(pmb));
    plumbingA.Give(pmb);
    serviceA.Stop();
    serviceB.Stop();
}

}  // namespace

namespace {

// Through the running engine: a successful 201 that reaches no connection
// (the pair is in nobody's table, as after a stop in Connecting) is closed by
// the real process thread once handled: the peer sees the end of the stream.
TEST(CDGConnectionEngineTest, ConnectNobodyTakesIsClosedByTheProcessThread) {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};
    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
    std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    ASSERT_EQ(pProvider->init(&cfg), 0);
    ASSERT_EQ(pProvider->start(), 0);
    auto connector = std::make_unique<CDGConnector>();
    CDGProcessThread* pLoop = pProvider->GetProcessThread();
    // Events go to the real thread's queue, so from here on the test must not take them itself; it
    // can watch only the peer, the connection and the log.
    ASSERT_EQ(connector->init(*pProvider->GetProactorThread(), pProvider->GetEventPoolID(),
                              pLoop->GetEventQueue(), pLoop),
              0);

    CListener listener;
    url_addr url;
    CRecordingConnection conn;
    // The connection is built by hand and never entered in the engine's table, so the pair (5, 77)
    // matches nothing there.
    ASSERT_EQ(conn.init(MakeConnInfo(&url, 5, 77)), 0);
    ASSERT_EQ(conn.m_tcp.init(&conn, connector.get()), 0);
    ASSERT_EQ(conn.m_tcp.Connect("127.0.0.1", listener.Port()), 0);
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Without a receive timeout a socket that stayed open would block recv for good; with it, recv
    // returns -1 after 10 seconds and the test fails.
    timeval tv{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    // A result of 0 is the orderly end of the stream, which the peer sees only once the engine's
    // side has been closed.
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0);
    EXPECT_TRUE(conn.m_vCodes.empty());
    conn.m_tcp.Close();

    pProvider->stop();
    // The engine's threads stop first, then the connector goes while the pool and queue still
    // exist, and the provider is finished last.
    connector->fini();
    connector.reset();
    pProvider->fini();
    std::ifstream in(dir / "engine.log");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("Connection(5, 77) that no connection took"), std::string::npos)
        << ss.str();
}

}  // namespace
