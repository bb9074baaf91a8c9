/*
 * Decides what a URL download does with each event, through five shared state objects that keep
 * everything in the subtask passed to them. Start, stop, timer and connection events arrive in
 * service(); the group's answer is then either handled as file information or a redirect, or
 * mapped to a result code for the task. A change of state goes through the target's transition(),
 * which checks where it came from before it switches. The usual path is Init, GetInfo, GetInfoOk,
 * GetData, GetDataOk, and a new start leads from GetDataOk back to GetData. A mapped failure
 * deletes the connection group, so the group must not be used after one.
 */
#include "urlsubtask/CDGUrlSubtaskStates.h"

#include <cstring>
#include <strings.h>

#include "CDGLogicConnGroup.h"
#include "CDGTask.h"
#include "DGEvent.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"
#include "connection/CStateTable.h"
#include "urlsubtask/CDGUrlSubtask.h"

namespace {

// The size and the indices 0 to 4 set below have to match the STATE_ values in CDGUrlSubtask,
// which are used directly as table indices.
typedef kitholm::CStateTable<CDGUrlSubtaskState, 5> UrlStateTable;

const UrlStateTable& Table() {
    // A local static is built on first use, once even if threads race for it, so a lookup works
    // during the start-up of other source files too.
    static const UrlStateTable table = [] {
        UrlStateTable t;
        t.Set(0, "CDGUrlSubtaskStateInit", kitholm::StateInstance<CDGUrlSubtaskStateInit>());
        t.Set(1, "CDGUrlSubtaskStateGetInfo", kitholm::StateInstance<CDGUrlSubtaskStateGetInfo>());
        t.Set(2, "CDGUrlSubtaskStateGetInfoOk",
              kitholm::StateInstance<CDGUrlSubtaskStateGetInfoOk>());
        t.Set(3, "CDGUrlSubtaskStateGetData", kitholm::StateInstance<CDGUrlSubtaskStateGetData>());
        t.Set(4, "CDGUrlSubtaskStateGetDataOk",
              kitholm::StateInstance<CDGUrlSubtaskStateGetDataOk>());
        return t;
    }();
    return table;
}

// Forces the table to be built during static initialisation and not on the first event. The comma
// expression drops the table and yields true.
const bool g_bTableFilled = (Table(), true);

// The caller states where it comes from; this is not read from the subtask. The result is that of
// the target's transition(), which calls SetState itself, so a refused move leaves the old state
// in place.
int Enter(int nTarget, int nFrom, CDGUrlSubtask* p) {
    return GetUrlSubtaskState(nTarget)->transition(nFrom, p);
}

// The three codes whose answers may carry file information or a redirect, which the services check
// before the general mapping.
bool IsConnEvent(uint32_t uiCode) {
    return uiCode == ET_CONNECT || uiCode == ET_MESSAGESEND || uiCode == ET_MESSAGERECV;
}

// Shared by GetInfo's and GetData's mapping of a group answer.
int MapGroupAnswer(CDGUrlSubtask* p, int nRet, const char* szWhere) {
    // Only 0 leaves the group alive; every other branch deletes it through HandleConnGroupStop.
    // Answers that need the group afterwards, namely GETNEWPIECE_FINISH, GRP_STOP_FILEINFO and
    // GRP_STOP_REDIRECT, must be picked out by the caller first, since here they would fall into
    // the default and end with -1.
    switch (nRet) {
        case 0:
            return 0;
        case GRP_STOP_RETRY:
            return p->HandleConnGroupStop(CDGTask::URL_GROUP_GAVE_UP);
        case GRP_STOP_CONFLICT:
            return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
        // The group knows only that it was asked to stop. The reason comes from the subtask, where
        // StopConnGroup left it.
        case GRP_STOP_REQUEST:
            return p->HandleConnGroupStop(p->m_nStopReason);
        case GRP_STOP_BADANSWER:
            return p->HandleConnGroupStop(CDGTask::URL_ERROR_PAGE);
        case GRP_STOP_NOSIZE:
            return p->HandleConnGroupStop(CDGTask::URL_NO_FILE_SIZE);
        case -1:
            return p->HandleConnGroupStop(-1);
        default:
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpected rtncode %d in <%s>", p->TaskNumber(), nRet,
                   szWhere);
            return p->HandleConnGroupStop(-1);
    }
}

}  // namespace

