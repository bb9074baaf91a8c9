/*
 * Decides what an event does to a direct subtask, depending on the state it is in. In Init a start
 * event leads to Process, which creates and starts the HTTP group before the subtask changes
 * state. In Process, socket events go to the group owning the connection, ticks go to the groups
 * in the slots, and page requests are checked before the HTTP group gets them. The state objects
 * keep nothing between calls, so all that changes lives in the subtask passed in.
 */
#include "directsubtask/CSGDirectSubtaskStates.h"

#include <cstdio>

#include "CSGLogicConnGroup.h"
#include "CSGTask.h"
#include "ChechHealthParam.h"
#include "connection/CStateTable.h"
#include "directsubtask/CSGDirectSubtask.h"
#include "log/CLogger.h"
#include "url/url_addr.h"

namespace siftery {

namespace {

// The value GetScheme must give for a page request to be accepted.
constexpr int kSchemeHttp = 2;

// The size matches the two SG_DS_STATE values; a further state needs a larger table, its own index
// and a Set call below.
kitholm::CStateTable<CSGDirectSubtaskState, 2> g_directSubtaskStates;

// Filled when the library loads, before any engine thread runs.
struct CDirectSubtaskStateTableInit {
    // Runs as the constructor of a static object. The table is defined above it in the same source
    // file, so it is already constructed when Set is called.
    CDirectSubtaskStateTableInit() {
        g_directSubtaskStates.Set(SG_DS_STATE_INIT, "CSGDirectSubtaskStateInit",
                                  kitholm::StateInstance<CSGDirectSubtaskStateInit>());
        g_directSubtaskStates.Set(SG_DS_STATE_PROCESS, "CSGDirectSubtaskStateProcess",
                                  kitholm::StateInstance<CSGDirectSubtaskStateProcess>());
    }
} g_directSubtaskStateTableInit;

}  // namespace

CSGDirectSubtaskState* GetDirectSubtaskState(int nIndex) {
    return g_directSubtaskStates.GetState(nIndex);
}

const char* GetDirectSubtaskStateName(int nIndex) {
    return g_directSubtaskStates.GetName(nIndex);
}

// A stop is answered with RESULT_STOPPED at once, without asking any group. A page request is
// unexpected here and fails, and its payload stays in the event.
int CSGDirectSubtaskStateInit::service(CSGDirectSubtask* p, uint32_t uiEventCode, stStdEvent_t*) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pDirectSubtask is null in CSGDirectSubtaskStateInit::service");
        return SG_FAIL;
    }
    switch (uiEventCode) {
        case ET_START_TASK_REQ:
            // transition is called on the state being entered and receives the index of the one
            // being left.
            return GetDirectSubtaskState(SG_DS_STATE_PROCESS)->transition(SG_DS_STATE_INIT, p);
        case ET_STOP_TASK_REQ:
            return CSGDirectSubtask::RESULT_STOPPED;
        case ET_SCHEDULE_TIMEUP:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in DirectSubtask init status.",
                   p->GetTaskID(), uiEventCode);
            return SG_FAIL;
    }
}

// No event leads back to Init; the subtask's init and fini set that state directly.
int CSGDirectSubtaskStateInit::transition(int, CSGDirectSubtask*) {
    return SG_FAIL;
}

int CSGDirectSubtaskStateProcess::transition(int nFromIndex, CSGDirectSubtask* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pDirectSubtask is null in "
               "CSGDirectSubtaskStateProcess::transition");
        return SG_FAIL;
    }
    if (nFromIndex == SG_DS_STATE_INIT) return TransitionFromInit(p);
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect state %s transfer to Direct Subtask Process",
           p->GetTaskID(), GetDirectSubtaskStateName(nFromIndex));
    return SG_FAIL;
}

int CSGDirectSubtaskStateProcess::TransitionFromInit(CSGDirectSubtask* p) {
    CSGLogicConnGroup* pGroup = p->NewConnGroup(CSGDirectSubtask::CONN_TYPE_HTTP);
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)DirectSubtask Create group failed in "
               "<CSGDirectSubtaskStateProcess::TransitionFromInit>",
               p->GetTaskID());
        // There is no slot to free, so this only stops what other groups exist and yields SG_FAIL
        // when none is left.
        return p->HandleConnGroupStop(nullptr, SG_FAIL);
    }
    // Stored before the start event, so that a failing start finds the group in its slot and
    // HandleConnGroupStop can delete it.
    p->m_pConnGroup[CSGDirectSubtask::HTTP_GROUP_ID] = pGroup;
    int nRet = p->ProcessDefaultEventReturn(pGroup, pGroup->ProcessStartEvent(), ET_START_TASK_REQ);
    // The state changes only after a result of 0; otherwise the subtask stays in Init.
    if (nRet != 0) return nRet;
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) change from Init to Process", p->GetTaskID());
    p->SetState(this);
    return 0;
}

