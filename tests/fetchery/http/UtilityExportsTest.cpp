// Fetchery's utility exports through dlopen, as the program calls them: URL
// parsing and building, digests, cookies, the log, messages of the program's
// own for the DG server, and the seed-file family after real downloads.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DGPeerWire.h"
#include "FetcheryApi.h"
#include "fetchery/DownloadTaskFixture.h"
#include "hash/SHA1.h"
#include "support/BodyPattern.h"
#include "support/CScriptedHttpServer.h"
#include "support/TestTiming.h"

namespace {

using namespace std::chrono_literals;
using qvtest::L;
using qvtest::ReadFile;
using qvtest::SHttpBody;
using qvtest::SHttpResponse;
using UtilityExports = qvtest::DownloadTaskFixture;

TEST(UtilityExportsNoService, ParseAcceptsAtMost1024CharactersAndBuildRoundTrips) {
    ASSERT_NE(L().pHandle, nullptr);
    std::unique_ptr<stURLParseInfo_t> info(new stURLParseInfo_t{});
    // A path and a query near their own limits make 1,024 characters.
    const std::string strHead = "http://host.example/" + std::string(500, 'p') + "?";
    const std::string strExact = strHead + std::string(1024 - strHead.size(), 'q');
    ASSERT_EQ(strExact.size(), 1024u);
    EXPECT_EQ(L().ParseURL(strExact.c_str(), info.get(), sizeof(stURLParseInfo_t)), 0);
    EXPECT_STREQ(info->sHostName, "host.example");
    std::memset(info.get(), 0x5A, sizeof(stURLParseInfo_t));
    const std::string strLong = strExact + "a";
    EXPECT_EQ(L().ParseURL(strLong.c_str(), info.get(), sizeof(stURLParseInfo_t)), -1);
    EXPECT_EQ(L().ParseURL("not a url", info.get(), sizeof(stURLParseInfo_t)), -1);
    EXPECT_EQ(info->sScheme[0], 0x5A);  // a refused text leaves the record alone
    EXPECT_EQ(L().ParseURL(strExact.c_str(), info.get(), sizeof(stURLParseInfo_t) - 1), -1);
    EXPECT_EQ(L().ParseURL(strExact.c_str(), nullptr, sizeof(stURLParseInfo_t)), -1);

    const char* szUrls[] = {
        "http://user:secret@127.0.0.1:8080/dir/song.mp3?x=1&y=2",
        "ftp://anonymous:guest@ftp.example:2121/pub/a.wma",
        "http://www.example.com/b/c.mp3",
    };
    for (const char* szUrl : szUrls) {
        ASSERT_EQ(L().ParseURL(szUrl, info.get(), sizeof(stURLParseInfo_t)), 0) << szUrl;
        char szOut[1100];
        ASSERT_EQ(L().BuildURL(info.get(), sizeof(stURLParseInfo_t), szOut, sizeof(szOut)), 0);
        EXPECT_STREQ(szOut, szUrl);
        // A buffer one byte too small is refused.
        const uint32_t uiTight = static_cast<uint32_t>(std::strlen(szUrl));
        EXPECT_EQ(L().BuildURL(info.get(), sizeof(stURLParseInfo_t), szOut, uiTight), -1) << szUrl;
        EXPECT_EQ(L().BuildURL(info.get(), sizeof(stURLParseInfo_t), nullptr, 100), -1);
    }
    EXPECT_STREQ(info->sFileName, "c.mp3");
    EXPECT_EQ(info->usPort, 80);
}

TEST(UtilityExportsNoService, DigestAndVersionWithoutAService) {
    uint8_t ucDigest[20];
    ASSERT_EQ(L().Sha1Of(reinterpret_cast<const uint8_t*>("abc"), 3, ucDigest), 0);
    const uint8_t ucExpected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                    0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(std::memcmp(ucDigest, ucExpected, 20), 0);
}

// The built message is read back with the DG peer's own codec.
TEST(UtilityExportsNoService, AppDefinedMessageOfAtMost2048BytesIsBuilt) {
    std::vector<uint8_t> payload(2049);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(4096, 0xEE);
    uint32_t uiLength = 0;
    ASSERT_EQ(L().BuildAppDefinedDGMsg(payload.data(), 2048, out.data(), 4096, &uiLength), 0);
    ASSERT_GT(uiLength, 2048u);
    ASSERT_LE(uiLength, 4096u);
    dgpeer::Message msg;
    ASSERT_TRUE(dgpeer::ParseMessage(out.data(), uiLength, &msg));
    EXPECT_EQ(msg.command, 100u);
    EXPECT_EQ(msg.field1, 1u);
    EXPECT_EQ(msg.field2, 121u);
    EXPECT_EQ(msg.requestId, 0xFFFFFFFFu);
    EXPECT_EQ(msg.field4, 0u);
    EXPECT_EQ(msg.U32(2), 2048u);
    EXPECT_EQ(msg.Raw(1), dgpeer::Bytes(payload.begin(), payload.begin() + 2048));

    std::vector<uint8_t> untouched(4096, 0xEE);
    uiLength = 77;
    EXPECT_EQ(L().BuildAppDefinedDGMsg(payload.data(), 2049, untouched.data(), 4096, &uiLength),
              -1);
    EXPECT_EQ(untouched, std::vector<uint8_t>(4096, 0xEE));
    EXPECT_EQ(uiLength, 77u);
    // Too small a buffer fails instead of writing past it.
    std::vector<uint8_t> small(100, 0xEE);
    EXPECT_EQ(L().BuildAppDefinedDGMsg(payload.data(), 2048, small.data(), 100, &uiLength), -1);
}

TEST_F(UtilityExports, CookieFitsOnlyIntoABufferLongerThanItsLength) {
    // The cookie store of this run: $QUAVERLY_HOME/cfg/cookies.txt.
    const std::string strCfg = dir / "cfg";
    ASSERT_EQ(::mkdir(strCfg.c_str(), 0700), 0);
    {
        std::ofstream out(strCfg + "/cookies.txt");
        out << "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tsid\tabc123\n";
    }
    const char* szOld = std::getenv("QUAVERLY_HOME");
    const std::string strOld = szOld != nullptr ? szOld : "";
    ::setenv("QUAVERLY_HOME", dir.path().c_str(), 1);
    const std::string strCookie = "sid=abc123";
    const uint32_t uiReported = static_cast<uint32_t>(strCookie.size() + 1);  // with its NUL
    char szBuf[64];
    uint32_t uiSize = uiReported;
    std::memset(szBuf, 'z', sizeof(szBuf));
    EXPECT_EQ(L().GetCookie("http://127.0.0.1/a.mp3", szBuf, &uiSize), -1);
    EXPECT_EQ(szBuf[0], 'z');
    uiSize = uiReported + 1;
    EXPECT_EQ(L().GetCookie("http://127.0.0.1/a.mp3", szBuf, &uiSize), 0);
    EXPECT_STREQ(szBuf, strCookie.c_str());
    EXPECT_EQ(uiSize, uiReported);
    uiSize = sizeof(szBuf);
    EXPECT_EQ(L().GetCookie("http://other.example/a.mp3", szBuf, &uiSize), -1);
    if (szOld != nullptr)
        ::setenv("QUAVERLY_HOME", strOld.c_str(), 1);
    else
        ::unsetenv("QUAVERLY_HOME");
}

TEST_F(UtilityExports, ProgramLinesGoIntoTheEngineLogUnderItsLevel) {
    L().SetLevel(1);
    EXPECT_EQ(L().NeedLog(1), 1);
    EXPECT_EQ(L().NeedLog(2), 0);
    EXPECT_EQ(L().NeedLog(4), 0);
    L().WriteLog(2, "program status line not wanted");
    L().WriteLog(1, "program error line from the shell");
    L().SetLevel(7);
    EXPECT_EQ(L().NeedLog(4), 1);
    EXPECT_TRUE(qvtest::WaitForLogText(dir / "engine.log", "program error line from the shell"));
    EXPECT_EQ(ReadFile(dir / "engine.log").find("program status line not wanted"),
              std::string::npos);
}

TEST_F(UtilityExports, FinishedSeedsAreEnumeratedWithTheProgramsInformation) {
    const uint64_t nSize = 300000;
    server.SetRoute("/a/one.mp3", SHttpResponse::Ok(SHttpBody::Pattern(1, nSize)));
    server.SetRoute("/b/two.mp3", SHttpResponse::Ok(SHttpBody::Pattern(2, nSize)));
    const std::string strOne = server.Url("/a/one.mp3");
    const std::string strTwo = server.Url("/b/two.mp3");
    strFileName = "one.mp3";
    ASSERT_EQ(Download(strOne, 2), 304);
    strFileName = "two.mp3";
    ASSERT_EQ(Download(strTwo, 2), 304);

    uint8_t ucKeyOne[20];
    GetSHA1Digest(strOne.data(), strOne.size(), ucKeyOne);
    const std::string strInfo = "album=Blue;rating=5";
    ASSERT_EQ(L().WriteAddedInfo(ucKeyOne, reinterpret_cast<const uint8_t*>(strInfo.data()),
                                 static_cast<uint32_t>(strInfo.size())),
              0);
    char szBack[64] = {};
    uint32_t uiLength = 0;
    ASSERT_EQ(
        L().ReadAddedInfo(ucKeyOne, reinterpret_cast<uint8_t*>(szBack), sizeof(szBack), &uiLength),
        0);
    EXPECT_EQ(std::string(szBack, uiLength), strInfo);
    uint8_t ucUnknown[20] = {1, 2, 3};
    EXPECT_EQ(
        L().ReadAddedInfo(ucUnknown, reinterpret_cast<uint8_t*>(szBack), sizeof(szBack), &uiLength),
        -1);

    stDGISeedFileHeaderInfo header{};
    uint8_t ucBuf[64];
    EXPECT_EQ(L().FindFinishedSeed(&header, ucBuf, sizeof(ucBuf), &uiLength), -1);  // none open
    ASSERT_EQ(L().OpenFinishedSeedEnum(), 0);
    std::vector<std::string> vecNames;
    while (L().FindFinishedSeed(&header, ucBuf, sizeof(ucBuf), &uiLength) == 0) {
        vecNames.push_back(header.sTargetFileName);
        EXPECT_STREQ(header.sTargetFilePath, dir.path().c_str());
        if (std::memcmp(header.URLKey, ucKeyOne, 20) == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(ucBuf), uiLength), strInfo);
        }
        ASSERT_LT(vecNames.size(), 10u);
    }
    std::sort(vecNames.begin(), vecNames.end());
    EXPECT_EQ(vecNames, (std::vector<std::string>{"one.mp3", "two.mp3"}));
    EXPECT_EQ(L().FindFinishedSeed(&header, ucBuf, sizeof(ucBuf), &uiLength), -1);
    L().CloseFinishedSeedEnum();

    // The seed goes by its URL once no task holds it; the finished file stays.
    ASSERT_EQ(L().DeleteTask(nTaskID, uiTaskSeq, 7, 0), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        stEventOutputInfo_t out{};
        L().Response(&out, sizeof(out), 0);
        return out.uiEventCode == ET_DELETE_TASK_RSP;
    }));
    L().DeleteSeedFile(strTwo.c_str());
    ASSERT_EQ(L().OpenFinishedSeedEnum(), 0);
    size_t nLeft = 0;
    while (L().FindFinishedSeed(&header, ucBuf, sizeof(ucBuf), &uiLength) == 0) ++nLeft;
    L().CloseFinishedSeedEnum();
    EXPECT_EQ(nLeft, 1u);
    EXPECT_TRUE(qvtest::FileExists(dir / "two.mp3"));
}

