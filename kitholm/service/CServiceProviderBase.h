#pragma once
// The engine-neutral life cycle of an engine's service provider: the states
// (uninitialised, stopped, running), the "Standard Event Pool", the order of
// init, start, stop and clean-up with their framing log lines, the
// service-stop event for the program and the taking of the program's next
// output event.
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
#include <functional>
#include <initializer_list>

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

    std::atomic<int> m_nStatus{STATUS_UNINIT};
    int m_nEventPoolID = -1;

private:
    // The stop event's block, or false (logged) when none can be had.
    bool TakeStopBlock(CProcessThreadBase* pLoop, size_t uiRecordSize, ACE_Message_Block** ppmb);
    static void LogStopLine(const char* szLine);
    void PostStopEvent(CProcessThreadBase* pLoop, ACE_Message_Block* pmb);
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

}  // namespace kitholm
