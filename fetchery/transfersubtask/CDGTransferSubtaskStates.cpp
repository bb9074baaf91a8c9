/*
 * Runs the transfer subtask as a five-state machine: an event goes to the current state's service,
 * which acts on the subtask or its connection groups and returns the code the task reads. One
 * static table serves all subtasks, so whatever belongs to a single subtask is kept in the object
 * passed in as p. A start without a ready seed goes through GetSeed and GetSeedOk, where a second
 * start event is needed to reach GetData; a ready seed leads there directly. GetData passes
 * connection and timer events to the groups and turns their results into stops, black-listing or a
 * move to GetDataOk. From GetDataOk a start event leads back to GetData.
 */
#include "transfersubtask/CDGTransferSubtaskStates.h"

#include "CDGLogicConnGroup.h"
#include "CDGTask.h"
#include "DGEvent.h"
#include "connection/CStateTable.h"
#include "log/CLogger.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "transfersubtask/CDGTransferSubtask.h"
#include "url/UrlUtility.h"

namespace {

// The indexes 0 to 4 used to fill the table must match the STATE_ enum of CDGTransferSubtask,
// because states are looked up by those enum values.
typedef kitholm::CStateTable<CDGTransferSubtaskState, 5> TransferStateTable;

// The table is a function-local static, built on the first call, so a lookup made from another
// file's static initialiser still finds it filled.
const TransferStateTable& Table() {
    static const TransferStateTable table = [] {
        TransferStateTable t;
        t.Set(0, "CDGTransferSubtaskStateInit",
              kitholm::StateInstance<CDGTransferSubtaskStateInit>());
        t.Set(1, "CDGTransferSubtaskStateGetSeed",
              kitholm::StateInstance<CDGTransferSubtaskStateGetSeed>());
        t.Set(2, "CDGTransferSubtaskStateGetSeedOk",
              kitholm::StateInstance<CDGTransferSubtaskStateGetSeedOk>());
        t.Set(3, "CDGTransferSubtaskStateGetData",
              kitholm::StateInstance<CDGTransferSubtaskStateGetData>());
        t.Set(4, "CDGTransferSubtaskStateGetDataOk",
              kitholm::StateInstance<CDGTransferSubtaskStateGetDataOk>());
        return t;
    }();
    return table;
}

// Forces the table to be built while this file's statics are initialised instead of at the first
// event.
const bool g_bTableFilled = (Table(), true);

typedef CDGTransferSubtask T;

// Changes state by calling the target's transition, which checks nFrom, calls SetState and does
// the entry work. Its result becomes the result of the event being handled, so a state change and
// its first action are reported to the task as one code.
int Enter(int nTarget, int nFrom, T* p) {
    return GetTransferSubtaskState(nTarget)->transition(nFrom, p);
}

// The downcast holds as long as table entry 3 is filled with CDGTransferSubtaskStateGetData.
CDGTransferSubtaskStateGetData* GetData() {
    return static_cast<CDGTransferSubtaskStateGetData*>(GetTransferSubtaskState(T::STATE_GET_DATA));
}

int NullSubtask(const char* szWhere) {
    KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pTransferSubtask is null in %s", szWhere);
    return -1;
}

}  // namespace

CDGTransferSubtaskState* GetTransferSubtaskState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* GetTransferSubtaskStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// Gives code outside this file the same mapping of group results that GetData uses for its own
// events, so a group started elsewhere is stopped or black-listed by the same rules.
int TransferGetDataReturn(CDGTransferSubtask* p, CDGLogicConnGroup* pGroup, int nRet,
                          uint32_t uiCode) {
    return GetData()->ProcessDefaultEventReturn(p, pGroup, nRet, uiCode);
}

// ---- Init

int CDGTransferSubtaskStateInit::service(T* p, stTransferSubtaskEvent_t* pEvent) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateInit::service");
    switch (pEvent->uiCode) {
        case START_TASK:
            // With the seed ready, the file size needs no request, so both seed states are
            // skipped.
            if (p->m_bSeedReady) return Enter(T::STATE_GET_DATA, T::STATE_INIT, p);
            return Enter(T::STATE_GET_SEED, T::STATE_INIT, p);
        case STOP_TASK:
            return CDGTask::TRN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask init status.",
                   pEvent->uiCode);
            return -1;
    }
}

