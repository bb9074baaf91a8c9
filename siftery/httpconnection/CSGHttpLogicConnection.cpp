/*
 * Carries one HTTP page fetch over a TCP connection object: it splits the request's address into
 * host, port, path and referer, builds and sends the GET head, and judges from extension, content
 * type and length whether a checked download is acceptable. Events come in through ProcessEvent
 * and go to the current state object, which gets the connection as its argument. init must succeed
 * before a connect, read or write, because it creates the TCP object and the head buffers these
 * use. The read budget, the page clock and the pending operations are kept here too, and fini
 * resets and frees what init set up.
 */
#include "httpconnection/CSGHttpLogicConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <ace/Message_Block.h>

#include "CSGConnection.h"
#include "ChechHealthParam.h"
#include "http/HttpUtility.h"
#include "httpconnection/CSGHttpStates.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"
#include "text/StringUtility.h"
#include "url/url_addr.h"

namespace siftery {

namespace {

// Cuts the text to fit and terminates it: a buffer of 8 takes "abcdefghij" as "abcdefg". Null
// gives an empty string. Source and target must not overlap.
void CopyText(char* szOut, size_t nSize, const char* szIn) {
    std::snprintf(szOut, nSize, "%s", szIn != nullptr ? szIn : "");
}

// ACE blocks are reference counted, so this gives up one reference. Setting the pointer to null
// makes a second call harmless, which lets fini and the destructor both release the same members.
void ReleaseBlock(ACE_Message_Block*& pmb) {
    if (pmb != nullptr) pmb->release();
    pmb = nullptr;
}

// Upper-cases ASCII letters only: GBK bytes stay as they are.
void UpperAscii(char* sz) {
    for (; *sz != '\0'; ++sz)
        if (*sz >= 'a' && *sz <= 'z') *sz = static_cast<char>(*sz - 'a' + 'A');
}

bool ContainsNoCase(const char* szText, const char* szWord) {
    return MemSearchNoCase(szText, static_cast<int>(std::strlen(szText)), szWord,
                           static_cast<int>(std::strlen(szWord))) != nullptr;
}

}  // namespace

CSGHttpLogicConnection::CSGHttpLogicConnection() = default;

CSGHttpLogicConnection::~CSGHttpLogicConnection() {
    FreeSendRecv();
    ReleaseBlock(m_pChunkRecvBlock);
}

// The order matters: the parse step reads the connection info and logs with the printed identity,
// so both are prepared before it. A failing step returns at once and leaves what was already
// created for fini or the destructor to free. The state is set last, so a failed init does not
// enter STATE_INIT.
int CSGHttpLogicConnection::init(const stConnInfo_t& stConnInfo) {
    int nRet = CSGLogicConnection::init(stConnInfo);
    if (nRet != 0) return nRet;
    BuildConnIDPrintInfo();
    ClearUrlFields();
    if ((nRet = ParseHostRestPortByGetPageInfo()) != 0) return nRet;
    ResetReadLimit();
    if ((nRet = InitSendRecv()) != 0) return nRet;
    // Chunk decoding starts from nothing; a leftover block or half-parsed chunk of an earlier page
    // would otherwise be joined to the new one.
    ReleaseBlock(m_pChunkRecvBlock);
    m_chunkExpectMoreData = 0;
    m_chunkParser.Reset();
    SetState(GetHttpState(SG_HTTP_STATE_INIT), "STATE_INIT");
    return 0;
}

// The state change is printed first, while the connection's fields are still filled, and the base
// class is finished last.
void CSGHttpLogicConnection::fini() {
    PrintStateChange("Destroyed", nullptr);
    ClearUrlFields();
    ResetReadLimit();
    FreeSendRecv();
    ReleaseBlock(m_pChunkRecvBlock);
    m_socks.Release();
    m_chunkExpectMoreData = 0;
    SetState(GetHttpState(SG_HTTP_STATE_INIT), "STATE_INIT");
    CSGLogicConnection::fini();
}

// Swaps the pointer and the name used in reports and does nothing else. An action tied to entering
// a state has to be run by the caller.
void CSGHttpLogicConnection::SetState(CSGHttpState* pState, const char* szName) {
    m_pState = pState;
    CopyText(m_szStateName, sizeof(m_szStateName), szName);
}

// Fails while no state has been set. Otherwise the result is whatever the state's service call
// returns.
int CSGHttpLogicConnection::ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (m_pState == nullptr) return SG_FAIL;
    return m_pState->service(this, uiEventCode, pEvent);
}

