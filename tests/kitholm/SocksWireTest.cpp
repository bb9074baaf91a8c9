// The SOCKS client handshake fed reply bytes directly: the requests it writes, how it reads each
// reply by its own length, and which replies it refuses.

#include "connection/SocksWire.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ace/Message_Block.h>
#include <gtest/gtest.h>

namespace {

using kitholm::CSocksHandshake;

std::string Sent(const CSocksHandshake& hs) {
    return std::string(hs.SendBlock()->rd_ptr(), hs.SendBlock()->length());
}

// Delivers a reply that arrives from the network in the given pieces: each
// read asks for what the handshake still misses and gets at most what has
// arrived. Returns the verdict after the last read.
CSocksHandshake::EVerdict Feed(CSocksHandshake& hs, const std::vector<std::string>& pieces) {
    size_t nWant = hs.BeginReply();
    CSocksHandshake::EVerdict e = CSocksHandshake::READ_MORE;
    for (const std::string& strPiece : pieces) {
        size_t nOff = 0;
        while (nOff < strPiece.size()) {
            size_t n = std::min(nWant, strPiece.size() - nOff);
            EXPECT_GT(n, 0u);
            if (n == 0) return e;
            hs.RecvBlock()->copy(strPiece.data() + nOff, n);
            nOff += n;
            e = hs.OnReplyBytes(n);
            if (e != CSocksHandshake::READ_MORE) {
                EXPECT_EQ(nOff, strPiece.size()) << "bytes left after the answer";
                return e;
            }
            nWant = hs.ReplyBytesLeft();
        }
    }
    return e;
}

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

TEST(SocksWire, Socks4RequestCarriesPortAndAddressAndJudgesByte1) {
    CSocksHandshake hs;
    ASSERT_TRUE(hs.Create());
    ASSERT_EQ(hs.BeginSocks4("10.0.0.5", 8080), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Sent(hs), B({4, 1, 0x1F, 0x90, 10, 0, 0, 5, 0}));
    EXPECT_EQ(hs.BeginReply(), 8u);
    EXPECT_EQ(Feed(hs, {B({0, 0x5A, 0, 0}), B({0, 0, 0, 0})}), CSocksHandshake::SUCCEEDED);

    // A refusal is judged on its first two bytes: the peer may close right after.
    ASSERT_EQ(hs.BeginSocks4("10.0.0.5", 80), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Feed(hs, {B({0, 0x5B})}), CSocksHandshake::REFUSED);
    EXPECT_STREQ(kitholm::SocksRefusalText(hs.Step()), "recv Error response at STATE_SOCKS4_AUTH");

    // Never a lookup on the caller's thread: a name comes resolved with the
    // proxy's connect, and digits that are no address are refused.
    EXPECT_EQ(hs.BeginSocks4("localhost", 21), CSocksHandshake::NO_TARGET);
    EXPECT_EQ(hs.BeginSocks4("10.0.25", 21), CSocksHandshake::NO_TARGET);
}

TEST(SocksWire, Socks5WithCredentialsWalksGreetingAuthAndConnect) {
    CSocksHandshake hs;
    ASSERT_TRUE(hs.Create());
    ASSERT_EQ(hs.BeginSocks5("music.example", 8021, true, "user", "pw"),
              CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Sent(hs), B({5, 2, 0, 2}));
    EXPECT_EQ(hs.Step(), CSocksHandshake::SOCKS5_AUTH_ATTEMPT_STEP);
    ASSERT_EQ(Feed(hs, {B({5, 2})}), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Sent(hs), B({1, 4}) + "user" + B({2}) + "pw");
    EXPECT_EQ(hs.RequestForLog().find("pw"), std::string::npos);
    ASSERT_EQ(Feed(hs, {B({1, 0})}), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Sent(hs), B({5, 1, 0, 3, 13}) + "music.example" + B({0x1F, 0x55}));
    EXPECT_EQ(hs.Step(), CSocksHandshake::SOCKS5_DEST_DOMAIN_INFO);
    // The CONNECT answer in two reads of 4 and 6 bytes.
    EXPECT_EQ(Feed(hs, {B({5, 0, 0, 1}), B({127, 0, 0, 1, 0, 80})}), CSocksHandshake::SUCCEEDED);

    // Method 0 goes straight to CONNECT; an empty password keeps its length byte.
    ASSERT_EQ(hs.BeginSocks5("1.2.3.4", 80, true, "u", ""), CSocksHandshake::SEND_REQUEST);
    ASSERT_EQ(Feed(hs, {B({5, 0})}), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Sent(hs), B({5, 1, 0, 1, 1, 2, 3, 4, 0, 80}));
    uint8_t auc[8];
    ASSERT_EQ(kitholm::BuildSocks5Auth(auc, sizeof(auc), "u", ""), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(auc), 4), B({1, 1, 'u', 0}));
}

