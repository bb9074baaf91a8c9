/*
 * Holds the data and the single connection group of a URL download, while the current state object
 * decides what each event does. ProcessEvent wraps a code and body and passes them to that state,
 * which calls back here to build, stop or delete the group and to change state. NewConnGroup turns
 * the URL in the record into a parsed address and a group for its scheme, and keeps the host, path
 * and port as the base for a later relative redirect. init must run before any event, because it
 * sets the task, the profile and the first state.
 */
#include "urlsubtask/CDGUrlSubtask.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "CDGConnectionManager.h"
#include "CDGLogicConnGroup.h"
#include "CDGTask.h"
#include "log/CLogger.h"
#include "text/StringUtility.h"
#include "url/UrlUtility.h"
#include "url/url_addr.h"
#include "ftpconngroup/CDGFtpLogicConnGroup.h"
#include "httpconngroup/CDGHttpLogicConnGroup.h"
#include "urlsubtask/CDGUrlSubtaskStates.h"

namespace {

// Compared with what url_addr::GetScheme() returns. The record's uaSchemeType can also be -1,
// which means that no URL has been parsed yet.
enum { SCHEME_FTP = 0, SCHEME_HTTP = 2 };

}  // namespace

CDGUrlSubtask::CDGUrlSubtask() = default;

// Covers an owner that deletes the subtask without calling fini(). After fini() the group pointer
// is null and nothing is left to do here.
CDGUrlSubtask::~CDGUrlSubtask() {
    if (m_pConnGroup != nullptr) {
        DeleteConnGroup();
        KH_LOG(LOG_LEVEL_MSG, "CDGUrlSubtask::fini() delete m_pConnGroup!!!");
    }
}

// Gives 0 without a task, so log lines can still be written before init() and after fini().
int32_t CDGUrlSubtask::TaskNumber() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskID() : 0;
}

// pTask must not be null: InitSubtaskInfo reads the task through m_pBelongTask, which is why the
// pointer is stored first. The record is zeroed before it is filled, so fields that
// InitSubtaskInfo leaves alone, such as the file name, start empty.
int CDGUrlSubtask::init(CDGTask* pTask) {
    m_pBelongTask = pTask;
    std::memset(&m_stUrlSubTaskInfo, 0, sizeof(m_stUrlSubTaskInfo));
    InitSubtaskInfo();
    ResetCounters();
    m_nStopReason = -2;
    m_nRedirects = 0;
    SetState(STATE_INIT);
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being created successfully and come to init status",
           TaskNumber());
    return 0;
}

void CDGUrlSubtask::InitSubtaskInfo() {
    stTaskInfo_t* pInfo = m_pBelongTask->GetTaskInfoForSubtask();
    // This points into the task's own record and is not a copy. The correction below therefore
    // changes the task's setting too: 0 or 1001 becomes 5, while 1000 stays.
    m_pstURLSubtaskProfile = &pInfo->stURLSubtaskProfile;
    if (m_pstURLSubtaskProfile->uiMaxConnections == 0 ||
        m_pstURLSubtaskProfile->uiMaxConnections > 1000) {
        m_pstURLSubtaskProfile->uiMaxConnections = 5;
    }
    m_stUrlSubTaskInfo.uiFileSizeGB = 0;
    m_stUrlSubTaskInfo.uiFileSizeB = 0;
    // The length is that of the destination, so the source field must hold at least 1025 bytes.
    // The last byte is then overwritten to guarantee a terminated string.
    std::memcpy(m_stUrlSubTaskInfo.sURL, pInfo->stBasicProfile.sOriginalURL,
                sizeof(m_stUrlSubTaskInfo.sURL));
    m_stUrlSubTaskInfo.sURL[sizeof(m_stUrlSubTaskInfo.sURL) - 1] = '\0';
    m_stUrlSubTaskInfo.sHost[0] = '\0';
    m_stUrlSubTaskInfo.sPath[0] = '\0';
    // With -1 there is no host to resolve against yet, so NewConnGroup refuses a first URL that it
    // cannot parse and does not try it as a relative one.
    m_stUrlSubTaskInfo.uaSchemeType = -1;
    m_stUrlSubTaskInfo.bRedirected = 0;
}

