#pragma once
// The transfer subtask (SK2): downloads a task's file from further URLs that
// the DG server names. It asks the server for the file's download
// information (unless the task's seed already holds every block digest),
// then for URLs in batches, and runs one connection group per URL, up to the
// profile's limit and never more than 50 at once. Every URL it has learnt is
// on one of three lists: available, working or black (never used again).
// The lists and the server's answers live in the task's transfer-subtask
// profile, so a resumed task goes on where it stopped.
//
// Created, driven and deleted by its task on the process thread; nothing here
// locks. The states are in CDGTransferSubtaskStates.h; results as the task
// reads them are 0, 431 to 436 and -1 (CDGTask's TRN_ codes).

#include <cstdint>

#include "FetcheryApi.h"

class CDGTask;
class CDGLogicConnGroup;
class CDGConnectionManager;
class CDGQueryURLsRsp;
class CDGTransferSubtaskState;

// One URL the subtask knows.
struct URLItemInfo {
    char sURL[1025];
    uint8_t ucURLKey[20];
    int32_t nGroupID;
    uint32_t uiGroupSeq;
    URLItemInfo* pNext;
};

class CDGTransferSubtask {
public:
    enum { STATE_INIT = 0, STATE_GET_SEED, STATE_GET_SEED_OK, STATE_GET_DATA, STATE_GET_DATA_OK };
    enum { MAX_GROUPS = 50, COUNTER_COUNT = 4, MAX_STORED_URLS = 100 };
    // Group states as GetStateIndex reports them.
    enum { GROUP_STATE_INIT = 1, GROUP_STATE_GET_DATA_OK = 5 };

    CDGTransferSubtask();
    ~CDGTransferSubtask();
    CDGTransferSubtask(const CDGTransferSubtask&) = delete;
    CDGTransferSubtask& operator=(const CDGTransferSubtask&) = delete;

    // Remembers the task, applies the profile's defaults and imports the
    // stored URL lists. 0, or -1 (no provider, no memory).
    int init(CDGTask* pTask);
    // Deletes every group still held, writes the URL lists back into the
    // profile and forgets the task. The task calls it before deleting.
    void fini();

    // Event entry points; results as the task reads them.
    int Start() { return ProcessEvent(3, nullptr); }
    int Stop() { return ProcessEvent(4, nullptr); }
    int ProcessTimerEvent(void* pBody) { return ProcessEvent(301, pBody); }
    int ProcessConnectEvent(void* pBody) { return ProcessEvent(201, pBody); }
    int ProcessSendEvent(void* pBody) { return ProcessEvent(203, pBody); }
    int ProcessRecvEvent(void* pBody) { return ProcessEvent(204, pBody); }
    // The DG server's answers (read during the call only).
    int ProcessGetDownloadInfoEvent(void* pRsp) { return ProcessEvent(501, pRsp); }
    int ProcessQueryURLsEvent(void* pRsp) { return ProcessEvent(502, pRsp); }
    int ProcessEvent(uint32_t uiEventCode, void* pBody);

    // A block fetched from szURL failed its digest check: the group working
    // on it is stopped and its URL black-listed. 0 or a result.
    int ProcessPieceInvalid(const char* szURL);
    // The same while the task is finishing the file: an available URL moves
    // to the black list; a URL being worked on goes the way of
    // ProcessPieceInvalid, so its group never fetches from it again.
    int AddURLToBlackList(const char* szURL);

    // A new group for szURL, initialised but not started; null (logged).
    CDGLogicConnGroup* NewConnGroup(const char* szURL);
    // The end of one group (pGroup may be null): its URL goes back to the
    // available list, or to the black list with bBlack.
    int HandleConnGroupStop(CDGLogicConnGroup* pGroup, int32_t nCode, bool bBlack);
    // The decision to wind down with nCode.
    int HandleConnGroupStop(int32_t nCode);
    int StopAllGroups(int32_t nCode);
    int StopConnGroupToRetry(CDGLogicConnGroup* pGroup, bool bBlack);
    int HandleGroupNewPieceFail();
    int RemoveConnGroup(int32_t nGroupID, uint32_t uiGroupSeq, bool bBlack);
    CDGLogicConnGroup* GetConnGroup(int32_t nGroupID, uint32_t uiGroupSeq);
    CDGLogicConnGroup* GetConnGroupByConnection(int32_t nConnID, uint32_t uiConnSeq);
    CDGLogicConnGroup* FindConnGroupByURLKey(const uint8_t* pKey);
    bool IsURLKnown(const uint8_t* pKey) const;
    bool IsURLInBlackList(const uint8_t* pKey) const;

