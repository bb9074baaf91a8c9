// HTTP downloads end to end through libfetchery.so's exports, loaded with
// dlopen as the program loads it, against the project's scripted server on
// loopback: the file that arrives, the stop code the program sees, and what
// never reaches the disk.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/CLogger.h"
#include "FetcheryApi.h"
#include "fetchery/DownloadTaskFixture.h"
#include "support/BodyPattern.h"
#include "support/CNginxFixture.h"
#include "support/CScriptedHttpServer.h"
#include "support/CTinyproxyFixture.h"
#include "hash/SHA1.h"
#include "http/HttpUtility.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

using namespace std::chrono_literals;
using qvtest::SHttpBody;
using qvtest::SHttpResponse;

using qvtest::DownloadTaskFixture;
using qvtest::FileExists;
using qvtest::L;
using qvtest::ReadFile;
using HttpDownload = DownloadTaskFixture;

TEST_F(HttpDownload, SizedBodyArrivesWholeOverSeveralConnections) {
    const uint64_t nSize = 3 * 1024 * 1024 + 12345;
    server.SetRoute("/song.mp3", SHttpResponse::Ok(SHttpBody::Pattern(21, nSize)));
    EXPECT_EQ(Download(server.Url("/song.mp3"), 4), 304);
    EXPECT_TRUE(bFileInfo);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == qvtest::PatternBytes(21, 0, nSize));
    // Every request but the first asked for a range that a piece begins at.
    bool bSawRangeAboveZero = false;
    for (const auto& req : server.Requests()) {
        std::string strRange = req.Header("Range");
        EXPECT_EQ(strRange.rfind("bytes=", 0), 0u) << req.m_strRaw;
        if (strRange != "bytes=0-") bSawRangeAboveZero = true;
    }
    EXPECT_TRUE(bSawRangeAboveZero);
}

TEST_F(HttpDownload, ChunkedBodyWithSplitSizeLinesAndExtensionsArrivesWhole) {
    const uint64_t nSize = 200000;
    SHttpResponse r =
        SHttpResponse::Chunked(SHttpBody::Pattern(22, nSize), {1000, 40000, 7, 33000});
    r.m_strChunkExt = ";name=value";
    r.m_bSplitSizeLines = true;
    r.m_nSplitDelayMs = 2;
    server.SetRoute("/c.mp3", r);
    EXPECT_EQ(Download(server.Url("/c.mp3"), 3), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    // The scripted server answers with a range head and a chunked body: the
    // framing must be decoded, never written into the song.
    EXPECT_TRUE(strGot == qvtest::PatternBytes(22, 0, nSize)) << strGot.substr(0, 40);

    // A plain 200 with a chunked body and no length: the size comes from the last chunk.
    strFileName = "c2.mp3";
    r.m_eRange = qvtest::ERangeMode::Ignore;
    server.SetRoute("/c2.mp3", r);
    bFileInfo = false;
    EXPECT_EQ(Download(server.Url("/c2.mp3"), 3), 304);
    EXPECT_TRUE(bFileInfo);
    EXPECT_TRUE(ReadFile(Target()) == qvtest::PatternBytes(22, 0, nSize));
}

TEST_F(HttpDownload, HeadSplitAcrossReadsAndRedirectChainAreFollowed) {
    const uint64_t nSize = 100000;
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(23, nSize));
    r.m_nHeadPieceBytes = 7;
    r.m_nHeadPieceDelayMs = 3;
    server.SetRoute("/final/x.mp3", r);
    server.SetRoute("/a.mp3", SHttpResponse::Redirect(302, server.Url("/b.mp3")));
    server.SetRoute("/b.mp3", SHttpResponse::Redirect(301, "/final/x.mp3"));
    EXPECT_EQ(Download(server.Url("/a.mp3"), 2), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == qvtest::PatternBytes(23, 0, nSize));
}

TEST_F(HttpDownload, DroppedConnectionMidBodyIsFetchedAgain) {
    const uint64_t nSize = 600000;
    SHttpResponse bad = SHttpResponse::Ok(SHttpBody::Pattern(24, nSize));
    bad.m_nDropAfterBodyBytes = 50000;
    SHttpResponse good = SHttpResponse::Ok(SHttpBody::Pattern(24, nSize));
    server.SetRouteSequence("/d.mp3", {good, bad, good});
    EXPECT_EQ(Download(server.Url("/d.mp3"), 2), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == qvtest::PatternBytes(24, 0, nSize));
}

TEST_F(HttpDownload, ServerThatIgnoresRangesNeverCorruptsTheFile) {
    const uint64_t nSize = 400000;
    SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(25, nSize));
    r.m_eRange = qvtest::ERangeMode::Ignore;
    server.SetRoute("/i.mp3", r);
    EXPECT_EQ(Download(server.Url("/i.mp3"), 4), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == qvtest::PatternBytes(25, 0, nSize));
}

TEST_F(HttpDownload, AnswersThatAreNotTheSongEndTheTaskWithoutAFile) {
    struct Case {
        const char* szName;
        SHttpResponse resp;
        int32_t nStop;
    };
    const Case cases[] = {
        {"404", SHttpResponse::Status(404, "not here"), 303},
        {"407 page with a length", SHttpResponse::Status(407, "proxy says no"), 303},
        {"429 page with a length", SHttpResponse::Status(429, "slow down"), 303},
    };
    // The URL subtask ends with its error-page result; the task then tries
    // the transfer subtask, which declines (303).
    for (const Case& c : cases) {
        server.SetRoute("/e.mp3", c.resp);
        EXPECT_EQ(Download(server.Url("/e.mp3"), 2, 1), c.nStop) << c.szName;
        EXPECT_FALSE(FileExists(Target())) << c.szName;
    }
}