int CSGDirectSubtaskStateProcess::service(CSGDirectSubtask* p, uint32_t uiEventCode,
                                          stStdEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pDirectSubtask is null in "
               "CSGDirectSubtaskStateProcess::service");
        return SG_FAIL;
    }
    switch (uiEventCode) {
        case ET_STOP_TASK_REQ:
            return p->StopAllConnGroups(CSGDirectSubtask::RESULT_STOPPED);
        case ET_TCP_CONNECT:
        case ET_TCP_MESSAGE_SEND:
        case ET_TCP_MESSAGE_RECV: {
            CSGLogicConnGroup* pGroup = p->GetConnGroupByConnection(
                static_cast<int32_t>(pEvent->uiID), pEvent->uiSeq);
            // The connection is unknown or already released: the event is dropped and the task
            // carries on.
            if (pGroup == nullptr) return 0;
            return p->ProcessDefaultEventReturn(pGroup, pGroup->ProcessEvent(uiEventCode, pEvent),
                                                uiEventCode);
        }
        case ET_SCHEDULE_TIMEUP:
            return ProcessTimerEvent(p, pEvent);
        case ET_GETPAGE:
            return ProcessGetPageEvent(p, pEvent);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Unexpect Event %d come in DirectSubtask process status.",
                   p->GetTaskID(), uiEventCode);
            return SG_FAIL;
    }
}

// Gives the tick to each group and gathers their byte counters. A finished page is only
// remembered, so that the remaining groups still get their tick, whereas another non-zero code
// ends the loop at once.
int CSGDirectSubtaskStateProcess::ProcessTimerEvent(CSGDirectSubtask* p, stStdEvent_t* pEvent) {
    bool bNextPage = false;
    for (int i = 0; i < CSGDirectSubtask::GROUP_SLOTS; ++i) {
        CSGLogicConnGroup* pGroup = p->m_pConnGroup[i];
        if (pGroup == nullptr) continue;
        int nRet = p->ProcessDefaultEventReturn(pGroup, pGroup->ProcessTimerEvent(pEvent),
                                                ET_SCHEDULE_TIMEUP);
        if (nRet != 0 && nRet != CSGDirectSubtask::RESULT_NEXT_PAGE) return nRet;
        if (nRet == CSGDirectSubtask::RESULT_NEXT_PAGE) bNextPage = true;
        // The result can be 0 although the group was deleted, namely when another group is still
        // stopping, so its counters are read only if the slot still holds it.
        if (p->m_pConnGroup[i] == pGroup) {
            const uint32_t* pCounters = pGroup->GetCounters();
            // Adding and then resetting counts each byte once: a group that sent 100 bytes adds
            // 100 now and begins at 0 for the next tick.
            for (int c = 0; c < 4; ++c) p->m_uiCounters[c] += pCounters[c];
            pGroup->ResetCounters();
        }
    }
    return bNextPage ? CSGDirectSubtask::RESULT_NEXT_PAGE : 0;
}

// Checks the URL before a connection is spent on it. A refused request is handed back with its own
// result code and the method returns 0, because one bad page must not end the whole task.
int CSGDirectSubtaskStateProcess::ProcessGetPageEvent(CSGDirectSubtask* p, stStdEvent_t* pEvent) {
    auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
    if (pRequest == nullptr) return 0;
    // From here the subtask answers for the request.
    pEvent->pData = nullptr;
    url_addr* pUrl = p->GetUrlAddress();
    // One url_addr object serves all requests of the subtask, so the parts of the previous URL are
    // cleared first.
    pUrl->Clear();
    if (!pUrl->ParseUrl(pRequest->szNodeURL, 0)) {
        p->HandBack(pRequest, SG_PAGE_BAD_URL);
        return 0;
    }
    if (pUrl->GetScheme() != kSchemeHttp) {
        p->HandBack(pRequest, SG_PAGE_NOT_HTTP);
        return 0;
    }
    // snprintf cuts a host name that is too long and still terminates it.
    std::snprintf(pRequest->szHostName, sizeof(pRequest->szHostName), "%s", pUrl->GetHostName());
    CSGLogicConnGroup* pGroup = p->m_pConnGroup[CSGDirectSubtask::HTTP_GROUP_ID];
    // The slot can be empty while the state is still Process, after the group was freed by a stop
    // or a failure.
    if (pGroup == nullptr) {
        p->HandBack(pRequest, SG_PAGE_CONNECT_FAILED);
        return 0;
    }
    // Put back for the group, which takes the request out of the event's payload.
    pEvent->pData = pRequest;
    int nGroup = pGroup->ProcessEvent(ET_GETPAGE, pEvent);
    // The group took the request (a connection, or back in the task's queue).
    pEvent->pData = nullptr;
    return p->ProcessDefaultEventReturn(pGroup, nGroup, ET_GETPAGE);
}

}  // namespace siftery
