// Siftery's page fetch and URL health check end to end, in process: a
// health-check task of the running engine fetches from loopback servers
// (the scripted server, tinyproxy, microsocks), and the answers come back
// as event 118 or, for page fetches, to a receiver of the test.

#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CSGTaskManager.h"
#include "connection/CTcpConnector.h"
#include "CSifteryProvider.h"
#include "ChechHealthParam.h"
#include "httpconngroup/CSGHttpLogicConnGroup.h"
#include "support/BodyPattern.h"
#include "asynch/CAsynchResolver.h"
#include "support/CLoopbackDnsServer.h"
#include "support/CScriptedHttpServer.h"
#include "support/CSocksServerFixture.h"
#include "support/CTinyproxyFixture.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

using namespace qvtest;
using namespace siftery;
using namespace std::chrono_literals;

// Fetches pages through a running engine from servers on the loopback and compares what went over
// the wire with what came back. StartTask has to come first, because it stores the handle that the
// other helpers use. CheckHealth then reads its result from the event queue, while Fetch has the
// whole page delivered to CReceiver, where Next picks it up. PageReady is called on the engine's
// side and Next on the test's thread, so the pages pass through a queue guarded by a mutex.
// Several tests also read the log back to see that secrets do not appear in it.
std::string ReadText(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects answered page requests on the process thread.
class CReceiver : public ISGPageReceiver {
public:
    // Takes over the request that Fetch allocated: the queue holds it in a unique_ptr, and whoever
    // calls Next owns it afterwards.
    void PageReady(stChechHealthParam_t* pRequest) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pages.emplace_back(pRequest);
        m_cv.notify_all();
    }
    std::unique_ptr<stChechHealthParam_t> Next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is checked before waiting, so a page that arrived earlier is returned at
        // once. Null means that the time ran out, so callers have to test for it.
        if (!m_cv.wait_for(lock, kLoadedBound, [this] { return !m_pages.empty(); })) return nullptr;
        std::unique_ptr<stChechHealthParam_t> p = std::move(m_pages.front());
        m_pages.pop_front();
        return p;
    }
    // Counts only pages that Next has not taken yet.
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pages.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<stChechHealthParam_t>> m_pages;
};

struct SifteryFetch : ::testing::Test {
    TempDir dir;
    std::string logPath;
    CSifteryProvider* pProvider = nullptr;
    CScriptedHttpServer server;
    // Requests carry a raw pointer to this member, so the service has to be stopped before the
    // fixture is destroyed. TearDown does that.
    CReceiver receiver;
    int32_t nTask = 0;
    uint32_t uiSeq = 0;
    const uint32_t uiGUI = 77;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(server.Start());
        logPath = dir / "siftery.log";
        // The cookie store of this run: one cookie for the loopback host.
        std::filesystem::create_directories(dir / "cfg");
        // One line in the Netscape cookie format, its fields separated by tabs; the last two are
        // name and value. The temporary stream closes at the end of the statement, so the file is
        // complete before the service starts.
        std::ofstream(dir / "cfg/cookies.txt")
            << "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tcookie-secret-42\n";
        ::setenv("QUAVERLY_HOME", dir.path().c_str(), 1);
        stSifteryProviderCfg_t cfg{};
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", logPath.c_str());
        cfg.LogLevel = 7;
        pProvider = CSifteryProvider::Instance();
        ASSERT_NE(pProvider, nullptr);
        ASSERT_EQ(pProvider->init(&cfg), 0);
        ASSERT_EQ(pProvider->start(), 0);
    }
    void TearDown() override {
        // The shut-down test has already called stop and cleanup itself, so both may run a second
        // time here.
        pProvider->stop();
        pProvider->cleanup();
        ::unsetenv("QUAVERLY_HOME");
        server.Stop();
    }

    // The log writer is asynchronous: waits until the text shows in the file.
    std::string WaitForText(const std::string& strText) {
        std::string strLog;
        // The result of the wait is not used: the last text read is returned either way, and the
        // caller's own search decides.
        WaitUntil([&] {
            strLog = ReadText(logPath);
            return strLog.find(strText) != std::string::npos;
        });
        return strLog;
    }

    stEventOutput_t NextEvent() {
        stEventOutput_t out{};
        const auto until = std::chrono::steady_clock::now() + kLoadedBound;
        // Fetches at least once. If the time runs out, the returned record still carries
        // GUIFETCH_OUTPUTQUEUE_FAIL, which callers use to recognise that nothing came.
        do {
            pProvider->GuiResponse(&out, 0);
            if (out.nReturnCode != GUIFETCH_OUTPUTQUEUE_FAIL) break;
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < until);
        return out;
    }
    // The next event of `uiCode`; heartbeats and others are passed over.
    stEventOutput_t WaitEvent(uint32_t uiCode) {
        // Events of other kinds are lost to later calls. The time bound applies to each event and
        // starts again after one that is passed over.
        for (;;) {
            stEventOutput_t out = NextEvent();
            if (out.EventType == uiCode || out.nReturnCode == GUIFETCH_OUTPUTQUEUE_FAIL) return out;
        }
    }

    // A running health-check task with this profile.
    void StartTask(int32_t nRetries = 3, uint32_t uiTimeOut = 90,
                   const stProxyProfile_t* pProxy = nullptr) {
        stTaskInfo_t info{};
        info.stTaskBasicProfile.uiGUITaskID = uiGUI;
        std::snprintf(info.stTaskBasicProfile.sParserGlobalName, 64, "checkhealth");
        std::snprintf(info.stTaskBasicProfile.sParserFileName, 64, "checkhealth.psr");
        info.stTaskBasicProfile.eTaskType = SG_TASKTYPE_CHECKHEALTH;
        info.stTaskBasicProfile.uiConnTimeOut = uiTimeOut;
        info.stDirectSubtaskProfile.nMaxConnPerGroup = 20;
        info.stDirectSubtaskProfile.nRetryTimes = nRetries;
        if (pProxy != nullptr) info.stProxyProfile = *pProxy;
        // The true asks for create and start in one step, which gives the single answer awaited
        // below.
        ASSERT_EQ(pProvider->GuiNewTask(&info, true), 0);
        stEventOutput_t out = WaitEvent(ET_CREATE_AND_START_RSP);
        // A failed ASSERT only leaves this helper, not the test. That is why callers wrap
        // StartTask in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(out.nReturnCode, 0);
        // Replaces the handle of an earlier task, so a test may start a second one and go on with
        // the same helpers.
        nTask = out.nTaskID;
        uiSeq = out.uiTaskSeq;
    }

    // Sends one check and waits for its answer. The caller's value has to come back unchanged,
    // which ties the answer to this request.
    int32_t CheckHealth(const std::string& strURL, uint32_t uiUser = 5) {
        uint8_t code[20] = {1, 2, 3};
        EXPECT_EQ(pProvider->GuiURLCheckHealth(nTask, uiSeq, uiGUI, code, strURL.c_str(), uiUser), 0);
        stEventOutput_t out = WaitEvent(ET_CHECK_HEALTH_RSP);
        EXPECT_EQ(out.stNodeEventInfo.UserValue, uiUser) << strURL;
        return out.nReturnCode;
    }

    // Asks for a whole page; the answer comes to the receiver.
    void Fetch(const std::string& strURL) {
        // Allocated with a plain new because the request travels through the engine and comes back
        // to PageReady, which takes ownership.
        auto* pRequest = new stChechHealthParam_t();
        pRequest->SetURL(strURL.c_str());
        pRequest->szHostName[0] = pRequest->szFailInfo[0] = '\0';
        // Makes the answer go to the receiver instead of the event queue.
        pRequest->pReceiver = &receiver;
        ASSERT_EQ(pProvider->GetTaskManager()->SendGetPageToEngine(nTask, uiSeq, uiGUI, pRequest, true), 0);
    }
    // The task's progress as the program reads it (zeros once the service is gone).
    stTaskProgressInfo_t Progress() {
        stTaskProgressInfo_t p{};
        pProvider->GuiGetTaskProgressInfo(nTask, uiSeq, uiGUI, &p);
        return p;
    }
    static std::string Body(const stChechHealthParam_t& r) {
        // An absent and an empty buffer both give an empty text. The length check also keeps the
        // subtraction below from going under zero.
        if (r.pPageBody == nullptr || r.pPageBody->length() == 0) return std::string();
        // The body ends with one NUL of its own.
        return std::string(r.pPageBody->rd_ptr(), r.pPageBody->length() - 1);
    }
};

