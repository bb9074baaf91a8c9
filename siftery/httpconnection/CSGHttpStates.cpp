/*
 * Runs one page fetch as a state machine driven by events. Each event goes to the current state's
 * service(), which handles it and may call another state's transition(), where the entry work is
 * done; what the fetch has gathered is kept in the connection object passed along. The normal path
 * is Init, Connecting, for some proxies a SOCKS handshake, ReadHead, ReadHeadOk, then ReadBody or
 * Chunk, and ReadBodyOk; Deleting waits out cancelled operations. A result of 0 means the fetch
 * goes on, and another value is the outcome handed to the caller. ReadHeadOk pauses the fetch
 * until the caller sends a second start event.
 */
#include "httpconnection/CSGHttpStates.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <ace/Message_Block.h>

#include "CSGConnection.h"
#include "ChechHealthParam.h"
#include "connection/CStateTable.h"
#include "http/CHttpChunkParser.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "log/CLogger.h"
#include "url/UrlUtility.h"

namespace siftery {

namespace {

using Conn = CSGHttpLogicConnection;

// The table must be defined before g_httpStateTableInit below: objects of one source file are
// constructed in the order of their definitions, and the initializer's constructor writes into
// this table.
kitholm::CStateTable<CSGHttpState, SG_HTTP_STATE_COUNT> g_httpStates;

// Fills the table during static initialization, so the states are in place before main() runs. A
// state added to the index enumeration needs an entry here, and one in kNames below.
struct CHttpStateTableInit {
    CHttpStateTableInit() {
        g_httpStates.Set(SG_HTTP_STATE_INIT, "CSGHttpStateInit",
                         kitholm::StateInstance<CSGHttpStateInit>());
        g_httpStates.Set(SG_HTTP_STATE_CONNECTING, "CSGHttpStateConnecting",
                         kitholm::StateInstance<CSGHttpStateConnecting>());
        g_httpStates.Set(SG_HTTP_STATE_READHEAD, "CSGHttpStateReadHead",
                         kitholm::StateInstance<CSGHttpStateReadHead>());
        g_httpStates.Set(SG_HTTP_STATE_READHEADOK, "CSGHttpStateReadHeadOk",
                         kitholm::StateInstance<CSGHttpStateReadHeadOk>());
        g_httpStates.Set(SG_HTTP_STATE_READBODY, "CSGHttpStateReadBody",
                         kitholm::StateInstance<CSGHttpStateReadBody>());
        g_httpStates.Set(SG_HTTP_STATE_READBODYOK, "CSGHttpStateReadBodyOk",
                         kitholm::StateInstance<CSGHttpStateReadBodyOk>());
        g_httpStates.Set(SG_HTTP_STATE_DELETING, "CSGHttpStateDeleting",
                         kitholm::StateInstance<CSGHttpStateDeleting>());
        g_httpStates.Set(SG_HTTP_STATE_CHUNK, "CSGHttpStateChunk",
                         kitholm::StateInstance<CSGHttpStateChunk>());
        g_httpStates.Set(SG_HTTP_STATE_SOCKS4, "CSGHttpStateSocks4Auth",
                         kitholm::StateInstance<CSGHttpStateSocks4Auth>());
        g_httpStates.Set(SG_HTTP_STATE_SOCKS5, "CSGHttpStateSocks5Auth",
                         kitholm::StateInstance<CSGHttpStateSocks5Auth>());
    }
} g_httpStateTableInit;

// Short names for the state-change lines.
const char* ShortName(int nIndex) {
    // The names are found by position, so their order must follow the SG_HTTP_STATE_ indexes. The
    // range check below uses SG_HTTP_STATE_COUNT and not the length of this array: a new state
    // without a name here would be read past the end.
    static const char* const kNames[] = {"Init",     "Connecting", "ReadHead", "ReadHeadOk",
                                         "ReadBody", "ReadBodyOk", "Deleting", "Chunk",
                                         "Socks4Auth", "Socks5Auth"};
    return nIndex >= 0 && nIndex < SG_HTTP_STATE_COUNT ? kNames[nIndex] : "";
}

// Only switches the current state. The transitions call it after they have accepted the source
// state, so a move from an unexpected state leaves the old state in force.
void Enter(Conn* p, int nIndex, const char* szName) {
    p->SetState(GetHttpState(nIndex), szName);
}

bool MissingOwner(Conn* p, const char* szWhere) {
    if (p != nullptr) return false;
    KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pConn is null in %s", szWhere);
    return true;
}

// Entry work belongs to the target state, which learns the source index so that it can turn down
// an unexpected one. The result is passed up unchanged, and moves may chain: entering ReadBody for
// an empty page goes straight on to ReadBodyOk, and the first caller gets CONN_READBODY_OK.
int Transition(int nTo, int nFrom, Conn* p) {
    return GetHttpState(nTo)->transition(nFrom, p);
}

int32_t Transferred(const stStdEvent_t* pEvent) {
    return pEvent->nResult;
}

// Ends only this request: the page fails with `nResultCode` and `szReason`,
// and the group hands it back as soon as no operation is pending.
int FailRequestOnly(Conn* p, const char* szReason, int32_t nResultCode = SG_PAGE_REFUSED) {
    stChechHealthParam_t* pRequest = p->GetRequest();
    if (pRequest != nullptr) {
        pRequest->nResultCode = nResultCode;
        std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo), "%s", szReason);
        // A part of a page that was already handed to the request is dropped, so a failed request
        // carries no half body. The pointer is cleared with it, because later code tests it to see
        // whether a body exists.
        if (pRequest->pPageBody != nullptr) pRequest->pPageBody->release();
        pRequest->pPageBody = nullptr;
    }
    // A read still pending fills the block until its cancel completes: the
    // connection frees it when it goes.
    if (p->m_pMessageRecvBody != nullptr && !p->IsReadPending()) {
        p->m_pMessageRecvBody->release();
        p->m_pMessageRecvBody = nullptr;
    }
    KH_LOG(LOG_LEVEL_MSG, "%s %s", p->GetIDInfo(), szReason);
    // The result passed on is the one of a finished body, although the page failed. Whoever
    // receives CONN_READBODY_OK must therefore look at the request's nResultCode to tell a page
    // from a failure.
    return p->CheckConnAsynStop(CONN_READBODY_OK);
}

const char kTooLarge[] = "Page larger than the size limit.";

// A page past its deadline fails as a page that timed out does, without a
// retry: a server that sends slowly on purpose would only hold it again.
int FailOverduePage(Conn* p) {
    KH_LOG(LOG_LEVEL_STA, "%s page has come too slowly: %llu bytes, time-out %d s", p->GetIDInfo(),
           static_cast<unsigned long long>(p->m_ullPageBytes), p->m_stConnInfo.nTimeOut);
    return FailRequestOnly(p, "Page not received within its deadline.", SG_PAGE_CONNECT_FAILED);
}

// Bytes are counted as they come: chunk lines and their extensions weigh
// against the page limit as much as the page's own bytes.
void CountPageBytes(Conn* p, int32_t nBytes) {
    // The count must be positive, since a negative one would wrap to a huge unsigned number. The
    // three receive handlers come here only after they have turned away nBytes <= 0.
    p->m_ullPageBytes += static_cast<uint64_t>(nBytes);
}

// Grows a block to at least `nNeed` bytes of size, by half again at a time.
bool GrowBlock(ACE_Message_Block* pmb, size_t nNeed, size_t nCap) {
    // Returns false, with the block as it was, when the cap is below the need or memory runs out.
    // After a growth the block's own read and write positions still hold, but a raw pointer taken
    // into its buffer before may be stale, so callers must take such pointers afterwards.
    size_t nSize = pmb->size();
    if (nSize >= nNeed) return true;
    // The step is half the present size but no less than BODY_STEP: a block of 10240 bytes that
    // needs one more goes to 20480, then 30720, then 46080. Growing in proportion keeps the number
    // of copies low for a long page.
    size_t nNew = std::max(nNeed, nSize + std::max<size_t>(nSize / 2, Conn::BODY_STEP));
    nNew = std::min(nNew, nCap);
    if (nNew < nNeed) return false;
    return pmb->size(nNew) == 0;
}

