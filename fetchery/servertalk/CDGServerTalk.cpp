/*
 * Runs the client's talk with the server, turning each operation into a request message and each
 * answer or time-out into a call on the context. An outgoing operation fills its own content
 * member, has MakeRequest build a message from it and sends that through SendRequest. An incoming
 * message reaches HandleMessage, which finds the pending request by its ID and passes both to the
 * matching Rsp method; time-outs reach the same methods with a null response. Two variables gate
 * the traffic: m_nState, which init must raise from STATE_NONE before Start works, and
 * m_bNeedSignOn, which the heartbeat and sign-on answers switch. ProcessTimeUp drives the
 * time-outs and the heartbeat.
 */
#include "CDGServerTalk.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <ace/Guard_T.h>

#include "CDGBlockData.h"
#include "CDGISeedHeaderInfo.h"
#include "CDGISeedInfo.h"
#include "CDGServerTalkMsg.h"
#include "log/CLogger.h"
#include "protocol/CDGKRSMTUPackageManager.h"

namespace {

// Copies at most nSize - 1 bytes and terminates.
void CopyText(char* szDest, size_t nSize, const char* szSrc) {
    // The size must be at least 1, because nSize - 1 would wrap at zero. With nSize 8, a text of
    // nine characters is cut to its first seven and the terminator takes the eighth byte.
    const size_t n = strnlen(szSrc, nSize - 1);
    std::memcpy(szDest, szSrc, n);
    szDest[n] = '\0';
}

// A URL as the server may see it: user and password left out, so that a
// login never leaves the machine in a registration.
void CopyURLWithoutUserInfo(char* szDest, size_t nSize, const char* szURL) {
    // A URL without "://" is treated as starting directly with its host part.
    const char* pScheme = std::strstr(szURL, "://");
    const char* pAuthority = pScheme != nullptr ? pScheme + 3 : szURL;
    // The host part ends at the first slash, question mark or hash, so an '@' in a path or query
    // is not taken for the end of a login.
    const char* pEnd = pAuthority + std::strcspn(pAuthority, "/?#");
    const char* pAt = nullptr;
    for (const char* p = pAuthority; p < pEnd; ++p)
        if (*p == '@') pAt = p;
    if (pAt == nullptr) {
        CopyText(szDest, nSize, szURL);
        return;
    }
    std::snprintf(szDest, nSize, "%.*s%s", static_cast<int>(pAuthority - szURL), szURL, pAt + 1);
}

}  // namespace

CDGServerTalk::CDGServerTalk()
    : CServerTalkClient("CDGServerTalk", ET_DG_UDPMESSAGERECV, /*bResendPackages=*/false,
                        "(ST) can't new DGMessage Buffer!<CDGServerTalk::CreateServerTalkMsg>",
                        nullptr) {}

// Cleanup runs here, while the members of this class still exist. An earlier explicit call to fini
// does no harm, as the second one finds STATE_NONE.
CDGServerTalk::~CDGServerTalk() {
    fini();
}

// The state leaves STATE_NONE only at the end, so after a failed first init Start still refuses.
// The message object and the MTU manager are kept if they already exist, which lets init run again
// without leaking them.
int CDGServerTalk::init(const stServiceProviderCfg_t& stCfg, const stServerTalkEnv_t& stEnv,
                        CDGServerTalkContext* pContext) {
    if (stEnv.pQueue == nullptr || stEnv.pService == nullptr || pContext == nullptr) return -1;
    SetEnv(stEnv);
    m_pContext = pContext;
    m_stCfg = stCfg;
    // The configuration is copied as raw arrays, so a completely filled one could lack its
    // terminator. Both are read as strings later, the server IP in Start and the client ID in each
    // request that carries it.
    m_stCfg.ServerIP[sizeof(m_stCfg.ServerIP) - 1] = '\0';
    m_stCfg.ClientId[sizeof(m_stCfg.ClientId) - 1] = '\0';
    if (m_stCfg.RecvUdpPort == 0) m_stCfg.RecvUdpPort = 16666;
    // A value outside 0 to 10 falls back to 0 and is not clamped: 11 gives no resends, not 10.
    // This also keeps negatives away from the unsigned cast in ProcessTimeUp, where -1 would turn
    // into a huge count.
    if (m_stCfg.ServerResendTimes < 0 || m_stCfg.ServerResendTimes > 10) m_stCfg.ServerResendTimes = 0;
    // This is the starting threshold, stored without conversion; a later heartbeat answer may
    // replace it.
    m_uiMinFileSizeReport = m_stCfg.MinFileSizeReport;
    // The nothrow form returns null on failure, which the check below depends on. The object
    // starts without a buffer; HandleMessage gives it one for each message.
    if (m_pRecvMsg == nullptr) m_pRecvMsg = new (std::nothrow) CDGMessage(nullptr, 0);
    if (m_pRecvMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) new CDGMessage(NULL,0) failed");
        return -1;
    }
    // ProcessTimeUp uses this manager without a null check, so init must not succeed without it.
    if (!m_pMTUManager) m_pMTUManager.reset(new (std::nothrow) CDGKRSMTUPackageManager(100, 60));
    if (!m_pMTUManager) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) new CDGKRSMTUPackageManager(100,60) failed");
        return -1;
    }
    m_nState = STATE_STOPPED;
    // The remainder keeps the result between 210,000,000 and 210,999,998. An install value of
    // 1,000,005 leaves 6 and gives 210,000,006, while 999,999 itself wraps to 210,000,000.
    m_uiClientVersion = (m_stCfg.ClientVersion % 999999u) + 210000000u;
    KH_LOG(LOG_LEVEL_STA, "(ST)ServerTalk initialize successfully");
    return 0;
}

