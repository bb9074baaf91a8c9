#pragma once
// Fetchery's client of the DG server: signs on and keeps a heartbeat,
// registers finished downloads and their URLs, asks for the download
// information and further URLs of tasks, and forwards the program's
// application-defined reports.
//
// Made by the provider and given its socket layer, pools, queue and context
// at init; Start and Stop at service start and stop (program thread, while
// the process thread leaves the client alone); everything else on the
// process thread. With an empty server address the client stays switched
// off and refuses every request. Answers are taken only from the configured
// server address and port, and only for requests still pending.

#include <atomic>
#include <cstdint>

#include <ace/Thread_Mutex.h>

#include "CDGSeedRegistrar.h"
#include "CDGServerTalkContext.h"
#include "CServerTalkClient.h"
#include "DGEvent.h"
#include "FetcheryApi.h"
#include "protocol/CDGMessage.h"
#include "protocol/CDGMsgHeader.h"
#include "protocol/DGCommands.h"

class CDGServerTalkMsg;
class CDGISeedInfo;

class CDGServerTalk
    : public CServerTalkClient<CDGServerTalkMsg, CDGMsgHeader, CDGMsgContent, CDGMessage>,
      public CDGSeedRegistrar {
public:
    enum { DG_SVRTALK_RSP_TIMEOUT = 0, DG_SVRTALK_RSP_NORMAL = 1 };
    enum { STATE_NONE = -1, STATE_STOPPED = 0, STATE_STARTED = 1 };
    enum { DG_URLTYPE_MAPPING = 1, DG_URLTYPE_FETCHED = 2 };

    CDGServerTalk();
    ~CDGServerTalk() override;

    // Program thread, service init. Keeps the configuration, makes the
    // reassembler and the client version. 0 or -1.
    int init(const stServiceProviderCfg_t& stCfg, const stServerTalkEnv_t& stEnv,
             CDGServerTalkContext* pContext);
    // Program thread, service start: opens the socket and sends the first
    // heartbeat. 0 (also when switched off) or -1 (socket or receive failed).
    int Start();
    // Program thread, service stop, after the process thread has ended: signs
    // off when signed on and lets the socket go.
    void Stop();
    // Releases every pending request and the reassembler.
    void fini();

    int GetState() const { return m_nState; }
    bool IsConnected() const override { return !m_bNeedSignOn.load(std::memory_order_acquire); }
    // Install value modulo 999,999, plus 210,000,000. Any thread.
    uint32_t GetClientVersion() const { return m_uiClientVersion; }
    // Any thread: the kept upgrade offer of the last sign-on answer.
    void GetUpgradeInfo(stAutoUpgradeInfo_t* pInfo);
    uint32_t GetMinFileSizeReport() const override {
        return m_uiMinFileSizeReport.load(std::memory_order_relaxed);
    }

    // Process thread: event 206 and the tick (301).
    void processRecvEvent(stEventElement_t* pElement);
    void ProcessTimeUp();

    // Process thread. 0 when the request went out; -1 when not signed on or
    // it could not be made, built, kept or sent.
    int ClientHeartBeat(CDGUpdateDGIList* pList);
    int ClientSignOn();
    int ClientSignOff();
    int RegisterDGI(CDGISeedInfo* pSeed) override;
    int RegisterURLMapping(CDGISeedInfo* pSeed) override;
    int GetDownloadInfo(uint32_t uiTaskIndex, uint32_t uiTaskSeq, const uint8_t* pURLKey);
    int QueryURLs(uint32_t uiTaskIndex, uint32_t uiTaskSeq, uint32_t uiDGRID,
                  uint32_t uiNeedURLCount, uint32_t uiURLGroupID);
    // Payloads above 2,048 bytes are refused.
    int SendGUIAppDefinedReqMsg(const void* pMsg, uint32_t uiLength);

protected:
    // A whole message from the server; reached through the received-datagram
    // event (a fuzz harness feeds it directly).
    void HandleMessage(uint8_t* pBytes, uint32_t uiLength) override;
    void BeginTalking() override;
    void EndTalking() override;

private:
    // Sends a made request; logs the operation's send text on failure.
    int SendRequest(CDGServerTalkMsg* pMsg, const char* szMethod, const char* szSuffix = "");

    void ProcessServerTalkMsgTimeOut(CServerTalkMsg* pMsg) override;
    void ProcessServerTalkMsgRsp(CDGServerTalkMsg* pRequest, CDGMessage* pResponse);

    void ClientHeartBeatRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);
    void ClientSignOnRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);
    void RegisterDGIRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);
    void RegisterURLMappingRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);
    void GetDownloadInfoRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);
    void QueryURLsRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse);

    stServiceProviderCfg_t m_stCfg{};
    CDGServerTalkContext* m_pContext = nullptr;
    int m_nState = STATE_NONE;
    uint32_t m_uiClientVersion = 0;
    std::atomic<bool> m_bNeedSignOn{true};
    std::atomic<uint32_t> m_uiMinFileSizeReport{0};
    uint32_t m_uiHeartBeatInterval = 3;
    uint32_t m_uiHeartBeatTicks = 0;
    uint32_t m_uiUpdateInterval = 4294967295u;
    uint32_t m_uiUpdateTicks = 0;
    uint32_t m_uiUpdateDGINumbers = 1;
    CDGUpdateDGIList m_UpdateDGIList;
    CDGClientSignOn m_ClientSignOn;
    CDGClientSignOff m_ClientSignOff;
    CDGClientHeartBeat m_ClientHeartBeat;
    CDGRegisterDGI m_RegisterDGI;
    CDGRegisterURLMapping m_RegisterURLMapping;
    CDGGetDownloadInfo m_GetDownloadInfo;
    CDGQueryURLs m_QueryURLs;
    CDGGUIAppDefinedReq m_GUIAppDefinedReq;
    // The last sign-on answer that offered an upgrade; the program reads it.
    ACE_Thread_Mutex m_UpgradeLock;
    CDGClientSignOnRsp m_SignOnRspUpgrade;
};
