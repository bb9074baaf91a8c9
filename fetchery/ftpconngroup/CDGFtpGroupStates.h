#pragma once
// The five states of an FTP connection group. Each exists once in the
// process (created under a mutex on first use), keeps no data, and serves
// every FTP group on the process thread. Results are group codes.

#include <cstdint>

#include "CDGGroupStates.h"
#include "ftpconngroup/CDGFtpLogicConnGroup.h"

typedef CDGGroupState<CDGFtpLogicConnGroup, stFtpGroupEvent_t> CDGFtpGroupState;

class CDGFtpGroupStateTable {
public:
    enum { STATE_INIT = 0, STATE_GETINFO, STATE_GETINFOOK, STATE_GETDATA, STATE_GETDATAOK, STATE_COUNT };
    static CDGFtpGroupState* GetState(int nIndex);
    static const char* GetStateName(int nIndex);
};

// What the shared group states work with for FTP.
struct CDGFtpGroupKind {
    typedef CDGFtpLogicConnGroup Group;
    typedef stFtpGroupEvent_t Event;
    typedef CDGFtpLogicConnection Conn;
    typedef CDGFtpGroupStateTable Table;
    typedef CDGFtpGroupState State;
    static int RetryConnection(CDGFtpLogicConnGroup* pGroup, CDGLogicConnection* pConn) {
        return pGroup->HandleConnectionRetry(pConn);
    }
};

class CDGFtpGroupStateInit : public CDGGroupStateCommon<CDGFtpGroupKind> {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};

// What GetInfo and GetData share, in FTP's words.
class CDGFtpGroupStateWorking : public CDGGroupStateWorking<CDGFtpGroupKind> {
protected:
    CDGFtpGroupStateWorking();
};

// Its connections learn the file size (flow GET_INFO).
class CDGFtpGroupStateGetInfo : public CDGFtpGroupStateWorking {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
    int ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet, uint32_t uiCode) override;
    int ProcessGetInfoEvent(CDGFtpLogicConnGroup* pGroup, CDGFtpLogicConnection* pConn);

protected:
    void PrepareConnection(CDGFtpLogicConnection* pConn) override;
};

class CDGFtpGroupStateGetInfoOk : public CDGGroupStateCommon<CDGFtpGroupKind> {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};

// Its connections fetch pieces (flow GET_DATA).
class CDGFtpGroupStateGetData : public CDGFtpGroupStateWorking {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
    int ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet, uint32_t uiCode) override;

protected:
    void PrepareConnection(CDGFtpLogicConnection* pConn) override;
};

class CDGFtpGroupStateGetDataOk : public CDGGroupStateCommon<CDGFtpGroupKind> {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};
