// The task table and the download task through libfetchery.so's exports,
// loaded with dlopen as the program loads it: handles, answers, getters and
// the one-second tick.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "FetcheryApi.h"
#include "fetchery/FetcheryLibrary.h"
#include "hash/SHA1.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"

namespace {

using namespace std::chrono_literals;

using Lib = qvtest::FetcheryLibrary;
// Shorthand through which the fixture and the tests reach the loaded library's exports.
Lib& L() { return Lib::Get(); }

// Names one task by slot number and sequence number together. A slot is handed out again after a
// delete, so nID alone can't tell a deleted task from its successor; the sequence number does.
struct Handle {
    int32_t nID;
    uint32_t uiSeq;
    // Orders by slot first, then by sequence, as std::set needs. (7,1) and (7,2) therefore count
    // as two different handles, while a second (7,1) is rejected as a duplicate.
    bool operator<(const Handle& o) const {
        return std::make_pair(nID, uiSeq) < std::make_pair(o.nID, o.uiSeq);
    }
};

// SetUp only prepares the directory and cfg; each test calls StartService itself, so it can still
// change cfg beforehand, as the heartbeat test does. Requests are queued and answered later by
// events, which the helpers below read strictly in order: an answer left unread by one step makes
// the next step's check fail.
struct TaskTable : ::testing::Test {
    qvtest::TempDir dir;
    stServiceProviderCfg_t cfg{};

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(L().pHandle, nullptr);
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", (dir / "engine.log").c_str());
        std::snprintf(cfg.SeedFilePath, sizeof(cfg.SeedFilePath), "%s", (dir / "Seed").c_str());
    }
    void TearDown() override {
        // Runs after a failed ASSERT in a test body too, so the service is stopped and cleaned up
        // before the next test starts its own.
        L().StopService();
        L().CleanupService();
    }

    // A task that starts without subtasks (type 2), for table and answer tests.
    std::unique_ptr<stTaskInfo_t> Record(uint32_t uiGUITaskID,
                                         int32_t eTaskType = DG_TASKTYPE_TRANSFER) {
        std::unique_ptr<stTaskInfo_t> p(new stTaskInfo_t{});
        stTaskBasicProfile_t& b = p->stBasicProfile;
        b.uiGUITaskID = uiGUITaskID;
        // The GUI id goes into both the URL and the file name, so records with different ids never
        // share either: id 5 gives .../music/5.mp3 and song5.mp3.
        std::snprintf(b.sOriginalURL, sizeof(b.sOriginalURL), "http://127.0.0.1:9/music/%u.mp3",
                      uiGUITaskID);
        std::snprintf(b.sTargetFilePath, sizeof(b.sTargetFilePath), "%s", dir.path().c_str());
        std::snprintf(b.sTargetFileName, sizeof(b.sTargetFileName), "song%u.mp3", uiGUITaskID);
        b.eTaskType = eTaskType;
        return p;
    }

    // The next event other than the tick, waiting at most the suite's bound.
    stEventOutputInfo_t Next() {
        stEventOutputInfo_t out{};
        qvtest::WaitUntil([&] {
            // Cleared on every poll, so that nothing from a skipped tick can show up in the event
            // finally returned.
            out = stEventOutputInfo_t{};
            L().Response(&out, sizeof(out), 0);
            // Keeps polling while the output queue is empty or the event is a tick; whatever else
            // arrives ends the wait.
            return out.nReturnCode != GUIFETCH_OUTPUTQUEUE && out.uiEventCode != ET_TIMER_NOTIFY;
        });
        // On a timeout no event was found and out holds just what the last poll left there.
        // Callers notice this by checking the event code, so don't use the result without such a
        // check.
        return out;
    }

