/*
 * Runs asynchronous reads and writes on one end of a connected socket pair, while the test drives
 * the other end with plain socket calls. The fixture starts the I/O service and binds a reader and
 * a writer to the same descriptor and the same handler, which records completions. A test issues
 * operations, brings about their end from the peer, by cancel or by closing the handle, then waits
 * for the expected number of records and checks them. Where an operation must be shown to end just
 * once, the service is stopped before the records are counted.
 */
#include <gtest/gtest.h>

#include <thread>

#include "AsynchTestSupport.h"
#include "asynch/CAsynchReadStream.h"
#include "asynch/CAsynchWriteStream.h"

using namespace asynchtest;
using kitholm::CAsynchIOService;
using kitholm::CAsynchReadStream;
using kitholm::CAsynchResult;
using kitholm::CAsynchWriteStream;

namespace {

class CAsynchStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, m_service.Open());
        ASSERT_EQ(0, m_service.Start());
        ASSERT_TRUE(ConnectedPair(m_ours, m_peer));
        ASSERT_EQ(0, m_reader.open(m_handler, m_ours, m_service));
        ASSERT_EQ(0, m_writer.open(m_handler, m_ours, m_service));
    }
    // The service goes first, then the descriptors. m_ours is skipped once CloseHandle has closed
    // it, because a second close could hit an unrelated descriptor that was given the same number.
    void TearDown() override {
        m_service.Close();
        if (m_ours >= 0 && !m_bOursClosed) ::close(m_ours);
        if (m_peer >= 0) ::close(m_peer);
    }

    CAsynchIOService m_service;
    // Initialised from m_service, so it has to stay declared below it: members are built in
    // declaration order.
    CRecordingConnector m_handler{m_service};
    CAsynchReadStream m_reader;
    CAsynchWriteStream m_writer;
    int m_ours = -1;
    int m_peer = -1;
    bool m_bOursClosed = false;
};

TEST_F(CAsynchStreamTest, ReadCompletesWithWhatArrivedOrZeroOnOrderlyClose) {
    ACE_Message_Block mb(100);
    ASSERT_EQ(0, m_reader.read(mb, 100));
    // Three bytes complete a read of 100: it ends with what has arrived and does not wait for the
    // block to fill.
    ASSERT_EQ(3, ::send(m_peer, "abc", 3, 0));
    ASSERT_TRUE(m_handler.WaitFor(1));
    SRecord r = m_handler.Records()[0];
    EXPECT_EQ(CAsynchResult::eReadStream, r.eKind);
    EXPECT_EQ(1, r.nSuccess);
    EXPECT_EQ(100u, r.nRequested);
    EXPECT_EQ(3u, r.nTransferred);
    EXPECT_EQ(&mb, r.pBlock);
    EXPECT_EQ(m_ours, r.hHandle);
    EXPECT_TRUE(r.bOnIOThread);
    EXPECT_EQ(3u, mb.length());
    EXPECT_EQ(0, std::memcmp(mb.rd_ptr(), "abc", 3));

    // The block still holds the 3 bytes, so 97 are asked for; another 100 would no longer fit.
    ASSERT_EQ(0, m_reader.read(mb, mb.space()));
    ::shutdown(m_peer, SHUT_WR);
    ASSERT_TRUE(m_handler.WaitFor(2));
    r = m_handler.Records()[1];
    // An orderly close counts as success with zero bytes, which sets it apart from a cancelled
    // read.
    EXPECT_EQ(1, r.nSuccess);
    EXPECT_EQ(0u, r.nTransferred);
    EXPECT_EQ(3u, mb.length());
}

TEST_F(CAsynchStreamTest, PendingReadOnSilentPeerEndsOnceWithinMillisecondsOnCancelOrClose) {
    struct SCase {
        const char* name;
        bool bClose;
    };
    // Cancel has to come first, since the close round takes away the descriptor that both rounds
    // read from.
    for (const SCase& c : {SCase{"cancel", false}, SCase{"close", true}}) {
        SCOPED_TRACE(c.name);
        // Records add up over the rounds, so the new one sits at index 0 for cancel and 1 for
        // close.
        const size_t before = m_handler.Count();
        ACE_Message_Block mb(64);
        ASSERT_EQ(0, m_reader.read(mb, 64));
        EXPECT_EQ(before, m_handler.Count());
        const auto start = Clock::now();
        if (c.bClose) {
            ASSERT_EQ(0, m_service.CloseHandle(m_ours));
            m_bOursClosed = true;
        } else {
            ASSERT_EQ(0, m_reader.cancel());
        }
        ASSERT_TRUE(m_handler.WaitFor(before + 1));
        const SRecord r = m_handler.Records()[before];
        EXPECT_EQ(0, r.nSuccess);
        EXPECT_EQ(ECANCELED, r.nError);
        EXPECT_EQ(0u, r.nTransferred);
        EXPECT_LT(r.at - start, kWait);
        EXPECT_EQ(0, m_reader.pending());
    }
    EXPECT_FALSE(IsOpen(m_ours));
    // Once the loop has ended nothing more can arrive: each read ended once.
    ASSERT_EQ(0, m_service.Stop());
    EXPECT_EQ(2u, m_handler.Count());
}

