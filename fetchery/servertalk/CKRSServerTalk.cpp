/*
 * Talks to the metadata server over UDP: it keeps the connection alive with heartbeats, signs on
 * when the server asks for it, and carries the program's requests. After init and Start, sent
 * messages wait in the base class's request table until an answer with their ID arrives or the
 * ticks of ProcessTimeUp run them out. An answer passes from processRecvEvent through
 * HandleMessage to ProcessServerTalkMsgRsp, which updates the connection state or fills the
 * program's handle, and Post reports the outcome to the context. m_bServerLost and the count of
 * missed heartbeats are shared by these paths and decide when the program hears of a lost or
 * regained server.
 */
#include "CKRSServerTalk.h"

#include <cstring>
#include <new>

#include "CKRSMsgHandle.h"
#include "CKRSServerTalkMsg.h"
#include "log/CLogger.h"
#include "protocol/CMyCKRSMTUPackageManager.h"

CKRSServerTalk::CKRSServerTalk()
    : CServerTalkClient("CKRSServerTalk", ET_KRS_UDPMESSAGERECV, /*bResendPackages=*/true,
                        "(ST) can't new KRSMessage Buffer!<CKRSServerTalk::CreateServerTalkMsg>",
                        "(ST) message max size less than required, actualy is %u, required is %u "
                        "<CKRSServerTalk::CreateNewKRSMessageBuffer>") {}

// fini can run again after an explicit call; the state is then STATE_NONE and the log line is not
// repeated.
CKRSServerTalk::~CKRSServerTalk() {
    fini();
}

int CKRSServerTalk::init(const stServiceProviderCfg_t& stCfg, const stServerTalkEnv_t& stEnv,
                         CKRSServerTalkContext* pContext) {
    // Tested before anything is stored, so a refused call leaves the previous settings in place.
    if (stEnv.pQueue == nullptr || stEnv.pService == nullptr || pContext == nullptr) return -1;
    SetEnv(stEnv);
    m_pContext = pContext;
    m_stCfg = stCfg.KRSServerTalkCfg;
    // The address is later printed and handed on as a C string, so it is ended here whatever the
    // configuration held.
    m_stCfg.ServerIP[sizeof(m_stCfg.ServerIP) - 1] = '\0';
    if (m_stCfg.RecvUdpPort == 0) m_stCfg.RecvUdpPort = 17777;
    // A count outside 0 to 10 turns resending off instead of being clamped: 11 becomes 0, not 10.
    if (m_stCfg.ServerResendTimes < 0 || m_stCfg.ServerResendTimes > 10) m_stCfg.ServerResendTimes = 0;
    CopyText(m_szClientID, stCfg.ClientId, 16);
    m_uiClientType = stCfg.ClientType;
    m_uiInstallTime = stCfg.InstallTime;
    // An object left from an earlier init is kept. The nothrow form reports short memory as null,
    // which the test below relies on.
    if (m_pRecvMsg == nullptr) m_pRecvMsg = new (std::nothrow) CKRSMessage(nullptr, 0);
    if (m_pRecvMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) new CKRSMessage(NULL,0) failed");
        return -1;
    }
    if (!m_pMTUManager) m_pMTUManager.reset(new (std::nothrow) CMyCKRSMTUPackageManager(500, 60));
    if (!m_pMTUManager) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) new CMyCKRSMTUPackageManager(500,60) failed");
        return -1;
    }
    // Set only after both objects exist. Start refuses STATE_NONE, so this is what permits
    // starting.
    m_nState = STATE_STOPPED;
    m_bServerLost = false;
    // The remainder lies between 0 and 999998, so the version sent lies between 210000000 and
    // 210999998. For example 1234567 leaves 234568 and is sent as 210234568.
    m_uiClientVersion = (stCfg.ClientVersion % 999999u) + 210000000u;
    KH_LOG(LOG_LEVEL_STA, "(ST)KRSServerTalk initialize successfully");
    return 0;
}