// Init is where a subtask begins and can't be entered again; an attempt yields -1 and leaves the
// state unchanged.
int CDGTransferSubtaskStateInit::transition(int, T*) {
    return -1;
}

// ---- GetSeed

int CDGTransferSubtaskStateGetSeed::transition(int nFromIndex, T* p) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetSeed::transition");
    if (nFromIndex != T::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Transfer Subtask GetSeed",
               GetTransferSubtaskStateName(nFromIndex));
        return -1;
    }
    // Checked before SetState, so a refusal (434) leaves the subtask in Init, where a later start
    // event is still accepted.
    int nRet = p->CheckStartSwitches();
    if (nRet != 0) return nRet;
    KH_LOG(LOG_LEVEL_STA, "Status Info, TransferSubtask in GetSeed from Init. Task(%d, %d)",
           p->TaskNumber(), p->TaskSeq());
    p->SetState(T::STATE_GET_SEED);
    return ProcessDefaultEventReturn(p, p->RequestDownloadInfo(), START_TASK);
}

// Turns the result of asking for the download information into a task result. A missing server
// connection ends the subtask with TRN_ENDED, while unknown codes are logged and become -1.
int CDGTransferSubtaskStateGetSeed::ProcessDefaultEventReturn(T*, int nRet, uint32_t) {
    switch (nRet) {
        case 0:
            return 0;
        case CDGTask::DG_SERVER_NOT_CONNECTED:
            return CDGTask::TRN_ENDED;
        case -1:
            return -1;
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGTransferSubtaskStateGetSeed::ProcessDefaultEventReturn!",
                   nRet);
            return -1;
    }
}

int CDGTransferSubtaskStateGetSeed::service(T* p, stTransferSubtaskEvent_t* pEvent) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetSeed::service");
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return CDGTask::TRN_STOPPED;  // an outstanding request is not withdrawn
        case ET_TIMER:
            // The timer drives the retries. RequestDownloadInfo does nothing while a request is
            // out, so ticks during the wait don't send a second one.
            return ProcessDefaultEventReturn(p, p->RequestDownloadInfo(), ET_TIMER);
        case 501: {
            // Cleared before the answer is examined, so that even an unusable answer lets a later
            // tick ask again.
            p->m_bGetDownloadInfoSent = 0;
            auto* pRsp = static_cast<const CDGGetDownloadInfoRsp*>(pEvent->pEventBody);
            if (pRsp == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Defence Code Check, v_pEvent->pEventBody is null in "
                       "CDGTransferSubtaskStateGetSeed::service");
                return -1;
            }
            // Code 702 uses up one retry and returns 0, leaving the next request to the timer.
            // With 2 retries left, two such answers are absorbed (2 to 1, 1 to 0) and the third
            // ends the subtask.
            if (pRsp->ErrorCode == 702) {
                if (p->m_uiGetDownloadInfoRetryTimes == 0) {
                    KH_LOG(LOG_LEVEL_MSG, "Get Download Info Retry finish!");
                    return CDGTask::TRN_ENDED;
                }
                --p->m_uiGetDownloadInfoRetryTimes;
                return 0;
            }
            // An answer other than 702, even a failing one, restores the full retry count, so the
            // count limits consecutive 702 answers.
            p->m_uiGetDownloadInfoRetryTimes = p->GetProfile()->uiServerRetryTimes;
            if (pRsp->ErrorCode != 0) {
                KH_LOG(LOG_LEVEL_MSG, "Transfer subtask get download info failed for task %d",
                       p->TaskNumber());
                return CDGTask::TRN_DOWNLOAD_INFO_ERROR;
            }
            // The size is stored before the state changes because GetData later compares what the
            // groups find with these two fields.
            p->m_bSeedReady = 1;
            p->uiFileSizeGB = pRsp->DGResourceInfo.FileSizeGB;
            p->uiFileSizeB = pRsp->DGResourceInfo.FileSizeB;
            p->GetProfile()->uiDGRID = pRsp->DGRID;
            return Enter(T::STATE_GET_SEED_OK, T::STATE_GET_SEED, p);
        }
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask get info status.",
                   pEvent->uiCode);
            return -1;
    }
}

