#include "directsubtask/CSGDirectSubtask.h"

#include <cstdio>
#include <new>

#include "CSGTask.h"
#include "ChechHealthParam.h"
#include "log/CLogger.h"
#include "url/url_addr.h"

namespace siftery {

namespace {
constexpr int kSchemeHttp = 2;
}

CSGDirectSubtask::CSGDirectSubtask() = default;

CSGDirectSubtask::~CSGDirectSubtask() {
    delete m_pUrlAddr;
}

int CSGDirectSubtask::init(CSGTask* pTask) {
    m_pTask = pTask;
    stDirectSubtaskProfile_t& stProfile = pTask->GetTaskInfo().stDirectSubtaskProfile;
    if (stProfile.nMaxConnPerGroup <= 0 || stProfile.nMaxConnPerGroup > MAX_CONN_PER_GROUP_LIMIT)
        stProfile.nMaxConnPerGroup = MAX_CONN_PER_GROUP_DEFAULT;
    ClearCounters();
    m_nStopCode = -2;
    m_pUrlAddr = new (std::nothrow) url_addr();
    if (m_pUrlAddr == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "DirectSubtask cann't create url_addr object for memory limitation");
        return SG_FAIL;
    }
    m_nState = STATE_INIT;
    KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK1) being created successfully and come to init status",
           pTask->GetTaskID());
    return 0;
}

void CSGDirectSubtask::fini() {
    if (m_pTask != nullptr)
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK1) being destroyed successfully", m_pTask->GetTaskID());
    m_pTask = nullptr;
    delete m_pUrlAddr;
    m_pUrlAddr = nullptr;
    ClearCounters();
    m_nState = STATE_INIT;
}

void CSGDirectSubtask::ClearCounters() {
    for (uint32_t& uiCounter : m_uiCounters) uiCounter = 0;
}

int CSGDirectSubtask::ProcessStartEvent() {
    if (m_nState != STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in DirectSubtask process status.",
               m_pTask->GetTaskID(), ET_START_TASK_REQ);
        return SG_FAIL;
    }
    KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK1) change from Init to Process", m_pTask->GetTaskID());
    m_nState = STATE_PROCESS;
    return 0;
}

int CSGDirectSubtask::ProcessStopEvent() {
    // No connection is ever busy: every stop completes at once.
    m_nStopCode = RESULT_STOPPED;
    return RESULT_STOPPED;
}

int CSGDirectSubtask::ProcessTimerEvent(stStdEvent_t*) {
    return 0;
}

int CSGDirectSubtask::ProcessConnectEvent(stStdEvent_t*) {
    return 0;  // no connection of this subtask exists
}

int CSGDirectSubtask::ProcessSendEvent(stStdEvent_t*) {
    return 0;
}

int CSGDirectSubtask::ProcessRecvEvent(stStdEvent_t*) {
    return 0;
}

int CSGDirectSubtask::HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode) {
    pRequest->nResultCode = nResultCode;
    if (m_pTask->ProcessGetPageResult(pRequest) != 0) delete pRequest;
    return 0;
}

int CSGDirectSubtask::ProcessGetPageEvent(stStdEvent_t* pEvent) {
    if (m_nState != STATE_PROCESS) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK1)Unexpect Event %d come in DirectSubtask init status.",
               m_pTask->GetTaskID(), ET_GETPAGE);
        return SG_FAIL;
    }
    auto* pRequest = static_cast<stChechHealthParam_t*>(pEvent->pData);
    if (pRequest == nullptr) return 0;
    pEvent->pData = nullptr;
    m_pUrlAddr->Clear();
    if (!m_pUrlAddr->ParseUrl(pRequest->szNodeURL, 0)) return HandBack(pRequest, SG_PAGE_BAD_URL);
    if (m_pUrlAddr->GetScheme() != kSchemeHttp) return HandBack(pRequest, SG_PAGE_NOT_HTTP);
    std::snprintf(pRequest->szHostName, sizeof(pRequest->szHostName), "%s",
                  m_pUrlAddr->GetHostName());
    return HandBack(pRequest, SG_PAGE_CONNECT_FAILED);
}

}  // namespace siftery
