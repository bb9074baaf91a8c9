// Downloads from the task's own URL and from further URLs that the DG test
// peer names, through libfetchery.so loaded as the program loads it: the file
// that arrives, which mirrors end black-listed in the task's record, how the
// subtask answers the server's refusals, and a resumed task that needs no
// second question to the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CDGTestPeer.h"
#include "FetcheryApi.h"
#include "fetchery/DownloadTaskFixture.h"
#include "hash/SHA1.h"
#include "support/BodyPattern.h"
#include "support/CScriptedFtpPeer.h"
#include "support/CScriptedHttpServer.h"
#include "support/TestTiming.h"
#include "support/LoopbackPort.h"

namespace {

using namespace std::chrono_literals;
using qvtest::L;
using qvtest::ReadFile;
using qvtest::SHttpBody;
using qvtest::SHttpResponse;

constexpr unsigned kPeerWaitMs = 60000;

dgpeer::Bytes UrlKey(const std::string& strUrl) {
    dgpeer::Bytes key(20);
    SHA1Digest(strUrl.data(), strUrl.size(), key.data());
    return key;
}

dgpeer::Bytes ToBytes(const std::string& str) {
    return dgpeer::Bytes(str.begin(), str.end());
}

struct MultiSource : qvtest::DownloadTaskFixture {
    dgpeer::CDGTestPeer peer;
    uint64_t nSize = 1024 * 1024 + 777;
    std::string strContent;
    // The bodies made with Held() only trickle until this is set: a test
    // keeps its download running until the state it looks at is reached.
    std::atomic<bool> bLetGo{false};

    void SetUp() override {
        ASSERT_EQ(peer.Start(), 0);
        cfg.LogLevel = 7;
        std::snprintf(cfg.ServerIP, sizeof(cfg.ServerIP), "127.0.0.1");
        cfg.ServerPort = peer.Port();
        cfg.RecvUdpPort = qvtest::FreeLoopbackUdpPort();
        cfg.ServerTimeout = 2;
        cfg.ServerResendTimes = 0;
        cfg.ClientVersion = 3211;
        std::snprintf(cfg.ClientId, sizeof(cfg.ClientId), "QV-CLIENT-000018");
        qvtest::DownloadTaskFixture::SetUp();
        // Signed on once the first heartbeat is answered.
        ASSERT_TRUE(peer.WaitFor(70, 1, kPeerWaitMs));
        ASSERT_TRUE(qvtest::WaitForLogText(dir / "engine.log", "HeartbeatInterval(", 60s));
        strContent = qvtest::PatternBytes(41, 0, nSize);
    }
    void TearDown() override {
        if (::testing::Test::HasFailure() && std::getenv("QV_SHOW_ENGINE_LOG") != nullptr)
            std::fprintf(stderr, "%s\n", Log().c_str());
        bLetGo = true;
        qvtest::DownloadTaskFixture::TearDown();
        peer.Stop();
    }

