/*
 * Owns the parts of Fetchery's engine and stands between them and the program. init copies the
 * configuration, makes the memory pools and wires the parts together; StartParts, StopParts and
 * FiniParts then start, stop and free them in orders that matter. Requests are checked, packed
 * into event elements and put into the process thread's queue, and answers come back through its
 * output queue, which GuiResponse drains. The getters and GuiDeleteTemporaryFile skip the queue
 * and call the managers on the caller's thread. m_nStatus gates requests and getters;
 * m_KRSIntakeLock also guards the intake of metadata-server requests during a stop.
 */
#include "CFetcheryProvider.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CDGConnectionManager.h"
#include "CDGPieceManager.h"
#include "CDGProactorThread.h"
#include "CDGProcessThread.h"
#include "CDGScheduleThread.h"
#include "CDGServerTalk.h"
#include "CDGServerTalkLink.h"
#include "CDGTaskManager.h"
#include "CKRSMsgHandle.h"
#include "CKRSServerTalk.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"

CFetcheryProvider* CFetcheryProvider::m_pInstance = nullptr;

namespace {
constexpr uint32_t kDGMsgBlockSize = 5012;   // one DG message
constexpr uint32_t kKRSPkgBlockSize = 1024;  // one UDP package

// reset leaves the pointer null, so a freed part fails the null checks in StopParts and FiniParts,
// and a later init makes it anew.
template <typename T>
void FreeComponent(std::unique_ptr<T>& p) {
    p.reset();
}
}  // namespace

CFetcheryProvider* CFetcheryProvider::instance() {
    // First made by GuiStartService on the program's thread, before any engine thread exists.
    if (m_pInstance == nullptr) m_pInstance = new (std::nothrow) CFetcheryProvider();
    return m_pInstance;
}

CFetcheryProvider::CFetcheryProvider() = default;

// Left to the members' own destructors, the parts would be freed in reverse order of declaration
// and without their fini calls.
CFetcheryProvider::~CFetcheryProvider() {
    fini();
}

// Works on the provider's own copy. Where a default is listed, zero or an empty text means that
// the engine chooses, so the program cannot ask for a pool size of 0, for example.
void CFetcheryProvider::ApplyDefaults(stServiceProviderCfg_t* pCfg) {
    // The caller filled these arrays, so the last byte is forced to zero: a text that fills its
    // array loses its last character instead of running on into the next field.
    pCfg->LogFileName[sizeof(pCfg->LogFileName) - 1] = '\0';
    pCfg->SeedFilePath[sizeof(pCfg->SeedFilePath) - 1] = '\0';
    pCfg->ServerIP[sizeof(pCfg->ServerIP) - 1] = '\0';
    pCfg->ClientId[sizeof(pCfg->ClientId) - 1] = '\0';
    pCfg->KRSServerTalkCfg.ServerIP[sizeof(pCfg->KRSServerTalkCfg.ServerIP) - 1] = '\0';
    if (pCfg->LogFileName[0] == '\0') std::strcpy(pCfg->LogFileName, "DGEngineDebug.log");
    if (pCfg->SeedFilePath[0] == '\0') std::strcpy(pCfg->SeedFilePath, "./Seed");
    if (pCfg->EventPoolSize == 0) pCfg->EventPoolSize = 1000;
    if (pCfg->DGMsgPoolSize == 0) pCfg->DGMsgPoolSize = 250;
    if (pCfg->RecvUdpPort == 0) pCfg->RecvUdpPort = 16666;
    // Out of range falls back to 0, not to the nearest limit: 10 stays 10, while 11 and -1 both
    // become 0.
    if (pCfg->ServerResendTimes < 0 || pCfg->ServerResendTimes > 10) pCfg->ServerResendTimes = 0;
    if (pCfg->LastModePieceCopies == 0) pCfg->LastModePieceCopies = 3;
    if (pCfg->LastModeMaxConns == 0) pCfg->LastModeMaxConns = 1000;
    if (pCfg->MaxURLLengthReport == 0) pCfg->MaxURLLengthReport = 398;
    stKRSServerTalkCfg_t& stKRS = pCfg->KRSServerTalkCfg;
    if (stKRS.RecvUdpPort == 0) stKRS.RecvUdpPort = 17777;
    if (stKRS.ServerResendTimes < 0 || stKRS.ServerResendTimes > 10) stKRS.ServerResendTimes = 0;
}

