// The program's side of the running engine, for the expansion benchmarks:
// a fresh service, a parsing task of one rule file, and its events fetched as
// the program's event thread fetches them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "CSifteryProvider.h"
#include "log/CLogger.h"

namespace benchdriver {

using Clock = std::chrono::steady_clock;

// The program's task id the benchmarks give their one task.
constexpr uint32_t kGuiTaskID = 7;

// The next event the engine hands over; false when none came within bound.
inline bool NextEvent(siftery::CSifteryProvider* pProvider, siftery::stEventOutput_t* pOut,
                      Clock::duration bound) {
    const Clock::time_point until = Clock::now() + bound;
    do {
        std::memset(pOut, 0, sizeof(*pOut));
        pProvider->GuiResponse(pOut, 0);
        if (pOut->nReturnCode != siftery::GUIFETCH_OUTPUTQUEUE_FAIL) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    } while (Clock::now() < until);
    return false;
}

// The next event of `uiCode` (others passed over); false when none came.
inline bool WaitEvent(siftery::CSifteryProvider* pProvider, uint32_t uiCode,
                      siftery::stEventOutput_t* pOut) {
    while (NextEvent(pProvider, pOut, std::chrono::seconds(30)))
        if (pOut->EventType == uiCode) return true;
    return false;
}

struct STask {
    int32_t nTask = 0;
    uint32_t uiSeq = 0;
};

// Starts the service in the current folder (its log "siftery.log", level 1)
// and a started parsing task of the rule file; aborts when either fails.
inline STask StartParsingTask(siftery::CSifteryProvider* pProvider, const char* szName,
                              const std::string& strRuleFile) {
    using namespace siftery;
    stSifteryProviderCfg_t cfg{};
    std::snprintf(cfg.LogFileName, sizeof(cfg.LogFileName), "siftery.log");
    cfg.LogLevel = 1;
    cfg.SriFileExpireTime = 3600;
    if (pProvider->init(&cfg) != 0 || pProvider->start() != 0) std::abort();
    CLogger::Instance()->SetLogLevel(1);
    stTaskInfo_t info{};
    stTaskBasicProfile_t& b = info.stTaskBasicProfile;
    b.uiGUITaskID = kGuiTaskID;
    b.eTaskType = SG_TASKTYPE_PARSING;
    std::snprintf(b.sParserGlobalName, sizeof(b.sParserGlobalName), "%s", szName);
    std::snprintf(b.sParserFileName, sizeof(b.sParserFileName), "%s", strRuleFile.c_str());
    stEventOutput_t out{};
    if (pProvider->GuiNewTask(&info, true) != 0 ||
        !WaitEvent(pProvider, ET_CREATE_AND_START_RSP, &out) || out.nReturnCode != 0)
        std::abort();
    return STask{out.nTaskID, out.uiTaskSeq};
}

}  // namespace benchdriver