    // The own URL, known to the peer under its key.
    std::string OwnUrl(const SHttpResponse& resp) {
        server.SetRoute("/own/song.mp3", resp);
        const std::string strUrl = server.Url("/own/song.mp3");
        dgpeer::CatalogueEntry entry;
        entry.fileName = "song.mp3";
        entry.content = ToBytes(strContent);
        entry.dgrid = 4711;
        peer.AddFile(UrlKey(strUrl), entry);
        return strUrl;
    }
    void Mirrors(const std::vector<std::string>& vecUrls, uint32_t uiError = 0) {
        auto script = peer.GetScript();
        script.queryURLs = vecUrls;
        script.queryURLsError = uiError;
        peer.SetScript(script);
    }
    SHttpResponse Throttled(uint64_t nSeed, uint64_t nBytes, uint64_t nBytesPerSecond) {
        SHttpResponse r = SHttpResponse::Ok(SHttpBody::Pattern(nSeed, nBytes));
        r.m_nBytesPerSecond = nBytesPerSecond;
        r.m_nWriteBytes = 4096;
        return r;
    }
    // A throttled body that only trickles until LetGo().
    SHttpResponse Held(uint64_t nSeed, uint64_t nBytes, uint64_t nBytesPerSecond) {
        SHttpResponse r = Throttled(nSeed, nBytes, nBytesPerSecond);
        r.m_fnTrickleUntil = [this] { return bLetGo.load(); };
        return r;
    }
    void LetGo() { bLetGo = true; }
    // Starts the task, waits until `state` holds, lets the held bodies go and
    // waits for the task's end: its stop code, or -998 when the state never came.
    template <class State>
    int32_t RunUntilThenLetGo(const stTaskInfo_t& rec, State state,
                              std::chrono::seconds wait = 120s) {
        EXPECT_EQ(L().NewAndStartTask(&rec, sizeof(stTaskInfo_t)), 0);
        const bool bReached = qvtest::WaitUntil(state, 90s);
        LetGo();
        const int32_t nStop = WaitForStop(wait);
        return bReached ? nStop : -998;
    }
    // Whether the engine log has a line with both texts.
    bool LogHasLine(const std::string& strA, const std::string& strB) {
        const std::string strLog = Log();
        for (size_t nAt = strLog.find(strA); nAt != std::string::npos;
             nAt = strLog.find(strA, nAt + 1)) {
            const size_t nBegin = strLog.rfind('\n', nAt);
            const size_t nEnd = strLog.find('\n', nAt);
            const std::string strLine =
                strLog.substr(nBegin == std::string::npos ? 0 : nBegin, nEnd - nBegin);
            if (strLine.find(strB) != std::string::npos) return true;
        }
        return false;
    }
    bool BlackListed(const std::string& strPath) {
        return LogHasLine("Add URL into Black list", strPath);
    }
    size_t LogCount(const std::string& strText) {
        const std::string strLog = Log();
        size_t n = 0;
        for (size_t nAt = strLog.find(strText); nAt != std::string::npos;
             nAt = strLog.find(strText, nAt + 1))
            ++n;
        return n;
    }
    std::unique_ptr<stTaskInfo_t> TransferRecord(const std::string& strUrl, uint32_t uiConns) {
        auto p = Record(strUrl, uiConns, 3, 5);
        GetSHA1Digest(strUrl.data(), strUrl.size(), p->stBasicProfile.ucOriginalURLKey);
        p->stTRNSubtaskProfile.bP2SPMode = 1;
        p->stTRNSubtaskProfile.bExtraSourceMode = 1;
        p->stTRNSubtaskProfile.uiGroupRetryTimes = 1;
        return p;
    }
    int32_t Run(const stTaskInfo_t& rec, std::chrono::seconds wait = 120s) {
        EXPECT_EQ(L().NewAndStartTask(&rec, sizeof(stTaskInfo_t)), 0);
        return WaitForStop(wait);
    }
    // The URL lists the task's record holds after its transfer subtask ended.
    stTRNSubtaskProfile_t TrnProfile() {
        std::unique_ptr<stTRNSubtaskProfile_t> p(new stTRNSubtaskProfile_t{});
        EXPECT_EQ(L().GetTRN(nTaskID, uiTaskSeq, 7, p.get(), sizeof(stTRNSubtaskProfile_t)), 0);
        return *p;
    }
    static int32_t StatusOf(const stTRNSubtaskProfile_t& prof, const std::string& strUrl) {
        for (uint32_t i = 0; i < prof.uiURLCount && i < 100; ++i)
            if (strUrl == prof.stURLList[i].sURL) return prof.stURLList[i].nURLStatus;
        return -99;
    }
    size_t RequestsTo(const std::string& strPath) {
        size_t n = 0;
        for (const auto& req : server.Requests())
            if (req.m_strPath == strPath) ++n;
        return n;
    }
    std::string Log() { return ReadFile(dir / "engine.log"); }
    // The return code of the next event of the code (-999 when none came).
    // Notes the task's handle from its create answer on the way.
    int32_t WaitForEvent(uint32_t uiCode) {
        int32_t nCode = -999;
        qvtest::WaitUntil([&] {
            stEventOutputInfo_t out{};
            L().Response(&out, sizeof(out), 0);
            if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) return false;
            if ((out.uiEventCode == ET_CREATE_AND_START_RSP ||
                 out.uiEventCode == ET_CREATE_AND_START_OK) &&
                out.nReturnCode == 0) {
                nTaskID = out.nTaskID;
                uiTaskSeq = out.uiTaskSeq;
            }
            if (out.uiEventCode != uiCode) return false;
            nCode = out.nReturnCode;
            return true;
        });
        return nCode;
    }
};