// ---- ReadHead ---------------------------------------------------------------

int ReadMoreHead(Conn* p) {
    // One read at a time uses the buffer, and none starts while the read limit is on. Returning 0
    // loses nothing: the state's timer event calls this again and takes up the reading once the
    // limit is lifted.
    if (p->IsReadPending() || p->m_bReadLimit) return 0;
    ACE_Message_Block* pHead = p->m_pMessageRecvHead;
    const uint32_t uiSpace = static_cast<uint32_t>(pHead->space());
    const uint32_t uiLimit = static_cast<uint32_t>(p->m_nLeftLimitReadBytes);
    // The read is bounded by the free space and by the bytes left in the budget. A head that fills
    // its buffer without an end being found leaves no space, so the plan is 0 and the connection
    // ends with CONN_READ_FAIL.
    const size_t nPlan = std::min(uiSpace, uiLimit);
    if (nPlan == 0 || p->StartRead(*pHead, nPlan) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s read stream failed for uiLeftSpaceInHeadBuffer %u, m_uiLeftLimitReadBytes %u",
               p->GetIDInfo(), uiSpace, uiLimit);
        return p->CheckConnAsynStop(CONN_READ_FAIL);
    }
    KH_LOG(LOG_LEVEL_MSG,
           "%s try to read data for (uiLeftSpaceInHeadBuffer %u, m_uiLeftLimitReadBytes %u) to "
           "MessageRecvHead Buffer",
           p->GetIDInfo(), uiSpace, uiLimit);
    return 0;
}

// The file extension is asked first, and the content type only if the extension gave no verdict;
// the last argument tells the type check whether an extension was there. True makes the caller go
// to ReadHeadOk without storing the head. With neither extension nor type the answer is false and
// the head is handled as for an ordinary page.
bool JudgeHealth(Conn* p, stChechHealthParam_t* pRequest) {
    const bool bHasType = p->m_szContentType[0] != '\0';
    if (p->m_bHasExtension) {
        KH_LOG(LOG_LEVEL_STA, "%s come into Check Health for Ext:%s!", p->GetIDInfo(),
               p->m_szExtension);
        if (p->CheckHealthByExtension(pRequest)) return true;
        if (!bHasType) return false;
        KH_LOG(LOG_LEVEL_STA, "%s come into Check Health after Ext check for contenttype:%s!",
               p->GetIDInfo(), p->m_szContentType);
        return p->CheckHealthByContentType(pRequest, true);
    }
    if (!bHasType) return false;
    KH_LOG(LOG_LEVEL_STA, "%s come into Check Health for contenttype:%s!", p->GetIDInfo(),
           p->m_szContentType);
    return p->CheckHealthByContentType(pRequest, false);
}

// Needs a complete head in the buffer and m_uiHeadLen set. The exits through ReadHeadOk give the
// caller the same CONN_READHEAD_OK, so it must tell them apart by what was left behind:
// nResultCode for a refusal, m_bRedirect for a redirect, pPageHeader for a head that was stored.
// The exits through CheckConnAsynStop end the connection instead.
int HandleHttpHeaderParse(Conn* p) {
    stChechHealthParam_t* pRequest = p->GetRequest();
    if (pRequest == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, pGetPageInfo is null for recv message in "
               "<CSGHttpStateReadHead::HandleHttpHeaderParse>",
               p->GetIDInfo());
        return p->CheckConnAsynStop(SG_FAIL);
    }
    // A head already stored in the request would be overwritten below and its block leaked, so a
    // second one is taken as an error.
    if (pRequest->pPageHeader != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, pGetPageInfo->pPageHeader is not null for recv message in "
               "<CSGHttpStateReadHead::HandleHttpHeaderParse>",
               p->GetIDInfo());
        return p->CheckConnAsynStop(SG_FAIL);
    }
    ACE_Message_Block* pHead = p->m_pMessageRecvHead;
    CHttpResponseHeader& head = p->m_httpHeader;
    head.Parse(pHead->rd_ptr(), p->m_uiHeadLen);
    const int32_t nCode = head.GetResponseCode();
    // An unreadable head, for which the code is -1, and a fatal status are answers about the page
    // and not faults of the connection. They are recorded in the request, and the normal
    // ReadHeadOk path reports them.
    if (nCode == -1 || head.IsFatalCode()) {
        head.GetResponseText(pRequest->szFailInfo, sizeof(pRequest->szFailInfo));
        pRequest->nResultCode = SG_PAGE_REFUSED;
        KH_LOG(LOG_LEVEL_MSG,
               "%s parsing header failed with info %s in <CSGHttpStateReadHead::HandleHttpHeaderParse>",
               p->GetIDInfo(), pRequest->szFailInfo);
        return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
    }
    // Nothing is written to the request here: the fetch ends with CONN_RECVRSP_FAIL, the same
    // result as a broken receive, so the caller sees a connection that failed and not a page that
    // was refused.
    if (head.IsRetryCode()) {
        KH_LOG(LOG_LEVEL_MSG,
               "%s parse header find need retry invalid response %d in "
               "<CSGHttpStateReadHead::HandleHttpHeaderParse>",
               p->GetIDInfo(), nCode);
        return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
    }
    // Tested before the length and the type, so that a redirect is not judged by the body that
    // comes with it. An empty target does not count, and the response is then handled as an
    // ordinary page.
    if (head.GetLocation(p->m_szRedirectURL, sizeof(p->m_szRedirectURL)) &&
        p->m_szRedirectURL[0] != '\0') {
        p->m_bRedirect = true;
        KH_LOG(LOG_LEVEL_STA, "%s find redirect url %s", p->GetIDInfo(),
               UrlForLog(p->m_szRedirectURL).c_str());
        return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
    }
    int32_t nLength = 0;
    if (head.GetContentLength(nLength)) {
        // Written only for a positive length, so uiContentLen must be 0 when the fetch begins; the
        // test for a close-delimited body below relies on it. A length of 0 together with chunked
        // coding is not an empty page, because then the chunks say where the body ends.
        if (nLength > 0) p->uiContentLen = static_cast<uint32_t>(nLength);
        p->m_bZeroLength = nLength == 0 && !head.IsChunked();
    } else {
        std::string strLength;
        // A length that is there but unusable would leave the body without an end.
        if (head.GetField("CONTENT-LENGTH", strLength) || head.GetField("CONTENT-RANGE", strLength)) {
            pRequest->nResultCode = SG_PAGE_REFUSED;
            std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo),
                          "(http protocol)Invalid content length.");
            KH_LOG(LOG_LEVEL_MSG, "%s parsing header failed with info %s", p->GetIDInfo(),
                   pRequest->szFailInfo);
            return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
        }
    }
    // What remains when there is no positive length, no explicit zero and no chunked coding: only
    // the server's close can mark the end. ReadBody sizes its block, looks for the end and treats
    // a closed connection by this flag.
    p->m_bCloseDelimited = p->uiContentLen == 0 && !p->m_bZeroLength && !head.IsChunked();
    std::string strName;
    if (head.GetFileName(strName)) p->SetFileName(strName.c_str());
    // The type is cut to 50 characters by its buffer and upper-cased for ASCII letters only, so
    // "text/html" is judged as "TEXT/HTML" whatever the locale. It is cleared first, because
    // JudgeHealth takes a non-empty string as a sign that the response had a type.
    if (pRequest->uiReqFlag == 1) {
        std::string strType;
        p->m_szContentType[0] = '\0';
        if (head.GetField("CONTENT-TYPE", strType)) {
            std::snprintf(p->m_szContentType, sizeof(p->m_szContentType), "%s", strType.c_str());
            for (char* c = p->m_szContentType; *c != '\0'; ++c)
                if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
        }
        if (JudgeHealth(p, pRequest))
            return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
    } else if (p->uiContentLen > Conn::MAX_PAGE_BYTES) {
        // Refused on the announced length alone, before any body block is allocated. A length of
        // 16777216 still passes and 16777217 does not.
        pRequest->nResultCode = SG_PAGE_REFUSED;
        std::snprintf(pRequest->szFailInfo, sizeof(pRequest->szFailInfo), "%s", kTooLarge);
        KH_LOG(LOG_LEVEL_MSG, "%s %s (%u bytes)", p->GetIDInfo(), kTooLarge, p->uiContentLen);
        return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
    }
    // One byte more than the head, for the terminator. The block object can exist while its data
    // buffer could not be allocated, which is why base() is tested as well as the pointer.
    ACE_Message_Block* pStored = new (std::nothrow) ACE_Message_Block(p->m_uiHeadLen + 1);
    if (pStored == nullptr || pStored->base() == nullptr) {
        if (pStored != nullptr) pStored->release();
        KH_LOG(LOG_LEVEL_MSG,
               "%s pGetPageInfo->pPageHeader is null for memory full in "
               "<CSGHttpStateReadHead::HandleHttpHeaderParse>",
               p->GetIDInfo());
        return p->CheckConnAsynStop(SG_FAIL);
    }
    pStored->copy(pHead->rd_ptr(), p->m_uiHeadLen);
    // Readers take the head as text; the terminator stays outside its length.
    *pStored->wr_ptr() = '\0';
    // The request owns the copy from here on. The receive buffer is left as it is, since bytes of
    // the body may follow the head in it; ReadBody and Chunk find them at offset m_uiHeadLen.
    pRequest->pPageHeader = pStored;
    return Transition(SG_HTTP_STATE_READHEADOK, SG_HTTP_STATE_READHEAD, p);
}

