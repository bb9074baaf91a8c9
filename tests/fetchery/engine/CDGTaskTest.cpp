// The download task without a running service: its checks at creation, its
// stop codes, the bounded wait for the finish event, and the choice of the
// target file name.

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CDGBlockData.h"
#include "CDGFileConnection.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGLogicConnection.h"
#include "CDGPieceData.h"
#include "CDGProcessThread.h"
#include "CDGTargetFileName.h"
#include "CDGTask.h"
#include "CDGTaskManager.h"
#include "CFetcheryProvider.h"
#include "connection/CTcpConnector.h"
#include "DGEvent.h"
#include "hash/SHA1.h"
#include "asynch/CAsynchResolver.h"
#include "support/CLoopbackDnsServer.h"
#include "support/CScriptedHttpServer.h"
#include "support/CScriptedSocksPeer.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

std::unique_ptr<stTaskInfo_t> MakeRecord(int32_t eTaskType) {
    std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
    stTaskBasicProfile_t& b = p->stBasicProfile;
    b.nTaskID = 7;
    b.uiTaskSeq = 3;
    b.uiGUITaskID = 11;
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "http://127.0.0.1:1/a/song.mp3");
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "/tmp");
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "song");
    b.eTaskType = eTaskType;
    p->stURLSubtaskProfile.bStartUrlSubtask = 0;
    return p;
}

// --- creation checks ------------------------------------------------------

TEST(CDGTask, InitAppliesDefaultsAndClearsWhatAFreshDownloadCannotKnow) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    std::snprintf(rec->stBasicProfile.sFinalURL, sizeof(rec->stBasicProfile.sFinalURL),
                  "http://stale/x.wma");
    rec->stBasicProfile.ucFinalURLKey[0] = 0xAB;
    rec->stBasicProfile.uiFileSizeB = 1234;
    rec->stBasicProfile.uiFileSizeGB = 1;
    rec->stProgressInfo.uiDownloadRate = 99;
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    const stTaskBasicProfile_t& b = task.GetTaskInfo().stBasicProfile;
    EXPECT_EQ(b.uiConnectTimeout, 90u);
    EXPECT_STREQ(b.sFinalURL, "");
    EXPECT_EQ(b.ucFinalURLKey[0], 0);
    EXPECT_EQ(b.uiFileSizeB, 0u);
    EXPECT_EQ(b.uiFileSizeGB, 0u);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_STOPPED);
    EXPECT_EQ(task.GetTaskInfo().stProgressInfo.nTaskStatus, 0);
    EXPECT_EQ(task.GetTaskInfo().stProgressInfo.uiDownloadRate, 0u);
    EXPECT_EQ(task.fini(), 0);
}

TEST(CDGTask, InitRefusesBadProxyAuthAndDownloadStatus) {
    struct Case {
        int32_t nProxyType, nAuthType, eDownloadStatus;
        int nExpected;
    } cases[] = {
        {9, 2, DG_FILE_INIT, 0},  {10, 0, DG_FILE_INIT, -1}, {-1, 0, DG_FILE_INIT, -1},
        {0, 3, DG_FILE_INIT, -1}, {5, 0, DG_FILE_INIT, 0},   {0, 0, 3, -1},
        {0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        auto rec = MakeRecord(DG_TASKTYPE_URL);
        rec->stProxyProfile.nProxyType = c.nProxyType;
        rec->stProxyProfile.nAuthType = c.nAuthType;
        rec->stBasicProfile.eDownloadStatus = c.eDownloadStatus;
        CDGTask task;
        EXPECT_EQ(task.init(rec.get()), c.nExpected)
            << c.nProxyType << "/" << c.nAuthType << "/" << c.eDownloadStatus;
        task.fini();
    }
}

TEST(CDGTask, UnterminatedTextFieldsAreCutInsideTheirArrays) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    std::memset(rec->stBasicProfile.sTargetFileName, 'a',
                sizeof(rec->stBasicProfile.sTargetFileName));
    std::memset(rec->stBasicProfile.sRefURL, 'b', sizeof(rec->stBasicProfile.sRefURL));
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    EXPECT_EQ(std::strlen(task.GetTaskInfo().stBasicProfile.sTargetFileName), 198u);
    EXPECT_EQ(std::strlen(task.GetTaskInfo().stBasicProfile.sRefURL), 1024u);
}

// --- start, stop and stop codes -------------------------------------------

TEST(CDGTask, TransferTypeRunsWithoutSubtasksUntilStopped) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    EXPECT_EQ(task.Stop(), FETCHERY_TASK_STATE);
    EXPECT_EQ(task.Start(), 0);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_RUNNING);
    EXPECT_EQ(task.GetTaskInfo().stProgressInfo.nTaskStatus, 1);
    EXPECT_EQ(task.Start(), FETCHERY_TASK_STATE);
    EXPECT_EQ(task.ProcessTimerEvent(nullptr), 0);
    EXPECT_EQ(task.Stop(), CDGTask::STOP_REQUESTED);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_STOPPED);
    EXPECT_EQ(task.GetTaskInfo().stProgressInfo.nTaskStatus, 0);
    EXPECT_EQ(task.Stop(), FETCHERY_TASK_STATE);
    EXPECT_EQ(task.fini(), 0);
}