// Schemes the engine has no connection for are refused at the start: the
// create-and-start answer is -1 and their host never sees a connection.
TEST_F(HttpDownload, HttpsMmsAndRtspTasksAreRefusedWithoutAConnection) {
    qvtest::CScriptedHttpServer elsewhere;
    ASSERT_TRUE(elsewhere.Start());
    elsewhere.SetRoute("/song.mp3", SHttpResponse::Ok(SHttpBody::Pattern(31, 5000)));
    const std::string strLog = dir / "engine.log";
    for (const char* szScheme : {"https", "mms", "rtsp"}) {
        const std::string strUrl = std::string(szScheme) + "://127.0.0.1:" +
                                   std::to_string(elsewhere.Port()) + "/song.mp3";
        EXPECT_EQ(Download(strUrl, 2, 3, 5, 30s), -1) << szScheme;
        EXPECT_TRUE(qvtest::WaitForLogText(strLog, "unknown URL type for URL " + strUrl))
            << szScheme;
    }
    EXPECT_FALSE(FileExists(Target()));
    // A download started after them finishes: a connection the refused tasks
    // had set going would have been made by then.
    strFileName = "after.mp3";
    server.SetRoute("/after.mp3", SHttpResponse::Ok(SHttpBody::Pattern(32, 5000)));
    EXPECT_EQ(Download(server.Url("/after.mp3"), 1), 304);
    EXPECT_EQ(elsewhere.ConnectionCount(), 0u);
}

TEST_F(HttpDownload, RedirectsBackHomeOrInALoopEndWith305) {
    server.SetRoute("/home.mp3", SHttpResponse::Redirect(302, server.Url("/home.mp3")));
    EXPECT_EQ(Download(server.Url("/home.mp3"), 2), 305);
    server.SetRoute("/b.mp3", SHttpResponse::Redirect(302, server.Url("/c.mp3")));
    server.SetRoute("/c.mp3", SHttpResponse::Redirect(302, server.Url("/b.mp3")));
    EXPECT_EQ(Download(server.Url("/b.mp3"), 2), 305);
    EXPECT_LE(server.HitCount("/b.mp3") + server.HitCount("/c.mp3"), 12u);
}

TEST_F(HttpDownload, RetryStatusIsRetriedAndSilentPeerTimesOut) {
    const uint64_t nSize = 70000;
    server.SetRouteSequence("/r.mp3", {SHttpResponse::Status(503, "busy"),
                                       SHttpResponse::Ok(SHttpBody::Pattern(26, nSize))});
    EXPECT_EQ(Download(server.Url("/r.mp3"), 1), 304);
    EXPECT_EQ(ReadFile(Target()).size(), nSize);

    std::remove(Target().c_str());
    SHttpResponse silent = SHttpResponse::Ok(SHttpBody::Pattern(27, nSize));
    silent.m_bSilent = true;
    server.SetRoute("/s.mp3", silent);
    // Two-second receive time-out, one retry: the URL subtask gives up, and
    // the transfer subtask that the task tries next declines (303).
    EXPECT_EQ(Download(server.Url("/s.mp3"), 1, 1, 2, 30s), 303);
    EXPECT_FALSE(FileExists(Target()));
}

TEST_F(HttpDownload, OverlongHeadAndFourGiBFilesEndWithoutAFile) {
    SHttpResponse longHead = SHttpResponse::Ok(SHttpBody::Pattern(32, 1000));
    longHead.m_nOverlongHeadBytes = 4000;
    server.SetRoute("/long.mp3", longHead);
    int32_t nStop = Download(server.Url("/long.mp3"), 1, 1);
    EXPECT_NE(nStop, 304);
    EXPECT_NE(nStop, -999);
    EXPECT_FALSE(FileExists(Target()));

    strFileName = "huge.mp3";
    SHttpResponse huge = SHttpResponse::Ok(SHttpBody::Bytes(""));
    huge.m_strRawHead = "HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n";
    huge.m_bNoBody = true;
    server.SetRoute("/huge.mp3", huge);
    EXPECT_EQ(Download(server.Url("/huge.mp3"), 2), 308);
    EXPECT_FALSE(FileExists(Target()));
    // The log writer works on its own thread: give it a moment to get there.
    bool bLogged = false;
    for (auto tEnd = std::chrono::steady_clock::now() + 10s;
         !bLogged && std::chrono::steady_clock::now() < tEnd; std::this_thread::sleep_for(20ms))
        bLogged = ReadFile(dir / "engine.log").find("4 GiB or more") != std::string::npos;
    EXPECT_TRUE(bLogged);
}

TEST_F(HttpDownload, RequestBytesAreTheBuildersDirectAndThroughAnHttpProxy) {
    const uint64_t nSize = 5000;
    SHttpResponse withCookie = SHttpResponse::Ok(SHttpBody::Pattern(28, nSize));
    withCookie.m_vecHeaders.push_back("Set-Cookie: session=s3cr3t-value; Path=/");
    server.SetRoute("/dir/q.mp3", withCookie);
    ASSERT_EQ(Download(server.Url("/dir/q.mp3?x=1"), 1), 304);
    std::vector<qvtest::SLoggedRequest> log = server.Requests();
    ASSERT_EQ(log.size(), 1u);
    char szWant[2048];
    const std::string strReferer = "http://127.0.0.1/dir";
    ASSERT_TRUE(BuildHttpGetRequest("127.0.0.1", server.Port(), "/dir/q.mp3?x=1", szWant,
                                    sizeof(szWant), 0, false, false, nullptr, nullptr,
                                    strReferer.c_str()));
    EXPECT_EQ(log[0].m_strRaw, szWant);

    // The scripted server stands in as the proxy, so the bytes a proxy gets are logged.
    strFileName = "q2.mp3";
    server.ClearLog();
    stProxyProfile_t proxy{};
    proxy.nProxyType = 1;
    proxy.nAuthType = 1;
    std::snprintf(proxy.sProxyUser, sizeof(proxy.sProxyUser), "quaverly");
    std::snprintf(proxy.sProxyPassword, sizeof(proxy.sProxyPassword), "proxy-pass");
    std::snprintf(proxy.sProxyServer, sizeof(proxy.sProxyServer), "127.0.0.1");
    proxy.uiProxyPort = server.Port();
    ASSERT_EQ(Download("http://127.0.0.1:1/dir/q.mp3", 1, 3, 5, 60s, &proxy), 304);
    log = server.Requests();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_TRUE(BuildHttpGetRequest("127.0.0.1", 1, "/dir/q.mp3", szWant, sizeof(szWant), 0, true,
                                    true, "quaverly", "proxy-pass", strReferer.c_str()));
    EXPECT_EQ(log[0].m_strRaw, szWant);
    // The engine's log never shows the proxy password.
    std::string strLog = ReadFile(dir / "engine.log");
    EXPECT_EQ(strLog.find(qvtest::Base64("quaverly:proxy-pass")), std::string::npos);
    EXPECT_EQ(strLog.find("proxy-pass"), std::string::npos);
    EXPECT_EQ(strLog.find("s3cr3t-value"), std::string::npos);
}

