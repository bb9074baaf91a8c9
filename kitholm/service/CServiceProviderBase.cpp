/*
 * Moves an engine's service between uninitialised, stopped and running, and carries task requests
 * in and output events out. The life-cycle calls log the framing lines and change the shared
 * atomic state, while the engine's virtual parts do the work in between. A request passes the
 * checks, takes a block from the event pool and goes onto the loop's queue. A response is a block
 * from the output queue, which goes back to the same pool once it is read. The pool therefore has
 * to outlast the components that still hold its blocks.
 */
#include "service/CServiceProviderBase.h"

#include <cerrno>

#include "log/CLogger.h"
#include "memory/CMemoryManager.h"
#include "service/CProcessThreadBase.h"

namespace kitholm {

// A second init without fini() in between is refused here, and the state is left as it was.
bool CServiceProviderBase::BeginInit() {
    if (m_nStatus == STATUS_UNINIT) return true;
    KH_LOG(LOG_LEVEL_ERR, "(SP)ServiceProvider is not initialize from Uninit, Status = %d",
           m_nStatus.load());
    return false;
}

// An existing pool is kept without a look at uiCount or uiRecordSize, so an init repeated after a
// failed one goes on with the first sizes until fini() releases the pool.
int CServiceProviderBase::CreateEventPool(uint32_t uiCount, size_t uiRecordSize) {
    if (m_nEventPoolID != -1) return 0;  // the pool of an earlier init not yet released
    // The event record holds pointers: its block is sized for this machine.
    int nID = CMemoryManager::Instance()->CreatePool("Standard Event Pool", uiCount, uiRecordSize,
                                                     nullptr, true, true);
    // Only a positive ID counts as a pool. On failure the member stays -1, so a later call tries
    // again.
    if (nID <= 0) {
        KH_LOG(LOG_LEVEL_ERR, "(SP)Create event memory pool failed because memory pool is full");
        return -1;
    }
    m_nEventPoolID = nID;
    KH_LOG(LOG_LEVEL_MSG, "(SP)Create event memory pool success");
    return 0;
}

// Any nonzero result ends the run, and steps already done are not undone: if the second of three
// fails, the first stays done and the third is never called.
int CServiceProviderBase::RunSteps(std::initializer_list<SStep> steps) {
    for (const SStep& step : steps) {
        if (step.fnRun() != 0) {
            // The line is passed as an argument, so a percent sign in it is not read as a format.
            KH_LOG(LOG_LEVEL_ERR, "%s", step.szLine);
            return -1;
        }
    }
    return 0;
}

// start() accepts no state but STATUS_STOPPED, so an init that skips this call cannot be started.
int CServiceProviderBase::EndInit() {
    m_nStatus = STATUS_STOPPED;
    KH_LOG(LOG_LEVEL_STA, "(SP)ServiceProvider initialize Successfully");
    return 0;
}

int CServiceProviderBase::start() {
    KH_LOG(LOG_LEVEL_MSG, "(SP)ServiceProvider is now running..");
    // A service that is already running is turned away before any part is touched.
    if (m_nStatus != STATUS_STOPPED) {
        KH_LOG(LOG_LEVEL_ERR, "(SP)ServiceProvider is not start from stopped status, Status = %d",
               m_nStatus.load());
        return -1;
    }
    if (StartParts() != 0) return -1;
    // Set only once StartParts() has succeeded, yet before OnStarted(), so that the hook already
    // finds a running service.
    m_nStatus = STATUS_RUNNING;
    OnStarted();
    KH_LOG(LOG_LEVEL_STA, "(SP)ServiceProvider start up successfully");
    return 0;
}

void CServiceProviderBase::stop() {
    KH_LOG(LOG_LEVEL_MSG, "(SP)ServiceProvider is now stopping..");
    // Runs in every state, because a failed start can leave parts to stop. The state of a running
    // service changes only afterwards, so StopParts() must not wait for a caller blocked in
    // TakeResponse(): without an event, that caller is let go only by the change.
    StopParts();
    KH_LOG(LOG_LEVEL_STA, "(SP)ServiceProvider stop successfully");
    // A service that never ran stays where it is: a failed start must leave
    // an uninitialised service startable again.
    if (m_nStatus == STATUS_RUNNING) m_nStatus = STATUS_STOPPED;
}

void CServiceProviderBase::fini() {
    if (m_nStatus == STATUS_RUNNING) stop();
    KH_LOG(LOG_LEVEL_MSG, "(SP)ServiceProvider is now clean up..");
    FiniParts();
    // A failed init may have made no pool.
    if (m_nEventPoolID > 0) CMemoryManager::Instance()->ReleasePool(m_nEventPoolID);
    // With the old ID left in place, the next CreateEventPool() would return 0 without making a
    // pool, and blocks would be asked of a released one.
    m_nEventPoolID = -1;
    KH_LOG(LOG_LEVEL_STA, "(SP)ServiceProvider finalize successfully");
    // Set last, so that BeginInit() refuses a new init until the clean-up is complete.
    m_nStatus = STATUS_UNINIT;
}

bool CServiceProviderBase::TakeStopBlock(CProcessThreadBase* pLoop, size_t uiRecordSize,
                                         ACE_Message_Block** ppmb) {
    // Without an output queue the event could not be delivered, so no block is taken and nothing
    // is logged.
    if (pLoop->GetOutputQueue() == nullptr) return false;
    int nTake = kitholm::TakePoolBlock(m_nEventPoolID, uiRecordSize, ppmb);
    if (nTake == POOL_BLOCK_TAKEN) return true;
    if (nTake == POOL_BLOCK_FULL) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is full in <NotifyGUIServiceProviderStop>");
    } else if (nTake == POOL_BLOCK_OVERRIDE) {
        KH_LOG(LOG_LEVEL_ERR, "(TM)Memory Event Pool is override in <NotifyGUIServiceProviderStop>");
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Memory Event Pool is override for pmb->base() in "
               "<NotifyGUIServiceProviderStop>");
    }
    return false;
}

