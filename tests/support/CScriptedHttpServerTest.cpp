/*
 * Drives the scripted server over real loopback connections with a raw client and compares what
 * arrives with what the route was told to send. A test scripts a route, sends a hand-written
 * request to the server's port, then checks the parsed response, the raw bytes or the request log.
 * Pattern bodies are regenerated with PatternBytes from the same seed and offset, so large
 * expected bodies need no stored copy. The last test uses no server and checks the property those
 * comparisons rest on: a slice equals the same part of the whole.
 */
#include "support/CScriptedHttpServer.h"

#include <atomic>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "support/BodyPattern.h"
#include "support/CRawHttpClient.h"
#include "support/TestTiming.h"

namespace qvtest {
namespace {

// gtest builds a new fixture for each test, so routes, log and counters start empty. The server's
// destructor stops it, also when an ASSERT has left the test early.
class ScriptedServerTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // is not listening.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // strExtra holds whole header lines, each with its own CRLF, because the CRLF appended after
    // it is the blank line that ends the head.
    std::string Get(const std::string& strPath, const std::string& strExtra = "") const {
        return "GET " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + strExtra + "\r\n";
    }

    CScriptedHttpServer m_server;
};

// One row of the table test. Since an empty header value means absence, a row cannot ask for a
// header that is present but empty.
struct SCase {
    const char* pszName;
    std::function<void(CScriptedHttpServer&)> fnSetup;
    std::string strRequest;
    int nStatus;
    std::string strBody;
    std::vector<std::pair<std::string, std::string>> vecHeaders;  // value "" = must be absent
};

// All rows share one server, and routes stay in place from row to row. Each row therefore scripts
// its path again just before its request, as with "/a", which a later row changes to ignore
// ranges.
TEST_F(ScriptedServerTest, RouteTableAnswersAsScripted) {
    const std::string strPattern = PatternBytes(11, 0, 10000);
    // 52428800 bytes. The row using it asks only for the last 100, so it expects "bytes
    // 52428700-52428799/52428800" without moving the rest.
    const uint64_t nBig = 50ull << 20;
    // The body has 11 bytes at offsets 0 to 10, so "bytes=6-" yields "world" as 6-10/11, and a
    // start of 20 lies past the end.
    auto Sized = [](CScriptedHttpServer& s) {
        s.SetRoute("/a", SHttpResponse::Ok(SHttpBody::Bytes("hello world")));
    };
    const SCase vecCases[] = {
        {"whole sized body",
         Sized,
         Get("/a"),
         200,
         "hello world",
         {{"Content-Length", "11"}, {"Accept-Ranges", "bytes"}, {"Content-Range", ""}}},
        {"open range",
         Sized,
         Get("/a", "Range: bytes=6-\r\n"),
         206,
         "world",
         {{"Content-Range", "bytes 6-10/11"}}},
        {"closed range",
         Sized,
         Get("/a", "Range: bytes=0-4\r\n"),
         206,
         "hello",
         {{"Content-Range", "bytes 0-4/11"}}},
        {"range past the end",
         Sized,
         Get("/a", "Range: bytes=20-\r\n"),
         416,
         "",
         {{"Content-Range", "bytes */11"}}},
        {"HEAD has no body",
         Sized,
         "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n",
         200,
         "",
         {{"Content-Length", "11"}}},
        {"query falls back to the path", Sized, Get("/a?x=1"), 200, "hello world", {}},
        {"range ignored",
         [](CScriptedHttpServer& s) {
             SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes("hello world"));
             r.m_eRange = ERangeMode::Ignore;
             s.SetRoute("/a", r);
         },
         Get("/a", "Range: bytes=6-\r\n"),
         200,
         "hello world",
         {{"Content-Range", ""}, {"Accept-Ranges", ""}}},
        {"chunked with extensions and split size lines",
         [](CScriptedHttpServer& s) {
             // The sizes do not divide the body evenly: two rounds of 4007 bytes and another 1000
             // make 9014, leaving 986 for a chunk that could hold 3000. This covers the short last
             // chunk as well as the cycling.
             SHttpResponse r =
                 SHttpResponse::Chunked(SHttpBody::Pattern(11, 10000), {1000, 3000, 7});
             r.m_strChunkExt = ";name=value";
             r.m_bSplitSizeLines = true;
             r.m_nSplitDelayMs = 2;
             r.m_strTrailer = "X-Trailer: 1\r\n";
             s.SetRoute("/c", r);
         },
         Get("/c"),
         200,
         strPattern,
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", ""}}},
        {"close-delimited",
         [](CScriptedHttpServer& s) {
             SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes("to the end"));
             r.m_eFraming = EBodyFraming::CloseDelimited;
             s.SetRoute("/d", r);
         },
         Get("/d"),
         200,
         "to the end",
         {{"Content-Length", ""}, {"Connection", "close"}}},
        {"redirect",
         [](CScriptedHttpServer& s) { s.SetRoute("/old", SHttpResponse::Redirect(302, "/new")); },
         Get("/old"),
         302,
         "moved\n",
         {{"Location", "/new"}}},
        {"307 to an absolute URL",
         [](CScriptedHttpServer& s) {
             // The absolute URL contains the port, which is known only once SetUp has started the
             // server. The redirect is checked as received and not followed.
             s.SetRoute("/tmp", SHttpResponse::Redirect(307, s.Url("/a")));
         },
         Get("/tmp"),
         307,
         "moved\n",
         {{"Location", m_server.Url("/a")}}},
        {"503 with Retry-After",
         [](CScriptedHttpServer& s) {
             s.SetRoute("/busy", SHttpResponse::Status(503, "busy", {"Retry-After: 3"}));
         },
         Get("/busy"),
         503,
         "busy",
         {{"Retry-After", "3"}}},
        {"method-specific route",
         [](CScriptedHttpServer& s) {
             // Both routes match a POST to this path, so the 201 shows that the method's own route
             // is taken first.
             s.SetRoute("/m", SHttpResponse::Status(200, "any"));
             s.SetRoute("POST", "/m", SHttpResponse::Status(201, "posted"));
         },
         "POST /m HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         201,
         "posted",
         {}},
        {"unknown path", [](CScriptedHttpServer&) {}, Get("/nothing"), 404, "no such route\n", {}},
        {"tail of a 50 MiB pattern",
         [&](CScriptedHttpServer& s) {
             s.SetRoute("/big", SHttpResponse::Ok(SHttpBody::Pattern(5, nBig)));
         },
         Get("/big", "Range: bytes=" + std::to_string(nBig - 100) + "-\r\n"),
         206,
         PatternBytes(5, nBig - 100, 100),
         {{"Content-Range", "bytes " + std::to_string(nBig - 100) + "-" + std::to_string(nBig - 1) +
                                "/" + std::to_string(nBig)}}},
    };
    for (const SCase& c : vecCases) {
        SCOPED_TRACE(c.pszName);
        c.fnSetup(m_server);
        SRawHttpResponse r = CRawHttpClient::Exchange(m_server.Port(), c.strRequest);
        EXPECT_TRUE(r.m_bComplete) << r.m_strError;
        EXPECT_EQ(r.m_nStatus, c.nStatus);
        EXPECT_EQ(r.m_strBody.size(), c.strBody.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of pattern
        // bytes; the size check above already reports a difference in length.
        EXPECT_TRUE(r.m_strBody == c.strBody);
        for (const auto& h : c.vecHeaders) {
            if (h.second.empty()) {
                // The leading CRLF and the colon tie the match to a whole header name at the start
                // of a line. The search is case-sensitive, so the table must spell names as the
                // server writes them.
                EXPECT_EQ(r.m_strHead.find("\r\n" + h.first + ":"), std::string::npos) << h.first;
            } else {
                EXPECT_EQ(r.Header(h.first), h.second) << h.first;
            }
        }
    }
}

TEST_F(ScriptedServerTest, HeadInPiecesAndOverlongHeadArriveWhole) {
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Bytes("body"));
    // Pieces of 7 bytes break the head inside names and values, so the client has to join several
    // reads before it can parse.
    r.m_nHeadPieceBytes = 7;
    r.m_nHeadPieceDelayMs = 3;
    m_server.SetRoute("/pieces", r);
    SHttpResponse rLong = SHttpResponse::Ok(SHttpBody::Bytes("body"));
    // More than kMaxHeadBytes (64 KiB), so this also shows that the limit does not apply to heads
    // the server sends.
    rLong.m_nOverlongHeadBytes = 100 * 1024;
    m_server.SetRoute("/long", rLong);

