#include "platform/TQtDispatcher.h"

#include <exception>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

TQtDispatcher::TQtDispatcher() = default;

bool TQtDispatcher::IsMainThread() const {
    return QThread::currentThread() == thread();
}

void TQtDispatcher::Synchronize(const std::function<void()>& AProc) {
    if (IsMainThread()) {
        AProc();
        return;
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_nPending;
        m_Arrived.notify_all();
    }
    QMetaObject::invokeMethod(
        this,
        [&] {
            {
                std::lock_guard<std::mutex> guard(m_Lock);
                --m_nPending;
                ++m_nServed;
            }
            try {
                AProc();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error) std::rethrow_exception(error);
}

int TQtDispatcher::ServePending() {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_nServed = 0;
    }
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nServed;
}

void TQtDispatcher::WaitForWork(std::chrono::milliseconds ASlice) {
    std::unique_lock<std::mutex> guard(m_Lock);
    m_Arrived.wait_for(guard, ASlice, [&] { return m_nPending > 0; });
}
