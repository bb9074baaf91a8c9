/*
 * Queues node commands and fetched pages, and runs them on a single worker thread, one at a time.
 * The PutEventFor methods fill a pool block with copies of their texts and append it to the
 * worker's queue; a page that cannot be queued goes to a separate list instead. The worker empties
 * that list before each wait on the queue, looks the connector up by site name and lets it process
 * the event under the site lock. m_pBusyConnector marks the connector in use, so that
 * FreeParsingConnector can wait for the worker to leave it. init comes before Start, and fini
 * stops the worker before it frees what the worker uses.
 */
#include "CSGParsingManager.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "CParsingConnector.h"
#include "CParsingEvent.h"
#include "CParsingWorkerContext.h"
#include "ISGParsingTask.h"
#include "ChechHealthParam.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "queue/EventQueue.h"

namespace siftery {

namespace {

// Gives a copy to be freed with delete[]. Null comes back for a null input and for failed memory
// alike, so PutEvent compares the result with its source to tell the two apart.
char* CopyText(const char* psz) {
    if (psz == nullptr) return nullptr;
    size_t n = std::strlen(psz);
    char* p = new (std::nothrow) char[n + 1];
    if (p != nullptr) std::memcpy(p, psz, n + 1);
    return p;
}

// The event is laid over the start of the block's buffer, not over its read pointer. Null stands
// for a missing block as well as for one without a buffer.
CParsingEvent* ParsingEventOf(ACE_Message_Block* pmb) {
    if (pmb == nullptr || pmb->base() == nullptr) return nullptr;
    return reinterpret_cast<CParsingEvent*>(pmb->base());
}

// Gives the method name that PutEvent's log lines carry. Both destroy kinds fall to the default
// case, since one method queues them both.
const char* PutTag(uint32_t uiKind) {
    switch (uiKind) {
        case PE_EXPAND:
            return "PutEventForExpand";
        case PE_PAGE_READY:
            return "PutEventForPageReady";
        case PE_MANUAL_CREATE_CHILD:
            return "PutEventForManualCreateChild";
        case PE_WALK_ALL_NODE_CHILD:
            return "PutEventForWalkAllNodeChild";
        case PE_CHECK_PSR_UPGRADE:
            return "PutEventForCheckPSRUpgrade";
        default:
            return "PutEventForManualDestroyRuntimeNode";
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Worker thread

int CParsingWorkerThread::Open() {
    // ACE takes the stack sizes as an array with one entry for each thread, hence an array of one.
    // The thread is joinable so that the wait in Stop can join it.
    size_t aStack[1] = {CSGParsingManager::kWorkerStackSize};
    return activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, 1, 0,
                    ACE_DEFAULT_THREAD_PRIORITY, -1, nullptr, nullptr, nullptr, aStack);
}

// Runs until getq fails, which Stop brings about by deactivating the queue. The context is made
// here and belongs to this thread alone, so its buffers need no lock; each new start begins with a
// fresh one.
int CParsingWorkerThread::svc() {
    if (m_pManager == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pParsingManager is NULL<CParsingWorkerThread::svc>");
        return -1;
    }
    std::unique_ptr<CParsingWorkerContext> pWorkerContext(new (std::nothrow)
                                                              CParsingWorkerContext());
    if (!pWorkerContext) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pWorkerContext is NULL<CParsingWorkerThread::svr>");
        return -1;
    }
    if (pWorkerContext->Init() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) init pWorkerContext failed<CParsingWorkerThread::svr>");
        return -1;
    }
    for (;;) {
        // Pages that found the queue full or stopped come first: they came
        // before whatever is queued now.
        m_pManager->HandleHeldPages(pWorkerContext.get());
        ACE_Message_Block* pmb = nullptr;
        if (getq(pmb) == -1) break;  // deactivated: Stop
        // An event that fails costs only itself: the worker goes on with the
        // next one, or every later command of every site would wait for ever.
        try {
            m_pManager->HandleEvent(ParsingEventOf(pmb), pWorkerContext.get());
        } catch (const std::exception& e) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) a parsing event failed: %s <CParsingWorkerThread::svc>",
                   e.what());
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) a parsing event failed <CParsingWorkerThread::svc>");
        }
        // Runs whether the event succeeded or not, so its block goes back to the pool either way.
        // It has its own try because an exception leaving svc would end the worker.
        try {
            m_pManager->ReleaseEvent(pmb);
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) a parsing event was not released <CParsingWorkerThread::svc>");
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Manager

std::atomic<CSGParsingManager::EventProbe> CSGParsingManager::s_pfnEventProbe{nullptr};