int CDGServerTalk::Start() {
    // Start is refused before init and again after fini.
    if (m_nState == STATE_NONE) return -1;
    static const stStartTexts_t kTexts = {
        "(ST)The server IP address is NULL, Ignore the ServerTalker",
        "(ST) ServerIP is %s <CDGServerTalk::Start>",
        "(ST)The server IP address %s can not be resolved, Ignore the ServerTalker",
        "(ST)The internet IP address is NULL, Ignore the ServerTalker ",
        "(ST)The internet IP address is %s",
        "(ST) Can not open local address for UDP receiving",
        "(ST)Local referenced IP is %s, port is %d",
        "(ST) can not receive dgram",
    };
    const int nRet = StartTalking(kTexts, m_stCfg.ServerIP, m_stCfg.ServerPort, m_stCfg.RecvUdpPort);
    // A result of 1 is the switched-off case, which callers see as success; other nonzero results
    // become -1.
    if (nRet != 0) return nRet == 1 ? 0 : -1;
    KH_LOG(LOG_LEVEL_STA, "(ST)ServerTalk start up successfully, TimeOut=%d", m_stCfg.ServerTimeout);
    return 0;
}

// The first heartbeat goes out at once and needs no sign-on, because ClientHeartBeat does not test
// IsConnected. Its answer decides what follows: code 0 marks the client as signed on, code 310
// makes ClientHeartBeatRsp send a sign-on.
void CDGServerTalk::BeginTalking() {
    m_nState = STATE_STARTED;
    m_UpdateDGIList.Clear();
    // The counter restarts so that the next heartbeat comes a full interval after this one.
    m_uiHeartBeatTicks = 0;
    ClientHeartBeat(&m_UpdateDGIList);
}

// From here on ProcessTimeUp returns at once, and registrations, task requests and reports are
// refused even if the client still counts as signed on.
void CDGServerTalk::EndTalking() {
    m_nState = STATE_STOPPED;
}

void CDGServerTalk::Stop() {
    // The sign-off has to go out before CloseSocket below, as it needs the open socket.
    if (m_nState == STATE_STARTED) ClientSignOff();
    KH_LOG(LOG_LEVEL_STA, "(ST)ServerTalk stop successfully");
    // STATE_NONE is left alone, so that stopping a client that was never initialized does not make
    // it look ready for Start.
    if (m_nState != STATE_NONE) m_nState = STATE_STOPPED;
    CloseSocket();
}

// After this a new init is needed before Start. The log line appears only when there was something
// to finalize, so the destructor's repeated call stays silent.
void CDGServerTalk::fini() {
    ReleaseTalking();
    if (m_nState != STATE_NONE) KH_LOG(LOG_LEVEL_STA, "(ST)ServerTalk finalize successfully");
    m_nState = STATE_NONE;
}

void CDGServerTalk::GetUpgradeInfo(stAutoUpgradeInfo_t* pInfo) {
    if (pInfo == nullptr) return;
    // The lock pairs with the one in ClientSignOnRsp, so the caller gets all fields from the same
    // offer. ACE_GUARD returns from the method if the lock cannot be taken, leaving pInfo
    // unchanged.
    ACE_GUARD(ACE_Thread_Mutex, guard, m_UpgradeLock);
    std::snprintf(pInfo->sVersion, sizeof(pInfo->sVersion), "%d",
                  static_cast<int32_t>(m_SignOnRspUpgrade.UpgradeVersion));
    CopyText(pInfo->sPackageName, sizeof(pInfo->sPackageName), m_SignOnRspUpgrade.PackageName);
    CopyText(pInfo->sDownloadURL, sizeof(pInfo->sDownloadURL), m_SignOnRspUpgrade.DownloadURL);
    // Type 2 becomes mode 1 and type 1 becomes mode 0. For other types eUpgradeMode keeps the
    // caller's value, so the caller should set it beforehand.
    if (m_SignOnRspUpgrade.UpgradeType == 2) pInfo->eUpgradeMode = 1;
    if (m_SignOnRspUpgrade.UpgradeType == 1) pInfo->eUpgradeMode = 0;
}

// The suffix changes only the log text; it tells the second message of a redirected URL
// registration from the first.
int CDGServerTalk::SendRequest(CDGServerTalkMsg* pMsg, const char* szMethod, const char* szSuffix) {
    if (SendServerTalkMsg(pMsg, pMsg->m_uiRequestID) == 0) return 0;
    KH_LOG(LOG_LEVEL_ERR, "(ST) SendServerTalkMsg%s failed<CDGServerTalk::%s>", szSuffix, szMethod);
    return -1;
}

// ---- heartbeat, sign-on, sign-off