int CKRSServerTalk::Start() {
    if (GetState() == STATE_NONE) return -1;
    // The start sequence is in the base class; these are the log texts it uses for this client, so
    // their order and their format arguments must match stStartTexts_t.
    static const stStartTexts_t kTexts = {
        "(ST)The kestrum server IP address is NULL, Ignore the KRSServerTalker",
        "(ST) kestrum ServerIP is %s <CKRSServerTalk::Start>",
        "(ST)The kestrum server IP address %s can not be resolved, Ignore the KRSServerTalker",
        "(ST)The internet IP address is NULL, Ignore the KRSServerTalker ",
        "(ST)The internet IP address is %s <CKRSServerTalk::Start>",
        "(ST) Can not open local address %u for UDP receiving <CKRSServerTalk::Start>",
        "(ST)Local referenced IP is %s, port is %d <CKRSServerTalk::Start>",
        "(ST) can not receive dgram <CKRSServerTalk::Start>",
    };
    const int nRet = StartTalking(kTexts, m_stCfg.ServerIP, m_stCfg.ServerPort, m_stCfg.RecvUdpPort);
    // A result of 1 also counts as success for the caller, but returns before the line that
    // reports a start. Other nonzero results become -1.
    if (nRet != 0) return nRet == 1 ? 0 : -1;
    KH_LOG(LOG_LEVEL_STA, "(ST)KRSServerTalk start up successfully, RetryTimes=%d TimeOut=%d",
           m_stCfg.ServerResendTimes, m_stCfg.ServerTimeout);
    return 0;
}

// Clears what an earlier session left, then sends a heartbeat at once instead of waiting for a
// full interval of ticks.
void CKRSServerTalk::BeginTalking() {
    m_uiHeartBeatTicks = 0;
    m_uiMissedHeartBeats = 0;
    m_bServerLost = false;
    m_nState = STATE_STARTED;
    ClientHeartBeat();
}

void CKRSServerTalk::EndTalking() {
    m_nState = STATE_STOPPED;
}

void CKRSServerTalk::Stop() {
    // The sign-off needs the open socket, so it comes before CloseSocket.
    if (GetState() == STATE_STARTED) ClientSignOff();
    KH_LOG(LOG_LEVEL_STA, "(ST)KRSServerTalk stop successfully <CKRSServerTalk::Stop>");
    // A client that was not initialised stays in STATE_NONE; marking it stopped would let Start
    // run without init.
    if (GetState() != STATE_NONE) m_nState = STATE_STOPPED;
    CloseSocket();
    // Nobody waits for the sign-off or a heartbeat; program requests were
    // answered before the stop.
    ReleaseAllRequests();
}

void CKRSServerTalk::fini() {
    ReleaseTalking();
    if (GetState() != STATE_NONE)
        KH_LOG(LOG_LEVEL_STA, "(ST)KRSServerTalk finalize successfully <CKRSGServerTalk::fini>");
    m_nState = STATE_NONE;
}

// Hands an event to the context. Connection events carry a null handle, request outcomes the
// handle they belong to.
void CKRSServerTalk::Post(uint32_t uiEventCode, const CKRSMsgHandle* pHandle) {
    if (m_pContext != nullptr) m_pContext->GuiKRSResponse(uiEventCode, 0, pHandle);
}

// ---- requests

int CKRSServerTalk::ClientHeartBeat() {
    m_ClientHeartBeat.Clear();
    CopyText(m_ClientHeartBeat.ClientID, m_szClientID, 16);
    m_ClientHeartBeat.ExternalIP = m_uiOwnIP;
    m_ClientHeartBeat.ExternalPort = m_usOwnPort;
    CKRSServerTalkMsg* pMsg = MakeRequest(&m_ClientHeartBeat, "ClientHeartBeat", "ClientHeartBeat");
    if (pMsg == nullptr) return -1;
    // A heartbeat is not repeated: a lost one counts as missed, and the next interval sends a
    // fresh one.
    pMsg->m_uiResendCount = NEVER_RESEND;
    if (SendServerTalkMsg(pMsg, pMsg->m_uiRequestID) == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) SendServerTalkMsg failed<CKRSServerTalk::ClientHeartBeat>");
    return -1;
}

