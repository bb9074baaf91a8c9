/*
 * Runs the part of a task that fetches from extra URLs. Each URL is an item on one of three lists
 * (available, in work, black), and an item in work is tied to a connection group by group ID and
 * sequence number. init loads the lists from the task's profile and fini writes them back. In
 * between, FillConnGroups turns available URLs into groups or asks the task for more, and
 * ProcessQueryURLsRsp takes in the answer. The stop methods share m_bStopping, m_nStopReason and
 * m_nGroupCount, which together decide whether the subtask's final code can be returned now or
 * must wait for groups still stopping.
 */
#include "transfersubtask/CDGTransferSubtask.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CDGConnectionManager.h"
#include "CDGLogicConnGroup.h"
#include "CDGTask.h"
#include "DGEvent.h"
#include "ftpconngroup/CDGFtpLogicConnGroup.h"
#include "hash/SHA1.h"
#include "httpconngroup/CDGHttpLogicConnGroup.h"
#include "log/CLogger.h"
#include "protocol/CDGQueryURLsRsp.h"
#include "transfersubtask/CDGTransferSubtaskStates.h"
#include "url/UrlUtility.h"
#include "url/url_addr.h"

namespace {

enum { SCHEME_FTP = 0, SCHEME_HTTP = 2 };

// The key is the digest of the URL text exactly as given, without its terminator. Two spellings of
// one address therefore get different keys and count as different URLs. pKey must have room for 20
// bytes.
void UrlKey(const char* szURL, uint8_t* pKey) {
    GetSHA1Digest(szURL, static_cast<uint32_t>(std::strlen(szURL)), pKey);
}

// Returns an item that is on no list and belongs to no group, or null when memory runs out. The
// caller owns it until it is pushed onto a list. The key is taken as given and not computed from
// the URL.
URLItemInfo* NewItem(const char* szURL, const uint8_t* pKey) {
    URLItemInfo* p = new (std::nothrow) URLItemInfo;
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(*p));
    std::snprintf(p->sURL, sizeof(p->sURL), "%s", szURL);
    std::memcpy(p->ucURLKey, pKey, sizeof(p->ucURLKey));
    return p;
}

URLItemInfo* FindByKey(URLItemInfo* pHead, const uint8_t* pKey) {
    for (URLItemInfo* p = pHead; p != nullptr; p = p->pNext)
        if (std::memcmp(p->ucURLKey, pKey, 20) == 0) return p;
    return nullptr;
}

// Takes the item off the list; false when it is not on it.
bool Unlink(URLItemInfo** ppHead, URLItemInfo* pItem) {
    // pp points at the link that leads to the current item, which is the head pointer or the pNext
    // of the item before. Removing the first item therefore needs no special case.
    for (URLItemInfo** pp = ppHead; *pp != nullptr; pp = &(*pp)->pNext) {
        if (*pp == pItem) {
            *pp = pItem->pNext;
            pItem->pNext = nullptr;
            return true;
        }
    }
    return false;
}

void PushHead(URLItemInfo** ppHead, URLItemInfo* pItem) {
    pItem->pNext = *ppHead;
    *ppHead = pItem;
}

}  // namespace

CDGTransferSubtask::CDGTransferSubtask() = default;

// After fini the group slots are null and the lists empty, so both steps find nothing to do.
// DeleteGroup takes each group's connections down before the group itself goes.
CDGTransferSubtask::~CDGTransferSubtask() {
    // The task runs fini first; this only covers a subtask dropped on a failure path.
    for (int32_t i = 0; i <= MAX_GROUPS; ++i) {
        if (m_pConnGroups[i] != nullptr) {
            DeleteGroup(m_pConnGroups[i]);
            m_pConnGroups[i] = nullptr;
        }
    }
    FreeLists();
}

int32_t CDGTransferSubtask::TaskNumber() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskID() : 0;
}

uint32_t CDGTransferSubtask::TaskSeq() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskSeq() : 0;
}

// The index and the state object are changed together here, so that ProcessEvent serves the state
// that m_nState names.
void CDGTransferSubtask::SetState(int nIndex) {
    m_nState = nIndex;
    m_pCurrentState = GetTransferSubtaskState(nIndex);
}

// The order matters: the task pointer comes first because InitSubtaskInfo reads the task, and
// InitSubtaskInfo sets the profile pointer that the URL import works on. Returns -1 when an item
// cannot be allocated, with fini already run.
int CDGTransferSubtask::init(CDGTask* pTask) {
    m_pBelongTask = pTask;
    uiFileSizeGB = 0;
    uiFileSizeB = 0;
    m_bSeedReady = 0;
    InitSubtaskInfo();
    // The slots must be null before the import, because a failed import calls fini, which deletes
    // whatever the slots point to.
    for (CDGLogicConnGroup*& p : m_pConnGroups) p = nullptr;
    if (ImportURLListFromTaskInfo() != 0) {
        fini();
        return -1;
    }
    m_bGetDownloadInfoSent = 0;
    m_bQueryURLsSent = 0;
    m_bStopping = 0;
    // -2 stands for "no reason recorded yet". StopConnGroupToRetry replaces it with TRN_ENDED, and
    // both HandleConnGroupStop methods turn it into -1 rather than return it as a result.
    m_nStopReason = -2;
    ResetCounters();
    m_nNextGroupID = 1;
    m_uiNextGroupSeq = 1;
    m_nGroupCount = 0;
    m_pConnectionManager = m_pBelongTask->GetConnectionManager();
    SetState(STATE_INIT);
    KH_LOG(LOG_LEVEL_STA, "Status Info,TransferSubtask in init. Task(%d, %d)", TaskNumber(),
           TaskSeq());
    return 0;
}

