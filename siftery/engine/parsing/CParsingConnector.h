#pragma once
// One site's link between the page-fetch engine and site parsing: it opens
// the site's rule file, runtime store and runtime tree, turns node commands
// into parsing events, takes fetched pages, dispatches each parsing event on
// the worker, reports nodes to the program and answers the program's node
// reads under the site lock.
//
// The connector goes with its task object: the parsing manager unregisters
// and closes it when the task is deleted, and a program thread that found
// the task before reads a closed site (a failed read), never a freed one.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <ace/OS_NS_Thread.h>
#include <ace/RW_Thread_Mutex.h>

#include "CSiteInfoLock.h"
#include "IRuntimeTreeOwner.h"
#include "ISGParsingTask.h"
#include "SifteryApi.h"

class CSiteConfigInfo;

namespace siftery {

class CSGParsingManager;
class CSiteRuntimeInfo;
class CSiteRuntimeInfoFile;
class CParsingWorkerContext;
class CNodeRuntimeInfo;
struct CParsingEvent;
struct stChechHealthParam_t;

// True when a SiteIdentify may name a file and travel in a URL: not empty,
// at most 128 bytes, no '/', '\', "..", or control bytes.
bool IsSafeSiteIdentify(const char* szSiteIdentify);

class CParsingConnector final : public IRuntimeTreeOwner {
public:
    CParsingConnector(ISGParsingTask* pOwnerTask, CSGParsingManager* pManager);
    ~CParsingConnector() override;
    CParsingConnector(const CParsingConnector&) = delete;
    CParsingConnector& operator=(const CParsingConnector&) = delete;

    // How long Close waits for a program that holds the site lock; tests
    // shorten it.
    static std::atomic<uint32_t> s_uiSiteLockWaitMs;
    // Pages one site has out at once (asked of the page-fetch engine, their
    // answers not yet handled by the worker). The engine queues a task's
    // requests beyond its connections only so far (100), failing the rest at
    // once, and every answer needs room on the worker's queue; a page of
    // thousands of children that act by themselves would ask for all their
    // pages at once. The others wait in the site until a page comes back.
    // Well above the engine's connections to one site, so fetching never
    // waits for it. Tests lower it.
    static constexpr uint32_t kMaxPagesOut = 64;
    static std::atomic<uint32_t> s_uiMaxPagesOut;

    // Process thread.
    int Open(const char* szSiteIdentify, const char* szRuleFileName, int32_t eStartupType);
    // Frees the tree, the store object and the site configuration once the
    // program has given the site lock back (or the wait is over) and no
    // program read is inside them. Only for a connector the worker no longer
    // sees: unregistered, or never registered. Later calls do nothing.
    void Close();
    int CreateRootNode(const char* pszInputVar);
    int ExpandNode(const uint8_t* pAccessCode, const char* pszInputVar);
    int WalkAllNodeChild(const uint8_t* pAccessCode);
    int ManualCreateChild(const uint8_t* pAccessCode, const char* pszChildNodeCfgID,
                          const char* pszInputVar);
    int ManualDestroyNode(const uint8_t* pAccessCode);
    int ManualDestroyAllChildNode(const uint8_t* pAccessCode);
    // Takes over the answered request (0), which the worker handles, never
    // this thread; -1 only for none.
    int PageReady(stChechHealthParam_t* pRequest);

    const std::string& GetSiteIdentify() const { return m_strSiteIdentify; }

    // Program threads, under the site lock the program took. A read of a
    // closed connector fails. The worker and the program take the lock in
    // turns (CSiteInfoLock).
    void LockSiteInfo();
    void UnLockSiteInfo();
    bool IsOpen();
    bool IsRootNode(const uint8_t* pAccessCode);
    int GetNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut);
    int GetChildNodeRuntimeInfoByAccessCode(const uint8_t* pAccessCode, uint32_t uiIndex,
                                            stNodeRuntimeInfo_t* pOut);
    // Serial in and out: a caller that passes back the serial it got reads
    // the node's record once for several values.
    int GetNodeRuntimeInfoVarByName(const uint8_t* pAccessCode, const char* pszVarName,
                                    char* pBuffer, uint32_t uiBufferLength, uint32_t* puiSerial);
    int SetDynamicNodeConfigInfo(const stDynamicNodeConfigInfo_t* pCfgInfo);

    // Worker thread, site lock held. Afterwards, sends the pages waiting for
    // room among the site's pages out.
    int ProcessParsingEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    // Worker thread, site lock held: hands a PageReady event's page to the
    // node of `pTree` that holds its request. 1 when the node handled it, -1
    // when its page failed the node (which has then finished failed); either
    // way the event's request is cleared when the node took it over. 0 when
    // no node holds it: the request, marked abandoned, stays the event's.
    static int HandPageToNode(CSiteRuntimeInfo* pTree, CParsingEvent* pEvent,
                              CParsingWorkerContext* pWorkerContext);

    // Worker thread, around the handling of one event under the site lock
    // (End before the lock is let go). Meanwhile the node events wait in the
    // connector, to be sent with the lock let go (SendPendingNodeEvents, and
    // each pause of a page's scan), and a full event pool makes the worker
    // let the lock go while it waits for room.
    void BeginWorkerEvent();
    void EndWorkerEvent();
    // Worker thread, site lock not held: sends the node events made so far,
    // in order, waiting while the engine's event pool is full (the program
    // frees events as it reads them). Gives up, logged, once the service is
    // stopping or the connector is being released.
    void SendPendingNodeEvents() noexcept;
    // Process thread, before the release of the connector waits for the
    // worker: a wait for room gives up.
    void SetReleasing() { m_bReleasing = true; }