void CSGHttpLogicConnection::ResetCounters() {
    CSGLogicConnection::ResetCounters();
    ResetReadLimit();
}

void CSGHttpLogicConnection::DetailReport() {
    KH_LOG(LOG_LEVEL_MSG, "--------- Conn(%d) Detail Report Start ---------", GetConnID());
    if (IsConnectPending()) KH_LOG(LOG_LEVEL_MSG, "Operation: Try to Aysn Connect Now");
    if (IsReadPending()) KH_LOG(LOG_LEVEL_MSG, "Operation: Try to Aysn Read Now");
    if (IsWritePending()) KH_LOG(LOG_LEVEL_MSG, "Operation: Try to Aysn Read Now");
    if (m_bReadLimit)
        KH_LOG(LOG_LEVEL_MSG, "Limitation: Limit to Read");
    else
        KH_LOG(LOG_LEVEL_MSG, "Limitation: Left %d bytes and then limit to read",
               m_nLeftLimitReadBytes);
    KH_LOG(LOG_LEVEL_MSG, "State: %s", m_szStateName);
    KH_LOG(LOG_LEVEL_MSG, "-------- Conn(%d) Detail Report End Task-----------", GetConnID());
}

// Needs a live TCP object. Sets the deleting state directly, where CheckConnAsynStop goes through
// that state's transition, and replaces the stop reason held so far with CONN_STOPPED.
void CSGHttpLogicConnection::AbandonIo() {
    CancelOperations();
    m_nStopReason = CONN_STOPPED;
    SetState(GetHttpState(SG_HTTP_STATE_DELETING), "STATE_DELETING");
}

// Clears a pending mark when the event belongs to the read or write now in progress. An event of
// another operation changes nothing, and the data an event brings is not looked at.
void CSGHttpLogicConnection::TakeAbandonedCompletion(uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (uiEventCode == ET_TCP_MESSAGE_RECV && m_pHttpConn != nullptr && m_pHttpConn->IsReadFor(pEvent))
        ClearReadPending();
    if (uiEventCode == ET_TCP_MESSAGE_SEND && m_pHttpConn != nullptr &&
        m_pHttpConn->IsWriteFor(pEvent))
        ClearWritePending();
}

void CSGHttpLogicConnection::ClearUrlFields() {
    m_szHost[0] = m_szRequestURI[0] = sPath[0] = m_szReferer[0] = '\0';
    m_usPort = 0;
    m_bHasExtension = false;
    m_szFileName[0] = m_szExtension[0] = '\0';
}

// Time and byte count must restart together, because PageOverdue weighs one against the other. The
// steady clock keeps a change of the system time from making a page look late.
void CSGHttpLogicConnection::StartPageClock() {
    m_tpPageStart = std::chrono::steady_clock::now();
    m_ullPageBytes = 0;
}

// Tells whether the page arrives too slowly. For a grace period of twice the timeout it gives
// false; after that the bytes received must keep up with MIN_PAGE_RATE per second. With a timeout
// of 30 the grace is 60000 ms, so at 70000 ms the page needs at least 10 times MIN_PAGE_RATE
// bytes. A timeout of 0 or less counts as 1.
bool CSGHttpLogicConnection::PageOverdue() const {
    const int64_t nGraceMs = 2000LL * std::max<int32_t>(m_stConnInfo.nTimeOut, 1);
    const int64_t nElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - m_tpPageStart)
                                   .count();
    // Must come before the subtraction below: a negative difference cast to unsigned would become
    // a huge number and make a page overdue at once.
    if (nElapsedMs <= nGraceMs) return false;
    // Both sides are scaled by 1000 instead of dividing, so no fraction of a second is lost.
    return m_ullPageBytes * 1000 <
           static_cast<uint64_t>(nElapsedMs - nGraceMs) * uint64_t{MIN_PAGE_RATE};
}

