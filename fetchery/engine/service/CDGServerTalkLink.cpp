/*
 * Hands the DG server client's news on within the same call, keeping no state beyond the two
 * manager pointers, which must outlive its use.
 */
#include "CDGServerTalkLink.h"

#include "CDGPieceManager.h"
#include "CDGTaskManager.h"
#include "FetcheryApi.h"

void CDGServerTalkLink::UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey,
                                                        uint32_t uiSyncStatus, uint32_t uiDGRID) {
    m_pPieceManager->UpdateSeedHeaderInfoBySvrTalker(pURLKey, uiSyncStatus, uiDGRID);
}

void CDGServerTalkLink::UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOldStatus,
                                                        uint32_t uiNewStatus) {
    m_pPieceManager->UpdateSeedHeaderInfoBySvrTalker(uiOldStatus, uiNewStatus);
}

// The index arrives unsigned, but the task manager takes a signed one, hence the cast here and in
// QueryURLsRsp.
void CDGServerTalkLink::GetDownloadInfoRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq,
                                           CDGGetDownloadInfoRsp* pRsp) {
    m_pTaskManager->GetDownloadInfoRsp(static_cast<int32_t>(uiTaskIndex), uiTaskSeq, pRsp);
}

void CDGServerTalkLink::QueryURLsRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq,
                                     CDGQueryURLsRsp* pRsp) {
    m_pTaskManager->QueryURLsRsp(static_cast<int32_t>(uiTaskIndex), uiTaskSeq, pRsp);
}

// The notice concerns no single task, so the numbers are 0 and no data goes along.
void CDGServerTalkLink::UpgradeInfoCome() {
    m_pTaskManager->GuiEventResponse(ET_UPGRADE_INFO_COME, 0, 0, 0, 0, nullptr, 0);
}
