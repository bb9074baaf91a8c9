#pragma once
// The engine-neutral life cycle of an engine's service provider: the states
// (uninitialised, stopped, running), the "Standard Event Pool", the order of
// init, start, stop and clean-up with their framing log lines, the
// service-stop event for the program, the program's task requests (their
// checks and the event queued for them) and the copy of the program's next
// output event into its record.
//
// How an engine plugs in: its init calls BeginInit, CreateEventPool, makes
// and wires its components (RunSteps runs their inits with their failure
// lines) and ends with EndInit; StartParts runs the components' starts,
// StopParts stops them (each call followed by its line), FiniParts frees
// them. The base logs the framing lines and sets the state.
//
// Threads: the life-cycle calls come from one program thread while no engine
// thread is inside a component; the state is read by any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <type_traits>

#include <ace/Message_Block.h>

#include "queue/EventQueue.h"

namespace kitholm {

class CProcessThreadBase;

class CServiceProviderBase {
public:
    enum { STATUS_UNINIT = -1, STATUS_STOPPED = 0, STATUS_RUNNING = 1 };

    // Only from STATUS_STOPPED: runs the engine's starts in order; 0, or -1
    // at the first that fails (threads already started run until stop).
    int start();
    // Any state; a running service ends STATUS_STOPPED.
    void stop();
    // Any state (a running service is stopped first): frees the components
    // and the event pool; ends STATUS_UNINIT.
    void fini();
    int GetStatus() const { return m_nStatus; }
    int GetEventPoolID() const { return m_nEventPoolID; }

    // Outcome of TakeResponse.
    enum { RESPONSE_TAKEN = 0, RESPONSE_NOT_RUNNING = 1, RESPONSE_NONE = 2 };

    // The program's request for one task, as an export hands it over.
    struct STaskRequest {
        uint32_t uiEventCode;
        int32_t nTaskID;
        uint32_t uiTaskSeq;
        uint32_t uiGUITaskID;
    };

    // An engine's answers and own lines on the request and response paths;
    // the lines both engines share are the base's.
    struct SRequestWords {
        int32_t nMaxTask;    // highest task index
        int nNotRunning;     // the service is not running
        int nFail;           // a request refused or not queued
        int nTaskState;      // the task to delete is not there
        int nNoResponse;     // no output event came
        uint32_t uiQuietEvent;      // an output event handed out without its line
        const char* szNotRunning;   // "%d" status, Task(%d,%d,%d)
        const char* szGuiTaskZero;  // Task(%d,%d), EventType(%d)
        const char* szNoResponse;   // logged when no output event came; null: none
    };

protected:
    // One step of a sequence: its call, and its line (an error line when the
    // call fails in init or start; a message line after the call in stop).
    struct SStep {
        std::function<int()> fnRun;
        const char* szLine;
    };

    CServiceProviderBase() = default;
    virtual ~CServiceProviderBase() = default;

    // Begins an init: false (logged) unless the service is uninitialised.
    bool BeginInit();
    // Makes the "Standard Event Pool" of uiCount records once. 0 or -1 (logged).
    int CreateEventPool(uint32_t uiCount, size_t uiRecordSize);
    // Runs steps in order: -1 after the line of the first that failed, else 0.
    static int RunSteps(std::initializer_list<SStep> steps);
    // Ends a successful init: STATUS_STOPPED and the init line. 0.
    int EndInit();

    // start: the components' starts, in order (RunSteps). 0 or -1.
    virtual int StartParts() = 0;
    // start: after the state became running.
    virtual void OnStarted() {}
    // stop: the engine's own stop sequence, between the framing lines.
    virtual void StopParts() = 0;
    // fini: frees the components (the event pool goes after).
    virtual void FiniParts() = 0;

    // Queues the service-stop event for the program ahead of nothing (the
    // output queue takes it past its bound) and tells the loop that it is
    // stopping; szLine is logged when it is made.
    template <class TEvent>
    void NotifyServiceStop(CProcessThreadBase* pLoop, uint32_t uiEventCode, const char* szLine);