    // Nothing but ticks comes before the answer to a request queued now: the
    // process thread answers in order, so whatever the work before it left
    // to answer would come first.
    void ExpectNoEvent() {
        // Slot 300 with GUI id 999 is meant to name no task, so use this helper only while the
        // table is nearly empty. ASSERT in a helper leaves the helper alone; the calling test goes
        // on.
        ASSERT_EQ(L().StartTask(300, 1, 999), 0);
        stEventOutputInfo_t out = Next();
        EXPECT_EQ(out.uiEventCode, static_cast<uint32_t>(ET_START_TASK_RSP))
            << "unexpected event " << out.uiEventCode << " value " << out.nReturnCode;
        EXPECT_EQ(out.uiGUITaskID, 999u);
        EXPECT_EQ(out.nReturnCode, FETCHERY_NO_SUCH_TASK);
    }

    Handle Create(uint32_t uiGUITaskID, int32_t eTaskType = DG_TASKTYPE_TRANSFER) {
        auto rec = Record(uiGUITaskID, eTaskType);
        // A return of 0 says only that the request was queued; the handle arrives with the answer
        // event. The checks are EXPECT because ASSERT can't be used in a function that returns a
        // value, so a handle comes back even after a failure.
        EXPECT_EQ(L().NewTask(rec.get(), sizeof(stTaskInfo_t)), 0);
        stEventOutputInfo_t ev = Next();
        EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
        EXPECT_EQ(ev.nReturnCode, 0);
        EXPECT_EQ(ev.uiGUITaskID, uiGUITaskID);
        return Handle{ev.nTaskID, ev.uiTaskSeq};
    }

    // Consumes exactly one event. uiGUITaskID is the id passed with the request being answered,
    // which needn't be the one the task was created with: the first test creates a task under one
    // id and starts or deletes it under another.
    void ExpectAnswer(uint32_t uiCode, int32_t nValue, const Handle& h, uint32_t uiGUITaskID) {
        stEventOutputInfo_t ev = Next();
        EXPECT_EQ(ev.uiEventCode, uiCode);
        EXPECT_EQ(ev.nReturnCode, nValue) << "event " << ev.uiEventCode;
        EXPECT_EQ(ev.nTaskID, h.nID);
        EXPECT_EQ(ev.uiTaskSeq, h.uiSeq);
        EXPECT_EQ(ev.uiGUITaskID, uiGUITaskID);
    }
};

TEST_F(TaskTable, ThreeHundredTasksGetDistinctHandlesAndHandlesNeverComeBack) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    std::set<Handle> handles;
    Handle last{};
    for (uint32_t i = 1; i <= 300; ++i) {
        last = Create(i);
        // Slots count from 1, so the valid range is 1 to 300 and 0 is never a task's slot.
        ASSERT_GE(last.nID, 1);
        ASSERT_LE(last.nID, 300);
        ASSERT_TRUE(handles.insert(last).second) << last.nID << "," << last.uiSeq;
    }
    // The table is full.
    auto rec = Record(301);
    // A full table doesn't show in the return value: the request is still queued, and the refusal
    // comes with the answer event.
    ASSERT_EQ(L().NewTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutputInfo_t ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, FETCHERY_TASK_TABLE_FULL);

    // Deleting the task created last frees its slot; the task created there
    // next must not get the deleted task's handle back.
    ASSERT_EQ(L().DeleteTask(last.nID, last.uiSeq, 300, 1), 0);
    ExpectAnswer(ET_DELETE_TASK_RSP, 0, last, 300);
    Handle again = Create(302);
    // With 299 tasks left there is a single free slot, so the new task has to land in it. The
    // sequence number must then differ, and the insert below checks the pair against all earlier
    // handles, not just the last one.
    EXPECT_EQ(again.nID, last.nID);
    EXPECT_NE(again.uiSeq, last.uiSeq);
    EXPECT_TRUE(handles.insert(again).second);

    // The deleted handle names nothing any more.
    stTaskBasicProfile_t basic{};
    EXPECT_EQ(L().GetBasic(last.nID, last.uiSeq, 300, &basic, sizeof(basic)),
              FETCHERY_NO_SUCH_TASK);
    // Delete reports the dead handle directly in its return value, whereas start accepts it and
    // refuses in the event. Reading the start answer next also shows that the refused delete
    // queued no answer of its own.
    EXPECT_EQ(L().DeleteTask(last.nID, last.uiSeq, 300, 1), FETCHERY_TASK_STATE);
    ASSERT_EQ(L().StartTask(last.nID, last.uiSeq, 300), 0);
    ExpectAnswer(ET_START_TASK_RSP, FETCHERY_NO_SUCH_TASK, last, 300);
    // While the new one answers under its own handle.
    EXPECT_EQ(L().GetBasic(again.nID, again.uiSeq, 302, &basic, sizeof(basic)), 0);
    EXPECT_EQ(basic.uiGUITaskID, 302u);
}

