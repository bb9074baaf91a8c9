/*
 * Declares the interface of a state machine: an abstract state with one call for an event that
 * arrives and one for entry from another state, and the concrete states that implement both. A
 * state is looked up by its index and handed the subtask on each call, so the subtask has to carry
 * whatever must survive between events. The GetSeed and GetData states add helpers that take a
 * return code or an event body and give back an int result.
 */
#pragma once
// The five states of the transfer subtask. Each exists once in the process
// (created under a mutex on first use), keeps no data and serves every
// transfer subtask on the process thread. Results are the subtask's (0, 431
// to 436, -1).

#include <cstdint>

class CDGTransferSubtask;
class CDGLogicConnGroup;

struct stTransferSubtaskEvent_t {
    uint32_t uiCode;
    // Untyped, so a handler has to choose the cast from uiCode.
    void* pEventBody;
};

class CDGTransferSubtaskState {
public:
    virtual ~CDGTransferSubtaskState() = default;
    virtual int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) = 0;
    // Called on the state being entered, with nFromIndex naming the one being left, so a target
    // can tell its permitted predecessors apart.
    virtual int transition(int nFromIndex, CDGTransferSubtask* pSubtask) = 0;
};

CDGTransferSubtaskState* GetTransferSubtaskState(int nIndex);
const char* GetTransferSubtaskStateName(int nIndex);

// GetData's mapping of a group's answer to the subtask's action.
int TransferGetDataReturn(CDGTransferSubtask* pSubtask, CDGLogicConnGroup* pGroup, int nRet,
                          uint32_t uiCode);

class CDGTransferSubtaskStateInit : public CDGTransferSubtaskState {
public:
    int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGTransferSubtask* pSubtask) override;
};

class CDGTransferSubtaskStateGetSeed : public CDGTransferSubtaskState {
public:
    int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGTransferSubtask* pSubtask) override;
    int ProcessDefaultEventReturn(CDGTransferSubtask* pSubtask, int nRet, uint32_t uiCode);
};

class CDGTransferSubtaskStateGetSeedOk : public CDGTransferSubtaskState {
public:
    int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGTransferSubtask* pSubtask) override;
};

class CDGTransferSubtaskStateGetData : public CDGTransferSubtaskState {
public:
    int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGTransferSubtask* pSubtask) override;
    // Takes the group as an argument, unlike GetSeed's method of the same name, so the caller
    // names the group whose answer nRet is.
    int ProcessDefaultEventReturn(CDGTransferSubtask* pSubtask, CDGLogicConnGroup* pGroup, int nRet,
                                  uint32_t uiCode);
    int ProcessTimeUpEvent(CDGTransferSubtask* pSubtask, void* pBody);
    int ProcessConnEvent(CDGTransferSubtask* pSubtask, uint32_t uiCode, void* pBody);
    int ProcessGetInfoEvent(CDGTransferSubtask* pSubtask, CDGLogicConnGroup* pGroup);
    int ProcessRedirectEvent(CDGTransferSubtask* pSubtask, CDGLogicConnGroup* pGroup);
};

class CDGTransferSubtaskStateGetDataOk : public CDGTransferSubtaskState {
public:
    int service(CDGTransferSubtask* pSubtask, stTransferSubtaskEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGTransferSubtask* pSubtask) override;
};