int CDGServerTalk::ClientHeartBeat(CDGUpdateDGIList* pList) {
    // The content member is reused for each heartbeat, so leftovers of the previous one must go
    // first.
    m_ClientHeartBeat.Clear();
    CopyText(m_ClientHeartBeat.ClientID, sizeof(m_ClientHeartBeat.ClientID), m_stCfg.ClientId);
    if (pList != nullptr) {
        for (uint32_t i = 0; i < pList->GetCount(); ++i) {
            CDGUpdateDGIInfo* pItem = m_ClientHeartBeat.UpdateDGIList.AddItem();
            // A full list is no error: the heartbeat goes out with the items added so far.
            if (pItem == nullptr) break;
            *pItem = *pList->GetItem(i);
        }
    }
    KH_LOG(LOG_LEVEL_MSG, "(ST) the request take %d UpdateDGIInfo<CDGServerTalk::ClientHeartBeat>",
           m_ClientHeartBeat.UpdateDGIList.GetCount());
    m_ClientHeartBeat.ExternalIP = m_uiOwnIP;
    m_ClientHeartBeat.ExternalPort = m_usOwnPort;
    CDGServerTalkMsg* pMsg = MakeRequest(&m_ClientHeartBeat, "ClientHeartBeat", "ClientHeartBeat");
    if (pMsg == nullptr) return -1;
    // ProcessTimeUp sends a fresh heartbeat every interval, so a lost one need not be repeated.
    pMsg->m_uiResendCount = NEVER_RESEND;
    return SendRequest(pMsg, "ClientHeartBeat");
}

void CDGServerTalk::ClientHeartBeatRsp(CDGServerTalkMsg* /*pRequest*/, int nMode,
                                       CDGMsgContent* pResponse) {
    // A time-out changes nothing: the client keeps its sign-on state and intervals and tries again
    // with the next heartbeat.
    if (nMode != DG_SVRTALK_RSP_NORMAL) return;
    auto* pRsp = static_cast<CDGClientHeartBeatRsp*>(pResponse);
    // Code 310 means the server wants a sign-on. The flag is set before the context is called, so
    // a registration or query attempted from inside that call is already refused. It stays set
    // until a good sign-on or heartbeat answer arrives.
    if (pRsp->ErrorCode == 310) {
        m_bNeedSignOn = true;
        KH_LOG(LOG_LEVEL_MSG, "(ST) Server need client to sign on<CDGServerTalk::ClientHeartBeatRsp>");
        m_pContext->UpdateSeedHeaderInfoBySvrTalker(0u, 2u);
        ClientSignOn();
        return;
    }
    // Other error codes leave the sign-on flag, the intervals and the size threshold as they were.
    if (pRsp->ErrorCode != 0) return;
    m_bNeedSignOn = false;
    // The interval counts calls of ProcessTimeUp. A value of 0 leads to a heartbeat on each tick,
    // since the counter is then always large enough.
    m_uiHeartBeatInterval = pRsp->HeartBeatInterval;
    m_uiUpdateInterval = pRsp->UpdateInterval;
    m_uiUpdateDGINumbers = pRsp->UpdateDGINumbers;
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) ClientHeartBeatRsp HeartbeatInterval(%u) UpdateInterval(%u) "
           "UpdateDGINumbers(%u)<CDGServerTalk::ClientHeartBeatRsp>",
           m_uiHeartBeatInterval, m_uiUpdateInterval, m_uiUpdateDGINumbers);
    // Kilobytes from the server; a value too large for 32 bits means no file qualifies.
    const uint64_t ulBytes = uint64_t(pRsp->MinFileSize) * 1024u;
    // The product needs 64 bits: 4,194,303 KB gives 4,294,966,272 bytes and still fits, but
    // 4,194,304 KB is exactly 2 to the power 32 and would wrap to 0, making every file qualify.
    const uint32_t uiNew = ulBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ulBytes);
    // Relaxed order is enough because the number stands alone and announces no other data to the
    // threads that read it.
    const uint32_t uiOld = m_uiMinFileSizeReport.load(std::memory_order_relaxed);
    if (uiNew != uiOld) {
        m_uiMinFileSizeReport.store(uiNew, std::memory_order_relaxed);
        KH_LOG(LOG_LEVEL_STA,
               "(ST) ClientHeartBeatRsp Update m_stGlobalCfg.uiMinFileSizeReport from %u to %u in "
               "<CDGServerTalk::ClientHeartBeatRsp>",
               uiOld, uiNew);
    }
}

// There is no IsConnected test here, as this request is the one that ends the not-signed-on state.
int CDGServerTalk::ClientSignOn() {
    m_ClientSignOn.Clear();
    CopyText(m_ClientSignOn.ClientID, sizeof(m_ClientSignOn.ClientID), m_stCfg.ClientId);
    m_ClientSignOn.ExternalIP = m_uiOwnIP;
    m_ClientSignOn.ExternalPort = m_usOwnPort;
    m_ClientSignOn.InstallTime = m_stCfg.InstallTime;
    m_ClientSignOn.Version = m_uiClientVersion;
    m_ClientSignOn.ClientType = m_stCfg.ClientType;
    CDGServerTalkMsg* pMsg = MakeRequest(&m_ClientSignOn, "CDGClientSignOn", "ClientSignOn");
    if (pMsg == nullptr) return -1;
    KH_LOG(LOG_LEVEL_MSG, "(ST) ClientSignOn Version(%u) ClientType(%u)<CDGServerTalk::ClientSignOn>",
           m_ClientSignOn.Version, m_ClientSignOn.ClientType);
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) ClientSignOn ClientId(%s) InternalIp(%u) InternalPort(%u) "
           "InstallTime(%u)<CDGServerTalk::ClientSignOn>",
           m_ClientSignOn.ClientID, m_ClientSignOn.ExternalIP, m_ClientSignOn.ExternalPort,
           m_ClientSignOn.InstallTime);
    return SendRequest(pMsg, "ClientSignOn");
}