void CDGUrlSubtask::fini() {
    // Logged first, because TaskNumber() gives 0 once the task pointer is cleared.
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being destroyed successfully", TaskNumber());
    m_pBelongTask = nullptr;
    std::memset(&m_stUrlSubTaskInfo, 0, sizeof(m_stUrlSubTaskInfo));
    ResetCounters();
    m_pstURLSubtaskProfile = nullptr;
    if (m_pConnGroup != nullptr) {
        DeleteConnGroup();
        KH_LOG(LOG_LEVEL_MSG, "CDGUrlSubtask::fini() delete m_pConnGroup!!!");
    }
    SetState(STATE_INIT);
}

// Changes the index and the state object together so that they cannot disagree. It runs no
// transition; the next event simply goes to the new state.
void CDGUrlSubtask::SetState(int nIndex) {
    m_nState = nIndex;
    m_pCurrentState = GetUrlSubtaskState(nIndex);
}

void CDGUrlSubtask::ResetCounters() {
    for (uint32_t& ui : m_uiCounters) ui = 0;
}

// Moves the group's counts into the subtask's totals. Resetting the group afterwards keeps bytes
// from being counted twice: 300 bytes sent before one call and 200 before the next give totals of
// 300 and then 500.
void CDGUrlSubtask::AddGroupCounters() {
    if (m_pConnGroup == nullptr) return;
    m_uiCounters[0] += m_pConnGroup->m_uiSendBytes;
    m_uiCounters[1] += m_pConnGroup->m_uiReservedBytes;
    m_uiCounters[2] += m_pConnGroup->m_uiRecvProtocolBytes;
    m_uiCounters[3] += m_pConnGroup->m_uiRecvDataBytes;
    m_pConnGroup->ResetCounters();
}

// Harmless without a group. The order matters: connections go first, then the group's own fini(),
// then the object, and the pointer is cleared because callers test it to see whether a group
// exists.
void CDGUrlSubtask::DeleteConnGroup() {
    if (m_pConnGroup == nullptr) return;
    // Connections still alive are deleted by the connection manager first.
    m_pConnGroup->StopAllConnections(GRP_STOP_REQUEST);
    // A connection still waiting for a completion goes now: its TCP side
    // outlives it until that completion has been posted.
    while (m_pConnGroup->m_pConnListHead != nullptr &&
           m_pConnGroup->m_pConnectionManager != nullptr) {
        // The head is read afresh on each pass, so the loop relies on a successful
        // DeleteConnection taking that connection off the list. A failure breaks out, since the
        // same head would otherwise be tried forever.
        CDGLogicConnection* pConn = m_pConnGroup->m_pConnListHead;
        if (m_pConnGroup->m_pConnectionManager->DeleteConnection(
                pConn->GetConnID(), pConn->GetConnSeq(), m_pConnGroup) != 0)
            break;
    }
    m_pConnGroup->fini();
    delete m_pConnGroup;
    m_pConnGroup = nullptr;
}

// Gives -1 before init() has set a state. The event lives on the stack, so a state may use it only
// during this call. The state can change inside service(), and the group can be deleted or
// replaced there.
int CDGUrlSubtask::ProcessEvent(uint32_t uiEventCode, void* pBody) {
    if (m_pCurrentState == nullptr) return -1;
    stUrlSubtaskEvent_t stEvent{uiEventCode, pBody};
    return m_pCurrentState->service(this, &stEvent);
}

int CDGUrlSubtask::HandleConnGroupStop(int32_t nCode) {
    DeleteConnGroup();
    // -2 is the value init() gives m_nStopReason. Seeing it here means a group reported a
    // requested stop for which StopConnGroup had recorded no reason. The group has been deleted by
    // then in either case.
    if (nCode == -2) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Defence Code Check, m_nStopReason is invalid in "
               "CDGUrlSubtask::HandleConnGroupStop.",
               TaskNumber());
        return -1;
    }
    return nCode;
}