// ---- ReadBody -------------------------------------------------------------

int EndBody(Conn* p) {
    return Transition(SG_HTTP_STATE_READBODYOK, SG_HTTP_STATE_READBODY, p);
}

// Judges the body after new bytes from `pNew` on: 1 complete, 0 go on,
// otherwise the result to return.
int BodyProgress(Conn* p, const char* pNew, int* pnResult) {
    // On a result of 0 the block must have free space, because the next read is planned from it
    // and a plan of 0 bytes counts as a read failure. That is why both branches grow a full block
    // before they return 0.
    ACE_Message_Block* pBody = p->m_pMessageRecvBody;
    if (!p->m_bCloseDelimited) {
        if (pBody->length() >= p->uiContentLen) {
            KH_LOG(LOG_LEVEL_MSG, "%s finish read body data with filesize now! BodySize:%u",
                   p->GetIDInfo(), p->uiContentLen);
            return 1;
        }
        // Need and cap are both the announced length, so a full first block grows in one step to
        // exactly that size: a page of 200000 bytes starts with 65536 and goes on with 200000. As
        // the block never exceeds the length, a read cannot take in bytes that lie beyond the
        // page.
        if (pBody->space() == 0 && !GrowBlock(pBody, p->uiContentLen, p->uiContentLen)) {
            *pnResult = p->CheckConnAsynStop(SG_FAIL);
            return -1;
        }
        return 0;
    }
    // Only the new bytes are searched, as the earlier ones were searched when they came. A zero
    // byte ends a page that has no length: the write position goes back to it and what follows is
    // dropped. With "abc", a zero and "def" in a new block, 3 bytes stay and uiContentLen becomes
    // 4, counting the terminator that ReadBodyOk appends.
    const char* pNul = static_cast<const char*>(std::memchr(pNew, '\0', pBody->wr_ptr() - pNew));
    if (pNul != nullptr) {
        pBody->wr_ptr(const_cast<char*>(pNul));
        p->uiContentLen = static_cast<uint32_t>(pNul - pBody->base()) + 1;
        KH_LOG(LOG_LEVEL_MSG, "%s finish read body data without filesize now! BodySize:%u",
               p->GetIDInfo(), p->uiContentLen);
        return 1;
    }
    if (pBody->space() == 0) {
        // A full block that is already at the limit ends the page as too large. Below it, asking
        // for a single byte more is enough, since GrowBlock chooses the real step and keeps it
        // within the limit.
        if (pBody->size() >= Conn::MAX_PAGE_BYTES ||
            !GrowBlock(pBody, pBody->size() + 1, Conn::MAX_PAGE_BYTES)) {
            *pnResult = FailRequestOnly(p, kTooLarge);
            return -1;
        }
        KH_LOG(LOG_LEVEL_MSG, "%s MessageRecvBody has been expand to %d.", p->GetIDInfo(),
               static_cast<int>(pBody->size()));
    }
    return 0;
}

// The first call moves the body bytes that arrived together with the head, then asks the network
// for the rest; later calls only read. If the read limit is on, those bytes wait in the head
// buffer until a timer event calls again.
int NotifyStreamRecv(Conn* p) {
    if (p->IsReadPending() || p->m_bReadLimit) return 0;
    ACE_Message_Block* pBody = p->m_pMessageRecvBody;
    if (p->m_uiHeaderLeftLen > 0) {
        KH_LOG(LOG_LEVEL_MSG,
               "%s find there is %d data left in Header in <CSGHttpStateReadBody::NotifyStreamRecv>",
               p->GetIDInfo(), p->m_uiHeaderLeftLen);
        if (pBody->space() < p->m_uiHeaderLeftLen && p->m_bCloseDelimited)
            GrowBlock(pBody, pBody->length() + p->m_uiHeaderLeftLen, Conn::MAX_PAGE_BYTES);
        // With a known length the block may be smaller than the leftover, and the surplus is then
        // dropped: for a length of 100 with 150 bytes after the head, 100 are copied and
        // BodyProgress finds the page complete without a read.
        const size_t nCopy = std::min<size_t>(p->m_uiHeaderLeftLen, pBody->space());
        // Taken after the possible growth above, which may have moved the buffer, and before the
        // copy, which moves the write position.
        char* pNew = pBody->wr_ptr();
        pBody->copy(p->m_pMessageRecvHead->rd_ptr() + p->m_uiHeadLen, nCopy);
        // Clearing the count makes this a one-time step, and it has to follow the copy, as does
        // the wiping of the head buffer below. After that, m_uiHeadLen no longer points at any
        // data there.
        p->m_uiHeaderLeftLen = 0;
        KH_LOG(LOG_LEVEL_MSG,
               "%s Copy the last data in header left data to Body buffer, copied size %d. in "
               "<CSGHttpStateReadBody::NotifyStreamRecv>",
               p->GetIDInfo(), static_cast<int>(nCopy));
        p->m_pMessageRecvHead->reset();
        std::memset(p->m_pMessageRecvHead->base(), 0, p->m_pMessageRecvHead->size());
        int nResult = 0;
        const int nState = BodyProgress(p, pNew, &nResult);
        if (nState == 1) return EndBody(p);
        if (nState < 0) return nResult;
    }
    const uint32_t uiSpace = static_cast<uint32_t>(pBody->space());
    const uint32_t uiPlan = std::min<uint32_t>(static_cast<uint32_t>(p->m_nLeftLimitReadBytes), uiSpace);
    if (uiPlan == 0 || p->StartRead(*pBody, uiPlan) != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s read data failed for uiTempPlanRead %u in <CSGHttpStateReadBody::NotifyStreamRecv>",
               p->GetIDInfo(), uiPlan);
        return p->CheckConnAsynStop(CONN_READ_FAIL);
    }
    KH_LOG(LOG_LEVEL_MSG,
           "%s try to read data into Message Body size %u, Body left: %d, limitSize: %d in "
           "<CSGHttpStateReadBody::NotifyStreamRecv>",
           p->GetIDInfo(), uiPlan, static_cast<int>(uiSpace), p->m_nLeftLimitReadBytes);
    return 0;
}

// ---- Chunk ----------------------------------------------------------------