void CServiceProviderBase::LogStopLine(const char* szLine) {
    KH_LOG(LOG_LEVEL_MSG, "%s", szLine);
}

// Takes over the block: the output queue has it on success, and on a refusal it returns to the
// pool here. The caller must not touch pmb afterwards.
void CServiceProviderBase::PostStopEvent(CProcessThreadBase* pLoop, ACE_Message_Block* pmb) {
    // From here the process thread no longer waits for room on the output queue.
    pLoop->SetStopping();
    if (pLoop->PutOutputEventForced(pmb) == -1) {
        KH_LOG(LOG_LEVEL_ERR,
               "(TM)Event add into OutputQueue failed in <NotifyGUIServiceProviderStop>");
        kitholm::GivePoolBlock(pmb, m_nEventPoolID);
    }
}

int CServiceProviderBase::TakeResponse(CProcessThreadBase* pLoop, int32_t nWait,
                                       ACE_Message_Block** ppmb) {
    *ppmb = nullptr;
    int nRet = -1;
    if (m_nStatus != STATUS_RUNNING) {
        // Events made before the stop ended stay fetchable until clean-up: a
        // program that fetches them after the stop returned must not lose them.
        if (m_nStatus == STATUS_STOPPED && pLoop != nullptr)
            nRet = pLoop->GetOutputEvent(ppmb, 0);
        // An empty queue is answered as not running rather than as no response, so a program that
        // keeps fetching learns that the service has ended.
        if (nRet == -1 || *ppmb == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "(SP)Service Provider is not running for get GUI response");
            return RESPONSE_NOT_RUNNING;
        }
        return RESPONSE_TAKEN;
    }
    if (nWait == 0) {
        nRet = pLoop->GetOutputEvent(ppmb, 0);
    } else {
        // The value of nWait is not used as a length: 1 and 5000 both wait in slices of 200.
        // EWOULDBLOCK marks a slice that ran out; another error ends the wait.
        do {
            nRet = pLoop->GetOutputEvent(ppmb, 200);
        } while (nRet == -1 && errno == EWOULDBLOCK && m_nStatus == STATUS_RUNNING);
        // The stop that let the wait go may have queued its event meanwhile.
        if (nRet == -1) nRet = pLoop->GetOutputEvent(ppmb, 0);
    }
    return nRet == -1 || *ppmb == nullptr ? RESPONSE_NONE : RESPONSE_TAKEN;
}

// The engine's nNotRunning must not be 0, since callers read 0 as leave to go on. Its format
// receives the status first, then the three task numbers.
int CServiceProviderBase::RefuseNotRunning(const SRequestWords& stWords,
                                           const STaskRequest& stReq) const {
    if (m_nStatus == STATUS_RUNNING) return 0;
    KH_LOG(LOG_LEVEL_ERR, stWords.szNotRunning, m_nStatus.load(), stReq.nTaskID, stReq.uiTaskSeq,
           stReq.uiGUITaskID);
    return stWords.nNotRunning;
}

int CServiceProviderBase::RefuseWrongTask(const SRequestWords& stWords,
                                          const STaskRequest& stReq, bool bDelete) {
    // Both ends are allowed: with nMaxTask 64, indexes 0 and 64 pass, while -1 and 65 get nFail.
    // bDelete changes only the log text.
    if (stReq.nTaskID >= 0 && stReq.nTaskID <= stWords.nMaxTask) return 0;
    if (bDelete) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider receive wrong Task(%d,%d, %d) when "
               "GuiEventHandle",
               stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)Defence code check, ServiceProvider receive wrong Task(%d,%d,%d) when "
               "GuiEventHandle",
               stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    }
    return stWords.nFail;
}

// The first failing check decides the answer: a stopped service given a wrong index answers
// nNotRunning, not nFail.
int CServiceProviderBase::CheckTaskRequest(const SRequestWords& stWords,
                                           const STaskRequest& stReq) const {
    if (int nRefused = RefuseNotRunning(stWords, stReq)) return nRefused;
    if (int nRefused = RefuseWrongTask(stWords, stReq, false)) return nRefused;
    if (stReq.uiGUITaskID == 0) {
        // The event code takes the place of the program's task number, which is known to be 0
        // here.
        KH_LOG(LOG_LEVEL_ERR, stWords.szGuiTaskZero, stReq.nTaskID, stReq.uiTaskSeq,
               stReq.uiEventCode);
        return stWords.nFail;
    }
    return 0;
}

