#pragma once
// The URL subtask (SK1): downloads a task's file from the task's own URL
// through one connection group. Created, driven and deleted by its task on
// the process thread; it reads and writes the task's record.
//
// This build holds the subtask's record, counters and its start in the Init
// state: a start that the task's settings forbid is declined with 404, and a
// start that needs a connection group fails with -1 until connection groups
// are part of the engine.

#include <cstdint>

#include "include/FetcheryApi.h"

class CDGTask;
class CDGLogicConnGroup;

// The subtask's working record.
struct stUrlSubTaskInfo_t {
    char sURL[1025];
    uint32_t uiFileSizeGB;
    uint32_t uiFileSizeB;
    uint8_t bFileNameFound;
    char sFileName[199];
    char sHost[65];
    char sPath[513];
    uint8_t bRedirected;
    int32_t uaSchemeType;
};

class CDGUrlSubtask {
public:
    enum { STATE_INIT = 0, STATE_GET_INFO, STATE_GET_INFO_OK, STATE_GET_DATA, STATE_GET_DATA_OK };
    enum { COUNTER_COUNT = 4 };

    CDGUrlSubtask();
    ~CDGUrlSubtask();
    CDGUrlSubtask(const CDGUrlSubtask&) = delete;
    CDGUrlSubtask& operator=(const CDGUrlSubtask&) = delete;

    // Remembers the task and prepares the record from it. Always 0.
    int init(CDGTask* pTask);
    void fini();

    // Event entry points; results as the task reads them (0, 401..408, -1).
    int Start() { return ProcessEvent(3, nullptr); }
    int Stop() { return ProcessEvent(4, nullptr); }
    int ProcessTimerEvent(void* pBody) { return ProcessEvent(301, pBody); }
    int ProcessConnectEvent(void* pBody) { return ProcessEvent(201, pBody); }
    int ProcessSendEvent(void* pBody) { return ProcessEvent(203, pBody); }
    int ProcessRecvEvent(void* pBody) { return ProcessEvent(204, pBody); }
    int ProcessEvent(uint32_t uiEventCode, void* pBody);

    // Ends the group (if any) and passes the code on; -2 is refused with -1.
    int HandleConnGroupStop(int32_t nCode);

    // Bytes sent, a counter nothing increments, protocol bytes received, file
    // data bytes received, since the last ResetCounters.
    const uint32_t* GetCounters() const { return m_uiCounters; }
    void ResetCounters();

    // The subtask's connection group, or null.
    CDGLogicConnGroup* GetConnGroup() const { return m_pConnGroup; }
    int GetState() const { return m_nState; }
    bool IsInGetDataOk() const { return m_nState == STATE_GET_DATA_OK; }
    const stUrlSubTaskInfo_t& GetSubtaskInfo() const { return m_stUrlSubTaskInfo; }

private:
    void InitSubtaskInfo();
    int TransitionToGetInfo();
    CDGLogicConnGroup* NewConnGroup();
    int32_t TaskNumber() const;

    CDGLogicConnGroup* m_pConnGroup = nullptr;
    stUrlSubTaskInfo_t m_stUrlSubTaskInfo{};
    stURLSubtaskProfile_t* m_pstURLSubtaskProfile = nullptr;
    uint32_t m_uiCounters[COUNTER_COUNT] = {};
    int32_t m_nStopReason = -2;
    int m_nState = STATE_INIT;
    CDGTask* m_pBelongTask = nullptr;
};