    SRawHttpResponse a = CRawHttpClient::Exchange(m_server.Port(), Get("/pieces"));
    EXPECT_TRUE(a.m_bComplete);
    EXPECT_EQ(a.m_strBody, "body");
    SRawHttpResponse b = CRawHttpClient::Exchange(m_server.Port(), Get("/long"));
    EXPECT_TRUE(b.m_bComplete);
    EXPECT_GT(b.m_strHead.size(), 100u * 1024);
    EXPECT_EQ(b.m_strBody, "body");
}

TEST_F(ScriptedServerTest, BadChunkSizeIsSentAsScripted) {
    SHttpResponse r = SHttpResponse::Chunked(SHttpBody::Bytes("0123456789"), {10});
    // Stands where the size line "a" (10 in hex) would be. "zz" has no hex digits, so the client
    // must fail at the first chunk.
    r.m_strBadSizeLine = "zz";
    m_server.SetRoute("/bad", r);
    CRawHttpClient c;
    ASSERT_TRUE(c.Connect(m_server.Port()));
    ASSERT_TRUE(c.Send(Get("/bad")));
    SRawHttpResponse resp = c.ReadResponse();
    EXPECT_FALSE(resp.m_bComplete);
    EXPECT_EQ(resp.m_strError, "bad chunk size");
}