// Sent when the server answers a heartbeat with 310. The log below calls the ExternalIP and
// ExternalPort fields InternalIp and InternalPort.
int CKRSServerTalk::ClientSignOn() {
    m_ClientSignOn.Clear();
    CopyText(m_ClientSignOn.ClientID, m_szClientID, 16);
    m_ClientSignOn.ExternalIP = m_uiOwnIP;
    m_ClientSignOn.ExternalPort = m_usOwnPort;
    m_ClientSignOn.InstallTime = m_uiInstallTime;
    m_ClientSignOn.Version = m_uiClientVersion;
    m_ClientSignOn.ClientType = m_uiClientType;
    CKRSServerTalkMsg* pMsg = MakeRequest(&m_ClientSignOn, "CKRSClientSignOn", "ClientSignOn");
    if (pMsg == nullptr) return -1;
    KH_LOG(LOG_LEVEL_MSG, "(ST) ClientSignOn Version(%u) ClientType(%u)<CKRSServerTalk::ClientSignOn>",
           m_ClientSignOn.Version, m_ClientSignOn.ClientType);
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) ClientSignOn ClientId(%s) InternalIp(%u) InternalPort(%u) "
           "InstallTime(%u)<CKRSServerTalk::ClientSignOn>",
           m_ClientSignOn.ClientID, m_ClientSignOn.ExternalIP, m_ClientSignOn.ExternalPort,
           m_ClientSignOn.InstallTime);
    if (SendServerTalkMsg(pMsg, pMsg->m_uiRequestID) == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) SendServerTalkMsg failed<CKRSServerTalk::ClientSignOn>");
    return -1;
}

int CKRSServerTalk::ClientSignOff() {
    // With the server lost there is nobody to sign off from, and that counts as success.
    if (m_bServerLost) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Client is not connected with server, so needn't sign off process "
               "<CKRSServerTalk::ClientSignOff>");
        return 0;
    }
    m_ClientSignOff.Clear();
    CopyText(m_ClientSignOff.ClientID, m_szClientID, 16);
    CKRSServerTalkMsg* pMsg = MakeRequest(&m_ClientSignOff, "CKRSClientSignOff", "ClientSignOff");
    if (pMsg == nullptr) return -1;
    if (SendServerTalkMsg(pMsg, pMsg->m_uiRequestID) == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) SendServerTalkMsg failed<CKRSServerTalk::ClientSignOff>");
    return -1;
}

// Sends a program request. The handle is borrowed and not deleted here. A return of -1 posts no
// event; ReportSendFailed is the separate call for that.
int CKRSServerTalk::SendGUIKRSReqMsg(CKRSMsgHandle* pHandle) {
    if (pHandle == nullptr) return -1;
    if (!IsConnected()) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Server is not connected, ignore the GUI Kestrum Req "
               "Msg<CKRSServerTalk::SendGUIKRSReqMsg>");
        return -1;
    }
    if (pHandle->RequestMsg() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) Defensive code check, pKRSMsgHandle->RequestMsg() is "
               "NULL<CKRSServerTalk::SendGUIKRSReqMsg>");
        return -1;
    }
    CKRSServerTalkMsg* pMsg =
        MakeRequest(static_cast<uint32_t>(pHandle->Command()), pHandle->RequestMsg(),
                    "Kestrum request message", "SendGUIKRSReqMsg");
    if (pMsg == nullptr) return -1;
    // Ties the message to the handle before it is sent, since the answer and timeout paths find
    // the handle only through the message.
    pMsg->m_pHandle = pHandle;
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) CommandOperationCode()=%d , MsgLength=%u <CKRSServerTalk::SendGUIKRSReqMsg>",
           pHandle->Command(), pMsg->GetMsgLength());
    if (SendServerTalkMsg(pMsg, pMsg->m_uiRequestID) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) SendServerTalkMsg failed<CKRSServerTalk::SendGUIKRSReqMsg>");
        return -1;
    }
    return 0;
}

void CKRSServerTalk::ReportSendFailed(CKRSMsgHandle* pHandle) {
    Post(ET_KRS_MSG_SENDFAILED, pHandle);
}

// Ends the waiting program requests with the timeout event. The client's own messages have no
// handle and stay in the table.
void CKRSServerTalk::FailPendingHandles() {
    for (;;) {
        CKRSServerTalkMsg* pFound = nullptr;
        // The walk only picks the first match; removal and posting happen after it, so the table
        // isn't changed while it is being walked. Each round removes one message, which ends the
        // loop.
        ForEachRequest([&](CServerTalkMsg* p) {
            auto* pMsg = static_cast<CKRSServerTalkMsg*>(p);
            if (pFound == nullptr && pMsg->m_pHandle != nullptr) pFound = pMsg;
        });
        if (pFound == nullptr) return;
        RemoveRequest(pFound);
        Post(ET_KRS_MSG_TIMEOUT, pFound->m_pHandle);
        // Deletes the message but not the handle, which belongs to the program.
        delete pFound;
    }
}

// ---- answers

void CKRSServerTalk::processRecvEvent(stEventElement_t* pElement) {
    if (pElement == nullptr) return;
    ReceiveDatagram(pElement);
}

