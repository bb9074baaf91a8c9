/*
 * Builds, starts, stops and tears down the engine's parts, and is the door through which the
 * program's calls enter. Commands are checked on the caller's thread, put into a pool event and
 * queued to the process thread, so a return of 0 means accepted, not done; outcomes are fetched
 * later through GuiResponse. Reads of profiles and nodes, and the site lock, skip the queue and
 * act directly on the task manager or the task's connector. The parts hold raw pointers to one
 * another while this class owns them, so the order of creation, start, stop and release matters.
 */
#include "CSifteryProvider.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "CParsingConnector.h"
#include "CSGParsingManager.h"
#include "CSGConnectionManager.h"
#include "CSGProactorThread.h"
#include "CSGProcessThread.h"
#include "CSGScheduleThread.h"
#include "CSGTask.h"
#include "CSGTaskManager.h"
#include "ChechHealthParam.h"
#include "log/CLogger.h"
#include "memory/CMemoryManager.h"

namespace siftery {

namespace {
const char* const kDefaultLogFile = "debug.log";
}

// A failed allocation is remembered too: the static is initialised once, so a null result stays
// null for the rest of the process and callers have to test for it.
CSifteryProvider* CSifteryProvider::Instance() {
    // First made by GuiStartService on the program's thread, before any engine thread exists.
    static CSifteryProvider* s_pInstance = new (std::nothrow) CSifteryProvider();
    return s_pInstance;
}

CSifteryProvider::CSifteryProvider() = default;

CSifteryProvider::~CSifteryProvider() {
    fini();
}

// Copies the configuration, fills in defaults, makes the pool, creates the parts and then connects
// them. pCfg must not be null. A -1 can leave some parts already made; the null tests below let a
// later call reuse them instead of making them twice.
int CSifteryProvider::init(const stSifteryProviderCfg_t* pCfg) {
    if (!BeginInit()) return -1;
    std::memcpy(&m_stCfg, pCfg, sizeof(m_stCfg));
    // The caller's name may fill the whole array without a terminator, and the string calls that
    // follow rely on one.
    m_stCfg.LogFileName[sizeof(m_stCfg.LogFileName) - 1] = '\0';
    // Empty or zero settings stand for the defaults: a name of "" becomes debug.log, and a pool
    // size of 0 becomes DEFAULT_EVENT_POOL_SIZE. Both are settled before the logger and the pool
    // read them.
    if (m_stCfg.LogFileName[0] == '\0') std::strcpy(m_stCfg.LogFileName, kDefaultLogFile);
    if (m_stCfg.EventPoolSize == 0) m_stCfg.EventPoolSize = DEFAULT_EVENT_POOL_SIZE;
    CLogger::Instance()->SetLogFile(m_stCfg.LogFileName, static_cast<int>(m_stCfg.LogLevel));
    KH_LOG(LOG_LEVEL_STA, "Debug Level %d", static_cast<int>(m_stCfg.LogLevel));

    // One block holds exactly one stStdEvent_t. The pool comes before the parts because its id is
    // handed to them in the steps below.
    if (CreateEventPool(m_stCfg.EventPoolSize, sizeof(stStdEvent_t)) != 0) return -1;

    // Every part is created before the steps connect them, because they refer to each other both
    // ways: the task manager is given the process thread, and the process thread the task manager.
    if (!m_pTaskManager) m_pTaskManager.reset(new (std::nothrow) CSGTaskManager());
    if (!m_pTaskManager) return -1;
    if (!m_pConnectionManager) m_pConnectionManager.reset(new (std::nothrow) CSGConnectionManager());
    if (!m_pConnectionManager) return -1;
    m_pConnectionManager->init(m_stCfg);
    if (!m_pParsingManager) m_pParsingManager.reset(new (std::nothrow) CSGParsingManager());
    if (!m_pParsingManager) return -1;
    if (!m_pScheduleThread) m_pScheduleThread.reset(new (std::nothrow) CSGScheduleThread());
    if (!m_pScheduleThread) return -1;
    if (!m_pProactorThread) m_pProactorThread.reset(new (std::nothrow) CSGProactorThread());
    // For this part a successful allocation is not enough. It has no step of its own in the list
    // below, so its validity is checked here.
    if (!m_pProactorThread || !m_pProactorThread->IsValid()) return -1;
    if (!m_pProcessThread) m_pProcessThread.reset(new (std::nothrow) CSGProcessThread());
    if (!m_pProcessThread) return -1;

    // Each step pairs a call with the text for its failure. The lambdas capture by reference,
    // which is fine as long as they run before this call returns.
    if (RunSteps({
            {[&] {
                 return m_pTaskManager->init(m_stCfg, m_nEventPoolID, m_pProcessThread.get(),
                                             m_pProactorThread.get(), m_pConnectionManager.get(),
                                             m_pParsingManager.get());
             },
             "(SP)TaskManager initialize failed"},
            {[&] { return m_pParsingManager->init(m_stCfg); }, "(PM)ParsingManager initialize failed"},
            {[&] { return m_pScheduleThread->init(m_pProcessThread.get(), m_nEventPoolID); },
             "(SP)Schedule Thread initialize failed"},
            {[&] { return m_pProcessThread->init(m_pTaskManager.get(), m_nEventPoolID); },
             "(SP)Process Thread initialize failed"},
        }) != 0)
        return -1;
    return EndInit();
}

// Receivers start before senders: the clock comes last, so its first tick finds a process thread
// that has already been started, and the proactor is up before the process thread begins handling
// events.
int CSifteryProvider::StartParts() {
    return RunSteps({
        {[&] { return m_pParsingManager->Start(); }, "(PM)ParsingManager start up failed"},
        {[&] { return m_pProactorThread->start(); }, "(SP)ProactorThread start up failed"},
        {[&] { return m_pProcessThread->start(); }, "(SP)ProcessThread start up failed"},
        {[&] { return m_pScheduleThread->start(); }, "(SP)ScheduleThread start up failed"},
    });
}

// Runs roughly against the start order. The parts are tested for null because a stop can follow an
// init that failed half way. Parsing is stopped in two halves, a signal at the beginning and the
// real stop at the end, after the threads that use it.
void CSifteryProvider::StopParts() {
    // The parsing worker may be waiting for the program to make room in the
    // pool: the program may stop reading from now on.
    if (m_pParsingManager) m_pParsingManager->BeginStop();
    // The notice is queued before the process thread is stopped, and GuiResponse can still hand it
    // out afterwards.
    NotifyGUIServiceProviderStop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)Notify GUI Service Provider will stoped!");
    // No tick follows the process thread's stop message.
    if (m_pScheduleThread) m_pScheduleThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ScheduleThread stop called");
    if (m_pProcessThread) m_pProcessThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ProcessThread stop called");
    // The process thread goes first because it is the one that handles socket completions and asks
    // for new socket work; once it has stopped, the proactor gets no more orders from tasks.
    if (m_pProactorThread) m_pProactorThread->stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ProactorThread stop called");
    if (m_pParsingManager) m_pParsingManager->Stop();
    KH_LOG(LOG_LEVEL_MSG, "(PM)ParsingManager stop called");
}

