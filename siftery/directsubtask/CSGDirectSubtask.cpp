/*
 * Drives the page fetching of one task by handing each event to a current state object, which
 * calls back here to create, find, stop or free connection groups. Groups sit in a six-slot array
 * indexed by group id, and NewConnGroup makes one kind only, the HTTP group meant for slot 1.
 * Group results pass through ProcessDefaultEventReturn, which turns them into the codes the task
 * acts on. init has to succeed first, because Dispatch refuses events while no state is set; fini
 * frees the groups and the URL object and goes back to the Init state.
 */
#include "directsubtask/CSGDirectSubtask.h"

#include <cstdio>
#include <new>

#include "CSGConnectionManager.h"
#include "CSGLogicConnGroup.h"
#include "CSGTask.h"
#include "ChechHealthParam.h"
#include "directsubtask/CSGDirectSubtaskStates.h"
#include "httpconngroup/CSGHttpLogicConnGroup.h"
#include "log/CLogger.h"
#include "url/url_addr.h"

namespace siftery {

CSGDirectSubtask::CSGDirectSubtask() = default;

// Works with or without an earlier fini, since fini leaves the slots and m_pUrlAddr null.
CSGDirectSubtask::~CSGDirectSubtask() {
    for (int i = 0; i < GROUP_SLOTS; ++i) FreeGroupSlot(i);
    delete m_pUrlAddr;
}

// 0 stands for no task, so lines logged before init or after fini show ETK0.
int32_t CSGDirectSubtask::GetTaskID() const {
    return m_pTask != nullptr ? m_pTask->GetTaskID() : 0;
}

// The connection limit is corrected in the task's own record, where NewConnGroup reads it later: 0
// or 1001 becomes 20, while 1 and 1000 stay as they are.
int CSGDirectSubtask::init(CSGTask* pTask) {
    m_pTask = pTask;
    stDirectSubtaskProfile_t& stProfile = pTask->GetTaskInfo().stDirectSubtaskProfile;
    if (stProfile.nMaxConnPerGroup <= 0 || stProfile.nMaxConnPerGroup > MAX_CONN_PER_GROUP_LIMIT)
        stProfile.nMaxConnPerGroup = MAX_CONN_PER_GROUP_DEFAULT;
    ClearCounters();
    // Placeholder until StopAllConnGroups stores a real code.
    m_nStopCode = -2;
    m_pConnManager = pTask->GetConnectionManager();
    if (m_pConnManager == nullptr) return SG_FAIL;
    m_pUrlAddr = new (std::nothrow) url_addr();
    if (m_pUrlAddr == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "DirectSubtask cann't create url_addr object for memory limitation");
        return SG_FAIL;
    }
    // Set last, so that a new object whose init failed still has no state and Dispatch answers
    // SG_FAIL.
    m_pState = GetDirectSubtaskState(SG_DS_STATE_INIT);
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being created successfully and come to init status",
           pTask->GetTaskID());
    return 0;
}

// The slot is emptied before fini runs, so whatever looks into it during the teardown finds null
// and not a half-closed group. A second call for the same slot does nothing.
void CSGDirectSubtask::FreeGroupSlot(int nSlot) {
    CSGLogicConnGroup* pGroup = m_pConnGroup[nSlot];
    if (pGroup == nullptr) return;
    m_pConnGroup[nSlot] = nullptr;
    pGroup->fini();
    delete pGroup;
}

void CSGDirectSubtask::fini() {
    if (m_pTask != nullptr)
        KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being destroyed successfully", m_pTask->GetTaskID());
    // Groups go while m_pTask is still set, because they were initialised with that task.
    for (int i = 0; i < GROUP_SLOTS; ++i) FreeGroupSlot(i);
    m_pTask = nullptr;
    if (m_pUrlAddr != nullptr) m_pUrlAddr->Clear();
    delete m_pUrlAddr;
    m_pUrlAddr = nullptr;
    ClearCounters();
    // Init and not null: a tick that arrives after fini is still answered with 0 and a stop with
    // RESULT_STOPPED.
    m_pState = GetDirectSubtaskState(SG_DS_STATE_INIT);
}