    // Groups for available URLs while there is room (0 = no step limit).
    int NewAvailConnGroup(int32_t nStepLimit);
    // Makes groups, asks for URLs or winds down, then starts new groups.
    int FillConnGroups();
    // The QueryURLs answer in GetData.
    int ProcessQueryURLsRsp(const CDGQueryURLsRsp* pRsp);
    // Asks the task for the download information unless a request is out.
    int RequestDownloadInfo();
    // The start switches: 434 when both are off, else 0 (see the profile).
    int CheckStartSwitches();
    // Adds the group's counters to the subtask's and resets them.
    void AddGroupCounters(CDGLogicConnGroup* pGroup);

    // Bytes sent, a counter nothing increments, protocol bytes received, file
    // data bytes received, summed over the groups since the last reset.
    const uint32_t* GetCounters() const { return m_uiCounters; }
    void ResetCounters();

    // The group in table entry nGroupID (0..MAX_GROUPS), or null.
    CDGLogicConnGroup* GetConnGroupAt(int32_t nGroupID) const {
        return nGroupID >= 0 && nGroupID <= MAX_GROUPS ? m_pConnGroups[nGroupID] : nullptr;
    }
    int GetState() const { return m_nState; }
    void SetState(int nIndex);
    // The file size every group must find (valid once the seed is ready).
    uint32_t GetFileSizeGB() const { return uiFileSizeGB; }
    uint32_t GetFileSizeB() const { return uiFileSizeB; }
    bool IsInGetDataOk() const { return m_nState == STATE_GET_DATA_OK; }
    bool HasGroups() const { return m_nGroupCount > 0; }
    bool IsSeedReady() const { return m_bSeedReady != 0; }
    int32_t GetGroupCount() const { return m_nGroupCount; }
    int32_t TaskNumber() const;
    uint32_t TaskSeq() const;
    stTRNSubtaskProfile_t* GetProfile() { return m_pstTRNSubtaskProfile; }
    // List heads, for the task's and the tests' look at the lists.
    const URLItemInfo* GetAvailList() const { return m_pAvailURLList; }
    const URLItemInfo* GetWorkList() const { return m_pWorkURLList; }
    const URLItemInfo* GetBlackList() const { return m_pBlackURLList; }

    // Fields the states work on.
    uint32_t uiFileSizeGB = 0;
    uint32_t uiFileSizeB = 0;
    uint8_t m_bSeedReady = 0;
    uint32_t m_uiGetDownloadInfoRetryTimes = 0;
    uint32_t m_uiQueryUrlsRetryTimes = 0;
    uint8_t m_bGetDownloadInfoSent = 0;
    uint8_t m_bQueryURLsSent = 0;
    uint8_t m_bStopping = 0;
    int32_t m_nStopReason = -2;

private:
    void InitSubtaskInfo();
    int ImportURLListFromTaskInfo();
    void ExportURLListToTaskInfo();
    int ImportURLListFromResponse(const CDGQueryURLsRsp* pRsp);
    void NextGroupID();
    void DeleteGroup(CDGLogicConnGroup* pGroup);
    void FreeLists();

    CDGLogicConnGroup* m_pConnGroups[MAX_GROUPS + 1] = {};
    stTRNSubtaskProfile_t* m_pstTRNSubtaskProfile = nullptr;
    uint32_t m_uiCounters[COUNTER_COUNT] = {};
    URLItemInfo* m_pAvailURLList = nullptr;
    URLItemInfo* m_pWorkURLList = nullptr;
    URLItemInfo* m_pBlackURLList = nullptr;
    CDGTransferSubtaskState* m_pCurrentState = nullptr;
    int m_nState = STATE_INIT;
    int32_t m_nNextGroupID = 1;
    uint32_t m_uiNextGroupSeq = 1;
    int32_t m_nGroupCount = 0;
    CDGTask* m_pBelongTask = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
};
