/*
 * Declares the state objects a URL subtask moves through, behind one interface: service takes an
 * event, and transition takes the index of a state and the subtask. Both get the subtask as an
 * argument because the states have no fields of their own to remember it in. States are looked up
 * by plain integer index. The two fetching states add helpers for the default event return, the
 * information event and the redirect event.
 */
#pragma once
// The five states of the URL subtask. Each exists once in the process
// (created under a mutex on first use), keeps no data and serves every URL
// subtask on the process thread. Results are the subtask's (0, 401..408, -1).

#include <cstdint>

class CDGUrlSubtask;

// The body is an untyped pointer with no size, and the struct has no destructor, so copying or
// dropping an event never copies or frees what it points to.
struct stUrlSubtaskEvent_t {
    uint32_t uiCode;
    void* pEventBody;
};

class CDGUrlSubtaskState {
public:
    virtual ~CDGUrlSubtaskState() = default;
    virtual int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) = 0;
    // The state being left is named by index, not by pointer.
    virtual int transition(int nFromIndex, CDGUrlSubtask* pSubtask) = 0;
};

CDGUrlSubtaskState* GetUrlSubtaskState(int nIndex);
const char* GetUrlSubtaskStateName(int nIndex);

class CDGUrlSubtaskStateInit : public CDGUrlSubtaskState {
public:
    int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGUrlSubtask* pSubtask) override;
};

class CDGUrlSubtaskStateGetInfo : public CDGUrlSubtaskState {
public:
    int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGUrlSubtask* pSubtask) override;
    int ProcessDefaultEventReturn(CDGUrlSubtask* pSubtask, int nRet, uint32_t uiCode);
    int ProcessGetInfoEvent(CDGUrlSubtask* pSubtask);
    int ProcessRedirectEvent(CDGUrlSubtask* pSubtask);
};

class CDGUrlSubtaskStateGetInfoOk : public CDGUrlSubtaskState {
public:
    int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGUrlSubtask* pSubtask) override;
};

class CDGUrlSubtaskStateGetData : public CDGUrlSubtaskState {
public:
    int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGUrlSubtask* pSubtask) override;
    int ProcessDefaultConnectEventReturn(CDGUrlSubtask* pSubtask, int nRet, uint32_t uiCode);
    int ProcessGetInfoEvent(CDGUrlSubtask* pSubtask);
    int ProcessRedirectEvent(CDGUrlSubtask* pSubtask);
};

class CDGUrlSubtaskStateGetDataOk : public CDGUrlSubtaskState {
public:
    int service(CDGUrlSubtask* pSubtask, stUrlSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGUrlSubtask* pSubtask) override;
};