// A failure part way returns -1 but keeps the ids of message pools already made, so
// ReleaseMessagePools can return them. Pool ids are positive; 0 and below count as failure.
int CFetcheryProvider::CreatePools() {
    if (m_nEventPoolID != -1) return 0;  // pools of an earlier init not yet released
    if (CreateEventPool(m_stCfg.EventPoolSize, sizeof(stEventElement_t)) != 0) return -1;
    CMemoryManager* pManager = CMemoryManager::Instance();
    int nID = pManager->CreatePool("DG Msg Pool", m_stCfg.DGMsgPoolSize, kDGMsgBlockSize, nullptr, true,
                               true);
    if (nID <= 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Create DG Message memory pool failed because memory pool is full");
        return -1;
    }
    m_nDGMsgPoolID = nID;
    KH_LOG(LOG_LEVEL_MSG, "(SP)Create DG Message memory pool success");

    // Three packages for each DG message block: the default size of 250 gives 750 blocks of 1024
    // bytes beside 250 blocks of 5012.
    nID = pManager->CreatePool("KRS MTU Pkg Pool", 3 * m_stCfg.DGMsgPoolSize, kKRSPkgBlockSize,
                               nullptr, true, true);
    if (nID <= 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Create KRS MTU Package memory pool failed because memory pool is full");
        return -1;
    }
    m_nKRSPkgPoolID = nID;
    KH_LOG(LOG_LEVEL_MSG, "(SP)Create KRS MTU Package memory pool success");
    return 0;
}

// Resetting the ids to -1 keeps a second call from releasing a pool twice.
void CFetcheryProvider::ReleaseMessagePools() {
    CMemoryManager* pManager = CMemoryManager::Instance();
    // A failed init may have made only the first pools.
    if (m_nDGMsgPoolID > 0) pManager->ReleasePool(m_nDGMsgPoolID);
    if (m_nKRSPkgPoolID > 0) pManager->ReleasePool(m_nKRSPkgPoolID);
    m_nDGMsgPoolID = -1;
    m_nKRSPkgPoolID = -1;
}