void CDGTransferSubtask::InitSubtaskInfo() {
    stTaskInfo_t* pInfo = m_pBelongTask->GetTaskInfoForSubtask();
    stTRNSubtaskProfile_t& stProfile = pInfo->stTRNSubtaskProfile;
    m_pstTRNSubtaskProfile = &stProfile;
    // The limits are corrected in the profile itself, not in a copy, so later readers see the
    // corrected values. A value outside 1 to 1000 gets the default: 0 or 1001 connections become
    // 3, while 1000 stays.
    if (stProfile.uiGroupMaxConnections == 0 || stProfile.uiGroupMaxConnections > 1000)
        stProfile.uiGroupMaxConnections = 3;
    // With a limit of 0, FillConnGroups would never find room for a group, so it would neither
    // start one nor ask for URLs.
    if (stProfile.uiMaxConnGroups == 0 || stProfile.uiMaxConnGroups > 1000)
        stProfile.uiMaxConnGroups = 5;
    m_uiGetDownloadInfoRetryTimes = stProfile.uiServerRetryTimes;
    // One more than the configured retries, as the first query is counted too. With
    // uiServerRetryTimes at 3 this starts at 4, and the fourth answer with code 702 brings it to
    // 0, where FillConnGroups gives up.
    m_uiQueryUrlsRetryTimes = stProfile.uiServerRetryTimes + 1;
    m_bSeedReady = m_pBelongTask->IsFileResumable() ? 1 : 0;
    if (m_bSeedReady) {
        uiFileSizeGB = pInfo->stBasicProfile.uiFileSizeGB;
        uiFileSizeB = pInfo->stBasicProfile.uiFileSizeB;
        // Equal first and last batch IDs are taken to mean that the stored list is complete.
        // FillConnGroups then asks for no more URLs once the available list is empty. Two zeros
        // only mean that no batch has arrived.
        if (stProfile.uiFirstURLGroupID != 0 &&
            stProfile.uiFirstURLGroupID == stProfile.uiLastURLGroupID) {
            stProfile.bGetAllURLListFinish = 1;
        }
    } else {
        // A file that cannot be resumed starts without stored URLs. The zero count leaves the
        // import that follows nothing to read, and the zero batch IDs make the next batch count as
        // the first.
        stProfile.uiFirstURLGroupID = 0;
        stProfile.uiLastURLGroupID = 0;
        stProfile.uiURLCount = 0;
        stProfile.uiDGRID = 0;
        stProfile.bGetAllURLListFinish = 0;
        std::memset(stProfile.stURLList, 0, sizeof(stProfile.stURLList));
    }
}

int CDGTransferSubtask::ImportURLListFromTaskInfo() {
    stTRNSubtaskProfile_t& stProfile = *m_pstTRNSubtaskProfile;
    const uint32_t uiMax = MAX_STORED_URLS;
    // The stored count is capped, so the loop reads at most MAX_STORED_URLS entries whatever the
    // profile says.
    const uint32_t uiCount = stProfile.uiURLCount < uiMax ? stProfile.uiURLCount : uiMax;
    for (uint32_t i = 0; i < uiCount; ++i) {
        const stTRNURLItem_t& stItem = stProfile.stURLList[i];
        // An entry without a URL names nothing to fetch.
        if (stItem.nURLStatus == -1 || stItem.sURL[0] == '\0') {
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Transfer subtask URLList[%d] is uninit!",
                   TaskNumber(), static_cast<int>(i));
            continue;
        }
        URLItemInfo* pItem = NewItem(stItem.sURL, stItem.ucURLKey);
        if (pItem == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Transfer subtask new URLItemInfo failed!<ImportURLListFromTaskInfo>",
                   TaskNumber());
            return -1;
        }
        if (stItem.nURLStatus == 0) {
            // Pushing at the head reverses the order: stored entries A, B, C give the list C, B,
            // A, and NewAvailConnGroup takes C first.
            PushHead(&m_pAvailURLList, pItem);
            KH_LOG(LOG_LEVEL_MSG,
                   "(ETK%d,SK2)Transfer subtask Import a new available URL %s "
                   "<ImportURLListFromTaskInfo>",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
        } else if (stItem.nURLStatus == 1) {
            PushHead(&m_pBlackURLList, pItem);
            KH_LOG(LOG_LEVEL_MSG,
                   "(ETK%d,SK2)Transfer subtask Import a new black URL %s "
                   "<ImportURLListFromTaskInfo>",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
        } else {
            // A status other than -1, 0 or 1 belongs to no list, so the entry is dropped.
            delete pItem;
        }
    }
    return 0;
}

void CDGTransferSubtask::ExportURLListToTaskInfo() {
    stTRNSubtaskProfile_t& stProfile = *m_pstTRNSubtaskProfile;
    stProfile.uiURLCount = 0;
    std::memset(stProfile.stURLList, 0, sizeof(stProfile.stURLList));
    uint32_t uiCount = 0;
    // URLs in work are stored as available (0), since their groups do not outlive the subtask and
    // the next import must be able to try them again. Black ones keep status 1. They come last, so
    // they are the first to be left out when the space runs short.
    const struct {
        URLItemInfo* pHead;
        int32_t nStatus;
    } lists[] = {{m_pAvailURLList, 0}, {m_pWorkURLList, 0}, {m_pBlackURLList, 1}};
    for (const auto& list : lists) {
        for (URLItemInfo* p = list.pHead; p != nullptr; p = p->pNext) {
            if (uiCount >= MAX_STORED_URLS) {
                KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Transfer Subtask find URL count %d beyond max %d",
                       TaskNumber(), static_cast<int>(uiCount + 1),
                       static_cast<int>(MAX_STORED_URLS));
                // This early return passes by the assignment at the end, so the count has to be
                // stored here. Otherwise it would stay at 0 and the exported entries would be
                // ignored by the next import.
                stProfile.uiURLCount = uiCount;
                return;
            }
            stTRNURLItem_t& stItem = stProfile.stURLList[uiCount++];
            std::memcpy(stItem.sURL, p->sURL, sizeof(stItem.sURL));
            std::memcpy(stItem.ucURLKey, p->ucURLKey, sizeof(stItem.ucURLKey));
            stItem.nURLStatus = list.nStatus;
        }
    }
    stProfile.uiURLCount = uiCount;
}