int CDGUrlSubtask::StopConnGroup(int32_t nReason) {
    // Stored before the group is told, because the stop may finish later. If the group answers 0
    // now, its eventual GRP_STOP_REQUEST is turned into this reason by the state's mapping of
    // group answers.
    m_nStopReason = nReason;
    if (m_pConnGroup == nullptr) return m_nStopReason;
    if (m_pConnGroup->ProcessEvent(STOP_TASK) == 0) return 0;
    DeleteConnGroup();
    return m_nStopReason;
}

// Works from m_stUrlSubTaskInfo.sURL and updates the record as it goes, so a failed call can leave
// the scheme, host and path changed. The caller owns the returned group and has to store it in
// m_pConnGroup itself.
CDGLogicConnGroup* CDGUrlSubtask::NewConnGroup() {
    stTaskInfo_t* pTaskInfo = m_pBelongTask->GetTaskInfoForSubtask();
    stConnGroupInfo_t stInfo{};
    stInfo.nGroupID = 1;
    stInfo.uiGroupSeq = 1;
    stInfo.eSubTaskType = 1;
    stInfo.uiMaxConnections = m_pstURLSubtaskProfile->uiMaxConnections;
    stInfo.uiRetryTimes = m_pstURLSubtaskProfile->uiRetryTimes;
    std::memcpy(stInfo.sURL, m_stUrlSubTaskInfo.sURL, sizeof(stInfo.sURL));
    stInfo.bFileInfoKnown = 0;
    stInfo.uiConnectTimeout = pTaskInfo->stBasicProfile.uiConnectTimeout;

    char szCanonical[1025] = {};
    uint32_t uiCapacity = 1024;
    if (!UrlCanonicalize(stInfo.sURL, szCanonical, &uiCapacity, URLFLAG_SPACES_ONLY)) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "(ETK%d,SK1)Defence Code Check, Canonicalize failed in <CDGUrlSubtask::NewConnGroup>",
            TaskNumber());
        return nullptr;
    }
    url_addr* pUrl = new (std::nothrow) url_addr();
    if (pUrl == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)UrlSubtask cann't create url_addr object for memory limitation",
               TaskNumber());
        return nullptr;
    }
    // Frees the address on the failure paths before it is handed to a group. Once pGroup->init has
    // been called with it, this function no longer frees it.
    auto fail = [pUrl]() -> CDGLogicConnGroup* {
        pUrl->Clear();
        delete pUrl;
        return nullptr;
    };
    if (!pUrl->ParseUrl(szCanonical, 0)) {
        if (m_stUrlSubTaskInfo.uaSchemeType == -1) {
            KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)UrlSubtask cann't parse the url address %s!",
                   TaskNumber(), UrlForLog(szCanonical).c_str());
            return fail();
        }
        if (m_stUrlSubTaskInfo.uaSchemeType != SCHEME_HTTP) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)UrlSubtask cann't parse the url address %s!, "
                   "m_stUrlSubTaskInfo.uaSchemeType is unknown",
                   TaskNumber(), UrlForLog(szCanonical).c_str());
            return fail();
        }
        // A relative location: an absolute path starts at the host's root, and
        // the server's port is kept (a joined "/dir//path" or a lost port
        // would name another resource).
        char szJoined[1025] = {};
        char szHostPort[80] = {};
        if (m_usPort != 80)
            std::snprintf(szHostPort, sizeof(szHostPort), "%s:%u", m_stUrlSubTaskInfo.sHost,
                          static_cast<unsigned>(m_usPort));
        else
            std::snprintf(szHostPort, sizeof(szHostPort), "%s", m_stUrlSubTaskInfo.sHost);
        // A joined text cut to fit would name another resource: refuse it.
        const int nJoined =
            std::snprintf(szJoined, sizeof(szJoined), "http://%s%s%s", szHostPort,
                          szCanonical[0] == '/' ? "" : m_stUrlSubTaskInfo.sPath, szCanonical);
        // The same object was used for the failed parse, so it is cleared before it parses the
        // joined text.
        pUrl->Clear();
        if (nJoined < 0 || nJoined >= static_cast<int>(sizeof(szJoined)) ||
            !pUrl->ParseUrl(szJoined, 0)) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)UrlSubtask cann't parse the related url address %s!, "
                   "m_stUrlSubTaskInfo.uaSchemeType is "
                   "unknown",
                   TaskNumber(), UrlForLog(szJoined).c_str());
            return fail();
        }
        // The group and the task's later comparisons use the resolved URL.
        std::snprintf(stInfo.sURL, sizeof(stInfo.sURL), "%s", szJoined);
        std::snprintf(m_stUrlSubTaskInfo.sURL, sizeof(m_stUrlSubTaskInfo.sURL), "%s", szJoined);
    }
    // From here the record describes the URL just parsed. These values are also the base for the
    // next relative redirect, so they must not be reset between groups.
    m_stUrlSubTaskInfo.uaSchemeType = pUrl->GetScheme();
    m_usPort = pUrl->GetPortNumber();
    std::snprintf(m_stUrlSubTaskInfo.sHost, sizeof(m_stUrlSubTaskInfo.sHost), "%s",
                  pUrl->GetHostName());
    std::snprintf(m_stUrlSubTaskInfo.sPath, sizeof(m_stUrlSubTaskInfo.sPath), "%s",
                  pUrl->GetUrlPath());
    // A relative location is appended directly to sPath, so the path has to be reduced to its
    // directory, ending in a slash.
    CutToLastSlash(m_stUrlSubTaskInfo.sPath);
    KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK1)URL subtask generate sPath: %s", TaskNumber(),
           m_stUrlSubTaskInfo.sPath);

    char* sRefURL = pTaskInfo->stBasicProfile.sRefURL;
    if (m_stUrlSubTaskInfo.bRedirected || sRefURL[0] == '\0') {
        char szDir[513];
        std::snprintf(szDir, sizeof(szDir), "%s", m_stUrlSubTaskInfo.sPath);
        size_t n = std::strlen(szDir);
        if (n > 0 && szDir[n - 1] == '/') szDir[n - 1] = '\0';
        std::memset(sRefURL, 0, sizeof(pTaskInfo->stBasicProfile.sRefURL));
        std::snprintf(sRefURL, sizeof(pTaskInfo->stBasicProfile.sRefURL), "http://%s%s",
                      m_stUrlSubTaskInfo.sHost, szDir);
    }

    CDGLogicConnGroup* pGroup = nullptr;
    if (m_stUrlSubTaskInfo.uaSchemeType == SCHEME_HTTP) {
        pGroup = new (std::nothrow) CDGHttpLogicConnGroup();
        if (pGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)URL subtask start failed for Http connection group create fail.",
                   TaskNumber());
            return fail();
        }
    } else if (m_stUrlSubTaskInfo.uaSchemeType == SCHEME_FTP) {
        pGroup = new (std::nothrow) CDGFtpLogicConnGroup();
        if (pGroup == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK1)URL subtask start failed for Ftp connection group create fail.",
                   TaskNumber());
            return fail();
        }
    } else {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)unknown URL type for URL %s subtask new group",
               TaskNumber(), UrlForLog(stInfo.sURL).c_str());
        return fail();
    }
    stInfo.pUrlAddress = pUrl;
    // The task's numbers, its proxy settings and the connection manager are set before init, so
    // they are in place when the group initialises.
    pGroup->SetBelongTaskInfo(m_pBelongTask->GetTaskID(), m_pBelongTask->GetTaskSeq(),
                              &pTaskInfo->stProxyProfile);
    if (m_pBelongTask->GetConnectionManager() != nullptr)
        pGroup->SetConnectionManager(m_pBelongTask->GetConnectionManager());
    if (pGroup->init(stInfo, m_pBelongTask) != 0) {
        pGroup->fini();
        delete pGroup;
        return nullptr;
    }
    return pGroup;
}