// The version the DG client announces, and a message of the program's own
// that reaches the server through it.
TEST_F(MultiSource, ClientVersionAndAppDefinedMessageReachTheServer) {
    EXPECT_EQ(L().ClientVersion(), 210003211u);
    const std::string strPayload = "uninstall report";
    ASSERT_EQ(L().AppDefinedMsgReq(strPayload.data(), static_cast<uint32_t>(strPayload.size())), 0);
    ASSERT_TRUE(peer.WaitFor(100, 1, kPeerWaitMs));
    EXPECT_EQ(peer.Requests(100)[0].msg.Raw(1), ToBytes(strPayload));
    const std::string strLong(2049, 'x');
    EXPECT_EQ(L().AppDefinedMsgReq(strLong.data(), 2049), -1);
}

TEST_F(MultiSource, TwoMirrorsOneCorruptGiveTheWholeFileAndTheCorruptOneIsBlackListed) {
    // The own URL and the good mirror are slow to start, so the fast corrupt
    // mirror takes blocks first and also goes back for the ones it spoilt.
    SHttpResponse own = Held(41, nSize, 256 * 1024);
    const std::string strOwn = OwnUrl(own);
    SHttpResponse good = Throttled(41, nSize, 512 * 1024);
    good.m_nDelayBeforeHeadMs = 1500;
    server.SetRoute("/good/song.mp3", good);
    server.SetRoute("/bad/song.mp3", SHttpResponse::Ok(SHttpBody::Pattern(99, nSize)));
    const std::string strGood = server.Url("/good/song.mp3");
    const std::string strBad = server.Url("/bad/song.mp3");
    Mirrors({strGood, strBad});

    auto rec = TransferRecord(strOwn, 1);
    EXPECT_EQ(RunUntilThenLetGo(*rec,
                                [&] {
                                    return RequestsTo("/good/song.mp3") > 0 &&
                                           BlackListed("/bad/song.mp3");
                                }),
              304);
    EXPECT_TRUE(ReadFile(Target()) == strContent);
    EXPECT_EQ(peer.Count(30), 1u);
    EXPECT_GE(peer.Count(40), 1u);
    EXPECT_GT(RequestsTo("/good/song.mp3"), 0u);
    EXPECT_GT(RequestsTo("/bad/song.mp3"), 0u);
    const stTRNSubtaskProfile_t prof = TrnProfile();
    EXPECT_EQ(StatusOf(prof, strBad), 1) << Log();
    EXPECT_EQ(StatusOf(prof, strGood), 0);
    EXPECT_EQ(prof.uiDGRID, 4711u);
}

// A mirror may be an FTP server: its group fetches pieces over FTP beside the
// own URL's HTTP connections.
TEST_F(MultiSource, FtpMirrorFetchesBesideTheOwnURL) {
    const std::string strOwn = OwnUrl(Held(41, nSize, 128 * 1024));
    qvtest::CScriptedFtpPeer ftp;
    qvtest::SFtpScript script;
    script.m_strFile = strContent;
    ASSERT_TRUE(ftp.Start(script));
    const std::string strFtp = ftp.Url("/pub/song.mp3");
    Mirrors({strFtp});
    auto Retrs = [&] {
        size_t nRetr = 0;
        for (const auto& session : ftp.Sessions())
            for (const std::string& strLine : session) nRetr += strLine.rfind("RETR", 0) == 0;
        return nRetr;
    };
    auto rec = TransferRecord(strOwn, 1);
    EXPECT_EQ(RunUntilThenLetGo(*rec, [&] { return Retrs() > 0; }), 304);
    EXPECT_TRUE(ReadFile(Target()) == strContent);
    EXPECT_GT(Retrs(), 0u);
    EXPECT_EQ(StatusOf(TrnProfile(), strFtp), 0);
    ftp.Stop();
}