// Releases the parts from the users down to the used. Each pointer is reset, so a later init
// creates a fresh part, and each test allows for a part that was never made.
void CSifteryProvider::FiniParts() {
    if (m_pTaskManager) m_pTaskManager->fini();
    m_pTaskManager.reset();
    // The tasks have deleted their connections; the table goes while the
    // proactor still runs its sockets' closes.
    if (m_pConnectionManager) m_pConnectionManager->fini();
    m_pConnectionManager.reset();
    if (m_pParsingManager) m_pParsingManager->fini();
    m_pParsingManager.reset();
    if (m_pScheduleThread) m_pScheduleThread->fini();
    m_pScheduleThread.reset();
    // There is no fini call for this part: destroying it is its whole teardown here.
    m_pProactorThread.reset();
    // The process thread goes last because the clock and the task manager were given raw pointers
    // to it. After the reset GuiResponse passes on a null pointer and has no queue left to read.
    if (m_pProcessThread) m_pProcessThread->fini();
    m_pProcessThread.reset();
}

// The process thread is passed because it owns the output queue. No task is involved, hence the
// (0,0,0) in the text.
void CSifteryProvider::NotifyGUIServiceProviderStop() {
    NotifyServiceStop<stStdEvent_t>(
        m_pProcessThread.get(), ET_SERVICE_STOP,
        "(TM)CSGTaskManager::GuiEventResponse Task(0,0,0), EventCode Event_SG_ServiceProvider_Stop");
}

// A -1 means the block was not queued and still belongs to the caller, who must give it back to
// the pool. Both callers check the running state first, since the process thread is used here
// without a null test.
int CSifteryProvider::PutCommand(ACE_Message_Block* pmb) {
    // A program thread, possibly the user-interface thread: it never waits
    // on an engine queue.
    return m_pProcessThread->PutEventNoWait(pmb);
}