TEST_F(ScriptedServerTest, DropsConnectionAfterScriptedBodyBytes) {
    for (EBodyFraming eFraming : {EBodyFraming::Sized, EBodyFraming::Chunked}) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(3, 100000));
        r.m_eFraming = eFraming;
        r.m_vecChunkSizes = {4096};
        // Falls inside the second 4096-byte chunk, so the chunked drop happens in the middle of a
        // chunk and not on its border.
        r.m_nDropAfterBodyBytes = 5000;
        m_server.SetRoute("/drop", r);
        CRawHttpClient c;
        ASSERT_TRUE(c.Connect(m_server.Port()));
        ASSERT_TRUE(c.Send(Get("/drop")));
        SRawHttpResponse resp = c.ReadResponse();
        EXPECT_FALSE(resp.m_bComplete);
        // Closed without a timeout tells a real drop from a server that merely stopped sending.
        EXPECT_TRUE(resp.m_bClosed);
        EXPECT_FALSE(resp.m_bTimedOut);
        if (eFraming == EBodyFraming::Sized) {
            EXPECT_TRUE(resp.m_strBody == PatternBytes(3, 0, 5000));
        }
    }
    // The chunked drop: 4096 payload bytes, then 904 of the next chunk, on the wire.
    SHttpResponse r = SHttpResponse::Chunked(SHttpBody::Pattern(3, 100000), {4096});
    r.m_nDropAfterBodyBytes = 5000;
    m_server.SetRoute("/drop", r);
    CRawHttpClient c;
    ASSERT_TRUE(c.Connect(m_server.Port()));
    ASSERT_TRUE(c.Send(Get("/drop")));
    // Starts as the opposite of what is expected, so the check below passes only if the read
    // really reports a close.
    bool bTimedOut = true;
    std::string strRaw = c.ReadUntilClose(5000, &bTimedOut);
    EXPECT_FALSE(bTimedOut);
    size_t nHeadEnd = strRaw.find("\r\n\r\n");
    ASSERT_NE(nHeadEnd, std::string::npos);
    // "1000" is 4096 in hex. The second size line still promises a full chunk although only 904
    // bytes follow, and the limit of 5000 counts payload alone, not size lines or CRLFs.
    EXPECT_TRUE(strRaw.substr(nHeadEnd + 4) == "1000\r\n" + PatternBytes(3, 0, 4096) +
                                                   "\r\n1000\r\n" + PatternBytes(3, 4096, 904));
}

