#pragma once
// What the DG server client tells the rest of the engine: registration
// outcomes for the piece manager, task answers for the task manager, and the
// upgrade notice for the program. The engine implements it and hands it to
// the client at init. Process thread.

#include <cstdint>

class CDGGetDownloadInfoRsp;
class CDGQueryURLsRsp;

class CDGServerTalkContext {
public:
    virtual ~CDGServerTalkContext() = default;
    // A registration's outcome for the seed under the URL key.
    virtual void UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey, uint32_t uiSyncStatus,
                                                 uint32_t uiDGRID) = 0;
    // Every finished seed in state uiOldStatus moves to uiNewStatus.
    virtual void UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOldStatus, uint32_t uiNewStatus) = 0;
    // Task answers; the record is valid during the call only.
    virtual void GetDownloadInfoRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq,
                                    CDGGetDownloadInfoRsp* pRsp) = 0;
    virtual void QueryURLsRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq, CDGQueryURLsRsp* pRsp) = 0;
    // Event 109 for the program.
    virtual void UpgradeInfoCome() = 0;
};