namespace {
// The shared request checks take their limits, result codes and texts from here. The values are
// matched by position, so their order must follow SRequestWords, and each text must keep the
// placeholders it has.
const kitholm::CServiceProviderBase::SRequestWords kRequestWords = {
    CSGTaskManager::MAX_TASK_NUM,
    SG_NOT_RUNNING,
    SG_FAIL,
    SG_TASK_STATE,
    GUIFETCH_OUTPUTQUEUE_FAIL,
    ET_HEARTBEAT,
    "(SP)GUI event handle process failed because Service is not running! Status = %d, "
    "Task(%d,%d,%d)",
    "(SP)Defence code check, GUITaskID is 0 for Task(%d,%d) when GuiEventHandle EventType(%d)",
    "(SP)Gui response return with GUIFETCH_OUTPUTQUEUE_FAIL for dequeue fail.",
};

// The line of the first text a new task cannot go without, or null.
const char* EmptyRequiredText(const stTaskInfo_t& stInfo) {
    // The global name is tested first, so a record that lacks both names is reported for that one
    // alone. A text returned here is a format for three numbers, the task's id, sequence and
    // program number, and a new one must keep to that. Only the first character is looked at, so a
    // name made of a single blank passes.
    const stTaskBasicProfile_t& stBasic = stInfo.stTaskBasicProfile;
    if (stBasic.sParserGlobalName[0] == '\0')
        return "(SP)Defence code check, ServiceProvider find ParserGlobalName is empty for create "
               "task.TaskID(%d,%d,%d)";
    if (stBasic.sParserFileName[0] == '\0')
        return "(SP)Defence code check, ServiceProvider find Parser full file name is empty for "
               "create task.TaskID(%d,%d,%d)";
    return nullptr;
}
}  // namespace

// The common way in for task commands: check the numbers, check the record if there is one to
// check, then queue. Any refusal is returned as it is and nothing is queued. After a 0 the result
// arrives as an event through GuiResponse.
int CSifteryProvider::GuiEventHandle(uint32_t uiEventCode, int32_t nTaskID, uint32_t uiTaskSeq,
                                     uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                     const stTaskInfo_t* pTaskInfo) {
    const STaskRequest stReq{uiEventCode, nTaskID, uiTaskSeq, uiGUITaskID};
    if (int nRefused = CheckTaskRequest(kRequestWords, stReq)) return nRefused;
    // Just the two create commands need a task record, so for the others pTaskInfo may be null, as
    // GuiDeleteTask passes it.
    if (uiEventCode == ET_CREATE_TASK_REQ || uiEventCode == ET_CREATE_AND_START_REQ) {
        if (int nRefused = CheckCreateRecord(kRequestWords, stReq, pTaskInfo, &EmptyRequiredText))
            return nRefused;
    }
    // The shared code fills the event's common fields; the callback adds the one that is Siftery's
    // own. A null access code, as sent by GuiNewTask and GuiDeleteTask, leaves that field as the
    // event came.
    return QueueTaskRequest<stStdEvent_t>(
        m_pProcessThread.get(), kRequestWords, stReq, pTaskInfo, [&](stStdEvent_t* pEvent) {
            if (pAccessCode != nullptr)
                std::memcpy(pEvent->AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
        });
}

// The checks both manual node commands make before queuing; 0 when they pass.
int CSifteryProvider::CheckManualCommand(const char* szVerb, const char* szHandler,
                                         int32_t nTaskID, uint32_t uiTaskSeq,
                                         uint32_t uiGUITaskID) const {
    // Tested before anything else because the callers go on to use the process thread without a
    // null check. The caller gets its own code for this, so it can tell a stopped service from a
    // bad argument.
    if (m_nStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI manual %s child event handle process failed because Service is not "
               "running! Status = %d, Task(%d,%d,%d)",
               szVerb, m_nStatus.load(), nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_NOT_RUNNING;
    }
    if (nTaskID < 0 || nTaskID > CSGTaskManager::MAX_TASK_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider receive wrong Task(%d,%d,%d) when %s",
               nTaskID, uiTaskSeq, uiGUITaskID, szHandler);
        return SG_FAIL;
    }
    // A program task number of 0 counts as not set. Without it the program could not match the
    // later answer to its task.
    if (uiGUITaskID == 0) {
        KH_LOG(LOG_LEVEL_ERR, "(SP)Defence code check, GUITaskID is 0 for Task(%d,%d) when %s ",
               nTaskID, uiTaskSeq, szHandler);
        return SG_FAIL;
    }
    return 0;
}

