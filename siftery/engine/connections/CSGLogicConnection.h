#pragma once
// What the page connections and their groups share: the records they are
// created with, the identification texts and state-change lines, and the
// base of a page connection. Process thread only.

#include <cstdint>

#include "ISGConnTask.h"
#include "SGConnParent.h"
#include "SGEvent.h"

class url_addr;

namespace siftery {

class CSGConnector;
struct stChechHealthParam_t;

// Built by the connection manager for each connection it creates.
struct stConnInfo_t {
    stConnParent_t stParent;
    int32_t nConnID;
    uint32_t uiConnSeq;
    uint32_t uiReserved1;
    int32_t nConnKind;  // always 2
    stChechHealthParam_t* pRequest;  // not owned
    uint32_t uiReserved2;
    const stProxyProfile_t* pstProxyInfo;  // inside the task's record; not owned
    int32_t nTimeOut;       // seconds without a completed receive
    uint32_t uiRetryTimes;  // re-creations left after a failure
};

// Built by the direct subtask for its group.
struct stConnGroupInfo_t {
    int32_t nGroupID;
    uint32_t uiGroupSeq;
    int32_t eSubTaskType;
    int32_t nMaxConns;
    int32_t nRetryTimes;
    int32_t nUnused;
    int32_t nTimeOut;
};
static_assert(sizeof(stConnGroupInfo_t) == 28, "stConnGroupInfo_t");

enum { SG_CONN_KIND_HTTP = 2 };
// The four byte counters of a second: sent, reserved, head received, body received.
enum { SG_COUNTER_SENT = 0, SG_COUNTER_RESERVED = 1, SG_COUNTER_HEAD = 2, SG_COUNTER_BODY = 3 };

// Logs the three forms of a state change with the ID text first.
void PrintStateChangeLine(const char* szID, const char* szFrom, const char* szTo);

class CSGLogicConnection {
public:
    CSGLogicConnection();
    virtual ~CSGLogicConnection();
    CSGLogicConnection(const CSGLogicConnection&) = delete;
    CSGLogicConnection& operator=(const CSGLogicConnection&) = delete;

    // Copies the record and clears the rest. -1 without a task finder.
    virtual int init(const stConnInfo_t& stConnInfo);
    virtual void fini();
    virtual int ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent);
    virtual void ResetCounters();
    virtual void DetailReport();
    // A read or write still outstanding on the socket, whose buffer the I/O
    // thread may yet fill; AbandonIo cancels it.
    virtual bool HasPendingIo() const { return false; }
    virtual void AbandonIo() {}
    // Deleting's handling of the completions of abandoned operations.
    virtual void TakeAbandonedCompletion(uint32_t, stStdEvent_t*) {}

    int ProcessStartEvent() { return ProcessEvent(ET_START_TASK_REQ, nullptr); }
    int ProcessStopEvent() { return ProcessEvent(ET_STOP_TASK_REQ, nullptr); }
    void PrintStateChange(const char* szFrom, const char* szTo) {
        PrintStateChangeLine(m_szIDInfo, szFrom, szTo);
    }
    void BuildConnIDPrintInfo();

    // What the connection manager hands in before init.
    void SetEnvironment(ISGConnTaskFinder* pTaskFinder, CSGConnector* pConnector) {
        m_pEnvTaskFinder = pTaskFinder;
        m_pConnector = pConnector;
    }
    uint32_t GetConnSeq() const { return m_stConnInfo.uiConnSeq; }
    int32_t GetConnID() const { return m_stConnInfo.nConnID; }
    const stConnParent_t& GetParent() const { return m_stConnInfo.stParent; }
    const char* GetIDInfo() const { return m_szIDInfo; }
    uint32_t* GetCounters() { return m_uiCounters; }

    CSGLogicConnection* m_pNext = nullptr;  // the group's list
    uint32_t m_uiCounters[4] = {};
    stConnInfo_t m_stConnInfo{};
    int32_t m_nStopReason = -2;
    char m_szIDInfo[65] = {};
    url_addr* pUrlAddress = nullptr;  // the direct subtask's; not owned
    ISGConnTaskFinder* m_pTaskFinder = nullptr;
    // Left by its group with an operation outstanding: kept by the
    // connection manager until the last completion has come.
    bool m_bParked = false;

protected:
    ISGConnTaskFinder* m_pEnvTaskFinder = nullptr;
    CSGConnector* m_pConnector = nullptr;
};

}  // namespace siftery
