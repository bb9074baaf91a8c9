// The server clients' UDP socket: a receive always posted, one event per
// datagram, silent sends beside a posted receive, and nothing lost or leaked
// when it is let go.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CDGUdpSocket.h"
#include "SocketTestSupport.h"
#include "asynch/CAsynchIOService.h"

using namespace sockettest;

namespace {

// Runs the engine's UDP socket against a plain loopback socket, with real asynchronous I/O between
// them. A test opens the socket with an event code, posts its first receive, sends from the peer,
// and takes the resulting events from the plumbing's queue. A received datagram ties up two pooled
// things, an event element and a message block. The test must give both back, because the socket
// needs one of each to post its next receive. The pools are kept at eight so that running dry and
// leaking can be shown by draining and counting them.
class CDGUdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nBlockPool =
            CMemoryManager::Instance()->CreatePool("DG Msg Pool", 8, 5012, nullptr, true, true);
        ASSERT_GT(m_nBlockPool, 0);
        ASSERT_EQ(m_service.Open(1024), 0);
        ASSERT_EQ(m_service.Start(), 0);
        // The peer is an ordinary blocking socket, bound below with port 0. The kernel picks its
        // port, and tests that need the number read it back with getsockname.
        m_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_peer, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // Bounds the peer's recv to five seconds, so a send that never arrives fails the test
        // instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(m_peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    void TearDown() override {
        // The service stops before the block pool is released, since a posted receive holds a
        // block from that pool.
        m_service.Stop();
        ::close(m_peer);
        CMemoryManager::Instance()->ReleasePool(m_nBlockPool);
    }

    // Binds to port 0 on loopback, so SendFromPeer has to ask the socket for its port. The caller
    // ends the socket with Release. Open is checked with EXPECT because gtest's ASSERT macros need
    // a function returning void.
    CDGUdpSocket* OpenSocket(uint32_t uiCode) {
        CDGUdpSocket* p = CDGUdpSocket::Create(m_service, m_plumbing.PoolID(), m_plumbing.Queue(),
                                               nullptr, m_nBlockPool, uiCode, 5012);
        ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1", AF_INET);
        EXPECT_EQ(p->Open(local), 0);
        return p;
    }
    void SendFromPeer(CDGUdpSocket* p, const std::string& text) {
        ACE_INET_Addr addr;
        ASSERT_EQ(p->GetLocalAddr(addr), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(addr.get_port_number());
        ASSERT_EQ(::sendto(m_peer, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof(to)),
                  static_cast<ssize_t>(text.size()));
    }

    CLogCapture m_log;
    // Declared before the service and therefore destroyed after it, so the queue and element pool
    // outlive the service that feeds them.
    CEventPlumbing m_plumbing{8};
    int m_nBlockPool = -1;
    kitholm::CAsynchIOService m_service;
    int m_peer = -1;
};