TEST(CDGTask, UnknownTaskTypeFailsTheStart) {
    auto rec = MakeRecord(3);
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    EXPECT_EQ(task.Start(), -1);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_STOPPED);
}

// The URL subtask declines (404); the transfer subtask then either declines
// too (434, both switches off) or ends because no DG server is signed on (431).
TEST(CDGTask, DeclinedSubtasksStopTheTaskWithTheirCodes) {
    struct Case {
        uint32_t bP2SPMode, bExtraSourceMode;
        int nExpected;
    } cases[] = {
        {0, 0, CDGTask::STOP_DECLINED},
        {1, 0, CDGTask::STOP_SUBTASK_ENDED},
        {0, 1, CDGTask::STOP_SUBTASK_ENDED},
    };
    for (const Case& c : cases) {
        auto rec = MakeRecord(DG_TASKTYPE_URL);
        rec->stTRNSubtaskProfile.bP2SPMode = c.bP2SPMode;
        rec->stTRNSubtaskProfile.bExtraSourceMode = c.bExtraSourceMode;
        rec->stURLSubtaskProfile.uiMaxConnections = 0;
        CDGTask task;
        ASSERT_EQ(task.init(rec.get()), 0);
        EXPECT_EQ(task.Start(), c.nExpected) << c.bP2SPMode << c.bExtraSourceMode;
        EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_STOPPED);
        EXPECT_FALSE(task.HasSubtask());
        // The subtasks applied their defaults to the task's record on the way.
        EXPECT_EQ(task.GetTaskInfo().stURLSubtaskProfile.uiMaxConnections, 5u);
        EXPECT_EQ(task.GetTaskInfo().stTRNSubtaskProfile.uiMaxConnGroups, 5u);
        EXPECT_EQ(task.GetTaskInfo().stTRNSubtaskProfile.uiGroupMaxConnections, 3u);
        EXPECT_EQ(task.fini(), 0);
    }
}

// One place turns subtask results into stop codes; each row starts from a
// running task without subtasks.
TEST(CDGTask, SubtaskResultsMapToStopCodes) {
    struct Case {
        int32_t nSubtask, nResult, nExpected;
        bool bStillRunning;
    } cases[] = {
        {CDGTask::SUBTASK_TRANSFER, 431, 301, false},
        {CDGTask::SUBTASK_TRANSFER, 434, 303, false},
        {CDGTask::SUBTASK_TRANSFER, -1, -1, false},
        {CDGTask::SUBTASK_TRANSFER, 999, -1, false},
        {CDGTask::SUBTASK_TRANSFER, 432, -1, false},  // no stop reason was recorded
        {CDGTask::SUBTASK_TRANSFER, 436, 0, true},
        {CDGTask::SUBTASK_URL, 408, 308, false},
        {CDGTask::SUBTASK_URL, -1, -1, false},
        {CDGTask::SUBTASK_URL, 405, -1, false},  // only valid with a receive completion
        {CDGTask::SUBTASK_URL, 406, 0, true},
        // 401, 404 and 407 first try the transfer subtask; with its switches off it declines.
        {CDGTask::SUBTASK_URL, 401, 303, false},
        {CDGTask::SUBTASK_URL, 404, 303, false},
        {CDGTask::SUBTASK_URL, 407, 303, false},
    };
    for (const Case& c : cases) {
        auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
        CDGTask task;
        ASSERT_EQ(task.init(rec.get()), 0);
        ASSERT_EQ(task.Start(), 0);
        EXPECT_EQ(task.ProcessDefaultEventReturn(c.nSubtask, c.nResult, 204), c.nExpected)
            << c.nSubtask << ":" << c.nResult;
        EXPECT_EQ(task.GetStatus() == CDGTask::STATUS_RUNNING, c.bStillRunning)
            << c.nSubtask << ":" << c.nResult;
        EXPECT_FALSE(task.HasSubtask());
    }
}

// A stop that arrives while the task waits for its file's finish event is held
// back, but only for a bounded number of ticks.
TEST(CDGTask, StopWaitingForTheFinishEventCompletesAfterABoundedWait) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    ASSERT_EQ(task.Start(), 0);
    ASSERT_EQ(task.ProcessSubtaskGetNewPieceFinish(CDGTask::SUBTASK_URL), 0);
    ASSERT_TRUE(task.IsWaitingFileFinish());
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.Stop(), 0);  // a second request does not restart the wait
    for (int i = 1; i < CDGTask::STOP_WAIT_FILE_FINISH_TICKS; ++i) {
        ASSERT_EQ(task.ProcessTimerEvent(nullptr), 0) << i;
        ASSERT_EQ(task.GetStatus(), CDGTask::STATUS_RUNNING);
    }
    EXPECT_EQ(task.ProcessTimerEvent(nullptr), CDGTask::STOP_REQUESTED);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_STOPPED);
    // A new run is not bound by the old wait.
    ASSERT_EQ(task.Start(), 0);
    EXPECT_FALSE(task.IsWaitingFileFinish());
    EXPECT_EQ(task.Stop(), CDGTask::STOP_REQUESTED);
}