CSGParsingManager::CSGParsingManager() = default;

// fini may have run before: each of its steps tests for what is left, so a second call finds
// nothing to free.
CSGParsingManager::~CSGParsingManager() {
    fini();
}

// Each part is made only when it is missing, so a call after a failed one goes on from where that
// stopped. What was already made stays until fini.
int CSGParsingManager::init(const stSifteryProviderCfg_t& stCfg) {
    m_uiSriFileExpireTime = stCfg.SriFileExpireTime;
    char szDir[PATH_MAX + 1] = {};
    // A path of 1024 characters is still kept; one of 1025, or a directory that cannot be read,
    // gives "." instead.
    if (getcwd(szDir, sizeof(szDir)) != nullptr && std::strlen(szDir) <= 1024)
        m_strDataDir = szDir;
    else
        m_strDataDir = ".";
    // Unset and empty count alike: both leave the host empty and log that upgrades are not
    // checked.
    const char* pszHost = std::getenv("SIFTERY_UPDATE_HOST");
    m_strUpdateHost = pszHost != nullptr ? pszHost : "";
    if (m_strUpdateHost.empty())
        KH_LOG(LOG_LEVEL_STA,
               "(PM) SIFTERY_UPDATE_HOST is not set, site rule files are not checked for "
               "upgrades<CSGParsingManager::init>");

    if (m_nParsingEventPoolID <= 0) {
        // A configured size of 0 gives 2000 blocks. The number bounds the events queued or being
        // handled at one time: past it, commands are refused with -1 and pages are held beside the
        // queue.
        uint32_t uiBlocks = stCfg.EventPoolSize != 0 ? stCfg.EventPoolSize : 2000;
        int nID =
            CMemoryManager::Instance()->CreatePool("ParsingManager Internal Event Pool", uiBlocks,
                                                   sizeof(CParsingEvent), nullptr, true, true);
        if (nID <= 0) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)Create ParsingManager Internal Event memory pool failed because memory "
                   "pool is full<CSGParsingManager::init>");
            return -1;
        }
        m_nParsingEventPoolID = nID;
        KH_LOG(LOG_LEVEL_MSG,
               "(SP)Create ParsingManager Internal Event memory pool "
               "success<CSGParsingManager::init>");
    }
    if (!m_pHashParsingConnector) {
        m_pHashParsingConnector.reset(new (std::nothrow)
                                          std::unordered_map<std::string, CParsingConnector*>(64));
        if (!m_pHashParsingConnector) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) create m_pHashParsingConnector failed<CSGParsingManager::init>");
            return -1;
        }
    }
    if (!m_pParsingConnectorList) {
        m_pParsingConnectorList.reset(new (std::nothrow) std::vector<CParsingConnector*>());
        if (!m_pParsingConnectorList) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) create m_pParsingConnectorList failed<CSGParsingManager::init>");
            return -1;
        }
        // Reserved up to the limit that RegisteParsingConnector enforces, so its push_back does
        // not reallocate and cannot fail after the map has already taken the connector.
        m_pParsingConnectorList->reserve(kMaxParsingConnectors);
    }
    if (!m_pParsingConnectorMutex) {
        m_pParsingConnectorMutex.reset(new (std::nothrow) ACE_Recursive_Thread_Mutex());
        if (!m_pParsingConnectorMutex) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) m_pParsingConnectorMutex create failed<CSGParsingManager::init>");
            return -1;
        }
    }
    if (!m_pParsingWorkerThread) {
        m_pParsingWorkerThread.reset(new (std::nothrow) CParsingWorkerThread(this));
        if (!m_pParsingWorkerThread) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(PM) m_pParsingWorkerThread create failed<CSGParsingManager::init>");
            return -1;
        }
        // The pool bounds the events; the queue itself never refuses one the
        // pool could give.
        m_pParsingWorkerThread->msg_queue()->high_water_mark(static_cast<size_t>(INT_MAX));
        m_pParsingWorkerThread->msg_queue()->low_water_mark(static_cast<size_t>(INT_MAX));
    }
    return 0;
}

int CSGParsingManager::Start() {
    if (!m_pParsingWorkerThread) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(PM) Defensive code check, m_pParsingWorkerThread is NULL<CSGParsingManager::Start>");
        return -1;
    }
    // A second Start while the worker runs changes nothing and succeeds.
    if (m_pParsingWorkerThread->thr_count() != 0) return 0;
    // Cleared before the thread exists: while it is set HandleHeldPages returns at once, and pages
    // kept from the last run would be passed over on the worker's first turn.
    m_bStopping = false;
    if (m_pParsingWorkerThread->Open() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pParsingWorkerThread->Open() failed<CSGParsingManager::Start>");
        return -1;
    }
    return 0;
}