// Appends chunk data to the request's body, which grows as the bytes come.
class CPageBodySink : public kitholm::CHttpChunkParser::IDataSink {
public:
    // The parser hands a non-zero result of the sink back to HandleChunkData, so these values must
    // differ from the parser's own codes. TOO_LARGE has its own case there; NO_MEMORY falls to the
    // default and ends the connection with SG_FAIL.
    enum { TOO_LARGE = 100, NO_MEMORY = 101 };
    explicit CPageBodySink(stChechHealthParam_t* pRequest) : m_pRequest(pRequest) {}
    int OnChunkData(const char* pData, size_t nLength) override {
        // A reference to the request's own pointer: a new block belongs to the request at once,
        // and nothing has to be handed over or freed here if a later chunk fails.
        ACE_Message_Block*& pBody = m_pRequest->pPageBody;
        if (pBody == nullptr) {
            pBody = new (std::nothrow) ACE_Message_Block(std::max<size_t>(nLength, Conn::BODY_STEP));
            if (pBody == nullptr || pBody->base() == nullptr) return NO_MEMORY;
        }
        // Tested on the total before growing, so a body of exactly MAX_PAGE_BYTES is accepted.
        // Past this test the cap always covers the need, and a failed growth can only mean that
        // memory ran out.
        if (pBody->length() + nLength > Conn::MAX_PAGE_BYTES) return TOO_LARGE;
        if (pBody->space() < nLength &&
            !GrowBlock(pBody, pBody->length() + nLength, Conn::MAX_PAGE_BYTES))
            return NO_MEMORY;
        pBody->copy(pData, nLength);
        return 0;
    }

private:
    stChechHealthParam_t* m_pRequest;
};

// Parses what the block holds until the parser wants more bytes, reaches the last chunk or fails.
// No read may be pending on entry, because the parser works on the same block that a read would
// fill; when more is needed, exactly one read is started and the next receive event comes back
// here.
int HandleChunkData(Conn* p) {
    stChechHealthParam_t* pRequest = p->GetRequest();
    if (pRequest == nullptr) return SG_FAIL;
    CPageBodySink sink(pRequest);
    ACE_Message_Block* pBlock = p->m_pChunkRecvBlock;
    for (;;) {
        const int nResult = p->m_chunkParser.ParseChunkInBuffer(*pBlock, sink);
        p->m_chunkExpectMoreData = p->m_chunkParser.m_nChunkLeft;
        switch (nResult) {
            case kitholm::CHttpChunkParser::CHUNK_CONTINUE:
                continue;
            case kitholm::CHttpChunkParser::CHUNK_NEED_MORE: {
                KH_LOG(LOG_LEVEL_MSG,
                       "%s Need more data from network, Data analyze after crunch. (Length:%d, "
                       "Space:%d,All:%d)",
                       p->GetIDInfo(), static_cast<int>(pBlock->length()),
                       static_cast<int>(pBlock->space()), static_cast<int>(pBlock->size()));
                const int nRead = static_cast<int>(pBlock->space());
                // If the parser wants more while the block is full, no read can help, and the
                // connection ends as for a failed read.
                if (nRead == 0 || p->StartRead(*pBlock, static_cast<size_t>(nRead)) != 0) {
                    KH_LOG(LOG_LEVEL_ERR, "%s read stream failed for nReadSize: %d", p->GetIDInfo(),
                           nRead);
                    return p->CheckConnAsynStop(CONN_READ_FAIL);
                }
                KH_LOG(LOG_LEVEL_MSG, "%s try to read data %d to m_pChunkRecvBlock Buffer",
                       p->GetIDInfo(), nRead);
                return 0;
            }
            case kitholm::CHttpChunkParser::CHUNK_LAST:
                // Nothing more is read after the last chunk, so the block can go now, and not only
                // with the connection.
                pBlock->release();
                p->m_pChunkRecvBlock = nullptr;
                // An empty chunked page is a page.
                if (pRequest->pPageBody == nullptr) {
                    // ReadBodyOk takes a missing body for an error, so an empty page needs a block
                    // of its own. Its single byte receives the terminator, and the body ends up
                    // with a length of 1.
                    pRequest->pPageBody = new (std::nothrow) ACE_Message_Block(1);
                    if (pRequest->pPageBody == nullptr || pRequest->pPageBody->base() == nullptr)
                        return p->CheckConnAsynStop(SG_FAIL);
                }
                return Transition(SG_HTTP_STATE_READBODYOK, SG_HTTP_STATE_CHUNK, p);
            case CPageBodySink::TOO_LARGE:
                return FailRequestOnly(p, kTooLarge);
            case kitholm::CHttpChunkParser::CHUNK_BAD:
                KH_LOG(LOG_LEVEL_ERR, "%s ChunkSize is invalid in <CSGHttpStateChunk::ParseChunkInBuffer>",
                       p->GetIDInfo());
                return FailRequestOnly(p, "(http protocol)Invalid chunk size.");
            default:
                KH_LOG(LOG_LEVEL_ERR, "%s Parser Chunk in Buffer failed in <CSGHttpStateChunk::HandleChunkData>",
                       p->GetIDInfo());
                return p->CheckConnAsynStop(SG_FAIL);
        }
    }
}

// ---- SOCKS ----------------------------------------------------------------

int WriteSocksRequest(Conn* p) {
    // Sends what is still unsent in the block. It serves a new request as well as the rest of one
    // that was written only in part, since a completed write moves the read position past the
    // bytes sent.
    ACE_Message_Block* pSend = p->m_socks.SendBlock();
    if (p->StartWrite(*pSend, pSend->length()) != 0) return p->CheckConnAsynStop(CONN_SENDREQ_FAIL);
    return 0;
}

// Reads only as many bytes as the handshake says the reply still lacks. A count of 0, or one
// larger than the free space, is treated as a failed read and is not passed to the socket.
int ReadSocksReply(Conn* p, size_t nBytes) {
    ACE_Message_Block* pRecv = p->m_socks.RecvBlock();
    if (nBytes == 0 || nBytes > pRecv->space() || p->StartRead(*pRecv, nBytes) != 0)
        return p->CheckConnAsynStop(CONN_READ_FAIL);
    return 0;
}