void CSGHttpLogicConnection::ResetReadLimit() {
    m_bReadLimit = false;
    m_nLeftLimitReadBytes = READ_BUDGET;
}

// Takes received bytes off the budget and raises the limit when it is used up. With 1000 left,
// spending 1000 or 1500 both end at 0 with the limit set; spending 999 leaves 1 and no limit.
// ResetReadLimit refills it.
void CSGHttpLogicConnection::SpendReadBudget(uint32_t uiBytes) {
    m_nLeftLimitReadBytes -= static_cast<int32_t>(uiBytes);
    if (m_nLeftLimitReadBytes <= 0) {
        m_nLeftLimitReadBytes = 0;
        m_bReadLimit = true;
    }
}

// The extension is kept in upper case because CheckHealthByExtension compares it exactly with
// upper-case names, so "mp3" has to become "MP3".
void CSGHttpLogicConnection::SetFileName(const char* szFileName) {
    CopyText(m_szFileName, sizeof(m_szFileName), szFileName);
    char szName[199];
    m_szExtension[0] = '\0';
    m_bHasExtension = SplitFileExtension(m_szFileName, szName, sizeof(szName), m_szExtension,
                                         sizeof(m_szExtension));
    if (!m_bHasExtension) m_szExtension[0] = '\0';
    UpperAscii(m_szExtension);
}

// Fills the host, port, request path, directory, referer and file name from the request's address.
// The results are copied into the connection's own buffers, cut to their sizes, so later steps do
// not depend on the parser object. Gives 0 or SG_FAIL.
int CSGHttpLogicConnection::ParseHostRestPortByGetPageInfo() {
    stChechHealthParam_t* pRequest = m_stConnInfo.pRequest;
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s init failed for pGetPageInfo is NULL!", m_szIDInfo);
        return SG_FAIL;
    }
    // A request must arrive without a page header; one that already carries a header is turned
    // down.
    if (pRequest->pPageHeader != nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s init failed for pPageHeader is not NULL!", m_szIDInfo);
        return SG_FAIL;
    }
    // The parser object is borrowed from the task and chosen by subtask type. The task is looked
    // up only when no parser is held yet.
    if (pUrlAddress == nullptr) {
        const stConnParent_t& stParent = m_stConnInfo.stParent;
        ISGConnTask* pTask = m_pTaskFinder->FindConnTask(stParent.nTaskID, stParent.uiTaskSeq);
        if (pTask == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Defence Code Check, TaskID and TaskSeq is invalid in "
                   "<CSGHttpLogicConnection::ParseHostRestPortByGetPageInfo>!",
                   m_szIDInfo);
            return SG_FAIL;
        }
        pUrlAddress = pTask->GetUrlAddressPointer(stParent.eSubTaskType);
        if (pUrlAddress == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Defence Code Check, UrlAddress is null in task in "
                   "<CSGHttpLogicConnection::ParseHostRestPortByGetPageInfo>!",
                   m_szIDInfo);
            return SG_FAIL;
        }
    }
    pUrlAddress->Clear();
    if (!pUrlAddress->ParseUrl(pRequest->szNodeURL, 0)) {
        KH_LOG(LOG_LEVEL_ERR, "%s pGetPageInfo->szNodeURL<%s> crack failed!", m_szIDInfo,
               UrlForLog(pRequest->szNodeURL).c_str());
        return SG_FAIL;
    }
    CopyText(m_szHost, sizeof(m_szHost), pUrlAddress->GetHostName());
    const char* szPath = pUrlAddress->GetUrlPath();
    CopyText(m_szRequestURI, sizeof(m_szRequestURI), szPath);
    CopyText(sPath, sizeof(sPath), szPath);
    // Keeps the directory with its closing slash: "/music/a/song.htm" becomes "/music/a/". A path
    // without a slash becomes "/".
    char* pSlash = std::strrchr(sPath, '/');
    if (pSlash != nullptr)
        pSlash[1] = '\0';
    else
        CopyText(sPath, sizeof(sPath), "/");
    KH_LOG(LOG_LEVEL_MSG, "%s generate sPath: %s!", m_szIDInfo, sPath);
    // The query goes to the server; a fragment never does.
    std::string strExtra = pUrlAddress->GetExtraInfo();
    const size_t nHash = strExtra.find('#');
    if (nHash != std::string::npos) strExtra.resize(nHash);
    // The query is written over the path's terminator, with the remaining room as its limit:
    // "/list.htm" and "?id=5#top" give "/list.htm?id=5".
    const size_t nUri = std::strlen(m_szRequestURI);
    CopyText(m_szRequestURI + nUri, sizeof(m_szRequestURI) - nUri, strExtra.c_str());
    std::string strReferer = std::string("http://") + m_szHost + sPath;
    if (strReferer.size() > 7 && strReferer.back() == '/') strReferer.pop_back();
    CopyText(m_szReferer, sizeof(m_szReferer), strReferer.c_str());
    SetFileName(pUrlAddress->GetFileName());
    m_usPort = pUrlAddress->GetPortNumber();
    return 0;
}