// A page of a given type and size. The engine asks for a range in its requests; Ignore keeps that
// from changing the answer.
SHttpResponse Typed(const std::string& strType, size_t nLength) {
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(3, nLength));
    r.m_vecHeaders.push_back("Content-Type: " + strType);
    r.m_eRange = ERangeMode::Ignore;
    return r;
}

TEST_F(SifteryFetch, HealthChecksAnswerByExtensionAndContentType) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    server.SetRoute("/song-big", Typed("audio/mpeg", 2000000));
    server.SetRoute("/song-mid", Typed("audio/mpeg", 500000));
    server.SetRoute("/song-small", Typed("audio/mpeg", 1000));
    server.SetRoute("/dir/page.asp", Typed("text/html", 500));
    server.SetRoute("/track.mp3", Typed("text/html", 300000));
    server.SetRoute("/notes", Typed("text/html", 300000));
    const struct {
        std::string strURL;
        int32_t nResult;
    } cases[] = {
        {server.Url("/song-big"), 0},
        {server.Url("/song-mid"), SG_PAGE_DEGRADED},
        {server.Url("/song-small"), SG_PAGE_REFUSED},
        {server.Url("/dir/page.asp?x=1"), SG_PAGE_REFUSED},
        {server.Url("/track.mp3"), 0},  // large enough for its extension
        {server.Url("/notes"), SG_PAGE_REFUSED},
        {"https://127.0.0.1:" + std::to_string(server.Port()) + "/song-big", SG_PAGE_NOT_HTTP},
        {server.Url("/missing"), SG_PAGE_REFUSED},
        {"http://user:url-secret@" + server.Url("/song-big").substr(7), 0},
    };
    // Each check gets its own value, so the answer to an earlier one cannot pass for the current
    // one.
    uint32_t uiUser = 100;
    for (const auto& c : cases) EXPECT_EQ(CheckHealth(c.strURL, uiUser++), c.nResult) << c.strURL;

    // The request on the wire, byte for byte.
    ASSERT_TRUE(server.WaitForRequests(1, 1000));
    const std::string strHost = "127.0.0.1:" + std::to_string(server.Port());
    std::string strPage;
    // Stays empty when the request was not seen, and the comparison below then fails.
    for (const SLoggedRequest& r : server.Requests())
        if (r.m_strTarget == "/dir/page.asp?x=1") strPage = r.m_strRaw;
    // The Referer is built from the page's folder, without file name, query or port, while Host
    // keeps the port. The cookie is the one SetUp wrote to the store.
    EXPECT_EQ(strPage,
              "GET /dir/page.asp?x=1 HTTP/1.1\r\n"
              "Host: " + strHost + "\r\n"
              "Accept: */*\r\n"
              "Referer: http://127.0.0.1/dir\r\n"
              "Cookie: session=cookie-secret-42\r\n"
              "User-Agent: Mozilla/4.0 (compatible;MSIE 5.00;Windows 98)\r\n"
              "Range: bytes=0-\r\n"
              "Cache-Control: no-cache\r\n"
              "Pragma: no-cache\r\n"
              "Connection: Keep-Alive\r\n\r\n");
    // The request went out in the log, without the cookie's value.
    std::string strLog = WaitForText("send get request");
    EXPECT_EQ(strLog.find("cookie-secret-42"), std::string::npos);
    // The password from the URL of the last case must not reach the log either.
    EXPECT_EQ(strLog.find("url-secret"), std::string::npos);
}

