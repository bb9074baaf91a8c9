/*
 * Collects the keys of songs that need an upload and hands them, one per idle step, to the song
 * objects, which do the sending. Store callbacks feed the queue through the manager context;
 * ProcessOnIdle takes the oldest key, and ProcessMetaInfoUpload looks the song up again by that
 * key. The counter and status live in one shared block, because uploads keep pointers to both.
 */
#include "quaverly/navigation/TKRSServerTalk.h"

#include <mutex>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/metadata/MetaInfo.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
const int32_t kDetail = 4;

}  // namespace

void TKRSMIManagerContext::AfterMetaInfoRegister(TMetaInfo* AItem) {
    if (AItem == nullptr || !AItem->NeedUpload(ServerTalk->UploadOff())) return;
    // Every song of the store passes here as it loads: the key's text only for the log.
    if (LogEnabled(kDetail))
        WriteLogFmt(kDetail,
                    "ProcessE new metainfo with key:%s item need process!<TKRSMIManagerContext.AfterMetaInfoRegister>",
                    AItem->GetMIKeyText().c_str());
    ServerTalk->InsertMetaInfo(AItem->MIKey);
}

// Applies the same test as registration; a song still waiting in the queue is not added twice,
// since InsertMetaInfo ignores its key.
void TKRSMIManagerContext::OnMIDPCheckFinished(TMetaInfo* AItem, const std::string& /*AName*/) {
    if (AItem != nullptr && AItem->NeedUpload(ServerTalk->UploadOff())) ServerTalk->InsertMetaInfo(AItem->MIKey);
}

TKRSServerTalk::TKRSServerTalk(TMetaInfoManager* AManager, bool AUploadOff, TKRSBinding* ABinding)
    : FQueued(kQueueBuckets),
      FShared(std::make_unique<TShared>()),
      FUploadOff(AUploadOff),
      FServerStatus(std::make_unique<TKRSSvrStatusEvent>(ABinding)),
      FMetaInfoManager(AManager) {
    // Without a manager there is no context, and lookups in ProcessMetaInfoUpload find nothing.
    if (AManager == nullptr) return;
    FContext = std::make_unique<TKRSMIManagerContext>(AManager, this);
    if (!FContext->AttachToManager()) FContext.reset();
}

TKRSServerTalk::~TKRSServerTalk() {
    // Detaching comes first, so that the manager stops calling a context whose queue is going
    // away.
    if (FContext) FContext->DetachFromManager();
    FContext.reset();
    if (FShared->Counter.Current() > 0) {
        // Uploads in flight still count into these when their answers come.
        static std::mutex s_Lock;
        static std::vector<std::unique_ptr<TShared>> s_Orphans;
        std::lock_guard<std::mutex> lock(s_Lock);
        // Moving the unique_ptr leaves the block at its address, so pointers held by running
        // uploads stay valid.
        s_Orphans.push_back(std::move(FShared));
    }
}

void TKRSServerTalk::InsertMetaInfo(const TMIKey& AMIKey) {
    if (!FQueued.insert(AMIKey).second) return;
    FQueue.push_back(AMIKey);
}

TKRSUploadStatus TKRSServerTalk::ProcessOnIdle() {
    TKRSUploadStatus& status = FShared->Status;
    // While disconnected the queue is left untouched, and the other status fields keep their last
    // values.
    if (!FServerStatus->IsSvrConnected()) {
        status.ServerReachable = false;
        return status;
    }
    status.ServerReachable = true;
    if (FQueueHead < FQueue.size()) {
        if (!FShared->Counter.IsFull()) {
            FShared->Counter.Inc();
            ++status.Started;
            // Copied, not referenced, because the compaction below may destroy the element.
            const TMIKey key = FQueue[FQueueHead++];
            // Compacted now and then so that the taken keys do not pile up.
            if (FQueueHead == FQueue.size()) {
                FQueue.clear();
                FQueueHead = 0;
            } else if (FQueueHead >= 4096 && FQueueHead * 2 >= FQueue.size()) {
                // Erases only when the taken keys are at least half: with 10000 entries this waits
                // until the head is 5000, so no more keys are moved than were taken.
                FQueue.erase(FQueue.begin(), FQueue.begin() + static_cast<std::ptrdiff_t>(FQueueHead));
                FQueueHead = 0;
            }
            WriteLogFmt(kInfo, "ProcessC new MetaInfo(%s), after inc:%d!<TKRSServerTalk.ProcessOnIdle>",
                        MIKeyToHexStr(key).c_str(), FShared->Counter.Current());
            // From here on the same song can be queued again.
            FQueued.erase(key);
            ProcessMetaInfoUpload(key, status);
        }
        status.InFlight = FShared->Counter.Current();
        status.QueueLength = QueueLength();
    }
    return status;
}

// Expects the caller to have raised the counter; both early exits give that unit back.
void TKRSServerTalk::ProcessMetaInfoUpload(const TMIKey& AMIKey, TKRSUploadStatus& AStatus) {
    static const char* const kWhere = "<TKRSServerTalk.ProcessMetaInfoUpload>";
    TMetaInfo* item = FMetaInfoManager ? FMetaInfoManager->GetMetaInfoByMIKey(AMIKey) : nullptr;
    if (item == nullptr) {
        FShared->Counter.Dec();
        WriteLogFmt(kInfo, "ProcessC finish kestrum item, afterdec:%d!%s", FShared->Counter.Current(), kWhere);
        WriteLogFmt(kError, "FMetaInfoManager cannot find MetaInfo by MIKey:%s!%s", MIKeyToHexStr(AMIKey).c_str(), kWhere);
        return;
    }
    // The pointer outlives this call, so AStatus must be the shared status, not a local copy.
    item->UploadStat = &AStatus;
    if (item->Uploading) {
        FShared->Counter.Dec();
        WriteLogFmt(kInfo, "ProcessC finish kestrum item, afterdec:%d!%s", FShared->Counter.Current(), kWhere);
        WriteLogFmt(kDetail, "MetaInfo is processing upload now, so bypass for MIKey:%s!%s",
                    MIKeyToHexStr(AMIKey).c_str(), kWhere);
        return;
    }
    item->Uploading = true;
    item->Upload(FUploadOff, &FShared->Counter);
}
