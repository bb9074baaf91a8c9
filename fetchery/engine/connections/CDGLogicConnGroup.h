#pragma once
// Base of the engine's connection groups (HTTP and FTP kinds derive from it):
// one URL of a subtask downloaded through up to uiMaxConnections logic
// connections. The base keeps the group record, the connection list (kept in
// step by the connection manager), the stop rule, the transfer counters and
// the log identity. Process thread only.

#include <cstdint>

#include "CDGLogicConnection.h"

class CDGConnectionManager;

// What a group's operations return to its subtask (0 goes on, -1 internal failure).
enum {
    GRP_STOP_RETRY = 501,      // a connection failed and the retry budget is spent
    GRP_STOP_CONFLICT = 502,   // the server contradicts what the group knows
    GRP_STOP_REQUEST = 503,    // stopped on request
    GRP_STOP_REDIRECT = 504,   // redirected in the GetInfo phase (sRedirectURL)
    GRP_STOP_FILEINFO = 505,   // file information known; waits to be started
    GETNEWPIECE_FINISH = 506,  // no connection has a piece left
    GRP_STOP_BADANSWER = 507,  // error page, unexpected redirect or unusable head
    GRP_STOP_NOSIZE = 508,     // the answer gave no file size
    GRP_STOP_BADBLOCK = 509,   // a block from this URL failed its digest check
};

// What a group is initialised with. Internal: holds a pointer.
struct stConnGroupInfo_t {
    int32_t nGroupID;
    uint32_t uiGroupSeq;
    int32_t eSubTaskType;
    uint32_t uiMaxConnections;
    uint32_t uiRetryTimes;
    char sURL[1025];
    uint8_t bFileInfoKnown;
    char sRedirectURL[1025];
    uint32_t uiFileSizeGB;
    uint32_t uiFileSizeB;
    url_addr* pUrlAddress;  // owned by the group from init
    uint32_t uiConnectTimeout;
    uint8_t bFileNameKnown;
    char sFileName[199];
};

class CDGLogicConnGroup {
public:
    CDGLogicConnGroup();
    virtual ~CDGLogicConnGroup();

    // Copies the record (the group owns its URL object from here), clears
    // counters and list, builds the ID text, takes the connection manager
    // from the provider. -1 without a parsed URL. Call SetBelongTaskInfo first.
    virtual int init(const stConnGroupInfo_t& stInfo, IDGConnTask* pTask);
    // Frees the URL object and clears everything.
    virtual void fini();
    virtual int ProcessEvent(uint32_t uiCode, void* pValue);
    virtual int ProcessEvent(uint32_t uiCode);
    // The base stop rule: deletes `pConn` (when given) through the
    // connection manager and decides what the group returns.
    virtual int HandleConnectionStop(CDGLogicConnection* pConn, int32_t nCode);
    virtual void DetailReport();
    virtual void ResetCounters();
    // A new connection of the group's kind (base: a plain logic connection),
    // owned by the caller; null when memory is short.
    virtual CDGLogicConnection* CreateLogicConnection();
    virtual bool IsConnectionFull();
    virtual void AddConnection(CDGLogicConnection* pConn);
    virtual int RemoveConnection(int32_t nConnID, uint32_t uiConnSeq);
    virtual void BuildGroupIDPrintInfo();
    virtual int GetStateIndex();

    // Event entry points (process thread).
    int Start();
    int Stop();
    int ProcessConnectEvent(stEventElement_t* pElement);
    int ProcessSendEvent(stEventElement_t* pElement);
    int ProcessRecvEvent(stEventElement_t* pElement);
    int ProcessTimerEvent(stEventElement_t* pElement);

    // The task's identity and proxy profile, which connections inherit.
    // Set by the subtask before init.
    void SetBelongTaskInfo(int32_t nTaskID, uint32_t uiTaskSeq,
                           const stProxyProfile_t* pstProxyInfo);
    // Used when no provider runs (a second engine, tests).
    void SetConnectionManager(CDGConnectionManager* pManager) { m_pConnectionManager = pManager; }

    // Writes the task and group identity into a connection record's parent part.
    void FillConnectionParentInfo(stConnInfo_t& stConnInfo);
    // Stops every connection with `nReason`; the ones that stop at once are
    // deleted. The reason when all stopped at once, else 0.
    int StopAllConnections(int32_t nReason);
    // The part of every kind's stop rule: deletes `pConn` (when given). true
    // when no connection is left; *pnResult is then what the group returns
    // (nCode, or -1 for a stop that never got a reason).
    bool RemoveStoppedConnection(CDGLogicConnection* pConn, int32_t nCode, int* pnResult);
    // Starts a waiting connection in place of one that stopped to be retried:
    // 0 when it runs; one that cannot connect stops for a retry in turn.
    int TakeOverWith(CDGLogicConnection* pConn);
    void LogStateChange(const char* szFrom, const char* szTo);

    // The connection of this group with that identity, or null.
    CDGLogicConnection* FindConnection(int32_t nConnID, uint32_t uiConnSeq) const;
    // Deletes `pConn` and creates its successor under the same identity (not
    // started); null, with szFailText logged (%s: the group), when none can be made.
    CDGLogicConnection* RenewConnection(CDGLogicConnection* pConn, const char* szFailText);
    // `pConn` found no piece: 506 once no connection of the group has piece
    // work left (the kind's HasPieceWork), else 0.
    virtual int HandleNewPieceFail(CDGLogicConnection* pConn);
    // Connection 609 without a stop request: the file is complete; the
    // connection leaves. 506 once none left has piece work, else 0.
    int HandleConnectionDone(CDGLogicConnection* pConn);
    // Whether `pConn` still has piece work (base: it is working).
    virtual bool HasPieceWork(CDGLogicConnection* pConn);

    int32_t GetTaskID() const { return m_nTaskID; }
    uint32_t GetTaskSeq() const { return m_uiTaskSeq; }
    const stProxyProfile_t* GetProxyInfo() const { return m_pstProxyInfo; }
    const char* GetIDText() const { return m_szGroupIDPrintInfo; }

    IDGConnTask* m_pBelongTask = nullptr;
    CDGConnectionManager* m_pConnectionManager = nullptr;
    char m_szGroupIDPrintInfo[65] = {};
    int32_t m_nStopReason = -2;
    int32_t m_nConnCounts = 0;
    uint32_t m_uiRetryTimesLeft = 0;
    uint32_t m_uiReserved[2] = {};
    stConnGroupInfo_t m_stConnGroupInfo{};
    CDGLogicConnection* m_pConnListHead = nullptr;
    CDGLogicConnection* m_pConnListTail = nullptr;
    uint32_t m_uiSendBytes = 0;
    uint32_t m_uiReservedBytes = 0;
    uint32_t m_uiRecvProtocolBytes = 0;
    uint32_t m_uiRecvDataBytes = 0;

private:
    int32_t m_nTaskID = 0;
    uint32_t m_uiTaskSeq = 0;
    const stProxyProfile_t* m_pstProxyInfo = nullptr;
};