TEST_F(SifteryFetch, SizedChunkedAndCloseDelimitedBodiesArriveWhole) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    const std::string strPage = PatternBytes(9, 0, 70000);
    server.SetRoute("/sized", SHttpResponse::Ok(SHttpBody::Bytes(strPage)));
    // Uneven chunk sizes, so that chunk borders fall at different places in the buffers.
    server.SetRoute("/chunked", SHttpResponse::Chunked(SHttpBody::Bytes(strPage), {1000, 7, 6000}));
    // One-byte chunks, written one byte at a time with split size lines: the chunk reader has to
    // keep its place between reads at each position. The page is cut to 3,000 bytes because each
    // of them costs several writes.
    SHttpResponse bytewise = SHttpResponse::Chunked(SHttpBody::Bytes(strPage.substr(0, 3000)), {1});
    bytewise.m_nWriteBytes = 1;
    bytewise.m_bSplitSizeLines = true;
    bytewise.m_nSplitDelayMs = 0;
    server.SetRoute("/bytewise", bytewise);
    SHttpResponse closed = SHttpResponse::Ok(SHttpBody::Bytes(strPage));
    // The head gives no length, so the end of the connection has to be taken as the end of the
    // page and not as a failure.
    closed.m_eFraming = EBodyFraming::CloseDelimited;
    server.SetRoute("/closed", closed);
    // A chunked page without data: the closing chunk comes first.
    SHttpResponse empty = SHttpResponse::Chunked(SHttpBody::Bytes(""), {10});
    empty.m_eRange = ERangeMode::Ignore;
    server.SetRoute("/empty", empty);
    SHttpResponse zero = SHttpResponse::Ok(SHttpBody::Bytes(""));
    zero.m_eRange = ERangeMode::Ignore;
    server.SetRoute("/zero", zero);
    SHttpResponse pieces = SHttpResponse::Ok(SHttpBody::Bytes(strPage));
    // The head arrives in pieces of 40 bytes, so its end is only found after several reads.
    pieces.m_nHeadPieceBytes = 40;
    pieces.m_nHeadPieceDelayMs = 5;
    server.SetRoute("/head-pieces", pieces);

    const struct {
        const char* szPath;
        std::string strBody;
    } cases[] = {{"/sized", strPage},
                 {"/chunked", strPage},
                 {"/bytewise", strPage.substr(0, 3000)},
                 {"/closed", strPage},
                 {"/empty", ""},
                 {"/zero", ""},
                 {"/head-pieces", strPage}};
    for (const auto& c : cases) {
        Fetch(server.Url(c.szPath));
        auto pPage = receiver.Next();
        ASSERT_NE(pPage, nullptr) << c.szPath;
        EXPECT_EQ(pPage->nResultCode, 0) << c.szPath << " " << pPage->szFailInfo;
        // Body gives an empty text for a missing buffer as well, so the empty pages need this
        // separate check that a buffer exists.
        ASSERT_NE(pPage->pPageBody, nullptr) << c.szPath;
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 70,000 bytes of
        // page.
        EXPECT_TRUE(Body(*pPage) == c.strBody) << c.szPath << " got " << Body(*pPage).size();
        ASSERT_NE(pPage->pPageHeader, nullptr) << c.szPath;
        // Every request asks for the range from 0: the server may answer 206.
        EXPECT_EQ(std::string(pPage->GetHeader()).rfind("HTTP/1.1 20", 0), 0u) << c.szPath;
    }
}

