/*
 * Sends twenty datagrams through the layer's write side to a receiver that posts its next receive
 * from the completion of the last one, then checks texts, order and sender port. The receiver
 * stores its own data first and the base class's record last; the test waits on the record count,
 * so the data is complete when the wait ends. Stopping the receiver cancels the one receive still
 * posted.
 */
#include <gtest/gtest.h>

#include <memory>

#include <ace/SOCK_Dgram.h>

#include "AsynchTestSupport.h"
#include "asynch/CAsynchReadDgram.h"
#include "asynch/CAsynchWriteDgram.h"

using namespace asynchtest;
using kitholm::CAsynchIOService;
using kitholm::CAsynchReadDgram;
using kitholm::CAsynchResult;
using kitholm::CAsynchWriteDgram;

namespace {

// Keeps one receive posted, re-posting it from its own completion as a
// server talk does, into a fresh block each time.
class CKeptReceiver : public CRecordingConnector {
public:
    using CRecordingConnector::CRecordingConnector;

    int Start(ACE_HANDLE handle, CAsynchIOService& service) {
        m_reader.open(*this, handle, service);
        return Post();
    }
    void Stop() {
        // Cleared before the cancel, so a datagram that completes just then does not post another
        // receive behind it.
        m_bRunning = false;
        m_reader.cancel();
    }
    void handle_read_dgram(const CAsynchResult& r) override {
        // Posting before the payload is copied is possible because the new receive gets a block of
        // its own and leaves this one's bytes alone.
        if (m_bRunning && r.success()) Post();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (r.success())
            m_vPayloads.emplace_back(r.message_block()->rd_ptr(), r.bytes_transferred());
        // Added for a cancelled receive as well, so after Stop this list can be longer than the
        // payloads.
        m_vPeers.push_back(r.remote_address().get_port_number());
        CRecordingConnector::handle_read_dgram(r);
    }
    std::vector<std::string> Payloads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vPayloads;
    }
    std::vector<u_short> Peers() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vPeers;
    }

private:
    int Post() {
        // Blocks stay until the receiver is destroyed, as a posted receive needs its own to live
        // on: twenty datagrams leave 21 blocks, the last one still waiting.
        m_vBlocks.push_back(std::make_unique<ACE_Message_Block>(2048));
        return m_reader.recv(m_vBlocks.back().get(), 2048);
    }

    CAsynchReadDgram m_reader;
    std::atomic<bool> m_bRunning{true};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ACE_Message_Block>> m_vBlocks;  // I/O thread only after Start
    std::vector<std::string> m_vPayloads;
    std::vector<u_short> m_vPeers;
};

TEST(CAsynchDgramTest, ReceiveKeptPostedFromItsCompletionGetsEveryDatagramInOrder) {
    CAsynchIOService service;
    ASSERT_EQ(0, service.Open());
    ASSERT_EQ(0, service.Start());
    ACE_SOCK_Dgram rx, tx;
    ASSERT_EQ(0, rx.open(Loopback(0), AF_INET));
    ASSERT_EQ(0, tx.open(Loopback(0), AF_INET));
    ACE_INET_Addr rxAddr, txAddr;
    rx.get_local_addr(rxAddr);
    tx.get_local_addr(txAddr);
    // Port 0 let the system choose, so the port is read back and joined to the loopback address.
    const ACE_INET_Addr to = Loopback(rxAddr.get_port_number());

    CKeptReceiver receiver(service);
    ASSERT_EQ(0, receiver.Start(rx.get_handle(), service));

    CRecordingConnector sender(service);  // the sender ignores its completions
    CAsynchWriteDgram writer;
    ASSERT_EQ(0, writer.open(sender, tx.get_handle(), service));
    const int kCount = 20;
    std::vector<std::unique_ptr<ACE_Message_Block>> blocks;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = "dgram-" + std::to_string(i);
        blocks.push_back(std::make_unique<ACE_Message_Block>(text.size()));
        blocks.back()->copy(text.data(), text.size());
        ASSERT_EQ(0, writer.send(blocks.back().get(), text.size(), to));
    }
    ASSERT_TRUE(sender.WaitFor(kCount));
    ASSERT_TRUE(receiver.WaitFor(kCount));
    const auto payloads = receiver.Payloads();
    ASSERT_EQ(static_cast<size_t>(kCount), payloads.size());
    for (int i = 0; i < kCount; ++i) EXPECT_EQ("dgram-" + std::to_string(i), payloads[i]);
    for (u_short port : receiver.Peers()) EXPECT_EQ(txAddr.get_port_number(), port);
    for (const SRecord& r : sender.Records()) {
        EXPECT_EQ(1, r.nSuccess);
        EXPECT_EQ(r.nRequested, r.nTransferred);
    }
    // A send leaves its block as it was, ready to be sent again.
    EXPECT_EQ(std::string("dgram-0"), std::string(blocks[0]->rd_ptr(), blocks[0]->length()));

    receiver.Stop();
    // The datagrams fill records 0 to 19; the cancelled receive adds record 20, the one at index
    // kCount.
    ASSERT_TRUE(receiver.WaitFor(kCount + 1));
    EXPECT_EQ(ECANCELED, receiver.Records()[kCount].nError);
    service.Close();
    rx.close();
    tx.close();
}

}  // namespace
