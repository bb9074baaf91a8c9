#pragma once
// Process-wide throttle of case-insensitive comparisons: every byte pair that
// such a comparison finds equal is counted, and each time the count reaches a
// multiple of 500 the comparing thread pauses (5 ms by default) so that a long
// case-insensitive scan leaves the processor to the other engine threads.

#include <atomic>
#include <cstdint>

class CRegexpThrottle {
public:
    // Called in the comparing thread each time the count reaches a multiple of 500.
    using PauseHook = void (*)();

    // Replaces the hook and returns the previous one. A null hook switches the
    // throttle off (nothing is counted). Any thread; takes effect at once.
    static PauseHook SetPauseHook(PauseHook pHook);
    // The hook installed at start: sleeps 5 ms.
    static void SleepPause();

    // Adds `nEqualBytes` equal pairs and pauses once per multiple of 500
    // reached. Returns the pauses taken (none while switched off).
    static uint32_t CountEqualBytes(uint32_t nEqualBytes);
    // The counter (never reset; wraps at 2^32).
    static uint32_t Count();

private:
    static std::atomic<uint32_t> s_uiCount;
    static std::atomic<PauseHook> s_pHook;
};