// Copies both texts into a record that travels with the event, because the process thread reads
// them after this call has returned and the caller's buffers may be gone by then. Until the event
// is queued everything belongs to this method; from then on the record and its texts belong to the
// event.
int CSifteryProvider::GuiMaunalCreateChildEventHandle(int32_t nTaskID, uint32_t uiTaskSeq,
                                                      uint32_t uiGUITaskID,
                                                      const uint8_t* pAccessCode,
                                                      const char* pszChildNodeCfgID,
                                                      const char* pInputVar,
                                                      uint32_t uiInputVarLength) {
    if (int nCheck = CheckManualCommand("create", "GuiMaunalCreateChildEventHandle", nTaskID,
                                        uiTaskSeq, uiGUITaskID))
        return nCheck;
    // The smart pointer covers the record on each early return. The two texts are plain arrays and
    // have to be deleted by hand on those paths.
    std::unique_ptr<stManualCreateChildParam_t> pParam(new (std::nothrow)
                                                           stManualCreateChildParam_t{});
    // The input need not be terminated: the length limits the search. Five bytes "hello" give 5
    // and a copy of 6 bytes, while "ab" followed by a zero and more bytes gives 2 and a copy of 3.
    // Null counts as empty.
    size_t uiVarLen = pInputVar ? strnlen(pInputVar, uiInputVarLength) : 0;
    // The text is allocated only if the record was, so the single test below catches a failure of
    // either.
    char* pszVar = pParam ? new (std::nothrow) char[uiVarLen + 1] : nullptr;
    if (pszVar == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI manual create child event handle failed for system memory is full for new "
               "pManualCreateChildParams->pszInputVar!Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    if (uiVarLen > 0) std::memcpy(pszVar, pInputVar, uiVarLen);
    pszVar[uiVarLen] = '\0';
    pParam->pszInputVar = pszVar;
    // Unlike the input text, this one has no length and must be terminated. Null turns into an
    // empty text, so the process thread finds two valid strings, which its log line prints without
    // testing.
    size_t uiCfgLen = pszChildNodeCfgID ? std::strlen(pszChildNodeCfgID) : 0;
    char* pszCfg = new (std::nothrow) char[uiCfgLen + 1];
    if (pszCfg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI manual create child event handle failed for system memory is full for new "
               "pManualCreateChildParams->pszChildNodeCfgID!Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        delete[] pszVar;
        return SG_FAIL;
    }
    if (uiCfgLen > 0) std::memcpy(pszCfg, pszChildNodeCfgID, uiCfgLen);
    pszCfg[uiCfgLen] = '\0';
    pParam->pszChildNodeCfgID = pszCfg;

    ACE_Message_Block* pmb = nullptr;
    // The pool's results differ only in what is logged. Each failure frees the texts and returns
    // SG_FAIL, with no event queued.
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        if (nTake == kitholm::POOL_BLOCK_FULL) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual create child event handle failed for memory Event Pool is "
                   "full!Task(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        } else if (nTake == kitholm::POOL_BLOCK_OVERRIDE) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual create child event handle failed for memory Event Pool is "
                   "override!Task(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        } else {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual create child event handle failed for memory Event Pool is "
                   "override!Tasl(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        }
        delete[] pszVar;
        delete[] pszCfg;
        return SG_FAIL;
    }
    stStdEvent_t* pEvent = EventOf(pmb);
    pEvent->uiEventCode = ET_MANUAL_CREATE_CHILD_REQ;
    // These are the fields that HandleEvent reads back: task (7,3,900) travels as uiID 7, uiSeq 3
    // and uiParam 900.
    pEvent->uiID = static_cast<uint32_t>(nTaskID);
    pEvent->uiSeq = uiTaskSeq;
    pEvent->uiParam = uiGUITaskID;
    if (pAccessCode != nullptr) std::memcpy(pEvent->AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    // Lent with get, not release, so that the record is still freed here if the queue refuses the
    // event.
    pEvent->pData = pParam.get();
    pEvent->uiDataLen = uiInputVarLength;
    // Once this succeeds the process thread may already be working on the event or have freed it,
    // so pEvent and the texts must not be touched any more.
    if (PutCommand(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI manual create child event handle failed for event add into EventQueue in "
               "ProcessThread failed!Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        // The block returns to the pool, while its payload is still this method's to free: the
        // texts by hand, the record through pParam on return.
        GiveEvent(pmb, m_nEventPoolID);
        delete[] pszVar;
        delete[] pszCfg;
        return SG_FAIL;
    }
    // Gives up ownership without freeing. Leaving this out would destroy the record a second time,
    // under the process thread's hands.
    pParam.release();  // travels with the event
    return 0;
}

// The simpler sibling of the create command: it has no payload, so a failure leaves just the block
// to give back. uiEventCode is queued as given and decides the case HandleEvent takes, so it
// should be one of the two manual destroy requests.
int CSifteryProvider::GuiMaunalDestroyNodeEventHandle(int32_t nTaskID, uint32_t uiTaskSeq,
                                                      uint32_t uiGUITaskID,
                                                      const uint8_t* pAccessCode,
                                                      uint32_t uiEventCode) {
    if (int nCheck = CheckManualCommand("destroy", "GuiMaunalDestroyNodeEventHandle", nTaskID,
                                        uiTaskSeq, uiGUITaskID))
        return nCheck;
    ACE_Message_Block* pmb = nullptr;
    int nTake = TakeEvent(m_nEventPoolID, &pmb);
    if (nTake != kitholm::POOL_BLOCK_TAKEN) {
        if (nTake == kitholm::POOL_BLOCK_FULL) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual destroy node event handle failed for memory Event Pool is "
                   "full!Task(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        } else if (nTake == kitholm::POOL_BLOCK_OVERRIDE) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual destroy node event handle failed for memory Event Pool is "
                   "override!Task(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        } else {
            KH_LOG(LOG_LEVEL_ERR,
                   "(SP)GUI manual destroy node event handle failed for memory Event Pool is "
                   "override!Tasl(%d,%d,%d)",
                   nTaskID, uiTaskSeq, uiGUITaskID);
        }
        return SG_FAIL;
    }
    stStdEvent_t* pEvent = EventOf(pmb);
    pEvent->uiEventCode = uiEventCode;
    pEvent->uiID = static_cast<uint32_t>(nTaskID);
    pEvent->uiSeq = uiTaskSeq;
    pEvent->uiParam = uiGUITaskID;
    // Copied now because the caller's buffer is theirs again as soon as this call returns.
    if (pAccessCode != nullptr) std::memcpy(pEvent->AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    if (PutCommand(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI manual destroy node event handle failed for event add into EventQueue in "
               "ProcessThread failed!Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        GiveEvent(pmb, m_nEventPoolID);
        return SG_FAIL;
    }
    return 0;
}

// Reads the record's numbers for the log and for the request. A null record is logged as task
// (0,0,0) with status 0 and still passed on, so that the checks in GuiEventHandle decide the
// result.
int CSifteryProvider::GuiNewTask(const stTaskInfo_t* pTaskInfo, bool bAndStart) {
    int32_t nID = 0;
    uint32_t uiSeq = 0, uiGUI = 0;
    int32_t nSearchStatus = 0;
    if (pTaskInfo != nullptr) {
        nID = pTaskInfo->stTaskBasicProfile.nTaskID;
        uiSeq = pTaskInfo->stTaskBasicProfile.uiTaskSeq;
        uiGUI = pTaskInfo->stTaskBasicProfile.uiGUITaskID;
        nSearchStatus = pTaskInfo->stTaskBasicProfile.SearchTaskStatus;
    }
    if (bAndStart) {
        KH_LOG(LOG_LEVEL_MSG,
               "(SP)Gui New and start Task Come, Task(%d,%u,%u), SearchTaskStatus(0-init):%d", nID,
               uiSeq, uiGUI, nSearchStatus);
    } else {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui New Task Come, Task(%d,%u,%u), SearchTaskStatus(0-init):%d",
               nID, uiSeq, uiGUI, nSearchStatus);
    }
    // The index the caller gave is ignored (the engine writes its own); only
    // the program task number is checked.
    return GuiEventHandle(bAndStart ? ET_CREATE_AND_START_REQ : ET_CREATE_TASK_REQ, 0, uiSeq, uiGUI,
                          nullptr, pTaskInfo);
}

// DeleteType is just logged; what changes the command is bStopFirst, which selects the event code
// and the text for a missing task.
int CSifteryProvider::GuiDeleteTask(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                    int32_t DeleteType, bool bStopFirst) {
    if (bStopFirst) {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Stop and Delete Task Come, Task(%d,%d,%d), DeleteType: %d",
               nTaskID, uiTaskSeq, uiGUITaskID, DeleteType);
    } else {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Delete Task Come, Task(%d,%d,%d), DeleteType: %d", nTaskID,
               uiTaskSeq, uiGUITaskID, DeleteType);
    }
    const STaskRequest stReq{bStopFirst ? ET_STOP_AND_DELETE_REQ : ET_DELETE_TASK_REQ, nTaskID,
                             uiTaskSeq, uiGUITaskID};
    // Looks the task up on the caller's thread, so an unknown task is refused at once and not by a
    // later event. This is an early answer, not a promise: the task may disappear before the
    // process thread gets to the command, whose own result then tells. The null test covers a
    // service without a task manager.
    int nRefused = CheckDeleteRequest(
        kRequestWords, stReq,
        [&] { return m_pTaskManager != nullptr && m_pTaskManager->FindTask(nTaskID, uiTaskSeq); },
        bStopFirst ? "(SP)Task (%d,%d,%d) which want to be stop and delete is not exist now"
                   : "(SP)Task (%d,%d,%d) which want to be delete is not exist now");
    if (nRefused != 0) return nRefused;
    return GuiEventHandle(stReq.uiEventCode, nTaskID, uiTaskSeq, uiGUITaskID, nullptr, nullptr);
}