void CDGServerTalk::ClientSignOnRsp(CDGServerTalkMsg* /*pRequest*/, int nMode,
                                    CDGMsgContent* pResponse) {
    // After a time-out the client remains as it was; a later heartbeat answered with 310 starts
    // another sign-on.
    if (nMode != DG_SVRTALK_RSP_NORMAL) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) ClientSignOnRsp with DG_SVRTALK_RSP_TIMEOUT <CDGServerTalk::ClientSignOnRsp>");
        return;
    }
    KH_LOG(LOG_LEVEL_MSG,
           "(ST) ClientSignOnRsp with DG_SVRTALK_RSP_NORMAL <CDGServerTalk::ClientSignOnRsp>");
    auto* pRsp = static_cast<CDGClientSignOnRsp*>(pResponse);
    KH_LOG(LOG_LEVEL_MSG, "(ST) server return code is %d<CDGServerTalk::ClientSignOnRsp>",
           pRsp->ErrorCode);
    // Code 300 counts as signed on just like 0. Any other code leaves the flag unchanged.
    if (pRsp->ErrorCode == 0 || pRsp->ErrorCode == 300) m_bNeedSignOn = false;
    // An answer without an offer does not erase the stored one, so GetUpgradeInfo keeps returning
    // the last offer. The error code plays no part here: an offer is stored and announced even
    // when the sign-on itself was not accepted.
    if (pRsp->UpgradeType == 0) return;
    {
        // The program may read the offer from another thread, so the fields change together under
        // the lock. The inner block frees the lock before the context is called; ACE_Thread_Mutex
        // is not recursive, and a context that called GetUpgradeInfo from UpgradeInfoCome would
        // otherwise block itself.
        ACE_GUARD(ACE_Thread_Mutex, guard, m_UpgradeLock);
        m_SignOnRspUpgrade.ErrorCode = pRsp->ErrorCode;
        m_SignOnRspUpgrade.HeartBeatInterval = pRsp->HeartBeatInterval;
        m_SignOnRspUpgrade.UpdateInterval = pRsp->UpdateInterval;
        m_SignOnRspUpgrade.UpdateDGINumbers = pRsp->UpdateDGINumbers;
        m_SignOnRspUpgrade.UpgradeType = pRsp->UpgradeType;
        m_SignOnRspUpgrade.UpgradeVersion = pRsp->UpgradeVersion;
        CopyText(m_SignOnRspUpgrade.DownloadURL, sizeof(m_SignOnRspUpgrade.DownloadURL),
                 pRsp->DownloadURL);
        CopyText(m_SignOnRspUpgrade.PackageName, sizeof(m_SignOnRspUpgrade.PackageName),
                 pRsp->PackageName);
    }
    KH_LOG(LOG_LEVEL_STA,
           "(ST) Client need upgrade, UpgradeType=%d,Version=%u,URL=%s,PackageName=%s "
           "<CDGServerTalk::ClientSignOnRsp>",
           pRsp->UpgradeType, pRsp->UpgradeVersion, pRsp->DownloadURL, pRsp->PackageName);
    // This comes after the copy, so that a reader woken by it finds the new offer.
    m_pContext->UpgradeInfoCome();
}

// Not being signed on counts as success, because there is nothing to end. The sign-on flag itself
// is not changed here; after Stop it is the stopped state that keeps further requests back.
int CDGServerTalk::ClientSignOff() {
    if (!IsConnected()) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Client is not connected with server, so needn't sign off process "
               "<CDGServerTalk::ClientSignOff>");
        return 0;
    }
    m_ClientSignOff.Clear();
    CopyText(m_ClientSignOff.ClientID, sizeof(m_ClientSignOff.ClientID), m_stCfg.ClientId);
    CDGServerTalkMsg* pMsg = MakeRequest(&m_ClientSignOff, "CDGClientSignOff", "ClientSignOff");
    if (pMsg == nullptr) return -1;
    return SendRequest(pMsg, "ClientSignOff");
}

// ---- registration

int CDGServerTalk::RegisterDGI(CDGISeedInfo* pSeed) {
    if (pSeed == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pDGISeedInfo is NULL<CDGServerTalk::RegisterDGI>");
        return -1;
    }
    CDGISeedHeaderInfo* pHeader = pSeed->GetSeedHeaderInfo();
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSeedHeaderInfo is NULL<CDGServerTalk::RegisterDGI>");
        return -1;
    }
    // Seeds of a nonzero type are not registered, yet the caller gets 0. The test stands before
    // the connection check, so these seeds report success even when the client is offline.
    if (pHeader->m_SeedType != 0) return 0;
    if (!IsConnected() || m_nState != STATE_STARTED) return -1;
    m_RegisterDGI.Clear();
    std::memcpy(m_RegisterDGI.DGI, pSeed->m_DGI, sizeof(m_RegisterDGI.DGI));
    // At most 198 bytes of the name and a terminator are sent, even if the field has more room.
    CopyText(m_RegisterDGI.FileName, std::min(sizeof(m_RegisterDGI.FileName), size_t(199)),
             pHeader->m_TargetFileName);
    // The size travels as whole units of 2 to the power 30 plus the remaining bytes. A file of
    // 5,000,000,000 bytes gives 4 here and 705,032,704 in the next field.
    m_RegisterDGI.FileSizeGB = pSeed->m_FileSize >> 30;
    m_RegisterDGI.FileSizeB = pSeed->m_FileSize & ((1u << 30) - 1);
    m_RegisterDGI.BlockCount = pSeed->GetBlockCount();
    for (uint32_t i = 0; i < m_RegisterDGI.GetHashCount(); ++i) {
        // Hashes are stored by block index. A missing block leaves its slot as Clear set it, so
        // later hashes do not move up.
        const CDGBlockData* pBlock = pSeed->GetBlockData(i);
        if (pBlock != nullptr) std::memcpy(m_RegisterDGI.BlockSHA[i], pBlock->m_SHA, DG_SHA_SIZE);
    }
    CDGServerTalkMsg* pMsg = MakeRequest(&m_RegisterDGI, "CDGRegisterDGI", "RegisterDGI");
    if (pMsg == nullptr) return -1;
    // The key stays with the pending request, because RegisterDGIRsp passes it to the context to
    // name the seed concerned.
    std::memcpy(pMsg->m_URLKey, pHeader->m_URLKey, sizeof(pMsg->m_URLKey));
    KH_LOG(LOG_LEVEL_MSG, "(ST) RegisterDGI for %s <CDGServerTalk::RegisterDGI>",
           m_RegisterDGI.FileName);
    return SendRequest(pMsg, "RegisterDGI");
}