TEST_F(HttpDownload, ThroughTinyproxyWithBasicAuthFromANonDefaultPort) {
    qvtest::CTinyproxyFixture proxyServer;
    auto r = proxyServer.Start();
    if (r == qvtest::EFixtureStart::NotInstalled) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_EQ(r, qvtest::EFixtureStart::Started) << proxyServer.Error();
    const uint64_t nSize = 700000;
    server.SetRoute("/p.mp3", SHttpResponse::Ok(SHttpBody::Pattern(29, nSize)));
    stProxyProfile_t proxy{};
    proxy.nProxyType = 1;
    proxy.nAuthType = 1;
    std::snprintf(proxy.sProxyUser, sizeof(proxy.sProxyUser), "quaverly");
    std::snprintf(proxy.sProxyPassword, sizeof(proxy.sProxyPassword), "proxy-pass");
    std::snprintf(proxy.sProxyServer, sizeof(proxy.sProxyServer), "127.0.0.1");
    proxy.uiProxyPort = proxyServer.Port();
    ASSERT_EQ(Download(server.Url("/p.mp3"), 3, 3, 5, 60s, &proxy), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == qvtest::PatternBytes(29, 0, nSize));

    // A wrong password gets the proxy's 401 page, which is never stored as the song.
    strFileName = "p2.mp3";
    server.SetRoute("/p2.mp3", SHttpResponse::Ok(SHttpBody::Pattern(29, nSize)));
    std::snprintf(proxy.sProxyPassword, sizeof(proxy.sProxyPassword), "wrong");
    int32_t nStop = Download(server.Url("/p2.mp3"), 2, 1, 5, 60s, &proxy);
    EXPECT_NE(nStop, 304);
    EXPECT_NE(nStop, -999);
    EXPECT_FALSE(FileExists(Target()));
}

// A 50 MiB file from nginx with several connections, stopped half-way and
// started again: the second run asks only for what is missing, and the file
// equals the source.
TEST_F(HttpDownload, FiftyMiBFromNginxResumesAfterStopAndArrivesIdentical) {
    qvtest::TempDir root;
    ASSERT_TRUE(root.ok());
    const uint64_t nSize = 50ull * 1024 * 1024;
    {
        std::ofstream out(root / "big.mp3", std::ios::binary);
        std::string strChunk;
        for (uint64_t n = 0; n < nSize; n += 1 << 20) {
            strChunk = qvtest::PatternBytes(30, n, 1 << 20);
            out.write(strChunk.data(), static_cast<std::streamsize>(strChunk.size()));
        }
    }
    qvtest::CNginxFixture nginx;
    // 2 MiB/s per connection: slow enough to stop mid-way, fast enough for the sanitizers.
    auto r = nginx.Start(root.path(), 2ull * 1024 * 1024);
    if (r == qvtest::EFixtureStart::NotInstalled) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(r, qvtest::EFixtureStart::Started) << nginx.Error();

    auto rec = Record(nginx.Url("/big.mp3"), 5, 5, 10);
    ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    // Stop once a part has arrived.
    uint32_t uiDone = 0;
    std::string strSeen;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && uiDone < 3u * 1024 * 1024) {
        stEventOutputInfo_t out{};
        L().Response(&out, sizeof(out), 0);
        if (out.uiEventCode == ET_CREATE_AND_START_OK ||
            out.uiEventCode == ET_CREATE_AND_START_RSP || out.uiEventCode == ET_CREATE_TASK_RSP) {
            nTaskID = out.nTaskID;
            uiTaskSeq = out.uiTaskSeq;
        }
        if (out.uiEventCode == ET_FILEINFO_COME) bFileInfo = true;
        ASSERT_NE(out.uiEventCode, static_cast<uint32_t>(ET_STOP_TASK_RSP))
            << out.nReturnCode << " task " << nTaskID << " done " << uiDone << " events "
            << strSeen;
        if (out.nReturnCode != GUIFETCH_OUTPUTQUEUE)
            strSeen += std::to_string(out.uiEventCode) + " ";
        stTaskProgressInfo_t prog{};
        if (nTaskID != 0 && L().GetProgress(nTaskID, uiTaskSeq, 7, &prog, sizeof(prog)) == 0)
            uiDone = prog.uiBytesDone;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(uiDone, 3u * 1024 * 1024);
    ASSERT_LT(uiDone, nSize);
    EXPECT_TRUE(bFileInfo);
    ASSERT_EQ(L().StopTask(nTaskID, uiTaskSeq, 7), 0);
    EXPECT_EQ(WaitForStop(30s), 302);

    ASSERT_EQ(L().StartTask(nTaskID, uiTaskSeq, 7), 0);
    EXPECT_EQ(WaitForStop(120s), 304);
    std::string strGot = ReadFile(Target());
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == ReadFile(root / "big.mp3"));
}