TEST_F(SifteryFetch, RedirectsAreFollowedFiveTimesAndResolvedAgainstThePage) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    // Pages 0 to 5 each redirect to the next one: six redirects in a row, with the real page at
    // /hop6.
    for (int i = 0; i < 6; ++i)
        server.SetRoute("/hop" + std::to_string(i),
                        SHttpResponse::Redirect(302, server.Url("/hop" + std::to_string(i + 1))));
    server.SetRoute("/hop6", SHttpResponse::Ok(SHttpBody::Bytes("end")));
    // Five hops are followed; the sixth redirect ends the request.
    Fetch(server.Url("/hop0"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, SG_PAGE_REFUSED);
    // The fifth followed redirect leads to /hop5, which is asked once. Its own redirect would be
    // the sixth, so /hop6 is not asked.
    EXPECT_EQ(server.HitCount("/hop5"), 1u);
    EXPECT_EQ(server.HitCount("/hop6"), 0u);

    // Five are fine.
    Fetch(server.Url("/hop1"));
    pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0);
    EXPECT_EQ(Body(*pPage), "end");
    // The request's URL is replaced on the way: it names the page finally fetched, not the one
    // asked for.
    EXPECT_EQ(std::string(pPage->szNodeURL), server.Url("/hop6"));

    // A relative Location, dot segments and the page's own port.
    server.SetRoute("/a/b/start", SHttpResponse::Redirect(302, "../c/./target?q=1"));
    server.SetRoute("/a/c/target", SHttpResponse::Ok(SHttpBody::Bytes("relative")));
    Fetch(server.Url("/a/b/start"));
    pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(Body(*pPage), "relative");
    // Resolved against the folder /a/b/: ".." leads to /a/, "c" is added, "." disappears and the
    // query stays.
    EXPECT_EQ(std::string(pPage->szNodeURL), server.Url("/a/c/target?q=1"));

    // A Location naming the page itself ends at once.
    server.SetRoute("/self", SHttpResponse::Redirect(302, server.Url("/self")));
    Fetch(server.Url("/self"));
    pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, SG_PAGE_REFUSED);
}