int CServiceProviderBase::RefuseNoRecord(const SRequestWords& stWords, const STaskRequest& stReq) {
    KH_LOG(LOG_LEVEL_ERR,
           "(SP)Defence code check, ServiceProvider find taskInfo is Null. Task(%d,%d,%d)",
           stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    return stWords.nFail;
}

// szLine is itself the format, chosen by the engine's fnEmpty, and has to fit the three values
// passed.
int CServiceProviderBase::RefuseEmptyText(const SRequestWords& stWords, const STaskRequest& stReq,
                                          const char* szLine) {
    KH_LOG(LOG_LEVEL_ERR, szLine, stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    return stWords.nFail;
}

void CServiceProviderBase::LogTaskMissing(const STaskRequest& stReq, const char* szLine) {
    KH_LOG(LOG_LEVEL_MSG, szLine, stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
}

// QueueTaskRequest() calls this before it takes an event block, so there is nothing to give back.
void CServiceProviderBase::LogNoCopy(const STaskRequest& stReq) {
    KH_LOG(LOG_LEVEL_ERR,
           "(SP)GUI event handle failed for system memory is full for new "
           "stTaskInfo_t!Task(%d,%d,%d)",
           stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
}

// On false, QueueTaskRequest() deletes its copy of the record, which no event carries yet.
bool CServiceProviderBase::TakeRequestBlock(const STaskRequest& stReq, size_t uiRecordSize,
                                            ACE_Message_Block** ppmb) const {
    int nTake = kitholm::TakePoolBlock(m_nEventPoolID, uiRecordSize, ppmb);
    if (nTake == POOL_BLOCK_TAKEN) return true;
    if (nTake == POOL_BLOCK_FULL) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for memory Event Pool is full!Task(%d,%d,%d)",
               stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    } else if (nTake == POOL_BLOCK_OVERRIDE) {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for memory Event Pool is override!Task(%d,%d,%d)",
               stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "(SP)GUI event handle failed for memory Event Pool is override!Tasl(%d,%d,%d)",
               stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    }
    return false;
}

// On true the block and the record copy belong to the loop, which may already be reading them. On
// false both stay with the caller, which has to free them.
bool CServiceProviderBase::PutRequestBlock(CProcessThreadBase* pLoop, const STaskRequest& stReq,
                                           ACE_Message_Block* pmb) {
    // The caller is a program thread, possibly the user-interface thread: it
    // must never wait on an engine queue.
    if (pLoop->PutEventNoWait(pmb) != -1) return true;
    KH_LOG(LOG_LEVEL_ERR,
           "(SP)GUI event handle failed for event add into EventQueue in ProcessThread "
           "failed!Task(%d,%d,%d)",
           stReq.nTaskID, stReq.uiTaskSeq, stReq.uiGUITaskID);
    return false;
}

// A null return means that *pnAnswer was set; otherwise it is left alone and the caller owes the
// block to the pool.
ACE_Message_Block* CServiceProviderBase::TakeProgramEvent(CProcessThreadBase* pLoop,
                                                          const SRequestWords& stWords,
                                                          int32_t nWait, int32_t* pnAnswer) {
    ACE_Message_Block* pmb = nullptr;
    switch (TakeResponse(pLoop, nWait, &pmb)) {
        case RESPONSE_NOT_RUNNING:
            *pnAnswer = stWords.nNotRunning;
            return nullptr;
        case RESPONSE_NONE:
            if (stWords.szNoResponse != nullptr) KH_LOG(LOG_LEVEL_ERR, "%s", stWords.szNoResponse);
            *pnAnswer = stWords.nNoResponse;
            return nullptr;
        default:
            break;
    }
    // The caller reads the event straight from base(), so a block without a buffer goes back to
    // the pool and the program gets nFail.
    if (pmb->base() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(SP)GUI response failed for memory Event Pool is override");
        kitholm::GivePoolBlock(pmb, m_nEventPoolID);
        *pnAnswer = stWords.nFail;
        return nullptr;
    }
    return pmb;
}

// Takes plain values instead of the event, because RespondToProgram() has already given the block
// back. A quiet event skips only this line; its record is filled as usual.
void CServiceProviderBase::LogResponse(const SRequestWords& stWords, uint32_t uiEventCode,
                                       int32_t nTaskID, uint32_t uiTaskSeq, uint32_t uiGUITaskID,
                                       int32_t nReturnCode) {
    if (uiEventCode == stWords.uiQuietEvent) return;
    KH_LOG(LOG_LEVEL_STA, "(SP)Gui Command Response! Task(%d,%d,%d), return:%d, EventCode:%d",
           nTaskID, uiTaskSeq, uiGUITaskID, nReturnCode, uiEventCode);
}

}  // namespace kitholm