TEST(CDGTask, FinishEventDuringTheWaitReportsTheCompleteFile) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    ASSERT_EQ(task.Start(), 0);
    ASSERT_EQ(task.ProcessSubtaskGetNewPieceFinish(CDGTask::SUBTASK_TRANSFER), 0);
    EXPECT_EQ(task.Stop(), 0);
    EXPECT_EQ(task.ProcessTimerEvent(nullptr), 0);
    EXPECT_EQ(task.FileFinish(), CDGTask::STOP_FILE_COMPLETE);
    EXPECT_EQ(task.GetTaskInfo().stBasicProfile.eDownloadStatus, DG_FILE_FINISH);
    // Events for a stopped task change nothing.
    EXPECT_EQ(task.FileFinish(), 0);
    EXPECT_EQ(task.CancelPiece(), 0);
    EXPECT_EQ(task.BlockInvalid("http://x/"), 0);
}

TEST(CDGTask, InvalidBlockFromTheOwnURLSwitchesThePeerSourcesOff) {
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    rec->stTRNSubtaskProfile.bP2SPMode = 1;
    CDGTask task;
    ASSERT_EQ(task.init(rec.get()), 0);
    ASSERT_EQ(task.Start(), 0);
    EXPECT_EQ(task.BlockInvalid("http://elsewhere/song.mp3"), 0);
    EXPECT_EQ(task.GetTaskInfo().stTRNSubtaskProfile.bP2SPMode, 1u);
    EXPECT_EQ(task.BlockInvalid(rec->stBasicProfile.sOriginalURL), 0);
    EXPECT_EQ(task.GetTaskInfo().stTRNSubtaskProfile.bP2SPMode, 0u);
    EXPECT_EQ(task.GetStatus(), CDGTask::STATUS_RUNNING);
}

// --- target file name -------------------------------------------------------

TEST(CDGTargetFileName, ExtensionOfTheDownloadedFileDecidesTheTargetName) {
    struct Case {
        const char* szWhere;
        const char* szTarget;
        const char* szSource;  // cleaned server name or the final URL's file name
        bool bAppendOnly;      // final URL equal to the original URL
        int nResult;
        const char* szExpected;
    } cases[] = {
        {"redirect, target without ext", "song", "track.mp3", false, 0, "song.mp3"},
        {"redirect, other ext replaced", "song.wma", "track.mp3", false, 0, "song.mp3"},
        {"no redirect, other ext appended", "song.wma", "song.mp3", true, 0, "song.wma.mp3"},
        {"same ext, any case", "Song.MP3", "x.mp3", false, 1, "Song.MP3"},
        {"same ext without redirect", "song.mp3", "song.mp3", true, 1, "song.mp3"},
        {"content-disposition name", "song", "Real Name.ogg", false, 0, "song.ogg"},
        {"DG server's name", "song.tmp", "res.flac", false, 0, "song.flac"},
        {"source without ext", "song", "download", false, 1, "song"},
        {"source ext not alphanumeric", "song", "a.m p3", false, 1, "song"},
        {"source ext too long", "song", "a.abcdefghijklmnopq", false, 1, "song"},
        {"target's dot part is no ext", "Live v1.2 - mix", "a.mp3", false, 0,
         "Live v1.2 - mix.mp3"},
        {"GBK target", "\xB8\xE8\xC7\xFA", "a.mp3", false, 0, "\xB8\xE8\xC7\xFA.mp3"},
    };
    for (const Case& c : cases) {
        char szOut[CDGTargetFileName::MAX_NAME_LEN + 1];
        EXPECT_EQ(CDGTargetFileName::Build(c.szTarget, c.szSource, c.bAppendOnly, szOut), c.nResult)
            << c.szWhere;
        EXPECT_STREQ(szOut, c.szExpected) << c.szWhere;
    }
}

TEST(CDGTargetFileName, AppendThatWouldNotFitKeepsTheName) {
    std::string sTarget(196, 'n');
    char szOut[CDGTargetFileName::MAX_NAME_LEN + 1];
    EXPECT_EQ(CDGTargetFileName::Build(sTarget.c_str(), "a.mp3", false, szOut),
              CDGTargetFileName::NAME_KEPT);
    EXPECT_EQ(std::string(szOut), sTarget);
}