// The pools come first because the parts receive their ids; then the parts are made, and last they
// are introduced to one another, which needs them to exist. A failure returns -1 without EndInit
// and leaves the parts made so far in place, for a later call to reuse or FiniParts to free.
int CFetcheryProvider::init(const stServiceProviderCfg_t* pCfg) {
    if (!BeginInit()) return -1;
    std::memcpy(&m_stCfg, pCfg, sizeof(m_stCfg));
    ApplyDefaults(&m_stCfg);
    CLogger::Instance()->SetLogFile(m_stCfg.LogFileName, static_cast<int>(m_stCfg.LogLevel));

    if (CreatePools() != 0) return -1;

    // The null tests keep parts left by an earlier init that failed. With std::nothrow, a failed
    // allocation gives null and ends as -1 here.
    if (m_pDGServerTalk == nullptr) m_pDGServerTalk.reset(new (std::nothrow) CDGServerTalk());
    if (m_pDGServerTalk == nullptr) return -1;
    if (m_pKRSServerTalk == nullptr) m_pKRSServerTalk.reset(new (std::nothrow) CKRSServerTalk());
    if (m_pKRSServerTalk == nullptr) return -1;
    if (m_pPieceManager == nullptr) m_pPieceManager.reset(new (std::nothrow) CDGPieceManager());
    if (m_pPieceManager == nullptr) return -1;
    if (m_pTaskManager == nullptr) m_pTaskManager.reset(new (std::nothrow) CDGTaskManager());
    if (m_pTaskManager == nullptr) return -1;
    if (m_pConnectionManager == nullptr)
        m_pConnectionManager.reset(new (std::nothrow) CDGConnectionManager());
    if (m_pConnectionManager == nullptr) return -1;
    if (m_pScheduleThread == nullptr) m_pScheduleThread.reset(new (std::nothrow) CDGScheduleThread());
    if (m_pScheduleThread == nullptr) return -1;
    if (m_pProactorThread == nullptr) m_pProactorThread.reset(new (std::nothrow) CDGProactorThread());
    // The object can exist and still be unusable, so IsValid is asked as well.
    if (m_pProactorThread == nullptr || !m_pProactorThread->IsValid()) return -1;
    if (m_pProcessThread == nullptr) m_pProcessThread.reset(new (std::nothrow) CDGProcessThread());
    if (m_pProcessThread == nullptr) return -1;

    // Made after both managers, because its constructor stores their raw pointers.
    if (!m_pServerTalkLink)
        m_pServerTalkLink.reset(
            new (std::nothrow) CDGServerTalkLink(m_pPieceManager.get(), m_pTaskManager.get()));
    if (!m_pServerTalkLink) return -1;
    // Both server talks share this environment. The queue pointer is taken from the process thread
    // as constructed; its own init is the last step below.
    stServerTalkEnv_t stEnv;
    stEnv.pService = m_pProactorThread.get();
    stEnv.nEventPoolID = m_nEventPoolID;
    stEnv.pQueue = m_pProcessThread->GetEventQueue();
    stEnv.pLoop = m_pProcessThread.get();
    stEnv.nMsgPoolID = m_nDGMsgPoolID;
    stEnv.nPkgPoolID = m_nKRSPkgPoolID;
    // Each component gets the others it works with here; none looks them up.
    CDGTaskManager::stParts_t stTaskParts;
    stTaskParts.nEventPoolID = m_nEventPoolID;
    stTaskParts.pService = m_pProactorThread.get();
    stTaskParts.pProcessThread = m_pProcessThread.get();
    stTaskParts.pConnectionManager = m_pConnectionManager.get();
    stTaskParts.pPieceManager = m_pPieceManager.get();
    stTaskParts.pDGServerTalk = m_pDGServerTalk.get();
    // The steps capture locals by reference, so they have to run before this call returns. The
    // text beside a step is its failure line for the log.
    if (RunSteps({
            {[&] { return m_pDGServerTalk->init(m_stCfg, stEnv, m_pServerTalkLink.get()); },
             "(SP)DGServerTalk initialize failed"},
            {[&] { return m_pKRSServerTalk->init(m_stCfg, stEnv, this); },
             "(SP)KRSServerTalk initialize failed"},
            {[&] {
                 m_pPieceManager->SetSeedRegistrar(m_pDGServerTalk.get());
                 return m_pPieceManager->Init(m_stCfg.SeedFilePath, m_nEventPoolID,
                                              m_pProcessThread->GetEventQueue());
             },
             "(SP)PieceManager initialize failed"},
            // The connections open on the task manager's connector: it is made first.
            {[&] { return m_pTaskManager->init(m_stCfg, stTaskParts); },
             "(SP)TaskManager initialize failed"},
            {[&] {
                 return m_pConnectionManager->init(m_stCfg, m_pTaskManager.get(),
                                                   m_pTaskManager->GetTcpConnector());
             },
             "(SP)ConnectionManager initialize failed"},
            {[&] { return m_pScheduleThread->init(m_pProcessThread.get(), m_nEventPoolID); },
             "(SP)Schedule Thread initialize failed"},
            {[&] {
                 return m_pProcessThread->init(m_pTaskManager.get(), m_pPieceManager.get(),
                                               m_pConnectionManager.get(), m_pDGServerTalk.get(),
                                               m_pKRSServerTalk.get(), m_nEventPoolID);
             },
             "(SP)Process Thread initialize failed"},
        }) != 0)
        return -1;
    return EndInit();
}