TEST(SifteryRedirect, ResolvesLikeRfc3986) {
    const std::string strBase = "http://h:8080/b/c/d;p?q";
    // Some cases are easy to get wrong: "?y" keeps the path and replaces the query, "#s" keeps
    // both and drops the fragment, "//other/g" takes over only the scheme, and "../../../g" has
    // one step more than the path has folders and stops at the root.
    const struct {
        const char* szRef;
        const char* szWant;
    } cases[] = {
        {"g", "http://h:8080/b/c/g"},        {"./g", "http://h:8080/b/c/g"},
        {"g/", "http://h:8080/b/c/g/"},      {"/g", "http://h:8080/g"},
        {"//other/g", "http://other/g"},     {"?y", "http://h:8080/b/c/d;p?y"},
        {"g?y", "http://h:8080/b/c/g?y"},    {"#s", "http://h:8080/b/c/d;p?q"},
        {"..", "http://h:8080/b/"},          {"../g", "http://h:8080/b/g"},
        {"../../g", "http://h:8080/g"},      {"../../../g", "http://h:8080/g"},
        {"http://x/y", "http://x/y"},        {"g;x?y#s", "http://h:8080/b/c/g;x?y"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveRedirectUrl(strBase, c.szRef), c.szWant) << c.szRef;
    // A result that is too long gives an empty text and not a shortened URL, so callers have to
    // treat empty as a failure.
    EXPECT_EQ(ResolveRedirectUrl(strBase, "/" + std::string(1100, 'x')), "");
}

TEST_F(SifteryFetch, RetryableAnswersAreRetriedToTheLimitThenFail) {
    ASSERT_NO_FATAL_FAILURE(StartTask(3));
    server.SetRoute("/busy", SHttpResponse::Status(503, "busy"));
    EXPECT_EQ(CheckHealth(server.Url("/busy")), SG_PAGE_CONNECT_FAILED);
    // Three retries after the first attempt make four requests.
    EXPECT_EQ(server.HitCount("/busy"), 4u);
    // A head that does not fit the 3,072-byte head buffer cannot be read.
    SHttpResponse overlong = Typed("audio/mpeg", 2000000);
    // 4,000 bytes are more than the buffer holds. The failure is retried like a busy server, hence
    // four hits again.
    overlong.m_nOverlongHeadBytes = 4000;
    server.SetRoute("/overlong", overlong);
    EXPECT_EQ(CheckHealth(server.Url("/overlong")), SG_PAGE_CONNECT_FAILED);
    EXPECT_EQ(server.HitCount("/overlong"), 4u);
    // Nobody listens: the connect is refused four times.
    EXPECT_EQ(CheckHealth("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/x.mp3"),
              SG_PAGE_CONNECT_FAILED);
    // A drop mid-body is retried and the page still arrives whole.
    const std::string strPage = PatternBytes(4, 0, 50000);
    SHttpResponse dropped = SHttpResponse::Ok(SHttpBody::Bytes(strPage));
    dropped.m_nDropAfterBodyBytes = 1000;
    // The first answer breaks off after 1,000 of 50,000 bytes and the second is complete. The
    // comparison below would fail if the first 1,000 bytes stayed in front of the second answer.
    server.SetRouteSequence("/flaky", {dropped, SHttpResponse::Ok(SHttpBody::Bytes(strPage))});
    Fetch(server.Url("/flaky"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0);
    EXPECT_TRUE(Body(*pPage) == strPage);
}

TEST_F(SifteryFetch, OversizedPagesFailOnlyTheirOwnRequest) {
    // No retries, so each bad page is answered after a single attempt.
    ASSERT_NO_FATAL_FAILURE(StartTask(0));
    SHttpResponse huge = SHttpResponse::Status(200, "");
    // Announces 20,000,000 bytes and sends none, so the refusal has to come from the announced
    // length alone.
    huge.m_strRawHead = "HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n";
    huge.m_bNoBody = true;
    server.SetRoute("/huge", huge);
    SHttpResponse bogus = huge;
    // 3,000,000,000 does not fit a signed 32-bit number, whose largest value is 2,147,483,647. The
    // copy also takes over m_bNoBody.
    bogus.m_strRawHead = "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n";
    server.SetRoute("/bogus-length", bogus);
    // 17 MiB with no length announced, so the limit can only be noticed while the chunks arrive.
    server.SetRoute("/huge-chunked",
                    SHttpResponse::Chunked(SHttpBody::Pattern(5, 17 * 1024 * 1024), {65536}));
    SHttpResponse badChunk = SHttpResponse::Chunked(SHttpBody::Bytes("abc"), {3});
    // Not a hexadecimal number, so the chunk size cannot be read.
    badChunk.m_strBadSizeLine = "zz";
    server.SetRoute("/bad-chunk", badChunk);
    server.SetRoute("/fine", SHttpResponse::Ok(SHttpBody::Bytes("fine")));
    for (const char* szPath : {"/huge", "/bogus-length", "/huge-chunked", "/bad-chunk"}) {
        Fetch(server.Url(szPath));
        // A good page is sent along with each bad one, to show that the failure stays with its own
        // request.
        Fetch(server.Url("/fine"));
        for (int i = 0; i < 2; ++i) {
            auto pPage = receiver.Next();
            ASSERT_NE(pPage, nullptr) << szPath;
            // The two answers may come in either order, so they are told apart by their URL.
            if (std::string(pPage->szNodeURL) == server.Url("/fine")) {
                EXPECT_EQ(Body(*pPage), "fine");
            } else {
                EXPECT_EQ(pPage->nResultCode, SG_PAGE_REFUSED) << szPath;
                // A refused page hands over no partial body.
                EXPECT_EQ(pPage->pPageBody, nullptr) << szPath;
            }
        }
    }
    // The task is still running.
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(pProvider->GuiGetTaskProgressInfo(nTask, uiSeq, uiGUI, &progress), 0);
    EXPECT_EQ(progress.nTaskStatus, SG_TASK_RUNNING);
}

// A page sent a byte at a time restarts its receive time-out with every
// byte: its own deadline, from the configured time-out, fails it without a
// retry and frees its connection, so that a page queued behind 25 of them is
// answered.
TEST_F(SifteryFetch, PagesDribbledAByteAtATimeFailWithinTheirDeadline) {
    // Retries are allowed on purpose, so that the hit counts at the end can show that none were
    // made. The time-out is two seconds.
    ASSERT_NO_FATAL_FAILURE(StartTask(3, 2));
    const int kPauseMs = 100;
    SHttpResponse head = SHttpResponse::Ok(SHttpBody::Bytes("late"));
    // Stays below the 3,072 bytes of the head buffer, so this page fails through time and not
    // through size. At one byte in 100 ms the head would need more than four minutes.
    head.m_nOverlongHeadBytes = 2500;
    head.m_nHeadPieceBytes = 1;
    head.m_nHeadPieceDelayMs = kPauseMs;
    // 100,000 bytes at ten a second would take almost three hours, so only a deadline can end this
    // page within the test.
    SHttpResponse sized = SHttpResponse::Ok(SHttpBody::Pattern(7, 100000));
    sized.m_eRange = ERangeMode::Ignore;
    sized.m_nWriteBytes = 1;
    sized.m_nWriteDelayMs = kPauseMs;
    SHttpResponse chunked = SHttpResponse::Chunked(SHttpBody::Pattern(8, 100000), {1});
    chunked.m_nWriteDelayMs = kPauseMs;
    // Copies the slow writing as well; only the way the body ends is different.
    SHttpResponse closed = sized;
    closed.m_eFraming = EBodyFraming::CloseDelimited;
    const std::pair<const char*, SHttpResponse> kShapes[] = {
        {"/head", head}, {"/sized", sized}, {"/chunked", chunked}, {"/closed", closed}};
    for (const auto& shape : kShapes) server.SetRoute(shape.first, shape.second);
    server.SetRoute("/normal", SHttpResponse::Ok(SHttpBody::Bytes("normal page")));

    const auto start = std::chrono::steady_clock::now();
    // 25 requests against 20 connections: five of them and the normal page have to wait until the
    // deadline frees a connection.
    for (int i = 0; i < 25; ++i) Fetch(server.Url(kShapes[i % 4].first));
    Fetch(server.Url("/normal"));
    bool bNormal = false;
    // Slow and normal pages are answered in no fixed order, so each is recognised by its URL.
    for (int i = 0; i < 26; ++i) {
        auto pPage = receiver.Next();
        ASSERT_NE(pPage, nullptr) << i << " answered";
        if (std::string(pPage->szNodeURL) == server.Url("/normal")) {
            EXPECT_EQ(pPage->nResultCode, 0);
            EXPECT_EQ(Body(*pPage), "normal page");
            bNormal = true;
            continue;
        }
        EXPECT_EQ(pPage->nResultCode, SG_PAGE_CONNECT_FAILED) << pPage->szNodeURL;
        // The bytes that did arrive are not handed over as a page.
        EXPECT_EQ(pPage->pPageBody, nullptr) << pPage->szNodeURL;
        EXPECT_STREQ(pPage->szFailInfo, "Page not received within its deadline.");
    }
    EXPECT_TRUE(bNormal);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLoadedBound);
    // Failed by the deadline, not retried.
    for (const auto& shape : kShapes)
        EXPECT_EQ(server.HitCount(shape.first), shape.first == std::string("/head") ? 7u : 6u)
            << shape.first;
}

// Chunk lines count against the page limit as they come, whatever little
// data they carry.
TEST_F(SifteryFetch, ChunkFramingCountsAgainstThePageLimit) {
    ASSERT_NO_FATAL_FAILURE(StartTask(0));
    SHttpResponse framed = SHttpResponse::Chunked(SHttpBody::Pattern(9, 3500), {1});
    // Each chunk carries one byte of data and an extension of 4,991 characters. With size, line
    // ends and data that is 4,997 bytes, so 3,500 chunks send about 17.5 million bytes for 3,500
    // bytes of page.
    framed.m_strChunkExt = ";" + std::string(4990, 'x');
    server.SetRoute("/framed", framed);
    Fetch(server.Url("/framed"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, SG_PAGE_REFUSED);
    EXPECT_EQ(pPage->pPageBody, nullptr);
    // The text separates this refusal from others that share the same code.
    EXPECT_STREQ(pPage->szFailInfo, "Page larger than the size limit.");
}

TEST_F(SifteryFetch, ThroughTinyproxyWithBasicAuthenticationNoSecretIsLogged) {
    CTinyproxyFixture proxy;
    const EFixtureStart r = proxy.Start();
    // A missing program skips the test; a program that is there but does not start fails it in the
    // next line.
    if (r == EFixtureStart::NotInstalled) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_EQ(r, EFixtureStart::Started) << proxy.Error();
    stProxyProfile_t stProxy{};
    stProxy.nProxyType = 1;
    stProxy.nAuthType = 1;
    std::snprintf(stProxy.sProxyUserName, sizeof(stProxy.sProxyUserName), "quaverly");
    std::snprintf(stProxy.sProxyPassword, sizeof(stProxy.sProxyPassword), "proxy-pass");
    std::snprintf(stProxy.sProxyServer, sizeof(stProxy.sProxyServer), "127.0.0.1");
    stProxy.nProxyPort = proxy.Port();
    // Without retries the first attempt through the proxy has to succeed.
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90, &stProxy));
    server.SetRoute("/via-proxy", SHttpResponse::Ok(SHttpBody::Bytes("proxied page")));
    Fetch(server.Url("/via-proxy"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0) << pPage->szFailInfo;
    EXPECT_EQ(Body(*pPage), "proxied page");
    ASSERT_TRUE(server.WaitForRequests(1, 1000));
    // The site's cookie has to reach the server behind the proxy as well.
    EXPECT_EQ(server.Requests().back().Header("Cookie"), "session=cookie-secret-42");
    std::string strLog = WaitForText("send get request");
    // Through an HTTP proxy the request line carries the full URL, which shows that the page did
    // not go the direct way.
    EXPECT_NE(strLog.find("GET http://127.0.0.1:" + std::to_string(server.Port()) + "/via-proxy"),
              std::string::npos);
    EXPECT_EQ(strLog.find("cookie-secret-42"), std::string::npos);
    EXPECT_EQ(strLog.find("proxy-pass"), std::string::npos);
    // Skips the six characters of "Basic " and looks for the encoded credentials alone, since they
    // reveal the password as much as the plain text does.
    EXPECT_EQ(strLog.find(proxy.AuthorizationValue().substr(6)), std::string::npos);
}

TEST_F(SifteryFetch, ThroughSocks5WithUserAndPassword) {
    CSocksServerFixture socks;
    const EFixtureStart r = socks.StartMicrosocks("sockuser", "sock-secret");
    if (r == EFixtureStart::NotInstalled) GTEST_SKIP() << "microsocks is not installed";
    ASSERT_EQ(r, EFixtureStart::Started) << socks.Error();
    stProxyProfile_t stProxy{};
    // Type 9 selects SOCKS5; the SOCKS4 test below uses 8.
    stProxy.nProxyType = 9;
    stProxy.nAuthType = 1;
    std::snprintf(stProxy.sProxyUserName, sizeof(stProxy.sProxyUserName), "sockuser");
    std::snprintf(stProxy.sProxyPassword, sizeof(stProxy.sProxyPassword), "sock-secret");
    std::snprintf(stProxy.sProxyServer, sizeof(stProxy.sProxyServer), "127.0.0.1");
    stProxy.nProxyPort = socks.Port();
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90, &stProxy));
    server.SetRoute("/socks", SHttpResponse::Ok(SHttpBody::Bytes("through socks")));
    Fetch(server.Url("/socks"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0) << pPage->szFailInfo;
    EXPECT_EQ(Body(*pPage), "through socks");
    EXPECT_EQ(ReadText(logPath).find("sock-secret"), std::string::npos);
}

