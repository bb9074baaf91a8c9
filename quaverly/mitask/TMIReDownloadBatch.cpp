/*
 * Brackets a command's resets: construction tells the store of the finished songs together,
 * destruction tells it of those it still finds by key and then reports the refused count. Open
 * batches form a stack through the task manager's pointer, so they must end in the reverse order
 * of their opening.
 */
#include "quaverly/mitask/TMIReDownloadBatch.h"

#include "quaverly/metadata/MetaInfo.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITaskManager.h"

TMIReDownloadBatch::TMIReDownloadBatch(const std::vector<TMetaInfo*>& AItems,
                                       TMITaskManager* ATasks)
    : m_pTasks(ATasks) {
    if (m_pTasks != nullptr) {
        m_pOuter = m_pTasks->FReDownloadBatch;
        m_pTasks->FReDownloadBatch = this;
    }
    std::vector<TMetaInfo*> items;
    for (TMetaInfo* p : AItems) {
        if (p == nullptr || !p->IsMandatoryDownloadFinished()) continue;
        if (m_pStore == nullptr) m_pStore = p->GetMetaInfoManager();
        items.push_back(p);
        m_Keys.push_back(p->MIKey);
    }
    if (m_pStore != nullptr && !items.empty()) m_pStore->NotifyBeforeReDownload(items);
}

TMIReDownloadBatch::~TMIReDownloadBatch() {
    // Popped before the notifications, so that whatever they start no longer meets this batch as
    // the open one.
    if (m_pTasks != nullptr) m_pTasks->FReDownloadBatch = m_pOuter;
    if (m_pStore != nullptr) {
        std::vector<TMetaInfo*> items;
        for (const TMIKey& key : m_Keys)
            if (TMetaInfo* p = m_pStore->GetMetaInfoByMIKey(key)) items.push_back(p);
        if (!items.empty()) m_pStore->NotifyAfterReDownload(items);
    }
    if (m_pTasks != nullptr) m_pTasks->TellReDownloadsRefused(m_nRefused);
}