int SocksTransition(Conn* p, int nFromIndex, bool bSocks4) {
    const int nIndex = bSocks4 ? SG_HTTP_STATE_SOCKS4 : SG_HTTP_STATE_SOCKS5;
    if (nFromIndex != SG_HTTP_STATE_CONNECTING) {
        KH_LOG(LOG_LEVEL_ERR, bSocks4 ? "Unexpect state %s transfer to Socks4Auth"
                                      : "Unexpect state %s transfer to Socks5Auth",
               GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    if (!p->m_socks.Create()) return SG_FAIL;
    // Not null for the SOCKS5 branch, which uses it unchecked: Connecting comes here only for
    // proxy types 8 and 9, and it read that type from this same profile.
    const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
    kitholm::CSocksHandshake::EVerdict eVerdict;
    if (bSocks4) {
        // The request for SOCKS4 names the target by the address the TCP connection supplies; the
        // host text from the URL is used only when there is none.
        const char* szTarget =
            p->m_pHttpConn != nullptr ? p->m_pHttpConn->Socks4TargetAddress() : nullptr;
        eVerdict = p->m_socks.BeginSocks4(szTarget != nullptr ? szTarget : p->m_szHost, p->m_usPort);
    } else {
        // The length is bounded at 65 characters, so a name or password field filled to the end
        // without a terminator is not read on beyond that.
        std::string strUser(pProxy->sProxyUserName, strnlen(pProxy->sProxyUserName, 65));
        std::string strPassword(pProxy->sProxyPassword, strnlen(pProxy->sProxyPassword, 65));
        eVerdict = p->m_socks.BeginSocks5(p->m_szHost, p->m_usPort, pProxy->nAuthType == 1,
                                          strUser, strPassword);
    }
    // Up to here neither a read nor a write has been started, so the failures return their code
    // directly and need not wait for any operation to end.
    if (eVerdict != kitholm::CSocksHandshake::SEND_REQUEST) {
        KH_LOG(LOG_LEVEL_MSG, "%s SOCKS request for %s cannot be made", p->GetIDInfo(), p->m_szHost);
        return CONN_CONNECT_FAIL;
    }
    p->PrintStateChange("Connecting", ShortName(nIndex));
    Enter(p, nIndex, bSocks4 ? "STATE_SOCKS4AUTH" : "STATE_SOCKS5AUTH");
    return WriteSocksRequest(p);
}

// Alternates between writing and reading: once a request is fully sent, BeginReply() gives the
// size of the first read, and the verdict on each piece of the reply decides what comes next.
// SOCKS5 can go round more than once, for its greeting, the login and the connect request.
int SocksService(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent, bool bSocks4) {
    const int nIndex = bSocks4 ? SG_HTTP_STATE_SOCKS4 : SG_HTTP_STATE_SOCKS5;
    switch (uiEventCode) {
        case ET_TCP_MESSAGE_SEND: {
            // A completion with no write pending does not belong to an operation this state waits
            // for and is ignored; the receive case does the same.
            if (!p->IsWritePending()) return 0;
            p->ClearWritePending();
            if (!SocketSuccess(pEvent)) return p->CheckConnAsynStop(CONN_SENDRSP_FAIL);
            p->m_uiCounters[SG_COUNTER_SENT] += static_cast<uint32_t>(Transferred(pEvent));
            if (p->m_socks.SendBlock()->length() > 0) return WriteSocksRequest(p);
            return ReadSocksReply(p, p->m_socks.BeginReply());
        }
        case ET_TCP_MESSAGE_RECV: {
            if (!p->IsReadPending()) return 0;
            p->ClearReadPending();
            p->m_nRecvCountdown = p->m_stConnInfo.nTimeOut;
            if (!SocketSuccess(pEvent)) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            if (Transferred(pEvent) == 0) return p->CheckConnAsynStop(CONN_CLOSED);
            switch (p->m_socks.OnReplyBytes(static_cast<size_t>(Transferred(pEvent)))) {
                case kitholm::CSocksHandshake::READ_MORE:
                    return ReadSocksReply(p, p->m_socks.ReplyBytesLeft());
                case kitholm::CSocksHandshake::SEND_REQUEST:
                    return WriteSocksRequest(p);
                case kitholm::CSocksHandshake::SUCCEEDED:
                    KH_LOG(LOG_LEVEL_MSG, "%s SOCKS proxy connected the target, enter next state.",
                           p->GetIDInfo());
                    // ReadHead accepts either handshake state as its source, so the index of the
                    // one in use is passed. Only now is the HTTP request sent, through the tunnel
                    // the proxy has opened.
                    return Transition(SG_HTTP_STATE_READHEAD, nIndex, p);
                default:
                    KH_LOG(LOG_LEVEL_MSG, "%s %s", p->GetIDInfo(),
                           kitholm::SocksRefusalText(p->m_socks.Step()));
                    return p->CheckConnAsynStop(CONN_CONNECT_FAIL);
            }
        }
        case ET_SCHEDULE_TIMEUP:
            if (!p->IsReadPending()) return 0;
            if (p->m_nRecvCountdown <= 0) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            --p->m_nRecvCountdown;
            return 0;
        case ET_STOP_TASK_REQ:
            return p->CheckConnAsynStop(CONN_STOPPED);
        default:
            KH_LOG(LOG_LEVEL_ERR, bSocks4 ? "Unexpect Event %d come in http socks4 status."
                                          : "Unexpect Event %d come in http socks5 status.",
                   uiEventCode);
            return p->CheckConnAsynStop(SG_FAIL);
    }
}

}  // namespace

// Transition() and Enter() use the result without a test, so only indexes that were filled in at
// start-up may be passed.
CSGHttpState* GetHttpState(int nIndex) {
    return g_httpStates.GetState(nIndex);
}

const char* GetHttpStateName(int nIndex) {
    return g_httpStates.GetName(nIndex);
}

// ---- Init -------------------------------------------------------------------

int CSGHttpStateInit::service(Conn* p, uint32_t uiEventCode, stStdEvent_t*) {
    if (MissingOwner(p, "CSGHttpStateInit::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_START_TASK_REQ:
            return Transition(SG_HTTP_STATE_CONNECTING, SG_HTTP_STATE_INIT, p);
        case ET_STOP_TASK_REQ:
            // Nothing has been started in this state, so the stop can be answered at once.
            return CONN_STOPPED;
        case ET_SCHEDULE_TIMEUP:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http init status.", uiEventCode);
            return SG_FAIL;
    }
}

// Init is only a starting point: a move into it is refused from any state, so a connection cannot
// be wound back for another fetch.
int CSGHttpStateInit::transition(int, Conn*) {
    return SG_FAIL;
}

// ---- Connecting -------------------------------------------------------------

int CSGHttpStateConnecting::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateConnecting::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to connecting",
               GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    stChechHealthParam_t* pRequest = p->GetRequest();
    // A head left in the request from an earlier attempt must be cleared before a new fetch;
    // otherwise it could be mistaken for the new answer.
    if (pRequest != nullptr && pRequest->pPageHeader != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s  CSGHttpStateInit::TransitionFromInit before for pPageHeader is not NULL!",
               p->GetIDInfo());
        return SG_FAIL;
    }
    const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
    int nRet;
    // Through a proxy the TCP connection goes to the proxy's server and port, while m_szHost and
    // m_usPort keep naming the target, which the SOCKS request needs later. Type 0 in a profile
    // means a direct connection, just as a missing profile does.
    if (pProxy != nullptr && pProxy->nProxyType != 0) {
        char szServer[131];
        std::snprintf(szServer, sizeof(szServer), "%s", pProxy->sProxyServer);
        nRet = p->StartConnect(szServer, static_cast<uint16_t>(pProxy->nProxyPort));
    } else {
        nRet = p->StartConnect(p->m_szHost, p->m_usPort);
    }
    // The state changes only after the connect was started, so after a failure the connection is
    // still in Init.
    if (nRet != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connect failed in CSGHttpStateConnecting::TransitionFromInit!");
        return CONN_CONNECT_FAIL;
    }
    p->PrintStateChange("Init", "Connecting");
    Enter(p, SG_HTTP_STATE_CONNECTING, "STATE_CONNECTING");
    return 0;
}

int CSGHttpStateConnecting::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateConnecting::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_TCP_CONNECT: {
            const int nTake = p->m_pHttpConn->TakeConnectResult(pEvent);
            if (nTake < 0) return 0;  // not this connection's connect
            if (nTake != 0) {
                KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) connect %s:%d failed with error %d.",
                       p->GetConnID(), p->GetConnSeq(), p->m_szHost, p->m_usPort,
                       SocketErrorNo(pEvent));
                return CONN_CONNECT_FAIL;
            }
            // Both streams must be open before the next state is entered, because its transition
            // starts a write at once and a read follows.
            if (p->m_pHttpConn->OpenWriteStream() != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Http Connection Connect Server failed for open write stream fail! "
                       "Connection(%d,%d)",
                       p->GetConnID(), p->GetConnSeq());
                return CONN_STREAM_FAIL;
            }
            if (p->m_pHttpConn->OpenReadStream() != 0) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Http Connection Connect Server failed for open read stream fail! "
                       "Connection(%d,%d)",
                       p->GetConnID(), p->GetConnSeq());
                return CONN_STREAM_FAIL;
            }
            KH_LOG(LOG_LEVEL_MSG, "Http Connection(%d,%d) Connect server success!", p->GetConnID(),
                   p->GetConnSeq());
            const int32_t nType = p->m_stConnInfo.pstProxyInfo != nullptr
                                      ? p->m_stConnInfo.pstProxyInfo->nProxyType
                                      : 0;
            // Types 0 and 1 go straight to the HTTP request, while 8 and 9 need a SOCKS4 or SOCKS5
            // handshake first. Another type fails only at this point, after the TCP connection to
            // its server is already up.
            if (nType == 0 || nType == 1)
                return Transition(SG_HTTP_STATE_READHEAD, SG_HTTP_STATE_CONNECTING, p);
            if (nType == 8) return Transition(SG_HTTP_STATE_SOCKS4, SG_HTTP_STATE_CONNECTING, p);
            if (nType == 9) return Transition(SG_HTTP_STATE_SOCKS5, SG_HTTP_STATE_CONNECTING, p);
            KH_LOG(LOG_LEVEL_ERR, "HTTP download unsupport proxy type: %d", nType);
            return SG_FAIL;
        }
        case ET_STOP_TASK_REQ:
            return CONN_STOPPED;
        case ET_SCHEDULE_TIMEUP:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http connecting status.", uiEventCode);
            return SG_FAIL;
    }
}