TEST_F(TaskTable, CreatedRecordReadsBackWithDefaultsAndTheGettersCoverIt) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    auto rec = Record(42);
    stTaskBasicProfile_t& b = rec->stBasicProfile;
    // The fields from here on are filled with values that differ from what the engine should hold,
    // so a reset that doesn't happen shows up in the comparison; the profile settings further down
    // must come back unchanged.
    std::snprintf(b.sFinalURL, sizeof(b.sFinalURL), "http://stale/old.wma");
    std::memset(b.ucFinalURLKey, 0x5A, sizeof(b.ucFinalURLKey));
    std::memset(b.ucOriginalURLKey, 0x77, sizeof(b.ucOriginalURLKey));  // overwritten by the engine
    b.uiFileSizeB = 4096;
    b.uiConnectTimeout = 0;
    std::snprintf(b.sRefURL, sizeof(b.sRefURL), "http://127.0.0.1:9/music/");
    rec->stURLSubtaskProfile.uiRetryTimes = 3;
    rec->stTRNSubtaskProfile.bP2SPMode = 1;
    rec->stTRNSubtaskProfile.uiMaxConnGroups = 5;
    rec->stProxyProfile.nProxyType = 9;
    rec->stProxyProfile.nAuthType = 1;
    std::snprintf(rec->stProxyProfile.sProxyServer, sizeof(rec->stProxyProfile.sProxyServer),
                  "proxy.local");
    rec->stProxyProfile.uiProxyPort = 1080;
    rec->stProgressInfo.uiDownloadRate = 123;  // the engine keeps its own progress

    ASSERT_EQ(L().NewTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutputInfo_t ev = Next();
    ASSERT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    ASSERT_EQ(ev.nReturnCode, 0);

    // What the engine must hold: the record with the handle, the URL key and
    // the defaults of a fresh download.
    std::unique_ptr<stTaskInfo_t> expected(new stTaskInfo_t(*rec));
    stTaskBasicProfile_t& e = expected->stBasicProfile;
    e.nTaskID = ev.nTaskID;
    e.uiTaskSeq = ev.uiTaskSeq;
    // The key is the 20-byte SHA-1 of the URL text without its terminating zero.
    GetSHA1Digest(e.sOriginalURL, std::strlen(e.sOriginalURL), e.ucOriginalURLKey);
    std::memset(e.sFinalURL, 0, sizeof(e.sFinalURL));
    std::memset(e.ucFinalURLKey, 0, sizeof(e.ucFinalURLKey));
    e.uiFileSizeB = 0;
    e.uiConnectTimeout = 90;
    expected->stProgressInfo = stTaskProgressInfo_t{};  // stopped (0), no rates

    // The five getters laid end to end.
    std::unique_ptr<stTaskInfo_t> got(new stTaskInfo_t{});
    // The filler makes gaps visible: a byte that no getter writes stays 0xEE and breaks the memcmp
    // with the expected record.
    std::memset(got.get(), 0xEE, sizeof(stTaskInfo_t));
    EXPECT_EQ(L().GetBasic(ev.nTaskID, ev.uiTaskSeq, 42, &got->stBasicProfile,
                           sizeof(stTaskBasicProfile_t)),
              0);
    EXPECT_EQ(L().GetURL(ev.nTaskID, ev.uiTaskSeq, 42, &got->stURLSubtaskProfile,
                         sizeof(stURLSubtaskProfile_t)),
              0);
    EXPECT_EQ(L().GetTRN(ev.nTaskID, ev.uiTaskSeq, 42, &got->stTRNSubtaskProfile,
                         sizeof(stTRNSubtaskProfile_t)),
              0);
    EXPECT_EQ(L().GetProgress(ev.nTaskID, ev.uiTaskSeq, 42, &got->stProgressInfo,
                              sizeof(stTaskProgressInfo_t)),
              0);
    EXPECT_EQ(
        L().GetProxy(ev.nTaskID, ev.uiTaskSeq, 42, &got->stProxyProfile, sizeof(stProxyProfile_t)),
        0);
    EXPECT_EQ(std::memcmp(got.get(), expected.get(), sizeof(stTaskInfo_t)), 0);
    // Already covered by the memcmp, but checked by name so that a wrong default or key is
    // reported as such: a timeout sent as 0 must read back as 90.
    EXPECT_EQ(got->stBasicProfile.uiConnectTimeout, 90u);
    EXPECT_EQ(std::memcmp(got->stBasicProfile.ucOriginalURLKey, e.ucOriginalURLKey, 20), 0);

    // A wrong size never touches the caller's record.
    stTaskProgressInfo_t progress{};
    progress.uiPercentDone = 77;
    // One byte too short is enough to be refused with -1, and the 77 set beforehand shows that
    // nothing was written.
    EXPECT_EQ(L().GetProgress(ev.nTaskID, ev.uiTaskSeq, 42, &progress, sizeof(progress) - 1), -1);
    EXPECT_EQ(progress.uiPercentDone, 77u);
}