// ---- GetSeedOk

int CDGTransferSubtaskStateGetSeedOk::transition(int nFromIndex, T* p) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetSeedOk::transition");
    if (nFromIndex != T::STATE_GET_SEED) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Subtask GetSeed",
               GetTransferSubtaskStateName(nFromIndex));
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA, "Status Info, TransferSubtask in GetSeedOk from GetSeed. Task(%d, %d)",
           p->TaskNumber(), p->TaskSeq());
    p->SetState(T::STATE_GET_SEED_OK);
    // Not a failure although it is non-zero: it tells the task that the information has arrived.
    // The subtask then rests here, without groups, until the task sends the start event.
    return CDGTask::TRN_GOT_DOWNLOAD_INFO;
}

int CDGTransferSubtaskStateGetSeedOk::service(T* p, stTransferSubtaskEvent_t* pEvent) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetSeedOk::service");
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(T::STATE_GET_DATA, T::STATE_GET_SEED_OK, p);
        case STOP_TASK:
            return CDGTask::TRN_STOPPED;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask get seed ok status.",
                   pEvent->uiCode);
            return -1;
    }
}

// ---- GetData

int CDGTransferSubtaskStateGetData::transition(int nFromIndex, T* p) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetData::transition");
    switch (nFromIndex) {
        case T::STATE_INIT: {
            // This path bypasses GetSeed, so the switches are checked here. Coming from GetSeedOk
            // they were already checked on entry to GetSeed.
            int nRet = p->CheckStartSwitches();
            if (nRet != 0) return nRet;
            KH_LOG(LOG_LEVEL_STA, "Status Info, TransferSubtask in GetData from Init. Task(%d)",
                   p->TaskNumber());
            p->SetState(T::STATE_GET_DATA);
            return p->FillConnGroups();
        }
        case T::STATE_GET_SEED_OK:
            KH_LOG(LOG_LEVEL_STA,
                   "Status Info, TransferSubtask in GetData from GetSeedOk. Task(%d)",
                   p->TaskNumber());
            p->SetState(T::STATE_GET_DATA);
            return p->FillConnGroups();
        case T::STATE_GET_DATA_OK:
            // Idle and not yet started groups go back to work; a group still
            // fetching would refuse a start.
            for (int32_t i = 0; i <= T::MAX_GROUPS; ++i) {
                CDGLogicConnGroup* pGroup = p->GetConnGroupAt(i);
                if (pGroup == nullptr) continue;
                const int nState = pGroup->GetStateIndex();
                if (nState != T::GROUP_STATE_GET_DATA_OK && nState != T::GROUP_STATE_INIT) continue;
                int nRet = ProcessDefaultEventReturn(p, pGroup, pGroup->ProcessEvent(START_TASK),
                                                     START_TASK);
                // Leaves before the SetState below, so the remaining groups are not started. If a
                // group finds no block left, for example, the mapping enters GetDataOk again and
                // TRN_NO_PIECE_LEFT goes back to the task.
                if (nRet != 0) return nRet;
            }
            KH_LOG(LOG_LEVEL_STA,
                   "Status Info, TransferSubtask in GetData from GetDataOk. Task(%d)",
                   p->TaskNumber());
            p->SetState(T::STATE_GET_DATA);
            // No new groups are made here; the next timer event does that through FillConnGroups.
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Subtask GetData",
                   GetTransferSubtaskStateName(nFromIndex));
            return -1;
    }
}