// Makes the same checks as the manual commands, with its own texts, but sends a page request
// through the task manager and not a command through PutCommand.
int CSifteryProvider::GuiURLCheckHealth(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        const uint8_t* pAccessCode, const char* pszURL,
                                        uint32_t uiUserValue) {
    if (m_nStatus != STATUS_RUNNING) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GuiURLCheckHealth process failed because Service is not running! Status = "
               "%d, Task(%d,%d,%d)",
               m_nStatus.load(), nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_NOT_RUNNING;
    }
    if (nTaskID < 0 || nTaskID > CSGTaskManager::MAX_TASK_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider receive wrong Task(%d,%d,%d) when "
               "GuiURLCheckHealth",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    if (uiGUITaskID == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, GUITaskID is 0 for Task(%d,%d) when GuiURLCheckHealth",
               nTaskID, uiTaskSeq);
        return SG_FAIL;
    }
    // Both are read below, so either one missing is refused. This is the one refusal in the method
    // that writes no log line.
    if (pAccessCode == nullptr || pszURL == nullptr) return SG_FAIL;
    auto* pRequest = new (std::nothrow) stChechHealthParam_t();
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUIURLCheckHealth failed for system memory is full for new "
               "stChechHealthParam_t!Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    pRequest->SetURL(pszURL);
    std::memcpy(pRequest->AccessCode, pAccessCode, SG_ACCESS_CODE_LEN);
    pRequest->szHostName[0] = '\0';
    pRequest->szFailInfo[0] = '\0';
    pRequest->uiUserValue = uiUserValue;
    pRequest->uiReqFlag = 1;
    // After a successful send nothing here holds the request any longer, so it has to be released
    // wherever it is dropped.
    pRequest->bReleaseWhenDropped = true;
    // Zero hands the request over, and it must not be touched afterwards. With any other result it
    // is still owned here and is deleted.
    if (m_pTaskManager->SendGetPageToEngine(nTaskID, uiTaskSeq, uiGUITaskID, pRequest, true) != 0) {
        delete pRequest;
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUIURLCheckHealth failed for memory Event Pool is full!Task(%d,%d,%d)", nTaskID,
               uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    return 0;
}