TEST_F(TaskTable, StartStopSecondStopAndDeleteAreAnsweredInOrder) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    Handle h = Create(5);
    stTaskProgressInfo_t progress{};

    ASSERT_EQ(L().StartTask(h.nID, h.uiSeq, 5), 0);
    ExpectAnswer(ET_START_TASK_RSP, 0, h, 5);
    // Read the progress only after the answer has been taken: StartTask returns once the request
    // is queued, so an earlier read could still see the old status.
    ASSERT_EQ(L().GetProgress(h.nID, h.uiSeq, 5, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, 1);
    ASSERT_EQ(L().StartTask(h.nID, h.uiSeq, 5), 0);
    ExpectAnswer(ET_START_TASK_RSP, FETCHERY_TASK_STATE, h, 5);

    ASSERT_EQ(L().StopTask(h.nID, h.uiSeq, 5), 0);
    // A successful stop is answered with the stop code 302, not with 0; only the second stop, on a
    // task already stopped, gets FETCHERY_TASK_STATE.
    ExpectAnswer(ET_STOP_TASK_RSP, 302, h, 5);
    ASSERT_EQ(L().GetProgress(h.nID, h.uiSeq, 5, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, 0);
    ASSERT_EQ(L().StopTask(h.nID, h.uiSeq, 5), 0);
    ExpectAnswer(ET_STOP_TASK_RSP, FETCHERY_TASK_STATE, h, 5);

    ASSERT_EQ(L().DeleteTask(h.nID, h.uiSeq, 5, 1), 0);
    ExpectAnswer(ET_DELETE_TASK_RSP, 0, h, 5);
    EXPECT_EQ(L().GetProgress(h.nID, h.uiSeq, 5, &progress, sizeof(progress)),
              FETCHERY_NO_SUCH_TASK);
    ExpectNoEvent();
}

TEST_F(TaskTable, StopAndDeleteOfAStoppedTaskDeletesItAndAnswersOnce) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    Handle h = Create(6);
    ASSERT_EQ(L().StopAndDeleteTask(h.nID, h.uiSeq, 6, 1), 0);
    // The answer carries the result of the stop half. FETCHERY_TASK_STATE means there was nothing
    // to stop, not that the delete failed, which is why the getter is asked as well.
    ExpectAnswer(ET_STOP_AND_DELETE_RSP, FETCHERY_TASK_STATE, h, 6);
    stTaskBasicProfile_t basic{};
    EXPECT_EQ(L().GetBasic(h.nID, h.uiSeq, 6, &basic, sizeof(basic)), FETCHERY_NO_SUCH_TASK);

    // A running task stops at once and is answered 112 with its stop code.
    Handle r = Create(7);
    ASSERT_EQ(L().StartTask(r.nID, r.uiSeq, 7), 0);
    ExpectAnswer(ET_START_TASK_RSP, 0, r, 7);
    ASSERT_EQ(L().StopAndDeleteTask(r.nID, r.uiSeq, 7, 1), 0);
    ExpectAnswer(ET_STOP_AND_DELETE_RSP, 302, r, 7);
    EXPECT_EQ(L().GetBasic(r.nID, r.uiSeq, 7, &basic, sizeof(basic)), FETCHERY_NO_SUCH_TASK);
    ExpectNoEvent();
}

