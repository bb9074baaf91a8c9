#pragma once
// Keeps a line that others can make us repeat at their own pace (datagrams
// from anyone, a pool kept dry by a burst) to at most one per interval: the
// occurrences in between are counted and the next line that gets through
// names their number. Any thread.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kitholm {

class CLogThrottle {
public:
    explicit CLogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1))
        : m_interval(interval) {}

    // Counts one occurrence. True when its line is to be written now; then
    // *pCount holds the occurrences since the last line written, this one
    // included (1 for the first).
    bool Admit(uint32_t* pCount);

private:
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    bool m_bWritten = false;
    std::chrono::steady_clock::time_point m_tLast;
    uint32_t m_uiCount = 0;
};

}  // namespace kitholm