TEST(CDGTargetFileName, ServerNamesAreNamesNeverPaths) {
    struct Case {
        const char* szRaw;
        bool bOk;
        const char* szExpected;
    } cases[] = {
        {"song.mp3", true, "song.mp3"},
        {"\"song.mp3\"", true, "song.mp3"},
        {"  'song.mp3' ", true, "song.mp3"},
        {"\"song.mp3\"; size=100", true, "song.mp3"},
        {"../../etc/passwd", false, ""},
        {"a/b.mp3", false, ""},
        {"a\\b.mp3", false, ""},
        {"..mp3", false, ""},
        {"C:song.mp3", false, ""},
        {"so\nng.mp3", false, ""},
        {"so\x7Fng.mp3", false, ""},
        {"\"\"", false, ""},
        {"", false, ""},
        // A GBK trail byte equal to '\\' is part of a character, not a separator.
        {"\xC4\x5C.mp3", true, "\xC4\x5C.mp3"},
        // A lead byte before '/' is no character: the '/' still counts.
        {"\xE1/x.mp3", false, ""},
    };
    for (const Case& c : cases) {
        char szOut[CDGTargetFileName::MAX_NAME_LEN + 1] = "junk";
        EXPECT_EQ(CDGTargetFileName::CleanServerName(c.szRaw, szOut, sizeof(szOut)), c.bOk)
            << c.szRaw;
        EXPECT_STREQ(szOut, c.szExpected) << c.szRaw;
    }
    std::string sLong(CDGTargetFileName::MAX_NAME_LEN + 1, 'x');
    char szOut[CDGTargetFileName::MAX_NAME_LEN + 1];
    EXPECT_FALSE(CDGTargetFileName::CleanServerName(sLong.c_str(), szOut, sizeof(szOut)));
}

TEST(CDGTargetFileName, FileNameOfAFinalURL) {
    char szOut[CDGTargetFileName::MAX_NAME_LEN + 1];
    EXPECT_TRUE(
        CDGTargetFileName::FileNameFromUrl("http://h/dir/track.mp3?id=3", szOut, sizeof(szOut)));
    EXPECT_STREQ(szOut, "track.mp3");
    EXPECT_FALSE(CDGTargetFileName::FileNameFromUrl("http://h/dir/", szOut, sizeof(szOut)));
    EXPECT_FALSE(CDGTargetFileName::FileNameFromUrl("not a url", szOut, sizeof(szOut)));
}

// --- creation through a running service, in-process -------------------------

struct InProcessService : ::testing::Test {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};
    CFetcheryProvider* pProvider = nullptr;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
        ASSERT_EQ(::mkdir((dir / "Seed").c_str(), 0700), 0);
        pProvider = CFetcheryProvider::instance();
        ASSERT_NE(pProvider, nullptr);
    }
    void TearDown() override {
        if (pProvider != nullptr) pProvider->fini();
    }
    // The temporary target file an earlier run left beside the seed.
    void WritePartFile(const char* szName, uint32_t uiSize) {
        std::FILE* f = std::fopen((dir / (std::string(szName) + ".dg!")).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), uiSize), 0);
        std::fclose(f);
    }
    void Start() {
        ASSERT_EQ(pProvider->init(&cfg), 0);
        ASSERT_EQ(pProvider->start(), 0);
    }
    // The next event, or nReturnCode 1002 once the suite's bound has passed.
    stEventOutputInfo_t Next() {
        stEventOutputInfo_t out{};
        qvtest::WaitUntil([&] {
            out = stEventOutputInfo_t{};
            pProvider->GuiResponse(&out, 0);
            return out.nReturnCode != GUIFETCH_OUTPUTQUEUE;
        });
        return out;
    }
    // Starts a download of AURL into the folder as "endless.mp3", over one
    // connection, and returns its stop (event code 0 when none came in the
    // suite's bound).
    stEventOutputInfo_t DownloadUntilItStops(const std::string& AURL) {
        auto rec = MakeRecord(DG_TASKTYPE_URL);
        stTaskBasicProfile_t& b = rec->stBasicProfile;
        std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", AURL.c_str());
        std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
        std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "endless.mp3");
        rec->stURLSubtaskProfile.bStartUrlSubtask = 1;
        rec->stURLSubtaskProfile.uiMaxConnections = 1;
        if (pProvider->GuiEventHandle(CREATE_AND_START_REQ, 0, 0, 11, rec.get()) != 0) {
            ADD_FAILURE() << "the download was not created";
            return {};
        }
        for (auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < tEnd;) {
            const stEventOutputInfo_t out = Next();
            if (out.uiEventCode == ET_STOP_TASK_RSP) return out;
        }
        return {};
    }
    // Runs two ticks through the process thread, then a request about no
    // task: whatever the work before left to answer comes out ahead of that
    // request's answer, which must therefore be the next event.
    void ExpectNothingMoreAfterTicks() {
        for (int i = 0; i < 2; ++i) {
            ACE_Message_Block* pmb = nullptr;
            ASSERT_EQ(TakeEventElement(pProvider->GetEventPoolID(), &pmb), EVENT_TAKEN);
            EventOf(pmb)->uiEventCode = ET_TIMER;
            EventOf(pmb)->bSuccess = 1;
            ASSERT_NE(pProvider->GetProcessThread()->PutEvent(pmb), -1);
        }
        ASSERT_EQ(pProvider->GuiEventHandle(START_TASK, 99, 1, 999, nullptr), 0);
        stEventOutputInfo_t ev = Next();
        EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_START_TASK_RSP))
            << "event " << ev.uiEventCode << " for " << ev.uiGUITaskID;
        EXPECT_EQ(ev.uiGUITaskID, 999u);
    }
};

