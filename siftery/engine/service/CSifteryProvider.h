#pragma once
// The one object behind Siftery's exports. It keeps the configuration copy,
// owns the task manager, the parsing manager, the engine threads and the
// "Standard Event Pool" from init to cleanup, and turns each exported
// command into an event for the process thread.
//
// The life-cycle calls (init, start, stop, cleanup) come from one program
// thread; the component pointers change only there, so engine threads read
// them without a lock. The handlers run on the caller's thread and never
// wait on an engine queue: a full input queue refuses with -1.

#include <atomic>
#include <cstdint>
#include <memory>

#include "SGEvent.h"
#include "service/CServiceProviderBase.h"

namespace siftery {

class CSGTaskManager;
class CSGParsingManager;
class CSGProcessThread;
class CSGProactorThread;
class CSGScheduleThread;
class CSGTask;
class CSGConnectionManager;

class CSifteryProvider final : public kitholm::CServiceProviderBase {
public:
    enum { DEFAULT_EVENT_POOL_SIZE = 2000 };

    // The single provider, created on the first call; null when it cannot be
    // made. Never deleted while the library is loaded.
    static CSifteryProvider* Instance();

    // Only from STATUS_UNINIT: copies the record, applies its defaults,
    // starts the log file, makes the pool and the components. 0 or -1; what
    // a failed init made stays for cleanup.
    int init(const stSifteryProviderCfg_t* pCfg);
    // start, stop and fini are kitholm's: start runs the parsing manager,
    // proactor, process and schedule threads; stop queues event 113 first.
    // Any state (a running provider is stopped first); ends STATUS_UNINIT.
    void cleanup() { fini(); }

    void NotifyGUIServiceProviderStop();

    // Command makers (program thread): 0 when queued, 101, or -1.
    int GuiEventHandle(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                       uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                       const stTaskInfo_t* pTaskInfo);
    int GuiMaunalCreateChildEventHandle(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                                        const char* pInputVar, uint32_t uiInputVarLength);
    int GuiMaunalDestroyNodeEventHandle(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        const uint8_t* pAccessCode, uint32_t uiEventCode);

    // Handlers of the exports with their own checks.
    int GuiNewTask(const stTaskInfo_t* pTaskInfo, bool bAndStart);
    int GuiDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                      int32_t DeleteType, bool bStopFirst);
    int GuiURLCheckHealth(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                          const uint8_t* pAccessCode, const char* pszURL, uint32_t uiUserValue);
    int GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                               stTaskBasicProfile_t* pDest);
    int GuiGetDirectSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                   stDirectSubtaskProfile_t* pDest);
    int GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                               stTaskProgressInfo_t* pDest);
    int GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                            stProxyProfile_t* pDest);
    // The synchronous calls that reach a task's parsing connector. The task
    // is looked up by index and sequence number; results as the exports. The
    // found task keeps its connector alive for the call; a task being deleted
    // has its connector closed, which its reads answer as failed. A delete
    // waits for the unlock of a program that holds the site lock.
    int GuiTaskLockSiteInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID, bool bLock);
    int GuiTaskIsRootNode(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                          const uint8_t* pAccessCode);
    int GuiTaskGetNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                           const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut);
    int GuiTaskGetChildNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                const uint8_t* pAccessCode, uint32_t uiIndex,
                                stNodeRuntimeInfo_t* pOut);
    int GuiTaskGetNodeInfoVarByName(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                    const uint8_t* pAccessCode, const char* pszVarName,
                                    char* pBuffer, uint32_t uiBufferLength,
                                    uint32_t* puiOutLength);
    int GuiTaskSetDynamicNodeCfgInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                     const stDynamicNodeConfigInfo_t* pCfgInfo);

    // GuiResponse: fills the record's outcome. nWait != 0 waits until an
    // event arrives; after a stop the events still queued (113 among them)
    // are delivered before 101 is reported.
    void GuiResponse(stEventOutput_t* pOut, int32_t nWait);

    const stSifteryProviderCfg_t& GetConfig() const { return m_stCfg; }
    CSGTaskManager* GetTaskManager() { return m_pTaskManager.get(); }
    CSGConnectionManager* GetConnectionManager() { return m_pConnectionManager.get(); }
    CSGProcessThread* GetProcessThread() { return m_pProcessThread.get(); }
    CSGProactorThread* GetProactorThread() { return m_pProactorThread.get(); }

private:
    CSifteryProvider();
    ~CSifteryProvider() override;

    int StartParts() override;
    void StopParts() override;
    void FiniParts() override;

    // Looks up a task for a synchronous handler; logs the refusals with the
    // handler's name. Null with *pnResult set when there is none.
    int CheckManualCommand(const char* szVerb, const char* szHandler, int32_t nTaskID,
                           uint32_t uiTaskSeq, uint32_t uiGUITaskID) const;
    std::shared_ptr<CSGTask> FindTaskFor(const char* szName, const char* szMissing,
                                         int32_t nTaskID, uint32_t uiTaskSeq,
                                         uint32_t uiGUITaskID, int nMissingResult, int* pnResult);
    int PutCommand(ACE_Message_Block* pmb);

    std::unique_ptr<CSGTaskManager> m_pTaskManager;
    std::unique_ptr<CSGConnectionManager> m_pConnectionManager;
    std::unique_ptr<CSGParsingManager> m_pParsingManager;
    std::unique_ptr<CSGScheduleThread> m_pScheduleThread;
    std::unique_ptr<CSGProactorThread> m_pProactorThread;
    std::unique_ptr<CSGProcessThread> m_pProcessThread;
    stSifteryProviderCfg_t m_stCfg{};
};

}  // namespace siftery