namespace {
// Returns true when the read must be refused. The status arrives as a plain int, read once by the
// caller, so the value tested and the value logged are the same even if the service changes state
// in between.
bool RefuseProfileRead(int nStatus, const char* szWhat, int32_t nTaskID, uint32_t uiTaskSeq,
                       uint32_t uiGUITaskID) {
    if (nStatus == CSifteryProvider::STATUS_RUNNING) return false;
    KH_LOG(LOG_LEVEL_ERR,
           "(SP)GUI get task(%d,%d,%d) %s process failed because Service is not running! Status = "
           "%d",
           nTaskID, uiTaskSeq, uiGUITaskID, szWhat, nStatus);
    return true;
}
}  // namespace

// Answered on the caller's thread straight from the task manager, without an event: pDest is meant
// to be filled by the time this returns. It may therefore run while the process thread is changing
// tasks.
int CSifteryProvider::GuiGetTaskBasicProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stTaskBasicProfile_t* pDest) {
    if (RefuseProfileRead(m_nStatus, "basic profile", nTaskID, uiTaskSeq, uiGUITaskID))
        return SG_NOT_RUNNING;
    if (!m_pTaskManager) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, TaskManager pointer is null when GuiGetTaskBasicProfile. "
               "Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    return m_pTaskManager->GetTaskBasicProfile(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

// The two early refusals have different codes, SG_NOT_RUNNING for the state and SG_FAIL for a
// missing task manager. Any other result is the task manager's own.
int CSifteryProvider::GuiGetDirectSubtaskProfile(int32_t nTaskID, uint32_t uiTaskSeq,
                                                 uint32_t uiGUITaskID,
                                                 stDirectSubtaskProfile_t* pDest) {
    if (RefuseProfileRead(m_nStatus, "Direct subtask profile", nTaskID, uiTaskSeq, uiGUITaskID))
        return SG_NOT_RUNNING;
    if (!m_pTaskManager) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, TaskManager pointer is null when GuiGetTaskDirectProfile. "
               "Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    return m_pTaskManager->GetDirectSubtaskProfile(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

// Both early returns leave pDest untouched, so the caller must look at the result before reading
// it.
int CSifteryProvider::GuiGetTaskProgressInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                             uint32_t uiGUITaskID, stTaskProgressInfo_t* pDest) {
    if (RefuseProfileRead(m_nStatus, "progress info", nTaskID, uiTaskSeq, uiGUITaskID))
        return SG_NOT_RUNNING;
    if (!m_pTaskManager) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, TaskManager pointer is null when "
               "GuiGetTaskProgressInfo.Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    return m_pTaskManager->GetTaskProgressInfo(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

// Goes the same way as the other profile reads: state first, then the pointer, then the task
// manager's answer unchanged.
int CSifteryProvider::GuiGetTaskProxyInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID, stProxyProfile_t* pDest) {
    if (RefuseProfileRead(m_nStatus, "proxy info", nTaskID, uiTaskSeq, uiGUITaskID))
        return SG_NOT_RUNNING;
    if (!m_pTaskManager) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, TaskManager pointer is null when "
               "GuiGetTaskProxyInfo.Task(%d,%d,%d)",
               nTaskID, uiTaskSeq, uiGUITaskID);
        return SG_FAIL;
    }
    return m_pTaskManager->GetTaskProxyInfo(nTaskID, uiTaskSeq, uiGUITaskID, pDest);
}

