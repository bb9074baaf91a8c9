#pragma once
// Base of the engine's logic connections (HTTP and FTP kinds derive from it):
// the records a connection is made from, the connection return codes, the
// transfer counters, the log identity and the event entry points. A logic
// connection owns its TCP connections (CDGConnection), is created and deleted
// only by the connection manager, and runs on the process thread only.

#include <cstddef>
#include <cstdint>

#include "DGEvent.h"
#include "IDGPieceRequester.h"
#include "FetcheryApi.h"

class url_addr;
class IDGConnTask;
class IDGConnTaskFinder;
class CDGPieceData;
class CDGConnection;
class CDGConnector;

// Subtask kinds of a parent record.
enum { DG_SUBTASK_TYPE_URL = 1, DG_SUBTASK_TYPE_TRN = 2 };

// What a logic connection's operations return to its group (0 goes on, -1 refused).
enum {
    CONN_CONNECT_FAIL = 601,       // the TCP connect failed or failed to start
    CONN_OPENSTREAM_FAIL = 602,    // the read or write stream failed to open
    CONN_SENDREQ_FAIL = 603,       // a write failed to start
    CONN_SENDRSP_FAIL = 604,       // a write completed with failure
    CONN_RECVREQ_FAIL = 605,       // a read failed to start
    CONN_RECVRSP_FAIL = 606,       // a read failed, or the receive countdown ran out
    CONN_NO_PIECE = 607,           // no piece for this connection now: idle
    CONN_DISCONTINUE_PIECE = 608,  // the next piece needs a new request
    CONN_STOPPED = 609,            // stopped on request, or the file is complete
    CONN_INFO_DONE = 610,          // the information phase is done
    CONN_UNEXPECTED_REPLY = 611,   // a proxy or FTP server answered unexpectedly
    CONN_PIECE_DONE = 612,         // FTP: a piece was handed to the target file
    CONN_PEER_CLOSED = 613,        // a read brought zero bytes
    CONN_FILE_TOO_LARGE = 614,     // a body without a size reached the 4 GiB limit
};

// Whom a connection belongs to: the task manager and the task route its
// socket events through it.
struct stConnParent_t {
    int32_t nTaskID;
    uint32_t uiTaskSeq;
    int32_t eSubTaskType;
    int32_t nGroupID;
    uint32_t uiGroupSeq;
};
static_assert(sizeof(stConnParent_t) == 20, "stConnParent_t");

// Marker written into every connection record of this engine (unread).
enum { DG_CONNINFO_MARKER = 1 };

// What a logic connection is initialised with. Internal: holds pointers.
struct stConnInfo_t {
    stConnParent_t stParent;
    int32_t nConnID;
    uint32_t uiConnSeq;
    uint32_t uiReserved;
    uint32_t uiReservedMarker;
    char sURL[1025];
    const stProxyProfile_t* pstProxyInfo;  // the task's proxy profile
    url_addr* pUrlAddress;                 // the group's parsed URL; the group owns it
    uint32_t uiConnectTimeout;             // seconds; connect and receive countdown in ticks
};

class CDGLogicConnection : public IDGPieceRequester {
public:
    CDGLogicConnection();
    virtual ~CDGLogicConnection();

    // Copies the record, clears counters and piece. -1 without a parsed URL.
    virtual int init(const stConnInfo_t& stConnInfo);
    // What its task is found through and the connector its TCP connections
    // open on; the connection manager hands them in before init.
    void SetParts(IDGConnTaskFinder* pTaskFinder, CDGConnector* pConnector) {
        m_pTaskFinder = pTaskFinder;
        m_pConnector = pConnector;
    }
    CDGConnector* GetConnector() const { return m_pConnector; }
    virtual void fini();
    // The kinds hand the event to their current state; the base answers 0.
    virtual int ProcessEvent(uint32_t uiCode, void* pValue);
    virtual int ProcessEvent(uint32_t uiCode);
    // False while the connection has finished its piece and waits.
    virtual bool IsWorking();
    virtual void ResetCounters();
    virtual void DetailReport();

    // Event entry points (process thread). A socket completion is handed on
    // only when it is for an operation of one of this connection's TCP
    // connections; anything else (a late completion of an abandoned connect,
    // say) is dropped with a line and answers 0.
    int Start();
    int Stop();
    int ProcessConnectEvent(stEventElement_t* pElement);
    int ProcessSendEvent(stEventElement_t* pElement);
    int ProcessRecvEvent(stEventElement_t* pElement);
    int ProcessTimerEvent(stEventElement_t* pElement);

    // The task, found by the parent record; null when gone. `bAlsoDeleted`
    // also finds a deleted task that waits for its subtasks.
    IDGConnTask* GetBelongTask(bool bAlsoDeleted = false);
    // Writes m_szConnIDPrintInfo, e.g. "(ETK3,SK1,GP1,CN7)".
    void BuildConnIDPrintInfo();
    // One of the three state-change lines; null names "none".
    void LogStateChange(const char* szFrom, const char* szTo);

    int32_t GetConnID() const { return m_stConnInfo.nConnID; }
    uint32_t GetConnSeq() const { return m_stConnInfo.uiConnSeq; }
    const stConnParent_t& GetParent() const { return m_stConnInfo.stParent; }
    const char* GetIDText() const { return m_szConnIDPrintInfo; }

    int32_t GetLastBlockID() const override { return m_nLastBlockID; }
    int32_t GetLastPieceID() const override { return m_nLastPieceID; }
    int32_t GetResourceGroupID() const override { return m_stConnInfo.stParent.nGroupID; }
    uint32_t GetResourceGroupSeq() const override { return m_stConnInfo.stParent.uiGroupSeq; }
    const char* GetResourceURL() const override { return m_stConnInfo.sURL; }

    // CDGConnection::init/Close keep this list; at most two per connection
    // (an FTP connection's command and data sockets).
    void AttachTcpConnection(CDGConnection* pConn);
    void DetachTcpConnection(CDGConnection* pConn);

    CDGLogicConnection* m_pNext = nullptr;  // the group's list
    uint32_t m_uiSendBytes = 0;
    uint32_t m_uiReservedBytes = 0;  // nothing counts into it
    uint32_t m_uiRecvProtocolBytes = 0;
    uint32_t m_uiRecvDataBytes = 0;
    CDGPieceData* m_pPieceData = nullptr;
    int32_t m_nLastBlockID = -1;
    int32_t m_nLastPieceID = -1;
    stConnInfo_t m_stConnInfo{};
    int32_t m_nStopReason = -2;
    char m_szConnIDPrintInfo[65] = {};
    IDGConnTaskFinder* m_pTaskFinder = nullptr;
    CDGConnector* m_pConnector = nullptr;

protected:
    enum { MAX_TCP_CONNECTIONS = 2 };
    CDGConnection* m_pTcpConnection[MAX_TCP_CONNECTIONS] = {};
};