// An unfinished seed of the URL is already registered: the program learns the
// file's path once and no task is created (it would be orphaned: the program
// drops its task on this answer).
TEST_F(InProcessService, RegisteredSeedIsAnsweredOnceAndCreatesNoTask) {
    const char* szURL = "http://127.0.0.1:9/music/known.mp3";
    {
        CDGISeedHeaderInfo header(dir / "Seed");
        header.SetTargetFilePath(dir.path().c_str());
        header.SetTargetFileName("known.mp3");
        GetSHA1Digest(szURL, std::strlen(szURL), header.m_URLKey);
        CDGISeedInfo seed(&header, nullptr);
        std::snprintf(seed.m_URL, sizeof(seed.m_URL), "%s", szURL);
        ASSERT_EQ(seed.InitForBlock(300000), 0);
        ASSERT_EQ(seed.StoreToFile(), 0);
    }
    Start();

    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    std::snprintf(rec->stBasicProfile.sOriginalURL, sizeof(rec->stBasicProfile.sOriginalURL), "%s",
                  szURL);
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 11, rec.get()), 0);
    stEventOutputInfo_t ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, FETCHERY_ALREADY_DOWNLOADED);
    EXPECT_EQ(ev.uiGUITaskID, 11u);
    std::string sPath(ev.sEventInfo);
    EXPECT_NE(sPath.find(dir.path()), std::string::npos) << sPath;
    EXPECT_NE(sPath.find("known.mp3"), std::string::npos) << sPath;
    // No second answer, and slot 1 is still free for the next task.
    ExpectNothingMoreAfterTicks();
    auto other = MakeRecord(DG_TASKTYPE_TRANSFER);
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 12, other.get()), 0);
    ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, 0);
    EXPECT_EQ(ev.nTaskID, 1);
}

// A resumed download whose seed holds every block digest: with the peer
// switch off its transfer subtask runs without groups until it is stopped.
TEST_F(InProcessService, DeleteWhileASubtaskRunsIsAnsweredMinusOneAndFreesTheTask) {
    const char* szURL = "http://127.0.0.1:9/music/resume.mp3";
    const uint32_t uiSize = 300000;
    {
        CDGISeedHeaderInfo header(dir / "Seed");
        header.SetTargetFilePath(dir.path().c_str());
        header.SetTargetFileName("resume.mp3");
        GetSHA1Digest(szURL, std::strlen(szURL), header.m_URLKey);
        CDGISeedInfo seed(&header, nullptr);
        std::snprintf(seed.m_URL, sizeof(seed.m_URL), "%s", szURL);
        ASSERT_EQ(seed.InitForBlock(uiSize), 0);
        for (uint32_t i = 0; i < seed.GetBlockCount(); ++i)
            seed.GetBlockData(i)->m_bSHAKnown = true;
        ASSERT_EQ(seed.StoreToFile(), 0);
    }
    WritePartFile("resume.mp3", uiSize);
    Start();

    auto rec = MakeRecord(DG_TASKTYPE_URL);
    stTaskBasicProfile_t& b = rec->stBasicProfile;
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", szURL);
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "resume.mp3");
    b.uiFileSizeB = uiSize;
    b.eDownloadStatus = DG_FILE_DOWNLOAD;
    rec->stTRNSubtaskProfile.bP2SPMode = 0;
    rec->stTRNSubtaskProfile.bExtraSourceMode = 1;

    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 14, rec.get()), 0);
    stEventOutputInfo_t ev = Next();
    ASSERT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(ev.nReturnCode, 0);
    const int32_t nID = ev.nTaskID;
    const uint32_t uiSeq = ev.uiTaskSeq;

    ASSERT_EQ(pProvider->GuiEventHandle(START_TASK, nID, uiSeq, 14, nullptr), 0);
    ev = Next();
    ASSERT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_START_TASK_RSP));
    ASSERT_EQ(ev.nReturnCode, 0);
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(pProvider->GuiGetTaskProgressInfo(nID, uiSeq, 14, &progress), 0);
    EXPECT_EQ(progress.nTaskStatus, 1);

    ASSERT_EQ(pProvider->GuiDeleteRequest(DELETE_TASK, nID, uiSeq, 14, 1), 0);
    ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_DELETE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, -1);
    EXPECT_EQ(pProvider->GuiGetTaskProgressInfo(nID, uiSeq, 14, &progress), FETCHERY_NO_SUCH_TASK);
    // The task went with its subtask; no stop answer follows the delete.
    ExpectNothingMoreAfterTicks();
    // Its seed is free for a new task of the same download.
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 15, rec.get()), 0);
    ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, 0);
}

