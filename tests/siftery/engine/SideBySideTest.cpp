// Siftery and Fetchery loaded into one process, as the program loads them:
// each keeps its own logger, pools and loop, whichever starts first.

#include <string>

#include "fetchery/FetcheryLibrary.h"
#include "siftery/engine/SifteryTestSupport.h"

namespace {

using namespace qvtest;

// The parameter is the start order: true starts Siftery first. Siftery's library stays loaded
// between tests, so a second order run in the same process meets a service that was stopped and
// cleaned up, not a fresh load.
struct BothLibraries : ::testing::TestWithParam<bool> {
    TempDir dir;

    // Starts both in the order asked, uses each, stops them in the same order.
    void Run(bool bSifteryFirst) {
        SifteryLibrary& sift = Sift();
        FetcheryLibrary& fetch = FetcheryLibrary::Get();
        // Both handles are checked before the first call through either table, since a failed load
        // leaves the pointers null.
        ASSERT_NE(sift.pHandle, nullptr);
        ASSERT_NE(fetch.pHandle, nullptr);
        siftery::stSifteryProviderCfg_t stSiftCfg{};
        std::snprintf(stSiftCfg.LogFileName, sizeof(stSiftCfg.LogFileName), "%s",
                      (dir / "siftery.log").c_str());
        ::stServiceProviderCfg_t stFetchCfg{};
        std::snprintf(stFetchCfg.LogFileName, sizeof(stFetchCfg.LogFileName), "%s",
                      (dir / "fetchery.log").c_str());
        std::snprintf(stFetchCfg.SeedFilePath, sizeof(stFetchCfg.SeedFilePath), "%s",
                      (dir / "Seed").c_str());

        auto startSift = [&] { ASSERT_EQ(sift.StartService(&stSiftCfg, sizeof(stSiftCfg)), 0); };
        auto startFetch = [&] { ASSERT_EQ(fetch.StartService(&stFetchCfg, sizeof(stFetchCfg)), 0); };
        // Stop comes before cleanup, and a failed stop is only an EXPECT, so cleanup still runs.
        auto stopSift = [&] {
            EXPECT_EQ(sift.StopService(), 0);
            sift.CleanupService();
        };
        auto stopFetch = [&] {
            EXPECT_EQ(fetch.StopService(), 0);
            fetch.CleanupService();
        };
        if (bSifteryFirst) {
            startSift();
            startFetch();
        } else {
            startFetch();
            startSift();
        }

        // Each answers its own command with its own codes.
        auto pInfo = HealthTaskInfo(7);
        ASSERT_EQ(sift.NewTask(pInfo.get(), sizeof(siftery::stTaskInfo_t)), 0);
        // No task was made in Fetchery, so the call itself returns 0 and the refusal comes later
        // as an event. GUI task IDs 7 and 8 differ so that an answer from the wrong library would
        // show.
        EXPECT_EQ(fetch.StartTask(1, 1, 8), 0);
        siftery::stEventOutput_t siftOut{};
        ::stEventOutputInfo_t fetchOut{};
        auto until = std::chrono::steady_clock::now() + kEventBound;
        bool bSiftDone = false, bFetchDone = false;
        // Both are polled in turn until each has answered or the time is up. The loop ends
        // silently at the deadline; the expectations after it report a missing answer.
        while ((!bSiftDone || !bFetchDone) && std::chrono::steady_clock::now() < until) {
            // Once an answer is in, that library is not asked again, as another call could
            // overwrite the record checked below.
            if (!bSiftDone) {
                sift.Response(&siftOut, sizeof(siftOut), 0);
                // This code stands for "nothing to read yet", so any other one, an error included,
                // counts as the answer. Fetchery uses a constant of its own for the same purpose.
                bSiftDone = siftOut.nReturnCode != siftery::GUIFETCH_OUTPUTQUEUE_FAIL;
            }
            if (!bFetchDone) {
                fetch.Response(&fetchOut, sizeof(fetchOut), 0);
                bFetchDone = fetchOut.nReturnCode != GUIFETCH_OUTPUTQUEUE;
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(siftOut.EventType, static_cast<uint32_t>(siftery::ET_CREATE_TASK_RSP));
        EXPECT_EQ(siftOut.nReturnCode, 0);
        EXPECT_EQ(siftOut.uiGUITaskID, 7u);
        EXPECT_EQ(fetchOut.uiEventCode, static_cast<uint32_t>(::ET_START_TASK_RSP));
        EXPECT_EQ(fetchOut.nReturnCode, FETCHERY_NO_SUCH_TASK);
        EXPECT_EQ(fetchOut.uiGUITaskID, 8u);

        // Stopping the first leaves the second running.
        if (bSifteryFirst) {
            stopSift();
            // Only the acceptance of the command is checked here; its answer is not read before
            // the stop.
            EXPECT_EQ(fetch.StartTask(1, 1, 9), 0);
            stopFetch();
        } else {
            stopFetch();
            // Uses the task created above, with GUI task ID 7, so Siftery is given work after
            // Fetchery has gone.
            ASSERT_EQ(sift.StartTask(1, 1, 7), 0);
            stopSift();
        }

        // The closing line must be in the log before the searches below: in a log still being
        // written, a text that must be absent could pass merely because it had not arrived.
        std::string siftLog =
            WaitForLogText(dir / "siftery.log", "(SP)ServiceProvider finalize successfully");
        std::string fetchLog =
            WaitForLogText(dir / "fetchery.log", "(SP)ServiceProvider finalize successfully");
        EXPECT_NE(siftLog.find("(GUIDLL)<GuiStopService>Enter!"), std::string::npos);
        EXPECT_NE(siftLog.find("(PM)ParsingManager stop called"), std::string::npos);
        // The absence checks gain their meaning from the presence checks: "DGServerTalk" must
        // appear in Fetchery's log and not here, while "ParsingManager" must appear here and not
        // there. A shared logger would break one of them.
        EXPECT_EQ(siftLog.find("DGServerTalk"), std::string::npos);
        EXPECT_NE(fetchLog.find("(SP)DGServerTalk stop called"), std::string::npos);
        EXPECT_EQ(fetchLog.find("ParsingManager"), std::string::npos);
        EXPECT_EQ(fetchLog.find("(GUIDLL)<GuiStopService>Enter!"), std::string::npos);
    }
};

// Nothing follows Run, so an ASSERT that leaves it early ends the test as well.
TEST_P(BothLibraries, StartUseAndStopEachWithItsOwnLog) {
    Run(GetParam());
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, BothLibraries, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives the two cases readable names in place of the indexes 0 and 1,
                             // so one order can be picked with a test filter.
                             return info.param ? std::string("SifteryFirst")
                                               : std::string("FetcheryFirst");
                         });

}  // namespace