void CDGTransferSubtask::FreeLists() {
    for (URLItemInfo** ppHead : {&m_pAvailURLList, &m_pWorkURLList, &m_pBlackURLList}) {
        while (*ppHead != nullptr) {
            URLItemInfo* p = *ppHead;
            *ppHead = p->pNext;
            delete p;
        }
    }
}

// Groups go first, while the task and the profile can still be reached. The lists must be exported
// before FreeLists empties them, and the two pointers are cleared last because the steps above use
// them.
void CDGTransferSubtask::fini() {
    for (int32_t i = 0; i <= MAX_GROUPS; ++i) {
        if (m_pConnGroups[i] != nullptr) {
            DeleteGroup(m_pConnGroups[i]);
            m_pConnGroups[i] = nullptr;
        }
    }
    SetState(STATE_INIT);
    // The profile pointer is null before the first init and after an earlier fini, and then there
    // is nowhere to export to.
    if (m_pstTRNSubtaskProfile != nullptr) ExportURLListToTaskInfo();
    m_nNextGroupID = 1;
    m_uiNextGroupSeq = 1;
    m_nGroupCount = 0;
    ResetCounters();
    m_bGetDownloadInfoSent = 0;
    m_bQueryURLsSent = 0;
    m_bStopping = 0;
    FreeLists();
    m_pBelongTask = nullptr;
    m_pstTRNSubtaskProfile = nullptr;
    uiFileSizeGB = 0;
    uiFileSizeB = 0;
    m_bSeedReady = 0;
}

void CDGTransferSubtask::ResetCounters() {
    for (uint32_t& ui : m_uiCounters) ui = 0;
}

void CDGTransferSubtask::AddGroupCounters(CDGLogicConnGroup* pGroup) {
    m_uiCounters[0] += pGroup->m_uiSendBytes;
    m_uiCounters[1] += pGroup->m_uiReservedBytes;
    m_uiCounters[2] += pGroup->m_uiRecvProtocolBytes;
    m_uiCounters[3] += pGroup->m_uiRecvDataBytes;
    // The group's counters are reset once they are added, so that each call adds only what is new.
    // If a group has sent 500 bytes at the first call and 200 more by the second, the total is 700
    // and not 1200.
    pGroup->ResetCounters();
}

int CDGTransferSubtask::ProcessEvent(uint32_t uiEventCode, void* pBody) {
    // No state is set until init has got as far as SetState.
    if (m_pCurrentState == nullptr) return -1;
    // The event lives on the stack of this call, so a state must not keep its address after
    // service returns.
    stTransferSubtaskEvent_t stEvent{uiEventCode, pBody};
    return m_pCurrentState->service(this, &stEvent);
}

// The start is declined only when both switches are off. With bP2SPMode alone off the result is 0,
// but m_bStopping is set and FillConnGroups returns at once. With bExtraSourceMode alone off, just
// the stop reason is recorded.
int CDGTransferSubtask::CheckStartSwitches() {
    if (m_pstTRNSubtaskProfile->bP2SPMode == 0) {
        m_nStopReason = CDGTask::TRN_DECLINED;
        m_bStopping = 1;
    }
    if (m_pstTRNSubtaskProfile->bExtraSourceMode == 0) m_nStopReason = CDGTask::TRN_DECLINED;
    if (m_pstTRNSubtaskProfile->bP2SPMode == 0 && m_pstTRNSubtaskProfile->bExtraSourceMode == 0) {
        KH_LOG(LOG_LEVEL_MSG, "User control config don't start up TransferSubtask.");
        return CDGTask::TRN_DECLINED;
    }
    return 0;
}

int CDGTransferSubtask::RequestDownloadInfo() {
    if (m_bGetDownloadInfoSent) return 0;
    int nRet = m_pBelongTask->GetDownloadInfo();
    // The flag is set only on success, so a failed request can be made again by the next call,
    // while one that went out is not repeated.
    if (nRet == 0) m_bGetDownloadInfoSent = 1;
    return nRet;
}

// ---- groups

void CDGTransferSubtask::DeleteGroup(CDGLogicConnGroup* pGroup) {
    if (pGroup == nullptr) return;
    // Connections still alive are deleted through the connection manager
    // first; one still waiting for a completion goes now, its TCP side
    // outliving it until that completion has been posted.
    pGroup->StopAllConnections(GRP_STOP_REQUEST);
    // The head is read afresh on each pass, as DeleteConnection is relied on to take the
    // connection off the group's list. When it fails the head may not change, so the loop has to
    // break to be sure of ending.
    while (pGroup->m_pConnListHead != nullptr && pGroup->m_pConnectionManager != nullptr) {
        CDGLogicConnection* pConn = pGroup->m_pConnListHead;
        if (pGroup->m_pConnectionManager->DeleteConnection(pConn->GetConnID(), pConn->GetConnSeq(),
                                                           pGroup) != 0)
            break;
    }
    pGroup->fini();
    delete pGroup;
}

