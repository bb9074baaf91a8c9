#pragma once
// The ten states of an HTTP logic connection. Each exists once in the process
// (created under a mutex on first use), keeps no data, and serves every HTTP
// connection on the process thread. service() answers an event, transition()
// enters the state from the state with the given index; both answer a
// connection return code.

#include "httpconnection/CDGHttpLogicConnection.h"

class CDGHttpState {
public:
    virtual ~CDGHttpState() = default;
    virtual int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CDGHttpLogicConnection* pConn) = 0;
};

// The state table: index -> instance and class name. No bounds check beyond
// answering null for an index outside 0..9.
class CDGHttpStateTable {
public:
    enum {
        STATE_INIT = 0,
        STATE_CONNECTING,
        STATE_READHEAD,
        STATE_READHEADOK,
        STATE_READBODY,
        STATE_READBODYOK,
        STATE_DELETING,
        STATE_SOCKS4AUTH,
        STATE_SOCKS5AUTH,
        STATE_CHUNK,
        STATE_COUNT
    };
    static CDGHttpState* GetState(int nIndex);
    static const char* GetStateName(int nIndex);
};

class CDGHttpStateInit : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateConnecting : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateReadHead : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
    // Starts the next read of the response head when none is pending.
    static int RecvHead(CDGHttpLogicConnection* pConn);
};

class CDGHttpStateReadHeadOk : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateReadBody : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
    // Moves body bytes that came with the head into pieces, then starts the
    // next body read.
    static int NotifyStreamRecv(CDGHttpLogicConnection* pConn);
};

class CDGHttpStateReadBodyOk : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateDeleting : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

// The SOCKS4 and SOCKS5 handshakes with the proxy (kitholm::CSocksHandshake),
// entered from Connecting; on success the request goes out as to the server.
class CDGHttpStateSocks4Auth : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateSocks5Auth : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
};

class CDGHttpStateChunk : public CDGHttpState {
public:
    int service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnection* pConn) override;
    static int HandleChunkData(CDGHttpLogicConnection* pConn);
};