// The flag keeps the worker from starting on further held pages, and the deactivated queue makes a
// waiting getq return -1. An event in progress is finished first, because wait joins the thread.
// Events still queued stay there for the next Start or for fini.
void CSGParsingManager::Stop() {
    if (!m_pParsingWorkerThread) return;
    m_bStopping = true;
    m_pParsingWorkerThread->msg_queue()->deactivate();
    m_pParsingWorkerThread->wait();
    // A deactivated ACE queue refuses both adding and taking. Active again, it accepts events for
    // the next Start and lets fini empty it.
    m_pParsingWorkerThread->msg_queue()->activate();
}

// Needs the worker thread object, whose queue it empties, and the event pool, to which the blocks
// go back. The count logged at the end covers held pages and queued events together.
void CSGParsingManager::ClearParsingWorkerQueueElement() {
    int nCount = DropHeldPages();
    ACE_Message_Block* pmb = nullptr;
    while (kitholm::TakeHeadWithin(m_pParsingWorkerThread->msg_queue(), &pmb, 0) == 0) {
        CParsingEvent* pEvent = ParsingEventOf(pmb);
        // A page request never reached its node: it is freed with the event.
        if (pEvent != nullptr && pEvent->m_pPageRequest != nullptr) {
            // ReleaseEvent frees the two texts but merely clears this pointer, so the request has
            // to be deleted before that call.
            delete pEvent->m_pPageRequest;
            pEvent->m_pPageRequest = nullptr;
        }
        ReleaseEvent(pmb);
        ++nCount;
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Manual clear %d ParsingWorkerQueueElement "
           "<CSGParsingManager::ClearParsingWorkerQueueElement>",
           nCount);
}

// The order matters. The worker is stopped first, since it uses the registry and the pool. The
// queue is emptied while the pool still exists, because ReleaseEvent gives the blocks back to it.
// The connectors are closed after the worker is gone, and the pool goes last.
void CSGParsingManager::fini() {
    if (m_pParsingWorkerThread) {
        if (m_pParsingWorkerThread->thr_count() != 0) Stop();
        ClearParsingWorkerQueueElement();
        m_pParsingWorkerThread.reset();
    }
    if (m_pParsingConnectorList) {
        KH_LOG(LOG_LEVEL_STA, "(PM) Try to free ParsingConnectorList <CSGParsingManager::fini>");
        std::vector<CParsingConnector*> vLeft;
        // The loop below walks a private copy, and the registry is already empty when the first
        // connector closes, so nothing can be looked up there any more.
        vLeft.swap(*m_pParsingConnectorList);
        if (m_pHashParsingConnector) m_pHashParsingConnector->clear();
        // Their tasks own them.
        for (CParsingConnector* p : vLeft) p->Close();
        m_pParsingConnectorList.reset();
    }
    // From here on GetParsingConnector and CreateParsingConnector return null, since both test
    // this pointer first.
    m_pParsingConnectorMutex.reset();
    m_pHashParsingConnector.reset();
    // No worker left to take them (a page that came after the queue was
    // cleared).
    DropHeldPages();
    if (m_nParsingEventPoolID > 0) {
        // Equal counts show that each queued event came through ReleaseEvent. Pages handled from
        // the held list are in neither count, as they use no pool block; the events that wake the
        // worker for them are in both.
        KH_LOG(LOG_LEVEL_STA,
               "(PM) m_uiPutEventCount=%u m_uiReleasedEventCount=%u <CSGParsingManager::fini>",
               m_uiPutEventCount.load(), m_uiReleasedEventCount.load());
        KH_LOG(LOG_LEVEL_STA,
               "(PM) Try to free memory pool m_nParsingEventPoolID=%d<CSGParsingManager::fini>",
               m_nParsingEventPoolID);
        CMemoryManager::Instance()->ReleasePool(m_nParsingEventPoolID);
        m_nParsingEventPoolID = -1;
    }
}

// The lock covers the lookup alone. The pointer is not owned by the caller and is good only until
// the connector's owner frees it.
CParsingConnector* CSGParsingManager::GetParsingConnector(const char* szSiteIdentify) {
    if (szSiteIdentify == nullptr || !m_pParsingConnectorMutex || !m_pHashParsingConnector)
        return nullptr;
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*m_pParsingConnectorMutex);
    auto it = m_pHashParsingConnector->find(szSiteIdentify);
    return it == m_pHashParsingConnector->end() ? nullptr : it->second;
}