void CSGDirectSubtask::ClearCounters() {
    for (uint32_t& uiCounter : m_uiCounters) uiCounter = 0;
}

int CSGDirectSubtask::Dispatch(uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (m_pState == nullptr) return SG_FAIL;
    return m_pState->service(this, uiEventCode, pEvent);
}

int CSGDirectSubtask::ProcessStartEvent() {
    return Dispatch(ET_START_TASK_REQ, nullptr);
}

int CSGDirectSubtask::ProcessStopEvent() {
    return Dispatch(ET_STOP_TASK_REQ, nullptr);
}

int CSGDirectSubtask::ProcessTimerEvent(stStdEvent_t* pEvent) {
    return Dispatch(ET_SCHEDULE_TIMEUP, pEvent);
}

int CSGDirectSubtask::ProcessConnectEvent(stStdEvent_t* pEvent) {
    return Dispatch(ET_TCP_CONNECT, pEvent);
}

int CSGDirectSubtask::ProcessSendEvent(stStdEvent_t* pEvent) {
    return Dispatch(ET_TCP_MESSAGE_SEND, pEvent);
}

int CSGDirectSubtask::ProcessRecvEvent(stStdEvent_t* pEvent) {
    return Dispatch(ET_TCP_MESSAGE_RECV, pEvent);
}

int CSGDirectSubtask::ProcessGetPageEvent(stStdEvent_t* pEvent) {
    return Dispatch(ET_GETPAGE, pEvent);
}

// The result code has to be stored before the hand-over. When the task answers non-zero the
// request is deleted here, and with 0 it is left to the task, so the caller must not touch
// pRequest afterwards in either case.
void CSGDirectSubtask::HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode) {
    pRequest->nResultCode = nResultCode;
    if (m_pTask->ProcessGetPageResult(pRequest) != 0) delete pRequest;
}

CSGLogicConnGroup* CSGDirectSubtask::GetConnGroup(int32_t nGroupID, uint32_t uiGroupSeq) {
    if (nGroupID < 0 || nGroupID >= GROUP_SLOTS || uiGroupSeq >= GROUP_SLOTS) return nullptr;
    return m_pConnGroup[nGroupID];
}

// Leads from a socket event to its group by way of the connection manager, which records the
// parent of each connection. Null makes the Process state drop the event without failing the task.
CSGLogicConnGroup* CSGDirectSubtask::GetConnGroupByConnection(int32_t nConnID,
                                                               uint32_t uiConnSeq) {
    if (nConnID < 1 || nConnID > SG_MAX_CONN_NUM) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, Invalide ConnID %d or ConnSeq %d!", nConnID,
               uiConnSeq);
        return nullptr;
    }
    stConnParent_t stParent{};
    // Logged as a message and not as an error, since a socket event can arrive after its
    // connection was released.
    if (m_pConnManager->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG,
               "GetConnectionParentInfo failed, Maybe Connection is free!(ConnID %d, ConnSeq %d)",
               nConnID, uiConnSeq);
        return nullptr;
    }
    if (stParent.nGroupID < 0 || stParent.nGroupID >= GROUP_SLOTS) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, nGroupID %d out of bound, CN(%d,%u)",
               stParent.nGroupID, nConnID, uiConnSeq);
        return nullptr;
    }
    CSGLogicConnGroup* pGroup = m_pConnGroup[stParent.nGroupID];
    if (pGroup == nullptr)
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, Invalide GroupID %d!", stParent.nGroupID);
    return pGroup;
}