CDGUrlSubtaskState* GetUrlSubtaskState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* GetUrlSubtaskStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// ---- Init

int CDGUrlSubtaskStateInit::service(CDGUrlSubtask* p, stUrlSubtaskEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateInit::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        // Start does the whole entry into GetInfo within this call, so its result may already be a
        // final code such as URL_DECLINED.
        case START_TASK:
            return Enter(CDGUrlSubtask::STATE_GET_INFO, CDGUrlSubtask::STATE_INIT, p);
        // No group exists in this state, so there is nothing to wait for and the stop is complete
        // at once.
        case STOP_TASK:
            return CDGTask::URL_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask init status.",
                   p->TaskNumber(), pEvent->uiCode);
            return -1;
    }
}

// Init is not reachable by a transition. The subtask's init() and fini() select it with SetState.
int CDGUrlSubtaskStateInit::transition(int, CDGUrlSubtask*) {
    return -1;
}

// ---- GetInfo

int CDGUrlSubtaskStateGetInfo::transition(int nFromIndex, CDGUrlSubtask* p) {
    if (p == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetInfo::transition");
        return -1;
    }
    if (nFromIndex != CDGUrlSubtask::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect state %s transfer to Url Subtask GetInfo",
               p->TaskNumber(), GetUrlSubtaskStateName(nFromIndex));
        return -1;
    }
    // Checked before NewConnGroup, which uses the profile without testing it. A declined start
    // leaves the subtask in Init.
    if (p->GetProfile() == nullptr || p->GetProfile()->bStartUrlSubtask == 0) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1)User control config don't start up UrlSubtask",
               p->TaskNumber());
        return CDGTask::URL_DECLINED;
    }
    // Stored in the subtask before the start, because mapping a failed start deletes the group
    // through this pointer.
    p->m_pConnGroup = p->NewConnGroup();
    if (p->m_pConnGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)UrlSubtask create group failed in "
               "<CDGUrlSubtaskStateGetInfo::TransitionFromInit>",
               p->TaskNumber());
        return p->HandleConnGroupStop(-1);
    }
    // The state changes only after a start that gave 0. A failed start stays in Init. If no piece
    // is left, the mapping has already moved the subtask to GetDataOk and returns nonzero, and the
    // early return keeps SetState below from overwriting that.
    int nRet = ProcessDefaultEventReturn(p, p->m_pConnGroup->ProcessEvent(START_TASK), START_TASK);
    if (nRet != 0) return nRet;
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) change from Init to Getinfo", p->TaskNumber());
    p->SetState(CDGUrlSubtask::STATE_GET_INFO);
    return 0;
}

int CDGUrlSubtaskStateGetInfo::service(CDGUrlSubtask* p, stUrlSubtaskEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetInfo::service");
        return -1;
    }
    const uint32_t uiCode = pEvent->uiCode;
    // Handled ahead of the body check, since Stop() sends a null body.
    if (uiCode == STOP_TASK) return p->StopConnGroup(CDGTask::URL_STOPPED);
    if (IsConnEvent(uiCode) || uiCode == ET_TIMER) {
        // Timer and connection events are passed on to the group with their body, so both must be
        // present. A missing one gives -1 and changes nothing.
        if (pEvent->pEventBody == nullptr || p->m_pConnGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Defence Code Check, v_pEvent->pEventBody is null in "
                   "CDGUrlSubtaskStateGetInfo::service",
                   p->TaskNumber());
            return -1;
        }
        int nRet = p->m_pConnGroup->ProcessEvent(uiCode, pEvent->pEventBody);
        // A timer answer goes straight to the mapping. The counters are collected only when the
        // result is 0, because after a failure the group holding them is gone.
        if (uiCode == ET_TIMER) {
            nRet = ProcessDefaultEventReturn(p, nRet, uiCode);
            if (nRet != 0) return nRet;
            p->AddGroupCounters();
            return 0;
        }
        // These two answers must not reach the mapping. File information keeps the group for the
        // data phase, while a redirect replaces it with a new one.
        if (nRet == GRP_STOP_FILEINFO) return ProcessGetInfoEvent(p);
        if (nRet == GRP_STOP_REDIRECT) return ProcessRedirectEvent(p);
        return ProcessDefaultEventReturn(p, nRet, uiCode);
    }
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask get info status.",
           p->TaskNumber(), uiCode);
    return -1;
}

