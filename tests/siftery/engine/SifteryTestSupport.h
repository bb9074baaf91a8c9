#pragma once
// Helpers of the tests that drive libsiftery.so through its exports.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "siftery/SifteryLibrary.h"
#include "support/TempDir.h"

namespace qvtest {

using namespace std::chrono_literals;

// Generous for a loaded two-core machine under the sanitizers.
constexpr auto kEventBound = 30s;

inline SifteryLibrary& Sift() { return SifteryLibrary::Get(); }

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log writer is asynchronous: waits until the text shows in the file.
inline std::string WaitForLogText(const std::string& path, const std::string& text) {
    std::string log;
    auto until = std::chrono::steady_clock::now() + kEventBound;
    while (std::chrono::steady_clock::now() < until) {
        log = ReadFile(path);
        if (log.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
    }
    return log;
}

// A health-check task record (no rule file needed) for program task `uiGUI`.
inline std::unique_ptr<siftery::stTaskInfo_t> HealthTaskInfo(uint32_t uiGUI) {
    std::unique_ptr<siftery::stTaskInfo_t> pInfo(new siftery::stTaskInfo_t{});
    siftery::stTaskBasicProfile_t& stBasic = pInfo->stTaskBasicProfile;
    stBasic.uiGUITaskID = uiGUI;
    std::snprintf(stBasic.sParserGlobalName, sizeof(stBasic.sParserGlobalName), "checkhealth");
    std::snprintf(stBasic.sParserFileName, sizeof(stBasic.sParserFileName), "/tmp/checkhealth.psr");
    stBasic.eTaskType = siftery::SG_TASKTYPE_CHECKHEALTH;
    return pInfo;
}

// A started service whose log goes to its own folder.
struct SifteryService : ::testing::Test {
    TempDir dir;
    siftery::stSifteryProviderCfg_t cfg{};
    std::string logPath;

    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_NE(Sift().pHandle, nullptr);
        logPath = dir / "siftery.log";
        std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "%s", logPath.c_str());
    }
    void TearDown() override {
        Sift().StopService();
        Sift().CleanupService();
    }

    // The next event, fetched without waiting until one is there.
    siftery::stEventOutput_t NextEvent() {
        siftery::stEventOutput_t out{};
        auto until = std::chrono::steady_clock::now() + kEventBound;
        do {
            Sift().Response(&out, sizeof(out), 0);
            if (out.nReturnCode != siftery::GUIFETCH_OUTPUTQUEUE_FAIL) break;
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < until);
        return out;
    }

    // Expects the next event to be `uiCode` with `nResult`; returns it.
    siftery::stEventOutput_t ExpectEvent(uint32_t uiCode, int32_t nResult) {
        siftery::stEventOutput_t out = NextEvent();
        EXPECT_EQ(out.EventType, uiCode);
        EXPECT_EQ(out.nReturnCode, nResult) << "event " << out.EventType;
        return out;
    }

    struct Handle {
        int32_t nID;
        uint32_t uiSeq;
        uint32_t uiGUI;
    };
    // Creates a health-check task and returns its handle from the answer.
    Handle CreateTask(uint32_t uiGUI) {
        auto pInfo = HealthTaskInfo(uiGUI);
        EXPECT_EQ(Sift().NewTask(pInfo.get(), sizeof(siftery::stTaskInfo_t)), 0);
        siftery::stEventOutput_t out = ExpectEvent(siftery::ET_CREATE_TASK_RSP, 0);
        EXPECT_EQ(out.uiGUITaskID, uiGUI);
        return {out.nTaskID, out.uiTaskSeq, out.uiGUITaskID};
    }
};

}  // namespace qvtest
