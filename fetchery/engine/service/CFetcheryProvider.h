#pragma once
// The one object behind Fetchery's exports. It keeps the configuration copy,
// owns every engine component and the three pools from init to fini, turns
// the program's requests into events for the process thread and makes the
// service-wide events for the program.
//
// The life-cycle calls (init, start, stop, fini) run on the program's thread
// while no engine thread is inside a component; the component pointers and
// pool ids change only there, so engine threads read them without a lock.
// The states and the framing of the life cycle are kitholm's.

#include <atomic>
#include <cstdint>
#include <memory>

#include <ace/Thread_Mutex.h>

#include "CKRSServerTalkContext.h"
#include "DGEvent.h"
#include "FetcheryApi.h"
#include "service/CServiceProviderBase.h"

class CDGServerTalk;
class CDGServerTalkLink;
class CKRSServerTalk;
class CDGPieceManager;
class CDGTaskManager;
class CDGConnectionManager;
class CDGScheduleThread;
class CDGProcessThread;
class CDGProactorThread;
class CKRSMsgHandle;

class CFetcheryProvider final : public kitholm::CServiceProviderBase,
                                public CKRSServerTalkContext {
public:

    // The single provider, created on the first call; null when it cannot be
    // made. Never deleted.
    static CFetcheryProvider* instance();

    // Only from STATUS_UNINIT: copies the record, applies its defaults, starts
    // the log file, makes the pools and the components. 0 or -1; what a failed
    // init made stays for fini.
    int init(const stServiceProviderCfg_t* pCfg);
    // start (kitholm) starts proactor, process thread, server talks, piece
    // manager and schedule thread, in this order. stop refuses further
    // metadata-server requests, stops the schedule and process threads, ends
    // every request still held with its outcome event, then queues event 113
    // and stops the server talks, proactor and piece manager. fini frees the
    // components and the pools.

    // Request maker of task events 1 to 7, program thread: 0 when queued, 101
    // when not running, -1 otherwise. Never waits for room on the queue.
    int GuiEventHandle(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                       uint32_t uiGUITaskID, const stTaskInfo_t* pTaskInfo);
    // Request maker of event 8 (application-defined message for the DG server).
    int GuiSendAppDefinedReqMsg(const void* pMsg, uint32_t uiLength);
    // Request maker of event 9 (a metadata-server request), program thread:
    // 0 when queued, 101 when not running (or stopping), -1 otherwise.
    int GuiSendKRSMessage(CKRSMsgHandle* pHandle);
    // The delete look-up of GuiDeleteTask and GuiStopAndDeleteTask (event 2 or 7).
    int GuiDeleteRequest(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                         uint32_t uiGUITaskID, int32_t nDeleteType);

    // Output maker of event 113, program thread; never waits.
    void NotifyGUIServiceProviderStop();
    // Output maker of events 1000 to 1004; the handle's program reference
    // goes into the program task number's place. Never dropped at stop.
    void GuiKRSResponse(uint32_t uiEventCode, int32_t nValue,
                        const CKRSMsgHandle* pHandle) override;

    // GuiResponse: fills the record's outcome; nWait != 0 waits until an event
    // arrives or the service leaves its running state.
    void GuiResponse(stEventOutputInfo_t* pOut, int32_t nWait);

    // Profile getters (program thread): 0, 101 or 202.
    // True while running; otherwise logs the refusal of a profile getter.
    bool IsRunningForGetter(const char* szWhat, int32_t nTaskID, uint32_t uiTaskSeq,
                            uint32_t uiGUITaskID) const;
    int GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                               stTaskBasicProfile_t* pDest);
    int GuiGetURLSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                stURLSubtaskProfile_t* pDest);
    int GuiGetTRNSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                stTRNSubtaskProfile_t* pDest);
    int GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                               stTaskProgressInfo_t* pDest);
    int GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                            stProxyProfile_t* pDest);
    void GuiDeleteTemporaryFile(const uint8_t* pURLKey);

    // Components and pools, for the engine's own classes.
    CDGServerTalk* GetDGServerTalk() { return m_pDGServerTalk.get(); }
    CKRSServerTalk* GetKRSServerTalk() { return m_pKRSServerTalk.get(); }
    CDGPieceManager* GetPieceManager() { return m_pPieceManager.get(); }
    CDGTaskManager* GetTaskManager() { return m_pTaskManager.get(); }
    CDGConnectionManager* GetConnectionManager() { return m_pConnectionManager.get(); }
    CDGScheduleThread* GetScheduleThread() { return m_pScheduleThread.get(); }
    CDGProcessThread* GetProcessThread() { return m_pProcessThread.get(); }
    CDGProactorThread* GetProactorThread() { return m_pProactorThread.get(); }
    int GetDGMsgPoolID() const { return m_nDGMsgPoolID; }
    int GetKRSPkgPoolID() const { return m_nKRSPkgPoolID; }
    const stServiceProviderCfg_t& GetConfig() const { return m_stCfg; }

    // Applies the defaults and limits to a configuration copy.
    static void ApplyDefaults(stServiceProviderCfg_t* pCfg);

private:
    CFetcheryProvider();
    ~CFetcheryProvider() override;

    int StartParts() override;
    void OnStarted() override;
    void StopParts() override;
    void FiniParts() override;
    int CreatePools();
    void ReleaseMessagePools();
    int PutRequest(ACE_Message_Block* pmb);

    std::unique_ptr<CDGServerTalk> m_pDGServerTalk;
    std::unique_ptr<CDGServerTalkLink> m_pServerTalkLink;
    std::unique_ptr<CKRSServerTalk> m_pKRSServerTalk;
    std::unique_ptr<CDGPieceManager> m_pPieceManager;
    std::unique_ptr<CDGTaskManager> m_pTaskManager;
    std::unique_ptr<CDGConnectionManager> m_pConnectionManager;
    std::unique_ptr<CDGScheduleThread> m_pScheduleThread;
    std::unique_ptr<CDGProcessThread> m_pProcessThread;
    std::unique_ptr<CDGProactorThread> m_pProactorThread;
    int m_nDGMsgPoolID = -1;
    int m_nKRSPkgPoolID = -1;
    stServiceProviderCfg_t m_stCfg{};
    // Event 9 is queued only while this is set (under the lock), so a stop
    // knows every request it must answer.
    ACE_Thread_Mutex m_KRSIntakeLock;
    bool m_bKRSIntakeOpen = false;

    static CFetcheryProvider* m_pInstance;
};
