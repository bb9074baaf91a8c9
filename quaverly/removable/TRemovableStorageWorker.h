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
#include <functional>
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

    // User-interface thread: ends the thread after its current message and
    // waits, serving hand-overs only while the worker waits in its own. A
    // run of copies stops between two blocks, its temporary files left for
    // the next start to delete; queued messages stay unexecuted.
    void Stop();
    // User-interface thread: queues the message and reports the counts.
    void PostMsg(std::unique_ptr<TRSWorkerMsg> AMsg);

    TRemovableStorageManager* Manager;
    int32_t ExportCount = 0;
    int32_t ImportCount = 0;
    // Called on the worker after each block a copy wrote (set before Start);
    // tests hold a copy up with it.
    std::function<void()> BlockCopied;

    // Worker: runs AProc on the user-interface thread and waits, Stop serving
    // it meanwhile; for a message whose change of what the window reads must
    // come before the rest of its drive work. An exception of AProc is logged.
    void HandOver(const std::function<void()>& AProc);

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    // The first message, and the copies right behind a copy (bounded).
    std::vector<std::unique_ptr<TRSWorkerMsg>> TakeRun();
    // The first queued message that still runs when the worker stops.
    std::unique_ptr<TRSWorkerMsg> TakeForStop();
    // True when a user-interface step ran.
    bool ExecuteRun(std::vector<std::unique_ptr<TRSWorkerMsg>>& ARun);
    void SetInHandOver(bool AIn);
    bool Discarding();

    std::deque<std::unique_ptr<TRSWorkerMsg>> m_Queue;
    std::mutex m_QueueLock;
    std::condition_variable m_Wake;
    // Stop waits on it for the thread to end or to wait in a hand-over.
    std::condition_variable m_StateChanged;
    bool m_bWakeSet = false;
    bool m_bStopping = false;
    bool m_bInHandOver = false;
    bool m_bExited = false;
    // Being destroyed without Stop: queued messages are dropped.
    bool m_bDiscard = false;
};