// Pieces go to connections only once the file is named; when none is left and
// no connection holds one to share, the connection is told so (607); after
// the file is complete, 609.
TEST_F(InProcessService, PiecesAreHandedOutUntilNoneIsLeft) {
    const char* szURL = "http://127.0.0.1:9/music/two.mp3";
    const uint32_t uiSize = 40000;  // two pieces
    {
        CDGISeedHeaderInfo header(dir / "Seed");
        header.SetTargetFilePath(dir.path().c_str());
        header.SetTargetFileName("two.mp3");
        GetSHA1Digest(szURL, std::strlen(szURL), header.m_URLKey);
        CDGISeedInfo seed(&header, nullptr);
        std::snprintf(seed.m_URL, sizeof(seed.m_URL), "%s", szURL);
        ASSERT_EQ(seed.InitForBlock(uiSize), 0);
        ASSERT_EQ(seed.StoreToFile(), 0);
    }
    WritePartFile("two.mp3", uiSize);
    Start();
    auto fresh = MakeRecord(DG_TASKTYPE_TRANSFER);
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 16, fresh.get()), 0);
    stEventOutputInfo_t evFresh = Next();
    ASSERT_EQ(evFresh.nReturnCode, 0);
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    stTaskBasicProfile_t& b = rec->stBasicProfile;
    std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", szURL);
    std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
    std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "two.mp3");
    b.uiFileSizeB = uiSize;
    b.eDownloadStatus = DG_FILE_DOWNLOAD;
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 17, rec.get()), 0);
    stEventOutputInfo_t ev = Next();
    ASSERT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(ev.nReturnCode, 0);

    CDGTaskManager* pManager = pProvider->GetTaskManager();
    CDGLogicConnection conn1, conn2, conn3;
    // The table lock keeps the process thread out while the test drives the tasks.
    {
        CDGTaskManager::CTableGuard guard(*pManager);
        [&] {
            CDGTask* pFresh = pManager->GetTask(evFresh.nTaskID, evFresh.uiTaskSeq);
            CDGTask* pTask = pManager->GetTask(ev.nTaskID, ev.uiTaskSeq);
            ASSERT_NE(pFresh, nullptr);
            ASSERT_NE(pTask, nullptr);
            CDGPieceData* pPiece = reinterpret_cast<CDGPieceData*>(1);
            EXPECT_EQ(pFresh->GetPieceData(&conn1, &pPiece), 0);  // the file is not named yet
            EXPECT_EQ(pPiece, nullptr);
            EXPECT_EQ(pTask->GetPieceData(&conn1, nullptr), -1);
            ASSERT_EQ(pTask->GetPieceData(&conn1, &conn1.m_pPieceData), 0);
            ASSERT_NE(conn1.m_pPieceData, nullptr);
            EXPECT_EQ(pTask->GetPieceData(&conn1, &pPiece), -1);  // it still holds one
            ASSERT_EQ(pTask->GetPieceData(&conn2, &conn2.m_pPieceData), 0);
            ASSERT_NE(conn2.m_pPieceData, nullptr);
            EXPECT_NE(conn1.m_pPieceData->m_uiOffset, conn2.m_pPieceData->m_uiOffset);
            pPiece = nullptr;
            EXPECT_EQ(pTask->GetPieceData(&conn3, &pPiece), CDGTask::CONN_NO_PIECE);
            EXPECT_EQ(pPiece, nullptr);
            ASSERT_EQ(pTask->Start(), 0);
            EXPECT_EQ(pTask->FileFinish(), CDGTask::STOP_FILE_COMPLETE);
            EXPECT_EQ(pTask->GetPieceData(&conn3, &pPiece), CDGTask::CONN_FILE_FINISHED);
        }();
    }
    delete conn1.m_pPieceData;
    delete conn2.m_pPieceData;
    conn1.m_pPieceData = conn2.m_pPieceData = nullptr;
}

// An event made while the table lock is held waits until the lock is let go:
// a getter on the program's thread waiting for the lock must never wait for
// the program to fetch events.
TEST_F(InProcessService, EventsMadeUnderTheTableLockLeaveAfterIt) {
    Start();
    CDGTaskManager* pManager = pProvider->GetTaskManager();
    auto guard = std::make_unique<CDGTaskManager::CTableGuard>(*pManager);
    pManager->GuiEventResponse(ET_FILESIZE_CHANGED, 0, 1, 1, 5, nullptr, 0);
    char* pInfo = static_cast<char*>(NewEventData(4));
    std::memcpy(pInfo, "abc", 4);
    pManager->GuiEventResponse(ET_FILEINFO_COME, 0, 1, 1, 5, pInfo, 4);
    stEventOutputInfo_t out{};
    pProvider->GuiResponse(&out, 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE);
    guard.reset();
    out = Next();
    EXPECT_EQ(out.uiEventCode, static_cast<uint32_t>(ET_FILESIZE_CHANGED));
    out = Next();
    EXPECT_EQ(out.uiEventCode, static_cast<uint32_t>(ET_FILEINFO_COME));
    EXPECT_STREQ(out.sEventInfo, "abc");

    // Information longer than an event can carry is dropped with its event.
    pManager->GuiEventResponse(ET_FILEINFO_COME, 0, 1, 1, 5, NewEventData(MAX_INFO_LEN + 1),
                               MAX_INFO_LEN + 1);
    pManager->GuiEventResponse(ET_FILESIZE_CHANGED, 0, 1, 1, 6, nullptr, 0);
    out = Next();
    EXPECT_EQ(out.uiEventCode, static_cast<uint32_t>(ET_FILESIZE_CHANGED));
    EXPECT_EQ(out.uiGUITaskID, 6u);
}

