/*
 * Declares the interface through which a group hands an event to its current state. service
 * handles the event, while transition is called on the state being entered, which checks the
 * origin and installs itself in the group.
 */
#pragma once
// The HTTP group's two states. One process-wide instance per class, no data.

#include <cstdint>

#include "SGEvent.h"

namespace siftery {

class CSGHttpLogicConnGroup;
class CSGLogicConnection;

class CSGHttpGroupState {
public:
    virtual ~CSGHttpGroupState() = default;
    virtual int service(CSGHttpLogicConnGroup* pGroup, uint32_t uiEventCode,
                        stStdEvent_t* pEvent) = 0;
    // nFromIndex is the index of the state being left. On SG_FAIL the group keeps the state it
    // had.
    virtual int transition(int nFromIndex, CSGHttpLogicConnGroup* pGroup) = 0;
};

class CSGHttpGroupStateInit : public CSGHttpGroupState {
public:
    int service(CSGHttpLogicConnGroup* pGroup, uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    int transition(int nFromIndex, CSGHttpLogicConnGroup* pGroup) override;
};

class CSGHttpGroupStateProcess : public CSGHttpGroupState {
public:
    int service(CSGHttpLogicConnGroup* pGroup, uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    int transition(int nFromIndex, CSGHttpLogicConnGroup* pGroup) override;
    // A connection's result as the group reads it.
    int ProcessDefaultConnectEventReturn(CSGHttpLogicConnGroup* pGroup, CSGLogicConnection* pConn,
                                         int nResult);

private:
    int ProcessTimerEvent(CSGHttpLogicConnGroup* pGroup, stStdEvent_t* pEvent);
    int HandleGetPageInfoEvent(CSGHttpLogicConnGroup* pGroup, stStdEvent_t* pEvent);
    int ProcessReadHeadEvent(CSGHttpLogicConnGroup* pGroup, CSGLogicConnection* pConn);
    int ProcessReadBodyOkEvent(CSGHttpLogicConnGroup* pGroup, CSGLogicConnection* pConn);
};

// Indexes into the state table, which has room for two; a further state needs a larger table and
// its own Set call.
enum { SG_GROUP_STATE_INIT = 0, SG_GROUP_STATE_PROCESS = 1 };
CSGHttpGroupState* GetHttpGroupState(int nIndex);
const char* GetHttpGroupStateName(int nIndex);

}  // namespace siftery