TEST_F(ScriptedServerTest, SilentPeerTimesOutAndStopClosesIt) {
    SHttpResponse r;
    r.m_bSilent = true;
    m_server.SetRoute("/silent", r);
    CRawHttpClient c;
    ASSERT_TRUE(c.Connect(m_server.Port()));
    ASSERT_TRUE(c.Send(Get("/silent")));
    SRawHttpResponse resp = c.ReadResponse(300);
    EXPECT_TRUE(resp.m_bTimedOut);
    EXPECT_EQ(resp.m_nStatus, 0);
    // Proves that the request was received, so the timeout above came from the scripted silence
    // and not from a request still on its way.
    EXPECT_TRUE(m_server.WaitForRequests(1, 5000));

    // The connection is still open and unanswered here. Stop() must end it, which the client sees
    // as a close with no bytes at all.
    m_server.Stop();
    bool bTimedOut = true;
    EXPECT_EQ(c.ReadUntilClose(10000, &bTimedOut), "");
    EXPECT_FALSE(bTimedOut);
}

TEST_F(ScriptedServerTest, RequestLogHoldsExactBytesInOrder) {
    m_server.SetRoute("/one", SHttpResponse::Status(200, "1"));
    m_server.SetRoute("/two", SHttpResponse::Status(200, "2"));
    // The odd spacing must survive in the raw log, while Header() returns the value trimmed.
    const std::string strFirst =
        "GET /one HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\nX-Odd:  spaced \r\n\r\n";
    // An absolute target with a port that is not the server's: the authority is dropped, and
    // "/two?q=1" then falls back to the route "/two".
    const std::string strSecond =
        "POST http://127.0.0.1:1/two?q=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: "
        "5\r\n\r\nabcde";
    CRawHttpClient c;
    ASSERT_TRUE(c.Connect(m_server.Port()));
    // Both requests may arrive in one read, so the server has to keep the bytes after the first
    // request for the second and leave them out of the first log entry.
    ASSERT_TRUE(c.Send(strFirst + strSecond));  // pipelined on one connection
    EXPECT_EQ(c.ReadResponse().m_strBody, "1");
    EXPECT_EQ(c.ReadResponse().m_strBody, "2");

    std::vector<SLoggedRequest> vecLog = m_server.Requests();
    ASSERT_EQ(vecLog.size(), 2u);
    EXPECT_EQ(vecLog[0].m_strRaw, strFirst);
    EXPECT_EQ(vecLog[0].Header("x-odd"), "spaced");
    EXPECT_EQ(vecLog[1].m_strRaw, strSecond);
    EXPECT_EQ(vecLog[1].m_strMethod, "POST");
    EXPECT_EQ(vecLog[1].m_strTarget, "http://127.0.0.1:1/two?q=1");
    EXPECT_EQ(vecLog[1].m_strPath, "/two?q=1");
    EXPECT_EQ(vecLog[1].m_strBody, "abcde");
    EXPECT_EQ(vecLog[0].m_nConnection, vecLog[1].m_nConnection);
    EXPECT_EQ(vecLog[1].m_nOnConnection, 2u);
    EXPECT_EQ(m_server.ConnectionCount(), 1u);
}