// The caller holds m_pParsingConnectorMutex. The map is filled first and the list only when the
// map accepted the connector, so both hold the same connectors.
int CSGParsingManager::RegisteParsingConnector(CParsingConnector* pConnector) {
    if (m_pParsingConnectorList->size() >= kMaxParsingConnectors) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) m_pParsingConnectorList is FULL<CSGParsingManager::RegisteParsingConnector>");
        return -1;
    }
    // emplace refuses a name that is already there. This is the check that decides: the one in
    // CreateParsingConnector lets the lock go before Open, and another connector of the same site
    // may be registered meanwhile.
    if (!m_pHashParsingConnector->emplace(pConnector->GetSiteIdentify(), pConnector).second)
        return -1;
    m_pParsingConnectorList->push_back(pConnector);
    return 0;
}

// The connector is opened before it is registered, so the worker cannot find one that is half
// open. The caller gets the ownership, while the registry keeps a bare pointer that
// FreeParsingConnector takes out again. Every failure gives null, and the unique_ptr destroys what
// was made so far.
std::unique_ptr<CParsingConnector> CSGParsingManager::CreateParsingConnector(
    ISGParsingTask* pTask) {
    if (pTask == nullptr || !m_pParsingConnectorMutex) return nullptr;
    const stTaskBasicProfile_t& stBasic = pTask->GetBasicProfile();
    // The copy has one zeroed byte more than the field, so it ends properly even when the name
    // fills the whole field.
    char szSite[sizeof(stBasic.sParserGlobalName) + 1] = {};
    std::memcpy(szSite, stBasic.sParserGlobalName, sizeof(stBasic.sParserGlobalName));
    char szFile[sizeof(stBasic.sParserFileName) + 1] = {};
    std::memcpy(szFile, stBasic.sParserFileName, sizeof(stBasic.sParserFileName));
    if (GetParsingConnector(szSite) != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) There already has a parsing connector which "
               "SiteIdentify=%s<CSGParsingManager::CreateParsingConnector>",
               szSite);
        return nullptr;
    }
    KH_LOG(LOG_LEVEL_STA,
           "(PM) Create parsing connector for "
           "SiteIdentify=%s<CSGParsingManager::CreateParsingConnector>",
           szSite);
    std::unique_ptr<CParsingConnector> pConnector(new (std::nothrow)
                                                      CParsingConnector(pTask, this));
    if (!pConnector) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't allocate memory for "
               "SiteIdentify=%s<CSGParsingManager::CreateParsingConnector>",
               szSite);
        return nullptr;
    }
    if (pConnector->Open(szSite, szFile, stBasic.eStartupType) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't open parsing conenctor for "
               "SiteIdentify=%s<CSGParsingManager::CreateParsingConnector>",
               szSite);
        return nullptr;
    }
    int nReg;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*m_pParsingConnectorMutex);
        nReg = RegisteParsingConnector(pConnector.get());
    }
    if (nReg != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't regist parsing conenctor for "
               "SiteIdentify=%s<CSGParsingManager::CreateParsingConnector>",
               szSite);
        return nullptr;
    }
    return pConnector;
}

// Takes a connector out of use in a fixed order: out of the registry, marked as releasing, waited
// for until the worker has left it, then closed. It does not delete the connector; that is left to
// its owner. It must not be called from within an event of the same connector, since the worker
// would then wait for itself.
void CSGParsingManager::FreeParsingConnector(CParsingConnector* pConnector) {
    KH_LOG(LOG_LEVEL_MSG, "(PM) Enter ... <CSGParsingManager::FreeParsingConnector>");
    if (pConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive code check, pParsingConnector is "
               "NULL<CSGParsingManager::FreeParsingConnector>");
        return;
    }
    // Once the connector is out of the registry no event of its site will
    // reach it; one the worker took before is waited for.
    if (m_pParsingConnectorMutex) {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*m_pParsingConnectorMutex);
        if (m_pHashParsingConnector) {
            auto it = m_pHashParsingConnector->find(pConnector->GetSiteIdentify());
            // The pointer is compared as well as the name: if another connector is registered
            // under this name, its entry has to stay.
            if (it != m_pHashParsingConnector->end() && it->second == pConnector)
                m_pHashParsingConnector->erase(it);
        }
        if (m_pParsingConnectorList) {
            auto& v = *m_pParsingConnectorList;
            for (size_t i = 0; i < v.size(); ++i)
                if (v[i] == pConnector) {
                    v.erase(v.begin() + static_cast<long>(i));
                    break;
                }
        }
    }
    // A worker waiting for room for this site's events gives up: they are
    // about a task being deleted.
    pConnector->SetReleasing();
    {
        // After the removal above the worker has either marked this connector, and is waited for,
        // or can no longer find it. An event of another site does not hold this up, because the
        // condition compares the connector itself.
        std::unique_lock<std::mutex> busy(m_busyMutex);
        m_busyDone.wait(busy, [&] { return m_pBusyConnector != pConnector; });
    }
    // Outside the registry lock: Close may wait for the program's site lock,
    // and the worker must not wait for it meanwhile.
    pConnector->Close();
}

