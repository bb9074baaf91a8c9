// FTP downloads end to end through libfetchery.so's exports: a scripted FTP
// peer for the replies no stock server sends, vsftpd for real passive-mode
// transfers over several connections, and a SOCKS5 tunnel for both channels.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetchery/DownloadTaskFixture.h"
#include "log/CLogger.h"
#include "support/BodyPattern.h"
#include "support/CScriptedFtpPeer.h"
#include "support/CScriptedSocksPeer.h"
#include "support/CVsftpdFixture.h"
#include "support/TestTiming.h"

namespace {

using namespace std::chrono_literals;
using qvtest::FileExists;
using qvtest::ReadFile;
using qvtest::SFtpScript;
using FtpDownload = qvtest::DownloadTaskFixture;

size_t CountLines(const std::vector<std::string>& vec, const std::string& strPrefix) {
    return static_cast<size_t>(std::count_if(vec.begin(), vec.end(), [&](const std::string& s) {
        return s.rfind(strPrefix, 0) == 0;
    }));
}

size_t CountText(const std::string& strText, const std::string& strNeedle) {
    size_t n = 0;
    for (size_t i = strText.find(strNeedle); i != std::string::npos;
         i = strText.find(strNeedle, i + 1))
        ++n;
    return n;
}

TEST_F(FtpDownload, ScriptedPeerRepliesThatStillGiveTheFile) {
    const std::string strFile = qvtest::PatternBytes(51, 0, 700000);
    struct Case {
        const char* szName;
        SFtpScript script;
        const char* szUser;  // "" for none
        uint32_t uiConns;
    };
    auto Script = [&](auto fn) {
        SFtpScript s;
        s.m_strFile = strFile;
        fn(s);
        return s;
    };
    const Case cases[] = {
        {"multi-line greeting, anonymous login",
         Script([](SFtpScript& s) {
             s.m_strGreeting = "220-Welcome\r\n220-to 220 land\r\n 220 indented\r\n220 Ready\r\n";
         }),
         "", 1},
        {"USER answered with 230 skips PASS",
         Script([](SFtpScript& s) { s.m_strUserWithoutPassword = "joe"; }), "joe", 1},
        {"user and password from the URL", Script([](SFtpScript&) {}), "ann:s3cret", 1},
        {"a 227 naming another host; cut transfers answered with 226",
         Script([](SFtpScript& s) {
             s.m_strPasvAddress = "10,255,255,1";
             s.m_nCutTransferCode = 226;
         }),
         "", 3},
        {"cut transfers answered with 426", Script([](SFtpScript&) {}), "", 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        qvtest::CScriptedFtpPeer peer;
        ASSERT_TRUE(peer.Start(c.script));
        strFileName = "f" + std::to_string(++n) + ".mp3";
        std::string strUrl = peer.Url("/" + strFileName);
        if (c.szUser[0] != '\0')
            strUrl = "ftp://" + std::string(c.szUser) + "@127.0.0.1:" +
                     std::to_string(peer.Port()) + "/" + strFileName;
        ASSERT_EQ(Download(strUrl, c.uiConns, 2, 5, 60s), 304) << c.szName;
        EXPECT_TRUE(ReadFile(Target()) == strFile) << c.szName;
        auto sessions = peer.Sessions();
        ASSERT_FALSE(sessions.empty()) << c.szName;
        const std::vector<std::string>& first = sessions[0];
        if (c.szUser[0] == '\0') {
            ASSERT_GE(first.size(), 4u) << c.szName;
            EXPECT_EQ(first[0], "USER anonymous") << c.szName;
            EXPECT_EQ(first[1], "PASS anonymous@") << c.szName;
            EXPECT_EQ(first[2], "REST 10") << c.szName;
            EXPECT_EQ(first[3], "SIZE /" + strFileName) << c.szName;
        } else if (std::string(c.szUser) == "joe") {
            EXPECT_EQ(first[0], "USER joe") << c.szName;
            for (const auto& s : sessions) EXPECT_EQ(CountLines(s, "PASS"), 0u) << c.szName;
        } else {
            ASSERT_GE(first.size(), 2u) << c.szName;
            EXPECT_EQ(first[0], "USER ann") << c.szName;
            EXPECT_EQ(first[1], "PASS s3cret") << c.szName;
            // The password never reaches the engine's log: read once a line
            // logged after the whole download is in it.
            const std::string strMarker = "marker after " + strFileName;
            ASSERT_EQ(qvtest::L().WriteLog(LOG_LEVEL_ERR, strMarker.c_str()), 0);
            ASSERT_TRUE(qvtest::WaitForLogText(dir / "engine.log", strMarker)) << c.szName;
            EXPECT_EQ(ReadFile(dir / "engine.log").find("s3cret"), std::string::npos) << c.szName;
        }
        // Nothing failed on the way: no connection was restarted.
        EXPECT_EQ(ReadFile(dir / "engine.log").find("restart CN"), std::string::npos) << c.szName;
    }
}

// A connection that runs into the pieces another one holds gets a piece
// elsewhere and asks for it with a new REST and RETR; the transfer it drops
// costs no retry. The peer holds every transfer but the first until the
// first has ended, so one connection always meets the other's pieces.
TEST_F(FtpDownload, AConnectionThatRunsIntoAnothersPiecesAsksAgainWithoutARetry) {
    SFtpScript script;
    script.m_strFile = qvtest::PatternBytes(55, 0, 1024 * 1024);
    script.m_bHoldLaterTransfers = true;
    qvtest::CScriptedFtpPeer peer;
    ASSERT_TRUE(peer.Start(script));
    strFileName = "d.mp3";
    ASSERT_EQ(Download(peer.Url("/d.mp3"), 2, 2, 30, 120s), 304);
    EXPECT_TRUE(ReadFile(Target()) == script.m_strFile);
    const std::string strLog = ReadFile(dir / "engine.log");
    EXPECT_GT(CountText(strLog, "get a discontinued piece"), 0u);
    EXPECT_EQ(strLog.find("restart CN"), std::string::npos);
    size_t nRetr = 0;
    for (const auto& s : peer.Sessions()) nRetr += CountLines(s, "RETR");
    EXPECT_GE(nRetr, 3u);
}

// Started again from a record that missed the finish, the task learns the
// size anew and finds no piece left: it ends as a finished download instead
// of waiting for a finish event that already went.
TEST_F(FtpDownload, RestartWithEveryPieceOnDiskEndsFinished) {
    SFtpScript script;
    script.m_strFile = qvtest::PatternBytes(56, 0, 82);
    qvtest::CScriptedFtpPeer peer;
    ASSERT_TRUE(peer.Start(script));
    strFileName = "s03.lrc";
    ASSERT_EQ(Download(peer.Url("/s03.lrc"), 2), 304);
    auto rec = RecordThatMissedTheFinish(7);
    ASSERT_EQ(qvtest::L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    EXPECT_EQ(WaitForStop(60s), 304);
    EXPECT_EQ(ReadFile(Target()), script.m_strFile);
    EXPECT_FALSE(FileExists(Target() + ".dg!"));
}

TEST_F(FtpDownload, ScriptedPeerRepliesThatEndEachTryWithRetries) {
    struct Case {
        const char* szName;
        const char* szCommand;
        const char* szReply;
    };
    const Case cases[] = {
        {"SIZE 0", "SIZE", "213 0\r\n"},
        {"REST refused", "REST", "502 No restarts here.\r\n"},
        {"125 to RETR", "RETR", "125 Data connection already open.\r\n"},
        {"another reply before the 227", "PASV", "200 Something else.\r\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SFtpScript script;
        script.m_strFile = qvtest::PatternBytes(52, 0, 50000);
        script.m_mapReplies[c.szCommand] = c.szReply;
        qvtest::CScriptedFtpPeer peer;
        ASSERT_TRUE(peer.Start(script));
        strFileName = "e" + std::to_string(++n) + ".mp3";
        // Two retries: the first try and two more, then the group gives up.
        int32_t nStop = Download(peer.Url("/" + strFileName), 1, 2, 5, 60s);
        EXPECT_NE(nStop, 304) << c.szName;
        EXPECT_NE(nStop, -999) << c.szName;
        EXPECT_FALSE(FileExists(Target())) << c.szName;
        auto sessions = peer.Sessions();
        EXPECT_EQ(sessions.size(), 3u) << c.szName;
        for (const auto& s : sessions)
            EXPECT_EQ(CountLines(s, c.szCommand), 1u) << c.szName;
    }
}

TEST_F(FtpDownload, LineBreaksFromTheUrlNeverReachACommandLine) {
    SFtpScript script;
    script.m_strFile = qvtest::PatternBytes(53, 0, 1000);
    qvtest::CScriptedFtpPeer peer;
    ASSERT_TRUE(peer.Start(script));
    int32_t nStop = Download(peer.Url("/x.mp3%0D%0ADELE%20y"), 1, 1, 5, 60s);
    EXPECT_NE(nStop, -999);
    for (const auto& s : peer.Sessions()) EXPECT_EQ(CountLines(s, "DELE"), 0u);
}

// An HTTP proxy cannot carry FTP: the command connection is made to the
// proxy and, once it is up, refused; the proxy is told nothing and the FTP
// server never hears of the task.
TEST_F(FtpDownload, AnHttpProxyIsRefusedOnceItsConnectionIsUp) {
    SFtpScript script;
    script.m_strFile = qvtest::PatternBytes(56, 0, 50000);
    qvtest::CScriptedFtpPeer peer;
    ASSERT_TRUE(peer.Start(script));
    // The fixture's HTTP server stands in as the proxy and logs what reaches it.
    stProxyProfile_t proxy = qvtest::LoopbackProxy(1, server.Port());
    // Three retries allowed: a refusal is not retried.
    EXPECT_EQ(Download(peer.Url("/p.mp3"), 1, 3, 5, 60s, &proxy), -1);
    EXPECT_TRUE(qvtest::WaitForLogText(dir / "engine.log", "FTP download unsupport proxy type: 1"));
    // The proxy's accepting thread may come after the engine's connect.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return server.ConnectionCount() > 0; }));
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(peer.Sessions().empty());
    EXPECT_FALSE(FileExists(Target()));
}

class FtpFromVsftpd : public FtpDownload {
protected:
    qvtest::TempDir root;
    qvtest::CVsftpdFixture ftp;
    std::string strSource;

    // Writes the source file and starts vsftpd; false (with a skip) when it is not installed.
    bool StartServer(const std::string& strName, uint64_t nSize) {
        EXPECT_TRUE(root.ok());
        strSource = qvtest::PatternBytes(54, 0, nSize);
        std::ofstream(root / strName, std::ios::binary) << strSource;
        auto r = ftp.Start(root.path());
        if (r == qvtest::EFixtureStart::NotInstalled) return false;
        EXPECT_EQ(r, qvtest::EFixtureStart::Started) << ftp.Error();
        return r == qvtest::EFixtureStart::Started;
    }
};

TEST_F(FtpFromVsftpd, SeveralConnectionsGiveAnIdenticalFile) {
    if (!StartServer("big.mp3", 6 * 1024 * 1024 + 4321)) GTEST_SKIP() << ftp.Error();
    strFileName = "big.mp3";
    ASSERT_EQ(Download(ftp.Url("big.mp3"), 4, 3, 10, 120s), 304) << ftp.Log();
    EXPECT_TRUE(ReadFile(Target()) == strSource);
    // vsftpd's 426 for a transfer dropped where connections met cost no retry.
    EXPECT_EQ(ReadFile(dir / "engine.log").find("restart CN"), std::string::npos);
}

TEST_F(FtpFromVsftpd, ThroughSocks5BothChannelsAreTunnelled) {
    if (!StartServer("t.mp3", 1024 * 1024 + 99)) GTEST_SKIP() << ftp.Error();
    qvtest::SSocksScript script;
    script.m_ucMethod = 0x02;
    qvtest::CScriptedSocksPeer socks;
    ASSERT_TRUE(socks.Start(script));
    strFileName = "t.mp3";
    stProxyProfile_t proxy = qvtest::LoopbackProxy(9, socks.Port(), "quaverly", "proxy-pass");
    ASSERT_EQ(Download(ftp.Url("t.mp3"), 2, 3, 10, 60s, &proxy), 304);
    EXPECT_TRUE(ReadFile(Target()) == strSource);
    size_t nControl = 0, nData = 0;
    for (const auto& s : socks.Sessions()) {
        // A connection stopped when the file was complete may end mid-handshake.
        if (s.size() != 3u) continue;
        const std::string& strConnect = s[2];
        const uint16_t nPort = static_cast<uint16_t>(
            (uint8_t(strConnect[strConnect.size() - 2]) << 8) | uint8_t(strConnect.back()));
        (nPort == ftp.Port() ? nControl : nData)++;
    }
    EXPECT_GE(nControl, 1u);
    EXPECT_GE(nData, 1u);
}

}  // namespace
