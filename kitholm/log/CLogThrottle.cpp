/*
 * Admits one occurrence per interval; one mutex guards the count and the last time together.
 */
#include "log/CLogThrottle.h"

namespace kitholm {

bool CLogThrottle::Admit(uint32_t* pCount) {
    const auto tNow = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stops at UINT32_MAX instead of wrapping to 0.
    if (m_uiCount < UINT32_MAX) ++m_uiCount;
    if (m_bWritten && tNow - m_tLast < m_interval) return false;
    m_bWritten = true;
    m_tLast = tNow;
    *pCount = m_uiCount;
    m_uiCount = 0;
    return true;
}

}  // namespace kitholm