// Returns a group that is not yet in any slot; the caller stores it there and so takes ownership.
CSGLogicConnGroup* CSGDirectSubtask::NewConnGroup(int32_t eConnType) {
    if (eConnType != CONN_TYPE_HTTP) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, Invalid v_eConnType %d in <CSGDirectSubtask::NewConnGroup>",
               eConnType);
        return nullptr;
    }
    const stTaskInfo_t& stInfo = m_pTask->GetTaskInfo();
    stConnGroupInfo_t stGroupInfo{};
    // Must equal the slot the group is stored in, because HandleConnGroupStop finds the slot
    // through this id.
    stGroupInfo.nGroupID = HTTP_GROUP_ID;
    stGroupInfo.uiGroupSeq = 1;
    stGroupInfo.eSubTaskType = SG_SUBTASK_DIRECT;
    stGroupInfo.nMaxConns = stInfo.stDirectSubtaskProfile.nMaxConnPerGroup;
    stGroupInfo.nRetryTimes = stInfo.stDirectSubtaskProfile.nRetryTimes;
    stGroupInfo.nTimeOut = static_cast<int32_t>(stInfo.stTaskBasicProfile.uiConnTimeOut);
    CSGHttpLogicConnGroup* pGroup = new (std::nothrow) CSGHttpLogicConnGroup();
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Direct subtask start failed for connection group create fail.");
        return nullptr;
    }
    if (pGroup->init(stGroupInfo, m_pTask) != 0) {
        pGroup->fini();
        delete pGroup;
        return nullptr;
    }
    return pGroup;
}

// Translates a group's result for the task: GROUP_PAGE_DONE (502) becomes RESULT_NEXT_PAGE (402)
// and 0 stays 0. The other cases go through HandleConnGroupStop, which deletes the group, so
// afterwards pGroup may be used only if its slot still holds it.
int CSGDirectSubtask::ProcessDefaultEventReturn(CSGLogicConnGroup* pGroup, int nResult,
                                                uint32_t) {
    switch (nResult) {
        case 0:
            return 0;
        case GROUP_STOPPED:
            return HandleConnGroupStop(pGroup, m_nStopCode);
        case GROUP_PAGE_DONE:
            return RESULT_NEXT_PAGE;
        case SG_FAIL:
            return HandleConnGroupStop(pGroup, SG_FAIL);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Unexpected rtncode %d in <CSGDirectSubtask::ProcessDefaultEventReturn>",
                   GetTaskID(), nResult);
            return HandleConnGroupStop(pGroup, SG_FAIL);
    }
}

int CSGDirectSubtask::HandleConnGroupStop(CSGLogicConnGroup* pGroup, int nCode) {
    if (pGroup != nullptr) {
        const int32_t nSlot = pGroup->m_stConnGroupInfo.nGroupID;
        // The pointer comparison keeps a group that is not, or no longer, in the slot from freeing
        // another one that is.
        if (nSlot >= 0 && nSlot < GROUP_SLOTS && m_pConnGroup[nSlot] == pGroup) FreeGroupSlot(nSlot);
    }
    if (nCode != SG_FAIL)
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_nDirectSubtaskStopCode %d is invalid in "
               "CSGDirectSubtask::HandleConnGroupStop",
               nCode);
    return StopAllConnGroups(SG_FAIL);
}

// A group that answers its stop event with non-zero is finished and freed at once; one that
// answers 0 needs more time and keeps its slot. The result is 0 while such a group is left. With
// no groups at all, StopAllConnGroups(401) returns 401 immediately.
int CSGDirectSubtask::StopAllConnGroups(int nCode) {
    m_nStopCode = nCode;
    bool bLeft = false;
    for (int i = 0; i < GROUP_SLOTS; ++i) {
        CSGLogicConnGroup* pGroup = m_pConnGroup[i];
        if (pGroup == nullptr) continue;
        if (pGroup->ProcessStopEvent() != 0)
            FreeGroupSlot(i);
        else
            bLeft = true;
    }
    return bLeft ? 0 : m_nStopCode;
}

}  // namespace siftery