// ---- SOCKS handshakes -----------------------------------------------------

int CSGHttpStateSocks4Auth::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateSocks4Auth::transition")) return SG_FAIL;
    return SocksTransition(p, nFromIndex, true);
}

int CSGHttpStateSocks4Auth::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateSocks4Auth::service")) return SG_FAIL;
    return SocksService(p, uiEventCode, pEvent, true);
}

int CSGHttpStateSocks5Auth::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateSocks5Auth::transition")) return SG_FAIL;
    return SocksTransition(p, nFromIndex, false);
}

int CSGHttpStateSocks5Auth::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateSocks5Auth::service")) return SG_FAIL;
    return SocksService(p, uiEventCode, pEvent, false);
}

// ---- ReadHead -------------------------------------------------------------

int CSGHttpStateReadHead::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateReadHead::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_CONNECTING && nFromIndex != SG_HTTP_STATE_SOCKS4 &&
        nFromIndex != SG_HTTP_STATE_SOCKS5) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to ReadHead", GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    p->PrintStateChange(ShortName(nFromIndex), "ReadHead");
    // The handshake's buffers are done with.
    p->m_socks.Release();
    stChechHealthParam_t* pRequest = p->GetRequest();
    if (pRequest != nullptr && pRequest->pPageHeader != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s TransitionFromConnecting failed for pPageHeader is not NULL before send http "
               "message!",
               p->GetIDInfo());
        return p->CheckConnAsynStop(SG_FAIL);
    }
    // This only starts the write, and the read below is started without waiting for it. The
    // answer's bytes and the completion of the request can therefore arrive in either order, which
    // is why the later states also accept a send completion.
    const int nSend = p->SendHttpGetMessage();
    if (nSend != 0) return p->CheckConnAsynStop(nSend);
    p->StartPageClock();
    Enter(p, SG_HTTP_STATE_READHEAD, "STATE_READHEAD");
    // The answer is read as soon as it comes, not from the next tick on.
    return ReadMoreHead(p);
}

int CSGHttpStateReadHead::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateReadHead::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_TCP_MESSAGE_SEND: {
            if (pEvent == nullptr) {
                KH_LOG(LOG_LEVEL_ERR,
                       "Defence Code Check, v_pEvent->pEventBody is null in "
                       "CSGHttpStateReadHead::service");
                return p->CheckConnAsynStop(SG_FAIL);
            }
            if (!p->IsWritePending()) return 0;
            p->ClearWritePending();
            if (!SocketSuccess(pEvent)) {
                KH_LOG(LOG_LEVEL_MSG, "%s send get message to %s:%d failed(CONN_SENDRSP_FAIL) with error %d",
                       p->GetIDInfo(), p->m_szHost, p->m_usPort, SocketErrorNo(pEvent));
                return p->CheckConnAsynStop(CONN_SENDRSP_FAIL);
            }
            p->m_uiCounters[SG_COUNTER_SENT] += static_cast<uint32_t>(Transferred(pEvent));
            ACE_Message_Block* pSend = p->m_pMessageSendHead;
            // The completed write has moved the read position, so a length of 0 means the whole
            // request is out. Otherwise the same block is written again from where the last write
            // stopped.
            if (pSend->length() == 0) {
                KH_LOG(LOG_LEVEL_MSG, "%s send get message to %s:%d successful", p->GetIDInfo(),
                       p->m_szHost, p->m_usPort);
                return 0;
            }
            KH_LOG(LOG_LEVEL_MSG, "%s Write stream not finish for Http Get request. plan %d, tranfer %d",
                   p->GetIDInfo(), static_cast<int>(pEvent->uiParam), Transferred(pEvent));
            if (p->StartWrite(*pSend, pSend->length()) != 0) {
                KH_LOG(LOG_LEVEL_MSG, "%s send get message to %s:%d failed(CONN_SENDREQ_FAIL) with error %d",
                       p->GetIDInfo(), p->m_szHost, p->m_usPort, SocketErrorNo(pEvent));
                return p->CheckConnAsynStop(CONN_SENDREQ_FAIL);
            }
            return 0;
        }
        case ET_TCP_MESSAGE_RECV: {
            if (!p->IsReadPending()) return 0;
            p->ClearReadPending();
            // Each completed receive refills the countdown, so it limits the silence between two
            // pieces and not the time of the whole page; PageOverdue() watches the latter.
            p->m_nRecvCountdown = p->m_stConnInfo.nTimeOut;
            if (!SocketSuccess(pEvent)) {
                KH_LOG(LOG_LEVEL_MSG, "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
                       p->GetIDInfo(), p->m_szHost, p->m_usPort, SocketErrorNo(pEvent));
                return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            }
            const int32_t nBytes = Transferred(pEvent);
            if (nBytes <= 0) {
                KH_LOG(LOG_LEVEL_MSG, "%s recv message with BytesTransfered = 0, connection will restart.",
                       p->GetIDInfo());
                return p->CheckConnAsynStop(CONN_CLOSED);
            }
            p->m_uiCounters[SG_COUNTER_HEAD] += static_cast<uint32_t>(nBytes);
            p->SpendReadBudget(static_cast<uint32_t>(nBytes));
            CountPageBytes(p, nBytes);
            ACE_Message_Block* pHead = p->m_pMessageRecvHead;
            // The whole buffer is searched after each receive, because the blank line that ends
            // the head may be split between two of them. The read position must stay at the start
            // of the head. With 500 bytes received and a head of 420, m_uiHeadLen is 420 and
            // m_uiHeaderLeftLen is 80.
            const size_t nHeadLen = kitholm::FindHttpHeadEnd(pHead->rd_ptr(), pHead->length());
            if (nHeadLen == 0) return ReadMoreHead(p);
            p->m_uiHeadLen = static_cast<uint32_t>(nHeadLen);
            p->m_uiHeaderLeftLen = static_cast<uint32_t>(pHead->length() - nHeadLen);
            // Asked before the dump is built, so the text copy of the head is made only when it
            // will be logged.
            if (CLogger::Instance()->NeedLog(LOG_LEVEL_STA))
                KH_LOG(LOG_LEVEL_STA, "%s dump header:\n%s", p->GetIDInfo(),
                       kitholm::HttpHeadForLog(pHead->rd_ptr(), nHeadLen).c_str());
            return HandleHttpHeaderParse(p);
        }
        case ET_SCHEDULE_TIMEUP:
            // The deadline comes before the countdown, since a page that trickles in keeps
            // refilling the countdown. With a countdown of 30 and a read pending, thirty ticks
            // bring it to 0 and the thirty-first ends the connection. The call at the end resumes
            // reading that the limit had paused.
            if (p->PageOverdue()) return FailOverduePage(p);
            if (p->m_nRecvCountdown <= 0) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            if (p->IsReadPending()) --p->m_nRecvCountdown;
            return ReadMoreHead(p);
        case ET_STOP_TASK_REQ:
            return p->CheckConnAsynStop(CONN_STOPPED);
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read head status.", uiEventCode);
            return p->CheckConnAsynStop(SG_FAIL);
    }
}

