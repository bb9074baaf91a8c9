#pragma once
// Fetchery's client of the Kestrum metadata server over UDP: keeps itself
// known with a heartbeat every three ticks (ten missed in a row: event 1001;
// answered again: 1000), signs on when the server asks and off at stop, and
// carries the program's requests (message handles) to the server, answering
// each with exactly one of 1002 (answer parsed into the handle), 1003 (not
// sent) and 1004 (no usable answer in time).
//
// Made by the provider and given its socket layer, pools, queue and context
// at init; Start and Stop at service start and stop (program thread, while
// the process thread leaves the client alone); everything else on the
// process thread, except IsConnected. With an empty server address the
// client stays switched off: not connected, and every request refused.
// Answers are taken only from the configured server address and port.

#include <atomic>
#include <cstdint>

#include "CKRSServerTalkContext.h"
#include "CServerTalkClient.h"
#include "DGEvent.h"
#include "FetcheryApi.h"
#include "protocol/CKRSMessage.h"
#include "protocol/CKRSMsgHeader.h"
#include "protocol/KRSCommands.h"

class CKRSMsgHandle;
class CKRSServerTalkMsg;

class CKRSServerTalk
    : public CServerTalkClient<CKRSServerTalkMsg, CKRSMsgHeader, CKRSMsgContent, CKRSMessage> {
public:
    enum { KRS_SVRTALK_RSP_TIMEOUT = 0, KRS_SVRTALK_RSP_NORMAL = 1 };
    enum { STATE_NONE = -1, STATE_STOPPED = 0, STATE_STARTED = 1 };
    enum { HEARTBEAT_INTERVAL = 3, MAX_MISSED_HEARTBEATS = 10 };

    CKRSServerTalk();
    ~CKRSServerTalk() override;

    // Program thread, service init. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg, const stServerTalkEnv_t& stEnv,
             CKRSServerTalkContext* pContext);
    // Program thread, service start: opens the socket and sends the first
    // heartbeat. 0 (also when switched off) or -1 (socket or receive failed).
    int Start();
    // Program thread, service stop, after the process thread has ended.
    void Stop();
    void fini();

    int GetState() const { return m_nState.load(std::memory_order_acquire); }
    // Started and the server not taken as lost. Any thread; advisory.
    bool IsConnected() const {
        return GetState() == STATE_STARTED && !m_bServerLost.load(std::memory_order_acquire);
    }
    uint32_t GetClientVersion() const { return m_uiClientVersion; }

    // Process thread: event 208 and the tick (301).
    void processRecvEvent(stEventElement_t* pElement);
    void ProcessTimeUp();

    // Process thread, event 9. 0 when the request went out and is pending;
    // -1 when refused (not connected, no request, no room) or not sent.
    int SendGUIKRSReqMsg(CKRSMsgHandle* pHandle);
    // Event 1003 for a handle whose request was not sent.
    void ReportSendFailed(CKRSMsgHandle* pHandle);
    // Service stop, after the process thread has ended: every pending
    // program request ends with 1004 and lets go of its handle.
    void FailPendingHandles();

    // Own requests. 0 when sent.
    int ClientHeartBeat();
    int ClientSignOn();
    int ClientSignOff();

private:
    void HandleMessage(uint8_t* pBytes, uint32_t uiLength) override;
    void BeginTalking() override;
    void EndTalking() override;
    void ProcessServerTalkMsgTimeOut(CServerTalkMsg* pMsg) override;
    void ProcessServerTalkMsgRsp(CKRSServerTalkMsg* pRequest, CKRSMessage* pResponse);
    void ClientHeartBeatRsp(int nMode, CKRSMsgContent* pResponse);
    void ClientSignOnRsp(int nMode, CKRSMsgContent* pResponse);
    void ServerAnswered(const char* szMethod);
    void Post(uint32_t uiEventCode, const CKRSMsgHandle* pHandle);

    stKRSServerTalkCfg_t m_stCfg{};
    char m_szClientID[20] = {};
    uint32_t m_uiClientType = 0;
    uint32_t m_uiInstallTime = 0;
    CKRSServerTalkContext* m_pContext = nullptr;
    std::atomic<int> m_nState{STATE_NONE};
    std::atomic<bool> m_bServerLost{false};
    uint32_t m_uiClientVersion = 0;
    uint32_t m_uiHeartBeatTicks = 0;
    uint32_t m_uiMissedHeartBeats = 0;
    CKRSClientSignOn m_ClientSignOn;
    CKRSClientSignOff m_ClientSignOff;
    CKRSClientHeartBeat m_ClientHeartBeat;
};