TEST_F(SifteryFetch, ThroughSocks4) {
    CSocksServerFixture socks;
    const EFixtureStart r = socks.StartDante();
    if (r == EFixtureStart::NotInstalled) GTEST_SKIP() << "danted is not installed";
    ASSERT_EQ(r, EFixtureStart::Started) << socks.Error();
    stProxyProfile_t stProxy{};
    // No user, password or authentication type is set for this proxy.
    stProxy.nProxyType = 8;
    std::snprintf(stProxy.sProxyServer, sizeof(stProxy.sProxyServer), "127.0.0.1");
    stProxy.nProxyPort = socks.Port();
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90, &stProxy));
    server.SetRoute("/socks4", SHttpResponse::Ok(SHttpBody::Bytes("through socks4")));
    Fetch(server.Url("/socks4"));
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0) << pPage->szFailInfo;
    EXPECT_EQ(Body(*pPage), "through socks4");
}

TEST_F(SifteryFetch, ASilentServerFailsItsRequestWithinTheTimeOut) {
    // Without retries the measured time covers one time-out and not the sum of several attempts.
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 2));
    SHttpResponse silent;
    silent.m_bSilent = true;
    server.SetRoute("/silent", silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckHealth(server.Url("/silent")), SG_PAGE_CONNECT_FAILED);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Two seconds of countdown, ticked once a second, and room for a loaded machine.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, kLoadedBound);
}