// Builds a group for the URL under the next free ID and sequence number but does not use them up:
// the caller files the group and then calls NextGroupID. A failure therefore costs no ID. Returns
// null on failure, with whatever was allocated here released.
CDGLogicConnGroup* CDGTransferSubtask::NewConnGroup(const char* szURL) {
    stTaskInfo_t* pTaskInfo = m_pBelongTask->GetTaskInfoForSubtask();
    stConnGroupInfo_t stInfo{};
    stInfo.nGroupID = m_nNextGroupID;
    stInfo.uiGroupSeq = m_uiNextGroupSeq;
    stInfo.eSubTaskType = DG_SUBTASK_TYPE_TRN;
    stInfo.uiMaxConnections = m_pstTRNSubtaskProfile->uiGroupMaxConnections;
    stInfo.uiRetryTimes = m_pstTRNSubtaskProfile->uiGroupRetryTimes;
    std::snprintf(stInfo.sURL, sizeof(stInfo.sURL), "%s", szURL);
    stInfo.bFileInfoKnown = 0;  // getinfofirst: every mirror's size is checked
    stInfo.uiConnectTimeout = pTaskInfo->stBasicProfile.uiConnectTimeout;

    char szCanonical[1025] = {};
    // The capacity passed is one less than the zeroed buffer's size, so text that fills all 1024
    // characters is still terminated.
    uint32_t uiCapacity = 1024;
    if (!UrlCanonicalize(stInfo.sURL, szCanonical, &uiCapacity, URLFLAG_SPACES_ONLY)) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)Defence Code Check, Canonicalize failed in "
               "<CDGTransferSubtask::NewConnGroup>",
               TaskNumber());
        return nullptr;
    }
    url_addr* pUrl = new (std::nothrow) url_addr();
    if (pUrl == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)TransferSubtask cann't create url_addr object for memory limitation",
               TaskNumber());
        return nullptr;
    }
    // Used for the failures up to the point where the group takes over the address object. No
    // group exists at any of these returns, so the address is all there is to release.
    auto fail = [pUrl]() -> CDGLogicConnGroup* {
        pUrl->Clear();
        delete pUrl;
        return nullptr;
    };
    // A transfer URL is never taken as relative.
    if (!pUrl->ParseUrl(szCanonical, 0)) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)TransferSubtask cann't parse the url address %s!",
               TaskNumber(), UrlForLog(szCanonical).c_str());
        return fail();
    }
    CDGLogicConnGroup* pGroup = nullptr;
    if (pUrl->GetScheme() == SCHEME_FTP) {
        pGroup = new (std::nothrow) CDGFtpLogicConnGroup();
        if (pGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Transfer subtask start failed for Ftp connection group create fail.",
                   TaskNumber());
            return fail();
        }
    } else if (pUrl->GetScheme() == SCHEME_HTTP) {
        pGroup = new (std::nothrow) CDGHttpLogicConnGroup();
        if (pGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Transfer subtask start failed for Http connection group create "
                   "fail.",
                   TaskNumber());
            return fail();
        }
    } else {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)unknown URL type for URL %s subtask new group",
               TaskNumber(), UrlForLog(stInfo.sURL).c_str());
        return fail();
    }
    // From here on the address object is passed along with the group's information. If init fails,
    // this method cleans up through the group's fini and delete and no longer calls fail().
    stInfo.pUrlAddress = pUrl;
    pGroup->SetBelongTaskInfo(m_pBelongTask->GetTaskID(), m_pBelongTask->GetTaskSeq(),
                              &pTaskInfo->stProxyProfile);
    if (m_pConnectionManager != nullptr) pGroup->SetConnectionManager(m_pConnectionManager);
    if (pGroup->init(stInfo, m_pBelongTask) != 0) {
        pGroup->fini();
        delete pGroup;
        return nullptr;
    }
    return pGroup;
}

// Looks for a free slot, starting behind the current one and wrapping round. With MAX_GROUPS at 5
// and the current ID 4, it tries 5, 1, 2, 3 and then 4. Slot 0 is never handed out, so ID 0 can
// mean that no slot is free.
void CDGTransferSubtask::NextGroupID() {
    if (m_nNextGroupID == 0) return;
    const int32_t nFrom = m_nNextGroupID;
    for (int32_t i = 1; i <= MAX_GROUPS; ++i) {
        const int32_t nID = (nFrom - 1 + i) % MAX_GROUPS + 1;
        if (m_pConnGroups[nID] == nullptr) {
            m_nNextGroupID = nID;
            // A new sequence number for each ID handed out lets GetConnGroup tell a group from an
            // earlier one that had the same slot.
            ++m_uiNextGroupSeq;
            return;
        }
    }
    m_nNextGroupID = 0;
}

