#pragma once
// Carries the DG server client's news to the engine: registration outcomes
// to the piece manager, task answers to the task manager, the upgrade notice
// to the program's event queue. Made by the provider. Process thread.

#include "CDGServerTalkContext.h"

class CDGPieceManager;
class CDGTaskManager;

class CDGServerTalkLink : public CDGServerTalkContext {
public:
    CDGServerTalkLink(CDGPieceManager* pPieceManager, CDGTaskManager* pTaskManager)
        : m_pPieceManager(pPieceManager), m_pTaskManager(pTaskManager) {}

    void UpdateSeedHeaderInfoBySvrTalker(const uint8_t* pURLKey, uint32_t uiSyncStatus,
                                         uint32_t uiDGRID) override;
    void UpdateSeedHeaderInfoBySvrTalker(uint32_t uiOldStatus, uint32_t uiNewStatus) override;
    void GetDownloadInfoRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq,
                            CDGGetDownloadInfoRsp* pRsp) override;
    void QueryURLsRsp(uint32_t uiTaskIndex, uint32_t uiTaskSeq, CDGQueryURLsRsp* pRsp) override;
    void UpgradeInfoCome() override;

private:
    CDGPieceManager* m_pPieceManager;
    CDGTaskManager* m_pTaskManager;
};
