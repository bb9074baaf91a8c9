/*
 * Forwards log lines to the Log2File export of the function table last set. The atomic table
 * pointer is the only shared state. Each call loads it once, asks that table whether the level is
 * wanted and only then writes, so a change of table in between cannot split one call across two
 * tables.
 */
#include "quaverly/engineclient/EngineLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "quaverly/engineclient/TEngineBindings.h"

namespace {

std::atomic<const TFetcheryLib*> g_pLogLib{nullptr};

}  // namespace

void SetLogBinding(const TFetcheryLib* ALib) {
    // Pairs with the acquire loads: a thread that sees the new pointer also sees the table
    // contents filled in before it was set.
    g_pLogLib.store(ALib, std::memory_order_release);
}

bool LogEnabled(int32_t ALevel) {
    const TFetcheryLib* pLib = g_pLogLib.load(std::memory_order_acquire);
    return pLib != nullptr && pLib->NeedLog2File(ALevel) != 0;
}

void WriteLog(int32_t ALevel, const char* AText) {
    const TFetcheryLib* pLib = g_pLogLib.load(std::memory_order_acquire);
    if (pLib == nullptr || AText == nullptr) return;
    if (pLib->NeedLog2File(ALevel) == 0) return;
    pLib->Log2File(ALevel, AText);
}

void WriteLogFmt(int32_t ALevel, const char* AFormat, ...) {
    const TFetcheryLib* pLib = g_pLogLib.load(std::memory_order_acquire);
    if (pLib == nullptr || AFormat == nullptr) return;
    if (pLib->NeedLog2File(ALevel) == 0) return;
    char szLine[1024];
    va_list args;
    va_start(args, AFormat);
    int nLength = std::vsnprintf(szLine, sizeof(szLine), AFormat, args);
    va_end(args);
    if (nLength < 0) return;
    if (static_cast<size_t>(nLength) < sizeof(szLine)) {
        pLib->Log2File(ALevel, szLine);
        return;
    }
    // vsnprintf returns the length without the terminator, so 1,023 characters still fit the stack
    // buffer and 1,024 come here. The first pass used up the argument list, hence the second
    // va_start.
    std::string line(static_cast<size_t>(nLength) + 1, '\0');
    va_start(args, AFormat);
    std::vsnprintf(line.data(), line.size(), AFormat, args);
    va_end(args);
    pLib->Log2File(ALevel, line.c_str());
}
