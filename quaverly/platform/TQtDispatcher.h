#pragma once
// The dispatcher on Qt: created on the user-interface thread (after the
// application object), a hand-over is a blocking queued call to this object.
// ServePending delivers only those calls, never the thread's other events.

#include <condition_variable>
#include <mutex>

#include <QObject>

#include "platform/TSyncDispatcher.h"

class TQtDispatcher : public QObject, public TSyncDispatcher {
    Q_OBJECT
public:
    TQtDispatcher();

    void Synchronize(const std::function<void()>& AProc) override;
    int ServePending() override;
    void WaitForWork(std::chrono::milliseconds ASlice) override;
    bool IsMainThread() const override;

private:
    std::mutex m_Lock;
    std::condition_variable m_Arrived;
    int m_nPending = 0;
    int m_nServed = 0;
};
