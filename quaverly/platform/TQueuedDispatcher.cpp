#include "quaverly/platform/TQueuedDispatcher.h"

#include <exception>
#include <utility>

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
    HandOverQueued();
    guard.lock();
    item.Done.wait(guard, [&] { return item.bDone; });
    if (item.Error) std::rethrow_exception(item.Error);
}

int TQueuedDispatcher::ServePending() {
    int nServed = 0;
    for (;;) {
        THandOver* pItem = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_Queue.empty()) return nServed;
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
        std::lock_guard<std::mutex> guard(m_Lock);
        // Moved, not copied: the exception's reference count then never
        // changes on two threads.
        pItem->Error = std::move(error);
        pItem->bDone = true;
        pItem->Done.notify_all();
    }
}

void TQueuedDispatcher::WaitForWork(std::chrono::milliseconds ASlice) {
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Arrived.wait_for(guard, ASlice, [&] { return !m_Queue.empty(); });
}

size_t TQueuedDispatcher::PendingCount() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Queue.size();
}