// Fills one pool block and appends it to the worker's queue without waiting. After 0 the event
// owns the text copies and carries the page request. After -1 the request still belongs to the
// caller, and a block that was taken has been given back.
int CSGParsingManager::PutEvent(uint32_t uiKind, CParsingConnector* pConnector,
                                const uint8_t* pAccessCode, const char* pszInputVar,
                                const char* pszChildNodeCfgName, stChechHealthParam_t* pRequest,
                                const char* szTag) {
    if (pConnector == nullptr || !m_pParsingWorkerThread) return -1;
    ACE_Message_Block* pmb = nullptr;
    int nTake = kitholm::TakePoolBlock(m_nParsingEventPoolID, sizeof(CParsingEvent), &pmb);
    if (nTake == kitholm::POOL_BLOCK_FULL || nTake == kitholm::POOL_BLOCK_NO_DATA) {
        // A page is not lost: it waits beside the queue (its own line).
        if (uiKind != PE_PAGE_READY)
            KH_LOG(LOG_LEVEL_ERR, "(PM) Memory Event Pool is full!<CSGParsingManager::%s>", szTag);
        return -1;
    }
    // An outcome other than TAKEN gives a null event here, as does a block without a buffer. If a
    // block came along all the same, it is returned to the pool below.
    CParsingEvent* pEvent = nTake == kitholm::POOL_BLOCK_TAKEN ? ParsingEventOf(pmb) : nullptr;
    if (pEvent == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Memory Event Pool is override!<CSGParsingManager::%s>", szTag);
        if (pmb != nullptr) kitholm::GivePoolBlock(pmb, m_nParsingEventPoolID);
        return -1;
    }
    // The kinds rely on these zeros: without an access code the field stays all zero, which asks
    // for the root, and pointers that a kind does not use stay null, so ReleaseEvent may delete
    // them.
    std::memset(pEvent, 0, sizeof(*pEvent));
    pEvent->m_uiEventType = uiKind;
    // At most 128 of the 129 bytes are written, so the last one stays zero and ends the name.
    std::strncpy(pEvent->m_szSiteIdentify, pConnector->GetSiteIdentify().c_str(),
                 sizeof(pEvent->m_szSiteIdentify) - 1);
    // A page's own access code replaces the argument, so PutEventForPageReady can pass null for
    // it.
    if (pRequest != nullptr) pAccessCode = pRequest->AccessCode;
    if (pAccessCode != nullptr) std::memcpy(pEvent->m_AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    pEvent->m_pszInputVar = CopyText(pszInputVar);
    pEvent->m_pszChildNodeCfgName = CopyText(pszChildNodeCfgName);
    pEvent->m_pPageRequest = pRequest;
    // Queueing comes last in the condition, so it is tried only when both copies succeeded. Once
    // it succeeds the worker may take and release the event at once, and pEvent must not be
    // touched after that.
    if ((pszInputVar != nullptr && pEvent->m_pszInputVar == nullptr) ||
        (pszChildNodeCfgName != nullptr && pEvent->m_pszChildNodeCfgName == nullptr) ||
        kitholm::PutTailNoWait(m_pParsingWorkerThread->msg_queue(), pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) Event add into EventQueue failed <CSGParsingManager::%s>",
               szTag);
        pEvent->m_pPageRequest = nullptr;  // stays with the caller
        // Either text may be null here, because it was not given or its copy failed; delete[]
        // accepts that.
        delete[] pEvent->m_pszInputVar;
        delete[] pEvent->m_pszChildNodeCfgName;
        kitholm::GivePoolBlock(pmb, m_nParsingEventPoolID);
        return -1;
    }
    // The worker may have released the event before this line runs, so the released count can
    // briefly be ahead of this one.
    ++m_uiPutEventCount;
    return 0;
}

