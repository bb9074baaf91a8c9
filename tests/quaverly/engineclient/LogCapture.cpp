/*
 * Stands in for the engine's two log exports and keeps what reaches them. InstallLogCapture clears
 * the earlier record and binds the log calls to g_Lib; from then on NeedLog answers by the mask
 * and Log stores a copy of each text. Worker threads may log while a test reads, hence the lock
 * and the atomic counters.
 */
#include "LogCapture.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/TEngineBindings.h"

namespace qvtest {
namespace {

std::mutex g_Lock;
std::vector<std::string> g_Lines;
std::atomic<int> g_nMask{7};
std::atomic<int> g_nNeedCalls{0};
std::atomic<int> g_nLogCalls{0};
TFetcheryLib g_Lib;

int32_t NeedLog(int32_t ALevel) {
    ++g_nNeedCalls;
    // Levels are bits: mask 1 lets level 1 through and refuses 2 and 4.
    return (ALevel & g_nMask) != 0 ? 1 : 0;
}

int32_t Log(int32_t /*ALevel*/, const char* AText) {
    ++g_nLogCalls;
    std::lock_guard<std::mutex> guard(g_Lock);
    g_Lines.emplace_back(AText);
    return 0;
}

}  // namespace

void InstallLogCapture(int AMask) {
    g_nMask = AMask;
    g_nNeedCalls = 0;
    g_nLogCalls = 0;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        g_Lines.clear();
    }
    g_Lib.NeedLog2File = &NeedLog;
    g_Lib.Log2File = &Log;
    SetLogBinding(&g_Lib);
}

void RemoveLogCapture() {
    SetLogBinding(nullptr);
}

std::vector<std::string> CapturedLines() {
    std::lock_guard<std::mutex> guard(g_Lock);
    return g_Lines;
}

bool LogHas(const std::string& AText) {
    std::lock_guard<std::mutex> guard(g_Lock);
    return std::find(g_Lines.begin(), g_Lines.end(), AText) != g_Lines.end();
}

int NeedLogCalls() {
    return g_nNeedCalls;
}
int LogCalls() {
    return g_nLogCalls;
}

}  // namespace qvtest