int CDGTransferSubtaskStateGetData::service(T* p, stTransferSubtaskEvent_t* pEvent) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetData::service");
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return p->StopAllGroups(CDGTask::TRN_STOPPED);
        case ET_CONNECT:
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            if (pEvent->pEventBody == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Defence Code Check, pConnEvent is null for connect event in "
                       "CDGHttpGroupStateGetData::service");
                return -1;
            }
            return ProcessConnEvent(p, pEvent->uiCode, pEvent->pEventBody);
        case ET_TIMER:
            if (pEvent->pEventBody == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Defence Code Check, v_pEvent->pEventBody is null for process timeup event "
                       "in CDGTransferSubtaskStateGetData::service");
                return -1;
            }
            return ProcessTimeUpEvent(p, pEvent->pEventBody);
        case 502:
            if (pEvent->pEventBody == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Defence Code Check, pQueryURLsRsp is null in "
                       "CDGHttpGroupStateGetData::service");
                return -1;
            }
            return p->ProcessQueryURLsRsp(static_cast<const CDGQueryURLsRsp*>(pEvent->pEventBody));
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask get data status.",
                   pEvent->uiCode);
            return -1;
    }
}

// Gives the tick to the groups in table order, collects their counters, then fills free places. A
// non-zero result ends the pass at once: later groups miss this tick and no new groups are made.
int CDGTransferSubtaskStateGetData::ProcessTimeUpEvent(T* p, void* pBody) {
    for (int32_t i = 0; i <= T::MAX_GROUPS; ++i) {
        CDGLogicConnGroup* pGroup = p->GetConnGroupAt(i);
        if (pGroup == nullptr) continue;
        int nRet =
            ProcessDefaultEventReturn(p, pGroup, pGroup->ProcessEvent(ET_TIMER, pBody), ET_TIMER);
        if (nRet != 0) return nRet;
        // The answer may have ended the group.
        if (p->GetConnGroupAt(i) == pGroup) p->AddGroupCounters(pGroup);
    }
    return p->FillConnGroups();
}

// Finds the group by connection number and sequence number together, then lets it handle the
// event. File information and redirect results are taken out first because they need the group's
// data; the default mapping would log them as unexpected and black-list the URL.
int CDGTransferSubtaskStateGetData::ProcessConnEvent(T* p, uint32_t uiCode, void* pBody) {
    const auto* pElement = static_cast<const stEventElement_t*>(pBody);
    CDGLogicConnGroup* pGroup =
        p->GetConnGroupByConnection(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pGroup == nullptr) return 0;  // a late event of a group already gone
    int nRet = pGroup->ProcessEvent(uiCode, pBody);
    if (nRet == GRP_STOP_FILEINFO) return ProcessGetInfoEvent(p, pGroup);
    if (nRet == GRP_STOP_REDIRECT) return ProcessRedirectEvent(p, pGroup);
    return ProcessDefaultEventReturn(p, pGroup, nRet, uiCode);
}

// Decides what a group's result means for its URL and for the subtask. The return value is 0 when
// the subtask simply carries on, otherwise the code to hand to the task.
int CDGTransferSubtaskStateGetData::ProcessDefaultEventReturn(T* p, CDGLogicConnGroup* pGroup,
                                                              int nRet, uint32_t) {
    switch (nRet) {
        case 0:
            return 0;
        // The URL itself is not at fault, so it returns to the available list and can be used
        // again.
        case GRP_STOP_RETRY:
            return p->HandleConnGroupStop(pGroup, CDGTask::TRN_ENDED, false);
        // These results count against the URL, so it is black-listed and not tried again.
        case GRP_STOP_CONFLICT:
        case GRP_STOP_BADANSWER:
        case GRP_STOP_NOSIZE:
        case GRP_STOP_BADBLOCK:
            KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)Process ConnGroup with return %d", p->TaskNumber(),
                   nRet);
            return p->HandleConnGroupStop(pGroup, CDGTask::TRN_ENDED, true);
        // The group ends because the subtask asked it to, so the code passed on is the reason
        // stored in m_nStopReason.
        case GRP_STOP_REQUEST:
            return p->HandleConnGroupStop(pGroup, p->m_nStopReason, false);
        // The group found no new block to fetch. Only TRN_NO_PIECE_LEFT moves the subtask to
        // GetDataOk, whose transition returns that same code; other results are passed on with the
        // state unchanged.
        case GETNEWPIECE_FINISH: {
            int nFail = p->HandleGroupNewPieceFail();
            if (nFail == CDGTask::TRN_NO_PIECE_LEFT)
                return Enter(T::STATE_GET_DATA_OK, T::STATE_GET_DATA, p);
            return nFail;
        }
        case -1:
            return p->HandleConnGroupStop(pGroup, -1, false);
        // Unlike a plain -1, an unknown code also black-lists the URL.
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGTransferSubtaskStateGetData::ProcessDefaultEventReturn!",
                   nRet);
            return p->HandleConnGroupStop(pGroup, -1, true);
    }
}