// The program starts a task again from the record it kept while it missed
// the finish (the earlier run stopped on its other connections while the last
// piece went to the disk): no piece is left when the first request would go
// out, and the task ends as a finished download without asking the server.
TEST_F(HttpDownload, RestartWithEveryPieceOnDiskEndsFinished) {
    strFileName = "s03.lrc";
    const std::string strLyric = qvtest::PatternBytes(40, 0, 82);
    server.SetRoute("/lyrics/s03.lrc", SHttpResponse::Ok(SHttpBody::Bytes(strLyric)));
    // One connection: a spare one's request could reach the server late and
    // be counted as the restart's.
    ASSERT_EQ(Download(server.Url("/lyrics/s03.lrc"), 1), 304);
    auto rec = RecordThatMissedTheFinish(7);
    const size_t nRequests = server.Requests().size();
    ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    EXPECT_EQ(WaitForStop(60s), 304);
    EXPECT_EQ(ReadFile(Target()), strLyric);
    EXPECT_FALSE(FileExists(Target() + ".dg!"));
    EXPECT_EQ(server.Requests().size(), nRequests);
}

// A file the person puts at the final name while the download runs, or
// while it is stopped, stays as it is: the download finishes whole under the
// first free numbered name, and the task's record names that file.
TEST_F(HttpDownload, AFileAtTheFinalNameIsKeptAndTheDownloadTakesANumberedName) {
    const uint64_t nSize = 400000;
    for (const bool bStopped : {false, true}) {
        SCOPED_TRACE(bStopped ? "while stopped" : "while running");
        strFileName = bStopped ? "stopped.mp3" : "running.mp3";
        const std::string strOwn = bStopped ? "stopped(2).mp3" : "running(2).mp3";
        const std::string strSource = qvtest::PatternBytes(bStopped ? 71 : 72, 0, nSize);
        SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(strSource));
        slow.m_nBytesPerSecond = 64 * 1024;
        server.SetRoute("/" + strFileName, slow);
        auto rec = Record(server.Url("/" + strFileName), 1, 3, 5);
        ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
        // Under way: the temporary file stands.
        bool bStarted = false;
        for (auto tEnd = std::chrono::steady_clock::now() + 60s;
             !bStarted && std::chrono::steady_clock::now() < tEnd;) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) std::this_thread::sleep_for(10ms);
            if (out.uiEventCode == ET_CREATE_AND_START_OK) {
                nTaskID = out.nTaskID;
                uiTaskSeq = out.uiTaskSeq;
            }
            bStarted = nTaskID != 0 && FileExists(Target() + ".dg!");
        }
        ASSERT_TRUE(bStarted);
        if (bStopped) {
            ASSERT_EQ(L().StopTask(nTaskID, uiTaskSeq, 7), 0);
            ASSERT_EQ(WaitForStop(60s), 302);
        }
        std::ofstream(Target(), std::ios::binary) << "mine";
        if (bStopped) {
            SHttpResponse fast = SHttpResponse::Ok(SHttpBody::Bytes(strSource));
            server.SetRoute("/" + strFileName, fast);
            ASSERT_EQ(L().StartTask(nTaskID, uiTaskSeq, 7), 0);
        }
        EXPECT_EQ(WaitForStop(120s), 304);
        EXPECT_EQ(ReadFile(Target()), "mine");
        EXPECT_TRUE(ReadFile(dir / strOwn) == strSource);
        EXPECT_FALSE(FileExists(Target() + ".dg!"));
        stTaskBasicProfile_t b{};
        ASSERT_EQ(L().GetBasic(nTaskID, uiTaskSeq, 7, &b, sizeof(b)), 0);
        EXPECT_STREQ(b.sTargetFileName, strOwn.c_str());
        nTaskID = 0;
    }
}

// A link at one of a new download's file names, or a file of the person's
// at its temporary name: what the link points to and the file stay as they
// are, and the download finishes whole beside them.
TEST_F(HttpDownload, ALinkOrAForeignFileAtAnEngineFileNameIsNeverWrittenOrTaken) {
    namespace fs = std::filesystem;
    const uint64_t nSize = 204800;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "Seed");
    struct SCase {
        const char* szName;
        std::string strAt;  // what stands there, relative to the test's folder
        bool bLink;
        const char* szFinal;  // where the download ends up
    };
    const SCase cases[] = {
        {"a1.bin", "a1.bin.dg!", true, "a1(2).bin"},
        {"a2.bin", "Seed/a2.bin.mac", true, "a2.bin"},
        {"a3.bin", "Seed/a3.bin.dgtmp", true, "a3.bin"},
        {"a4.bin", "a4.bin.dg!", false, "a4(2).bin"},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.strAt);
        strFileName = c.szName;
        const std::string strVictim = dir / ("outside/victim" + std::to_string(++n));
        std::ofstream(strVictim, std::ios::binary) << "victim";
        const std::string strAt = dir / c.strAt;
        if (c.bLink)
            fs::create_symlink(strVictim, strAt);
        else
            std::ofstream(strAt, std::ios::binary) << "mine";
        const std::string strSource = qvtest::PatternBytes(80 + n, 0, nSize);
        server.SetRoute(std::string("/") + c.szName,
                        SHttpResponse::Ok(SHttpBody::Bytes(strSource)));
        EXPECT_EQ(Download(server.Url(std::string("/") + c.szName), 2), 304);
        EXPECT_EQ(ReadFile(strVictim), "victim");
        EXPECT_TRUE(ReadFile(dir / c.szFinal) == strSource);
        if (c.strAt.find(".dg!") != std::string::npos) {
            EXPECT_EQ(fs::is_symlink(strAt), c.bLink);
            if (!c.bLink) {
                EXPECT_EQ(ReadFile(strAt), "mine");
            }
            stTaskBasicProfile_t b{};
            ASSERT_EQ(L().GetBasic(nTaskID, uiTaskSeq, 7, &b, sizeof(b)), 0);
            EXPECT_STREQ(b.sTargetFileName, c.szFinal);
        }
    }
}