    // IRuntimeTreeOwner (worker thread, site lock held).
    int SendGetPageEvent(stChechHealthParam_t* pRequest) override;
    int OnRuntimeNodeCreated(CNodeRuntimeInfo* pNode) override;
    int OnRuntimeNodeActioned(CNodeRuntimeInfo* pNode) override;
    int OnManualCreateChildActioned(CNodeRuntimeInfo* pNode, int nResult) override;
    int OnRuntimeNodeReleased(CNodeRuntimeInfo* pNode) override;
    int OnSGSiteRegexExceptionAlarm() override;
    void PauseSiteLock() override;
    void ResumeSiteLock() override;
    int OnSGSiteCfgFileUpgrade();

    // Rule-file upgrade (worker thread, site lock held): the request for the
    // update server's copy of the rule file, and its answer.
    int CheckPSRUpgradeReq();
    int CheckPSRUpgradeRsp();

private:
    int ProcessExpandEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    int ProcessPageReadyEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    // The node of an access code; logs the miss as the named reader.
    CNodeRuntimeInfo* FindNodeLogged(const uint8_t* pAccessCode, const char* szCaller);
    // After a node handled its page: true when the node took the request
    // over (or freed it), false when it is still the caller's.
    static bool NodeTookPageRequest(CNodeRuntimeInfo* pNode, stChechHealthParam_t* pRequest);
    // Fills the type, ancestor and identity rows of the node-event record.
    void FillNodeEventInfo(CNodeRuntimeInfo* pNode);
    int SendNodeEvent(uint32_t uiEventCode, int32_t nResult, const stNodeEventInfo_t* pInfo,
                      const char* szTag);
    void LogNodeEvent(const char* szTag, int nResult);
    // Answers a command about a node the tree no longer has with a failed
    // event of that code, so that its asker does not wait for ever.
    void AnswerGoneNode(uint32_t uiEventCode, const uint8_t* pAccessCode, int32_t nNodeType,
                        const char* szTag);
    // True on the worker thread while it handles an event of this site.
    bool InWorkerEvent() const;
    // Worker thread, site lock let go: waits until the engine's event pool
    // has room; false (logged) when the wait gives up.
    bool WaitForEventRoom();
    // Hands a request to the engine (waiting for room in its event pool with
    // the site lock let go); true when the engine took it, which counts it out.
    bool SendToEngine(stChechHealthParam_t* pRequest);
    // Worker thread, site lock held: sends waiting pages while fewer than the
    // bound are out; one the engine refuses comes back to its node failed.
    void SendWaitingPages(CParsingWorkerContext* pWorkerContext);

    std::string m_strSiteIdentify;
    ISGParsingTask* m_pOwnerTask;
    CSGParsingManager* m_pManager;
    std::unique_ptr<CSiteConfigInfo> m_pSiteConfigInfo;
    std::unique_ptr<CSiteRuntimeInfo> m_pSiteRuntimeInfo;
    std::unique_ptr<CSiteRuntimeInfoFile> m_pSiteRuntimeStorage;
    CSiteInfoLock m_SiteInfoMutex;
    // Shared by the program's reads, exclusive for Close: a read never meets
    // a site that is being freed, with or without the site lock.
    ACE_RW_Thread_Mutex m_SiteReadMutex;
    // The upgrade request while the page-fetch engine holds it; touched only
    // under the site lock.
    stChechHealthParam_t* m_pCheckPSRUpgradeContext = nullptr;
    stNodeEventInfo_t m_stNodeEventInfo = {};
    stNodeRuntimeInfo_t m_stCachedNodeInfo = {};
    uint32_t m_uiCachedNodeInfoSerial = UINT32_MAX;

    // The node events of the worker's event, not sent yet; touched by the
    // worker thread alone.
    struct stPendingNodeEvent_t {
        uint32_t uiEventCode;
        int32_t nResult;
        bool bHasInfo;
        stNodeEventInfo_t stInfo;
    };
    std::vector<stPendingNodeEvent_t> m_vPendingNodeEvents;
    // The site's pages out, and those waiting for one of them to come back
    // (held by their nodes meanwhile, as if out); touched by the worker alone,
    // under the site lock (and by Close, once the worker is done with the site).
    std::unordered_set<const stChechHealthParam_t*> m_PagesOut;
    std::deque<stChechHealthParam_t*> m_WaitingPages;
    bool m_bSendingWaitingPages = false;
    // Set by the worker for the event it handles, under the site lock.
    std::atomic<bool> m_bWorkerEvent{false};
    std::atomic<ACE_thread_t> m_WorkerThread{};
    // The worker has let the site lock go in the middle of its event.
    bool m_bSiteLockPaused = false;
    // Its wait for room in the event pool is logged (once an event).
    bool m_bRoomWaitLogged = false;
    std::atomic<bool> m_bReleasing{false};
};

// Holds a connector's site lock for its scope.
class CSiteInfoLockGuard {
public:
    explicit CSiteInfoLockGuard(CParsingConnector* p) : m_p(p) { m_p->LockSiteInfo(); }
    ~CSiteInfoLockGuard() { m_p->UnLockSiteInfo(); }
    CSiteInfoLockGuard(const CSiteInfoLockGuard&) = delete;
    CSiteInfoLockGuard& operator=(const CSiteInfoLockGuard&) = delete;

private:
    CParsingConnector* m_p;
};

}  // namespace siftery