// Answer and time-out end in the same call to the context, with state 1 in both cases. Only the
// DGRID differs, and 0 says that no ID was obtained.
void CDGServerTalk::RegisterDGIRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse) {
    if (nMode == DG_SVRTALK_RSP_NORMAL)
        KH_LOG(LOG_LEVEL_MSG, "(ST) RegisterDGIRsp with DG_SVRTALK_RSP_NORMAL <CDGServerTalk::RegisterDGIRsp>");
    else
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) RegisterDGIRsp(RequestID=%u) with DG_SVRTALK_RSP_TIMEOUT "
               "<CDGServerTalk::RegisterDGIRsp>",
               pRequest->m_uiRequestID);
    // The content is read back from the request itself, which overwrites m_RegisterDGI. If that
    // fails, the method ends without calling the context.
    if (m_RegisterDGI.ParseContent(pRequest->GetContentLength(), pRequest->GetContentPointer()) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) Parsing original request packet failed %d %s<CDGServerTalk::RegisterDGIRsp>",
               m_RegisterDGI.GetErrorCode(), m_RegisterDGI.GetErrorText());
        return;
    }
    uint32_t uiDGRID = 0;
    if (pResponse != nullptr) {
        auto* pRsp = static_cast<CDGRegisterDGIRsp*>(pResponse);
        KH_LOG(LOG_LEVEL_MSG, "(ST) Server return errorcode = %d, DGRID=%u<CDGServerTalk::RegisterDGIRsp>",
               pRsp->ErrorCode, pRsp->DGRID);
        // Codes 0 and 100 both deliver a usable ID. With any other code the ID in the answer is
        // ignored and 0 is reported.
        if (pRsp->ErrorCode == 0 || pRsp->ErrorCode == 100) uiDGRID = pRsp->DGRID;
    }
    m_pContext->UpdateSeedHeaderInfoBySvrTalker(pRequest->m_URLKey, 1u, uiDGRID);
}

// A download that was redirected takes two messages, one for the address it finally came from and
// one for the address first asked for. Otherwise a single message is enough. A result of -1 can
// also mean that the first message went out and only the second failed.
int CDGServerTalk::RegisterURLMapping(CDGISeedInfo* pSeed) {
    if (pSeed == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pDGISeedInfoBase is NULL<CDGServerTalk::RegisterURLMapping>");
        return -1;
    }
    CDGISeedHeaderInfo* pHeader = pSeed->GetSeedHeaderInfo();
    if (pHeader == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pSeedHeaderInfo is NULL<CDGServerTalk::RegisterURLMapping>");
        return -1;
    }
    if (!IsConnected() || m_nState != STATE_STARTED) return -1;
    // Both messages are filled into the same member, so the first must be built by MakeRequest
    // before the second fill clears it.
    auto fill = [&](const char* szURL, const char* szRefURL, int32_t nURLType) {
        m_RegisterURLMapping.Clear();
        m_RegisterURLMapping.DGRID = pHeader->m_DGRID;
        std::memcpy(m_RegisterURLMapping.DGI, pSeed->m_DGI, DG_SHA_SIZE);
        std::memcpy(m_RegisterURLMapping.URLKey, pHeader->m_URLKey, DG_SHA_SIZE);
        CopyURLWithoutUserInfo(m_RegisterURLMapping.URL, sizeof(m_RegisterURLMapping.URL), szURL);
        CopyURLWithoutUserInfo(m_RegisterURLMapping.RefURL, sizeof(m_RegisterURLMapping.RefURL),
                               szRefURL);
        m_RegisterURLMapping.URLType = nURLType;
    };
    const bool bRedirected =
        pSeed->m_FinalURL[0] != '\0' && std::strcmp(pSeed->m_FinalURL, pSeed->m_URL) != 0;
    if (bRedirected)
        fill(pSeed->m_FinalURL, "", DG_URLTYPE_FETCHED);
    else
        fill(pSeed->m_URL, pSeed->m_RefURL, DG_URLTYPE_FETCHED);
    CDGServerTalkMsg* pMsg =
        MakeRequest(&m_RegisterURLMapping, "CDGRegisterURLMapping", "RegisterURLMapping");
    if (pMsg == nullptr) return -1;
    std::memcpy(pMsg->m_URLKey, pHeader->m_URLKey, sizeof(pMsg->m_URLKey));
    KH_LOG(LOG_LEVEL_MSG, "(ST) RegisterURLMapping for DGRID=%u <CDGServerTalk::RegisterURLMapping>",
           m_RegisterURLMapping.DGRID);
    // The mapping of the original address is not attempted when the first message failed.
    if (SendRequest(pMsg, "RegisterURLMapping") != 0) return -1;
    if (!bRedirected) return 0;
    // RegisterURLMappingRsp ignores the outcome of this second message, so the seed's state
    // depends on the FETCHED one alone.
    fill(pSeed->m_URL, pSeed->m_RefURL, DG_URLTYPE_MAPPING);
    pMsg = MakeRequest(&m_RegisterURLMapping, "CDGRegisterURLMapping", "RegisterURLMapping", "1");
    if (pMsg == nullptr) return -1;
    std::memcpy(pMsg->m_URLKey, pHeader->m_URLKey, sizeof(pMsg->m_URLKey));
    KH_LOG(LOG_LEVEL_MSG, "(ST) RegisterURLMapping1 for DGRID=%u <CDGServerTalk::RegisterURLMapping>",
           m_RegisterURLMapping.DGRID);
    return SendRequest(pMsg, "RegisterURLMapping", "1");
}

