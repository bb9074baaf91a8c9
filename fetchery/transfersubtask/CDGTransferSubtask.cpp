#include "transfersubtask/CDGTransferSubtask.h"

#include <cstring>

#include "CDGTask.h"
#include "CFetcheryProvider.h"
#include "log/CLogger.h"
#include "protocol/CDGGetDownloadInfoRsp.h"
#include "protocol/CDGQueryURLsRsp.h"

CDGTransferSubtask::CDGTransferSubtask() = default;

CDGTransferSubtask::~CDGTransferSubtask() = default;

int32_t CDGTransferSubtask::TaskNumber() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskID() : 0;
}

uint32_t CDGTransferSubtask::TaskSeq() const {
    return m_pBelongTask ? m_pBelongTask->GetTaskSeq() : 0;
}

int CDGTransferSubtask::init(CDGTask* pTask) {
    m_pBelongTask = pTask;
    uiFileSizeGB = 0;
    uiFileSizeB = 0;
    m_bSeedReady = 0;
    InitSubtaskInfo();
    for (CDGLogicConnGroup*& p : m_pConnGroups) p = nullptr;
    m_bGetDownloadInfoSent = 0;
    m_bQueryURLsSent = 0;
    m_bStopping = 0;
    m_nStopReason = -2;
    ResetCounters();
    m_nNextGroupID = 1;
    m_uiNextGroupSeq = 1;
    m_nGroupCount = 0;
    CFetcheryProvider* pProvider = CFetcheryProvider::instance();
    if (pProvider == nullptr) return -1;
    m_pConnectionManager = pProvider->GetConnectionManager();
    m_nState = STATE_INIT;
    KH_LOG(LOG_LEVEL_STA, "Status Info,TransferSubtask in init. Task(%d, %d)", TaskNumber(),
           TaskSeq());
    return 0;
}

void CDGTransferSubtask::InitSubtaskInfo() {
    stTaskInfo_t* pInfo = m_pBelongTask->GetTaskInfoForSubtask();
    stTRNSubtaskProfile_t& stProfile = pInfo->stTRNSubtaskProfile;
    m_pstTRNSubtaskProfile = &stProfile;
    if (stProfile.uiGroupMaxConnections == 0 || stProfile.uiGroupMaxConnections > 1000)
        stProfile.uiGroupMaxConnections = 3;
    if (stProfile.uiMaxConnGroups == 0 || stProfile.uiMaxConnGroups > 1000)
        stProfile.uiMaxConnGroups = 5;
    m_uiGetDownloadInfoRetryTimes = stProfile.uiServerRetryTimes;
    m_uiQueryUrlsRetryTimes = stProfile.uiServerRetryTimes + 1;
    m_bSeedReady = m_pBelongTask->IsFileResumable() ? 1 : 0;
    if (m_bSeedReady) {
        uiFileSizeGB = pInfo->stBasicProfile.uiFileSizeGB;
        uiFileSizeB = pInfo->stBasicProfile.uiFileSizeB;
        if (stProfile.uiFirstURLGroupID != 0 &&
            stProfile.uiFirstURLGroupID == stProfile.uiLastURLGroupID) {
            stProfile.bGetAllURLListFinish = 1;
        }
    } else {
        stProfile.uiFirstURLGroupID = 0;
        stProfile.uiLastURLGroupID = 0;
        stProfile.uiURLCount = 0;
        stProfile.uiDGRID = 0;
        stProfile.bGetAllURLListFinish = 0;
        std::memset(stProfile.stURLList, 0, sizeof(stProfile.stURLList));
    }
}

void CDGTransferSubtask::fini() {
    m_nState = STATE_INIT;
    m_nNextGroupID = 1;
    m_uiNextGroupSeq = 1;
    m_nGroupCount = 0;
    ResetCounters();
    m_bGetDownloadInfoSent = 0;
    m_bQueryURLsSent = 0;
    m_bStopping = 0;
    m_pBelongTask = nullptr;
    m_pstTRNSubtaskProfile = nullptr;
    uiFileSizeGB = 0;
    uiFileSizeB = 0;
    m_bSeedReady = 0;
}

void CDGTransferSubtask::ResetCounters() {
    for (uint32_t& ui : m_uiCounters) ui = 0;
}

int CDGTransferSubtask::CheckStartSwitches() {
    if (m_pstTRNSubtaskProfile->bP2SPMode == 0) {
        m_nStopReason = CDGTask::TRN_DECLINED;
        m_bStopping = 1;
    }
    if (m_pstTRNSubtaskProfile->bExtraSourceMode == 0) m_nStopReason = CDGTask::TRN_DECLINED;
    if (m_pstTRNSubtaskProfile->bP2SPMode == 0 && m_pstTRNSubtaskProfile->bExtraSourceMode == 0) {
        KH_LOG(LOG_LEVEL_MSG, "(ETK%d,SK2)User control config don't start up TransferSubtask.",
               TaskNumber());
        return CDGTask::TRN_DECLINED;
    }
    return 0;
}

int CDGTransferSubtask::RequestDownloadInfo() {
    if (m_bGetDownloadInfoSent) return 0;
    int nRet = m_pBelongTask->GetDownloadInfo();
    if (nRet == 0) m_bGetDownloadInfoSent = 1;
    return nRet;
}

int CDGTransferSubtask::MapGetSeedReturn(int nResult) {
    switch (nResult) {
        case 0:
            return 0;
        case CDGTask::DG_SERVER_NOT_CONNECTED:
            return CDGTask::TRN_ENDED;
        case -1:
            return -1;
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "(ETK%d,SK2)Unexpected rtncode %d in "
                   "CDGTransferSubtaskStateGetSeed::ProcessDefaultEventReturn!",
                   TaskNumber(), nResult);
            return -1;
    }
}