// Resets the missed count, and posts the connected event only if the server was marked lost, so
// ordinary heartbeats stay silent.
void CKRSServerTalk::ServerAnswered(const char* szMethod) {
    m_uiMissedHeartBeats = 0;
    if (m_bServerLost) {
        Post(ET_KRS_SVR_CONNECTED, nullptr);
        m_bServerLost = false;
        KH_LOG(LOG_LEVEL_STA, "(ST) Server connected  <CKRSServerTalk::%s>", szMethod);
    }
}

void CKRSServerTalk::HandleMessage(uint8_t* pBytes, uint32_t uiLength) {
    if (m_pRecvMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST)Defensive code check, m_pRecvMsg is NULL<CKRSServerTalk::processRecvEvent>");
        return;
    }
    m_pRecvMsg->SetBuffer(uiLength, pBytes);
    if (m_pRecvMsg->ParseHeader() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST)Parsing header CKRSMessage error(%d) %s<CKRSServerTalk::processRecvEvent>",
               m_pRecvMsg->GetErrorCode(), m_pRecvMsg->GetErrorText());
        return;
    }
    CKRSMsgHeader* pHeader = m_pRecvMsg->GetHeader();
    KH_LOG(LOG_LEVEL_MSG,
           "(ST)Parsing CKRSMessage(%d) successfully with %d Bytes<CKRSServerTalk::processRecvEvent>",
           pHeader->m_CmdOperationCode, m_pRecvMsg->GetMsgLength());
    auto* pRequest = static_cast<CKRSServerTalkMsg*>(FindRequest(pHeader->RequestID));
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) can't find request packet by requestid=%u<CKRSServerTalk::processRecvEvent>",
               pHeader->RequestID);
        // An answer 71 without a request, such as one arriving after its heartbeat timed out,
        // still proves that the server is there. Its content isn't parsed, so a demand to sign on
        // has to wait for the next heartbeat.
        if (pHeader->m_CmdOperationCode == 71) ServerAnswered("processRecvEvent");
        return;
    }
    // Taken out of the table before processing, so a duplicate answer finds no request and the
    // ticks can't time it out as well.
    RemoveRequest(pRequest);
    ProcessServerTalkMsgRsp(pRequest, m_pRecvMsg);
    delete pRequest;
}

void CKRSServerTalk::ProcessServerTalkMsgRsp(CKRSServerTalkMsg* pRequest, CKRSMessage* pResponse) {
    CKRSMsgHeader* pHeader = pResponse->GetHeader();
    // The request was found by its ID, so the second header field is the further test here. The
    // request has already left the table and no later answer could reach it, hence the timeout
    // event for its handle.
    if (pRequest->m_uiRequestID != pHeader->RequestID ||
        pRequest->m_uiHeaderField4 != pHeader->m_uiHeaderField4) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) pRequestHeader(%u,%u) is not equal "
               "pResponseHeader(%u,%u)<CKRSServerTalk::ProcessServerTalkMsgRsp>",
               pRequest->m_uiRequestID, pRequest->m_uiHeaderField4, pHeader->RequestID,
               pHeader->m_uiHeaderField4);
        if (pRequest->m_pHandle != nullptr) Post(ET_KRS_MSG_TIMEOUT, pRequest->m_pHandle);
        return;
    }
    const uint32_t uiCmd = pHeader->m_CmdOperationCode;
    // An answer of another command than the request's is unusable: it would
    // be read as fields it does not carry.
    const bool bMatches = uiCmd == pRequest->m_uiCommand + 1;
    // Without a handle this is the client's own message. Only the answers to sign-on (61) and
    // heartbeat (71) have an effect; one to a sign-off is dropped.
    if (pRequest->m_pHandle == nullptr) {
        if (!bMatches || (uiCmd != 61 && uiCmd != 71)) return;
        if (pResponse->ParseContent(nullptr) != 0) {
            KH_LOG(LOG_LEVEL_ERR, "(ST) ParseContent() failed <CKRSServerTalk::ProcessServerTalkMsgRsp>");
            return;
        }
        if (uiCmd == 61)
            ClientSignOnRsp(KRS_SVRTALK_RSP_NORMAL, pResponse->GetContent());
        else
            ClientHeartBeatRsp(KRS_SVRTALK_RSP_NORMAL, pResponse->GetContent());
        return;
    }
    CKRSMsgHandle* pHandle = pRequest->m_pHandle;
    // The answer is parsed straight into the handle's response content, where the getters read it.
    // A request 100 accepts 101 only; a wrong command or a failed parse is reported as a timeout
    // so that the program still gets an outcome.
    if (!bMatches || pResponse->ParseContent(pHandle->ResponseMsg()) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) ParseContent() failed <CKRSServerTalk::ProcessServerTalkMsgRsp>");
        Post(ET_KRS_MSG_TIMEOUT, pHandle);
        return;
    }
    // Says only that an answer was parsed. An error code from the server also arrives this way and
    // is read through the handle.
    Post(ET_KRS_MSG_RESPONSE, pHandle);
}

