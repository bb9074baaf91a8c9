/*
 * Hands out rising ticket numbers and lets in only the taker whose number is being served; Release
 * moves the served number on. m_mutex guards the bookkeeping and is never kept while the lock is
 * held: the hold itself is m_owner and m_uiDepth.
 */
#include "CSiteInfoLock.h"

#include <algorithm>

namespace siftery {

bool CSiteInfoLock::HeldAgain() {
    if (m_uiDepth == 0 || m_owner != std::this_thread::get_id()) return false;
    ++m_uiDepth;
    return true;
}

void CSiteInfoLock::Take() {
    m_owner = std::this_thread::get_id();
    m_uiDepth = 1;
}

void CSiteInfoLock::Acquire() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (HeldAgain()) return;
    const uint64_t uiTicket = m_uiNextTicket++;
    m_turnCame.wait(lock, [&] { return m_uiServing == uiTicket; });
    Take();
}

bool CSiteInfoLock::AcquireUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (HeldAgain()) return true;
    const uint64_t uiTicket = m_uiNextTicket++;
    if (!m_turnCame.wait_until(lock, until, [&] { return m_uiServing == uiTicket; })) {
        m_vGivenUp.push_back(uiTicket);
        return false;
    }
    Take();
    return true;
}

bool CSiteInfoLock::Release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_uiDepth == 0 || m_owner != std::this_thread::get_id()) return false;
        if (--m_uiDepth > 0) return true;
        m_owner = std::thread::id();
        // With ticket 5 released, 6 given up and 7 waiting, the number served goes from 5 over 6
        // to 7, and 6 leaves m_vGivenUp.
        ++m_uiServing;
        // A turn given up passes on to the next ticket.
        for (auto it = std::find(m_vGivenUp.begin(), m_vGivenUp.end(), m_uiServing);
             it != m_vGivenUp.end();
             it = std::find(m_vGivenUp.begin(), m_vGivenUp.end(), m_uiServing)) {
            m_vGivenUp.erase(it);
            ++m_uiServing;
        }
        if (m_uiServing == m_uiNextTicket) return true;  // nobody waits
    }
    // The waiters share one condition variable, so all are woken: a single wake could reach a
    // thread whose ticket is not the one served.
    m_turnCame.notify_all();
    return true;
}

uint32_t CSiteInfoLock::GetWaiting() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t uiAsked = m_uiNextTicket - m_uiServing - (m_uiDepth > 0 ? 1 : 0);
    return static_cast<uint32_t>(uiAsked - m_vGivenUp.size());
}

}  // namespace siftery