int CDGTransferSubtask::FillConnGroups() {
    // With the peer-to-server switch off no URL is asked for and no group made:
    // the subtask waits without groups until its task stops it.
    if (m_bStopping) return 0;
    if (m_bQueryURLsSent) return 0;
    int nRet = m_pBelongTask->QueryURLs(m_pstTRNSubtaskProfile->uiDGRID, 0,
                                        m_pstTRNSubtaskProfile->uiLastURLGroupID);
    if (nRet == CDGTask::DG_SERVER_NOT_CONNECTED) {
        KH_LOG(LOG_LEVEL_ERR, "(ETK%d,SK2)Server is disconnect now, we will not get more url.",
               TaskNumber());
        return CDGTask::TRN_ENDED;
    }
    if (nRet != 0) return -1;
    m_bQueryURLsSent = 1;
    return 0;
}

int CDGTransferSubtask::ProcessEvent(uint32_t uiEventCode, void* pBody) {
    switch (m_nState) {
        case STATE_INIT:
            switch (uiEventCode) {
                case 3: {
                    int nRet = CheckStartSwitches();
                    if (nRet != 0) return nRet;
                    if (m_bSeedReady) {
                        KH_LOG(LOG_LEVEL_STA,
                               "Status Info, TransferSubtask in GetData from Init. Task(%d)",
                               TaskNumber());
                        m_nState = STATE_GET_DATA;
                        return FillConnGroups();
                    }
                    KH_LOG(LOG_LEVEL_STA,
                           "Status Info, TransferSubtask in GetSeed from Init. Task(%d, %d)",
                           TaskNumber(), TaskSeq());
                    m_nState = STATE_GET_SEED;
                    return MapGetSeedReturn(RequestDownloadInfo());
                }
                case 4:
                    return CDGTask::TRN_STOPPED;
                case 301:
                    return 0;
                default:
                    KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask init status.",
                           uiEventCode);
                    return -1;
            }
        case STATE_GET_SEED:
            switch (uiEventCode) {
                case 4:
                    return CDGTask::TRN_STOPPED;  // an outstanding request is not withdrawn
                case 301:
                    return MapGetSeedReturn(RequestDownloadInfo());
                case 501:
                    return ProcessGetDownloadInfoRsp(static_cast<CDGGetDownloadInfoRsp*>(pBody));
                default:
                    KH_LOG(LOG_LEVEL_ERR,
                           "Unexpect Event %d come in TransferSubtask get info status.",
                           uiEventCode);
                    return -1;
            }
        case STATE_GET_DATA:
            switch (uiEventCode) {
                case 502:
                    if (pBody == nullptr) {
                        KH_LOG(LOG_LEVEL_ERR,
                               "Defence Code Check, pQueryURLsRsp is null in "
                               "CDGHttpGroupStateGetData::service");
                        return -1;
                    }
                    m_bQueryURLsSent = 0;
                    if (static_cast<CDGQueryURLsRsp*>(pBody)->URLGroupId != 0)
                        m_pstTRNSubtaskProfile->uiLastURLGroupID =
                            static_cast<CDGQueryURLsRsp*>(pBody)->URLGroupId;
                    return 0;
                case 4:
                    // No group to wait for: the stop ends the subtask at once.
                    if (m_nGroupCount == 0) return CDGTask::TRN_STOPPED;
                    m_nStopReason = CDGTask::TRN_STOPPED;
                    m_bStopping = 1;
                    return 0;
                case 301:
                    return 0;
                default:
                    KH_LOG(LOG_LEVEL_ERR,
                           "Unexpect Event %d come in TransferSubtask get data status.",
                           uiEventCode);
                    return -1;
            }
        default:
            if (m_nState == STATE_GET_DATA_OK && uiEventCode == 502) {
                m_bQueryURLsSent = 0;
                return 0;
            }
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in TransferSubtask get data ok status.",
                   uiEventCode);
            return -1;
    }
}

int CDGTransferSubtask::ProcessGetDownloadInfoRsp(CDGGetDownloadInfoRsp* pRsp) {
    m_bGetDownloadInfoSent = 0;
    if (pRsp == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pEvent->pEventBody is null in "
               "CDGTransferSubtaskStateGetSeed::service");
        return -1;
    }
    if (pRsp->ErrorCode == 702) {
        if (m_uiGetDownloadInfoRetryTimes == 0) {
            KH_LOG(LOG_LEVEL_ERR, "Get Download Info Retry finish!");
            return CDGTask::TRN_ENDED;
        }
        --m_uiGetDownloadInfoRetryTimes;
        return 0;
    }
    m_uiGetDownloadInfoRetryTimes = m_pstTRNSubtaskProfile->uiServerRetryTimes;
    if (pRsp->ErrorCode != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Transfer subtask get download info failed for task %d", TaskNumber());
        return CDGTask::TRN_DOWNLOAD_INFO_ERROR;
    }
    m_bSeedReady = 1;
    uiFileSizeGB = pRsp->DGResourceInfo.FileSizeGB;
    uiFileSizeB = pRsp->DGResourceInfo.FileSizeB;
    m_pstTRNSubtaskProfile->uiDGRID = pRsp->DGRID;
    KH_LOG(LOG_LEVEL_STA, "Status Info, TransferSubtask in GetSeedOk from GetSeed. Task(%d, %d)",
           TaskNumber(), TaskSeq());
    m_nState = STATE_GET_SEED_OK;
    return CDGTask::TRN_GOT_DOWNLOAD_INFO;
}
