/*
 * Passes work from other threads to the thread that built the dispatcher. Synchronize queues a
 * THandOver and blocks until ServePending has run it; Post queues a function and returns at once.
 * m_Lock guards both queues and the hand-over results, and m_Arrived wakes WaitForWork. Procedures
 * run without the lock held, so they may queue more work.
 */
#include "quaverly/platform/TQueuedDispatcher.h"

#include <exception>
#include <utility>

// Lives on the stack of the waiting Synchronize call, so it is valid only until that call sees
// bDone.
struct TQueuedDispatcher::THandOver {
    const std::function<void()>* pProc = nullptr;
    std::exception_ptr Error;
    bool bDone = false;
    std::condition_variable Done;
};

TQueuedDispatcher::TQueuedDispatcher() : m_MainThread(std::this_thread::get_id()) {}

// A worker still waiting here would wait forever; the owner stops its
// threads first, so the queue is empty by now.
TQueuedDispatcher::~TQueuedDispatcher() = default;

bool TQueuedDispatcher::IsMainThread() const {
    return std::this_thread::get_id() == m_MainThread;
}

void TQueuedDispatcher::Synchronize(const std::function<void()>& AProc) {
    // Queuing here would block the very thread that has to serve the queue.
    if (IsMainThread()) {
        AProc();
        return;
    }
    THandOver item;
    item.pProc = &AProc;
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Queue.push_back(&item);
    m_Arrived.notify_all();
    guard.unlock();
    // Called unlocked, so an override may use the lock. If the item is served before the wait
    // begins, bDone is already true and the wait ends at once.
    HandOverQueued();
    guard.lock();
    item.Done.wait(guard, [&] { return item.bDone; });
    if (item.Error) std::rethrow_exception(item.Error);
}

void TQueuedDispatcher::Post(std::function<void()> AProc) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Posted.push_back(std::move(AProc));
    m_Arrived.notify_all();
}

int TQueuedDispatcher::ServePosted() {
    std::deque<std::function<void()>> turn;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        turn.swap(m_Posted);
    }
    for (auto& proc : turn) proc();
    return static_cast<int>(turn.size());
}

int TQueuedDispatcher::ServePending() {
    int nServed = 0;
    for (;;) {
        THandOver* pItem = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_Queue.empty()) break;
            pItem = m_Queue.front();
            m_Queue.pop_front();
        }
        std::exception_ptr error;
        try {
            (*pItem->pProc)();
        } catch (...) {
            error = std::current_exception();
        }
        ++nServed;
        // Held through the notify: otherwise the worker could see bDone, return and destroy the
        // item with its condition variable still in use.
        std::lock_guard<std::mutex> guard(m_Lock);
        // Moved, not copied: the exception's reference count then never
        // changes on two threads.
        pItem->Error = std::move(error);
        pItem->bDone = true;
        pItem->Done.notify_all();
    }
    return nServed + ServePosted();
}

void TQueuedDispatcher::WaitForWork(std::chrono::milliseconds ASlice) {
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Arrived.wait_for(guard, ASlice, [&] { return !m_Queue.empty() || !m_Posted.empty(); });
}

size_t TQueuedDispatcher::PendingCount() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Queue.size();
}

size_t TQueuedDispatcher::PostedCount() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Posted.size();
}