TEST_F(TaskTable, CreateAndStartAnswersSixOrOneElevenWithoutLeavingATask) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    auto rec = Record(8);
    ASSERT_EQ(L().NewAndStartTask(rec.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutputInfo_t ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_AND_START_OK));
    EXPECT_EQ(ev.nReturnCode, 0);
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(L().GetProgress(ev.nTaskID, ev.uiTaskSeq, 8, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, 1);

    // A URL task whose subtasks both decline: the start fails with 303 and
    // the task is deleted again.
    auto declined = Record(9, DG_TASKTYPE_URL);
    ASSERT_EQ(L().NewAndStartTask(declined.get(), sizeof(stTaskInfo_t)), 0);
    ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_AND_START_RSP));
    EXPECT_EQ(ev.nReturnCode, 303);
    // Unlike a task created first and started separately, which stays in the table as stopped
    // after the same 303, this one must be gone.
    EXPECT_EQ(L().GetProgress(ev.nTaskID, ev.uiTaskSeq, 9, &progress, sizeof(progress)),
              FETCHERY_NO_SUCH_TASK);
}

TEST_F(TaskTable, DeclinedSubtasksAnswerTheStartWithTheTaskStopCode) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    Handle h = Create(10, DG_TASKTYPE_URL);
    ASSERT_EQ(L().StartTask(h.nID, h.uiSeq, 10), 0);
    ExpectAnswer(ET_START_TASK_RSP, 303, h, 10);
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(L().GetProgress(h.nID, h.uiSeq, 10, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, 0);
    // The subtasks wrote their defaults into the task's record.
    stURLSubtaskProfile_t url{};
    ASSERT_EQ(L().GetURL(h.nID, h.uiSeq, 10, &url, sizeof(url)), 0);
    // Record() leaves this field unset, so the 5 can only have come from the engine.
    EXPECT_EQ(url.uiMaxConnections, 5u);
}