TEST_F(SifteryFetch, AHostThatCannotBeReachedFailsWithinTheConnectTimeOut) {
    // A name server that never answers while the test runs.
    qvtest::CLoopbackDnsServer dns;
    ASSERT_TRUE(dns.Start());
    dns.SetSilent("hanging.invalid");
    // The name server setting is static and shared by the whole process, so it is set before the
    // task starts and has to be put back afterwards.
    kitholm::CAsynchResolver::SetNameServers(dns.Servers());
    // Its destructor also runs when an ASSERT leaves the test early. It is declared after dns and
    // so destroyed first, which means the resolver has let go of the server before that
    // disappears.
    struct SRestore {
        ~SRestore() { kitholm::CAsynchResolver::SetNameServers(""); }
    } restore;
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 2));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckHealth("http://hanging.invalid/song.mp3"), SG_PAGE_CONNECT_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SifteryFetch, StopAndDeleteDuringAHungFetchAnswersEverythingPromptly) {
    // With a time-out of 90 seconds, answers within the ten seconds checked below can only come
    // from the stop.
    ASSERT_NO_FATAL_FAILURE(StartTask(3, 90));
    SHttpResponse silent;
    silent.m_bSilent = true;
    server.SetRoute("/hung", silent);
    uint8_t code[20] = {};
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(pProvider->GuiURLCheckHealth(nTask, uiSeq, uiGUI, code, server.Url("/hung").c_str(), i), 0);
    // All three requests have to be at the server first, so that the stop finds them in the middle
    // of a fetch.
    ASSERT_TRUE(server.WaitForRequests(3, 30000));
    const auto start = std::chrono::steady_clock::now();
    // The final true selects stop-and-delete, which answers with ET_STOP_AND_DELETE_RSP.
    ASSERT_EQ(pProvider->GuiDeleteTask(nTask, uiSeq, uiGUI, 0, true), 0);
    int nAnswers = 0;
    bool bDeleted = false;
    // The check answers and the delete answer are accepted in any order. An empty queue ends the
    // loop through the ASSERT after the time bound.
    while (!bDeleted || nAnswers < 3) {
        stEventOutput_t out = NextEvent();
        ASSERT_NE(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL) << nAnswers << " answers";
        if (out.EventType == ET_CHECK_HEALTH_RSP) {
            EXPECT_EQ(out.nReturnCode, SG_PAGE_CONNECT_FAILED);
            ++nAnswers;
        }
        if (out.EventType == ET_STOP_AND_DELETE_RSP) bDeleted = true;
    }
    EXPECT_EQ(nAnswers, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Deleting a running task frees its connections at once, while the server
// is still about to answer into their buffers.
TEST_F(SifteryFetch, DeletingARunningTaskLeavesNoBufferToTheSocketLayer) {
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90));
    SHttpResponse late = SHttpResponse::Ok(SHttpBody::Pattern(6, 200000));
    // Holds the answer back for 300 ms, so the delete below arrives while the engine is still
    // waiting to receive.
    late.m_nDelayBeforeHeadMs = 300;
    server.SetRoute("/late", late);
    uint8_t code[20] = {};
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(pProvider->GuiURLCheckHealth(nTask, uiSeq, uiGUI, code, server.Url("/late").c_str(), i), 0);
    ASSERT_TRUE(server.WaitForRequests(5, 30000));
    ASSERT_EQ(pProvider->GuiDeleteTask(nTask, uiSeq, uiGUI, 0, false), 0);
    int nAnswers = 0;
    // Ends at the delete answer, so only check answers that came before it are counted: all five
    // have to be queued by then.
    for (;;) {
        stEventOutput_t out = NextEvent();
        ASSERT_NE(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL);
        if (out.EventType == ET_CHECK_HEALTH_RSP) ++nAnswers;
        if (out.EventType == ET_DELETE_TASK_RSP) break;
    }
    EXPECT_EQ(nAnswers, 5);
    // The log line shows that the cancelled operations were really still outstanding when the task
    // went away.
    const std::string strLog = WaitForText("waits for its cancelled operations");
    EXPECT_NE(strLog.find("waits for its cancelled operations"), std::string::npos);
    // The answers the server sends after the delete reach no freed buffer;
    // a new task fetches as before.
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90));
    // Answered later than the deleted task's requests, so those have all
    // been sent by the time this one comes.
    SHttpResponse after = Typed("audio/mpeg", 2000000);
    // 600 ms against the 300 ms of the old requests.
    after.m_nDelayBeforeHeadMs = 600;
    server.SetRoute("/after", after);
    // Uses the new task's handle, which StartTask has stored over the old one.
    EXPECT_EQ(CheckHealth(server.Url("/after")), 0);
}