int CDGUrlSubtaskStateGetInfo::ProcessDefaultEventReturn(CDGUrlSubtask* p, int nRet, uint32_t) {
    // Tested before the shared mapping, which would treat this answer as unexpected and delete the
    // group. GetDataOk keeps the group so that a later start can use it again.
    if (nRet == GETNEWPIECE_FINISH) {
        // Only a resumed file can have no piece left before its first answer:
        // every piece is already on the disk, and the subtask is done.
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Defence Code Check, unexpect GETNEWPIECE_FINISH message recv in "
               "<CDGUrlSubtaskStateGetInfo::ProcessDefaultEventReturn>",
               p->TaskNumber());
        return Enter(CDGUrlSubtask::STATE_GET_DATA_OK, CDGUrlSubtask::STATE_GET_INFO, p);
    }
    return MapGroupAnswer(p, nRet, "CDGUrlSubtaskStateGetInfo::ProcessDefaultEventReturn");
}

// Copies what the group learned into the subtask's record. GetData later compares the size and URL
// reported by the group with these values, so they are the reference for the rest of the download.
int CDGUrlSubtaskStateGetInfo::ProcessGetInfoEvent(CDGUrlSubtask* p) {
    stUrlSubTaskInfo_t& info = p->SubtaskInfo();
    const stConnGroupInfo_t& g = p->m_pConnGroup->m_stConnGroupInfo;
    info.uiFileSizeB = g.uiFileSizeB;
    info.uiFileSizeGB = g.uiFileSizeGB;
    info.bFileNameFound = g.bFileNameKnown;
    if (info.bFileNameFound) {
        // Copies 198 bytes, indices 0 to 197, and puts the terminator at index 198, the last of
        // the 199-byte field.
        std::memcpy(info.sFileName, g.sFileName, 198);
        info.sFileName[198] = '\0';
    }
    std::memcpy(info.sURL, g.sURL, sizeof(info.sURL));
    // The group is neither stopped nor started here. It waits until the task sends the next start.
    return Enter(CDGUrlSubtask::STATE_GET_INFO_OK, CDGUrlSubtask::STATE_GET_INFO, p);
}

int CDGUrlSubtaskStateGetInfo::ProcessRedirectEvent(CDGUrlSubtask* p) {
    stUrlSubTaskInfo_t& info = p->SubtaskInfo();
    // A loop between other URLs never comes back to the task's own URL.
    if (++p->m_nRedirects > CDGUrlSubtask::MAX_REDIRECTS) {
        // The count is raised before the test, so the tenth redirect is still followed and the
        // eleventh ends the subtask. Only init() sets it back to 0. The log reads the address from
        // the group and so has to come before HandleConnGroupStop.
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)more than %d redirects, the last to %s", p->TaskNumber(),
               static_cast<int>(CDGUrlSubtask::MAX_REDIRECTS),
               UrlForLog(p->m_pConnGroup->m_stConnGroupInfo.sRedirectURL).c_str());
        return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
    }
    // The new address lives in the group's record, so it is copied before the group is deleted.
    // Scheme, host, path and port are left as they were, because NewConnGroup needs them to
    // resolve a relative location.
    std::memcpy(info.sURL, p->m_pConnGroup->m_stConnGroupInfo.sRedirectURL, sizeof(info.sURL));
    info.sURL[sizeof(info.sURL) - 1] = '\0';
    info.uiFileSizeB = 0;
    info.uiFileSizeGB = 0;
    // Makes NewConnGroup rebuild the task's sRefURL from the new address even if it was already
    // set.
    info.bRedirected = 1;
    // The old group is deleted before the pointer is reused; a plain overwrite would lose it.
    p->DeleteConnGroup();
    p->m_pConnGroup = p->NewConnGroup();
    if (p->m_pConnGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d.SK1)UrlSubtask create group failed in "
               "<CDGUrlSubtaskStateGetInfo::ProcessRedirectEvent>",
               p->TaskNumber());
        return p->HandleConnGroupStop(-1);
    }
    // The state stays GetInfo, so the new group's answers are handled like the first one's,
    // including another redirect.
    return ProcessDefaultEventReturn(p, p->m_pConnGroup->ProcessEvent(START_TASK), START_TASK);
}