// Makes groups from the head of the available list until the list is empty, the group limit is
// reached or nStepLimit groups have been made. A step limit of 0 means no limit. All three cases
// return 0.
int CDGTransferSubtask::NewAvailConnGroup(int32_t nStepLimit) {
    int32_t nSteps = 0;
    while (m_pAvailURLList != nullptr) {
        if (m_nNextGroupID == 0 ||
            m_nGroupCount >= static_cast<int32_t>(m_pstTRNSubtaskProfile->uiMaxConnGroups)) {
            KH_LOG(LOG_LEVEL_MSG,
                   "CDGTransferSubtaskStateGetData::NewAvailConnGroup cann't create new group for "
                   "group is full!");
            return 0;
        }
        if (nStepLimit != 0 && nSteps >= nStepLimit) {
            KH_LOG(LOG_LEVEL_MSG, "Transfer Subtask come to OneStepCount(%d) and will exit!",
                   nStepLimit);
            return 0;
        }
        URLItemInfo* pItem = m_pAvailURLList;
        CDGLogicConnGroup* pGroup = NewConnGroup(pItem->sURL);
        if (pGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Transfer Subtask create group failed in "
                   "CDGTransferSubtaskStateGetData::NewAvailConnGroup!");
            // The URL is still on the available list, as it is moved only once its group exists.
            // With no group to remove, the call passes -1 on, and the other groups are told to
            // stop.
            return HandleConnGroupStop(nullptr, -1, false);
        }
        m_pConnGroups[m_nNextGroupID] = pGroup;
        ++m_nGroupCount;
        // The item must get its numbers before NextGroupID moves both on, because RemoveConnGroup
        // and FindConnGroupByURLKey go from one to the other by these numbers.
        pItem->nGroupID = m_nNextGroupID;
        pItem->uiGroupSeq = m_uiNextGroupSeq;
        NextGroupID();
        // The head has to move on first, because PushHead overwrites the item's pNext and the rest
        // of the available list would be lost.
        m_pAvailURLList = pItem->pNext;
        PushHead(&m_pWorkURLList, pItem);
        ++nSteps;
    }
    return 0;
}

// Uses free room for groups in a fixed order: start available URLs, else end if the list is
// complete or the retries are used up, else ask the task for more. Afterwards groups still in
// their initial state are started. Once m_bStopping is set nothing new begins.
int CDGTransferSubtask::FillConnGroups() {
    if (m_bStopping) return 0;
    stTRNSubtaskProfile_t& stProfile = *m_pstTRNSubtaskProfile;
    if (m_nGroupCount < static_cast<int32_t>(stProfile.uiMaxConnGroups)) {
        if (m_pAvailURLList != nullptr) {
            int nRet = NewAvailConnGroup(0);
            if (nRet != 0) return nRet;
        } else if (stProfile.bGetAllURLListFinish == 1) {
            KH_LOG(LOG_LEVEL_MSG,
                   "(ETK%d,SK2)Transfer Subtask will stop for bGetAllURLListFinish = true!",
                   TaskNumber());
            // With no group left this returns TRN_ENDED at once. Otherwise it returns 0 and the
            // running groups may finish their work.
            return HandleConnGroupStop(CDGTask::TRN_ENDED);
        } else if (m_uiQueryUrlsRetryTimes == 0) {
            m_bStopping = 1;
            KH_LOG(LOG_LEVEL_MSG,
                   "(ETK%d,SK2)Transfer Subtask will stop for QueryUrlsRetryTimes = 0",
                   TaskNumber());
            return HandleConnGroupStop(CDGTask::TRN_ENDED);
        } else if (!m_bQueryURLsSent) {
            // Asks only for as many URLs as there is room for: with a limit of 5 and 2 groups
            // running, 3 are wanted. The flag set on success keeps a second query from going out
            // before ProcessQueryURLsRsp has cleared it.
            const uint32_t uiWanted =
                stProfile.uiMaxConnGroups - static_cast<uint32_t>(m_nGroupCount);
            int nRet =
                m_pBelongTask->QueryURLs(stProfile.uiDGRID, uiWanted, stProfile.uiLastURLGroupID);
            if (nRet == 0) {
                m_bQueryURLsSent = 1;
            } else if (nRet == CDGTask::DG_SERVER_NOT_CONNECTED) {
                KH_LOG(LOG_LEVEL_ERR, "Server is disconnect now, we will not get more url.");
                return HandleConnGroupStop(CDGTask::TRN_ENDED);
            } else {
                return HandleConnGroupStop(-1);
            }
        }
    }
    for (int32_t i = 0; i <= MAX_GROUPS; ++i) {
        CDGLogicConnGroup* pGroup = m_pConnGroups[i];
        // Only groups that have not been started get START_TASK, which includes those just made
        // above. Calling this method again does not disturb running ones.
        if (pGroup == nullptr || pGroup->GetStateIndex() != GROUP_STATE_INIT) continue;
        int nRet =
            TransferGetDataReturn(this, pGroup, pGroup->ProcessEvent(START_TASK), START_TASK);
        if (nRet != 0) return nRet;
    }
    return 0;
}

int CDGTransferSubtask::ProcessQueryURLsRsp(const CDGQueryURLsRsp* pRsp) {
    stTRNSubtaskProfile_t& stProfile = *m_pstTRNSubtaskProfile;
    m_bQueryURLsSent = 0;
    // Code 702 costs one retry and leaves the groups alone. No new query is sent from here: with
    // the flag cleared, the next FillConnGroups asks again, or ends the subtask once the count is
    // 0.
    if (pRsp->ErrorCode == 702) {
        if (m_uiQueryUrlsRetryTimes == 0) {
            KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)Query Url Retry finish!", TaskNumber());
        } else {
            --m_uiQueryUrlsRetryTimes;
            KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2) m_uiQueryUrlsRetryTimes already - 1, and now is %u",
                   TaskNumber(), m_uiQueryUrlsRetryTimes);
        }
        return 0;
    }
    // Any other answer restores the retries, so only 702 answers in a row use them up.
    m_uiQueryUrlsRetryTimes = stProfile.uiServerRetryTimes;
    if (pRsp->ErrorCode != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Transfer subtask query url failed!", TaskNumber());
        return HandleConnGroupStop(CDGTask::TRN_ENDED);
    }
    if (pRsp->URLsCount == 0) {
        if (stProfile.uiFirstURLGroupID == 0) {
            stProfile.bGetAllURLListFinish = 1;
            KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)Transfer subtask get 0 urls!", TaskNumber());
        } else {
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Transfer subtask get 0 urls for server invalid!",
                   TaskNumber());
        }
        return HandleConnGroupStop(CDGTask::TRN_ENDED);
    }
    // Batch ID 0 marks "no batch yet" in the profile, so a batch bearing it could not be told from
    // none and is refused.
    if (pRsp->URLGroupId == 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)Transfer subtask new URLlist with Groupid = 0 for server invalide.",
               TaskNumber());
        return HandleConnGroupStop(CDGTask::TRN_ENDED);
    }
    // Batches are followed by ID until the first comes back. If 7, 8 and 9 were received, the
    // first ID is 7 and the last is 9. A further answer with 7 completes the list and its URLs are
    // not imported again.
    if (pRsp->URLGroupId == stProfile.uiFirstURLGroupID) {
        // The server has come round to the first batch again.
        stProfile.bGetAllURLListFinish = 1;
        return FillConnGroups();
    }
    if (stProfile.uiFirstURLGroupID == 0) stProfile.uiFirstURLGroupID = pRsp->URLGroupId;
    stProfile.uiLastURLGroupID = pRsp->URLGroupId;
    // An import that ran out of memory stops the whole subtask, unlike a bad answer, which lets
    // the running groups go on.
    if (ImportURLListFromResponse(pRsp) != 0) return StopAllGroups(-1);
    return FillConnGroups();
}