// Expects that FreeSendRecv has already dropped an earlier TCP object and head blocks, since the
// new pointers overwrite the members. On failure, what was created stays in the members and is
// freed by FreeSendRecv.
int CSGHttpLogicConnection::InitSendRecv() {
    m_pHttpConn = new (std::nothrow) CSGConnection();
    if (m_pHttpConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Connection create the tcp connection failed!<InitSendRecv>",
               m_szIDInfo);
        return SG_FAIL;
    }
    KH_LOG(LOG_LEVEL_MSG, "%s Connection create the TCP connection success!<InitSendRecv>!",
           m_szIDInfo);
    if (m_pHttpConn->init(this, m_pConnector) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Http Connection init fail in InitSendRecv!");
        return SG_FAIL;
    }
    m_nRecvCountdown = m_stConnInfo.nTimeOut;
    return InitBuffers();
}

int CSGHttpLogicConnection::InitBuffers() {
    m_pMessageSendHead = new (std::nothrow) ACE_Message_Block(SEND_BUFFER_SIZE);
    // With the non-throwing new, the block object can exist while its data buffer could not be
    // allocated, so both are tested.
    if (m_pMessageSendHead == nullptr || m_pMessageSendHead->base() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Send Message Head create failed in InitSendRecv!");
        return SG_FAIL;
    }
    std::memset(m_pMessageSendHead->base(), 0, SEND_BUFFER_SIZE);
    m_pMessageRecvHead = new (std::nothrow) ACE_Message_Block(HEAD_BUFFER_SIZE);
    if (m_pMessageRecvHead == nullptr || m_pMessageRecvHead->base() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Recv Message Head create failed in InitSendRecv!");
        return SG_FAIL;
    }
    std::memset(m_pMessageRecvHead->base(), 0, HEAD_BUFFER_SIZE);
    // No body block is made here; the length fields and reply flags are cleared with it so that
    // nothing from an earlier reply counts for the new one.
    ReleaseBlock(m_pMessageRecvBody);
    m_uiHeaderLeftLen = m_uiHeadLen = uiContentLen = 0;
    m_bCloseDelimited = false;
    m_bZeroLength = false;
    m_szRedirectURL[0] = '\0';
    m_bRedirect = false;
    return 0;
}