// A stopped download whose temporary file was swapped for a link, or for a
// file of another size, is never written through it nor takes it: not when
// the engine starts again and resumes it, nor when it is started again in
// the same run. The file the link points to and the other file stay.
TEST_F(HttpDownload, AResumeNeverWritesThroughALinkOrTakesAFileOfAnotherSize) {
    namespace fs = std::filesystem;
    const uint64_t nSize = 400000;
    fs::create_directories(dir / "outside");
    int n = 0;
    for (const bool bRestart : {true, false}) {
        for (const bool bLink : {true, false}) {
            SCOPED_TRACE(std::string(bLink ? "a link" : "a file of another size") +
                         (bRestart ? ", the engine started again" : ", the same run"));
            strFileName = "r" + std::to_string(++n) + ".bin";
            const std::string strSource = qvtest::PatternBytes(90 + n, 0, nSize);
            SHttpResponse slow = SHttpResponse::Ok(SHttpBody::Bytes(strSource));
            slow.m_nBytesPerSecond = 64 * 1024;
            server.SetRoute("/" + strFileName, slow);
            auto rec = Record(server.Url("/" + strFileName), 1, 3, 5);
            ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
            nTaskID = 0;
            ASSERT_TRUE(qvtest::WaitUntil([&] {
                stEventOutputInfo_t out{};
                L().Response(&out, sizeof(out), 0);
                if (out.uiEventCode == ET_CREATE_AND_START_OK) {
                    nTaskID = out.nTaskID;
                    uiTaskSeq = out.uiTaskSeq;
                }
                return nTaskID != 0 && FileExists(Target() + ".dg!");
            }));
            ASSERT_EQ(L().StopTask(nTaskID, uiTaskSeq, 7), 0);
            ASSERT_EQ(WaitForStop(60s), 302);
            ASSERT_EQ(L().GetBasic(nTaskID, uiTaskSeq, 7, &rec->stBasicProfile,
                                   sizeof(stTaskBasicProfile_t)),
                      0);
            if (bRestart) {
                L().StopService();
                L().CleanupService();
            }
            const std::string strTemp = Target() + ".dg!";
            const std::string strVictim = dir / ("outside/" + strFileName);
            std::ofstream(strVictim, std::ios::binary) << "victim";
            fs::remove(strTemp);
            if (bLink)
                fs::create_symlink(strVictim, strTemp);
            else
                std::ofstream(strTemp, std::ios::binary) << "mine";
            server.SetRoute("/" + strFileName, SHttpResponse::Ok(SHttpBody::Bytes(strSource)));
            if (bRestart) {
                ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
                rec->stBasicProfile.nTaskID = 0;
                rec->stBasicProfile.uiTaskSeq = 0;
                ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
                EXPECT_NE(WaitForStop(60s), 304);
            } else {
                ASSERT_EQ(L().StartTask(nTaskID, uiTaskSeq, 7), 0);
                WaitForStop(60s);
            }
            EXPECT_EQ(ReadFile(strVictim), "victim");
            EXPECT_EQ(fs::is_symlink(strTemp), bLink);
            if (!bLink) {
                EXPECT_EQ(ReadFile(strTemp), "mine");
            }
            EXPECT_FALSE(FileExists(Target()));
        }
    }
}

// Two songs of one name from two URLs into one folder spelled two ways (a
// link to it, "dl/.", "dl//", "dl/../dl"), together and one after the
// other: each file that finishes is whole and its own, and the stopped
// download's temporary file is never the other's.
TEST_F(HttpDownload, OneFolderSpelledTwoWaysNeverMixesTwoDownloads) {
    namespace fs = std::filesystem;
    const uint64_t nSize = 300000;
    fs::create_directories(dir / "dl");
    fs::create_symlink(dir / "dl", dir / "music");
    const std::string strDl = dir / "dl";
    const std::string spellings[] = {dir / "music", strDl + "/.", strDl + "//", strDl + "/../dl"};
    int n = 0;
    for (const std::string& strOther : spellings) {
        for (const bool bStoppedFirst : {false, true}) {
            ++n;
            SCOPED_TRACE(strOther + (bStoppedFirst ? ", the first stopped" : ", together"));
            strFileName = "s" + std::to_string(n) + ".bin";
            const std::string strA = qvtest::PatternBytes(100 + 2 * n, 0, nSize);
            const std::string strB = qvtest::PatternBytes(101 + 2 * n, 0, nSize);
            SHttpResponse slowA = SHttpResponse::Ok(SHttpBody::Bytes(strA));
            slowA.m_nBytesPerSecond = 64 * 1024;
            server.SetRoute("/a/" + strFileName, slowA);
            server.SetRoute("/b/" + strFileName, SHttpResponse::Ok(SHttpBody::Bytes(strB)));
            struct STask {
                uint32_t uiGUI;
                int32_t nID = 0;
                uint32_t uiSeq = 0;
                int32_t nStop = -999;
            } a{21}, b{22};
            auto Drain = [&](const std::function<bool()>& done) {
                return qvtest::WaitUntil([&] {
                    stEventOutputInfo_t out{};
                    L().Response(&out, sizeof(out), 0);
                    for (STask* t : {&a, &b}) {
                        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE || out.uiGUITaskID != t->uiGUI)
                            continue;
                        if (out.uiEventCode == ET_CREATE_AND_START_OK ||
                            out.uiEventCode == ET_CREATE_AND_START_RSP) {
                            t->nID = out.nTaskID;
                            t->uiSeq = out.uiTaskSeq;
                            if (out.nReturnCode != 0) t->nStop = out.nReturnCode;
                        }
                        if (out.uiEventCode == ET_STOP_TASK_RSP) t->nStop = out.nReturnCode;
                    }
                    return done();
                });
            };
            auto Start = [&](STask& t, const std::string& strUrl, const std::string& strFolder) {
                auto rec = Record(strUrl, 2, 3, 5);
                rec->stBasicProfile.uiGUITaskID = t.uiGUI;
                std::snprintf(rec->stBasicProfile.sTargetFilePath,
                              sizeof(rec->stBasicProfile.sTargetFilePath), "%s", strFolder.c_str());
                ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
            };
            Start(a, server.Url("/a/" + strFileName), strDl);
            ASSERT_TRUE(Drain(
                [&] { return a.nID != 0 && FileExists(strDl + "/" + strFileName + ".dg!"); }));
            if (bStoppedFirst) {
                ASSERT_EQ(L().StopTask(a.nID, a.uiSeq, a.uiGUI), 0);
                ASSERT_TRUE(Drain([&] { return a.nStop != -999; }));
                ASSERT_EQ(a.nStop, 302);
                a.nStop = -999;
            }
            Start(b, server.Url("/b/" + strFileName), strOther);
            ASSERT_TRUE(Drain([&] { return b.nStop != -999; }));
            server.SetRoute("/a/" + strFileName, SHttpResponse::Ok(SHttpBody::Bytes(strA)));
            if (bStoppedFirst) {
                ASSERT_EQ(L().StartTask(a.nID, a.uiSeq, a.uiGUI), 0);
            }
            ASSERT_TRUE(Drain([&] { return a.nStop != -999; }));
            EXPECT_EQ(a.nStop, 304);
            EXPECT_TRUE(ReadFile(strDl + "/" + strFileName) == strA);
            // The second is refused, or finishes under a name of its own.
            const std::string strApart = "s" + std::to_string(n) + "(2).bin";
            if (b.nStop == 304)
                EXPECT_TRUE(ReadFile(strDl + "/" + strApart) == strB);
            else
                EXPECT_FALSE(FileExists(strDl + "/" + strApart));
            EXPECT_FALSE(FileExists(strDl + "/" + strFileName + ".dg!"));
        }
    }
}

