#pragma once
// The DG server client over UDP. Made, initialised, started, stopped and
// finalised by the provider.
//
// With an empty server address the client is switched off: it starts, ticks
// and stops without a socket and is never signed on. The UDP protocol itself
// (sign-on, heartbeat, requests and their answers) is added on top of this.

#include <cstdint>

#include "DGEvent.h"
#include "include/FetcheryApi.h"

class CDGServerTalk {
public:
    CDGServerTalk();
    ~CDGServerTalk();

    // Service start, program thread. Keeps the configuration and derives the
    // announced client version. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg);
    // 0 (also when switched off) or not 0.
    int Start();
    // Signs off when signed on; logs the stop.
    void Stop();
    void fini();

    // (ClientVersion modulo 999,999) + 210,000,000.
    uint32_t GetClientVersion() const { return m_uiClientVersion; }
    bool IsConnected() const { return m_bConnected; }
    bool IsSwitchedOff() const { return m_bSwitchedOff; }
    // Fills the record from the last sign-on answer that announced an upgrade. Any thread.
    void GetUpgradeInfo(stAutoUpgradeInfo_t* pInfo);

    // Process thread: wraps the bytes in an application-defined message and
    // sends it when signed on. 0 or -1.
    int SendGUIAppDefinedReqMsg(const void* pMsg, uint32_t uiLength);
    // Process thread: a received datagram (event 206) and the tick (event 301).
    void processRecvEvent(stEventElement_t* pElement);
    void ProcessTimeUp();

private:
    stServiceProviderCfg_t m_stCfg{};
    uint32_t m_uiClientVersion = 0;
    bool m_bConnected = false;
    bool m_bSwitchedOff = true;
    bool m_bHaveUpgradeInfo = false;
    uint32_t m_uiUpgradeType = 0;
    stAutoUpgradeInfo_t m_stUpgradeInfo{};
};