// ---- GetInfoOk

int CDGUrlSubtaskStateGetInfoOk::transition(int nFromIndex, CDGUrlSubtask* p) {
    if (p == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetInfoOk::transition");
        return -1;
    }
    // GetInfo is the one state that may lead here, since it has just filled the record with the
    // file information.
    if (nFromIndex != CDGUrlSubtask::STATE_GET_INFO) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect state %s transfer to Subtask GetInfo",
               p->TaskNumber(), GetUrlSubtaskStateName(nFromIndex));
        return -1;
    }
    KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK1) change from GetInfo to GetInfoOK", p->TaskNumber());
    p->SetState(CDGUrlSubtask::STATE_GET_INFO_OK);
    // Nonzero although nothing failed: the code tells the task that the file information is ready.
    // The data phase begins when the task answers with START_TASK.
    return CDGTask::URL_GOT_INFO;
}

int CDGUrlSubtaskStateGetInfoOk::service(CDGUrlSubtask* p, stUrlSubtaskEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetInfoOk::service");
        return -1;
    }
    // Only start and stop are expected while the subtask waits for the task. Any other code is
    // logged and answered with -1, without touching the group or the state.
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(CDGUrlSubtask::STATE_GET_DATA, CDGUrlSubtask::STATE_GET_INFO_OK, p);
        case STOP_TASK:
            return p->StopConnGroup(CDGTask::URL_STOPPED);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask get info ok status.",
                   p->TaskNumber(), pEvent->uiCode);
            return -1;
    }
}

// ---- GetData

int CDGUrlSubtaskStateGetData::transition(int nFromIndex, CDGUrlSubtask* p) {
    if (p == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetData::transition");
        return -1;
    }
    // There are two ways in: the first start after the file information, and a restart after the
    // group had run out of pieces. Both use the existing group and differ only in their log texts.
    const bool bFromInfoOk = nFromIndex == CDGUrlSubtask::STATE_GET_INFO_OK;
    if (!bFromInfoOk && nFromIndex != CDGUrlSubtask::STATE_GET_DATA_OK) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect state %s transfer to Subtask GetData",
               p->TaskNumber(), GetUrlSubtaskStateName(nFromIndex));
        return -1;
    }
    // Unlike the entry into GetInfo, this one never creates a group. If an earlier failure deleted
    // it, the start ends here with -1.
    if (p->m_pConnGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               bFromInfoOk ? "(ETK%d,SK1)Defence Code Check, p->m_pConnGroup is null in "
                             "<CDGUrlSubtaskStateGetData::TransitionFromGetInfoOk>"
                           : "(ETK%d,SK1)Defence Code Check, p->m_pConnGroup is null in "
                             "<CDGUrlSubtaskStateGetData::TransitionFromGetDataOk>",
               p->TaskNumber());
        return -1;
    }
    // The state is GetData while the group starts: its answers are GetData's.
    const int nPrevious = p->GetState();
    p->SetState(CDGUrlSubtask::STATE_GET_DATA);
    int nRet =
        ProcessDefaultConnectEventReturn(p, p->m_pConnGroup->ProcessEvent(START_TASK), START_TASK);
    if (nRet != 0) {
        // Undoes the early switch after a failed start. Coming from GetInfoOk with GRP_STOP_RETRY,
        // for example, the group is deleted, the state goes back to GetInfoOk and
        // URL_GROUP_GAVE_UP is returned. With URL_NO_PIECE_LEFT the subtask is already in
        // GetDataOk and has to stay there.
        if (nRet != CDGTask::URL_NO_PIECE_LEFT && p->GetState() == CDGUrlSubtask::STATE_GET_DATA)
            p->SetState(nPrevious);
        return nRet;
    }
    KH_LOG(bFromInfoOk ? LOG_LEVEL_STA : LOG_LEVEL_MSG,
           bFromInfoOk ? "(ETK%d,SK1) change from GetInfoOk to GetData"
                       : "(ETK%d,SK1) change from GetDataOK to GetData",
           p->TaskNumber());
    return 0;
}