TEST_F(TaskTable, BadRequestsCreateNoTask) {
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    // Refused before they are queued.
    auto noURL = Record(20);
    // Each record or call in this group breaks a single rule: an empty URL, GUI id 0, or slot 301,
    // one past the last.
    noURL->stBasicProfile.sOriginalURL[0] = '\0';
    EXPECT_EQ(L().NewTask(noURL.get(), sizeof(stTaskInfo_t)), -1);
    auto noGUI = Record(0);
    EXPECT_EQ(L().NewTask(noGUI.get(), sizeof(stTaskInfo_t)), -1);
    auto badIndex = Record(21);
    badIndex->stBasicProfile.nTaskID = 301;
    EXPECT_EQ(L().NewTask(badIndex.get(), sizeof(stTaskInfo_t)), -1);
    EXPECT_EQ(L().StartTask(301, 1, 21), -1);
    EXPECT_EQ(L().StartTask(1, 1, 0), -1);
    ExpectNoEvent();

    // Refused by the task: answered 101 with -1, and the table stays empty,
    // so the next task takes slot 1.
    auto badProxy = Record(22);
    // One above the type 9 that the read-back test sends and gets accepted.
    badProxy->stProxyProfile.nProxyType = 10;
    ASSERT_EQ(L().NewTask(badProxy.get(), sizeof(stTaskInfo_t)), 0);
    stEventOutputInfo_t ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, -1);
    stTaskBasicProfile_t basic{};
    EXPECT_EQ(L().GetBasic(ev.nTaskID, ev.uiTaskSeq, 22, &basic, sizeof(basic)),
              FETCHERY_NO_SUCH_TASK);
    Handle h = Create(23);
    EXPECT_EQ(h.nID, 1);

    // A finished download is answered once with 1001 and creates nothing.
    auto finished = Record(24);
    finished->stBasicProfile.eDownloadStatus = DG_FILE_FINISH;
    ASSERT_EQ(L().NewTask(finished.get(), sizeof(stTaskInfo_t)), 0);
    ev = Next();
    EXPECT_EQ(ev.uiEventCode, static_cast<uint32_t>(ET_CREATE_TASK_RSP));
    EXPECT_EQ(ev.nReturnCode, FETCHERY_ALREADY_DOWNLOADED);
    ExpectNoEvent();
    // Task 23 still holds slot 1. Had the finished download taken an entry, it would occupy slot 2
    // and this task would get another.
    EXPECT_EQ(Create(25).nID, 2);
}

TEST_F(TaskTable, HeartbeatTicksReachTheProgramEverySecond) {
    // Has to be set before StartService, which is handed the configuration.
    cfg.HeartBeatInternal = 1;
    ASSERT_EQ(L().StartService(&cfg, sizeof(cfg)), 0);
    Handle h = Create(30);
    ASSERT_EQ(L().StartTask(h.nID, h.uiSeq, 30), 0);
    int nTicks = 0;
    const auto until = std::chrono::steady_clock::now() + qvtest::kLoadedBound;
    // Polls by hand because Next() discards the ticks wanted here. Two ticks are required, since
    // one alone wouldn't show that the timer repeats; the time bound ends the loop if they never
    // come.
    while (std::chrono::steady_clock::now() < until && nTicks < 2) {
        stEventOutputInfo_t out{};
        L().Response(&out, sizeof(out), 0);
        // Tested before the event code, because an empty queue delivers no event to look at. The
        // sleep keeps the zero-wait polling from spinning.
        if (out.nReturnCode == GUIFETCH_OUTPUTQUEUE) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Other events, such as the answer to the StartTask above, are dropped here on purpose.
        if (out.uiEventCode == ET_TIMER_NOTIFY) {
            EXPECT_EQ(out.nReturnCode, 0);
            EXPECT_EQ(out.nTaskID, 0);
            ++nTicks;
        }
    }
    EXPECT_GE(nTicks, 2);
    // The running task was ticked too: its progress profile stays readable.
    stTaskProgressInfo_t progress{};
    ASSERT_EQ(L().GetProgress(h.nID, h.uiSeq, 30, &progress, sizeof(progress)), 0);
    EXPECT_EQ(progress.nTaskStatus, 1);
    // The task is of the type that starts without subtasks, so nothing is downloaded and the rate
    // stays 0 even while its status is running.
    EXPECT_EQ(progress.uiDownloadRate, 0u);
}

}  // namespace