int CDGTransferSubtask::ImportURLListFromResponse(const CDGQueryURLsRsp* pRsp) {
    const uint8_t* pOwnKey =
        m_pBelongTask->GetTaskInfoForSubtask()->stBasicProfile.ucOriginalURLKey;
    for (uint32_t i = 0; i < pRsp->URLList.GetCount(); ++i) {
        const CDGURLInfo* pInfo = pRsp->URLList.GetItem(i);
        if (pInfo == nullptr || pInfo->URL[0] == '\0') continue;
        uint8_t ucKey[20];
        UrlKey(pInfo->URL, ucKey);
        // URLs on any of the three lists are skipped, black ones included, and so is the task's
        // original URL. Each new item is pushed before the next entry is checked, so a URL that
        // appears twice in one answer is taken once.
        if (IsURLKnown(ucKey) || std::memcmp(ucKey, pOwnKey, sizeof(ucKey)) == 0) continue;
        URLItemInfo* pItem = NewItem(pInfo->URL, ucKey);
        if (pItem == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Transfer subtask new URLItemInfo failed!<ImportURLListFromResponse>",
                   TaskNumber());
            return -1;
        }
        PushHead(&m_pAvailURLList, pItem);
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d,SK2)Transfer subtask Import a new available URL %s "
               "<ImportURLListFromResponse>",
               TaskNumber(), UrlForLog(pItem->sURL).c_str());
    }
    return 0;
}

// Deletes the group and moves its URL from the work list to the black or the available list. The
// group pointer is dead afterwards, so callers must not touch it. Returns -1 and changes nothing
// when no item in work has this ID and sequence number.
int CDGTransferSubtask::RemoveConnGroup(int32_t nGroupID, uint32_t uiGroupSeq, bool bBlack) {
    URLItemInfo* pItem = nullptr;
    for (URLItemInfo* p = m_pWorkURLList; p != nullptr; p = p->pNext) {
        if (p->nGroupID == nGroupID && p->uiGroupSeq == uiGroupSeq) {
            pItem = p;
            break;
        }
    }
    if (pItem == nullptr || nGroupID < 0 || nGroupID > MAX_GROUPS) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)Group(%d, %d) cann't be found in list. it's internal error.",
               TaskNumber(), nGroupID, static_cast<int>(uiGroupSeq));
        return -1;
    }
    --m_nGroupCount;
    DeleteGroup(m_pConnGroups[nGroupID]);
    m_pConnGroups[nGroupID] = nullptr;
    Unlink(&m_pWorkURLList, pItem);
    pItem->nGroupID = 0;
    pItem->uiGroupSeq = 0;
    if (bBlack) {
        PushHead(&m_pBlackURLList, pItem);
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)Add URL into Black list. URL = %s", TaskNumber(),
               UrlForLog(pItem->sURL).c_str());
    } else {
        // At the head of the available list this URL is the next one NewAvailConnGroup takes,
        // provided the subtask is not stopping.
        PushHead(&m_pAvailURLList, pItem);
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)Add URL into Avail list back. URL = %s", TaskNumber(),
               UrlForLog(pItem->sURL).c_str());
    }
    return 0;
}

// Handles the end of one group, or a failure without a group when pGroup is null. The removal
// comes first because it lowers m_nGroupCount, which the next test reads: the last group to end
// while stopping delivers the final code.
int CDGTransferSubtask::HandleConnGroupStop(CDGLogicConnGroup* pGroup, int32_t nCode, bool bBlack) {
    if (pGroup != nullptr)
        RemoveConnGroup(pGroup->m_stConnGroupInfo.nGroupID, pGroup->m_stConnGroupInfo.uiGroupSeq,
                        bBlack);
    if (m_nGroupCount == 0 && m_bStopping) {
        if (nCode == -2) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Defence Code Check, m_nStopReason is invalid in "
                   "CDGTransferSubtask::HandleConnGroupStop.",
                   TaskNumber());
            return -1;
        }
        return nCode;
    }
    m_nStopReason = nCode;
    // TRN_ENDED concerns this group alone and the others go on. Any other code stops them all.
    if (nCode == CDGTask::TRN_ENDED) return 0;
    return StopAllGroups(nCode);
}

