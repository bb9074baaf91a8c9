// HTTP downloads through SOCKS4 and SOCKS5 proxies, end to end through
// libfetchery.so: a scripted peer that checks the handshake bytes and answers
// oddly, and the stock microsocks and Dante servers.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetchery/DownloadTaskFixture.h"
#include "support/BodyPattern.h"
#include "support/CScriptedSocksPeer.h"
#include "support/CSocksServerFixture.h"

namespace {

using namespace std::chrono_literals;
using qvtest::FileExists;
using qvtest::HexBytes;
using qvtest::ReadFile;
using qvtest::SHttpBody;
using qvtest::SHttpResponse;
using qvtest::SSocksScript;
using SocksDownload = qvtest::DownloadTaskFixture;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

std::string Port(uint16_t n) {
    return B({n >> 8, n & 0xFF});
}

TEST_F(SocksDownload, ScriptedSocks5PeerGetsExactBytesAndAnyReplyLengthIsRead) {
    const uint64_t nSize = 300000;
    struct Case {
        const char* szName;
        uint8_t ucAddressType;
        size_t nSplitAt;
    };
    // A reply shorter (one-letter domain) or longer (IPv6) than the IPv4 form must not eat
    // the server's head or leave bytes of its own before it.
    const Case cases[] = {{"IPv4 reply split 4 + 6", 1, 4},
                          {"one-letter domain reply split", 3, 4},
                          {"IPv6 reply split", 4, 5}};
    int n = 0;
    for (const Case& c : cases) {
        SSocksScript script;
        script.m_ucMethod = 0x02;
        script.m_ucAddressType = c.ucAddressType;
        script.m_nSplitAt = c.nSplitAt;
        script.m_nUpstreamPort = server.Port();
        qvtest::CScriptedSocksPeer peer;
        ASSERT_TRUE(peer.Start(script));
        // A URL that was downloaded once is not fetched again: one per case.
        strFileName = "s" + std::to_string(++n) + ".mp3";
        server.SetRoute("/" + strFileName, SHttpResponse::Ok(SHttpBody::Pattern(41, nSize)));
        stProxyProfile_t proxy = qvtest::LoopbackProxy(9, peer.Port(), "quaverly", "proxy-pass");
        const std::string strUrl =
            "http://localhost:" + std::to_string(server.Port()) + "/" + strFileName;
        ASSERT_EQ(Download(strUrl, 1, 3, 5, 60s, &proxy), 304) << c.szName;
        EXPECT_TRUE(ReadFile(Target()) == qvtest::PatternBytes(41, 0, nSize)) << c.szName;
        auto sessions = peer.Sessions();
        ASSERT_GE(sessions.size(), 1u) << c.szName;
        const std::vector<std::string> want = {
            B({5, 2, 0, 2}),
            B({1, 8}) + "quaverly" + B({10}) + "proxy-pass",
            B({5, 1, 0, 3, 9}) + "localhost" + Port(server.Port()),
        };
        ASSERT_EQ(sessions[0].size(), want.size()) << c.szName;
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(HexBytes(sessions[0][i]), HexBytes(want[i])) << c.szName << " message " << i;
    }
    EXPECT_EQ(ReadFile(dir / "engine.log").find("proxy-pass"), std::string::npos);
}

TEST_F(SocksDownload, ScriptedSocks4PeerGetsTheResolvedAddress) {
    const uint64_t nSize = 200000;
    server.SetRoute("/f.mp3", SHttpResponse::Ok(SHttpBody::Pattern(42, nSize)));
    SSocksScript script;
    script.m_nVersion = 4;
    script.m_ucReplyCode = 0x5A;
    script.m_nUpstreamPort = server.Port();
    qvtest::CScriptedSocksPeer peer;
    ASSERT_TRUE(peer.Start(script));
    stProxyProfile_t proxy = qvtest::LoopbackProxy(8, peer.Port());
    const std::string strUrl = "http://localhost:" + std::to_string(server.Port()) + "/f.mp3";
    ASSERT_EQ(Download(strUrl, 2, 3, 5, 60s, &proxy), 304);
    EXPECT_TRUE(ReadFile(Target()) == qvtest::PatternBytes(42, 0, nSize));
    auto sessions = peer.Sessions();
    ASSERT_GE(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].size(), 1u);
    EXPECT_EQ(HexBytes(sessions[0][0]), HexBytes(B({4, 1}) + Port(server.Port()) + B({127, 0, 0, 1, 0})));
}

