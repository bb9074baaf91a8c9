#pragma once
// The removable-storage worker: runs queued messages one after another, each
// first on this thread (file work on the drive) and then, when it asks, on
// the user-interface thread (the bookkeeping) while the worker waits.
// Consecutive copies run together (one sync of the drive, one hand-over);
// once the queue is empty the drives' descriptions are written.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quaverly/platform/TWorkerThread.h"

class TRemovableStorageManager;
class TRSWorkerMsg;

class TRemovableStorageWorker : public TWorkerThread {
public:
    // Created suspended.
    TRemovableStorageWorker(TRemovableStorageManager* AManager, TSyncDispatcher& ADispatcher);
    ~TRemovableStorageWorker() override;

    // User-interface thread: ends the thread after its current message (or
    // run of copies) and waits, serving hand-overs while the worker waits in its own; queued
    // messages stay unexecuted.
    void Stop();
    // User-interface thread: queues the message and reports the counts.
    void PostMsg(std::unique_ptr<TRSWorkerMsg> AMsg);

    TRemovableStorageManager* Manager;
    int32_t ExportCount = 0;
    int32_t ImportCount = 0;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    // The first message, and the copies right behind a copy (bounded).
    std::vector<std::unique_ptr<TRSWorkerMsg>> TakeRun();
    void ExecuteRun(const std::vector<std::unique_ptr<TRSWorkerMsg>>& ARun);

    std::deque<std::unique_ptr<TRSWorkerMsg>> m_Queue;
    std::mutex m_QueueLock;
    std::condition_variable m_Wake;
    bool m_bWakeSet = false;
    bool m_bStopping = false;
    std::atomic<bool> m_bInHandOver{false};
};
