/*
 * Splits the handling of a direct subtask's events by state behind one interface. service handles
 * an event in the current state, while transition is called on the state to be entered, with the
 * index of the one being left. Init waits for the start event and Process does the fetching.
 */
#pragma once
// The direct subtask's two states. Each state class has one process-wide
// instance and holds no data; the subtask holds its current state.

#include <cstdint>

#include "SGEvent.h"

namespace siftery {

class CSGDirectSubtask;

class CSGDirectSubtaskState {
public:
    virtual ~CSGDirectSubtaskState() = default;
    virtual int service(CSGDirectSubtask* pSubtask, uint32_t uiEventCode, stStdEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CSGDirectSubtask* pSubtask) = 0;
};

class CSGDirectSubtaskStateInit : public CSGDirectSubtaskState {
public:
    int service(CSGDirectSubtask* pSubtask, uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    int transition(int nFromIndex, CSGDirectSubtask* pSubtask) override;
};

class CSGDirectSubtaskStateProcess : public CSGDirectSubtaskState {
public:
    int service(CSGDirectSubtask* pSubtask, uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    int transition(int nFromIndex, CSGDirectSubtask* pSubtask) override;

private:
    int TransitionFromInit(CSGDirectSubtask* pSubtask);
    int ProcessTimerEvent(CSGDirectSubtask* pSubtask, stStdEvent_t* pEvent);
    int ProcessGetPageEvent(CSGDirectSubtask* pSubtask, stStdEvent_t* pEvent);
};

// These values index the state table, so they must stay consecutive from 0 and within the table's
// size of two.
enum { SG_DS_STATE_INIT = 0, SG_DS_STATE_PROCESS = 1 };
CSGDirectSubtaskState* GetDirectSubtaskState(int nIndex);
const char* GetDirectSubtaskStateName(int nIndex);

}  // namespace siftery
