#include "CDGServerTalk.h"

#include <cstring>

#include "log/CLogger.h"

CDGServerTalk::CDGServerTalk() = default;

CDGServerTalk::~CDGServerTalk() = default;

int CDGServerTalk::init(const stServiceProviderCfg_t& stCfg) {
    m_stCfg = stCfg;
    m_stCfg.ServerIP[sizeof(m_stCfg.ServerIP) - 1] = '\0';
    m_uiClientVersion = (stCfg.ClientVersion % 999999u) + 210000000u;
    m_bConnected = false;
    m_bSwitchedOff = true;
    return 0;
}

int CDGServerTalk::Start() {
    if (m_stCfg.ServerIP[0] == '\0') {
        KH_LOG(LOG_LEVEL_STA, "(ST)The server IP address is NULL, Ignore the ServerTalker");
        m_bSwitchedOff = true;
        return 0;
    }
    // The UDP client is added on top of this; until then a configured server
    // is not contacted and the client stays switched off.
    m_bSwitchedOff = true;
    return 0;
}

void CDGServerTalk::Stop() {
    m_bConnected = false;
    KH_LOG(LOG_LEVEL_STA, "(ST)ServerTalk stop successfully");
}

void CDGServerTalk::fini() {
    m_bConnected = false;
    m_bHaveUpgradeInfo = false;
}

void CDGServerTalk::GetUpgradeInfo(stAutoUpgradeInfo_t* pInfo) {
    std::memcpy(pInfo->sVersion, m_stUpgradeInfo.sVersion, sizeof(pInfo->sVersion));
    std::memcpy(pInfo->sPackageName, m_stUpgradeInfo.sPackageName, sizeof(pInfo->sPackageName));
    std::memcpy(pInfo->sDownloadURL, m_stUpgradeInfo.sDownloadURL, sizeof(pInfo->sDownloadURL));
    if (m_bHaveUpgradeInfo && m_uiUpgradeType == 1) pInfo->eUpgradeMode = 0;
    if (m_bHaveUpgradeInfo && m_uiUpgradeType == 2) pInfo->eUpgradeMode = 1;
}

int CDGServerTalk::SendGUIAppDefinedReqMsg(const void* /*pMsg*/, uint32_t /*uiLength*/) {
    if (!m_bConnected) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) Server is not connected, ignore the GUI App Defined Req Msg"
               "<CDGServerTalk::SendGUIAppDefinedReqMsg>");
        return -1;
    }
    return -1;
}

void CDGServerTalk::processRecvEvent(stEventElement_t* /*pElement*/) {}

void CDGServerTalk::ProcessTimeUp() {}