// Finds the task for calls that work on it directly. The shared pointer keeps the task alive while
// the caller uses it, even if the process thread deletes it meanwhile. The result is written only
// when null is returned, so callers start theirs at 0. The service state is not looked at: a task
// that can still be found can still be read.
std::shared_ptr<CSGTask> CSifteryProvider::FindTaskFor(const char* szName, const char* szMissing,
                                                       int32_t nTaskID, uint32_t uiTaskSeq,
                                                       uint32_t uiGUITaskID, int nMissingResult,
                                                       int* pnResult) {
    // A wrong number gives SG_FAIL whatever nMissingResult says. With the lock's arguments, id -1
    // yields SG_FAIL, while a valid id with no task yields SG_TASK_STATE.
    if (nTaskID < 0 || nTaskID > CSGTaskManager::MAX_TASK_NUM) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider receive wrong Task(%d,%d, %d) when %s",
               nTaskID, uiTaskSeq, uiGUITaskID, szName);
        *pnResult = SG_FAIL;
        return nullptr;
    }
    std::shared_ptr<CSGTask> pTask;
    if (m_pTaskManager) pTask = m_pTaskManager->FindTask(nTaskID, uiTaskSeq);
    if (!pTask) {
        // The caller's text is the format itself, so it must take exactly the three task numbers.
        KH_LOG(LOG_LEVEL_MSG, szMissing, nTaskID, uiTaskSeq, uiGUITaskID);
        *pnResult = nMissingResult;
    }
    return pTask;
}

