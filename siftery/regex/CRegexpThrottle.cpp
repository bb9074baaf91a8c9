/*
 * Keeps one process-wide atomic count of equal pairs and runs the installed hook in the counting
 * thread for the multiples of 500 that its own addition reached.
 */
#include "CRegexpThrottle.h"

#include <chrono>
#include <thread>

std::atomic<uint32_t> CRegexpThrottle::s_uiCount{0};
std::atomic<CRegexpThrottle::PauseHook> CRegexpThrottle::s_pHook{&CRegexpThrottle::SleepPause};

CRegexpThrottle::PauseHook CRegexpThrottle::SetPauseHook(PauseHook pHook) {
    return s_pHook.exchange(pHook);
}

void CRegexpThrottle::SleepPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

uint32_t CRegexpThrottle::CountEqualBytes(uint32_t nEqualBytes) {
    if (nEqualBytes == 0) return 0;
    PauseHook pHook = s_pHook.load(std::memory_order_relaxed);
    if (pHook == nullptr) return 0;
    uint32_t uiOld = s_uiCount.fetch_add(nEqualBytes, std::memory_order_relaxed);
    // Multiples of 500 in (old, old + n], counted without overflow.
    uint64_t ullOld = uiOld;
    uint64_t ullNew = ullOld + nEqualBytes;
    // With 990 counted and 20 added, 1010 / 500 - 990 / 500 = 2 - 1, one pause. fetch_add gives
    // concurrent callers adjoining ranges, so two threads do not pause for the same multiple.
    uint64_t ullPauses = ullNew / 500 - ullOld / 500;
    for (uint64_t i = 0; i < ullPauses; ++i) pHook();
    return static_cast<uint32_t>(ullPauses);
}

uint32_t CRegexpThrottle::Count() {
    return s_uiCount.load(std::memory_order_relaxed);
}