// Without a running service: 101 while it is stopped, -1 once it is cleaned up.
TEST_F(UtilityExports, SeedFamilyOutsideARunningService) {
    uint8_t ucKey[20] = {};
    uint8_t ucBuf[16];
    uint32_t uiLength = 0;
    stDGISeedFileHeaderInfo header{};
    struct Call {
        const char* szName;
        std::function<int32_t()> fn;
    } calls[] = {
        {"write", [&] { return L().WriteAddedInfo(ucKey, ucBuf, 4); }},
        {"read", [&] { return L().ReadAddedInfo(ucKey, ucBuf, sizeof(ucBuf), &uiLength); }},
        {"open", [&] { return L().OpenFinishedSeedEnum(); }},
        {"find", [&] { return L().FindFinishedSeed(&header, ucBuf, sizeof(ucBuf), &uiLength); }},
    };
    L().StopService();
    for (const Call& c : calls) EXPECT_EQ(c.fn(), FETCHERY_NOT_RUNNING) << c.szName;
    L().CleanupService();
    for (const Call& c : calls) EXPECT_EQ(c.fn(), FETCHERY_FAIL) << c.szName;
    EXPECT_EQ(L().ClientVersion(), 0u);
    EXPECT_TRUE(qvtest::WaitForLogText(dir / "engine.log",
                                       "(SP)GUI find finished seed file failed because Fetchery "
                                       "is not running! Status = 0"));
}

}  // namespace