    // The program's next output event: RESPONSE_TAKEN with *ppmb; or
    // RESPONSE_NOT_RUNNING (logged) when the service is neither running nor
    // stopped with an event still waiting; or RESPONSE_NONE when none came
    // in time. A stopped service still hands out what it queued before the
    // stop, the service-stop event among it. nWait != 0 waits in slices, so
    // that a caller still waiting when the service stops is let go.
    int TakeResponse(CProcessThreadBase* pLoop, int32_t nWait, ACE_Message_Block** ppmb);

    // The checks of every task request: running, the task index, a program
    // task number. 0, or the answer (logged).
    int CheckTaskRequest(const SRequestWords& stWords, const STaskRequest& stReq) const;
    // A service not running: the answer (logged); else 0.
    int RefuseNotRunning(const SRequestWords& stWords, const STaskRequest& stReq) const;
    // A creation's record: given, and no required text of it empty; fnEmpty
    // names the line of the first that is, or null. 0 or the refusal (logged).
    template <class TInfo>
    static int CheckCreateRecord(const SRequestWords& stWords, const STaskRequest& stReq,
                                 const TInfo* pInfo, const char* (*fnEmpty)(const TInfo&));
    // The look-up of a delete request: the task index, then fnFound (true
    // when the task is there), else szMissing and the task-state answer.
    // 0 when the request may go on.
    template <class FnFound>
    static int CheckDeleteRequest(const SRequestWords& stWords, const STaskRequest& stReq,
                                  FnFound fnFound, const char* szMissing);
    // Queues the request as an event of the engine's record, with a copy of
    // pInfo (when given) as its payload, without waiting for room; fnFill
    // sets the engine's own fields. 0, or the refusal (logged; nothing is
    // left behind).
    template <class TEvent, class TInfo, class FnFill>
    int QueueTaskRequest(CProcessThreadBase* pLoop, const SRequestWords& stWords,
                         const STaskRequest& stReq, const TInfo* pInfo, FnFill fnFill);
    // Fills the program's record from its next output event: the task's
    // identity here, the code, the answer and the payload (freed with the
    // event) by fnCopy(event, record); nReturnCode carries the base's answer
    // when no event is handed out.
    template <class TEvent, class TOut, class FnCopy>
    void RespondToProgram(CProcessThreadBase* pLoop, const SRequestWords& stWords, TOut* pOut,
                          int32_t nWait, FnCopy fnCopy);

