#pragma once
// The server-file manager's worker: takes finished downloads in order,
// extracts a cabinet into its target folder or moves a plain file there
// (each file on the disk before it replaces another, so that the version
// recorded after it never calls an empty file current), and hands the
// outcome to the manager on the user-interface thread
// (synchronous hand-over). Every item it takes is handed over, one whose
// step threw as failed. Items still queued when it stops are dropped
// unprocessed; their versions were never recorded, so the next start
// downloads them again.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "quaverly/platform/TWorkerThread.h"
#include "quaverly/svrfile/TSvrFileDownloadItem.h"

class TCabinetReader;
class TServerFileDownloadManager;

enum class TSvrFileOutcome {
    Placed,   // extracted or moved into its target folder
    Ignored,  // no target folder: the file stays where it was downloaded
    Failed,   // refused, unreadable or not movable
};

class TSvrFileProcessThread : public TWorkerThread {
public:
    // Created suspended; the manager and the dispatcher outlive the thread.
    TSvrFileProcessThread(TServerFileDownloadManager& AManager, TSyncDispatcher& ADispatcher);
    ~TSvrFileProcessThread() override;

    // Any thread: queues a copy of the item.
    void PostItem(const TSvrFileDownloadItem& AItem);
    // User-interface thread: ends the thread after the item in progress
    // (starting it first when it never ran) and waits for it.
    void Stop();
    size_t QueuedCount() const;

    // Puts one downloaded item in place; runs on the worker (tests call it
    // directly). The manager's folders and executable name decide where.
    static TSvrFileOutcome ProcessItem(const TServerFileDownloadManager& AManager,
                                       const TSvrFileDownloadItem& AItem,
                                       TCabinetReader& AReader);

    // The step that puts an item in place, on the worker: ProcessItem when
    // empty. Set before the thread starts (tests put in one that throws).
    std::function<TSvrFileOutcome(const TSvrFileDownloadItem&, TCabinetReader&)> PlaceItem;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    bool TakeItem(TSvrFileDownloadItem& AItem);

    TServerFileDownloadManager& FManager;
    mutable std::mutex FLock;
    std::condition_variable FEvent;
    bool FEventSet = false;
    bool FStop = false;
    std::deque<TSvrFileDownloadItem> FQueue;
};