TEST_F(CDGUdpSocketTest, EveryDatagramArrivesAsOneEventWhileTheReceiveStaysPosted) {
    for (uint32_t uiCode : {static_cast<uint32_t>(ET_DG_UDPMESSAGERECV),
                            static_cast<uint32_t>(ET_KRS_UDPMESSAGERECV)}) {
        SCOPED_TRACE(uiCode);
        CDGUdpSocket* p = OpenSocket(uiCode);
        ASSERT_EQ(p->StartReceiving(), 0);
        // More datagrams than the pools hold blocks and elements at once:
        // each is handled and given back before the next.
        for (int i = 0; i < 20; ++i) {
            const std::string text = "datagram " + std::to_string(i);
            SendFromPeer(p, text);
            ACE_Message_Block* pmb = m_plumbing.Next();
            ASSERT_NE(pmb, nullptr) << i;
            stEventElement_t* e = EventOf(pmb);
            EXPECT_EQ(e->uiEventCode, uiCode);
            // The sender travels with the datagram.
            sockaddr_in from{};
            socklen_t fromLen = sizeof(from);
            ::getsockname(m_peer, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // INADDR_LOOPBACK is a host-order constant and is compared without htonl, so the event
            // must carry the address in host order. The port on the next line is in host order
            // too.
            EXPECT_EQ(SocketEventPeerIP(e), uint32_t(INADDR_LOOPBACK));
            EXPECT_EQ(SocketEventPeerPort(e), ntohs(from.sin_port));
            EXPECT_EQ(e->bSuccess, 1);
            EXPECT_EQ(SocketEventBytesTransferred(e), text.size());
            ACE_Message_Block* pBlock = SocketEventBlock(e);
            ASSERT_NE(pBlock, nullptr);
            EXPECT_EQ(std::string(pBlock->rd_ptr(), pBlock->length()), text);
            CDGUdpSocket::GiveRecvBlock(pBlock, m_nBlockPool);
            m_plumbing.Give(pmb);
        }
        p->Release();
    }
}

TEST_F(CDGUdpSocketTest, SendLeavesBesideAPostedReceiveWithoutAnEvent) {
    CDGUdpSocket* p = OpenSocket(ET_DG_UDPMESSAGERECV);
    ASSERT_EQ(p->StartReceiving(), 0);
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    ::getsockname(m_peer, reinterpret_cast<sockaddr*>(&peer), &len);
    // ACE takes the port in host order, while getsockname delivers it in network order.
    ACE_INET_Addr to(ntohs(peer.sin_port), "127.0.0.1", AF_INET);
    ACE_Message_Block mb(64);
    std::memcpy(mb.wr_ptr(), "hello", 5);
    // memcpy leaves the write pointer alone; moving it by 5 is what makes the block's length 5.
    mb.wr_ptr(5);
    ASSERT_EQ(p->Send(&mb, 5, to), 0);
    // The zeroed buffer supplies the terminator for the string comparison, since only five bytes
    // arrive.
    char buf[16] = {};
    ASSERT_EQ(::recv(m_peer, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(m_plumbing.Next(100), nullptr);
    // The receive is still there.
    SendFromPeer(p, "back");
    ACE_Message_Block* pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    CDGUdpSocket::GiveRecvBlock(SocketEventBlock(EventOf(pmb)), m_nBlockPool);
    m_plumbing.Give(pmb);
    p->Release();
}

TEST_F(CDGUdpSocketTest, ReleaseWithReceivePostedLosesNoElementOrBlock) {
    CDGUdpSocket* p = OpenSocket(ET_DG_UDPMESSAGERECV);
    ASSERT_EQ(p->StartReceiving(), 0);
    p->Release();
    // Stopping the service first means that nothing is still finishing the posted receive while
    // the pools are counted.
    m_service.Stop();
    EXPECT_EQ(m_plumbing.Next(100), nullptr);
    std::vector<ACE_Message_Block*> vTaken;
    ACE_Message_Block* pmb = nullptr;
    while (TakeEventElement(m_plumbing.PoolID(), &pmb) == EVENT_TAKEN) vTaken.push_back(pmb);
    // The drain must find all eight elements. Seven would mean that the released receive kept its
    // own.
    EXPECT_EQ(vTaken.size(), 8u);
    for (ACE_Message_Block* q : vTaken) m_plumbing.Give(q);
    int nBlocks = 0;
    std::vector<void*> vCells;
    while (void* pCell = MemPoolNew(m_nBlockPool)) vCells.push_back(pCell), ++nBlocks;
    EXPECT_EQ(nBlocks, 8);
    for (void* pCell : vCells)
        MemPoolDelete(*static_cast<ACE_Message_Block**>(pCell), m_nBlockPool);
}

TEST_F(CDGUdpSocketTest, ReceiveComesBackAfterThePoolRanDry) {
    CDGUdpSocket* p = OpenSocket(ET_DG_UDPMESSAGERECV);
    ASSERT_EQ(p->StartReceiving(), 0);
    // Hold every free element: the re-post after the next datagram fails.
    std::vector<ACE_Message_Block*> vTaken;
    ACE_Message_Block* pmb = nullptr;
    while (TakeEventElement(m_plumbing.PoolID(), &pmb) == EVENT_TAKEN) vTaken.push_back(pmb);
    // The receive posted earlier already owns its element, so "one" still arrives although the
    // pool is empty.
    SendFromPeer(p, "one");
    pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    CDGUdpSocket::GiveRecvBlock(SocketEventBlock(EventOf(pmb)), m_nBlockPool);
    m_plumbing.Give(pmb);
    EXPECT_TRUE(m_log.Contains("(ST)Memory Event Pool is full!"));
    for (ACE_Message_Block* q : vTaken) m_plumbing.Give(q);
    // With the elements back, the socket has to be told to post again; without a receive, "two"
    // would raise no event.
    ASSERT_EQ(p->EnsureReceiving(), 0);
    SendFromPeer(p, "two");
    pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    EXPECT_EQ(SocketEventBytesTransferred(EventOf(pmb)), 3u);
    CDGUdpSocket::GiveRecvBlock(SocketEventBlock(EventOf(pmb)), m_nBlockPool);
    m_plumbing.Give(pmb);
    p->Release();
}

TEST_F(CDGUdpSocketTest, AReceiveThatFoundNoBlockIsBackOnceOneIsFree) {
    CDGUdpSocket* p = OpenSocket(ET_DG_UDPMESSAGERECV);
    ASSERT_EQ(p->StartReceiving(), 0);
    // Hold every free block: the re-post after the next datagram finds none.
    std::vector<void*> vCells;
    while (void* pCell = MemPoolNew(m_nBlockPool)) vCells.push_back(pCell);
    // The posted receive already owns a block, so "one" is delivered. Giving that block back frees
    // one again, which is why the pool is drained a second time before "lost" is sent.
    SendFromPeer(p, "one");
    ACE_Message_Block* pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    CDGUdpSocket::GiveRecvBlock(SocketEventBlock(EventOf(pmb)), m_nBlockPool);
    m_plumbing.Give(pmb);
    // Arriving while no block is free, a datagram is lost, and only it.
    while (void* pCell = MemPoolNew(m_nBlockPool)) vCells.push_back(pCell);
    SendFromPeer(p, "lost");
    EXPECT_EQ(m_plumbing.Next(200), nullptr);
    for (void* pCell : vCells)
        MemPoolDelete(*static_cast<ACE_Message_Block**>(pCell), m_nBlockPool);
    // No call to EnsureReceiving here, unlike the test above: the socket must resume by itself
    // once blocks are free. Reading "three" next also shows that "lost" was dropped and not
    // delivered late.
    SendFromPeer(p, "three");
    pmb = m_plumbing.Next();
    ASSERT_NE(pmb, nullptr);
    ACE_Message_Block* pBlock = SocketEventBlock(EventOf(pmb));
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(std::string(pBlock->rd_ptr(), pBlock->length()), "three");
    CDGUdpSocket::GiveRecvBlock(pBlock, m_nBlockPool);
    m_plumbing.Give(pmb);
    p->Release();
}

}  // namespace