// ---- ReadHeadOk -------------------------------------------------------------

int CSGHttpStateReadHeadOk::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateReadHeadOk::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_READHEAD) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to ReadHeadOk",
               GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    p->PrintStateChange("ReadHead", "ReadHeadOk");
    Enter(p, SG_HTTP_STATE_READHEADOK, "STATE_READHEADOK");
    // The caller gets control back here with no read pending, so it can look at the head before
    // any more of the body is fetched.
    return CONN_READHEAD_OK;
}

int CSGHttpStateReadHeadOk::service(Conn* p, uint32_t uiEventCode, stStdEvent_t*) {
    if (MissingOwner(p, "CSGHttpStateReadHeadOk::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_START_TASK_REQ:
            // Chunked coding goes first, even if the head also gave a length; ReadBody would take
            // the chunk lines for page bytes.
            if (p->m_httpHeader.IsChunked())
                return Transition(SG_HTTP_STATE_CHUNK, SG_HTTP_STATE_READHEADOK, p);
            return Transition(SG_HTTP_STATE_READBODY, SG_HTTP_STATE_READHEADOK, p);
        case ET_STOP_TASK_REQ:
            return CONN_STOPPED;
        case ET_SCHEDULE_TIMEUP:
            return 0;
        case ET_TCP_MESSAGE_SEND:
            // The request's completion, handled after the answer.
            p->ClearWritePending();
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read head ok status.", uiEventCode);
            return SG_FAIL;
    }
}

// ---- ReadBody -------------------------------------------------------------

int CSGHttpStateReadBody::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateReadBody::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_READHEADOK) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to ReadBody", GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    Enter(p, SG_HTTP_STATE_READBODY, "STATE_READBODY");
    // Grown as the bytes come, whatever length the server announces.
    size_t nFirst = Conn::BODY_STEP;
    // With a known length the first block is that length, but at most 65536 bytes: 500 gives 500,
    // and 1000000 gives 65536. An empty page still gets 1 byte, which later holds the terminator.
    if (!p->m_bCloseDelimited) nFirst = std::min<size_t>(std::max<size_t>(p->uiContentLen, 1), 65536);
    // A body without a length gets room for the leftover of the head buffer and one byte more, so
    // that there is still space for a first read after the copy.
    nFirst = std::max<size_t>(nFirst, p->m_bCloseDelimited ? p->m_uiHeaderLeftLen + 1 : 1);
    p->m_pMessageRecvBody = new (std::nothrow) ACE_Message_Block(nFirst);
    if (p->m_pMessageRecvBody == nullptr || p->m_pMessageRecvBody->base() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, p->m_pMessageRecvBody is null in "
               "<CSGHttpStateReadBody::TransitionFromReadHeadOk>",
               p->GetIDInfo());
        return p->CheckConnAsynStop(SG_FAIL);
    }
    p->PrintStateChange("ReadHeadOk", "ReadBody");
    // An empty page needs no read: waiting for bytes or a close that a
    // kept-alive connection never sends would only end in the time-out.
    if (p->m_bZeroLength) return EndBody(p);
    return NotifyStreamRecv(p);
}

int CSGHttpStateReadBody::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateReadBody::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_TCP_MESSAGE_RECV: {
            if (!p->IsReadPending()) return 0;
            p->ClearReadPending();
            p->m_nRecvCountdown = p->m_stConnInfo.nTimeOut;
            if (!SocketSuccess(pEvent)) {
                KH_LOG(LOG_LEVEL_MSG, "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
                       p->GetIDInfo(), p->m_szHost, p->m_usPort, SocketErrorNo(pEvent));
                return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            }
            const int32_t nBytes = Transferred(pEvent);
            if (nBytes <= 0) {
                // Without a length or chunks, the server's close ends the page.
                if (p->m_bCloseDelimited) {
                    KH_LOG(LOG_LEVEL_MSG, "%s finish read body data at the close! BodySize:%u",
                           p->GetIDInfo(), static_cast<uint32_t>(p->m_pMessageRecvBody->length()));
                    return EndBody(p);
                }
                KH_LOG(LOG_LEVEL_MSG, "%s recv message with BytesTransfered = 0, connection will restart.",
                       p->GetIDInfo());
                // With an announced length, a close before the last byte leaves the page
                // incomplete: it ends as a closed connection, and the partial body is not handed
                // to the request.
                return p->CheckConnAsynStop(CONN_CLOSED);
            }
            p->m_uiCounters[SG_COUNTER_BODY] += static_cast<uint32_t>(nBytes);
            p->SpendReadBudget(static_cast<uint32_t>(nBytes));
            CountPageBytes(p, nBytes);
            int nResult = 0;
            // The completed read has already moved the write position, so the new bytes begin
            // nBytes before it. BodyProgress runs before the next read is started, because it may
            // cut or enlarge the block.
            const int nState = BodyProgress(p, p->m_pMessageRecvBody->wr_ptr() - nBytes, &nResult);
            if (nState == 1) return EndBody(p);
            if (nState < 0) return nResult;
            return NotifyStreamRecv(p);
        }
        case ET_SCHEDULE_TIMEUP:
            if (p->PageOverdue()) return FailOverduePage(p);
            if (p->m_nRecvCountdown <= 0) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            if (p->IsReadPending()) --p->m_nRecvCountdown;
            return NotifyStreamRecv(p);
        case ET_STOP_TASK_REQ:
            return p->CheckConnAsynStop(CONN_STOPPED);
        case ET_TCP_MESSAGE_SEND:
            // The request's completion may come after the answer began.
            if (p->IsWritePending()) p->ClearWritePending();
            return SocketSuccess(pEvent) ? 0 : p->CheckConnAsynStop(CONN_SENDRSP_FAIL);
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read body status.", uiEventCode);
            return p->CheckConnAsynStop(SG_FAIL);
    }
}

// ---- Chunk ------------------------------------------------------------------

int CSGHttpStateChunk::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateChunk::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_READHEADOK) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to CHUNK", GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    if (p->m_pChunkRecvBlock != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence code check, m_pChunkRecvBlock is not null in "
               "<CSGHttpStateChunk::TransitionFromReadHeadOk>",
               p->GetIDInfo());
        return SG_FAIL;
    }
    // The block must be larger than the head buffer, since the leftover copied below is not
    // checked for fit: CHUNK_BUFFER_SIZE is 5120 against a HEAD_BUFFER_SIZE of 3072.
    p->m_pChunkRecvBlock = new (std::nothrow) ACE_Message_Block(Conn::CHUNK_BUFFER_SIZE);
    if (p->m_pChunkRecvBlock == nullptr || p->m_pChunkRecvBlock->base() == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s new memory for m_pChunkRecvBlock failed!", p->GetIDInfo());
        return SG_FAIL;
    }
    p->m_chunkExpectMoreData = 0;
    p->m_chunkParser.Reset();
    if (p->m_uiHeaderLeftLen > 0) {
        KH_LOG(LOG_LEVEL_MSG, "%s Header left data len: %u", p->GetIDInfo(), p->m_uiHeaderLeftLen);
        p->m_pChunkRecvBlock->copy(p->m_pMessageRecvHead->rd_ptr() + p->m_uiHeadLen,
                                   p->m_uiHeaderLeftLen);
        p->m_uiHeaderLeftLen = 0;
    }
    Enter(p, SG_HTTP_STATE_CHUNK, "STATE_CHUNK");
    // Parsing comes before reading, because a short page may have arrived whole with its head:
    // "5", "hello" and the closing "0" chunk, 15 bytes with their line ends, finish without a
    // read. With nothing left over, the parser asks for more and the first read starts.
    return HandleChunkData(p);
}