// The process dies at a step of a download's finish: after the seed is stored
// as finished, after the ".dg!" file takes its name, after the digest file is
// deleted (the finish event lost with the process changes no file). The files
// that kill leaves are made from a finished download; the next run ends
// finished, asks the server for nothing and leaves no temporary file. A seed
// whose blocks no longer match their digests gets those blocks fetched again
// instead of the file being named finished.
TEST_F(HttpDownload, AKillAtAnyStepOfTheFinishLeavesADownloadTheNextRunCompletes) {
    const uint64_t nSize = 1024 * 1024 + 5000;  // 9 blocks, the last one short
    const uint64_t nBlock = 128 * 1024;
    struct SStep {
        const char* szAfter;
        bool bRenamed;
        bool bDigestFile;
        int nDamagedBlock;  // -1: none
        bool bPersonsFile = false;  // a file of the person's put at the final name
    } steps[] = {
        {"seed stored", false, true, -1},
        {"renamed", true, true, -1},
        {"digest file deleted", true, false, -1},
        {"seed stored, a block's digests damaged", false, true, 2},
        {"seed stored, the final name taken meanwhile", false, true, -1, true},
    };
    int n = 0;
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.szAfter);
        ++n;
        strFileName = "fin" + std::to_string(n) + ".mp3";
        const std::string strPath = "/" + strFileName;
        const std::string strSource = qvtest::PatternBytes(50 + n, 0, nSize);
        server.SetRoute(strPath, SHttpResponse::Ok(SHttpBody::Bytes(strSource)));
        // One connection: a spare one's request could reach the server late
        // and be counted as the next run's.
        ASSERT_EQ(Download(server.Url(strPath), 1), 304);
        auto rec = RecordThatMissedTheFinish(7);
        L().StopService();
        L().CleanupService();

        const std::string strTemp = Target() + ".dg!";
        const std::string strDigests = dir / ("Seed/" + strFileName + ".mac");
        if (!step.bRenamed) std::filesystem::rename(Target(), strTemp);
        if (step.bPersonsFile) std::ofstream(Target(), std::ios::binary) << "mine";
        if (step.bDigestFile) {
            std::string strMac;
            for (uint64_t nAt = 0; nAt < nSize; nAt += 32768) {
                uint8_t digest[20];
                const std::string strPiece = strSource.substr(nAt, 32768);
                GetSHA1Digest(strPiece.data(), strPiece.size(), digest);
                strMac.append(reinterpret_cast<const char*>(digest), sizeof(digest));
            }
            if (step.nDamagedBlock >= 0) {
                // The block's data and its piece digests both lost.
                const uint64_t nFirst = step.nDamagedBlock * nBlock;
                strMac.replace(nFirst / 32768 * 20, nBlock / 32768 * 20, nBlock / 32768 * 20, '\0');
                std::fstream f(strTemp, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(static_cast<std::streamoff>(nFirst));
                f.write(std::string(nBlock, '\0').data(), static_cast<std::streamsize>(nBlock));
            }
            std::ofstream(strDigests, std::ios::binary) << strMac;
        }

        const size_t nRequests = server.Requests().size();
        ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
        ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
        EXPECT_EQ(WaitForStop(60s), 304);
        if (step.bPersonsFile) {
            EXPECT_EQ(ReadFile(Target()), "mine");
            const std::string strOwn = "fin" + std::to_string(n) + "(2).mp3";
            EXPECT_TRUE(ReadFile(dir / strOwn) == strSource);
            stTaskBasicProfile_t b{};
            ASSERT_EQ(L().GetBasic(nTaskID, uiTaskSeq, 7, &b, sizeof(b)), 0);
            EXPECT_STREQ(b.sTargetFileName, strOwn.c_str());
        } else {
            EXPECT_TRUE(ReadFile(Target()) == strSource);
        }
        EXPECT_FALSE(FileExists(strTemp));
        EXPECT_FALSE(FileExists(strDigests));
        EXPECT_TRUE(FileExists(dir / ("Seed/" + strFileName + ".dgi")));
        const std::vector<qvtest::SLoggedRequest> requests = server.Requests();
        if (step.nDamagedBlock < 0) {
            EXPECT_EQ(requests.size(), nRequests);
            continue;
        }
        EXPECT_GT(requests.size(), nRequests);
        for (size_t i = nRequests; i < requests.size(); ++i) {
            const std::string strRange = requests[i].Header("Range");
            ASSERT_EQ(strRange.rfind("bytes=", 0), 0u) << "the whole file asked for again";
            const uint64_t nFrom = std::strtoull(strRange.c_str() + 6, nullptr, 10);
            EXPECT_EQ(nFrom / nBlock, uint64_t(step.nDamagedBlock)) << strRange;
        }
    }
    for (const auto& e : std::filesystem::directory_iterator(dir / "Seed")) {
        const std::string strName = e.path().filename().string();
        EXPECT_TRUE(strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".dgi") == 0)
            << strName;
    }
}

