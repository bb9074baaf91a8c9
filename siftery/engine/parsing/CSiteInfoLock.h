#pragma once
// A site's lock, which the program's node reads and the parsing worker take
// in turns: each taker gets a ticket and the lock goes round in ticket order.
// The worker gives the lock up around every scan of a page and takes it back
// to make each node; with a lock that lets whoever asks first after a release
// barge in, a program thread reading in a loop would take it again and again
// ahead of the worker (and the worker ahead of a reader), so that one side
// waits seconds for a lock the other holds for microseconds. In turns, a
// taker waits at most for those that asked before it.
//
// Taken again by the thread that holds it, it counts the holds; only that
// thread gives it back. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace siftery {

class CSiteInfoLock {
public:
    CSiteInfoLock() = default;
    CSiteInfoLock(const CSiteInfoLock&) = delete;
    CSiteInfoLock& operator=(const CSiteInfoLock&) = delete;

    void Acquire();
    // False when the lock's turn did not come by `until`; the place in the
    // queue is then given up, so that those behind do not wait for it.
    bool AcquireUntil(std::chrono::steady_clock::time_point until);
    // False (and nothing done) on a thread that does not hold it.
    bool Release();

    // Threads waiting for their turn now (tests).
    uint32_t GetWaiting();

private:
    // With m_mutex held: whether the calling thread holds the lock already
    // (then it is held once more).
    bool HeldAgain();
    void Take();

    std::mutex m_mutex;
    std::condition_variable m_turnCame;
    uint64_t m_uiNextTicket = 0;
    // The ticket whose turn it is: its taker holds the lock, or may take it.
    uint64_t m_uiServing = 0;
    std::thread::id m_owner;
    uint32_t m_uiDepth = 0;
    // Tickets whose takers stopped waiting before their turn came.
    std::vector<uint64_t> m_vGivenUp;
};

}  // namespace siftery