TEST(SocksWire, Socks5ConnectReplyIsReadByItsOwnLength) {
    struct Case {
        const char* szName;
        std::vector<std::string> pieces;
        size_t nWhole;
    };
    const std::string strName1 = B({5, 0, 0, 3, 1}) + "p" + B({0, 80});
    const std::string strV6 = B({5, 0, 0, 4}) + std::string(16, '\x01') + B({0, 80});
    const Case cases[] = {
        {"IPv4 at once", {B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80})}, 10},
        {"one-letter domain, shorter than an IPv4 answer", {strName1.substr(0, 5), strName1.substr(5)}, 8},
        {"IPv6, longer than an IPv4 answer", {strV6.substr(0, 5), strV6.substr(5, 9), strV6.substr(14)}, 22},
    };
    for (const Case& c : cases) {
        CSocksHandshake hs;
        ASSERT_TRUE(hs.Create());
        ASSERT_EQ(hs.BeginSocks5("h", 80, false, "", ""), CSocksHandshake::SEND_REQUEST);
        EXPECT_EQ(Sent(hs), B({5, 1, 0}));
        ASSERT_EQ(Feed(hs, {B({5, 0})}), CSocksHandshake::SEND_REQUEST) << c.szName;
        EXPECT_EQ(hs.BeginReply(), 5u) << c.szName;
        EXPECT_EQ(Feed(hs, c.pieces), CSocksHandshake::SUCCEEDED) << c.szName;
        // Nothing beyond the answer was asked for: the target's bytes stay in the socket.
        EXPECT_EQ(hs.RecvBlock()->length(), c.nWhole) << c.szName;
    }
}

TEST(SocksWire, RefusalsAndBadAnswersAtEveryStep) {
    struct Case {
        const char* szName;
        bool bAuth;
        std::vector<std::string> replies;  // one per step, the last one judged
        CSocksHandshake::EVerdict eLast;
        const char* szText;
    };
    const Case cases[] = {
        {"no acceptable method", false, {B({5, 0xFF})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_NON_AUTH_ATTEMPT_STEP"},
        {"method 2 not offered", false, {B({5, 2})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_NON_AUTH_ATTEMPT_STEP"},
        {"refused with auth offered", true, {B({5, 0xFF})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_AUTH_ATTEMPT_STEP"},
        {"version 4 answer", true, {B({4, 0})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_AUTH_ATTEMPT_STEP"},
        {"bad password", true, {B({5, 2}), B({1, 1})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_AUTH_VERIFICATION_STEP"},
        {"connect refused, bare", false, {B({5, 0}), B({5, 5})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_DEST_DOMAIN_INFO"},
        {"unknown address type", false, {B({5, 0}), B({5, 0, 0, 9, 0})}, CSocksHandshake::REFUSED,
         "recv Error response at step SOCKS5_DEST_DOMAIN_INFO"},
    };
    for (const Case& c : cases) {
        CSocksHandshake hs;
        ASSERT_TRUE(hs.Create());
        ASSERT_EQ(hs.BeginSocks5("h", 80, c.bAuth, "u", "p"), CSocksHandshake::SEND_REQUEST);
        CSocksHandshake::EVerdict e = CSocksHandshake::READ_MORE;
        int nStep = hs.Step();
        for (const std::string& r : c.replies) {
            nStep = hs.Step();
            e = Feed(hs, {r});
        }
        EXPECT_EQ(e, c.eLast) << c.szName;
        EXPECT_STREQ(kitholm::SocksRefusalText(nStep), c.szText) << c.szName;
    }
    // A CONNECT target that is neither a name nor a dotted address.
    CSocksHandshake hs;
    ASSERT_TRUE(hs.Create());
    ASSERT_EQ(hs.BeginSocks5("1.2.3", 80, false, "", ""), CSocksHandshake::SEND_REQUEST);
    EXPECT_EQ(Feed(hs, {B({5, 0})}), CSocksHandshake::NO_TARGET);
    // Without buffers nothing is sent.
    CSocksHandshake none;
    EXPECT_EQ(none.BeginSocks5("h", 80, false, "", ""), CSocksHandshake::NO_BUFFER);
}

}  // namespace