// Mirrors that must never be used again: one that redirects, one that serves
// another size (stopped while it still fetches), one that answers an error
// page (and whose password never reaches the log).
TEST_F(MultiSource, RedirectingResizedAndErrorMirrorsAreBlackListed) {
    const std::string strOwn = OwnUrl(Held(41, nSize, 192 * 1024));
    server.SetRoute("/moved/song.mp3", SHttpResponse::Redirect(302, server.Url("/good/song.mp3")));
    server.SetRoute("/bigger/song.mp3", Throttled(41, nSize + 4096, 64 * 1024));
    server.SetRoute("/good/song.mp3", Throttled(41, nSize, 256 * 1024));
    const std::string strMoved = server.Url("/moved/song.mp3");
    const std::string strBigger = server.Url("/bigger/song.mp3");
    // A mirror URL with a password: never in the log in the clear.
    const std::string strMissing =
        "http://fan:s3cr3t-pw@127.0.0.1:" + std::to_string(server.Port()) + "/missing/song.mp3";
    Mirrors({strMoved, strBigger, strMissing});

    auto rec = TransferRecord(strOwn, 2);
    EXPECT_EQ(RunUntilThenLetGo(*rec,
                                [&] {
                                    return BlackListed("/moved/song.mp3") &&
                                           BlackListed("/bigger/song.mp3") &&
                                           BlackListed("/missing/song.mp3");
                                }),
              304);
    EXPECT_TRUE(ReadFile(Target()) == strContent);
    const stTRNSubtaskProfile_t prof = TrnProfile();
    EXPECT_EQ(StatusOf(prof, strMoved), 1);
    EXPECT_EQ(StatusOf(prof, strBigger), 1);
    EXPECT_EQ(StatusOf(prof, strMissing), 1);
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("Invalid Redirect url"), std::string::npos);
    EXPECT_NE(strLog.find("Invalid FileSizeB("), std::string::npos);
    EXPECT_NE(strLog.find("/missing/song.mp3"), std::string::npos);
    EXPECT_EQ(strLog.find("s3cr3t-pw"), std::string::npos);
    // Each refused mirror had one group, never a second: no retry loop.
    EXPECT_EQ(RequestsTo("/good/song.mp3"), 0u);
    EXPECT_LE(RequestsTo("/bigger/song.mp3"), 3u);
}

// Seven URLs and room for five groups: groups 1 to 5 start; when the group
// of a dead mirror gives up (501) its URL goes back to the head of the
// available list and the next group (GP6) takes it again.
TEST_F(MultiSource, SevenURLsFillFiveGroupsAndARetriedURLComesBackFirst) {
    nSize = 3 * 1024 * 1024;
    strContent = qvtest::PatternBytes(41, 0, nSize);
    const std::string strOwn = OwnUrl(Held(41, nSize, 256 * 1024));
    std::vector<std::string> vecUrls;
    for (int i = 1; i <= 6; ++i) {
        const std::string strPath = "/m" + std::to_string(i) + "/song.mp3";
        server.SetRoute(strPath, Throttled(41, nSize, 128 * 1024));
        vecUrls.push_back(server.Url(strPath));
    }
    // A mirror with nothing listening: its group's connection fails and gives up.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string strDead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/d.mp3";
    ::close(fd);
    vecUrls.push_back(strDead);  // the last one named is the first one taken
    Mirrors(vecUrls);

    auto rec = TransferRecord(strOwn, 1);
    rec->stTRNSubtaskProfile.uiMaxConnGroups = 5;
    rec->stTRNSubtaskProfile.uiGroupMaxConnections = 1;
    rec->stTRNSubtaskProfile.uiGroupRetryTimes = 0;
    ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    const std::string strLog = dir / "engine.log";
    ASSERT_TRUE(
        qvtest::WaitForLogText(strLog, "Add URL into Avail list back. URL = " + strDead, 60s));
    ASSERT_TRUE(qvtest::WaitForLogText(strLog, "(ETK1,SK2,GP6)", 60s));
    LetGo();
    EXPECT_EQ(WaitForStop(180s), 304);
    EXPECT_TRUE(ReadFile(Target()) == strContent);
    const std::string strText = Log();
    // Groups 1 to 5 went to the last five URLs named; the dead one, back at
    // the head of the list each time, took every later group, so m1 and m2
    // waited.
    for (int i = 1; i <= 6; ++i)
        EXPECT_NE(strText.find("(ETK1,SK2,GP" + std::to_string(i) + ")"), std::string::npos) << i;
    EXPECT_EQ(RequestsTo("/m1/song.mp3"), 0u);
    EXPECT_EQ(RequestsTo("/m2/song.mp3"), 0u);
    EXPECT_NE(strText.find("Import a new available URL " + vecUrls[0]), std::string::npos);
}