TEST_F(CAsynchStreamTest, ReadAndWriteOutstandingTogetherBothComplete) {
    // Larger than the socket buffers, so the write has to wait for the peer
    // while the read is pending on the same socket.
    const size_t nBig = 8 << 20;
    ACE_Message_Block out(nBig);
    std::memset(out.wr_ptr(), 'x', nBig);
    // Marks the block as holding nBig bytes; with nothing between its pointers the write would be
    // refused.
    out.wr_ptr(nBig);
    ACE_Message_Block in(16);
    ASSERT_EQ(0, m_reader.read(in, 16));
    ASSERT_EQ(0, m_writer.write(out, nBig));
    // Drains in its own thread while the main thread waits. "done" goes out only after the receive
    // loop, so the read stays pending while the large write is moving.
    std::thread peer([&] {
        std::vector<char> buf(1 << 16);
        size_t got = 0;
        while (got < nBig) {
            const ssize_t n = ::recv(m_peer, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::send(m_peer, "done", 4, 0);
    });
    ASSERT_TRUE(m_handler.WaitFor(2));
    peer.join();
    bool bRead = false, bWrite = false;
    // The two completions may come in either order, so they are told apart by kind.
    for (const SRecord& r : m_handler.Records()) {
        EXPECT_EQ(1, r.nSuccess);
        if (r.eKind == CAsynchResult::eWriteStream) {
            bWrite = true;
            EXPECT_EQ(nBig, r.nTransferred);
        } else {
            bRead = true;
            EXPECT_EQ(4u, r.nTransferred);
        }
    }
    EXPECT_TRUE(bRead && bWrite);
    EXPECT_EQ(0u, out.length());
    EXPECT_EQ(0, std::memcmp(in.rd_ptr(), "done", 4));
}

TEST_F(CAsynchStreamTest, CloseWithReadAndStalledWriteEndsBothOnce) {
    // The peer reads nothing, so the write stalls once the buffers are full.
    const size_t nBig = 32 << 20;
    ACE_Message_Block out(nBig);
    out.wr_ptr(nBig);
    ACE_Message_Block in(16);
    ASSERT_EQ(0, m_reader.read(in, 16));
    ASSERT_EQ(0, m_writer.write(out, nBig));
    // The write has started once bytes wait in the send queue; it stalls there.
    ASSERT_TRUE(WaitUntil([&] { return SendQueueBytes(m_ours) > 0; }));
    EXPECT_EQ(0u, m_handler.Count());
    ASSERT_EQ(0, m_service.CloseHandle(m_ours));
    m_bOursClosed = true;
    ASSERT_TRUE(m_handler.WaitFor(2));
    ASSERT_EQ(0, m_service.Stop());
    const auto records = m_handler.Records();
    ASSERT_EQ(2u, records.size());
    for (const SRecord& r : records) {
        EXPECT_EQ(0, r.nSuccess);
        EXPECT_EQ(ECANCELED, r.nError);
        if (r.eKind == CAsynchResult::eWriteStream) {
            // A cancelled write still reports what it had passed on, and the block keeps the rest:
            // had 2,000,000 of the 33,554,432 bytes gone out, 31,554,432 would remain.
            EXPECT_GT(r.nTransferred, 0u);
            EXPECT_LT(r.nTransferred, nBig);
            EXPECT_EQ(nBig - r.nTransferred, out.length());
        }
    }
    EXPECT_FALSE(IsOpen(m_ours));
}

TEST_F(CAsynchStreamTest, WriteToResetPeerFailsWithTheError) {
    // Lingering switched on with a timeout of zero makes close abort the connection with a reset
    // instead of ending it in order.
    linger l{1, 0};
    ::setsockopt(m_peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(m_peer);
    m_peer = -1;
    // The reset has arrived once our end reports it.
    ASSERT_TRUE(WaitUntil([&] { return HasPendingError(m_ours); }));
    const size_t n = 4 << 20;
    ACE_Message_Block out(n);
    out.wr_ptr(n);
    ASSERT_EQ(0, m_writer.write(out, n));
    ASSERT_TRUE(m_handler.WaitFor(1));
    const SRecord r = m_handler.Records()[0];
    EXPECT_EQ(0, r.nSuccess);
    // Which of the two appears depends on whether the socket's pending error has already been
    // picked up when the send runs.
    EXPECT_TRUE(r.nError == ECONNRESET || r.nError == EPIPE) << r.nError;
}

TEST_F(CAsynchStreamTest, RefusesASecondReadAndOversizedRequests) {
    ACE_Message_Block mb(8);
    EXPECT_EQ(-1, m_reader.read(mb, 9));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, m_writer.write(mb, 1));  // nothing to send in the block
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, m_reader.read(mb, 8));
    // The size is valid this time, so EBUSY can only come from the read that is still outstanding.
    EXPECT_EQ(-1, m_reader.read(mb, 8));
    EXPECT_EQ(EBUSY, errno);
    ASSERT_EQ(0, m_reader.cancel());
    ASSERT_TRUE(m_handler.WaitFor(1));
    ASSERT_EQ(0, m_service.Stop());
    // Refused requests leave no record; the only one belongs to the cancelled read.
    EXPECT_EQ(1u, m_handler.Count());
}

}  // namespace
