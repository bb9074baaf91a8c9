#pragma once
// The five states of an HTTP connection group. Each exists once in the
// process (created under a mutex on first use), keeps no data, and serves
// every HTTP group on the process thread. Results are group codes.

#include <cstdint>

#include "httpconngroup/CDGHttpLogicConnGroup.h"

class CHttpResponseHeader;

class CDGHttpGroupState {
public:
    virtual ~CDGHttpGroupState() = default;
    virtual int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) = 0;
};

class CDGHttpGroupStateTable {
public:
    enum {
        STATE_INIT = 0,
        STATE_GETINFO,
        STATE_GETINFOOK,
        STATE_GETDATA,
        STATE_GETDATAOK,
        STATE_COUNT
    };
    static CDGHttpGroupState* GetState(int nIndex);
    static const char* GetStateName(int nIndex);
};

class CDGHttpGroupStateInit : public CDGHttpGroupState {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
};

// What GetInfo and GetData share: connection events, the tick and the
// handling of connection return codes.
class CDGHttpGroupStateWorking : public CDGHttpGroupState {
public:
    int HandleConnEvent(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent);
    int HandleTick(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent);
    virtual int ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup,
                                     CDGHttpLogicConnection* pConn) = 0;
    virtual int ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup,
                                                 CDGLogicConnection* pConn, int nRet,
                                                 uint32_t uiCode) = 0;
    // Creates and starts one connection; its start result through the return mapping.
    int CreateAndStart(CDGHttpLogicConnGroup* pGroup, const char* szFailText);
};

class CDGHttpGroupStateGetInfo : public CDGHttpGroupStateWorking {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
    int ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup, CDGHttpLogicConnection* pConn) override;
    int ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet, uint32_t uiCode) override;
};

class CDGHttpGroupStateGetInfoOk : public CDGHttpGroupState {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
};

class CDGHttpGroupStateGetData : public CDGHttpGroupStateWorking {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
    int ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup, CDGHttpLogicConnection* pConn) override;
    int ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet, uint32_t uiCode) override;
};

class CDGHttpGroupStateGetDataOk : public CDGHttpGroupState {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
};

// What a response head says about the file, read without the 2 GiB limit of
// the head's own length getter. Shared by the group states and their tests.
struct stHttpHeadFacts_t {
    int32_t nStatus = 0;
    bool bHasLength = false;
    uint64_t ullLength = 0;  // total after '/' of Content-Range, else Content-Length
    bool bHasRangeStart = false;
    uint64_t ullRangeStart = 0;  // first byte of Content-Range
};
stHttpHeadFacts_t ReadHttpHeadFacts(CHttpResponseHeader& header);
