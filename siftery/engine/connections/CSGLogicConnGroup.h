#pragma once
// The base of a connection group: its list of connections (owned by the
// connection manager, linked here), its identification, the stop-all rule
// and the byte counters of the second. Process thread only.

#include <cstdint>

#include "CSGLogicConnection.h"

namespace siftery {

class CSGConnectionManager;

class CSGLogicConnGroup {
public:
    CSGLogicConnGroup();
    virtual ~CSGLogicConnGroup();
    CSGLogicConnGroup(const CSGLogicConnGroup&) = delete;
    CSGLogicConnGroup& operator=(const CSGLogicConnGroup&) = delete;

    // -1 without a connection manager (taken from the task).
    virtual int init(const stConnGroupInfo_t& stInfo, ISGConnTask* pTask);
    virtual void fini();
    virtual int ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent);
    virtual int HandleConnectionStop(CSGLogicConnection* pConn, int nCode);
    virtual void DetailReport();
    virtual void ResetCounters();
    // A new connection object (not initialised), or null. Owned by the caller.
    virtual CSGLogicConnection* CreateLogicConnection();
    // Non-zero refuses a new connection.
    virtual int IsConnectionFull();
    virtual void AddConnection(CSGLogicConnection* pConn);
    virtual int RemoveConnection(int32_t nConnID, uint32_t uiConnSeq);
    virtual void BuildGroupIDPrintInfo();
    // Deletes one connection through the connection manager; a group whose
    // connections carry work hands that back first.
    virtual void ReleaseConnection(CSGLogicConnection* pConn);

    int ProcessStartEvent() { return ProcessEvent(ET_START_TASK_REQ, nullptr); }
    int ProcessStopEvent() { return ProcessEvent(ET_STOP_TASK_REQ, nullptr); }
    int ProcessTimerEvent(stStdEvent_t* pEvent) { return ProcessEvent(ET_SCHEDULE_TIMEUP, pEvent); }
    // Stops every connection; the code when all stopped at once, else 0.
    int StopAllConnections(int nCode);
    void PrintStateChange(const char* szFrom, const char* szTo) {
        PrintStateChangeLine(m_szIDInfo, szFrom, szTo);
    }
    void GetGroupIDInfo(stConnParent_t* pParent) const;

    CSGConnectionManager* GetConnectionManager() { return m_pConnManager; }
    const char* GetIDInfo() const { return m_szIDInfo; }
    int32_t GetConnectionCount() const { return m_nConnCount; }
    CSGLogicConnection* GetHead() { return m_pHead; }
    uint32_t* GetCounters() { return m_uiCounters; }

    ISGConnTask* m_pBelongTask = nullptr;
    CSGConnectionManager* m_pConnManager = nullptr;
    char m_szIDInfo[65] = {};
    int32_t m_nStopReason = -2;
    int32_t m_nConnCount = 0;
    stConnGroupInfo_t m_stConnGroupInfo{};
    CSGLogicConnection* m_pHead = nullptr;
    CSGLogicConnection* m_pTail = nullptr;
    uint32_t m_uiCounters[4] = {};
};

}  // namespace siftery