TEST_F(SocksDownload, RefusalsEndTheConnectionAsAnUnexpectedReply) {
    struct Case {
        const char* szName;
        int nVersion;
        uint8_t ucMethod;
        uint8_t ucReply;
        bool bAuth;
        const char* szLogText;
    };
    const Case cases[] = {
        {"SOCKS4 0x5B", 4, 0, 0x5B, false, "recv Error response at STATE_SOCKS4_AUTH"},
        {"SOCKS5 0xFF", 5, 0xFF, 0, false, "recv Error response at step SOCKS5_NON_AUTH_ATTEMPT_STEP"},
        {"SOCKS5 0xFF with credentials offered", 5, 0xFF, 0, true,
         "recv Error response at step SOCKS5_AUTH_ATTEMPT_STEP"},
        {"SOCKS5 CONNECT refused", 5, 0, 0x05, false,
         "recv Error response at step SOCKS5_DEST_DOMAIN_INFO"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SSocksScript script;
        script.m_nVersion = c.nVersion;
        script.m_ucMethod = c.ucMethod;
        script.m_ucReplyCode = c.ucReply;
        script.m_nUpstreamPort = server.Port();
        qvtest::CScriptedSocksPeer peer;
        ASSERT_TRUE(peer.Start(script));
        strFileName = "r" + std::to_string(++n) + ".mp3";
        server.SetRoute("/" + strFileName, SHttpResponse::Ok(SHttpBody::Pattern(43, 1000)));
        stProxyProfile_t proxy = c.bAuth ? qvtest::LoopbackProxy(c.nVersion == 4 ? 8 : 9,
                                                                 peer.Port(), "u", "p")
                                         : qvtest::LoopbackProxy(c.nVersion == 4 ? 8 : 9, peer.Port());
        int32_t nStop = Download(server.Url("/" + strFileName), 1, 2, 5, 60s, &proxy);
        EXPECT_NE(nStop, 304) << c.szName;
        EXPECT_NE(nStop, -999) << c.szName;
        EXPECT_FALSE(FileExists(Target())) << c.szName;
        EXPECT_EQ(server.HitCount("/" + strFileName), 0u) << c.szName;
        EXPECT_TRUE(qvtest::WaitForLogText(dir / "engine.log", c.szLogText)) << c.szName;
        EXPECT_TRUE(qvtest::WaitForLogText(dir / "engine.log", "Unexpected rtncode 611"))
            << c.szName;
    }
}

TEST_F(SocksDownload, MicrosocksWithUserAndPassword) {
    qvtest::CSocksServerFixture socks;
    auto r = socks.StartMicrosocks("quaverly", "proxy-pass");
    if (r == qvtest::EFixtureStart::NotInstalled) GTEST_SKIP() << socks.Error();
    ASSERT_EQ(r, qvtest::EFixtureStart::Started) << socks.Error();
    const uint64_t nSize = 2 * 1024 * 1024 + 777;
    server.SetRoute("/m.mp3", SHttpResponse::Ok(SHttpBody::Pattern(44, nSize)));
    stProxyProfile_t proxy = qvtest::LoopbackProxy(9, socks.Port(), "quaverly", "proxy-pass");
    ASSERT_EQ(Download(server.Url("/m.mp3"), 3, 3, 5, 60s, &proxy), 304);
    EXPECT_TRUE(ReadFile(Target()) == qvtest::PatternBytes(44, 0, nSize));

    strFileName = "m2.mp3";
    server.SetRoute("/m2.mp3", SHttpResponse::Ok(SHttpBody::Pattern(44, nSize)));
    proxy = qvtest::LoopbackProxy(9, socks.Port(), "quaverly", "wrong");
    int32_t nStop = Download(server.Url("/m2.mp3"), 2, 1, 5, 60s, &proxy);
    EXPECT_NE(nStop, 304);
    EXPECT_NE(nStop, -999);
    EXPECT_FALSE(FileExists(Target()));
}

TEST_F(SocksDownload, DanteAsSocks4AndSocks5Proxy) {
    qvtest::CSocksServerFixture socks;
    auto r = socks.StartDante();
    if (r == qvtest::EFixtureStart::NotInstalled) GTEST_SKIP() << socks.Error();
    ASSERT_EQ(r, qvtest::EFixtureStart::Started) << socks.Error();
    const uint64_t nSize = 1024 * 1024 + 3;
    int n = 0;
    for (int32_t nType : {8, 9}) {
        strFileName = "d" + std::to_string(++n) + ".mp3";
        server.SetRoute("/" + strFileName, SHttpResponse::Ok(SHttpBody::Pattern(45, nSize)));
        stProxyProfile_t proxy = qvtest::LoopbackProxy(nType, socks.Port());
        ASSERT_EQ(Download(server.Url("/" + strFileName), 3, 3, 5, 60s, &proxy), 304)
            << nType << "\n" << socks.Log();
        EXPECT_TRUE(ReadFile(Target()) == qvtest::PatternBytes(45, 0, nSize)) << nType;
    }
}

}  // namespace
