#pragma once
// Follows the download of the server's description file for the server-file
// manager. User-interface thread only.

#include "quaverly/download/TDGTaskSubscriberContext.h"

class TServerFileDownloadManager;

class TSvrDescFileTaskContext : public TDGTaskSubscriberContext {
public:
    TSvrDescFileTaskContext(TGUIDGTaskManager* ATaskManager, TServerFileDownloadManager& AOwner)
        : TDGTaskSubscriberContext(ATaskManager), FOwner(AOwner) {}

    void OnDGTaskStarted() override;
    void OnDGFileExists(const std::string&) override {}
    // A finished description is read; a failed one leaves no seed data behind.
    void OnDGTaskStopped() override;
    void OnDGTaskProgress() override {}
    void OnDGFileInfoReady() override {}
    bool CanStopDGTask() override { return true; }

private:
    TServerFileDownloadManager& FOwner;
};