// Locks or unlocks on the caller's thread. A lock that returned 0 for a task with a site is held
// until the program calls again with bLock false for the same task.
int CSifteryProvider::GuiTaskLockSiteInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                          uint32_t uiGUITaskID, bool bLock) {
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask;
    if (bLock) {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Lock Site Info Task(%d,%d,%d)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        pTask = FindTaskFor("GuiTaskLockSiteInfo",
                            "(SP)Task (%d,%d,%d) which want to be lock site info is not exist now",
                            nTaskID, uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    } else {
        KH_LOG(LOG_LEVEL_MSG, "(SP)Gui UnLock Site Info Task(%d,%d,%d)", nTaskID, uiTaskSeq,
               uiGUITaskID);
        pTask = FindTaskFor("GuiTaskUnLockSiteInfo",
                            "(SP)Task (%d,%d,%d) which want to be unlock site info is not exist now",
                            nTaskID, uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    }
    if (!pTask) return nResult;
    // A health-check task has no site: nothing to lock.
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    if (pConnector == nullptr) return 0;
    if (!bLock) {
        pConnector->UnLockSiteInfo();
        return 0;
    }
    // Lock first, then look: if the open test came first, a delete could close the site between
    // the test and the lock, and the caller would hold a lock on a closed site.
    pConnector->LockSiteInfo();
    // The lock came after the task's delete closed the site: the task is as
    // good as gone, and an unlock would no longer find it.
    if (!pConnector->IsOpen()) {
        // Undone before the error goes back, because a caller told of a failure will not unlock.
        pConnector->UnLockSiteInfo();
        KH_LOG(LOG_LEVEL_MSG,
               "(SP)Task (%d,%d,%d) which want to be lock site info is not exist now", nTaskID,
               uiTaskSeq, uiGUITaskID);
        return SG_TASK_STATE;
    }
    return 0;
}

// Answers 1 for yes and 0 for everything else. A wrong number, a missing task, a null access code
// and a task without a connector all read as no; the result from FindTaskFor is deliberately not
// returned, as an error code could be taken for a yes.
int CSifteryProvider::GuiTaskIsRootNode(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                        const uint8_t* pAccessCode) {
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Judge root node (%d,%d,%d)", nTaskID, uiTaskSeq, uiGUITaskID);
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask =
        FindTaskFor("GuiTaskIsRootNode", "(SP)Task (%d,%d,%d) is not exist now", nTaskID,
                    uiTaskSeq, uiGUITaskID, 0, &nResult);
    if (!pTask || pAccessCode == nullptr) return 0;
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    return pConnector != nullptr && pConnector->IsRootNode(pAccessCode) ? 1 : 0;
}

// Reads one node by its access code on the caller's thread. A task without a connector has no
// nodes, which is a failure here, whereas the site lock treats the same case as success.
int CSifteryProvider::GuiTaskGetNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                         const uint8_t* pAccessCode, stNodeRuntimeInfo_t* pOut) {
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask = FindTaskFor(
        "GuiTaskGetNodeInfo", "(SP)Task (%d,%d,%d) which want to get runtime node info is not exist now",
        nTaskID, uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    if (!pTask) return nResult;
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    if (pConnector == nullptr) return SG_FAIL;
    return pConnector->GetNodeRuntimeInfoByAccessCode(pAccessCode, pOut);
}

// Works like the read of a single node, but the access code names the parent and uiIndex the
// child. The index is passed on as given, so its range is the connector's matter.
int CSifteryProvider::GuiTaskGetChildNodeInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                              uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                              uint32_t uiIndex, stNodeRuntimeInfo_t* pOut) {
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Get Runtime Node Info Task(%d,%d,%d)", nTaskID, uiTaskSeq,
           uiGUITaskID);
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask = FindTaskFor(
        "GuiTaskGetChildNodeInfo",
        "(SP)Task (%d,%d,%d) which want to get runtime node info is not exist now", nTaskID,
        uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    if (!pTask) return nResult;
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    if (pConnector == nullptr) return SG_FAIL;
    return pConnector->GetChildNodeRuntimeInfoByAccessCode(pAccessCode, uiIndex, pOut);
}

int CSifteryProvider::GuiTaskGetNodeInfoVarByName(int32_t nTaskID, uint32_t uiTaskSeq,
                                                  uint32_t uiGUITaskID, const uint8_t* pAccessCode,
                                                  const char* pszVarName, char* pBuffer,
                                                  uint32_t uiBufferLength,
                                                  uint32_t* puiOutLength) {
    // A null name is replaced for the log line alone, since a null must not be printed with %s;
    // the connector still receives the name as the caller gave it.
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Get Runtime Node Info var by name %s Task(%d,%d,%d)",
           pszVarName ? pszVarName : "", nTaskID, uiTaskSeq, uiGUITaskID);
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask = FindTaskFor(
        "GuiTaskGetNodeInfoVarByName",
        "(SP)Task (%d,%d,%d) which want to get runtime node info is not exist now", nTaskID,
        uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    if (!pTask) return nResult;
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    if (pConnector == nullptr) return SG_FAIL;
    return pConnector->GetNodeRuntimeInfoVarByName(pAccessCode, pszVarName, pBuffer,
                                                   uiBufferLength, puiOutLength);
}

// Acts on the connector directly and not through the queue, so the result is known when the call
// returns.
int CSifteryProvider::GuiTaskSetDynamicNodeCfgInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                                                   uint32_t uiGUITaskID,
                                                   const stDynamicNodeConfigInfo_t* pCfgInfo) {
    KH_LOG(LOG_LEVEL_MSG, "(SP)Gui Set dynamic node cfg info for Task(%d,%d,%d)", nTaskID,
           uiTaskSeq, uiGUITaskID);
    int nResult = 0;
    std::shared_ptr<CSGTask> pTask =
        FindTaskFor("GuiTaskSetDynamicNodeCfgInfo",
                    "(SP)Task (%d,%d,%d) which want to dynamic set node config info", nTaskID,
                    uiTaskSeq, uiGUITaskID, SG_TASK_STATE, &nResult);
    if (!pTask) return nResult;
    CParsingConnector* pConnector = pTask->GetParsingConnector();
    // Without a connector there is nothing to configure, and that counts as success; the node
    // reads return SG_FAIL in this case.
    if (pConnector == nullptr) return 0;
    return pConnector->SetDynamicNodeConfigInfo(pCfgInfo);
}

// Takes an event from the output queue and has the callback turn it into the program's record. The
// record holds its own copies, so it stays valid after the event and its payload are gone.
void CSifteryProvider::GuiResponse(stEventOutput_t* pOut, int32_t nWait) {
    // A stopped service still hands out what it queued, 113 among it, so an
    // event thread that was busy at the stop still sees its end.
    RespondToProgram<stStdEvent_t>(m_pProcessThread.get(), kRequestWords, pOut, nWait,
                                   [](stStdEvent_t* pEvent, stEventOutput_t* pRecord) {
                                       pRecord->EventType = pEvent->uiEventCode;
                                       // The length is the mark of the payload's kind: only a
                                       // payload of exactly this size is copied as node
                                       // information. For other events the callback leaves
                                       // stNodeEventInfo alone.
                                       if (pEvent->pData != nullptr &&
                                           pEvent->uiDataLen == sizeof(stNodeEventInfo_t))
                                           std::memcpy(&pRecord->stNodeEventInfo, pEvent->pData,
                                                       sizeof(stNodeEventInfo_t));
                                       // Has to come after the copy above, which reads the
                                       // payload. It frees what the event carries, not the event
                                       // itself, so nResult can still be read on the next line.
                                       FreeEventPayload(pEvent);
                                       pRecord->nReturnCode = pEvent->nResult;
                                   });
}

}  // namespace siftery
