#pragma once
// One site task: a parsing task per site-rule file (type 1) or the URL
// health-check task (type 2). A running task owns its direct subtask, which
// fetches pages, and a queue of page requests waiting for it; a parsing task
// also owns its site's parsing connector. Process thread only, except the
// record copies that program threads take through the task manager.
//
// Task and direct subtask call each other (start, stop, tick and page events
// down; page results, queued requests and stop reasons up): the circle stays
// inside this layer. The connections below see the task as ISGConnTask, its
// site's parsing connector as ISGParsingTask.

#include <cstdint>
#include <memory>

#include "ISGConnTask.h"
#include "ISGParsingTask.h"
#include "SGConnParent.h"
#include "SGEvent.h"

class url_addr;
class ACE_Thread_Mutex;

namespace siftery {

class CSGDirectSubtask;
class CSGTaskManager;
class CSGParsingManager;
class CParsingConnector;
class CSGConnectionManager;
struct stChechHealthParam_t;

class CSGTask final : public ISGConnTask, public ISGParsingTask {
public:
    // What the task works with, handed in by the task manager.
    struct stEnvironment_t {
        int nEventPoolID = -1;
        CSGTaskManager* pTaskManager = nullptr;
        CSGParsingManager* pParsingManager = nullptr;
        CSGConnectionManager* pConnections = nullptr;
        ACE_Thread_Mutex* pInfoLock = nullptr;  // guards writes that readers copy
    };

    CSGTask();
    ~CSGTask();
    CSGTask(const CSGTask&) = delete;
    CSGTask& operator=(const CSGTask&) = delete;

    // Takes a copy of the record (index and sequence number already set),
    // checks it, opens the parsing connector of a parsing task and creates
    // the page queue. 0 or -1; on failure the caller calls fini.
    int init(const stTaskInfo_t& stTaskInfo, const stEnvironment_t& stEnv);
    // Drops queued page requests, gives the connector back, destroys a
    // subtask still there. 0.
    int fini();
    // Gives the site's connector back to the parsing manager, which closes
    // it. Called while the task can still be found, so that a program thread
    // in the middle of its reads under the site lock ends them and its
    // unlock reaches the site. Later calls do nothing.
    void ReleaseSite();

    // Commands. 0 (nothing to report), or a result the task manager answers
    // or passes to ReportTaskStop.
    int Start();
    int Stop();
    int CreateRootNode();
    int ExpandNode(const uint8_t* pAccessCode);
    int WalkAllNodeChild(const uint8_t* pAccessCode);
    int ManualCreateChild(const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                          const char* pszInputVar);
    int ManualDestroyNode(const uint8_t* pAccessCode, uint32_t uiEventCode);

    // Engine events; a non-zero result is a stop reason.
    int ProcessTimerEvent(stStdEvent_t* pEvent);
    int ProcessConnectEvent(stStdEvent_t* pEvent);
    int ProcessSendEvent(stStdEvent_t* pEvent);
    int ProcessRecvEvent(stStdEvent_t* pEvent);
    // The event's payload is the request; the subtask takes it out of the
    // event when it accepts it.
    int ProcessGetPageEvent(stStdEvent_t* pEvent);

    // ISGConnTask, for the subtask and the HTTP layer. A finished request
    // goes to the parsing connector (which owns it then) or to the program as
    // event 118 (then released); -1 for another task type.
    void PushGetPageEvent(stChechHealthParam_t* pRequest, bool bAtHead) override;
    int ProcessGetPageResult(stChechHealthParam_t* pRequest) override;
    url_addr* GetUrlAddressPointer(int32_t eSubtaskType) override;
    const stProxyProfile_t& GetProxyProfile() const override { return m_stTaskInfo.stProxyProfile; }
    CSGConnectionManager* GetConnectionManager() override { return m_stEnv.pConnections; }
    int GetSubtaskTypeByConnectionInfo(int32_t nConnID, uint32_t uiConnSeq);

    // ISGParsingTask, for the site's parsing connector.
    const stTaskBasicProfile_t& GetBasicProfile() const override {
        return m_stTaskInfo.stTaskBasicProfile;
    }
    int SendGetPageToEngine(stChechHealthParam_t* pRequest) override;
    bool SendNodeEvent(uint32_t uiEventCode, int32_t nResult,
                       const stNodeEventInfo_t* pInfo) override;
    bool HasEventRoom() override;
    int ProcessDefaultEventReturn(int32_t eSubtaskType, int nResult, uint32_t uiEventCode);

    // Called by the task manager's timer after a zero tick result.
    void UpdateProgress();
    void ClearCurrentRingSlot();

    void SetDeleteAfterStop(int32_t bDeleteAfterStop) { m_bDeleteAfterStop = bDeleteAfterStop; }
    int32_t GetDeleteAfterStop() const { return m_bDeleteAfterStop; }
    int32_t GetStopReason() const { return m_nStopReason; }
    int32_t GetStatus() const { return m_nStatus; }
    stTaskInfo_t& GetTaskInfo() { return m_stTaskInfo; }
    int32_t GetTaskID() const override { return m_stTaskInfo.stTaskBasicProfile.nTaskID; }
    uint32_t GetTaskSeq() const override { return m_stTaskInfo.stTaskBasicProfile.uiTaskSeq; }
    uint32_t GetGUITaskID() const { return m_stTaskInfo.stTaskBasicProfile.uiGUITaskID; }
    int32_t GetTaskType() const { return m_stTaskInfo.stTaskBasicProfile.eTaskType; }
    // Any thread holding the task: its connector (closed once the task is
    // being deleted), null for a health-check task.
    CParsingConnector* GetParsingConnector() { return m_pParsingConnector.get(); }
    CSGDirectSubtask* GetDirectSubtask() { return m_pDirectSubtask; }
    CSGTaskManager* GetTaskManager() { return m_stEnv.pTaskManager; }
    int GetEventPoolID() const { return m_stEnv.nEventPoolID; }

    enum { RING_SLOTS = 5, COUNTERS = 4 };

private:
    void SetStatus(int32_t nStatus);
    void DestroySubtask();
    // Stops with a reason: 0 while the subtask is still stopping, else the reason.
    int StopWithReason(int32_t nReason);
    int ProcessGetPageEventInGetPageQueue();
    int ProcessSocketEvent(stStdEvent_t* pEvent, const char* szWhat);

    stTaskInfo_t m_stTaskInfo{};
    CSGDirectSubtask* m_pDirectSubtask = nullptr;
    int32_t m_nStopReason = -2;
    int32_t m_bDeleteAfterStop = 0;
    bool m_bStopPending = false;  // a requested stop waits for the subtask's connections
    // Set by init and kept until the task object goes, so that program
    // threads holding the task read it without a lock.
    std::unique_ptr<CParsingConnector> m_pParsingConnector;
    bool m_bSiteReleased = false;
    uint32_t m_uiRing[COUNTERS][RING_SLOTS] = {};
    uint32_t m_uiRingIndex = 0;
    SGMessageQueue* m_pGetPageQueue = nullptr;
    int32_t m_nStatus = SG_TASK_UNINIT;
    stEnvironment_t m_stEnv;
};

}  // namespace siftery