    std::atomic<int> m_nStatus{STATUS_UNINIT};
    int m_nEventPoolID = -1;

private:
    // The stop event's block, or false (logged) when none can be had.
    bool TakeStopBlock(CProcessThreadBase* pLoop, size_t uiRecordSize, ACE_Message_Block** ppmb);
    static void LogStopLine(const char* szLine);
    void PostStopEvent(CProcessThreadBase* pLoop, ACE_Message_Block* pmb);
    // The lines of the request and response paths.
    static int RefuseWrongTask(const SRequestWords& stWords, const STaskRequest& stReq,
                               bool bDelete);
    static int RefuseNoRecord(const SRequestWords& stWords, const STaskRequest& stReq);
    static int RefuseEmptyText(const SRequestWords& stWords, const STaskRequest& stReq,
                               const char* szLine);
    static void LogTaskMissing(const STaskRequest& stReq, const char* szLine);
    static void LogNoCopy(const STaskRequest& stReq);
    // A block for the request's event (zeroed), or false (logged).
    bool TakeRequestBlock(const STaskRequest& stReq, size_t uiRecordSize,
                          ACE_Message_Block** ppmb) const;
    // Queues without waiting; false (logged) when the queue refused it.
    static bool PutRequestBlock(CProcessThreadBase* pLoop, const STaskRequest& stReq,
                                ACE_Message_Block* pmb);
    // The next output event's block (with its data buffer), or null with
    // *pnAnswer set (logged where the engine or the base says so).
    ACE_Message_Block* TakeProgramEvent(CProcessThreadBase* pLoop, const SRequestWords& stWords,
                                        int32_t nWait, int32_t* pnAnswer);
    static void LogResponse(const SRequestWords& stWords, uint32_t uiEventCode, int32_t nTaskID,
                            uint32_t uiTaskSeq, uint32_t uiGUITaskID, int32_t nReturnCode);
};

template <class TEvent>
void CServiceProviderBase::NotifyServiceStop(CProcessThreadBase* pLoop, uint32_t uiEventCode,
                                             const char* szLine) {
    ACE_Message_Block* pmb = nullptr;
    if (pLoop == nullptr || !TakeStopBlock(pLoop, sizeof(TEvent), &pmb)) return;
    reinterpret_cast<TEvent*>(pmb->base())->uiEventCode = uiEventCode;
    LogStopLine(szLine);
    PostStopEvent(pLoop, pmb);
}

template <class TInfo>
int CServiceProviderBase::CheckCreateRecord(const SRequestWords& stWords,
                                            const STaskRequest& stReq, const TInfo* pInfo,
                                            const char* (*fnEmpty)(const TInfo&)) {
    if (pInfo == nullptr) return RefuseNoRecord(stWords, stReq);
    if (const char* szLine = fnEmpty(*pInfo)) return RefuseEmptyText(stWords, stReq, szLine);
    return 0;
}

template <class FnFound>
int CServiceProviderBase::CheckDeleteRequest(const SRequestWords& stWords,
                                             const STaskRequest& stReq, FnFound fnFound,
                                             const char* szMissing) {
    if (int nRefused = RefuseWrongTask(stWords, stReq, true)) return nRefused;
    if (fnFound()) return 0;
    LogTaskMissing(stReq, szMissing);
    return stWords.nTaskState;
}

template <class TEvent, class TInfo, class FnFill>
int CServiceProviderBase::QueueTaskRequest(CProcessThreadBase* pLoop, const SRequestWords& stWords,
                                           const STaskRequest& stReq, const TInfo* pInfo,
                                           FnFill fnFill) {
    static_assert(std::is_trivially_copyable<TInfo>::value, "a record copied byte by byte");
    TInfo* pCopy = nullptr;
    if (pInfo != nullptr) {
        pCopy = new (std::nothrow) TInfo;
        if (pCopy == nullptr) {
            LogNoCopy(stReq);
            return stWords.nFail;
        }
        std::memcpy(static_cast<void*>(pCopy), pInfo, sizeof(TInfo));
    }
    ACE_Message_Block* pmb = nullptr;
    if (!TakeRequestBlock(stReq, sizeof(TEvent), &pmb)) {
        delete pCopy;
        return stWords.nFail;
    }
    TEvent* pEvent = reinterpret_cast<TEvent*>(pmb->base());
    pEvent->uiEventCode = stReq.uiEventCode;
    pEvent->uiID = static_cast<uint32_t>(stReq.nTaskID);
    pEvent->uiSeq = stReq.uiTaskSeq;
    pEvent->uiParam = stReq.uiGUITaskID;
    pEvent->pData = pCopy;
    pEvent->uiDataLen = pCopy != nullptr ? static_cast<uint32_t>(sizeof(TInfo)) : 0;
    fnFill(pEvent);
    if (!PutRequestBlock(pLoop, stReq, pmb)) {
        delete pCopy;
        kitholm::GivePoolBlock(pmb, m_nEventPoolID);
        return stWords.nFail;
    }
    return 0;  // the copy travels with the event
}

template <class TEvent, class TOut, class FnCopy>
void CServiceProviderBase::RespondToProgram(CProcessThreadBase* pLoop,
                                            const SRequestWords& stWords, TOut* pOut,
                                            int32_t nWait, FnCopy fnCopy) {
    pOut->nReturnCode = 0;
    ACE_Message_Block* pmb = TakeProgramEvent(pLoop, stWords, nWait, &pOut->nReturnCode);
    if (pmb == nullptr) return;
    TEvent* pEvent = reinterpret_cast<TEvent*>(pmb->base());
    pOut->nTaskID = static_cast<int32_t>(pEvent->uiID);
    pOut->uiTaskSeq = pEvent->uiSeq;
    pOut->uiGUITaskID = pEvent->uiParam;
    fnCopy(pEvent, pOut);
    uint32_t uiEventCode = pEvent->uiEventCode;
    kitholm::GivePoolBlock(pmb, m_nEventPoolID);
    LogResponse(stWords, uiEventCode, pOut->nTaskID, pOut->uiTaskSeq, pOut->uiGUITaskID,
                pOut->nReturnCode);
}

}  // namespace kitholm
