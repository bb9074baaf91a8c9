#pragma once
// A module that follows one program download task: the metadata-item
// download points, the server-file downloads, the upgrade indicator. It
// names its task by (slot, serial), so a freed task resolves to nothing.
// User-interface thread only.

#include <cstdint>
#include <string>

class TGUIDGTask;
class TGUIDGTaskManager;

class TDGTaskSubscriberContext {
public:
    explicit TDGTaskSubscriberContext(TGUIDGTaskManager* AManager) : FManager(AManager) {}
    // Closes the subscription.
    virtual ~TDGTaskSubscriberContext();
    TDGTaskSubscriberContext(const TDGTaskSubscriberContext&) = delete;
    TDGTaskSubscriberContext& operator=(const TDGTaskSubscriberContext&) = delete;

    // Subscribes to the task; nothing changes when already open. True.
    bool Open(TGUIDGTask* ATask);
    void Close();
    // The subscribed task, or null once it has gone.
    TGUIDGTask* GetDGTask() const;
    // 0 when the task exists and runs, else -1.
    int32_t RunDGTask();
    void StopDGTask();
    // Deletes the task with its files unless other subscribers follow it.
    void DeleteDGTask();

    bool IsOpened() const { return FOpened; }
    int32_t GUISeq() const { return FGUISeq; }
    int32_t Serial() const { return FSerial; }

    virtual void OnDGTaskStarted() = 0;
    virtual void OnDGFileExists(const std::string& AFileName) = 0;
    virtual void OnDGTaskStopped() = 0;
    virtual void OnDGTaskProgress() = 0;
    virtual void OnDGFileInfoReady() = 0;
    virtual bool CanStopDGTask() = 0;

protected:
    TGUIDGTaskManager* FManager;
    int32_t FGUISeq = 0;
    int32_t FSerial = 0;
    bool FOpened = false;
};
