#pragma once
// The page-fetch entry of a started task: it receives the task's start, stop,
// tick, socket events and page requests, checks each requested URL, owns the
// HTTP connection group that fetches the pages, and tells the task by a
// result code when a page is finished, when it has stopped or failed.
// Process thread only.

#include <cstdint>

#include "SGEvent.h"

class url_addr;

namespace siftery {

class CSGTask;
class CSGConnectionManager;
class CSGLogicConnGroup;
class CSGDirectSubtaskState;
struct stChechHealthParam_t;

class CSGDirectSubtask {
public:
    // Results to the task: 0 nothing to do, RESULT_STOPPED after a stop
    // request, RESULT_NEXT_PAGE take the next queued request, -1 failed.
    enum { RESULT_STOPPED = 401, RESULT_NEXT_PAGE = 402 };
    enum { MAX_CONN_PER_GROUP_DEFAULT = 20, MAX_CONN_PER_GROUP_LIMIT = 1000 };
    enum { GROUP_SLOTS = 6, HTTP_GROUP_ID = 1, CONN_TYPE_HTTP = 1 };
    // Results of the group to the subtask.
    enum { GROUP_STOPPED = 501, GROUP_PAGE_DONE = 502 };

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
    // The request is the event's payload; it is taken out of the event when
    // the subtask accepts it, and comes back to the task exactly once.
    int ProcessGetPageEvent(stStdEvent_t* pEvent);

    // The four byte counters of the current second: sent, reserved, head
    // received, body received.
    uint32_t* GetCounters() { return m_uiCounters; }
    void ClearCounters();
    url_addr* GetUrlAddress() { return m_pUrlAddr; }

    CSGLogicConnGroup* GetConnGroup(int32_t nGroupID, uint32_t uiGroupSeq);
    CSGLogicConnGroup* GetConnGroupByConnection(int32_t nConnID, uint32_t uiConnSeq);
    CSGLogicConnGroup* NewConnGroup(int32_t eConnType);
    int ProcessDefaultEventReturn(CSGLogicConnGroup* pGroup, int nResult, uint32_t uiEventCode);
    int HandleConnGroupStop(CSGLogicConnGroup* pGroup, int nCode);
    int StopAllConnGroups(int nCode);
    // Hands a refused request back to the task.
    void HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode);
    // Deletes the group of a slot and empties it.
    void FreeGroupSlot(int nSlot);

    CSGTask* GetTask() { return m_pTask; }
    int32_t GetTaskID() const;
    void SetState(CSGDirectSubtaskState* pState) { m_pState = pState; }
    CSGLogicConnGroup* m_pConnGroup[GROUP_SLOTS] = {};
    uint32_t m_uiCounters[4] = {};
    int32_t m_nStopCode = -2;

private:
    int Dispatch(uint32_t uiEventCode, stStdEvent_t* pEvent);

    url_addr* m_pUrlAddr = nullptr;
    CSGDirectSubtaskState* m_pState = nullptr;
    CSGTask* m_pTask = nullptr;
    CSGConnectionManager* m_pConnManager = nullptr;
};

}  // namespace siftery