// Frees the texts and gives the block back, for handled and for discarded events alike. The page
// request is cleared but not freed: a processed page is no longer the event's to free, and the
// paths where it reached no connector delete it themselves. The pointers are nulled before the
// block returns to the pool.
void CSGParsingManager::ReleaseEvent(ACE_Message_Block* pmb) {
    ++m_uiReleasedEventCount;
    if (CParsingEvent* pEvent = ParsingEventOf(pmb)) {
        delete[] pEvent->m_pszInputVar;
        delete[] pEvent->m_pszChildNodeCfgName;
        pEvent->m_pszInputVar = nullptr;
        pEvent->m_pszChildNodeCfgName = nullptr;
        pEvent->m_pPageRequest = nullptr;
    }
    kitholm::GivePoolBlock(pmb, m_nParsingEventPoolID);
}

// Keeps the site's name and not the connector's pointer, because the connector may be freed while
// the page waits. HandleEvent looks the name up again and deletes the request if the site is gone.
void CSGParsingManager::HoldPage(CParsingConnector* pConnector, stChechHealthParam_t* pRequest) {
    stHeldPage_t held{};
    std::strncpy(held.szSiteIdentify, pConnector->GetSiteIdentify().c_str(),
                 sizeof(held.szSiteIdentify) - 1);
    held.pRequest = pRequest;
    size_t uiHeld = 0;
    try {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        m_HeldPages.push_back(held);
        // This is the size after adding: 1 means the list was empty before, so a new run of held
        // pages begins with this one.
        uiHeld = m_HeldPages.size();
    } catch (const std::bad_alloc&) {
        // Its node holds it: it cannot be freed here, nor handled.
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) no memory to keep the page %s of %s for the parsing worker, its node waits "
               "for it in vain <CSGParsingManager::PutEventForPageReady>",
               pRequest->GetURL(), held.szSiteIdentify);
        return;
    }
    // Once for a run of them: while the program does not read, hundreds may come.
    KH_LOG(uiHeld == 1 ? LOG_LEVEL_STA : LOG_LEVEL_MSG,
           "(PM) the parsing worker's queue is full, the page %s of %s waits beside it for the "
           "worker (%u pages wait) <CSGParsingManager::PutEventForPageReady>",
           pRequest->GetURL(), held.szSiteIdentify, static_cast<uint32_t>(uiHeld));
    if (!m_pParsingWorkerThread) return;
    // The worker takes the held pages before each event. An event queued now
    // brings it at once; with the pool full (the usual case) the events
    // holding its blocks bring it, since each is let go only after this page
    // was held. A queue stopped meanwhile leaves them to the next start.
    ACE_Message_Block* pmb = nullptr;
    if (kitholm::TakePoolBlock(m_nParsingEventPoolID, sizeof(CParsingEvent), &pmb) !=
        kitholm::POOL_BLOCK_TAKEN)
        return;
    // Taken cleared.
    CParsingEvent* pEvent = ParsingEventOf(pmb);
    if (pEvent != nullptr) pEvent->m_uiEventType = PE_TAKE_HELD_PAGES;
    // A wake-up that cannot be queued is simply dropped. It carries nothing of its own, as the
    // page is already in the list, so giving the block back is all there is to undo.
    if (pEvent == nullptr ||
        kitholm::PutTailNoWait(m_pParsingWorkerThread->msg_queue(), pmb) == -1) {
        kitholm::GivePoolBlock(pmb, m_nParsingEventPoolID);
        return;
    }
    ++m_uiPutEventCount;
}

// Takes the pages in the order they came and lets the lock go before handling each, so HoldPage on
// another thread does not wait for a page to be parsed. The list is looked at again on every turn:
// pages held meanwhile are also handled before the next queued event.
void CSGParsingManager::HandleHeldPages(CParsingWorkerContext* pWorkerContext) {
    for (;;) {
        // A stop ends the worker after its event; what is held waits for the
        // next start (or is freed with the manager).
        if (m_bStopping) return;
        stHeldPage_t held;
        {
            std::lock_guard<std::mutex> lock(m_heldMutex);
            if (m_HeldPages.empty()) return;
            held = m_HeldPages.front();
            m_HeldPages.pop_front();
        }
        // As if it had come through the queue.
        CParsingEvent ev;
        // The event lives on the stack, since the pool may well be full at this point. It
        // therefore does not go through ReleaseEvent, and it has no texts that would need freeing.
        std::memset(&ev, 0, sizeof(ev));
        ev.m_uiEventType = PE_PAGE_READY;
        std::memcpy(ev.m_szSiteIdentify, held.szSiteIdentify, sizeof(ev.m_szSiteIdentify));
        std::memcpy(ev.m_AccessCode, held.pRequest->AccessCode, SG_ACCESS_CODE_LEN);
        ev.m_pPageRequest = held.pRequest;
        // A failure ends this page alone; the loop goes on with the next one.
        try {
            HandleEvent(&ev, pWorkerContext);
        } catch (...) {
            KH_LOG(LOG_LEVEL_ERR, "(PM) a parsing event failed <CParsingWorkerThread::svc>");
        }
    }
}