// Begins the end of the whole subtask rather than of one group. Without groups the code is the
// result at once. With groups, TRN_ENDED lets them finish, and any other code stops them.
int CDGTransferSubtask::HandleConnGroupStop(int32_t nCode) {
    m_bStopping = 1;
    if (m_nGroupCount == 0) {
        if (nCode == -2) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Defence Code Check, m_nStopReason is invalid in "
                   "CDGTransferSubtask::HandleConnGroupStop.",
                   TaskNumber());
            return -1;
        }
        return nCode;
    }
    m_nStopReason = nCode;
    if (nCode != CDGTask::TRN_ENDED) return StopAllGroups(nCode);
    // Winding down: an idle group fetches what is left.
    for (int32_t i = 0; i <= MAX_GROUPS; ++i) {
        CDGLogicConnGroup* pGroup = m_pConnGroups[i];
        if (pGroup == nullptr || pGroup->GetStateIndex() != GROUP_STATE_GET_DATA_OK) continue;
        if (pGroup->ProcessEvent(START_TASK) != 0) StopAllGroups(-1);
        break;
    }
    return 0;
}

// Tells each group to stop. A group answering 0 is still stopping and keeps its slot, while the
// others are removed now. If two of three groups stop at once and the third answers 0, one group
// remains and the result is 0. Its later end brings the final code through HandleConnGroupStop.
int CDGTransferSubtask::StopAllGroups(int32_t nCode) {
    m_nStopReason = nCode;
    m_bStopping = 1;
    bool bAllStopped = true;
    for (int32_t i = 0; i <= MAX_GROUPS; ++i) {
        CDGLogicConnGroup* pGroup = m_pConnGroups[i];
        if (pGroup == nullptr) continue;
        int nRet = pGroup->ProcessEvent(STOP_TASK);
        if (nRet == 0) {
            bAllStopped = false;
            continue;
        }
        if (nRet != GRP_STOP_REQUEST)
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Defence Code Check, nRtnCode %d is unexpected in "
                   "CDGTransferSubtask::StopAllGroups().",
                   TaskNumber(), nRet);
        // The stop says nothing against the URL, so it returns to the available list. As
        // m_bStopping is set, FillConnGroups makes no new group for it.
        RemoveConnGroup(pGroup->m_stConnGroupInfo.nGroupID, pGroup->m_stConnGroupInfo.uiGroupSeq,
                        false);
    }
    return bAllStopped ? m_nStopReason : 0;
}

// Stops one group without stopping the subtask: m_bStopping stays as it is, so FillConnGroups can
// fill the free place later. The result is 0 whether the group has gone already or is still
// stopping.
int CDGTransferSubtask::StopConnGroupToRetry(CDGLogicConnGroup* pGroup, bool bBlack) {
    if (m_nStopReason == -2) m_nStopReason = CDGTask::TRN_ENDED;
    int nRet = pGroup->ProcessEvent(STOP_TASK);
    if (nRet == 0) {
        // Its final answer comes later; one that must be black-listed says so
        // then, or the URL would come back to the available list and be tried
        // again and again.
        if (bBlack) pGroup->m_nStopReason = GRP_STOP_CONFLICT;
        return 0;
    }
    if (nRet != GRP_STOP_REQUEST)
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)Defence Code Check, nRtnCode %d is unexpected in "
               "CDGTransferSubtask::StopConnGroupToRetry().",
               TaskNumber(), nRet);
    RemoveConnGroup(pGroup->m_stConnGroupInfo.nGroupID, pGroup->m_stConnGroupInfo.uiGroupSeq,
                    bBlack);
    return 0;
}

// For a group that finds no further piece to fetch. The subtask gives up with TRN_NO_PIECE_LEFT
// only when this is the sole group or all groups are in GROUP_STATE_GET_DATA_OK. With two idle and
// one busy it returns 0, but m_bStopping is set in either case, so no new group is made.
int CDGTransferSubtask::HandleGroupNewPieceFail() {
    m_bStopping = 1;
    if (m_nGroupCount == 1) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d,SK2)TransferSubtask(include one group) come into new piece fail.",
               TaskNumber());
        return CDGTask::TRN_NO_PIECE_LEFT;
    }
    int nExamined = 0;
    for (int32_t i = 0; i <= MAX_GROUPS; ++i, ++nExamined) {
        CDGLogicConnGroup* pGroup = m_pConnGroups[i];
        if (pGroup != nullptr && pGroup->GetStateIndex() != GROUP_STATE_GET_DATA_OK) return 0;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(ETK%d,SK2)TransferSubtask (include %d group) all come into new piece fail.",
           TaskNumber(), nExamined);
    return CDGTask::TRN_NO_PIECE_LEFT;
}

// Both numbers must match. If slot 3 held sequence 3 and has since been given to a group with
// sequence 9, a late request for (3, 3) gets null and not the newer group.
CDGLogicConnGroup* CDGTransferSubtask::GetConnGroup(int32_t nGroupID, uint32_t uiGroupSeq) {
    if (nGroupID < 0 || nGroupID > MAX_GROUPS) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, nGroupID %d out of bound",
               TaskNumber(), nGroupID);
        return nullptr;
    }
    CDGLogicConnGroup* pGroup = m_pConnGroups[nGroupID];
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, Invalide GroupID %d!", TaskNumber(),
               nGroupID);
        return nullptr;
    }
    if (pGroup->m_stConnGroupInfo.uiGroupSeq != uiGroupSeq) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, Invalide GroupSeq %u!", TaskNumber(),
               uiGroupSeq);
        return nullptr;
    }
    return pGroup;
}