void CDGServerTalk::RegisterURLMappingRsp(CDGServerTalkMsg* pRequest, int nMode,
                                          CDGMsgContent* pResponse) {
    if (nMode == DG_SVRTALK_RSP_NORMAL)
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) RegisterURLMappingRsp with DG_SVRTALK_RSP_NORMAL <CDGServerTalk::RegisterURLMappingRsp>");
    else
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) RegisterURLMappingRsp with DG_SVRTALK_RSP_TIMEOUT <CDGServerTalk::RegisterURLMappingRsp>");
    // The member may hold a newer request by now. After a redirect it contains the MAPPING message
    // while the answer to the FETCHED one arrives, so type and DGRID must be read back from the
    // request that was answered.
    if (m_RegisterURLMapping.ParseContent(pRequest->GetContentLength(),
                                          pRequest->GetContentPointer()) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) Parsing original request packet failed %d %s<CDGServerTalk::RegisterURLMappingRsp>",
               m_RegisterURLMapping.GetErrorCode(), m_RegisterURLMapping.GetErrorText());
        return;
    }
    if (m_RegisterURLMapping.URLType == DG_URLTYPE_MAPPING) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) original request is a request for DG_URLTYPE_MAPPING, ignore the "
               "resposne<CDGServerTalk::RegisterURLMappingRsp>");
        return;
    }
    // These defaults, the request's own DGRID and state 1, are reported after a time-out or an
    // unlisted code. Codes 0 and 200 raise the state to 2, 201 keeps state 1 but resets the DGRID
    // to 0, and 202 sets the state to 0 and keeps the DGRID.
    uint32_t uiDGRID = m_RegisterURLMapping.DGRID;
    uint32_t uiState = 1;
    if (pResponse != nullptr) {
        auto* pRsp = static_cast<CDGRegisterURLMappingRsp*>(pResponse);
        KH_LOG(LOG_LEVEL_MSG, "(ST) server return code is %d<CDGServerTalk::RegisterURLMappingRsp>",
               pRsp->ErrorCode);
        if (pRsp->ErrorCode == 0 || pRsp->ErrorCode == 200) {
            uiState = 2;
        } else if (pRsp->ErrorCode == 201) {
            uiDGRID = 0;
        } else if (pRsp->ErrorCode == 202) {
            uiState = 0;
        }
    }
    m_pContext->UpdateSeedHeaderInfoBySvrTalker(pRequest->m_URLKey, uiState, uiDGRID);
}

// ---- task requests

int CDGServerTalk::GetDownloadInfo(uint32_t uiTaskIndex, uint32_t uiTaskSeq, const uint8_t* pURLKey) {
    // A refusal is told by the return value alone; the context gets no call for it.
    if (!IsConnected() || m_nState != STATE_STARTED) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Server is not connected, ignore the get download info request TaskId=%u "
               "TaskSeq=%u<CDGServerTalk::GetDownloadInfo>",
               uiTaskIndex, uiTaskSeq);
        return -1;
    }
    if (pURLKey == nullptr) return -1;
    m_GetDownloadInfo.Clear();
    std::memcpy(m_GetDownloadInfo.URLKey, pURLKey, DG_SHA_SIZE);
    CDGServerTalkMsg* pMsg = MakeRequest(&m_GetDownloadInfo, "CDGGetDownloadInfo", "GetDownloadInfo");
    if (pMsg == nullptr) return -1;
    // Index and sequence number are kept on the pending request, since GetDownloadInfoRsp hands
    // them back to the context with the answer.
    pMsg->m_uiTaskIndex = uiTaskIndex;
    pMsg->m_uiTaskSeq = uiTaskSeq;
    KH_LOG(LOG_LEVEL_MSG, "(ST) GetDownloadInfo for TaskId=%u TaskSeq=%u<CDGServerTalk::GetDownloadInfo>",
           uiTaskIndex, uiTaskSeq);
    return SendRequest(pMsg, "GetDownloadInfo");
}

