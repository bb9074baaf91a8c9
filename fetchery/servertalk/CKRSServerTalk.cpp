#include "CKRSServerTalk.h"

#include "log/CLogger.h"

CKRSServerTalk::CKRSServerTalk() = default;

CKRSServerTalk::~CKRSServerTalk() = default;

int CKRSServerTalk::init(const stServiceProviderCfg_t& stCfg) {
    m_stCfg = stCfg.KRSServerTalkCfg;
    m_stCfg.ServerIP[sizeof(m_stCfg.ServerIP) - 1] = '\0';
    m_uiClientVersion = (stCfg.ClientVersion % 999999u) + 210000000u;
    m_bConnected = false;
    m_bSwitchedOff = true;
    return 0;
}

int CKRSServerTalk::Start() {
    // An empty address switches the client off; the UDP client for a
    // configured server is added on top of this.
    m_bSwitchedOff = true;
    return 0;
}

void CKRSServerTalk::Stop() {
    m_bConnected = false;
    KH_LOG(LOG_LEVEL_STA, "(ST)KRSServerTalk stop successfully <CKRSServerTalk::Stop>");
}

void CKRSServerTalk::fini() {
    m_bConnected = false;
}

void CKRSServerTalk::processRecvEvent(stEventElement_t* /*pElement*/) {}

void CKRSServerTalk::ProcessTimeUp() {}