// Two songs of one name from two sites into two folders, at once: each keeps
// a seed of its own, both resume after the service restarts, and deleting
// one's seed leaves the other's.
TEST_F(HttpDownload, TwoSongsOfOneNameKeepSeedsOfTheirOwnThroughARestart) {
    const uint64_t nSize = 3ull * 1024 * 1024;
    struct SSong {
        std::string strPath;
        uint64_t nSeed;
        std::string strFolder;
        uint32_t uiGUI;
        int32_t nTaskID = 0;
        uint32_t uiTaskSeq = 0;
        int32_t nStop = -999;
        std::unique_ptr<stTaskInfo_t> saved;
    };
    SSong songs[2] = {{"/a/song.mp3", 61, dir / "one", 31, 0, 0, -999, nullptr},
                      {"/b/song.mp3", 62, dir / "two", 32, 0, 0, -999, nullptr}};
    auto Route = [&](uint64_t nBytesPerSecond) {
        for (SSong& s : songs) {
            SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(s.nSeed, nSize));
            r.m_nBytesPerSecond = nBytesPerSecond;
            server.SetRoute(s.strPath, r);
        }
    };
    // Slow enough to stop half-way.
    Route(256 * 1024);
    auto Drain = [&](std::chrono::seconds wait, const std::function<bool()>& done) {
        for (auto tEnd = std::chrono::steady_clock::now() + wait;
             !done() && std::chrono::steady_clock::now() < tEnd;) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            for (SSong& s : songs) {
                if (out.uiGUITaskID != s.uiGUI) continue;
                if (out.uiEventCode == ET_CREATE_AND_START_OK ||
                    out.uiEventCode == ET_CREATE_AND_START_RSP) {
                    s.nTaskID = out.nTaskID;
                    s.uiTaskSeq = out.uiTaskSeq;
                    if (out.nReturnCode != 0) s.nStop = out.nReturnCode;
                }
                if (out.uiEventCode == ET_STOP_TASK_RSP) s.nStop = out.nReturnCode;
            }
        }
        return done();
    };
    for (SSong& s : songs) {
        std::filesystem::create_directories(s.strFolder);
        auto rec = Record(server.Url(s.strPath), 2, 5, 10);
        rec->stBasicProfile.uiGUITaskID = s.uiGUI;
        std::snprintf(rec->stBasicProfile.sTargetFilePath, sizeof(rec->stBasicProfile.sTargetFilePath),
                      "%s", s.strFolder.c_str());
        ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
        s.saved = std::move(rec);
    }
    // Both under way with pieces in their seeds, then stopped.
    auto SeedsWithPieces = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir / "Seed", ec)) {
            const std::string strName = e.path().filename().string();
            if (strName.size() < 4 || strName.compare(strName.size() - 4, 4, ".dgi") != 0) continue;
            const std::string strBytes = ReadFile(e.path().string());
            if (strBytes.size() < 500) continue;
            const auto* p = reinterpret_cast<const unsigned char*>(strBytes.data() + 496);
            n += (p[0] | p[1] << 8) > 0 ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(Drain(60s, [&] { return SeedsWithPieces() == 2; })) << "seeds with pieces";
    for (SSong& s : songs) {
        ASSERT_NE(s.nTaskID, 0);
        ASSERT_EQ(L().StopTask(s.nTaskID, s.uiTaskSeq, s.uiGUI), 0);
    }
    ASSERT_TRUE(Drain(60s, [&] { return songs[0].nStop != -999 && songs[1].nStop != -999; }));
    for (SSong& s : songs) {
        ASSERT_EQ(s.nStop, 302) << s.strPath;
        ASSERT_EQ(L().GetBasic(s.nTaskID, s.uiTaskSeq, s.uiGUI, &s.saved->stBasicProfile,
                               sizeof(stTaskBasicProfile_t)),
                  0);
        s.saved->stBasicProfile.nTaskID = 0;
        s.saved->stBasicProfile.uiTaskSeq = 0;
        s.nStop = -999;
    }

    // A restart of the service; both resume from their own seeds.
    L().StopService();
    L().CleanupService();
    Route(0);
    const size_t nBefore = server.Requests().size();
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    for (SSong& s : songs) ASSERT_EQ(L().NewAndStartTask(s.saved.get(), sizeof(stTaskInfo_t)), 0);
    ASSERT_TRUE(Drain(120s, [&] { return songs[0].nStop != -999 && songs[1].nStop != -999; }));
    const std::vector<qvtest::SLoggedRequest> requests = server.Requests();
    for (SSong& s : songs) {
        EXPECT_EQ(s.nStop, 304) << s.strPath;
        EXPECT_TRUE(ReadFile(s.strFolder + "/song.mp3") == qvtest::PatternBytes(s.nSeed, 0, nSize))
            << s.strPath;
        for (size_t i = nBefore; i < requests.size(); ++i) {
            if (requests[i].m_strPath == s.strPath) {
                EXPECT_NE(requests[i].Header("Range"), "bytes=0-") << s.strPath << " started over";
            }
        }
    }

    // Deleting the first song (its task, then its seed) leaves the second's seed.
    bool bDeleted = false;
    ASSERT_EQ(L().DeleteTask(songs[0].nTaskID, songs[0].uiTaskSeq, songs[0].uiGUI, 0), 0);
    for (auto tEnd = std::chrono::steady_clock::now() + 60s;
         !bDeleted && std::chrono::steady_clock::now() < tEnd;) {
        stEventOutputInfo_t out{};
        L().Response(&out, sizeof(out), 0);
        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) std::this_thread::sleep_for(10ms);
        bDeleted = out.uiEventCode == ET_DELETE_TASK_RSP && out.uiGUITaskID == songs[0].uiGUI;
    }
    ASSERT_TRUE(bDeleted);
    EXPECT_EQ(L().DeleteTemporaryFile(songs[0].saved->stBasicProfile.ucOriginalURLKey), 0);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir / "Seed")) {
        const std::string strName = e.path().filename().string();
        if (strName.find(".dgi") != std::string::npos) left.push_back(ReadFile(e.path().string()));
    }
    ASSERT_EQ(left.size(), 1u);
    ASSERT_GE(left[0].size(), 492u);
    EXPECT_EQ(0, std::memcmp(left[0].data() + 472, songs[1].saved->stBasicProfile.ucOriginalURLKey, 20));
}