void CDGServerTalk::GetDownloadInfoRsp(CDGServerTalkMsg* pRequest, int nMode,
                                       CDGMsgContent* pResponse) {
    if (nMode == DG_SVRTALK_RSP_NORMAL)
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) GetDownloadInfoRsp with DG_SVRTALK_RSP_NORMAL <CDGServerTalk::GetDownloadInfoRsp>");
    else
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) GetDownloadInfoRsp with DG_SVRTALK_RSP_TIMEOUT <CDGServerTalk::GetDownloadInfoRsp>");
    // Parsing serves only as a check here; the fields it fills are not used below.
    if (m_GetDownloadInfo.ParseContent(pRequest->GetContentLength(), pRequest->GetContentPointer()) !=
        0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) Parsing original request packet failed %d %s<CDGServerTalk::GetDownloadInfoRsp>",
               m_GetDownloadInfo.GetErrorCode(), m_GetDownloadInfo.GetErrorText());
        return;
    }
    if (pResponse != nullptr) {
        auto* pRsp = static_cast<CDGGetDownloadInfoRsp*>(pResponse);
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) server return code is %d, for TaskSeq=%u TaskSeq=%u<CDGServerTalk::GetDownloadInfoRsp>",
               pRsp->ErrorCode, pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq);
        m_pContext->GetDownloadInfoRsp(pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq, pRsp);
        return;
    }
    // On a time-out the context receives a made-up answer with ErrorCode 1, so a waiting task
    // hears of the failure through the same call as a real answer.
    CDGGetDownloadInfoRsp* pTimeOut = new (std::nothrow) CDGGetDownloadInfoRsp();
    if (pTimeOut == nullptr) return;
    pTimeOut->ErrorCode = 1;
    m_pContext->GetDownloadInfoRsp(pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq, pTimeOut);
    // The object ends here, so the context may use the pointer only during the call and must copy
    // what it wants to keep.
    delete pTimeOut;
}

int CDGServerTalk::QueryURLs(uint32_t uiTaskIndex, uint32_t uiTaskSeq, uint32_t uiDGRID,
                             uint32_t uiNeedURLCount, uint32_t uiURLGroupID) {
    if (!IsConnected() || m_nState != STATE_STARTED) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Server is not connected, ignore the query URL request for TaskId=%u "
               "TaskSeq=%u<CDGServerTalk::QueryURLs>",
               uiTaskIndex, uiTaskSeq);
        return -1;
    }
    // The three values describe the query to the server. The task's index and sequence number are
    // put on the message below and come back through QueryURLsRsp.
    m_QueryURLs.Clear();
    m_QueryURLs.DGRID = uiDGRID;
    m_QueryURLs.NeedURLCount = uiNeedURLCount;
    m_QueryURLs.URLGroupID = uiURLGroupID;
    CDGServerTalkMsg* pMsg = MakeRequest(&m_QueryURLs, "CDGGetDownloadInfo", "QueryURLs");
    if (pMsg == nullptr) return -1;
    pMsg->m_uiTaskIndex = uiTaskIndex;
    pMsg->m_uiTaskSeq = uiTaskSeq;
    KH_LOG(LOG_LEVEL_MSG, "(ST) TaskId=%u TaskSeq=%u QueryURLs with <CDGServerTalk::QueryURLs>",
           uiTaskIndex, uiTaskSeq);
    return SendRequest(pMsg, "QueryURLs");
}

// The mode is not needed, because a null pResponse already marks a time-out.
void CDGServerTalk::QueryURLsRsp(CDGServerTalkMsg* pRequest, int nMode, CDGMsgContent* pResponse) {
    (void)nMode;
    if (m_QueryURLs.ParseContent(pRequest->GetContentLength(), pRequest->GetContentPointer()) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) Parsing original request packet failed %d %s<CDGServerTalk::QueryURLsRsp>",
               m_QueryURLs.GetErrorCode(), m_QueryURLs.GetErrorText());
        return;
    }
    if (pResponse != nullptr) {
        auto* pRsp = static_cast<CDGQueryURLsRsp*>(pResponse);
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) server return code is %d, for TaskSeq=%u TaskSeq=%u<CDGServerTalk::QueryURLsRsp>",
               pRsp->ErrorCode, pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq);
        m_pContext->QueryURLsRsp(pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq, pRsp);
        return;
    }
    // As in GetDownloadInfoRsp, a time-out is delivered as an answer with ErrorCode 1 that lives
    // only for the duration of the call.
    CDGQueryURLsRsp* pTimeOut = new (std::nothrow) CDGQueryURLsRsp();
    if (pTimeOut == nullptr) return;
    pTimeOut->ErrorCode = 1;
    m_pContext->QueryURLsRsp(pRequest->m_uiTaskIndex, pRequest->m_uiTaskSeq, pTimeOut);
    delete pTimeOut;
}

// ---- application-defined report

int CDGServerTalk::SendGUIAppDefinedReqMsg(const void* pMsg, uint32_t uiLength) {
    if (!IsConnected() || m_nState != STATE_STARTED) {
        KH_LOG(LOG_LEVEL_MSG,
               "(ST) Server is not connected, ignore the GUI App Defined Req "
               "Msg<CDGServerTalk::SendGUIAppDefinedReqMsg>");
        return -1;
    }
    // This must come before the copy into the fixed-size field. A payload of exactly the maximum
    // passes, and a null pointer is refused even with length 0.
    if (pMsg == nullptr || uiLength > DG_APPDEFINED_MSG_MAX) return -1;
    m_GUIAppDefinedReq.Clear();
    std::memcpy(m_GUIAppDefinedReq.AppDefinedMsg, pMsg, uiLength);
    // The payload is copied as plain bytes and may contain zeros, so its length is sent with it.
    m_GUIAppDefinedReq.AppDefinedMsgLen = uiLength;
    CDGServerTalkMsg* pReq =
        MakeRequest(&m_GUIAppDefinedReq, "CDGGUIAppDefinedReq", "SendGUIAppDefinedReqMsg");
    if (pReq == nullptr) return -1;
    KH_LOG(LOG_LEVEL_MSG, "(ST) uiMsgLen=%u <CDGServerTalk::SendGUIAppDefinedReqMsg>", uiLength);
    return SendRequest(pReq, "SendGUIAppDefinedReqMsg");
}

// ---- receiving, matching, ticks

void CDGServerTalk::processRecvEvent(stEventElement_t* pElement) {
    if (pElement == nullptr) return;
    ReceiveDatagram(pElement);
}

