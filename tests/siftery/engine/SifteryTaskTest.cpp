// Siftery's task table and tasks through the exports of the loaded library:
// handles, the 300 slots, refusals, profile reads, start and stop answers and
// health checks. The tasks are health-check tasks, which need no rule file.

#include <string>

#include "siftery/engine/SifteryTestSupport.h"

namespace {

using namespace qvtest;
using namespace siftery;

// Sends commands through the exported calls and checks each in two places: the value the call
// returns, and the event fetched afterwards from the output queue. The base fixture prepares the
// configuration, SetUp here starts the service, and CreateTask turns a create answer into the
// handle that later calls need. ExpectEvent compares whatever event comes next, so a test has to
// consume the answers in the order they arrive and leave none behind. A call that is refused by
// its return value has no answer to consume.
struct SifteryTask : SifteryService {
    void SetUp() override {
        SifteryService::SetUp();
        // The base SetUp has to run first: it writes the log path into cfg, which is passed here.
        ASSERT_EQ(Sift().StartService(&cfg, sizeof(cfg)), 0);
    }
    // For starts that should succeed. The answer is consumed here, so the caller's next
    // ExpectEvent sees its own event.
    void StartTask(const Handle& h) {
        ASSERT_EQ(Sift().StartTask(h.nID, h.uiSeq, h.uiGUI), 0);
        ExpectEvent(ET_START_TASK_RSP, 0);
    }
};

TEST_F(SifteryTask, HandlesRiseFromOneAndAFreedSlotIsTakenOnlyAfterTheSearchWraps) {
    // The three creates run from left to right, which is what makes the numbers 1, 2 and 3
    // predictable below.
    Handle a = CreateTask(11), b = CreateTask(12), c = CreateTask(13);
    EXPECT_EQ(a.nID, 1);
    EXPECT_EQ(a.uiSeq, 1u);
    EXPECT_EQ(b.nID, 2);
    EXPECT_EQ(b.uiSeq, 2u);
    EXPECT_EQ(c.nID, 3);
    EXPECT_EQ(c.uiSeq, 3u);
    // Frees the middle slot while 1 and 3 stay taken, so slot 2 is now the lowest free one.
    ASSERT_EQ(Sift().DeleteTask(b.nID, b.uiSeq, b.uiGUI, 0), 0);
    stEventOutput_t out = ExpectEvent(ET_DELETE_TASK_RSP, 0);
    EXPECT_EQ(out.nTaskID, 2);
    Handle d = CreateTask(14);
    // A search for the lowest free slot would give 2 here. The search goes on behind slot 3
    // instead, and the sequence number rises with it.
    EXPECT_EQ(d.nID, 4);
    EXPECT_EQ(d.uiSeq, 4u);
}

TEST_F(SifteryTask, The301stCreateIsRefusedAndADeletedSlotIsReusedWithANewSequence) {
    Handle last{};
    // The program task numbers run from 1001 to 1300, so the task in slot 150 has sequence 150 and
    // program number 1150. The literals further down depend on this.
    for (uint32_t i = 1; i <= 300; ++i) last = CreateTask(1000 + i);
    EXPECT_EQ(last.nID, 300);
    auto pInfo = HealthTaskInfo(5000);
    // The call itself succeeds, because the full table is noticed only when the queued create is
    // carried out. The refusal comes as the event.
    ASSERT_EQ(Sift().NewTask(pInfo.get(), sizeof(stTaskInfo_t)), 0);
    ExpectEvent(ET_CREATE_TASK_RSP, SG_TASK_TABLE_FULL);

    ASSERT_EQ(Sift().DeleteTask(150, 150, 1150, 0), 0);
    ExpectEvent(ET_DELETE_TASK_RSP, 0);
    Handle again = CreateTask(5001);
    // The other 299 slots are still taken, so the search has to come round to 150.
    EXPECT_EQ(again.nID, 150);
    // The old handle of slot 150 never names the new task.
    EXPECT_NE(again.uiSeq, 150u);
    // The index is in range and the slot is occupied again, so the sequence number is what tells
    // the old task from the new one.
    ASSERT_EQ(Sift().StartTask(150, 150, 1150), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_NO_SUCH_TASK);
    // Full again: delete twice and create twice, every handle distinct.
    ASSERT_EQ(Sift().DeleteTask(again.nID, again.uiSeq, again.uiGUI, 0), 0);
    ExpectEvent(ET_DELETE_TASK_RSP, 0);
    Handle third = CreateTask(5002);
    EXPECT_EQ(third.nID, 150);
    // Compared with the handle just deleted, not with the first one: a second reuse has to differ
    // from the first reuse too.
    EXPECT_NE(third.uiSeq, again.uiSeq);
}

TEST_F(SifteryTask, StaleSequenceNumbersAndBadIndexesAreRefused) {
    Handle h = CreateTask(7);
    // One task has been created in this service, so a number 41 higher belongs to no task.
    const uint32_t uiStale = h.uiSeq + 41;
    // Queued commands are refused on the process thread.
    ASSERT_EQ(Sift().StartTask(h.nID, uiStale, 7), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_NO_SUCH_TASK);
    ASSERT_EQ(Sift().StopTask(h.nID, uiStale, 7), 0);
    ExpectEvent(ET_STOP_TASK_RSP, SG_NO_SUCH_TASK);
    // Deletes and reads are refused at once.
    EXPECT_EQ(Sift().DeleteTask(h.nID, uiStale, 7, 0), SG_TASK_STATE);
    EXPECT_EQ(Sift().StopAndDeleteTask(h.nID, uiStale, 7, 0), SG_TASK_STATE);
    // Index 0 passes the range check and is refused as a task that is not there, while 301 and -1
    // fail the check itself and give -1.
    EXPECT_EQ(Sift().DeleteTask(0, 1, 7, 0), SG_TASK_STATE);
    EXPECT_EQ(Sift().DeleteTask(301, 1, 7, 0), -1);
    EXPECT_EQ(Sift().StartTask(301, 1, 7), -1);
    EXPECT_EQ(Sift().StartTask(-1, 1, 7), -1);
    // Index and sequence are right here; a program task number of 0 alone makes the call fail.
    EXPECT_EQ(Sift().StartTask(h.nID, h.uiSeq, 0), -1);
    stTaskBasicProfile_t basic{};
    // The same stale handle gives different codes: a profile read says SG_NO_SUCH_TASK, while
    // deletes and the site lock say SG_TASK_STATE.
    EXPECT_EQ(Sift().GetBasic(h.nID, uiStale, 7, &basic, sizeof(basic)), SG_NO_SUCH_TASK);
    EXPECT_EQ(Sift().LockSiteInfo(h.nID, uiStale, 7), SG_TASK_STATE);
    EXPECT_EQ(Sift().LockSiteInfo(301, 1, 7), -1);
    // Index 0 names no slot but is a valid request: queued and answered 202.
    ASSERT_EQ(Sift().StartTask(0, 1, 7), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_NO_SUCH_TASK);
    // None of the refusals queued anything.
    stEventOutput_t out{};
    // One fetch with no wait, instead of NextEvent, which would poll for the whole bound when the
    // queue is empty as it should be.
    Sift().Response(&out, sizeof(out), 0);
    EXPECT_EQ(out.nReturnCode, GUIFETCH_OUTPUTQUEUE_FAIL);
}

TEST_F(SifteryTask, CreatesAreRefusedForBadRecords) {
    struct Case {
        const char* szWhat;
        // A plain function pointer is enough because the lambdas below capture nothing. Each one
        // spoils a single field of a valid record.
        void (*change)(stTaskInfo_t&);
        int32_t nQueued;  // the call's result
        int32_t nAnswer;  // the 101 answer when queued
    };
    // Two kinds of refusal: with nQueued 0 the call accepts the record and the create fails later
    // with event 101, with nQueued -1 the call refuses it and nAnswer is not looked at.
    const Case cases[] = {
        {"search status 3", [](stTaskInfo_t& t) { t.stTaskBasicProfile.SearchTaskStatus = 3; }, 0,
         -1},
        {"proxy type 10", [](stTaskInfo_t& t) { t.stProxyProfile.nProxyType = 10; }, 0, -1},
        {"auth type 3", [](stTaskInfo_t& t) { t.stProxyProfile.nAuthType = 3; }, 0, -1},
        // A parsing task whose rule file cannot be read is not made.
        {"parsing task", [](stTaskInfo_t& t) { t.stTaskBasicProfile.eTaskType = 1; }, 0, -1},
        {"empty identity", [](stTaskInfo_t& t) { t.stTaskBasicProfile.sParserGlobalName[0] = 0; },
         -1, 0},
        {"empty rule file", [](stTaskInfo_t& t) { t.stTaskBasicProfile.sParserFileName[0] = 0; },
         -1, 0},
        {"program task 0", [](stTaskInfo_t& t) { t.stTaskBasicProfile.uiGUITaskID = 0; }, -1, 0},
    };
    for (const Case& c : cases) {
        // A fresh record in each round, so that the change of one case does not carry over into
        // the next.
        auto pInfo = HealthTaskInfo(8);
        c.change(*pInfo);
        ASSERT_EQ(Sift().NewTask(pInfo.get(), sizeof(stTaskInfo_t)), c.nQueued) << c.szWhat;
        // Waiting for an event after a call that returned -1 would run into the time bound.
        if (c.nQueued == 0) {
            stEventOutput_t out = ExpectEvent(ET_CREATE_TASK_RSP, c.nAnswer);
            // Handles start at 1, so 0 says that no task was made.
            EXPECT_EQ(out.nTaskID, 0) << c.szWhat;
        }
    }
    auto pInfo = HealthTaskInfo(8);
    // The size has to match the record: one byte short is refused, and so is a null record with
    // the right size.
    EXPECT_EQ(Sift().NewTask(pInfo.get(), sizeof(stTaskInfo_t) - 1), -1);
    EXPECT_EQ(Sift().NewTask(nullptr, sizeof(stTaskInfo_t)), -1);
    // No slot was used up by the refusals.
    Handle h = CreateTask(9);
    // The slot search moves forward after each create, so a slot taken and given back by a refused
    // record would show here as a number above 1.
    EXPECT_EQ(h.nID, 1);
    std::string log = WaitForLogText(logPath, "(ETK1)Defence Code Check, Invalid ProxyType 10");
    // WaitForLogText returns the last text it read even when the time runs out, so the search is
    // repeated to make the test fail in that case.
    EXPECT_NE(log.find("(ETK1)Defence Code Check, Invalid ProxyType 10"), std::string::npos);
}

TEST_F(SifteryTask, ProfileReadsCopyTheLiveRecordWithItsDefaults) {
    auto pInfo = HealthTaskInfo(21);
    pInfo->stTaskBasicProfile.nTaskID = 77;  // ignored: the engine writes its own
    pInfo->stDirectSubtaskProfile.nRetryTimes = 3;
    pInfo->stProxyProfile.nProxyType = 1;
    pInfo->stProxyProfile.nProxyPort = 3128;
    std::snprintf(pInfo->stProxyProfile.sProxyServer, sizeof(pInfo->stProxyProfile.sProxyServer),
                  "proxy.local");
    // Calls NewTask directly because CreateTask builds its own record and could not carry the
    // changed fields.
    ASSERT_EQ(Sift().NewTask(pInfo.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutput_t out = ExpectEvent(ET_CREATE_TASK_RSP, 0);
    Handle h{out.nTaskID, out.uiTaskSeq, out.uiGUITaskID};
    EXPECT_EQ(h.nID, 1);

    stTaskBasicProfile_t basic{};
    ASSERT_EQ(Sift().GetBasic(h.nID, h.uiSeq, h.uiGUI, &basic, sizeof(basic)), 0);
    EXPECT_EQ(basic.nTaskID, 1);
    EXPECT_EQ(basic.uiTaskSeq, h.uiSeq);
    // HealthTaskInfo does not set the time-out; the 90 is the engine's default.
    EXPECT_EQ(basic.uiConnTimeOut, 90u);
    EXPECT_STREQ(basic.sParserGlobalName, "checkhealth");
    stDirectSubtaskProfile_t direct{};
    ASSERT_EQ(Sift().GetDirect(h.nID, h.uiSeq, h.uiGUI, &direct, sizeof(direct)), 0);
    EXPECT_EQ(direct.nRetryTimes, 3);
    stProxyProfile_t proxy{};
    ASSERT_EQ(Sift().GetProxy(h.nID, h.uiSeq, h.uiGUI, &proxy, sizeof(proxy)), 0);
    EXPECT_EQ(proxy.nProxyPort, 3128);
    EXPECT_STREQ(proxy.sProxyServer, "proxy.local");
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(Sift().GetProgress(h.nID, h.uiSeq, h.uiGUI, &progress, sizeof(progress)), 0);
    // A created task counts as stopped until it is started.
    EXPECT_EQ(progress.nTaskStatus, SG_TASK_STOPPED);

    StartTask(h);
    // StartTask has already waited for the start answer, so this read cannot come before the
    // start.
    ASSERT_EQ(Sift().GetProgress(h.nID, h.uiSeq, h.uiGUI, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, SG_TASK_RUNNING);
    // A started task's connection limit of 0 reads back as 20.
    ASSERT_EQ(Sift().GetDirect(h.nID, h.uiSeq, h.uiGUI, &direct, sizeof(direct)), 0);
    EXPECT_EQ(direct.nMaxConnPerGroup, 20);

    // A size that is too small and one that is too large both fail; the reads want the exact
    // record size.
    EXPECT_EQ(Sift().GetBasic(h.nID, h.uiSeq, h.uiGUI, &basic, sizeof(basic) - 1), -1);
    EXPECT_EQ(Sift().GetProgress(h.nID, h.uiSeq, h.uiGUI, &progress, sizeof(progress) + 1), -1);
    // Slot 2 is in range but empty, hence SG_NO_SUCH_TASK and not -1.
    EXPECT_EQ(Sift().GetProxy(2, 1, 1, &proxy, sizeof(proxy)), SG_NO_SUCH_TASK);
}

TEST_F(SifteryTask, StartAndStopAnswerTheirCodes) {
    Handle h = CreateTask(31);
    StartTask(h);
    // Starting a running task is queued like any other start; the state is judged when the command
    // is carried out.
    ASSERT_EQ(Sift().StartTask(h.nID, h.uiSeq, h.uiGUI), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_TASK_STATE);
    ASSERT_EQ(Sift().StopTask(h.nID, h.uiSeq, h.uiGUI), 0);
    // A successful stop does not answer 0: the code gives the reason for the stop.
    ExpectEvent(ET_STOP_TASK_RSP, SG_TASK_STOPPED_ON_REQUEST);
    ASSERT_EQ(Sift().StopTask(h.nID, h.uiSeq, h.uiGUI), 0);
    ExpectEvent(ET_STOP_TASK_RSP, SG_TASK_STATE);
    StartTask(h);  // a stopped task starts again

    // Stop-and-delete of a running task: 112 with 301, and the slot is free.
    ASSERT_EQ(Sift().StopAndDeleteTask(h.nID, h.uiSeq, h.uiGUI, 1), 0);
    ExpectEvent(ET_STOP_AND_DELETE_RSP, SG_TASK_STOPPED_ON_REQUEST);
    // The task is gone by the time its answer has been read, so a delete with the old handle is
    // refused at once.
    EXPECT_EQ(Sift().DeleteTask(h.nID, h.uiSeq, h.uiGUI, 0), SG_TASK_STATE);

    // Stop-and-delete of a stopped task: 112 with 302, and it is deleted all the same.
    Handle g = CreateTask(32);
    ASSERT_EQ(Sift().StopAndDeleteTask(g.nID, g.uiSeq, g.uiGUI, 1), 0);
    ExpectEvent(ET_STOP_AND_DELETE_RSP, SG_TASK_STATE);
    // Shows that the task was deleted although the stop part answered SG_TASK_STATE.
    ASSERT_EQ(Sift().StartTask(g.nID, g.uiSeq, g.uiGUI), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_NO_SUCH_TASK);
}

TEST_F(SifteryTask, CreateAndStartAnswersOnceAndDeletesATaskThatCannotStart) {
    auto pInfo = HealthTaskInfo(41);
    ASSERT_EQ(Sift().NewAndStartTask(pInfo.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutput_t ok = ExpectEvent(ET_CREATE_AND_START_RSP, 0);
    stTaskProgressInfo_t progress{};
    // The one answer carries the complete handle; no separate create answer has to be read first.
    ASSERT_EQ(Sift().GetProgress(ok.nTaskID, ok.uiTaskSeq, 41, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, SG_TASK_RUNNING);

    // The record is used again with only the type changed, so the failure comes from the type and
    // not from another field.
    pInfo->stTaskBasicProfile.eTaskType = 3;
    ASSERT_EQ(Sift().NewAndStartTask(pInfo.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutput_t bad = ExpectEvent(ET_CREATE_AND_START_RSP, -1);
    // The failed task was given slot 2 before its start failed. The start below shows that the
    // slot no longer holds it.
    EXPECT_EQ(bad.nTaskID, 2);
    ASSERT_EQ(Sift().StartTask(bad.nTaskID, bad.uiTaskSeq, 41), 0);
    ExpectEvent(ET_START_TASK_RSP, SG_NO_SUCH_TASK);
}

TEST_F(SifteryTask, HealthChecksOfUnusableUrlsAreAnsweredWithTheCallersValues) {
    Handle h = CreateTask(51);
    StartTask(h);
    // Both results are reached without a server: a URL with a scheme other than http gives 101,
    // and text that is no URL gives 100.
    const struct {
        const char* szURL;
        int32_t nResult;
    } cases[] = {
        {"ftp://127.0.0.1/song.mp3", 101},
        {"https://127.0.0.1/song.mp3", 101},
        {"no url at all", 100},
    };
    uint32_t uiUser = 900;
    for (const auto& c : cases) {
        uint8_t code[20];
        // The values wrap to a byte: 900 gives 132 to 151, and the next round gives 133 to 152.
        // Each byte differs between rounds, so a code left over from an earlier request would be
        // noticed.
        for (int i = 0; i < 20; ++i) code[i] = static_cast<uint8_t>(uiUser + i);
        ASSERT_EQ(Sift().URLCheckHealth(h.nID, h.uiSeq, h.uiGUI, code, c.szURL, uiUser), 0);
        stEventOutput_t out = ExpectEvent(ET_CHECK_HEALTH_RSP, c.nResult);
        EXPECT_EQ(out.nTaskID, h.nID) << c.szURL;
        EXPECT_EQ(out.stNodeEventInfo.UserValue, uiUser) << c.szURL;
        EXPECT_EQ(std::memcmp(out.stNodeEventInfo.MetaInfoAccessCode, code, 20), 0) << c.szURL;
        ++uiUser;
    }
    uint8_t code[20] = {};
    EXPECT_EQ(Sift().URLCheckHealth(h.nID, h.uiSeq, 0, code, "http://127.0.0.1/", 1), -1);
    EXPECT_EQ(Sift().URLCheckHealth(301, h.uiSeq, h.uiGUI, code, "http://127.0.0.1/", 1), -1);
}

// A health-check task has no site: the node calls answer without touching one.
TEST_F(SifteryTask, NodeCallsOnAHealthCheckTaskNeedNoParsingConnector) {
    Handle h = CreateTask(61);
    uint8_t code[20] = {};
    EXPECT_EQ(Sift().LockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    EXPECT_EQ(Sift().UnLockSiteInfo(h.nID, h.uiSeq, h.uiGUI), 0);
    EXPECT_EQ(Sift().IsRootNode(h.nID, h.uiSeq, h.uiGUI, code), 0);
    // On a stopped task a node command is dropped without an answer; on a
    // running one it fails with the node event's code.
    ASSERT_EQ(Sift().CreateRootNode(h.nID, h.uiSeq, h.uiGUI), 0);
    StartTask(h);
    ASSERT_EQ(Sift().DoActionNode(h.nID, h.uiSeq, h.uiGUI, code), 0);
    ExpectEvent(ET_RUNTIME_NODE_ACTIONED, -1);
    // Fails with the same -1 as the action before, but under its own event code.
    ASSERT_EQ(Sift().ManualCreateNode(h.nID, h.uiSeq, h.uiGUI, code, "child", "", 0), 0);
    ExpectEvent(ET_MANUAL_CREATE_CHILD_ACTIONED, -1);
}

}  // namespace