// A download to resume needs its seed: without one the task is refused.
TEST_F(InProcessService, ResumedDownloadWithoutItsSeedIsRefused) {
    Start();
    auto rec = MakeRecord(DG_TASKTYPE_TRANSFER);
    rec->stBasicProfile.eDownloadStatus = DG_FILE_DOWNLOAD;
    ASSERT_EQ(pProvider->GuiEventHandle(CREATE_TASK, 0, 0, 13, rec.get()), 0);
    stEventOutputInfo_t ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, -1);
    stTaskBasicProfile_t basic{};
    EXPECT_EQ(pProvider->GuiGetTaskBasicProfile(ev.nTaskID, ev.uiTaskSeq, 13, &basic),
              FETCHERY_NO_SUCH_TASK);
}

}  // namespace

// A chunked body whose byte count passes 4 GiB (the count starts just below
// it instead of sending 4 GiB) ends the task with the too-large stop code.
TEST_F(InProcessService, SizelessBodyPastFourGiBEndsWithTheSizeStopCode) {
    qvtest::CScriptedHttpServer server;
    ASSERT_TRUE(server.Start());
    server.SetRoute("/endless.mp3",
                    qvtest::SHttpResponse::Chunked(qvtest::SHttpBody::Pattern(5, 300000), {20000}));
    CDGFileConnection::SetSizelessStartOffset(CDGFileConnection::SIZE_LIMIT - 100000);
    struct SResetStart {
        ~SResetStart() { CDGFileConnection::SetSizelessStartOffset(0); }
    } resetStart;
    Start();
    const stEventOutputInfo_t stop = DownloadUntilItStops(server.Url("/endless.mp3"));
    ASSERT_EQ(stop.uiEventCode, static_cast<uint32_t>(ET_STOP_TASK_RSP));
    EXPECT_EQ(stop.nReturnCode, static_cast<int32_t>(CDGTask::STOP_NO_FILE_SIZE));
    // It cannot be resumed: its temporary file and seed are gone with the stop.
    EXPECT_EQ(qvtest::EntriesBelow(dir.path()), (std::vector<std::string>{"Seed", "engine.log"}));
    server.Stop();
}

// A chunked body that never ends, on a disk with room for a few MiB above the
// free-space margin (the margin is set that close to the disk's free space):
// the download stops, failed, before it eats into the margin, and leaves
// neither its temporary file nor its seed.
TEST_F(InProcessService, EndlessSizelessBodyStopsAtTheDisksMarginAndLeavesNothing) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    const uint64_t ullFree = uint64_t(st.f_bavail) * st.f_frsize;
    const uint64_t ullRoom = 4u << 20;
    if (ullFree < 64 * ullRoom) GTEST_SKIP() << "the disk is nearly full";
    CDGFileConnection::SetSizelessFreeSpaceMargin(ullFree - ullRoom);
    struct SResetMargin {
        ~SResetMargin() {
            CDGFileConnection::SetSizelessFreeSpaceMargin(
                CDGFileConnection::DEFAULT_FREE_SPACE_MARGIN);
        }
    } resetMargin;
    qvtest::CScriptedHttpServer server;
    ASSERT_TRUE(server.Start());
    // Sixteen times the room: should the disk's free space grow meanwhile, the
    // body ends and the download finishes instead of writing on.
    server.SetRoute("/endless.mp3", qvtest::SHttpResponse::Chunked(
                                        qvtest::SHttpBody::Pattern(5, 16 * ullRoom), {20000}));
    Start();
    const stEventOutputInfo_t stop = DownloadUntilItStops(server.Url("/endless.mp3"));
    ASSERT_EQ(stop.uiEventCode, static_cast<uint32_t>(ET_STOP_TASK_RSP));
    EXPECT_EQ(stop.nReturnCode, static_cast<int32_t>(CDGTask::STOP_NO_FILE_SIZE));
    EXPECT_EQ(qvtest::EntriesBelow(dir.path()), (std::vector<std::string>{"Seed", "engine.log"}));
    // Started again, the task is a new download, not the resumption of a seed.
    stTaskBasicProfile_t basic{};
    ASSERT_EQ(pProvider->GuiGetTaskBasicProfile(stop.nTaskID, stop.uiTaskSeq, 11, &basic), 0);
    EXPECT_EQ(basic.eDownloadStatus, DG_FILE_INIT);
    server.Stop();
}