int CDGUrlSubtaskStateGetData::service(CDGUrlSubtask* p, stUrlSubtaskEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetData::service");
        return -1;
    }
    const uint32_t uiCode = pEvent->uiCode;
    // Stop comes with a null body, so it is taken before the body is required. The result is 0
    // while the group is still stopping, and its later answer then delivers the reason.
    if (uiCode == STOP_TASK) return p->StopConnGroup(CDGTask::URL_STOPPED);
    if (IsConnEvent(uiCode) || uiCode == ET_TIMER) {
        if (pEvent->pEventBody == nullptr || p->m_pConnGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Defence Code Check, v_pEvent->pEventBody is null in "
                   "<CDGUrlSubtaskStateGetData::service>",
                   p->TaskNumber());
            return -1;
        }
        int nRet = p->m_pConnGroup->ProcessEvent(uiCode, pEvent->pEventBody);
        // As in GetInfo, the counters are added only after a tick with result 0; any other result
        // returns before the group is read again.
        if (uiCode == ET_TIMER) {
            nRet = ProcessDefaultConnectEventReturn(p, nRet, uiCode);
            if (nRet != 0) return nRet;
            p->AddGroupCounters();
            return 0;
        }
        // File information can arrive again in this state, but here it is checked against the
        // record and not stored.
        if (nRet == GRP_STOP_FILEINFO) return ProcessGetInfoEvent(p);
        if (nRet == GRP_STOP_REDIRECT) return ProcessRedirectEvent(p);
        return ProcessDefaultConnectEventReturn(p, nRet, uiCode);
    }
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask get data status",
           p->TaskNumber(), uiCode);
    return -1;
}

int CDGUrlSubtaskStateGetData::ProcessDefaultConnectEventReturn(CDGUrlSubtask* p, int nRet,
                                                                uint32_t) {
    // Running out of pieces is not a failure, so it bypasses the mapping and the group survives
    // for a possible restart.
    if (nRet == GETNEWPIECE_FINISH)
        return Enter(CDGUrlSubtask::STATE_GET_DATA_OK, CDGUrlSubtask::STATE_GET_DATA, p);
    return MapGroupAnswer(p, nRet, "CDGUrlSubtaskStateGetData::ProcessDefaultConnectEventReturn");
}