int CSGHttpStateChunk::service(Conn* p, uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (MissingOwner(p, "CSGHttpStateChunk::service")) return SG_FAIL;
    switch (uiEventCode) {
        case ET_TCP_MESSAGE_RECV: {
            if (!p->IsReadPending()) return 0;
            p->ClearReadPending();
            p->m_nRecvCountdown = p->m_stConnInfo.nTimeOut;
            if (!SocketSuccess(pEvent)) {
                KH_LOG(LOG_LEVEL_MSG, "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
                       p->GetIDInfo(), p->m_szHost, p->m_usPort, SocketErrorNo(pEvent));
                return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
            }
            const int32_t nBytes = Transferred(pEvent);
            if (nBytes <= 0) {
                KH_LOG(LOG_LEVEL_MSG,
                       "%s recv message with BytesTransfered = 0, connection will "
                       "restart.<CSGHttpStateChunk::service>",
                       p->GetIDInfo());
                return p->CheckConnAsynStop(CONN_CLOSED);
            }
            p->m_uiCounters[SG_COUNTER_BODY] += static_cast<uint32_t>(nBytes);
            CountPageBytes(p, nBytes);
            // The sink counts page bytes only, so this test also limits the framing, such as long
            // chunk extensions. The head is taken off because it was counted too: with a head of
            // 400 bytes, a total of 16777616 passes and 16777617 fails.
            if (p->m_ullPageBytes - p->m_uiHeadLen > Conn::MAX_PAGE_BYTES)
                return FailRequestOnly(p, kTooLarge);
            return HandleChunkData(p);
        }
        case ET_TCP_MESSAGE_SEND:
            if (p->IsWritePending()) {
                p->ClearWritePending();
                return SocketSuccess(pEvent) ? 0 : p->CheckConnAsynStop(CONN_SENDRSP_FAIL);
            }
            KH_LOG(LOG_LEVEL_ERR, "%s Invalid Send operation occured on CHUNK state.", p->GetIDInfo());
            return p->CheckConnAsynStop(SG_FAIL);
        case ET_SCHEDULE_TIMEUP:
            if (p->PageOverdue()) return FailOverduePage(p);
            if (p->m_nRecvCountdown > 0) {
                if (p->IsReadPending()) --p->m_nRecvCountdown;
                return 0;
            }
            if (p->IsReadPending()) {
                KH_LOG(LOG_LEVEL_STA, "%s recv timeout and waiting for asyn operation stop",
                       p->GetIDInfo());
                // The reason must be stored before the move: Deleting returns it as the result of
                // the connection once the cancelled operations have completed. The stop request
                // below works in the same way.
                p->m_nStopReason = CONN_RECVRSP_FAIL;
                return Transition(SG_HTTP_STATE_DELETING, SG_HTTP_STATE_CHUNK, p);
            }
            KH_LOG(LOG_LEVEL_MSG, "%s recv timeout without any asyn operation", p->GetIDInfo());
            return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
        case ET_STOP_TASK_REQ:
            if (p->IsReadPending() || p->IsWritePending()) {
                p->m_nStopReason = CONN_STOPPED;
                return Transition(SG_HTTP_STATE_DELETING, SG_HTTP_STATE_CHUNK, p);
            }
            return CONN_STOPPED;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http chunk status.", uiEventCode);
            return p->CheckConnAsynStop(SG_FAIL);
    }
}

// ---- ReadBodyOk -------------------------------------------------------------

int CSGHttpStateReadBodyOk::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateReadBodyOk::transition")) return SG_FAIL;
    stChechHealthParam_t* pRequest = p->GetRequest();
    ACE_Message_Block* pBody = nullptr;
    // From ReadBody the block passes from the connection to the request, and the connection's
    // pointer is cleared so that the block has one owner. From Chunk the sink has already put the
    // bytes into the request.
    if (nFromIndex == SG_HTTP_STATE_READBODY) {
        pBody = p->m_pMessageRecvBody;
        p->m_pMessageRecvBody = nullptr;
        if (pRequest == nullptr) {
            pBody->release();
            return SG_FAIL;
        }
        // A body from before is released first, as the pointer to it is about to be replaced.
        if (pRequest->pPageBody != nullptr) pRequest->pPageBody->release();
        pRequest->pPageBody = pBody;
    } else if (nFromIndex == SG_HTTP_STATE_CHUNK) {
        if (pRequest == nullptr || pRequest->pPageBody == nullptr) return SG_FAIL;
        pBody = pRequest->pPageBody;
    } else {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to ReadBodyOk",
               GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    // A block sized exactly to the page has no room for the terminator and grows by one byte here,
    // which the two lines below rely on.
    if (pBody->space() == 0 && pBody->size(pBody->size() + 1) != 0) return p->CheckConnAsynStop(SG_FAIL);
    *pBody->wr_ptr() = '\0';
    // Unlike in the stored head, the terminator counts in the body's length: a page of 500 bytes
    // has a length of 501, and readers must subtract one to get the page's size.
    pBody->wr_ptr(1);
    pBody->rd_ptr(pBody->base());
    KH_LOG(LOG_LEVEL_MSG, "%s, the GetPageInfoBodySize is %d.", p->GetIDInfo(),
           static_cast<int>(pBody->length()));
    p->PrintStateChange(ShortName(nFromIndex), "ReadBodyOk");
    Enter(p, SG_HTTP_STATE_READBODYOK, "STATE_READBODYOK");
    return CONN_READBODY_OK;
}

int CSGHttpStateReadBodyOk::service(Conn* p, uint32_t uiEventCode, stStdEvent_t*) {
    if (MissingOwner(p, "CSGHttpStateReadBodyOk::service")) return SG_FAIL;
    if (uiEventCode == ET_STOP_TASK_REQ) return CONN_STOPPED;
    if (uiEventCode == ET_SCHEDULE_TIMEUP) return 0;
    if (uiEventCode == ET_TCP_MESSAGE_SEND) {
        // The completion of the GET can come as late as this, when a server answers before the
        // whole request has been reported as sent. Clearing the flag matters, because a pending
        // write holds back the end of the connection.
        p->ClearWritePending();
        return 0;
    }
    KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read body ok status.", uiEventCode);
    return SG_FAIL;
}

// ---- Deleting -------------------------------------------------------------

int CSGHttpStateDeleting::transition(int nFromIndex, Conn* p) {
    if (MissingOwner(p, "CSGHttpStateDeleting::transition")) return SG_FAIL;
    if (nFromIndex != SG_HTTP_STATE_READHEAD && nFromIndex != SG_HTTP_STATE_READBODY &&
        nFromIndex != SG_HTTP_STATE_CHUNK) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to Deleting", GetHttpStateName(nFromIndex));
        return SG_FAIL;
    }
    // Cancelling does not end an operation at once. Its completion still arrives as an event, and
    // until then the operation may use its buffer, so the connection stays in this state and keeps
    // its blocks.
    if (p->IsReadPending() || p->IsWritePending()) p->CancelOperations();
    p->PrintStateChange(ShortName(nFromIndex), "Deleting");
    Enter(p, SG_HTTP_STATE_DELETING, "STATE_DELETING");
    return 0;
}

int CSGHttpStateDeleting::service(Conn* p, uint32_t uiEventCode, stStdEvent_t*) {
    if (MissingOwner(p, "CSGHttpStateDeleting::service")) return SG_FAIL;
    switch (uiEventCode) {
        // Success or failure of the completion makes no difference here, and neither do any bytes
        // it brought; it only shows that the operation no longer uses its buffer.
        case ET_TCP_MESSAGE_SEND:
            p->ClearWritePending();
            break;
        case ET_TCP_MESSAGE_RECV:
            p->ClearReadPending();
            break;
        case ET_STOP_TASK_REQ:
            break;
        case ET_SCHEDULE_TIMEUP:
        case ET_TCP_CONNECT:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http deleting status.", uiEventCode);
            return SG_FAIL;
    }
    // A read and a write can both be outstanding, so the first completion may not be the last. The
    // stored reason is returned only when neither is pending, and a repeated stop request passes
    // through the same test.
    if (p->IsReadPending() || p->IsWritePending()) return 0;
    return p->m_nStopReason;
}

}  // namespace siftery