// The proactor and process threads start before the parts that give them work. The schedule thread
// comes last, so the first tick finds the other parts started.
int CFetcheryProvider::StartParts() {
    return RunSteps({
        {[&] { return m_pProactorThread->start(); }, "(SP)ProactorThread start up failed"},
        {[&] { return m_pProcessThread->start(); }, "(SP)ProcessThread start up failed"},
        {[&] { return m_pDGServerTalk->Start(); }, "(SP)DGServerTalk start up failed"},
        {[&] { return m_pKRSServerTalk->Start(); }, "(SP)KRSServerTalk start up failed"},
        {[&] { return m_pPieceManager->Start(); }, "(SP)PieceManager start up failed"},
        {[&] { return m_pScheduleThread->start(); }, "(SP)ScheduleThread start up failed"},
    });
}

// Opens the intake that GuiSendKRSMessage tests besides the state. Until then it answers
// FETCHERY_NOT_RUNNING, even if m_nStatus already says running.
void CFetcheryProvider::OnStarted() {
    ACE_GUARD(ACE_Thread_Mutex, guard, m_KRSIntakeLock);
    m_bKRSIntakeOpen = true;
}

// The sources of new work are cut off first, then the process thread ends, then the parts it drove
// are stopped. The null tests cover a stop after an init that made just some of the parts.
void CFetcheryProvider::StopParts() {
    {
        // Taking the lock waits for a GuiSendKRSMessage in progress, so its handle is queued
        // before the process thread is stopped. Later calls are refused, so no new handle can
        // arrive after FailPendingHandles has run.
        ACE_GUARD(ACE_Thread_Mutex, guard, m_KRSIntakeLock);
        m_bKRSIntakeOpen = false;
    }
    // The process thread finishes its queue without waiting for the program.
    if (m_pProcessThread != nullptr) m_pProcessThread->SetStopping();
    // Stopped ahead of the process thread, so that Tick does not post to a loop that has ended.
    if (m_pScheduleThread != nullptr) m_pScheduleThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ScheduleThread stop called");
    // The server talks are driven by the process thread: they sign off only
    // once it has ended, so no two threads touch their requests at once.
    if (m_pProcessThread != nullptr) m_pProcessThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ProcessThread stop called");
    // The program's event thread may end at 113: every metadata-server
    // request still held gets its outcome before it.
    if (m_pKRSServerTalk != nullptr) m_pKRSServerTalk->FailPendingHandles();
    NotifyGUIServiceProviderStop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)Notify GUI Service Provider will stoped!");
    if (m_pDGServerTalk != nullptr) m_pDGServerTalk->Stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)DGServerTalk stop called");
    if (m_pKRSServerTalk != nullptr) m_pKRSServerTalk->Stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)KRSServerTalk stop called");
    // init gave both server talks this thread as their service, so it runs until they have
    // stopped.
    if (m_pProactorThread != nullptr) m_pProactorThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ProactorThread stop called");
    if (m_pPieceManager != nullptr) m_pPieceManager->Stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)PieceManager stop called");
}

