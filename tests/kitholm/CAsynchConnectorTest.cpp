/*
 * Connects through the asynchronous layer over loopback and checks how each attempt is reported:
 * success with an open handle, refusal, timeout or cancellation. The fixture opens and starts a
 * service, then opens a recording connector on it. A test starts a connect, waits until enough
 * records are there and inspects copies of them, while the completions themselves arrive on the
 * I/O thread. Connects that cannot even start are checked by return value and errno, with no
 * record expected.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "AsynchTestSupport.h"
#include "asynch/CAsynchWriteStream.h"

using namespace asynchtest;
using kitholm::CAsynchIOService;
using kitholm::CAsynchResult;

namespace {

class CAsynchConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, m_service.Open());
        ASSERT_EQ(0, m_service.Start());
        ASSERT_EQ(0, m_connector.open(m_service));
    }
    // Runs before the members are destroyed, so the service closes while the connector its
    // completions call still exists.
    void TearDown() override { m_service.Close(); }

    u_short FullListener() {
        u_short port = 0;
        m_listenFd = asynchtest::FullListener(port, m_vFillers);
        EXPECT_GE(m_listenFd, 0);
        return port;
    }
    // The fillers hold the listener's queue full for as long as they are open, so they are closed
    // here, after TearDown, and not at the end of FullListener.
    ~CAsynchConnectorTest() override {
        for (int fd : m_vFillers) ::close(fd);
        if (m_listenFd >= 0) ::close(m_listenFd);
    }

    CAsynchIOService m_service;
    CRecordingConnector m_connector{m_service};
    int m_listenFd = -1;
    std::vector<int> m_vFillers;
};

TEST_F(CAsynchConnectorTest, ConnectToListeningPortCompletesOnceWithConnectedHandle) {
    u_short port = 0;
    m_listenFd = Listen(port);
    int token = 7;
    ASSERT_EQ(0, m_connector.connect(Loopback(port), &token));
    ASSERT_TRUE(m_connector.WaitFor(1));
    const int peer = AcceptWithin(m_listenFd, 5000);
    ASSERT_GE(peer, 0);
    ::close(peer);
    ASSERT_EQ(0, m_service.Stop());  // nothing more can arrive
    const auto records = m_connector.Records();
    ASSERT_EQ(1u, records.size());
    const SRecord& r = records[0];
    EXPECT_EQ(CAsynchResult::eConnect, r.eKind);
    EXPECT_EQ(1, r.nSuccess);
    EXPECT_EQ(0, r.nError);
    EXPECT_EQ(&token, r.pAct);
    EXPECT_TRUE(r.bOnIOThread);
    ASSERT_NE(ACE_INVALID_HANDLE, r.hConnect);
    EXPECT_TRUE(IsOpen(r.hConnect));
    EXPECT_EQ(0, m_connector.pending());
}

// The engine starts its first write from the connect completion; nothing
// else may be there to wake the loop for it.
class CGreetingConnector : public kitholm::CAsynchConnector {
public:
    explicit CGreetingConnector(CAsynchIOService& service) : m_service(service), m_block(5) {
        m_block.copy("hello", 5);
    }
    void handle_connect(const CAsynchResult& r) override {
        if (!r.success()) return;
        // Kept so that the destructor can close it: a handle from a successful connect belongs to
        // the handler that receives it.
        m_handle = r.connect_handle();
        m_writer.open(*this, m_handle, m_service);
        m_writer.write(m_block, 5);
    }
    ~CGreetingConnector() override {
        if (m_handle != ACE_INVALID_HANDLE) ::close(m_handle);
    }

private:
    CAsynchIOService& m_service;
    // A member and not a local of the hook, since the write may still need the bytes after
    // handle_connect has returned.
    ACE_Message_Block m_block;
    kitholm::CAsynchWriteStream m_writer;
    ACE_HANDLE m_handle = ACE_INVALID_HANDLE;
};

TEST_F(CAsynchConnectorTest, WriteStartedFromTheConnectCompletionGoesOut) {
    u_short port = 0;
    m_listenFd = Listen(port);
    CGreetingConnector connector(m_service);
    ASSERT_EQ(0, connector.open(m_service));
    ASSERT_EQ(0, connector.connect(Loopback(port)));
    const int peer = AcceptWithin(m_listenFd, 5000);
    ASSERT_GE(peer, 0);
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    // Eight zeroed bytes for a text of five, so the string comparison below finds a terminator.
    char buf[8] = {};
    EXPECT_EQ(5, ::recv(peer, buf, sizeof(buf), 0));
    EXPECT_STREQ("hello", buf);
    ::close(peer);
    // The connector is a local and is gone before TearDown, so the loop has to stop here, while
    // the connector and its block still exist.
    m_service.Stop();
}

TEST_F(CAsynchConnectorTest, ClosedPortFailsWithErrnoWithinASecond) {
    const auto start = Clock::now();
    ASSERT_EQ(0, m_connector.connect(Loopback(ClosedPort())));
    ASSERT_TRUE(m_connector.WaitFor(1));
    const SRecord r = m_connector.Records()[0];
    EXPECT_EQ(0, r.nSuccess);
    EXPECT_EQ(ECONNREFUSED, r.nError);
    EXPECT_EQ(ACE_INVALID_HANDLE, r.hConnect);
    EXPECT_TRUE(r.bOnIOThread);
    EXPECT_LT(r.at - start, kWait);
}

TEST_F(CAsynchConnectorTest, UnansweredConnectFailsAtItsTimeoutAndClosesTheSocket) {
    const u_short port = FullListener();
    // Counted once the queue is full, so the listener and its fillers are in both counts and a
    // difference can only come from the connect under test.
    const int before = OpenDescriptors();
    const auto start = Clock::now();
    ASSERT_EQ(0, m_connector.connect(Loopback(port), nullptr, ACE_Time_Value(0, 300 * 1000)));
    ASSERT_TRUE(m_connector.WaitFor(1));
    const SRecord r = m_connector.Records()[0];
    EXPECT_EQ(0, r.nSuccess);
    EXPECT_EQ(ETIMEDOUT, r.nError);
    // The timeout is 300,000 microseconds, or 300 ms; the check allows for 10 ms of clock and
    // timer rounding.
    EXPECT_GE(r.at - start, 290ms);
    EXPECT_EQ(before, OpenDescriptors());
}

TEST_F(CAsynchConnectorTest, CancelEndsPendingConnectsWithoutLeakingDescriptors) {
    const u_short port = FullListener();
    const int before = OpenDescriptors();
    int a = 1, b = 2;
    ASSERT_EQ(0, m_connector.connect(Loopback(port), &a));
    ASSERT_EQ(0, m_connector.connect(Loopback(port), &b));
    ASSERT_EQ(2, m_connector.pending());
    // The act picks out one of two connects to the same address; the call without an act then ends
    // what is left.
    ASSERT_EQ(0, m_connector.cancel(&a));
    ASSERT_TRUE(m_connector.WaitFor(1));
    EXPECT_EQ(&a, m_connector.Records()[0].pAct);
    ASSERT_EQ(0, m_connector.cancel());
    ASSERT_TRUE(m_connector.WaitFor(2));
    for (const SRecord& r : m_connector.Records()) {
        EXPECT_EQ(0, r.nSuccess);
        EXPECT_EQ(ECANCELED, r.nError);
    }
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_EQ(0, m_connector.pending());
}

TEST_F(CAsynchConnectorTest, RefusesWhatItCannotStart) {
    const ACE_INET_Addr v6(static_cast<u_short>(80), "::1", AF_INET6);
    EXPECT_EQ(-1, m_connector.connect(v6));
    EXPECT_EQ(EAFNOSUPPORT, errno);
    m_service.Stop();
    EXPECT_EQ(-1, m_connector.connect(Loopback(ClosedPort())));
    EXPECT_EQ(ESHUTDOWN, errno);
    // Neither refusal reaches the handler, so a caller must act on the return value and not wait
    // for a completion.
    EXPECT_EQ(0u, m_connector.Count());
}

}  // namespace