// Finds the group through the connection's parent numbers and then checks slot and sequence as
// GetConnGroup does. A null result is to be expected when the connection has gone in the meantime,
// so callers must test for it.
CDGLogicConnGroup* CDGTransferSubtask::GetConnGroupByConnection(int32_t nConnID,
                                                                uint32_t uiConnSeq) {
    if (nConnID < 1 || nConnID > 1000) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, Invalide ConnID %d or ConnSeq %d!",
               TaskNumber(), nConnID, static_cast<int>(uiConnSeq));
        return nullptr;
    }
    stConnParent_t stParent{};
    if (m_pConnectionManager == nullptr ||
        m_pConnectionManager->GetConnectionParentInfo(nConnID, uiConnSeq, &stParent) != 0) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ETK%d,SK2)GetConnectionParentInfo failed, Maybe Connection is free!(ConnID %d, "
               "ConnSeq %d)",
               TaskNumber(), nConnID, static_cast<int>(uiConnSeq));
        return nullptr;
    }
    if (stParent.nGroupID < 0 || stParent.nGroupID > MAX_GROUPS) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, nGroupID %d out of bound, CN(%d,%u)",
               TaskNumber(), stParent.nGroupID, nConnID, uiConnSeq);
        return nullptr;
    }
    CDGLogicConnGroup* pGroup = m_pConnGroups[stParent.nGroupID];
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, Invalide GroupID %d!", TaskNumber(),
               stParent.nGroupID);
        return nullptr;
    }
    if (pGroup->m_stConnGroupInfo.uiGroupSeq != stParent.uiGroupSeq) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Defence Code Check, Invalide GroupSeq %d!", TaskNumber(),
               static_cast<int>(stParent.uiGroupSeq));
        return nullptr;
    }
    return pGroup;
}

// Only the work list is searched, since items on the other two have no group. GetConnGroup then
// checks that the slot still holds the group the item was given.
CDGLogicConnGroup* CDGTransferSubtask::FindConnGroupByURLKey(const uint8_t* pKey) {
    URLItemInfo* pItem = FindByKey(m_pWorkURLList, pKey);
    if (pItem == nullptr) return nullptr;
    return GetConnGroup(pItem->nGroupID, pItem->uiGroupSeq);
}

bool CDGTransferSubtask::IsURLKnown(const uint8_t* pKey) const {
    return FindByKey(m_pAvailURLList, pKey) != nullptr ||
           FindByKey(m_pWorkURLList, pKey) != nullptr ||
           FindByKey(m_pBlackURLList, pKey) != nullptr;
}

bool CDGTransferSubtask::IsURLInBlackList(const uint8_t* pKey) const {
    return FindByKey(m_pBlackURLList, pKey) != nullptr;
}

// Gives up a URL that delivered a bad piece and black-lists it. A null URL or one without a group
// is ignored with 0.
int CDGTransferSubtask::ProcessPieceInvalid(const char* szURL) {
    if (szURL == nullptr) return 0;
    uint8_t ucKey[20];
    UrlKey(szURL, ucKey);
    CDGLogicConnGroup* pGroup = FindConnGroupByURLKey(ucKey);
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK2)Cannot find Group in Working List for URL=%s<ProcessPieceInvalid>!",
               TaskNumber(), UrlForLog(szURL).c_str());
        return 0;
    }
    // A result of 0 means that the group still exists and ends later. The reason is left in the
    // group, so that its end can be told from an ordinary stop.
    if (pGroup->ProcessEvent(STOP_TASK) == 0) {
        pGroup->m_nStopReason = GRP_STOP_BADBLOCK;
        return 0;
    }
    // The group has stopped already and goes now. TRN_ENDED leaves the other groups running. If
    // this was the last one while stopping, it becomes the subtask's result.
    return HandleConnGroupStop(pGroup, CDGTask::TRN_ENDED, true);
}

// Moves an item the subtask already holds to the black list, first from the available and then
// from the work list. A URL on neither list is not added, and a null URL is ignored.
int CDGTransferSubtask::AddURLToBlackList(const char* szURL) {
    if (szURL == nullptr) return 0;
    uint8_t ucKey[20];
    UrlKey(szURL, ucKey);
    const bool bInBlack = IsURLInBlackList(ucKey);
    if (URLItemInfo* pItem = FindByKey(m_pAvailURLList, ucKey)) {
        Unlink(&m_pAvailURLList, pItem);
        // The key is on the black list already, so the unlinked item is deleted instead of being
        // listed a second time.
        if (bInBlack) {
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d,SK2)find URL already in BlackList from available list when need Add URL "
                   "into Black list. URL = %s",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
            delete pItem;
        } else {
            PushHead(&m_pBlackURLList, pItem);
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d,SK2) Add URL into Black list from available list. URL = %s",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
        }
    }
    if (URLItemInfo* pItem = FindByKey(m_pWorkURLList, ucKey)) {
        if (bInBlack) {
            KH_LOG(LOG_LEVEL_STA,
                   "(ETK%d,SK2)find URL already in BlackList from work list when need Add URL into "
                   "Black list. URL = %s",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
        } else {
            KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK2) Add URL into Black list from work list. URL = %s",
                   TaskNumber(), UrlForLog(pItem->sURL).c_str());
        }
        // Its group must not fetch from it again when the task restarts the
        // idle groups: the group goes, and its end black-lists the item.
        if (GetConnGroupAt(pItem->nGroupID) != nullptr) return ProcessPieceInvalid(szURL);
        // Reached when the item's slot holds no group. Nobody is left to move the item at a
        // group's end, so it is moved or deleted here.
        Unlink(&m_pWorkURLList, pItem);
        if (bInBlack)
            delete pItem;
        else
            PushHead(&m_pBlackURLList, pItem);
    }
    return 0;
}