// The process that downloads is killed outright; a new one started for the
// same URL and file picks up from the seed and the file arrives identical.
TEST(HttpDownloadKilled, ResumesFromTheSeedAfterSigkill) {
    qvtest::TempDir dir;
    qvtest::TempDir root;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(root.ok());
    ASSERT_NE(L().pHandle, nullptr);
    const uint64_t nSize = 24ull * 1024 * 1024;
    {
        std::ofstream out(root / "k.mp3", std::ios::binary);
        std::string strChunk = qvtest::PatternBytes(31, 0, nSize);
        out.write(strChunk.data(), static_cast<std::streamsize>(strChunk.size()));
    }
    qvtest::CNginxFixture nginx;
    auto r = nginx.Start(root.path(), 1ull * 1024 * 1024);
    if (r == qvtest::EFixtureStart::NotInstalled) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(r, qvtest::EFixtureStart::Started) << nginx.Error();

    stServiceProviderCfg_t cfg{};
    std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
    std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
    stTaskBasicProfile_t& b = p->stBasicProfile;
    b.uiGUITaskID = 9;
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", nginx.Url("/k.mp3").c_str());
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "k.mp3");
    b.uiConnectTimeout = 10;
    b.eTaskType = DG_TASKTYPE_URL;
    p->stURLSubtaskProfile.uiMaxConnections = 4;
    p->stURLSubtaskProfile.uiRetryTimes = 5;
    p->stURLSubtaskProfile.bStartUrlSubtask = 1;

    // The log writer thread could hold its lock at the fork, and the child
    // logs: from here on the log is written synchronously.
    CLogger::Instance()->Stop();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "child.log").c_str());
        if (L().StartService(&cfg, sizeof(cfg)) != 0) _exit(2);
        if (L().NewAndStartTask(p.get(), sizeof(stTaskInfo_t)) != 0) _exit(3);
        for (;;) {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            usleep(10000);
        }
    }
    // Killed once the seed records part of the file, and before all of it.
    const std::string strSeed = dir / "Seed/k.mp3.dgi";
    int nPercent = -1;
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        std::string strBytes = ReadFile(strSeed);
        if (strBytes.size() < 500) return false;
        const auto* pPercent = reinterpret_cast<const unsigned char*>(strBytes.data() + 496);
        nPercent = pPercent[0] | pPercent[1] << 8 | pPercent[2] << 16 | pPercent[3] << 24;
        return nPercent > 0;
    })) << "no progress in the seed file";
    kill(pid, SIGKILL);
    ASSERT_LT(nPercent, 100) << "the download ended before the kill";
    int nStatus = 0;
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(nStatus));

    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    // The program keeps the record it was told of (event 110) and starts it again.
    b.eDownloadStatus = DG_FILE_DOWNLOAD;
    b.uiFileSizeB = static_cast<uint32_t>(nSize);
    std::snprintf(b.sFinalURL, sizeof(b.sFinalURL), "%s", b.sOriginalURL);
    GetSHA1Digest(b.sFinalURL, std::strlen(b.sFinalURL), b.ucFinalURLKey);
    std::snprintf(b.sRefURL, sizeof(b.sRefURL), "http://127.0.0.1");  // as the engine wrote it
    ASSERT_EQ(L().NewAndStartTask(p.get(), sizeof(stTaskInfo_t)), 0);
    int32_t nStop = -999;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && nStop == -999) {
        stEventOutputInfo_t out{};
        L().Response(&out, sizeof(out), 0);
        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (out.uiEventCode == ET_STOP_TASK_RSP) nStop = out.nReturnCode;
        if (out.uiEventCode == ET_CREATE_AND_START_RSP && out.nReturnCode != 0)
            nStop = out.nReturnCode;
    }
    std::string strLog = ReadFile(dir / "engine.log");
    L().StopService();
    L().CleanupService();
    EXPECT_EQ(nStop, 304);
    // The second process never asked for the start of the file again.
    EXPECT_EQ(strLog.find("Range: bytes=0-"), std::string::npos);
    std::string strGot = ReadFile(dir / "k.mp3");
    ASSERT_EQ(strGot.size(), nSize);
    EXPECT_TRUE(strGot == ReadFile(root / "k.mp3"));
}

}  // namespace