// Closes the TCP object before releasing the blocks, because its reads and writes work on them.
// Can be called repeatedly, as freed members are null.
void CSGHttpLogicConnection::FreeSendRecv() {
    if (m_pHttpConn != nullptr) {
        m_pHttpConn->Close();
        delete m_pHttpConn;
        m_pHttpConn = nullptr;
        KH_LOG(LOG_LEVEL_MSG, "%s Connection delete the TCP connection success!<FreeSendRecv>!",
               m_szIDInfo);
    }
    ReleaseBlock(m_pMessageSendHead);
    ReleaseBlock(m_pMessageRecvHead);
    ReleaseBlock(m_pMessageRecvBody);
    m_uiHeaderLeftLen = m_uiHeadLen = uiContentLen = 0;
    m_szRedirectURL[0] = '\0';
    m_szContentType[0] = '\0';
    m_bRedirect = false;
}

// Writes the GET head into the send block. Proxy type 1 changes the request itself, with
// credentials when the authentication type is 1; types 0, 8 and 9 give a plain request. So type 1
// with authentication 2 fails, while type 8 ignores that field.
int CSGHttpLogicConnection::BuildRequest() {
    const stProxyProfile_t* pProxy = m_stConnInfo.pstProxyInfo;
    static const stProxyProfile_t stNoProxy{};
    if (pProxy == nullptr) pProxy = &stNoProxy;
    bool bViaProxy = false;
    bool bAuth = false;
    const int32_t nType = pProxy->nProxyType;
    if (nType == 1 && (pProxy->nAuthType == 0 || pProxy->nAuthType == 1)) {
        bViaProxy = true;
        bAuth = pProxy->nAuthType == 1;
    } else if (nType != 0 && nType != 8 && nType != 9) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, m_stConnInfo.pstProxyInfo->nProxyType %d or nAuthType %d "
               "is invalid!",
               m_szIDInfo, nType, pProxy->nAuthType);
        return SG_FAIL;
    } else if (nType == 1) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, m_stConnInfo.pstProxyInfo->nProxyType %d or nAuthType %d "
               "is invalid!",
               m_szIDInfo, nType, pProxy->nAuthType);
        return SG_FAIL;
    }
    char szUser[66], szPassword[66];
    CopyText(szUser, sizeof(szUser), pProxy->sProxyUserName);
    CopyText(szPassword, sizeof(szPassword), pProxy->sProxyPassword);
    // A head that does not fit (a long cookie) gets a larger buffer, never an overrun.
    for (size_t nSize : {size_t(SEND_BUFFER_SIZE), size_t(16384), size_t(65536)}) {
        // Growing returns non-zero when memory runs out, which ends the attempts. A head too long
        // for 16384 bytes is tried once more at 65536, then the build fails. A grown block keeps
        // its size for later requests.
        if (m_pMessageSendHead->size() < nSize && m_pMessageSendHead->size(nSize) != 0) break;
        m_pMessageSendHead->reset();
        if (BuildHttpGetRequest(m_szHost, m_usPort, m_szRequestURI, m_pMessageSendHead->wr_ptr(),
                                m_pMessageSendHead->space(), 0, bViaProxy, bAuth, szUser,
                                szPassword, m_szReferer)) {
            // The builder writes text but does not move the write pointer. Without this step
            // length() would be 0 and nothing would be sent.
            m_pMessageSendHead->wr_ptr(std::strlen(m_pMessageSendHead->wr_ptr()));
            return 0;
        }
    }
    return SG_FAIL;
}

// A result of 0 means that the write was started, not that it has finished. SG_FAIL means the head
// could not be built, CONN_SENDREQ_FAIL that the write could not be started.
int CSGHttpLogicConnection::SendHttpGetMessage() {
    m_pMessageSendHead->reset();
    std::memset(m_pMessageSendHead->base(), 0, m_pMessageSendHead->size());
    if (BuildRequest() != 0) return SG_FAIL;
    // Tested first so that the printable copy of the head is not built when the level is off.
    if (CLogger::Instance()->NeedLog(LOG_LEVEL_STA)) {
        const size_t nLength = m_pMessageSendHead->length();
        KH_LOG(LOG_LEVEL_STA, "%s send get request: \n%s size: %d", m_szIDInfo,
               kitholm::HttpHeadForLog(m_pMessageSendHead->rd_ptr(), nLength).c_str(),
               static_cast<int>(nLength));
    }
    if (StartWrite(*m_pMessageSendHead, m_pMessageSendHead->length()) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s m_writeStream write failed in SendHttpGetMessage!", m_szIDInfo);
        return CONN_SENDREQ_FAIL;
    }
    return 0;
}

