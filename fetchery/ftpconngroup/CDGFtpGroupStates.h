#pragma once
// The five states of an FTP connection group. Each exists once in the
// process (created under a mutex on first use), keeps no data, and serves
// every FTP group on the process thread. Results are group codes.

#include <cstdint>

#include "ftpconngroup/CDGFtpLogicConnGroup.h"

class CDGFtpGroupState {
public:
    virtual ~CDGFtpGroupState() = default;
    virtual int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) = 0;
};

class CDGFtpGroupStateTable {
public:
    enum { STATE_INIT = 0, STATE_GETINFO, STATE_GETINFOOK, STATE_GETDATA, STATE_GETDATAOK, STATE_COUNT };
    static CDGFtpGroupState* GetState(int nIndex);
    static const char* GetStateName(int nIndex);
};

class CDGFtpGroupStateInit : public CDGFtpGroupState {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};

// What GetInfo and GetData share: connection events, the tick, the creation
// of connections and the handling of connection return codes.
class CDGFtpGroupStateWorking : public CDGFtpGroupState {
public:
    int HandleConnEvent(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent);
    int HandleTick(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent);
    virtual int ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup,
                                                 CDGLogicConnection* pConn, int nRet) = 0;
    // Creates one connection in flow mode nFlow and starts it; its start
    // result through the return mapping.
    int CreateAndStart(CDGFtpLogicConnGroup* pGroup, int32_t nFlow, const char* szFailText);
};

class CDGFtpGroupStateGetInfo : public CDGFtpGroupStateWorking {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
    int ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet) override;
    int ProcessGetInfoEvent(CDGFtpLogicConnGroup* pGroup, CDGFtpLogicConnection* pConn);
};

class CDGFtpGroupStateGetInfoOk : public CDGFtpGroupState {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};

class CDGFtpGroupStateGetData : public CDGFtpGroupStateWorking {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
    int ProcessDefaultConnectEventReturn(CDGFtpLogicConnGroup* pGroup, CDGLogicConnection* pConn,
                                         int nRet) override;
};

class CDGFtpGroupStateGetDataOk : public CDGFtpGroupState {
public:
    int service(CDGFtpLogicConnGroup* pGroup, stFtpGroupEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnGroup* pGroup) override;
};