TEST_F(SifteryFetch, RequestsBeyondTheGroupsConnectionsWaitAndAreFetchedLater) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes("slow page"));
    // Keeps the connections busy for a while. With 20 of them for 30 requests, some requests have
    // to wait for a free one.
    slow.m_nDelayBeforeHeadMs = 200;
    server.SetRoute("/slow", slow);
    for (int i = 0; i < 30; ++i) Fetch(server.Url("/slow"));
    for (int i = 0; i < 30; ++i) {
        auto pPage = receiver.Next();
        ASSERT_NE(pPage, nullptr) << i;
        EXPECT_EQ(pPage->nResultCode, 0) << i;
        EXPECT_EQ(Body(*pPage), "slow page") << i;
    }
    // Each request reached the server once: none was lost in the queue and none was sent twice.
    EXPECT_EQ(server.HitCount("/slow"), 30u);
}

// What a page connection sends and receives reaches the task's progress
// counter by counter: the request and the head, read alone, show in the send
// and head averages with the body's still 0; the body shows in its own.
TEST_F(SifteryFetch, APagesRequestHeadAndBodyReachTheirOwnProgressFields) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    const uint64_t nBody = 400000;
    // Written out in full so that its length is known: 68 bytes, which gives an average of 13
    // after the division by 5.
    const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(nBody) + "\r\n\r\n";
    SHttpResponse page = SHttpResponse::Ok(SHttpBody::Pattern(11, nBody));
    page.m_strRawHead = strHead;
    // The raw head announces the full length, so the body must not be shortened to a range.
    page.m_eRange = ERangeMode::Ignore;
    // The body waits until a tick has counted the head, then trickles (so
    // the connection outlives the next tick) until a tick has counted some.
    page.m_fnHoldBodyUntil = [this] { return Progress().uiRecvHeadSpeed > 0; };
    page.m_fnTrickleUntil = [this] { return Progress().uiRecvBodySpeed > 0; };
    server.SetRoute("/page", page);
    Fetch(server.Url("/page"));

    stTaskProgressInfo_t p{};
    ASSERT_TRUE(WaitUntil([&] {
        p = Progress();
        return p.uiRecvHeadSpeed > 0;
    }));
    const std::vector<SLoggedRequest> requests = server.Requests();
    // With a second request the send average below could not be traced back to one known text.
    ASSERT_EQ(requests.size(), 1u);
    // Each average is its counter's sum over five seconds, divided by 5.
    EXPECT_EQ(p.uiSendSpeed, requests[0].m_strRaw.size() / 5);
    EXPECT_EQ(p.uiRecvHeadSpeed, strHead.size() / 5);
    EXPECT_EQ(p.uiReserved, 0u);
    // Holds only because the server keeps the body back until the head has been counted.
    EXPECT_EQ(p.uiRecvBodySpeed, 0u);
    EXPECT_EQ(p.nTaskStatus, SG_TASK_RUNNING);

    ASSERT_TRUE(WaitUntil([&] {
        p = Progress();
        return p.uiRecvBodySpeed > 0;
    }));
    // The head may already have dropped out of the five-second window by now, so its average may
    // be lower but not higher.
    EXPECT_LE(p.uiRecvHeadSpeed, strHead.size() / 5);
    EXPECT_EQ(p.uiReserved, 0u);
    auto pPage = receiver.Next();
    ASSERT_NE(pPage, nullptr);
    EXPECT_EQ(pPage->nResultCode, 0);
    EXPECT_EQ(Body(*pPage).size(), nBody);
}

TEST_F(SifteryFetch, AHealthCheckForAStoppedTaskIsStillAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartTask());
    ASSERT_EQ(pProvider->GuiEventHandle(ET_STOP_TASK_REQ, nTask, uiSeq, uiGUI, nullptr, nullptr), 0);
    // Waiting for the stop answer makes sure that the check below meets a stopped task.
    EXPECT_EQ(WaitEvent(ET_STOP_TASK_RSP).nReturnCode, SG_TASK_STOPPED_ON_REQUEST);
    server.SetRoute("/song", Typed("audio/mpeg", 2000000));
    // The check is still accepted by the call and answered with its own value 31; only the result
    // says that it was not queued.
    EXPECT_EQ(CheckHealth(server.Url("/song"), 31), SG_PAGE_NOT_QUEUED);
    // No request went out, although the page exists and would have passed.
    EXPECT_EQ(server.HitCount("/song"), 0u);
}

TEST_F(SifteryFetch, RequestsStillQueuedAtShutDownAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartTask(0, 90));
    SHttpResponse silent;
    silent.m_bSilent = true;
    server.SetRoute("/hung", silent);
    // More requests than the group's twenty connections: some wait in the queue.
    for (uint32_t i = 0; i < 25; ++i) Fetch(server.Url("/hung"));
    // Waits for 20 requests and not 25: the other five cannot reach the server while the hung ones
    // hold the connections.
    ASSERT_TRUE(server.WaitForRequests(20, 30000));
    // The test shuts the service down itself, because the answers have to be checked before
    // TearDown.
    pProvider->stop();
    pProvider->cleanup();
    // Checked without waiting: all answers have to be delivered by the time cleanup returns, since
    // nothing would send them later.
    EXPECT_EQ(receiver.Count(), 25u);
    for (int i = 0; i < 25; ++i) {
        auto pPage = receiver.Next();
        ASSERT_NE(pPage, nullptr);
        // Requests that hung at the server and requests that never left the queue get the same
        // code.
        EXPECT_EQ(pPage->nResultCode, SG_PAGE_CONNECT_FAILED);
    }
}

}  // namespace
