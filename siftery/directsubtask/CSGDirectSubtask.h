#pragma once
// The page-fetch entry of a started task: it receives the task's start, stop,
// tick, socket events and page requests, checks each requested URL and hands
// the pages to its HTTP connection group. Process thread only.
//
// Until the HTTP connection group exists, the subtask has no group: it starts
// and stops at once, and answers every request that passes the URL check as
// a failed connection (103), so that each request still comes back to its
// task exactly once.

#include <cstdint>

#include "SGEvent.h"

class url_addr;

namespace siftery {

class CSGTask;
struct stChechHealthParam_t;

class CSGDirectSubtask {
public:
    // Results to the task: 0 nothing to do, RESULT_STOPPED after a stop
    // request, RESULT_NEXT_PAGE take the next queued request, -1 failed.
    enum { RESULT_STOPPED = 401, RESULT_NEXT_PAGE = 402 };
    enum { MAX_CONN_PER_GROUP_DEFAULT = 20, MAX_CONN_PER_GROUP_LIMIT = 1000 };

    CSGDirectSubtask();
    ~CSGDirectSubtask();
    CSGDirectSubtask(const CSGDirectSubtask&) = delete;
    CSGDirectSubtask& operator=(const CSGDirectSubtask&) = delete;

    // Remembers the task and corrects its connection limit. 0 or -1.
    int init(CSGTask* pTask);
    void fini();

    int ProcessStartEvent();
    int ProcessStopEvent();
    int ProcessTimerEvent(stStdEvent_t* pEvent);
    int ProcessConnectEvent(stStdEvent_t* pEvent);
    int ProcessSendEvent(stStdEvent_t* pEvent);
    int ProcessRecvEvent(stStdEvent_t* pEvent);
    // Takes the request out of the event (401) and hands it back to the task
    // once it is answered.
    int ProcessGetPageEvent(stStdEvent_t* pEvent);

    // The four byte counters of the current second: sent, reserved, head
    // received, body received.
    uint32_t* GetCounters() { return m_uiCounters; }
    void ClearCounters();
    url_addr* GetUrlAddress() { return m_pUrlAddr; }

private:
    enum { STATE_INIT = 0, STATE_PROCESS = 1 };

    int HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode);

    CSGTask* m_pTask = nullptr;
    uint32_t m_uiCounters[4] = {};
    int32_t m_nStopCode = -2;
    url_addr* m_pUrlAddr = nullptr;
    int m_nState = STATE_INIT;
};

}  // namespace siftery
