#include "urlsubtask/CDGUrlSubtask.h"

#include <cstring>

#include "CDGTask.h"
#include "api_source/engine_utility_api/CLogger.h"

CDGUrlSubtask::CDGUrlSubtask() = default;

CDGUrlSubtask::~CDGUrlSubtask() = default;

int32_t CDGUrlSubtask::TaskNumber() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskID() : 0;
}

int CDGUrlSubtask::init(CDGTask* pTask) {
    m_pBelongTask = pTask;
    std::memset(&m_stUrlSubTaskInfo, 0, sizeof(m_stUrlSubTaskInfo));
    InitSubtaskInfo();
    ResetCounters();
    m_nStopReason = -2;
    m_nState = STATE_INIT;
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being created successfully and come to init status",
           TaskNumber());
    return 0;
}

void CDGUrlSubtask::InitSubtaskInfo() {
    stTaskInfo_t* pInfo = m_pBelongTask->GetTaskInfoForSubtask();
    m_pstURLSubtaskProfile = &pInfo->stURLSubtaskProfile;
    if (m_pstURLSubtaskProfile->uiMaxConnections == 0 ||
        m_pstURLSubtaskProfile->uiMaxConnections > 1000) {
        m_pstURLSubtaskProfile->uiMaxConnections = 5;
    }
    m_stUrlSubTaskInfo.uiFileSizeGB = 0;
    m_stUrlSubTaskInfo.uiFileSizeB = 0;
    std::memcpy(m_stUrlSubTaskInfo.sURL, pInfo->stBasicProfile.sOriginalURL,
                sizeof(m_stUrlSubTaskInfo.sURL));
    m_stUrlSubTaskInfo.sURL[sizeof(m_stUrlSubTaskInfo.sURL) - 1] = '\0';
    m_stUrlSubTaskInfo.sHost[0] = '\0';
    m_stUrlSubTaskInfo.sPath[0] = '\0';
    m_stUrlSubTaskInfo.uaSchemeType = -1;
    m_stUrlSubTaskInfo.bRedirected = 0;
}

void CDGUrlSubtask::fini() {
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) being destroyed successfully", TaskNumber());
    m_pBelongTask = nullptr;
    std::memset(&m_stUrlSubTaskInfo, 0, sizeof(m_stUrlSubTaskInfo));
    ResetCounters();
    m_pstURLSubtaskProfile = nullptr;
    m_nState = STATE_INIT;
}

void CDGUrlSubtask::ResetCounters() {
    for (uint32_t& ui : m_uiCounters) ui = 0;
}

int CDGUrlSubtask::HandleConnGroupStop(int32_t nCode) {
    if (nCode == -2) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)Defence Code Check, m_nStopReason is invalid in "
               "CDGUrlSubtask::HandleConnGroupStop.",
               TaskNumber());
        return -1;
    }
    return nCode;
}

CDGLogicConnGroup* CDGUrlSubtask::NewConnGroup() {
    // Connection groups are not part of this build: no group can be made.
    KH_LOG(LOG_LEVEL_ERR,
           "(ETK%d,SK1)URL subtask start failed for Http connection group create fail.",
           TaskNumber());
    return nullptr;
}

int CDGUrlSubtask::TransitionToGetInfo() {
    if (m_pstURLSubtaskProfile == nullptr || m_pstURLSubtaskProfile->bStartUrlSubtask == 0) {
        KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1)User control config don't start up UrlSubtask",
               TaskNumber());
        return CDGTask::URL_DECLINED;
    }
    m_pConnGroup = NewConnGroup();
    if (m_pConnGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ETK%d,SK1)UrlSubtask create group failed in "
               "<CDGUrlSubtaskStateGetInfo::TransitionFromInit>",
               TaskNumber());
        return HandleConnGroupStop(-1);
    }
    KH_LOG(LOG_LEVEL_STA, "(ETK%d,SK1) change from Init to Getinfo", TaskNumber());
    m_nState = STATE_GET_INFO;
    return 0;
}

int CDGUrlSubtask::ProcessEvent(uint32_t uiEventCode, void* /*pBody*/) {
    if (m_nState == STATE_INIT) {
        switch (uiEventCode) {
            case 3:
                return TransitionToGetInfo();
            case 4:
                return CDGTask::URL_STOPPED;  // no group yet
            case 301:
                return 0;
            default:
                KH_LOG(LOG_LEVEL_ERR,
                       "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask init status.", TaskNumber(),
                       uiEventCode);
                return -1;
        }
    }
    KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in UrlSubtask get info status.",
           TaskNumber(), uiEventCode);
    return -1;
}
