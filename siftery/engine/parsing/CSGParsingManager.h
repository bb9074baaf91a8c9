#pragma once
// Site parsing's one object seen by the service provider: the registry of
// parsing connectors (one per site), the parsing event pool and the parsing
// worker thread that carries out every change of a runtime tree.
//
// Lock order: the registry lock, then a connector's site lock, then its read
// lock. The worker holds the registry lock only to find an event's connector
// and mark it busy, then handles the event under the site lock alone: a page
// of one site can take seconds, and the creation and release of every other
// site's connector (the process thread's) must not wait for it. The release
// of the busy connector itself waits until its event is done, so a connector
// is never closed in the middle of one of its events. While it scans a page,
// and while it waits for room in the engine's event pool, the worker lets
// the site lock go: the program reads the site meanwhile, and nothing else
// changes the site's tree.
//
// A fetched page is never handled beside the worker, nor thrown away: one
// that finds the worker's queue full (the pool of parsing events taken, say
// while the program does not read) or stopped waits beside the queue for the
// worker, which takes such pages before each event. At most one page is out
// for each node that asked for one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Task.h>

#include "SifteryApi.h"

namespace siftery {

class ISGParsingTask;
class CParsingConnector;
class CParsingWorkerContext;
class CSGParsingManager;
struct CParsingEvent;
struct stChechHealthParam_t;

class CParsingWorkerThread : public ACE_Task<ACE_MT_SYNCH> {
public:
    explicit CParsingWorkerThread(CSGParsingManager* pManager) : m_pManager(pManager) {}
    int Open();
    int svc() override;

private:
    CSGParsingManager* m_pManager;
};

class CSGParsingManager {
public:
    // The regex engine lets subpattern calls use 256 KiB of stack from the
    // start of a match; the worker keeps ample room beyond that.
    static constexpr size_t kWorkerStackSize = 4u << 20;
    enum { kMaxParsingConnectors = 24 };

    CSGParsingManager();
    ~CSGParsingManager();
    CSGParsingManager(const CSGParsingManager&) = delete;
    CSGParsingManager& operator=(const CSGParsingManager&) = delete;

    // Service life, program thread: init, Start, ... Stop, fini. 0 or -1.
    int init(const stSifteryProviderCfg_t& stCfg);
    int Start();
    void Stop();
    void fini();
    // Program thread, first thing of the service's stop: from now on the
    // worker no longer waits for room in the engine's event pool, which
    // nobody may empty any more.
    void BeginStop() { m_bStopping = true; }
    bool IsStopping() const { return m_bStopping; }

    // Process thread: a parsing task's connector, opened and registered;
    // null when none can be made. The task owns it and gives it back with
    // FreeParsingConnector, which unregisters and closes it; the object goes
    // with the task, so that a program read that found the task meets a
    // closed connector, never a freed one.
    std::unique_ptr<CParsingConnector> CreateParsingConnector(ISGParsingTask* pTask);
    void FreeParsingConnector(CParsingConnector* pConnector);
    CParsingConnector* GetParsingConnector(const char* szSiteIdentify);

    // Each builds one event and queues it for the worker without waiting. 0 or -1,
    // but for a page, which is kept for the worker when its queue cannot
    // take it now: 0 unless the request or the connector is missing.
    int PutEventForExpand(CParsingConnector* pConnector, const uint8_t* pAccessCode,
                          const char* pszInputVar);
    int PutEventForPageReady(CParsingConnector* pConnector, stChechHealthParam_t* pRequest);
    int PutEventForManualCreateChild(CParsingConnector* pConnector, const uint8_t* pAccessCode,
                                     const char* pszChildNodeCfgName, const char* pszInputVar);
    int PutEventForWalkAllNodeChild(CParsingConnector* pConnector, const uint8_t* pAccessCode);
    int PutEventForManualDestroyRuntimeNode(CParsingConnector* pConnector,
                                            const uint8_t* pAccessCode, uint32_t uiKind);
    int PutEventForCheckPSRUpgrade(CParsingConnector* pConnector);

    // Tests inject faults here: called on the worker for each event of a
    // site, under the site lock, before the event is carried out.
    using EventProbe = void (*)(uint32_t uiEventType);
    static std::atomic<EventProbe> s_pfnEventProbe;

    uint32_t GetSriFileExpireTime() const { return m_uiSriFileExpireTime; }
    const std::string& GetDataDir() const { return m_strDataDir; }
    const std::string& GetUpdateHost() const { return m_strUpdateHost; }
    // Pages waiting beside the worker's queue (tests).
    size_t GetHeldPageCount();

private:
    friend class CParsingWorkerThread;
    int PutEvent(uint32_t uiKind, CParsingConnector* pConnector, const uint8_t* pAccessCode,
                 const char* pszInputVar, const char* pszChildNodeCfgName,
                 stChechHealthParam_t* pRequest, const char* szTag);
    void ReleaseEvent(ACE_Message_Block* pmb);
    void HandleEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext);
    // Process thread: keeps a page its queue could not take for the worker,
    // and makes sure the worker comes for it.
    void HoldPage(CParsingConnector* pConnector, stChechHealthParam_t* pRequest);
    // Worker thread: handles every page held so far, in the order they came.
    void HandleHeldPages(CParsingWorkerContext* pWorkerContext);
    // Frees the held pages (fini); their number.
    int DropHeldPages();
    int RegisteParsingConnector(CParsingConnector* pConnector);
    void ClearParsingWorkerQueueElement();

    std::string m_strDataDir;
    std::string m_strUpdateHost;
    int m_nParsingEventPoolID = -1;
    uint32_t m_uiSriFileExpireTime = 0;
    std::unique_ptr<CParsingWorkerThread> m_pParsingWorkerThread;
    std::unique_ptr<ACE_Recursive_Thread_Mutex> m_pParsingConnectorMutex;
    std::unique_ptr<std::vector<CParsingConnector*>> m_pParsingConnectorList;
    std::unique_ptr<std::unordered_map<std::string, CParsingConnector*>> m_pHashParsingConnector;
    // Pages the worker's queue could not take, by site, oldest first.
    struct stHeldPage_t {
        char szSiteIdentify[129];
        stChechHealthParam_t* pRequest;
    };
    std::mutex m_heldMutex;
    std::deque<stHeldPage_t> m_HeldPages;
    // The connector whose event the worker is handling (null between events),
    // set under the registry lock and cleared under m_busyMutex.
    CParsingConnector* m_pBusyConnector = nullptr;
    std::mutex m_busyMutex;
    std::condition_variable m_busyDone;
    std::atomic<bool> m_bStopping{false};
    std::atomic<uint32_t> m_uiPutEventCount{0};
    std::atomic<uint32_t> m_uiReleasedEventCount{0};
};

}  // namespace siftery
