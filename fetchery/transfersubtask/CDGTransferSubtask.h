#pragma once
// The transfer subtask (SK2): downloads a task's file from further URLs that
// the DG server names. Created, driven and deleted by its task on the process
// thread; it keeps its settings and URL lists in the task's transfer-subtask
// profile.
//
// This build holds the subtask's settings and its start: a start that the
// task's settings forbid is declined with 434; otherwise the subtask asks the
// DG server for the download information (ending with 431 when the server is
// not signed on) and takes the answer (501). URL answers (502) only clear the
// pending mark; groups for the URLs they bring are not made yet.

#include <cstdint>

#include "include/FetcheryApi.h"

class CDGTask;
class CDGGetDownloadInfoRsp;
class CDGLogicConnGroup;
class CDGConnectionManager;

class CDGTransferSubtask {
public:
    enum { STATE_INIT = 0, STATE_GET_SEED, STATE_GET_SEED_OK, STATE_GET_DATA, STATE_GET_DATA_OK };
    enum { MAX_GROUPS = 50, COUNTER_COUNT = 4 };

    CDGTransferSubtask();
    ~CDGTransferSubtask();
    CDGTransferSubtask(const CDGTransferSubtask&) = delete;
    CDGTransferSubtask& operator=(const CDGTransferSubtask&) = delete;

    // Remembers the task and applies the profile's defaults. 0 or -1.
    int init(CDGTask* pTask);
    void fini();

    // Event entry points; results as the task reads them (0, 431..436, -1).
    int Start() { return ProcessEvent(3, nullptr); }
    int Stop() { return ProcessEvent(4, nullptr); }
    int ProcessTimerEvent(void* pBody) { return ProcessEvent(301, pBody); }
    int ProcessEvent(uint32_t uiEventCode, void* pBody);

    const uint32_t* GetCounters() const { return m_uiCounters; }
    void ResetCounters();

    // The group in table entry nGroupID (1..MAX_GROUPS), or null.
    CDGLogicConnGroup* GetConnGroupAt(int32_t nGroupID) const {
        return nGroupID >= 1 && nGroupID <= MAX_GROUPS ? m_pConnGroups[nGroupID] : nullptr;
    }
    int GetState() const { return m_nState; }
    // The file size the DG server gave (valid after a usable answer, 435).
    uint32_t GetFileSizeGB() const { return uiFileSizeGB; }
    uint32_t GetFileSizeB() const { return uiFileSizeB; }
    bool IsInGetDataOk() const { return m_nState == STATE_GET_DATA_OK; }
    bool HasGroups() const { return m_nGroupCount > 0; }
    bool IsSeedReady() const { return m_bSeedReady != 0; }

private:
    void InitSubtaskInfo();
    // Applies the two start switches; 434 when both are off, else 0.
    int CheckStartSwitches();
    int RequestDownloadInfo();
    // Event 501 in GetSeed: 0 (asked again at the next tick), 431, 433, 435.
    int ProcessGetDownloadInfoRsp(CDGGetDownloadInfoRsp* pRsp);
    int MapGetSeedReturn(int nResult);
    int FillConnGroups();
    int32_t TaskNumber() const;
    uint32_t TaskSeq() const;

    CDGLogicConnGroup* m_pConnGroups[MAX_GROUPS + 1] = {};
    uint32_t uiFileSizeGB = 0;
    uint32_t uiFileSizeB = 0;
    uint8_t m_bSeedReady = 0;
    stTRNSubtaskProfile_t* m_pstTRNSubtaskProfile = nullptr;
    uint32_t m_uiCounters[COUNTER_COUNT] = {};
    uint32_t m_uiGetDownloadInfoRetryTimes = 0;
    uint32_t m_uiQueryUrlsRetryTimes = 0;
    uint8_t m_bGetDownloadInfoSent = 0;
    uint8_t m_bQueryURLsSent = 0;
    uint8_t m_bStopping = 0;
    int m_nState = STATE_INIT;
    int32_t m_nNextGroupID = 1;
    uint32_t m_uiNextGroupSeq = 1;
    int32_t m_nGroupCount = 0;
    int32_t m_nStopReason = -2;
    CDGTask* m_pBelongTask = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
};
