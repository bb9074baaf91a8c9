#pragma once
// One Siftery task as the program keeps it: its record, its state, the one
// asynchronous create-and-start it may have outstanding, and the ordered list
// of subscribers (site-task contexts) that hear its events. Owned by the
// site-task manager's table. User-interface thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quaverly/engineclient/TEngineBindings.h"
#include "quaverly/engineclient/UtilityRoutines.h"

class TGUISGTaskManager;
class TGUISGTaskContext;
class TKRSSvrStatusEvent;

// The program's record of a site task; its TaskInfo goes whole to
// GuiNewAndStartTask.
struct TGUISGTaskRecord {
    int32_t SlotIndex;
    int32_t Serial;
    int32_t Status;
    int32_t Reserved;
    siftery::stTaskInfo_t TaskInfo;
};
static_assert(sizeof(TGUISGTaskRecord) == 860, "TGUISGTaskRecord");
static_assert(offsetof(TGUISGTaskRecord, TaskInfo) == 16, "TaskInfo");

class TGUISGTask {
public:
    enum { STATUS_UNINIT = -1, STATUS_STOPPED = 0, STATUS_RUNNING = 1 };
    enum { kNoPendingOperation = -1, kPendingCreateAndStart = 1 };

    explicit TGUISGTask(TGUISGTaskManager* AOwner);
    ~TGUISGTask();
    TGUISGTask(const TGUISGTask&) = delete;
    TGUISGTask& operator=(const TGUISGTask&) = delete;

    // Takes the record; the task is then stopped. 0, or -1 when its objects
    // cannot be made.
    int32_t Initialize(const TGUISGTaskRecord& ARecord);
    // Back to uninitialised; the subscribers are forgotten (not freed). 0.
    int32_t Finalize();
    // Sends create-and-start unless one is outstanding (then 0, nothing
    // sent); the engine's result when it refuses.
    int32_t Start();
    // 0 when the task now runs, -1 when refused or failed.
    int32_t ProcessCreateAndStartRespEvent(const siftery::stEventOutput_t& AEvent);
    // The event's result (0 goes on to the stop steps), -1 when refused.
    int32_t ProcessStopAndDeleteRespEvent(const siftery::stEventOutput_t& AEvent);

    // Subscribers, called in registration order; a context is added once.
    void AddContext(TGUISGTaskContext* AContext);
    void RemoveContext(TGUISGTaskContext* AContext);
    int32_t ContextCount() const { return static_cast<int32_t>(FContexts.size()); }

    // Only the check-health task has a server-status listener.
    bool IsKRSServerReachable() const;

    // Broadcasts, one per context slot. A context removed during a broadcast
    // is not called after its removal; one added during it is not called.
    void NotifyAfterSGTaskStart();
    void NotifyAfterSGTaskStop();
    void NotifyNodeCreated(const siftery::stEventOutput_t& AEvent);
    void NotifyNodeActioned(const siftery::stEventOutput_t& AEvent);
    void NotifyManualCreateChildActioned(const siftery::stEventOutput_t& AEvent);
    void NotifyNodeReleased(const siftery::stEventOutput_t& AEvent);
    void NotifySubCategoryCreated(const std::string& ASite, const std::string& ACategory,
                                  int32_t AOrderIndex, const std::string& ASubCategory,
                                  int32_t AChildType);
    void NotifyQuerySubCategoryActioned(const std::string& ASite, const std::string& ACategory,
                                        int32_t AResult, TDateTime AUpdateTime);
    void NotifySubMetaInfoCreated(const std::string& ASite, const std::string& ACategory,
                                  int32_t AOrderIndex, const TMIKey& AMIKey,
                                  const std::vector<std::string>& AValues);
    void NotifyQuerySubMetaInfoActioned(const std::string& ASite, const std::string& ACategory,
                                        int32_t AResult, TDateTime AUpdateTime);
    void NotifyCheckURLHealthActioned(const uint8_t* AKey, uint32_t AUserValue, int32_t AResult);
    void NotifyQueryMIPropInfoActioned(const TMIKey& AMIKey, int32_t AResult,
                                       const std::vector<std::string>* ANames,
                                       const std::vector<std::string>* AValues);
    void NotifyMIDPInfoCreated(const TMIKey& AMIKey, const std::string& AAttachFileName,
                               const std::string& AURL, int32_t AFileSize,
                               const std::string& AFileType);
    void NotifyQueryMIDPInfoActioned(const TMIKey& AMIKey, const std::string& AAttachFileName);

    TGUISGTaskManager* Owner() const { return FOwner; }
    const TGUISGTaskRecord& Record() const { return FRecord; }
    const std::string& Name() const { return FName; }
    int32_t SlotIndex() const { return FRecord.SlotIndex; }
    int32_t Serial() const { return FRecord.Serial; }
    int32_t Status() const { return FRecord.Status; }
    bool Pending() const { return FPending; }
    int32_t PendingOperation() const { return FPendingOperation; }
    // sParserGlobalName: "checkhealth" for the check-health task.
    std::string SiteIdentify() const;
    int32_t TaskType() const { return FRecord.TaskInfo.stTaskBasicProfile.eTaskType; }
    bool IsCheckHealthTask() const;

private:
    template <class Fn>
    void Broadcast(Fn AFn);

    TGUISGTaskManager* FOwner;
    bool FPending = false;
    TGUISGTaskRecord FRecord{};
    int32_t FPendingOperation = kNoPendingOperation;
    std::string FName;
    struct TEntry {
        TGUISGTaskContext* Context;
        uint64_t Serial;
    };
    std::vector<TEntry> FContexts;
    uint64_t FNextContextSerial = 1;
    std::unique_ptr<TKRSSvrStatusEvent> FSvrStatus;
};