// Checks the size the group found against the subtask's before any data is fetched. Both parts
// must match: 0 and 1000 in the subtask against 0 and 999 in the group stops the group and
// black-lists its URL.
int CDGTransferSubtaskStateGetData::ProcessGetInfoEvent(T* p, CDGLogicConnGroup* pGroup) {
    const stConnGroupInfo_t& g = pGroup->m_stConnGroupInfo;
    if (g.uiFileSizeB != p->uiFileSizeB) {
        KH_LOG(LOG_LEVEL_ERR,
               "Invalid FileSizeB(%d InTransferSubtask, %d InGroup) find in "
               "CDGTransferSubtaskStateGetData::ProcessGetInfoEvent",
               static_cast<int>(p->uiFileSizeB), static_cast<int>(g.uiFileSizeB));
        return p->StopConnGroupToRetry(pGroup, true);
    }
    if (g.uiFileSizeGB != p->uiFileSizeGB) {
        KH_LOG(LOG_LEVEL_ERR,
               "Invalid FileSizeGB(%d InTransferSubtask, %d InGroup) find in "
               "CDGTransferSubtaskStateGetData::ProcessGetInfoEvent",
               static_cast<int>(p->uiFileSizeGB), static_cast<int>(g.uiFileSizeGB));
        return p->StopConnGroupToRetry(pGroup, true);
    }
    // The sizes agree, so the group gets a start event to go on from file information to data, and
    // its result is mapped like any other.
    return ProcessDefaultEventReturn(p, pGroup, pGroup->ProcessEvent(START_TASK), START_TASK);
}

// Redirects are not followed here: the target is only logged and the group's own URL is
// black-listed.
int CDGTransferSubtaskStateGetData::ProcessRedirectEvent(T* p, CDGLogicConnGroup* pGroup) {
    KH_LOG(LOG_LEVEL_ERR,
           "Invalid Redirect url %s in CDGTransferSubtaskStateGetData::ProcessRedirectEvent.",
           UrlForLog(pGroup->m_stConnGroupInfo.sRedirectURL).c_str());
    return p->HandleConnGroupStop(pGroup, CDGTask::TRN_ENDED, true);
}

// ---- GetDataOk

int CDGTransferSubtaskStateGetDataOk::transition(int nFromIndex, T* p) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetDataOk::transition");
    if (nFromIndex != T::STATE_GET_DATA) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Subtask GetData",
               GetTransferSubtaskStateName(nFromIndex));
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA, "Status Info, TransferSubtask in GetDataOk from GetData. Task(%d)",
           p->TaskNumber());
    // Groups are left in place, so a later start can put the idle ones back to work without new
    // connection groups being made for them.
    p->SetState(T::STATE_GET_DATA_OK);
    return CDGTask::TRN_NO_PIECE_LEFT;
}

int CDGTransferSubtaskStateGetDataOk::service(T* p, stTransferSubtaskEvent_t* pEvent) {
    if (p == nullptr) return NullSubtask("CDGTransferSubtaskStateGetDataOk::service");
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(T::STATE_GET_DATA, T::STATE_GET_DATA_OK, p);
        case STOP_TASK:
            return p->StopAllGroups(CDGTask::TRN_STOPPED);
        // Ticks are not passed to the groups in this state, and no new groups are made.
        case ET_TIMER:
            return 0;
        case 502:
            // A late answer only clears the outstanding mark; the URLs it carries are not
            // imported.
            p->m_bQueryURLsSent = 0;
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask get data ok status.",
                   pEvent->uiCode);
            return -1;
    }
}
