#pragma once
// The URL subtask (SK1): downloads a task's file from the task's own URL
// through one connection group. Created, driven and deleted by its task on
// the process thread; it reads and writes the task's record.
//
// The subtask is a state machine (CDGUrlSubtaskStates.h): Init, GetInfo (one
// group learns the file information, following redirects), GetInfoOk,
// GetData (the group fetches pieces) and GetDataOk (no piece left). HTTP
// URLs only in this build: an FTP URL fails its start with -1.

#include <cstdint>

#include "FetcheryApi.h"

class CDGTask;
class CDGLogicConnGroup;
class CDGUrlSubtaskState;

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
    int32_t TaskNumberForLog() const { return TaskNumber(); }
    bool IsInGetDataOk() const { return m_nState == STATE_GET_DATA_OK; }
    const stUrlSubTaskInfo_t& GetSubtaskInfo() const { return m_stUrlSubTaskInfo; }

    // Finalises and deletes the group; the code unchanged (-2 refused with -1).
    // StopConnGroup sends stop to the group: 0 while it stops, else the reason.
    int StopConnGroup(int32_t nReason);
    // A new HTTP group for sURL, initialised but not started; null (logged)
    // when the URL is refused or the group cannot be made.
    CDGLogicConnGroup* NewConnGroup();
    void DeleteConnGroup();
    void SetState(int nIndex);
    int32_t TaskNumber() const;
    CDGTask* GetBelongTask() const { return m_pBelongTask; }
    stUrlSubTaskInfo_t& SubtaskInfo() { return m_stUrlSubTaskInfo; }
    void AddGroupCounters();
    const stURLSubtaskProfile_t* GetProfile() const { return m_pstURLSubtaskProfile; }

    // Redirects followed so far; a chain longer than MAX_REDIRECTS ends with 402.
    enum { MAX_REDIRECTS = 10 };
    int32_t m_nRedirects = 0;
    CDGLogicConnGroup* m_pConnGroup = nullptr;
    int32_t m_nStopReason = -2;

private:
    void InitSubtaskInfo();

    stUrlSubTaskInfo_t m_stUrlSubTaskInfo{};
    stURLSubtaskProfile_t* m_pstURLSubtaskProfile = nullptr;
    uint32_t m_uiCounters[COUNTER_COUNT] = {};
    int m_nState = STATE_INIT;
    CDGUrlSubtaskState* m_pCurrentState = nullptr;
    CDGTask* m_pBelongTask = nullptr;
    // Port of the last URL parsed: a relative redirect stays on it.
    uint16_t m_usPort = 80;
};