// Swaps the list out under the lock and deletes the requests after letting it go, so no request is
// destroyed with m_heldMutex held. The entries themselves stay in the local list, which is why its
// size still gives the number freed.
int CSGParsingManager::DropHeldPages() {
    std::deque<stHeldPage_t> held;
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        held.swap(m_HeldPages);
    }
    for (const stHeldPage_t& h : held) delete h.pRequest;
    return static_cast<int>(held.size());
}

// A snapshot: the number may change as soon as the lock is let go.
size_t CSGParsingManager::GetHeldPageCount() {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    return m_HeldPages.size();
}

// Runs one event on the worker thread. The local guards below end in reverse order on every way
// out: first the worker event, then the site lock, then the pending node events are sent, and last
// the connector is marked as free. Changing the order of their declarations would send events
// under the site lock or let the connector be closed while it is still in use.
void CSGParsingManager::HandleEvent(CParsingEvent* pEvent, CParsingWorkerContext* pWorkerContext) {
    // A wake-up has done its work by making getq return: the worker's next turn starts with the
    // held pages.
    if (pEvent == nullptr || pEvent->m_uiEventType == PE_TAKE_HELD_PAGES) return;
    CParsingConnector* pConnector = nullptr;
    {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(*m_pParsingConnectorMutex);
        auto it = m_pHashParsingConnector->find(pEvent->m_szSiteIdentify);
        if (it != m_pHashParsingConnector->end()) pConnector = it->second;
        if (pConnector != nullptr) {
            // Marked while the registry lock is still held. Were that lock let go first,
            // FreeParsingConnector could remove the connector between the lookup and the mark, see
            // nobody using it and close it under the worker. That is also why GetParsingConnector
            // is not used here.
            std::lock_guard<std::mutex> busy(m_busyMutex);
            m_pBusyConnector = pConnector;
        }
    }
    if (pConnector == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Can't get ParsingConnector by szSiteIdentify=%s <CParsingWorkerThread::svc>",
               pEvent->m_szSiteIdentify);
        // Its node is gone with the connector; the page request with it.
        delete pEvent->m_pPageRequest;
        pEvent->m_pPageRequest = nullptr;
        return;
    }
    // Whatever way the event ends, its connector may be released after it.
    struct SBusyEnd {
        CSGParsingManager* p;
        ~SBusyEnd() {
            // Cleared under the mutex that FreeParsingConnector waits with, so the wake-up cannot
            // fall between its test of the condition and its sleep.
            std::lock_guard<std::mutex> busy(p->m_busyMutex);
            p->m_pBusyConnector = nullptr;
            p->m_busyDone.notify_all();
        }
    } busyEnd{this};
    // The event's node events go out once the site lock is let go, however
    // the event ends: sending them may wait for the program, which may be
    // waiting for the site lock.
    struct SEventEnd {
        CParsingConnector* p;
        ~SEventEnd() { p->SendPendingNodeEvents(); }
    } eventEnd{pConnector};
    CSiteInfoLockGuard siteLock(pConnector);
    struct SWorkerEvent {
        CParsingConnector* p;
        explicit SWorkerEvent(CParsingConnector* pc) : p(pc) { p->BeginWorkerEvent(); }
        ~SWorkerEvent() { p->EndWorkerEvent(); }
    } workerEvent{pConnector};
    // Besides the page pointers this refills the regex budget and forgets the decoded song URL.
    // That cache goes by the page's address, which a later page may get again, so an entry left
    // over could answer with the URL of an earlier page.
    pWorkerContext->ClearCurPage();
    // The pointer is loaded once, so the test and the call use the same probe even if another
    // thread changes it in between.
    if (EventProbe pfnProbe = s_pfnEventProbe.load(std::memory_order_relaxed))
        pfnProbe(pEvent->m_uiEventType);
    // Caught inside the guards, so the failure can be logged with its event type and site, and the
    // clearing below still runs.
    try {
        pConnector->ProcessParsingEvent(pEvent, pWorkerContext);
    } catch (...) {
        KH_LOG(LOG_LEVEL_ERR, "(PM) parsing event %u of %s failed <CParsingWorkerThread::svc>",
               pEvent->m_uiEventType, pEvent->m_szSiteIdentify);
    }
    // No pointer to this page's text is kept while the worker waits for its next event.
    pWorkerContext->ClearCurPage();
}