// The task manager goes first: init gave it raw pointers to other parts, and these still exist
// while its fini runs.
void CFetcheryProvider::FiniParts() {
    if (m_pTaskManager != nullptr) m_pTaskManager->fini();
    FreeComponent(m_pTaskManager);
    FreeComponent(m_pPieceManager);
    if (m_pConnectionManager != nullptr) m_pConnectionManager->fini();
    FreeComponent(m_pConnectionManager);
    if (m_pPieceManager != nullptr) m_pPieceManager->SetSeedRegistrar(nullptr);
    if (m_pDGServerTalk != nullptr) m_pDGServerTalk->fini();
    FreeComponent(m_pDGServerTalk);
    // Freed after the DG server talk, which was handed this link at init.
    FreeComponent(m_pServerTalkLink);
    if (m_pKRSServerTalk != nullptr) m_pKRSServerTalk->fini();
    FreeComponent(m_pKRSServerTalk);
    if (m_pScheduleThread != nullptr) m_pScheduleThread->fini();
    FreeComponent(m_pScheduleThread);
    if (m_pProactorThread != nullptr) m_pProactorThread->fini();
    FreeComponent(m_pProactorThread);
    // Kept until the end, because the server talks and the piece manager were given a pointer to
    // its event queue and the schedule thread posts to it.
    if (m_pProcessThread != nullptr) m_pProcessThread->fini();
    FreeComponent(m_pProcessThread);
    ReleaseMessagePools();
}

// On -1 the queue did not take the element; it still belongs to the caller, who has to give it
// back to the pool.
int CFetcheryProvider::PutRequest(ACE_Message_Block* pmb) {
    // The caller is a program thread, possibly the user-interface thread: it
    // must never wait on an engine queue.
    return m_pProcessThread->PutEventNoWait(pmb);
}

namespace {
// Filled by position, so the order must follow the members of SRequestWords. The texts are printf
// formats whose conversions have to match the arguments they are logged with: the first takes the
// state, then three task numbers.
const kitholm::CServiceProviderBase::SRequestWords kRequestWords = {
    CDGTaskManager::MAX_TASK_NUM,
    FETCHERY_NOT_RUNNING,
    FETCHERY_FAIL,
    FETCHERY_TASK_STATE,
    GUIFETCH_OUTPUTQUEUE,
    ET_TIMER_NOTIFY,
    "(SP)GUI event handle process failed because Fetchery is not running! Status = %d, "
    "Task(%d,%d,%d)",
    "(SP)Defence code check, GuiTaskID is 0 for Task(%d,%d) when GuiEventHandle EventType(%d)",
    nullptr,
};

// The line of the first text a new task cannot go without, or null.
const char* EmptyRequiredText(const stTaskInfo_t& stInfo) {
    // The first empty field decides: with both the URL and the path empty, the URL text is
    // returned.
    const stTaskBasicProfile_t& stBasic = stInfo.stBasicProfile;
    if (stBasic.sOriginalURL[0] == '\0')
        return "(SP)Defence code check, ServiceProvider find URL List is empty for create "
               "task.TaskID(%d,%d,%d)";
    if (stBasic.sTargetFileName[0] == '\0')
        return "(SP)Defence code check, ServiceProvider find target file name is empty for create "
               "task.TaskID(%d,%d,%d)";
    if (stBasic.sTargetFilePath[0] == '\0')
        return "(SP)Defence code check, ServiceProvider find target file path is empty for create "
               "task.TaskID(%d,%d,%d)";
    return nullptr;
}
}  // namespace