// This is the single path for answers: parse, find the request, compare the two, take the request
// out of the pending ones, dispatch and free it. Each early return before the removal leaves the
// pending requests untouched.
void CDGServerTalk::HandleMessage(uint8_t* pBytes, uint32_t uiLength) {
    if (m_pRecvMsg == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "(ST)Defensive code check, m_pRecvMsg is NULL<CDGServerTalk::processRecvEvent>");
        return;
    }
    m_pRecvMsg->SetBuffer(uiLength, pBytes);
    if (m_pRecvMsg->Parse() != 0) {
        KH_LOG(LOG_LEVEL_ERR, "(ST)Parsing CDGMessage error(%d) %s<CDGServerTalk::processRecvEvent>",
               m_pRecvMsg->GetErrorCode(), m_pRecvMsg->GetErrorText());
        return;
    }
    CDGMsgHeader* pHeader = m_pRecvMsg->GetHeader();
    KH_LOG(LOG_LEVEL_MSG, "(ST)Parsing CDGMessage(%d) successfully with %d Bytes<CDGServerTalk::processRecvEvent>",
           pHeader->m_CmdOperationCode, m_pRecvMsg->GetMsgLength());
    auto* pRequest = static_cast<CDGServerTalkMsg*>(FindRequest(pHeader->RequestID));
    // A late or repeated answer ends here, because its request was removed when it was first
    // answered.
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_MSG, "(ST) can't find request packet by requestid=%u<CDGServerTalk::processRecvEvent>",
               pHeader->RequestID);
        return;
    }
    // An answer that does not fit its request is no answer: the request
    // stays pending, so its caller still hears of it (answer or time-out).
    if (pRequest->m_uiHeaderField4 != pHeader->m_uiHeaderField4 ||
        pHeader->m_CmdOperationCode != pRequest->m_uiCommand + 1) {
        // The answer code must be the request's command plus 1, so a pending command 10 accepts
        // only code 11.
        KH_LOG(LOG_LEVEL_ERR,
               "(ST) pRequestHeader(%u,%u) is not equal pResponseHeader(%u,%u)<CDGServerTalk::ProcessServerTalkMsgRsp>",
               pRequest->m_uiRequestID, pRequest->m_uiHeaderField4, pHeader->RequestID,
               pHeader->m_uiHeaderField4);
        return;
    }
    // Removal comes before the handler, since a handler can send new requests, as
    // ClientHeartBeatRsp does with the sign-on. It also passes ownership to this method, which
    // deletes the request once the handler is done.
    RemoveRequest(pRequest);
    ProcessServerTalkMsgRsp(pRequest, m_pRecvMsg);
    delete pRequest;
}

void CDGServerTalk::ProcessServerTalkMsgRsp(CDGServerTalkMsg* pRequest, CDGMessage* pResponse) {
    CDGMsgContent* pContent = pResponse->GetContent();
    if (pContent == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "(ST) pResponse is NULL<CDGServerTalk::ProcessServerTalkMsgRsp>");
        return;
    }
    // Each handler casts the content by this code alone, without a check of its own. A new case
    // must therefore lead to the handler whose cast fits the content of that code.
    switch (pResponse->GetHeader()->m_CmdOperationCode) {
        case 11:
            RegisterDGIRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        case 21:
            RegisterURLMappingRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        case 31:
            GetDownloadInfoRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        case 41:
            QueryURLsRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        case 61:
            ClientSignOnRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        case 71:
            ClientHeartBeatRsp(pRequest, DG_SVRTALK_RSP_NORMAL, pContent);
            break;
        // Other answers need no action; HandleMessage still frees their request.
        default:
            break;
    }
}

void CDGServerTalk::ProcessServerTalkMsgTimeOut(CServerTalkMsg* pMsg) {
    auto* pRequest = static_cast<CDGServerTalkMsg*>(pMsg);
    // The cases use the request's own command, one below the answer codes above. A command that
    // needs both outcomes handled has to be entered in both switches.
    switch (pRequest->m_uiCommand) {
        case 10:
            RegisterDGIRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 20:
            RegisterURLMappingRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 30:
            GetDownloadInfoRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 40:
            QueryURLsRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 60:
            ClientSignOnRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        case 70:
            ClientHeartBeatRsp(pRequest, DG_SVRTALK_RSP_TIMEOUT, nullptr);
            break;
        default:
            break;
    }
}

// Nothing ages or is sent unless the client is started. Pending requests are ticked before the
// heartbeat is made, so a new heartbeat does not lose part of its waiting time to the tick that
// created it.
void CDGServerTalk::ProcessTimeUp() {
    if (m_nState != STATE_STARTED) return;
    TickRequests(m_stCfg.ServerTimeout, static_cast<uint32_t>(m_stCfg.ServerResendTimes));
    ++m_uiHeartBeatTicks;
    ++m_uiUpdateTicks;
    // With the initial interval of 3 a heartbeat goes out on every third tick; a value from the
    // server takes effect on the next tick.
    if (m_uiHeartBeatTicks >= m_uiHeartBeatInterval) {
        m_UpdateDGIList.Clear();
        m_uiHeartBeatTicks = 0;
        if (m_uiUpdateTicks >= m_uiUpdateInterval) m_uiUpdateTicks = 0;
        ClientHeartBeat(&m_UpdateDGIList);
    }
    // The pointer is valid here, because STATE_STARTED is reached through Start, which requires a
    // completed init.
    m_pMTUManager->CheckTimeOut();
}