int CDGUrlSubtaskStateGetData::ProcessGetInfoEvent(CDGUrlSubtask* p) {
    const stUrlSubTaskInfo_t& info = p->SubtaskInfo();
    const stConnGroupInfo_t& g = p->m_pConnGroup->m_stConnGroupInfo;
    // Both halves of the size must equal what GetInfo recorded. A difference means the server now
    // describes another file, and the subtask ends with URL_CONTRADICTS before the group is
    // started again.
    if (info.uiFileSizeB != g.uiFileSizeB) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Invalid FileSizeB(%d InUrlSubtask, %d InGroup) find in "
               "<CDGUrlSubtaskStateGetData::ProcessGetInfoEvent>",
               p->TaskNumber(), info.uiFileSizeB, g.uiFileSizeB);
        return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
    }
    if (info.uiFileSizeGB != g.uiFileSizeGB) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Invalid FileSizeGB(%d InUrlSubtask, %d InGroup) find in "
               "<CDGUrlSubtaskStateGetData::ProcessGetInfoEvent>",
               p->TaskNumber(), info.uiFileSizeGB, g.uiFileSizeGB);
        return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
    }
    // The comparison ignores letter case, so addresses that differ only in case count as equal.
    // GetInfo copied the group's URL into the record, which makes this a check against the address
    // that gave the file information.
    if (strcasecmp(info.sURL, g.sURL) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Invalid Download Url(%s InUrlSbutask, %s InGroup) find in "
               "<CDGUrlSubtaskStateGetData::ProcessGetInfoEvent>",
               p->TaskNumber(), UrlForLog(info.sURL).c_str(), UrlForLog(g.sURL).c_str());
        return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
    }
    // With size and URL confirmed, the group gets another START_TASK to go on. Its answer takes
    // the normal mapping, so it may lead straight to GetDataOk.
    return ProcessDefaultConnectEventReturn(p, p->m_pConnGroup->ProcessEvent(START_TASK),
                                            START_TASK);
}

int CDGUrlSubtaskStateGetData::ProcessRedirectEvent(CDGUrlSubtask* p) {
    // Redirects are followed only in GetInfo. Here the file is already settled, so one ends the
    // subtask. The address is logged first because it is stored in the group that
    // HandleConnGroupStop deletes.
    KH_LOG(
        LOG_LEVEL_ERR,
        "(ETK%d,SK1)Invalid redirect url %s in <CDGUrlSubtaskStateGetData::ProcessRedirectEvent>",
        p->TaskNumber(), UrlForLog(p->m_pConnGroup->m_stConnGroupInfo.sRedirectURL).c_str());
    return p->HandleConnGroupStop(CDGTask::URL_CONTRADICTS);
}

// ---- GetDataOk

int CDGUrlSubtaskStateGetDataOk::transition(int nFromIndex, CDGUrlSubtask* p) {
    if (p == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetDataOk::transition");
        return -1;
    }
    // The usual way in is from GetData. GetInfo leads here directly when its group reports that no
    // piece is left.
    const bool bFromInfo = nFromIndex == CDGUrlSubtask::STATE_GET_INFO;
    if (nFromIndex != CDGUrlSubtask::STATE_GET_DATA && !bFromInfo) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect state %s transfer to Subtask GetData",
               p->TaskNumber(), GetUrlSubtaskStateName(nFromIndex));
        return -1;
    }
    KH_LOG(LOG_LEVEL_STA,
           bFromInfo ? "(ETK%d,SK1) change from GetInfo to GetDataOK"
                     : "(ETK%d,SK1) change from GetData to GetDataOK",
           p->TaskNumber());
    // The group is kept, idle, for a later start. The return value is nonzero, which callers rely
    // on to skip their own SetState or counter steps.
    p->SetState(CDGUrlSubtask::STATE_GET_DATA_OK);
    return CDGTask::URL_NO_PIECE_LEFT;
}

int CDGUrlSubtaskStateGetDataOk::service(CDGUrlSubtask* p, stUrlSubtaskEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pUrlSubtask is null in CDGUrlSubtaskStateGetDataOk::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case START_TASK:
            // Starts the same group again, for instance when pieces have become available since.
            // If there are still none, GetData's transition comes straight back here with
            // URL_NO_PIECE_LEFT.
            return Enter(CDGUrlSubtask::STATE_GET_DATA, CDGUrlSubtask::STATE_GET_DATA_OK, p);
        case STOP_TASK:
            return p->StopConnGroup(CDGTask::URL_STOPPED);
        case ET_TIMER:
            // Timer ticks are swallowed and not passed to the group, so no counters are collected
            // in this state.
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask get data ok status",
                   p->TaskNumber(), pEvent->uiCode);
            return -1;
    }
}