// The server's refusals: 702 is answered by asking again while the retry
// count lasts, a dropped GetDownloadInfo times out as an error (433); either
// way the task goes on with its own URL alone.
TEST_F(MultiSource, ServerRefusalsEndOnlyTheTransferSubtask) {
    struct Case {
        const char* szName;
        uint32_t uiServerRetryTimes;
        uint32_t uiDownloadInfoError;
        uint32_t uiQueryError;
        bool bDropDownloadInfo;
        size_t nDownloadInfoRequests;
        const char* szLogText;
    } cases[] = {
        {"a", 2, 702, 0, false, 3, "Get Download Info Retry finish!"},
        {"b", 0, 702, 0, false, 1, "Get Download Info Retry finish!"},
        {"c", 0, 0, 0, true, 1, "Transfer subtask get download info failed for task"},
        {"d", 0, 0, 702, false, 1, "Transfer Subtask will stop for QueryUrlsRetryTimes = 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        strFileName = std::string(c.szName) + ".mp3";
        const size_t nBefore = peer.Count(30);
        const std::string strPath = std::string("/") + c.szName + "/song.mp3";
        // Held until the server's answers and retries have come.
        bLetGo = false;
        server.SetRoute(strPath, Held(41, nSize, 96 * 1024));
        const std::string strUrl = server.Url(strPath);
        dgpeer::CatalogueEntry entry;
        entry.fileName = "song.mp3";
        entry.content = ToBytes(strContent);
        entry.dgrid = 9;
        peer.AddFile(UrlKey(strUrl), entry);
        auto script = peer.GetScript();
        script.downloadInfoError = c.uiDownloadInfoError;
        script.queryURLsError = c.uiQueryError;
        script.queryURLs = {};
        peer.SetScript(script);
        if (c.bDropDownloadInfo) peer.AddFault(30, dgpeer::Fault::Drop);
        auto rec = TransferRecord(strUrl, 2);
        rec->stTRNSubtaskProfile.uiServerRetryTimes = c.uiServerRetryTimes;
        const size_t nTexts = LogCount(c.szLogText);
        EXPECT_EQ(RunUntilThenLetGo(*rec, [&] { return LogCount(c.szLogText) > nTexts; }), 304);
        EXPECT_TRUE(ReadFile(Target()) == strContent);
        EXPECT_EQ(peer.Count(30) - nBefore, c.nDownloadInfoRequests);
        EXPECT_NE(Log().find(c.szLogText), std::string::npos);
    }
    EXPECT_NE(Log().find("m_uiQueryUrlsRetryTimes already - 1, and now is 0"), std::string::npos);
}

// The server is asked about a download only for a final URL within its
// report limit (the default 398 characters): the own URL redirects to a
// final URL of 398 characters, then of 399.
TEST_F(MultiSource, AFinalURLPastTheReportLimitKeepsTheServerUnasked) {
    nSize = 64 * 1024;
    strContent = qvtest::PatternBytes(41, 0, nSize);
    const std::string strLimitLog = "Transfer subtask will not start up for URL length limitation.";
    for (const size_t nLength : {398u, 399u}) {
        SCOPED_TRACE(nLength);
        strFileName = "len" + std::to_string(nLength) + ".mp3";
        const std::string strStart = "/start" + std::to_string(nLength) + ".mp3";
        const size_t nPathLength = nLength - server.Url("/").size() + 1;
        const std::string strFinalPath = "/" + std::string(nPathLength - 5, 'f') + ".mp3";
        const std::string strFinal = server.Url(strFinalPath);
        ASSERT_EQ(strFinal.size(), nLength);
        bLetGo = false;
        server.SetRoute(strFinalPath, Held(41, nSize, 1024 * 1024));
        server.SetRoute(strStart, SHttpResponse::Redirect(302, strFinal));
        const size_t nAsked = peer.Count(30);
        const size_t nLimitLines = LogCount(strLimitLog);
        auto rec = TransferRecord(server.Url(strStart), 1);
        // The download is held until the question went or the limit was logged.
        EXPECT_EQ(RunUntilThenLetGo(*rec,
                                    [&] {
                                        return peer.Count(30) > nAsked ||
                                               LogCount(strLimitLog) > nLimitLines;
                                    }),
                  304);
        EXPECT_TRUE(ReadFile(Target()) == strContent);
        stTaskBasicProfile_t basic{};
        ASSERT_EQ(L().GetBasic(nTaskID, uiTaskSeq, 7, &basic, sizeof(basic)), 0);
        EXPECT_EQ(std::string(basic.sFinalURL), strFinal);
        if (nLength == 398) {
            EXPECT_EQ(peer.Count(30), nAsked + 1);
            EXPECT_EQ(LogCount(strLimitLog), nLimitLines);
        } else {
            EXPECT_EQ(peer.Count(30), nAsked);
            EXPECT_TRUE(LogHasLine(strLimitLog, "Cur:399, limit:398"));
        }
    }
}

// A task stopped half-way keeps the server's answer and its URL lists in its
// record: resumed, it goes straight to fetching and asks the server nothing.
TEST_F(MultiSource, ResumedTaskWithACompleteSeedGoesStraightToTheData) {
    nSize = 2 * 1024 * 1024;
    strContent = qvtest::PatternBytes(41, 0, nSize);
    // Both held until the task was stopped: the first run never ends by itself.
    const std::string strOwn = OwnUrl(Held(41, nSize, 128 * 1024));
    server.SetRoute("/slow/song.mp3", Held(41, nSize, 128 * 1024));
    const std::string strMirror = server.Url("/slow/song.mp3");
    Mirrors({strMirror});
    auto rec = TransferRecord(strOwn, 1);
    ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    ASSERT_EQ(WaitForEvent(ET_CREATE_AND_START_OK), 0);
    ASSERT_TRUE(qvtest::WaitForLogText(dir / "engine.log", "(ETK1,SK2,GP1)", 60s));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return RequestsTo("/slow/song.mp3") > 0; }));
    ASSERT_EQ(L().StopTask(nTaskID, uiTaskSeq, 7), 0);
    ASSERT_EQ(WaitForStop(60s), 302);
    LetGo();

    // The program keeps the record and starts it again.
    std::unique_ptr<stTaskInfo_t> saved(new stTaskInfo_t{});
    *saved = *rec;
    ASSERT_EQ(
        L().GetBasic(nTaskID, uiTaskSeq, 7, &saved->stBasicProfile, sizeof(stTaskBasicProfile_t)),
        0);
    ASSERT_EQ(L().GetTRN(nTaskID, uiTaskSeq, 7, &saved->stTRNSubtaskProfile,
                         sizeof(stTRNSubtaskProfile_t)),
              0);
    EXPECT_EQ(saved->stTRNSubtaskProfile.uiURLCount, 1u);
    EXPECT_EQ(saved->stTRNSubtaskProfile.uiFirstURLGroupID, 5u);
    ASSERT_EQ(L().DeleteTask(nTaskID, uiTaskSeq, 7, 0), 0);
    ASSERT_EQ(WaitForEvent(ET_DELETE_TASK_RSP), 0);

    const size_t nAsked = peer.Count(30);
    saved->stBasicProfile.nTaskID = 0;
    saved->stBasicProfile.uiTaskSeq = 0;
    EXPECT_EQ(Run(*saved), 304);
    EXPECT_TRUE(ReadFile(Target()) == strContent);
    EXPECT_EQ(peer.Count(30), nAsked);
    const std::string strLog = Log();
    EXPECT_NE(strLog.find("Status Info, TransferSubtask in GetData from Init."), std::string::npos);
    EXPECT_NE(
        strLog.find("Import a new available URL " + strMirror + " <ImportURLListFromTaskInfo>"),
        std::string::npos);
}

}  // namespace