TEST_F(ScriptedServerTest, RouteSequenceAnswersInTurnThenRepeatsTheLast) {
    // Hit 0 gets the 503, hit 1 the 200, and hit 2 is past the end and gets the last entry again.
    // The hit count keeps rising past the end of the list.
    m_server.SetRouteSequence("/retry", {SHttpResponse::Status(503, "later", {"Retry-After: 1"}),
                                         SHttpResponse::Status(200, "now")});
    int vecExpected[] = {503, 200, 200};
    for (int nStatus : vecExpected) {
        EXPECT_EQ(CRawHttpClient::Exchange(m_server.Port(), Get("/retry")).m_nStatus, nStatus);
    }
    EXPECT_EQ(m_server.HitCount("/retry"), 3u);
}

TEST_F(ScriptedServerTest, ThrottledAndDelayedBodiesArriveWhole) {
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(9, 60000));
    // 60000 bytes at this rate take about 0.15 s. Only completeness is checked, not duration, so a
    // slow machine does not fail the test.
    r.m_nBytesPerSecond = 400000;
    r.m_nWriteDelayMs = 1;
    r.m_nDelayBeforeHeadMs = 10;
    m_server.SetRoute("/slow", r);
    SRawHttpResponse resp = CRawHttpClient::Exchange(m_server.Port(), Get("/slow"), 20000);
    EXPECT_TRUE(resp.m_bComplete);
    EXPECT_TRUE(resp.m_strBody == PatternBytes(9, 0, 60000));
}

TEST_F(ScriptedServerTest, TrickledBodyComesWholeOnceLetGo) {
    // Shared with the route: the server's thread may still ask after a failed check.
    auto pGo = std::make_shared<std::atomic<bool>>(false);
    auto pAsked = std::make_shared<std::atomic<int>>(0);
    constexpr size_t kBody = 200000;
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(5, kBody));
    r.m_nBytesPerSecond = 10000000;
    // The client below reads until the connection closes, so the server has to close after the
    // body for that read to end.
    r.m_bClose = true;
    r.m_fnTrickleUntil = [pGo, pAsked] {
        ++*pAsked;
        return pGo->load();
    };
    m_server.SetRoute("/held", r);
    CRawHttpClient c;
    ASSERT_TRUE(c.Connect(m_server.Port()));
    ASSERT_TRUE(c.Send(Get("/held")));
    // The predicate is asked before every write, so a third call means the body has begun and is
    // still held back, with about 2 KiB sent.
    ASSERT_TRUE(WaitUntil([&] { return pAsked->load() >= 3; }));
    bool bTimedOut = false;
    // Takes what has arrived so far. The timeout is the wanted result, as it shows the connection
    // still open in mid-body.
    std::string strRaw = c.ReadUntilClose(1, &bTimedOut);
    EXPECT_TRUE(bTimedOut);
    EXPECT_LT(strRaw.size(), kBody);  // a trickle, not the body
    *pGo = true;
    // Appended to the first part, so the final comparison also catches bytes lost or repeated when
    // the trickle gives way to full speed.
    strRaw += c.ReadUntilClose(20000, &bTimedOut);
    EXPECT_FALSE(bTimedOut);
    const size_t nHeadEnd = strRaw.find("\r\n\r\n");
    ASSERT_NE(nHeadEnd, std::string::npos);
    EXPECT_TRUE(strRaw.substr(nHeadEnd + 4) == PatternBytes(5, 0, kBody));
}

TEST(BodyPatternTest, SlicesAgreeWithTheWhole) {
    const std::string strWhole = PatternBytes(42, 0, 1000);
    // Offsets at the start, on both sides of 8, in the middle and 7 bytes before the end, to catch
    // a generator whose output depends on where a read begins.
    for (uint64_t nOff : {0u, 1u, 7u, 8u, 9u, 500u, 993u}) {
        EXPECT_EQ(PatternBytes(42, nOff, 1000 - nOff), strWhole.substr(nOff)) << nOff;
    }
    // Without this, a generator that ignored its seed would pass the slice checks.
    EXPECT_NE(PatternBytes(43, 0, 1000), strWhole);
}

}  // namespace
}  // namespace qvtest