// Decides whether a stop can happen now. With no read or write in progress the code goes back to
// the caller; otherwise it is stored as the stop reason, the connection moves to the deleting
// state, and 0 tells the caller that the stop is being handled. A pending connect does not count.
int CSGHttpLogicConnection::CheckConnAsynStop(int nCode) {
    if (!IsReadPending() && !IsWritePending()) return nCode;
    KH_LOG(LOG_LEVEL_MSG,
           "%s find connection asyn operation and stopreason %d!<CSGHttpLogicConnection::"
           "CheckConnAsynStop>",
           m_szIDInfo, nCode);
    m_nStopReason = nCode;
    GetHttpState(SG_HTTP_STATE_DELETING)->transition(SG_HTTP_STATE_READHEAD, this);
    return 0;
}

// True means that a refusal has been written into the request; false means this test has no
// objection. Rows marked true are judged by length: MP3 passes from HEALTH_MIN_SIZE on and is
// refused one byte below, as it is with a length of 0. The other rows are refused at any size.
// Names must match in full, so "HTML" does not match the HTM row.
bool CSGHttpLogicConnection::CheckHealthByExtension(stChechHealthParam_t* pRequest) {
    static const struct {
        const char* szExt;
        bool bBySize;
    } kRows[] = {{"MP3", true},  {"WMA", true},  {"RM", true},    {"RAM", true}, {"MP4", false},
                 {"3GP", false}, {"EXE", false}, {"BAT", false},  {"FLASH", false},
                 {"ASX", false}, {"ASP", false}, {"HTM", false},  {"GIF", false}};
    for (const auto& row : kRows) {
        if (std::strcmp(row.szExt, m_szExtension) != 0) continue;
        if (row.bBySize) {
            if (uiContentLen >= HEALTH_MIN_SIZE) return false;
            std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo),
                          "%s Type with unaccept size!", row.szExt);
            pRequest->nResultCode = SG_PAGE_REFUSED;
            KH_LOG(LOG_LEVEL_MSG, "%s parsing header find audio file so small with info %s",
                   m_szIDInfo, pRequest->szFailInfo);
            return true;
        }
        std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo), "Unaccept Type %s!",
                      row.szExt);
        pRequest->nResultCode = SG_PAGE_REFUSED;
        KH_LOG(LOG_LEVEL_MSG, "%s parsing header fail for %s", m_szIDInfo, pRequest->szFailInfo);
        return true;
    }
    return false;
}

