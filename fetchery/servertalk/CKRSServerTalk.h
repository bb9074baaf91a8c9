#pragma once
// The metadata-server client over UDP. Made, initialised, started, stopped
// and finalised by the provider.
//
// With an empty server address the client is switched off: it starts, ticks
// and stops without a socket and is never signed on. The UDP protocol and the
// request objects are added on top of this.

#include <cstdint>

#include "DGEvent.h"
#include "include/FetcheryApi.h"

class CKRSServerTalk {
public:
    CKRSServerTalk();
    ~CKRSServerTalk();

    // Service start, program thread. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg);
    // 0 (also when switched off) or not 0.
    int Start();
    void Stop();
    void fini();

    bool IsConnected() const { return m_bConnected; }
    bool IsSwitchedOff() const { return m_bSwitchedOff; }

    // Process thread: a received datagram (event 208) and the tick (event 301).
    void processRecvEvent(stEventElement_t* pElement);
    void ProcessTimeUp();

private:
    stKRSServerTalkCfg_t m_stCfg{};
    uint32_t m_uiClientVersion = 0;
    bool m_bConnected = false;
    bool m_bSwitchedOff = true;
};