// Both the input text and the access code may be null; without a code the event asks for the root.
int CSGParsingManager::PutEventForExpand(CParsingConnector* pConnector, const uint8_t* pAccessCode,
                                         const char* pszInputVar) {
    KH_LOG(LOG_LEVEL_MSG, "(PM) Enter... <CSGParsingManager::PutEventForExpand>");
    return PutEvent(PE_EXPAND, pConnector, pAccessCode, pszInputVar, nullptr, nullptr,
                    PutTag(PE_EXPAND));
}

// -1 comes back only for a null argument. A page that cannot be queued goes to HoldPage, which is
// possible because PutEvent leaves the request with its caller on failure, and the result is still
// 0.
int CSGParsingManager::PutEventForPageReady(CParsingConnector* pConnector,
                                            stChechHealthParam_t* pRequest) {
    KH_LOG(LOG_LEVEL_MSG, "(PM) Enter... <CSGParsingManager::PutEventForPageReady>");
    if (pRequest == nullptr || pConnector == nullptr) return -1;
    // Handled beside the worker it would change a tree the worker is in the
    // middle of (the site lock is let go while a page is scanned); thrown
    // away, its node would never end.
    if (PutEvent(PE_PAGE_READY, pConnector, nullptr, nullptr, nullptr, pRequest,
                 PutTag(PE_PAGE_READY)) != 0)
        HoldPage(pConnector, pRequest);
    return 0;
}

// Unlike for PutEventForExpand, the input text is required here, and so is the child's
// configuration name. An empty text passes; null does not.
int CSGParsingManager::PutEventForManualCreateChild(CParsingConnector* pConnector,
                                                    const uint8_t* pAccessCode,
                                                    const char* pszChildNodeCfgName,
                                                    const char* pszInputVar) {
    if (pszInputVar == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive check, the pszInputVar is NULL "
               "!<CSGParsingManager::PutEventForManualCreateChild>");
        return -1;
    }
    if (pszChildNodeCfgName == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive check, the pszChildNodeCfgName is "
               "NULL!<CSGParsingManager::PutEventForManualCreateChild>");
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(PM) Enter pszChildNodeCfgName=%s pszInputVar=%s  "
           "<CSGParsingManager::PutEventForManualCreateChild>",
           pszChildNodeCfgName, pszInputVar);
    return PutEvent(PE_MANUAL_CREATE_CHILD, pConnector, pAccessCode, pszInputVar,
                    pszChildNodeCfgName, nullptr, PutTag(PE_MANUAL_CREATE_CHILD));
}

// Carries nothing but the access code; null asks for the root, as in PutEventForExpand.
int CSGParsingManager::PutEventForWalkAllNodeChild(CParsingConnector* pConnector,
                                                   const uint8_t* pAccessCode) {
    return PutEvent(PE_WALK_ALL_NODE_CHILD, pConnector, pAccessCode, nullptr, nullptr, nullptr,
                    PutTag(PE_WALK_ALL_NODE_CHILD));
}

// A null code is refused, because PutEvent would turn it into the all-zero code and the command
// would then be about the root.
int CSGParsingManager::PutEventForManualDestroyRuntimeNode(CParsingConnector* pConnector,
                                                           const uint8_t* pAccessCode,
                                                           uint32_t uiKind) {
    if (pAccessCode == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(PM) Defensive check, the pcNodeAccessCode is "
               "NULL!<CSGParsingManager::PutEventForManualDestroyRuntimeNode>");
        return -1;
    }
    // Any other kind, PE_EXPAND for one, gives -1 without a log line and without taking a block.
    if (uiKind != PE_MANUAL_DESTROY_NODE && uiKind != PE_MANUAL_DESTROY_ALL_CHILD) return -1;
    return PutEvent(uiKind, pConnector, pAccessCode, nullptr, nullptr, nullptr, PutTag(uiKind));
}

// Concerns the site's rule file and no node, so it goes without an access code. Queued like the
// rest, it is handled on the worker thread, in turn with the site's other events.
int CSGParsingManager::PutEventForCheckPSRUpgrade(CParsingConnector* pConnector) {
    return PutEvent(PE_CHECK_PSR_UPGRADE, pConnector, nullptr, nullptr, nullptr, nullptr,
                    PutTag(PE_CHECK_PSR_UPGRADE));
}

}  // namespace siftery