void CKRSServerTalk::ClientHeartBeatRsp(int nMode, CKRSMsgContent* pResponse) {
    if (nMode == KRS_SVRTALK_RSP_TIMEOUT) {
        ++m_uiMissedHeartBeats;
        // The flag makes the disconnected event go out once per loss, although the count keeps
        // growing with further misses.
        if (m_uiMissedHeartBeats >= MAX_MISSED_HEARTBEATS && !m_bServerLost) {
            Post(ET_KRS_SVR_DISCONNECTED, nullptr);
            m_bServerLost = true;
            KH_LOG(LOG_LEVEL_STA, "(ST) Server disconnected  <CKRSServerTalk::ClientHeartBeatRsp>");
        }
        return;
    }
    ServerAnswered("ClientHeartBeatRsp");
    auto* pRsp = static_cast<CKRSClientHeartBeatRsp*>(pResponse);
    if (pRsp->ErrorCode == 0) {
        m_bServerLost = false;
    } else if (pRsp->ErrorCode == 310) {
        // Marked lost without a disconnected event until the sign-on is accepted. ClientSignOnRsp
        // clears the flag, and a further 310 sends another sign-on.
        m_bServerLost = true;
        KH_LOG(LOG_LEVEL_MSG, "(ST) Server need client to sign on<CKRSServerTalk::ClientHeartBeatRsp>");
        ClientSignOn();
    }
}

void CKRSServerTalk::ClientSignOnRsp(int nMode, CKRSMsgContent* pResponse) {
    if (nMode == KRS_SVRTALK_RSP_TIMEOUT) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) ClientSignOnRsp with KRS_SVRTALK_RSP_TIMEOUT <CKRSServerTalk::ClientSignOnRsp>");
        return;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) ClientSignOnRsp with KRS_SVRTALK_RSP_NORMAL <CKRSServerTalk::ClientSignOnRsp>");
    auto* pRsp = static_cast<CKRSClientSignOnRsp*>(pResponse);
    KH_LOG(LOG_LEVEL_MSG, "(ST) server return code is %d<CKRSServerTalk::ClientSignOnRsp>",
           pRsp->ErrorCode);
    // 300 is accepted like 0. Other codes leave the flag as it is.
    if (pRsp->ErrorCode == 0 || pRsp->ErrorCode == 300) m_bServerLost = false;
}

// ---- ticks

void CKRSServerTalk::ProcessServerTalkMsgTimeOut(CServerTalkMsg* pMsg) {
    auto* pRequest = static_cast<CKRSServerTalkMsg*>(pMsg);
    // The client's own commands go to their answer methods with a null content, which those don't
    // touch in timeout mode. A sign-off (80) has nobody waiting, and the rest report to their
    // handle.
    switch (pRequest->m_uiCommand) {
        case 60:
            ClientSignOnRsp(KRS_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 70:
            ClientHeartBeatRsp(KRS_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 80:
            break;
        default:
            if (pRequest->m_pHandle != nullptr) Post(ET_KRS_MSG_TIMEOUT, pRequest->m_pHandle);
            break;
    }
}

void CKRSServerTalk::ProcessTimeUp() {
    if (GetState() != STATE_STARTED) return;
    // Older requests are aged before a new heartbeat is made, so the new one isn't counted on its
    // first tick. init keeps the resend count within 0 to 10, so the cast can't wrap.
    TickRequests(m_stCfg.ServerTimeout, static_cast<uint32_t>(m_stCfg.ServerResendTimes));
    // Counts calls, not seconds, so the real interval depends on how often the ticks come.
    if (++m_uiHeartBeatTicks >= HEARTBEAT_INTERVAL) {
        m_uiHeartBeatTicks = 0;
        ClientHeartBeat();
    }
    if (m_pMTUManager) m_pMTUManager->CheckTimeOut();
}