// Checks the request on the caller's thread, then queues it for the process thread. A check gives
// 0 for passed; another value goes back to the program unchanged. A new task needs a record with
// its required texts, an update needs just a record, and other events may come without one, as
// from GuiDeleteRequest.
int CFetcheryProvider::GuiEventHandle(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                                      uint32_t uiGUITaskID, const stTaskInfo_t* pTaskInfo) {
    const STaskRequest stReq{uiEventCode, nTaskID, uiTaskSeq, uiGUITaskID};
    if (int nRefused = CheckTaskRequest(kRequestWords, stReq)) return nRefused;
    if (uiEventCode == CREATE_TASK) {
        if (int nRefused = CheckCreateRecord(kRequestWords, stReq, pTaskInfo, &EmptyRequiredText))
            return nRefused;
    } else if (uiEventCode == UPDATE_TASK && pTaskInfo == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider find taskInfo is Null.TaskID(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return FETCHERY_FAIL;
    }
    return QueueTaskRequest<stEventElement_t>(m_pProcessThread.get(), kRequestWords, stReq,
                                              pTaskInfo, [](stEventElement_t*) {});
}

// The bytes are copied, so the program may reuse its buffer once this returns. Copy and element
// belong to this method until the put succeeds, so each failure path frees what it holds by then.
int CFetcheryProvider::GuiSendAppDefinedReqMsg(const void* pMsg, uint32_t uiLength) {
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui send app defined req msg, MsgLength=%u", uiLength);
    if (m_nStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle process failed because Fetchery is not running! Status = %d "
               "<CFetcheryProvider::GuiSendAppDefinedReqMsg>",
               m_nStatus.load());
        return FETCHERY_NOT_RUNNING;
    }
    // Tested before allocating: 2048 bytes pass, 2049 are refused. Length 0 passes if the pointer
    // is not null.
    if (pMsg == nullptr || uiLength > 2048) return FETCHERY_FAIL;
    // An empty message still gets a 1-byte block, so its event has a data pointer while uiDataLen
    // stays 0.
    void* pCopy = NewEventData(uiLength ? uiLength : 1);
    if (pCopy == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for system memory is full for new pNewMsgContent "
               "<CFetcheryProvider::GuiSendAppDefinedReqMsg>");
        return FETCHERY_FAIL;
    }
    std::memcpy(pCopy, pMsg, uiLength);
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEventElement(m_nEventPoolID, &pmb);
    if (nTake != EVENT_TAKEN) {
        if (nTake == EVENT_POOL_FULL) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI event handle failed for memory Event Pool is "
                   "full<CFetcheryProvider::GuiSendAppDefinedReqMsg>");
        } else {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI event handle failed for memory Event Pool is "
                   "override<CFetcheryProvider::GuiSendAppDefinedReqMsg>");
        }
        // No element refers to the copy yet, so nothing else would free it.
        FreeEventData(pCopy);
        return FETCHERY_FAIL;
    }
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = ET_SENDGUIAPPMSG_REQ;
    pElement->pData = pCopy;
    pElement->uiDataLen = uiLength;
    if (PutRequest(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for event add into EventQueue in ProcessThread "
               "failed<CFetcheryProvider::GuiSendAppDefinedReqMsg>");
        // An element not given back would be missing from the pool from then on, and the default
        // pool has just 1000.
        FreeEventData(pCopy);
        GiveEventElement(pmb, m_nEventPoolID);
        return FETCHERY_FAIL;
    }
    return 0;
}

// Queues the handle itself, not a copy, so after a return of 0 the program has to keep it alive
// until the outcome arrives. With any other result nothing was queued.
int CFetcheryProvider::GuiSendKRSMessage(CKRSMsgHandle* pHandle) {
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui send Kestrum req msg CommandOperationCode=%d ",
           pHandle != nullptr ? pHandle->Command() : 0);
    if (pHandle == nullptr) return FETCHERY_FAIL;
    // Held until return, so that for StopParts the test and the put are one step. Otherwise a stop
    // could close the intake and answer the held handles between the two, and this handle would be
    // queued too late for an outcome. The put does not wait, so the lock is held briefly.
    ACE_GUARD_RETURN(ACE_Thread_Mutex, guard, m_KRSIntakeLock, FETCHERY_FAIL);
    if (m_nStatus != STATUS_RUNNING || !m_bKRSIntakeOpen) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle process failed because Fetchery is not running! Status = %d "
               "<CFetcheryProvider::GuiSendKRSMessage>",
               m_nStatus.load());
        return FETCHERY_NOT_RUNNING;
    }
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEventElement(m_nEventPoolID, &pmb);
    if (nTake != EVENT_TAKEN) {
        if (nTake == EVENT_POOL_FULL) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI event handle failed for memory Event Pool is "
                   "full<CFetcheryProvider::GuiSendKRSMessage>");
        } else {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI event handle failed for memory Event Pool is "
                   "override<CFetcheryProvider::GuiSendKRSMessage>");
        }
        return FETCHERY_FAIL;
    }
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = ET_SENDGUIKRSMSG_REQ;
    pElement->pData = pHandle;  // the program's; never freed by the engine
    pElement->uiDataLen = 0;
    if (PutRequest(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for event add into EventQueue in ProcessThread "
               "failed<CFetcheryProvider::GuiSendKRSMessage>");
        GiveEventElement(pmb, m_nEventPoolID);
        return FETCHERY_FAIL;
    }
    return 0;
}

