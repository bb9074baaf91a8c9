#pragma once
// The metadata upload queue: songs whose values or download locations the
// metadata server has not received yet, uploaded one at a time in the
// user-interface thread's idle time, never more than five at once and only
// while the metadata server is reachable. The upload itself is the song's
// (TMetaInfo::Upload); this decides which songs go and when.
//
// Songs are queued when the store registers them and when the URL check of
// one of their download points ends. An upload still in flight when the
// queue goes keeps its counter and status alive until the end of the
// process, so a late answer touches nothing freed.
//
// User-interface thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quaverly/engineclient/TRegionCount.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/krs/TKRSSvrStatusEvent.h"
#include "quaverly/krs/TKRSUploadStatus.h"
#include "quaverly/metadata/MetaInfoManager.h"

class TKRSBinding;
class TKRSServerTalk;
class TMetaInfoManager;

// Queues the store's songs that need an upload.
class TKRSMIManagerContext : public TMetaInfoManagerContext {
public:
    TKRSMIManagerContext(TMetaInfoManager* AManager, TKRSServerTalk* AServerTalk)
        : TMetaInfoManagerContext(AManager), ServerTalk(AServerTalk) {}
    void AfterMetaInfoRegister(TMetaInfo* AItem) override;
    void OnMIDPCheckFinished(TMetaInfo* AItem, const std::string& AName) override;
    TKRSServerTalk* ServerTalk;
};

class TKRSServerTalk {
public:
    enum { kMaxInFlight = 5, kQueueBuckets = 1024 };  // buckets to start with

    // AUploadOff true makes every song report that it needs no upload.
    TKRSServerTalk(TMetaInfoManager* AManager, bool AUploadOff, TKRSBinding* ABinding);
    virtual ~TKRSServerTalk();
    TKRSServerTalk(const TKRSServerTalk&) = delete;
    TKRSServerTalk& operator=(const TKRSServerTalk&) = delete;

    // Queues a song once.
    virtual void InsertMetaInfo(const TMIKey& AMIKey);
    // One idle step: starts at most one upload; a copy of the status.
    virtual TKRSUploadStatus ProcessOnIdle();
    // Starts one song's upload, which then owns one unit of the counter.
    void ProcessMetaInfoUpload(const TMIKey& AMIKey, TKRSUploadStatus& AStatus);

    bool UploadOff() const { return FUploadOff; }
    // Null when the context could not attach (the queue then never fills).
    TKRSMIManagerContext* ManagerContext() const { return FContext.get(); }
    int32_t QueueLength() const { return static_cast<int32_t>(FQueue.size() - FQueueHead); }
    int32_t InFlight() const { return FShared->Counter.Current(); }

private:
    struct TKeyHash {
        size_t operator()(const TMIKey& AKey) const {
            return std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(AKey.data()), AKey.size()));
        }
    };
    // What an upload in flight points at.
    struct TShared {
        TRegionCount Counter{kMaxInFlight, 0, 0};
        TKRSUploadStatus Status;
    };

    std::unique_ptr<TKRSMIManagerContext> FContext;
    // Oldest first; taken from FQueueHead so that a step removes in constant time.
    std::vector<TMIKey> FQueue;
    size_t FQueueHead = 0;
    // Every queued key. Grows with the queue so that a lookup stays one
    // probe when a whole store is queued at load.
    std::unordered_set<TMIKey, TKeyHash> FQueued;
    std::unique_ptr<TShared> FShared;
    bool FUploadOff;
    std::unique_ptr<TKRSSvrStatusEvent> FServerStatus;
    TMetaInfoManager* FMetaInfoManager;
};