// A name that takes long to resolve (its answer held by the test's name
// server until the other download is done) does not delay another task's
// download: as the host of a URL, or as the target a SOCKS4 proxy is told.
TEST_F(InProcessService, SlowHostLookupDoesNotDelayAnotherDownload) {
    qvtest::CScriptedHttpServer server;
    ASSERT_TRUE(server.Start());
    server.SetRoute("/a.mp3", qvtest::SHttpResponse::Ok(qvtest::SHttpBody::Pattern(6, 50000)));
    qvtest::CLoopbackDnsServer dns;
    ASSERT_TRUE(dns.Start());
    dns.SetDefaultAnswer("127.0.0.1");
    kitholm::CAsynchResolver::SetNameServers(dns.Servers());
    struct SRestore {
        ~SRestore() { kitholm::CAsynchResolver::SetNameServers(""); }
    } restore;
    qvtest::SSocksScript socks4;
    socks4.m_nVersion = 4;
    socks4.m_ucReplyCode = 0x5A;
    socks4.m_nUpstreamPort = server.Port();
    qvtest::CScriptedSocksPeer proxy;
    ASSERT_TRUE(proxy.Start(socks4));
    Start();
    auto Make = [&](const std::string& strUrl, const char* szName, uint32_t uiGUI) {
        auto rec = MakeRecord(DG_TASKTYPE_URL);
        stTaskBasicProfile_t& b = rec->stBasicProfile;
        b.uiGUITaskID = uiGUI;
        std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "%s", strUrl.c_str());
        std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
        std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "%s", szName);
        b.uiConnectTimeout = 60;
        rec->stURLSubtaskProfile.bStartUrlSubtask = 1;
        rec->stURLSubtaskProfile.uiMaxConnections = 1;
        return rec;
    };
    auto WaitForStop = [&](uint32_t uiGUI) {
        for (auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < tEnd;) {
            stEventOutputInfo_t out = Next();
            if (out.uiEventCode != ET_STOP_TASK_RSP) continue;
            EXPECT_EQ(out.uiGUITaskID, uiGUI) << "another task ended first";
            if (out.uiGUITaskID == uiGUI) return out.nReturnCode;
        }
        return -999;
    };
    const struct {
        const char* szName;
        const char* szSlowHost;
        bool bSocks4;
    } cases[] = {{"the URL's host", "slow-name.test", false},
                 {"a SOCKS4 proxy's target", "slow-target.test", true}};
    uint32_t uiGUI = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        dns.Hold();
        const std::string strSlowUrl =
            "http://" + std::string(c.szSlowHost) + ":" + std::to_string(server.Port()) + "/a.mp3";
        auto slow = Make(strSlowUrl, (std::string("slow") + c.szSlowHost + ".mp3").c_str(), ++uiGUI);
        if (c.bSocks4) {
            slow->stProxyProfile.nProxyType = 8;
            std::snprintf(slow->stProxyProfile.sProxyServer, sizeof(slow->stProxyProfile.sProxyServer),
                          "127.0.0.1");
            slow->stProxyProfile.uiProxyPort = proxy.Port();
        }
        ++uiGUI;
        auto quick = Make(server.Url("/a.mp3?" + std::to_string(uiGUI)),
                          (std::string("quick") + c.szSlowHost + ".mp3").c_str(), uiGUI);
        const uint32_t uiSlow = slow->stBasicProfile.uiGUITaskID;
        const uint32_t uiQuick = quick->stBasicProfile.uiGUITaskID;
        ASSERT_EQ(pProvider->GuiEventHandle(CREATE_AND_START_REQ, 0, 0, uiSlow, slow.get()), 0);
        ASSERT_EQ(pProvider->GuiEventHandle(CREATE_AND_START_REQ, 0, 0, uiQuick, quick.get()), 0);
        EXPECT_EQ(WaitForStop(uiQuick), static_cast<int32_t>(CDGTask::STOP_FILE_COMPLETE));
        EXPECT_GT(dns.Held(), 0u);  // finished while the lookup was still held
        dns.Release();
        EXPECT_EQ(WaitForStop(uiSlow), static_cast<int32_t>(CDGTask::STOP_FILE_COMPLETE));
    }
    // The proxy was told the address the target's name resolved to.
    auto sessions = proxy.Sessions();
    ASSERT_FALSE(sessions.empty());
    ASSERT_FALSE(sessions[0].empty());
    const std::string& strRequest = sessions[0][0];
    ASSERT_GE(strRequest.size(), 8u);
    EXPECT_EQ(strRequest.substr(4, 4), std::string("\x7f\x00\x00\x01", 4));
    server.Stop();
}