// Return path for GuiSendKRSMessage; init hands this provider to the KRS server talk. The request
// id goes into uiParam to tie the outcome to its handle, and GuiResponse passes nValue on as
// nReturnCode.
void CFetcheryProvider::GuiKRSResponse(uint32_t uiEventCode, int32_t nValue,
                                       const CKRSMsgHandle* pHandle) {
    if (m_pProcessThread == nullptr) return;
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEventElement(m_nEventPoolID, &pmb);
    if (nTake != EVENT_TAKEN) {
        if (nTake == EVENT_POOL_FULL)
            KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is full <CFetcheryProvider::GuiKRSResponse>");
        else
            KH_LOG(LOG_LEVEL_ERR,
                   "(TM)Memory Event Pool is override <CFetcheryProvider::GuiKRSResponse>");
        return;
    }
    stEventElement_t* pElement = EventOf(pmb);
    pElement->uiEventCode = uiEventCode;
    pElement->nValue = nValue;
    pElement->uiParam = pHandle != nullptr ? pHandle->GUIReqID() : 0;
    // While stopping, a full queue must not swallow a request's only outcome.
    if (m_pProcessThread->PutOutputEvent(pmb) == -1 &&
        m_pProcessThread->PutOutputEventForced(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Event add into OutputQueue failed <CFetcheryProvider::GuiKRSResponse>");
        GiveEventElement(pmb, m_nEventPoolID);
    }
}

// The delete type does not travel with the event. It is stored through SetTaskDeleteType first, on
// the caller's thread, so that it is in place when the process thread handles the event.
int CFetcheryProvider::GuiDeleteRequest(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                                        uint32_t uiGUITaskID, int32_t nDeleteType) {
    const STaskRequest stReq{uiEventCode, nTaskID, uiTaskSeq, uiGUITaskID};
    // Tested before the lambda below uses m_pTaskManager, which is null before init and after
    // FiniParts.
    if (int nRefused = RefuseNotRunning(kRequestWords, stReq)) return nRefused;
    int nRefused = CheckDeleteRequest(
        kRequestWords, stReq,
        [&] {
            return m_pTaskManager->SetTaskDeleteType(nTaskID, uiTaskSeq, uiGUITaskID,
                                                     nDeleteType) == 0;
        },
        "(SP)Task (%d,%d,%d) which want to be delete is not exist now");
    if (nRefused != 0) return nRefused;
    return GuiEventHandle(uiEventCode, nTaskID, uiTaskSeq, uiGUITaskID, nullptr);
}

void CFetcheryProvider::NotifyGUIServiceProviderStop() {
    NotifyServiceStop<stEventElement_t>(m_pProcessThread.get(), ET_SERVICE_STOP,
                                        "(TM)CSGTaskManager::GuiEventResponse Task(0,0,0)");
}

void CFetcheryProvider::GuiResponse(stEventOutputInfo_t* pOut, int32_t nWait) {
    // The answers to requests still held at a stop, then 113, stay fetchable
    // until clean-up.
    RespondToProgram<stEventElement_t>(
        m_pProcessThread.get(), kRequestWords, pOut, nWait,
        [](stEventElement_t* pElement, stEventOutputInfo_t* pRecord) {
            pRecord->uiEventCode = pElement->uiEventCode;
            if (pElement->pData != nullptr) {
                // Longer data is cut to MAX_INFO_LEN so that the copy stays within the record: of
                // MAX_INFO_LEN + 1 bytes the last is dropped.
                uint32_t uiLen = pElement->uiDataLen > uint32_t{MAX_INFO_LEN}
                                     ? uint32_t{MAX_INFO_LEN}
                                     : pElement->uiDataLen;
                std::memcpy(pRecord->sEventInfo, pElement->pData, uiLen);
                // The record has its own copy by now. Clearing pData after the free keeps the
                // block from being freed again through the element.
                FreeEventData(pElement->pData);
                pElement->pData = nullptr;
            }
            pRecord->nReturnCode = pElement->nValue;
        });
}

// Keeps the getters from using m_pTaskManager while the engine is not running. szWhat just names
// the data in the log line.
bool CFetcheryProvider::IsRunningForGetter(const char* szWhat, int32_t nTaskID, uint32_t uiTaskSeq,
                                           uint32_t uiGUITaskID) const {
    if (m_nStatus == STATUS_RUNNING) return true;
    KH_LOG(LOG_LEVEL_ERR,
           "(SP)GUI get task(%d,%d,%d) %s process failed because Fetchery is not running! "
           "Status = %d",
           nTaskID, uiTaskSeq, uiGUITaskID, szWhat, m_nStatus.load());
    return false;
}

// Like the four getters below, answers at once without an event. The ids and pDest are passed on
// as given, and the task manager's result is returned unchanged.
int CFetcheryProvider::GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                              uint32_t uiGUITaskID, stTaskBasicProfile_t* pDest) {
    if (!IsRunningForGetter("basic profile", nTaskID, uiTaskSeq, uiGUITaskID))
        return FETCHERY_NOT_RUNNING;
    return m_pTaskManager->GetTaskBasicProfile(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

int CFetcheryProvider::GuiGetURLSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                               uint32_t uiGUITaskID, stURLSubtaskProfile_t* pDest) {
    if (!IsRunningForGetter("URL subtask profile", nTaskID, uiTaskSeq, uiGUITaskID))
        return FETCHERY_NOT_RUNNING;
    return m_pTaskManager->GetURLSubtaskProfile(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

int CFetcheryProvider::GuiGetTRNSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                               uint32_t uiGUITaskID, stTRNSubtaskProfile_t* pDest) {
    if (!IsRunningForGetter("TRN subtask profile", nTaskID, uiTaskSeq, uiGUITaskID))
        return FETCHERY_NOT_RUNNING;
    return m_pTaskManager->GetTRNSubtaskProfile(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

int CFetcheryProvider::GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                              uint32_t uiGUITaskID, stTaskProgressInfo_t* pDest) {
    if (!IsRunningForGetter("progress info", nTaskID, uiTaskSeq, uiGUITaskID))
        return FETCHERY_NOT_RUNNING;
    return m_pTaskManager->GetTaskProgressInfo(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

int CFetcheryProvider::GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                           uint32_t uiGUITaskID, stProxyProfile_t* pDest) {
    if (!IsRunningForGetter("proxy info", nTaskID, uiTaskSeq, uiGUITaskID))
        return FETCHERY_NOT_RUNNING;
    return m_pTaskManager->GetTaskProxyInfo(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

// Returns nothing, so a refusal while not running shows just in the log; a null key is ignored
// without a line.
void CFetcheryProvider::GuiDeleteTemporaryFile(const uint8_t* pURLKey) {
    if (m_nStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI detete temporary file failed because Fetchery is not running! Status = %d",
               m_nStatus.load());
        return;
    }
    if (pURLKey == nullptr) return;
    m_pPieceManager->DeleteTemporaryFile(pURLKey);
}
