#pragma once
// Follows the download of one server file for the server-file manager; one
// per item name. User-interface thread only.

#include "quaverly/download/TDGTaskSubscriberContext.h"
#include "quaverly/svrfile/TSvrFileDownloadItem.h"

class TServerFileDownloadManager;

class TSvrFileDownloadItemTaskContext : public TDGTaskSubscriberContext {
public:
    TSvrFileDownloadItemTaskContext(TGUIDGTaskManager* ATaskManager,
                                    TServerFileDownloadManager& AOwner, TSvrFileDownloadItem AItem)
        : TDGTaskSubscriberContext(ATaskManager), FOwner(AOwner), FItem(std::move(AItem)) {}

    const TSvrFileDownloadItem& Item() const { return FItem; }
    void SetItem(const TSvrFileDownloadItem& AItem) { FItem = AItem; }

    void OnDGTaskStarted() override;
    void OnDGFileExists(const std::string&) override {}
    // A finished file goes to the worker; a failed one is reported to the owner.
    void OnDGTaskStopped() override;
    void OnDGTaskProgress() override {}
    void OnDGFileInfoReady() override {}
    bool CanStopDGTask() override { return true; }

private:
    TServerFileDownloadManager& FOwner;
    TSvrFileDownloadItem FItem;
};
