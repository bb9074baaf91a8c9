#pragma once
// The five states of an HTTP connection group. Each exists once in the
// process (created under a mutex on first use), keeps no data, and serves
// every HTTP group on the process thread. Results are group codes.

#include <cstdint>

#include "CDGGroupStates.h"
#include "httpconngroup/CDGHttpLogicConnGroup.h"

class CHttpResponseHeader;

typedef CDGGroupState<CDGHttpLogicConnGroup, stHttpGroupEvent_t> CDGHttpGroupState;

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

// What the shared group states work with for HTTP.
struct CDGHttpGroupKind {
    typedef CDGHttpLogicConnGroup Group;
    typedef stHttpGroupEvent_t Event;
    typedef CDGHttpLogicConnection Conn;
    typedef CDGHttpGroupStateTable Table;
    typedef CDGHttpGroupState State;
    static int RetryConnection(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn) {
        return pGroup->HandleConnectionRetry(pConn, true);
    }
};

class CDGHttpGroupStateInit : public CDGGroupStateCommon<CDGHttpGroupKind> {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
};

// What GetInfo and GetData share, in HTTP's words: a connection that read a
// response head (609 from its head state) is judged by the state's head rule.
class CDGHttpGroupStateWorking : public CDGGroupStateWorking<CDGHttpGroupKind> {
public:
    virtual int ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup,
                                     CDGHttpLogicConnection* pConn) = 0;

protected:
    CDGHttpGroupStateWorking();
    int ProcessConnectionAnswer(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn, int nRet,
                                uint32_t uiCode) override;
};

class CDGHttpGroupStateGetInfo : public CDGHttpGroupStateWorking {
public:
    int service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) override;
    int ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup, CDGHttpLogicConnection* pConn) override;
    int ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet, uint32_t uiCode) override;
};

class CDGHttpGroupStateGetInfoOk : public CDGGroupStateCommon<CDGHttpGroupKind> {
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

protected:
    int RestartInfoConnection(CDGHttpLogicConnGroup* pGroup, CDGLogicConnection* pConn) override;
};

class CDGHttpGroupStateGetDataOk : public CDGGroupStateCommon<CDGHttpGroupKind> {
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