// True means that a verdict, refused or degraded, is in the request. LRC is tested first because
// such a type may also contain "text", which would be refused below. The words are searched for
// anywhere in the type, ignoring case.
bool CSGHttpLogicConnection::CheckHealthByContentType(stChechHealthParam_t* pRequest,
                                                      bool bHasExtension) {
    const char* szType = m_szContentType;
    // Returns true so that a test can record its reason and leave in one statement. The log text
    // must take exactly two strings, the identity and the reason.
    auto refuse = [&](const char* szReason, const char* szLog) {
        CopyText(pRequest->szFailInfo, sizeof(pRequest->szFailInfo), szReason);
        pRequest->nResultCode = SG_PAGE_REFUSED;
        KH_LOG(LOG_LEVEL_MSG, szLog, m_szIDInfo, pRequest->szFailInfo);
        return true;
    };
    if (ContainsNoCase(szType, "LRC")) {
        KH_LOG(LOG_LEVEL_MSG, "%s parsing header find it is a LRC file with ContentType:%s ",
               m_szIDInfo, szType);
        return false;
    }
    // Servers may label a real file as text or HTML, so a name with an extension and a length of
    // at least HEALTH_MIN_SIZE outweighs the label. Without an extension the text types are
    // refused at any size.
    const bool bLargeFile = bHasExtension && uiContentLen >= HEALTH_MIN_SIZE;
    if (ContainsNoCase(szType, "TEXT") && !bLargeFile)
        return refuse("Text find when download file.", "%s parsing header failed with info %s");
    if (ContainsNoCase(szType, "HTML") && !bLargeFile)
        return refuse("html find when download file.", "%s parsing header failed with info %s");
    if (ContainsNoCase(szType, "X-SHOCKWAVE-FLASH") && uiContentLen < HEALTH_MIN_SIZE)
        return refuse("Flash Type with unaccept size!",
                      "%s parsing header find Flash file so small with info %s");
    if (ContainsNoCase(szType, "AUDIO")) {
        if (uiContentLen < HEALTH_MIN_SIZE)
            return refuse("Audio Type with unaccept size!",
                          "%s parsing header find audio file so small with info %s");
        // Audio from HEALTH_MIN_SIZE up to one byte below HEALTH_GOOD_SIZE is usable but marked
        // down; exactly HEALTH_GOOD_SIZE passes without a mark.
        if (uiContentLen < HEALTH_GOOD_SIZE) {
            CopyText(pRequest->szFailInfo, sizeof(pRequest->szFailInfo),
                     "Audio Type with small size!");
            pRequest->nResultCode = SG_PAGE_DEGRADED;
            KH_LOG(LOG_LEVEL_MSG, "%s parsing header make audio file lower with info %s",
                   m_szIDInfo, pRequest->szFailInfo);
            return true;
        }
    }
    return false;
}

// The timeout is passed on as unsigned, so it must not be negative.
int CSGHttpLogicConnection::StartConnect(const char* szHost, uint16_t usPort) {
    // A SOCKS4 request carries the target's address: looked up with the proxy's.
    const stProxyProfile_t* pProxy = m_stConnInfo.pstProxyInfo;
    const char* szSocks4Target = pProxy != nullptr && pProxy->nProxyType == 8 ? m_szHost : nullptr;
    return m_pHttpConn->Connect(szHost, usPort, static_cast<uint32_t>(m_stConnInfo.nTimeOut),
                                szSocks4Target);
}

int CSGHttpLogicConnection::StartRead(ACE_Message_Block& mb, size_t nBytes) {
    // An empty read is reported as a failure to start, so a caller does not wait for data it never
    // asked for.
    if (nBytes == 0) return -1;
    return m_pHttpConn->Read(mb, nBytes);
}

int CSGHttpLogicConnection::StartWrite(ACE_Message_Block& mb, size_t nBytes) {
    return m_pHttpConn->Write(mb, nBytes);
}

void CSGHttpLogicConnection::CancelOperations() {
    m_pHttpConn->CancelOperations();
}

// Without a TCP object nothing is pending, so this and the two queries below can be asked before
// init and after fini.
bool CSGHttpLogicConnection::IsReadPending() const {
    return m_pHttpConn != nullptr && m_pHttpConn->IsReadPending();
}

bool CSGHttpLogicConnection::IsWritePending() const {
    return m_pHttpConn != nullptr && m_pHttpConn->IsWritePending();
}

bool CSGHttpLogicConnection::IsConnectPending() const {
    return m_pHttpConn != nullptr && m_pHttpConn->IsConnectPending();
}

void CSGHttpLogicConnection::ClearReadPending() {
    if (m_pHttpConn != nullptr) m_pHttpConn->ClearReadPending();
}

void CSGHttpLogicConnection::ClearWritePending() {
    if (m_pHttpConn != nullptr) m_pHttpConn->ClearWritePending();
}

}  // namespace siftery
