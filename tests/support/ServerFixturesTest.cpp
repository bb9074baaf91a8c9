/*
 * Tries the nginx and tinyproxy fixtures with raw HTTP exchanges. Each test skips when its program
 * is not installed, but fails when the program is there and does not start. The nginx tests write
 * a file from PatternBytes and make the expected body with the same function; the tinyproxy test
 * puts the proxy in front of a scripted origin, whose request log shows what was let through.
 */
#include <cerrno>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "support/BodyPattern.h"
#include "support/CNginxFixture.h"
#include "support/CRawHttpClient.h"
#include "support/CScriptedHttpServer.h"
#include "support/CTinyproxyFixture.h"
#include "support/TempDir.h"

namespace qvtest {
namespace {

TEST(NginxFixtureTest, ServesByteRangesOfAFileAndIsReapedOnStop) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    const size_t nSize = 1 << 20;
    {
        // The inner block closes the stream, so the whole file is on disk before nginx is asked
        // for it.
        std::ofstream out(root / "song.bin", std::ios::binary);
        out << PatternBytes(7, 0, nSize);
    }
    CNginxFixture nginx;
    EFixtureStart e = nginx.Start(root.path());
    if (e == EFixtureStart::NotInstalled) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(e, EFixtureStart::Started) << nginx.Error();

    // Both ends of a range are included: 1000-2999 is 2000 bytes, and the total after the slash is
    // nSize, 1 << 20 = 1048576.
    SRawHttpResponse r = CRawHttpClient::Exchange(
        nginx.Port(),
        "GET /song.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-2999\r\n\r\n");
    EXPECT_EQ(r.m_nStatus, 206) << r.m_strHead;
    EXPECT_EQ(r.Header("Content-Range"), "bytes 1000-2999/1048576");
    // Compared inside EXPECT_TRUE, so a failure does not print both binary bodies.
    EXPECT_TRUE(r.m_strBody == PatternBytes(7, 1000, 2000));

    SRawHttpResponse whole = CRawHttpClient::Exchange(
        nginx.Port(), "GET /song.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 20000);
    EXPECT_EQ(whole.m_nStatus, 200);
    EXPECT_EQ(whole.m_strBody.size(), nSize);

    // Signal 0 only asks whether the process exists. A child that has ended but was not waited for
    // still exists, so ESRCH shows that Stop() also reaped it. The id is fetched beforehand to be
    // at hand after Stop().
    pid_t nPid = nginx.Pid();
    nginx.Stop();
    EXPECT_EQ(::kill(nPid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(NginxFixtureTest, LimitRateConfigurationStillServesTheFile) {
    TempDir root;
    ASSERT_TRUE(root.ok());
    {
        std::ofstream out(root / "a.bin", std::ios::binary);
        out << PatternBytes(8, 0, 64 * 1024);
    }
    CNginxFixture nginx;
    // The second argument is 4 MiB, far above the 64 KiB file. Only the status and the body are
    // checked, not the time taken.
    EFixtureStart e = nginx.Start(root.path(), 4 * 1024 * 1024);
    if (e == EFixtureStart::NotInstalled) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(e, EFixtureStart::Started) << nginx.Error();
    SRawHttpResponse r =
        CRawHttpClient::Exchange(nginx.Port(), "GET /a.bin HTTP/1.0\r\n\r\n", 20000);
    EXPECT_EQ(r.m_nStatus, 200);
    EXPECT_TRUE(r.m_strBody == PatternBytes(8, 0, 64 * 1024));
}

TEST(TinyproxyFixtureTest, ForwardsOnlyWithTheRightCredentials) {
    CScriptedHttpServer origin;
    ASSERT_TRUE(origin.Start());
    origin.SetRoute("/song", SHttpResponse::Ok(SHttpBody::Bytes("via proxy")));

    CTinyproxyFixture proxy;
    EFixtureStart e = proxy.Start();
    if (e == EFixtureStart::NotInstalled) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_EQ(e, EFixtureStart::Started) << proxy.Error();

    // A request to a proxy carries the absolute URL in its first line, not just the path.
    const std::string strUrl = origin.Url("/song");
    const std::string strHost = "127.0.0.1:" + std::to_string(origin.Port());
    // strAuth is either empty or a whole header line with its own CRLF, since it is pasted between
    // two others.
    auto Through = [&](const std::string& strAuth) {
        std::string strReq = "GET " + strUrl + " HTTP/1.1\r\nHost: " + strHost + "\r\n" + strAuth +
                             "Connection: close\r\n\r\n";
        return CRawHttpClient::Exchange(proxy.Port(), strReq, 10000);
    };
    SRawHttpResponse rNone = Through("");
    EXPECT_EQ(rNone.m_nStatus, 407) << rNone.m_strHead;
    EXPECT_NE(rNone.Header("Proxy-Authenticate").find("Basic"), std::string::npos);
    SRawHttpResponse rWrong =
        Through("Proxy-Authorization: Basic " + Base64("quaverly:wrong") + "\r\n");
    // tinyproxy 1.11 answers a wrong password with 401, not 407; either way nothing is forwarded.
    EXPECT_TRUE(rWrong.m_nStatus == 407 || rWrong.m_nStatus == 401) << rWrong.m_strHead;
    // Has to come before the request with the right credentials, which does reach the origin.
    EXPECT_TRUE(origin.Requests().empty());

    SRawHttpResponse rRight =
        Through("Proxy-Authorization: " + proxy.AuthorizationValue() + "\r\n");
    EXPECT_EQ(rRight.m_nStatus, 200) << rRight.m_strHead << proxy.Log();
    EXPECT_EQ(rRight.m_strBody, "via proxy");
    std::vector<SLoggedRequest> vecLog = origin.Requests();
    // An ASSERT, because the next line reads the first entry. Exactly one request also shows that
    // neither refused one arrived late.
    ASSERT_EQ(vecLog.size(), 1u);
    // The origin sees the path alone: the proxy has taken the absolute URL apart.
    EXPECT_EQ(vecLog[0].m_strPath, "/song");
}

}  // namespace
}  // namespace qvtest
