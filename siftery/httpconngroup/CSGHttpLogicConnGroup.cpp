/*
 * Manages the connections of a group and the page request each one carries. A request is detached
 * from its connection before the connection is released, and is then handed back, queued for a
 * redirect or moved to a replacement, so it has one owner at a time. HandleConnectionStop ends
 * either a single page or the whole group, depending on the code, and HandleConnectionRetry
 * replaces a failed connection. ResolveRedirectUrl stands apart and turns a Location into an
 * absolute URL.
 */
#include "httpconngroup/CSGHttpLogicConnGroup.h"

#include <new>
#include <vector>

#include "CSGConnectionManager.h"
#include "ChechHealthParam.h"
#include "httpconngroup/CSGHttpGroupStates.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "log/CLogger.h"

namespace siftery {

namespace {

// RFC 3986 5.2.4.
std::string RemoveDotSegments(std::string strIn) {
    // Each pass shortens strIn, which ends the loop. For "/a/b/../c" the output grows to "/a/b",
    // "/../c" then becomes "/c" and drops "/b", and the result is "/a/c".
    std::string strOut;
    while (!strIn.empty()) {
        if (strIn.rfind("../", 0) == 0) {
            strIn.erase(0, 3);
        } else if (strIn.rfind("./", 0) == 0) {
            strIn.erase(0, 2);
        } else if (strIn.rfind("/./", 0) == 0) {
            strIn.erase(0, 2);
        } else if (strIn == "/.") {
            strIn = "/";
        } else if (strIn.rfind("/../", 0) == 0 || strIn == "/..") {
            strIn = strIn.size() == 3 ? std::string("/") : strIn.substr(3);
            const size_t nSlash = strOut.rfind('/');
            // With nothing left to drop the output just stays empty, so surplus ".." segments
            // cannot climb above the root.
            strOut.erase(nSlash == std::string::npos ? 0 : nSlash);
        } else if (strIn == "." || strIn == "..") {
            strIn.clear();
        } else {
            // The search skips a leading slash, otherwise the segment would be empty and the loop
            // would not advance.
            const size_t nNext = strIn.find('/', strIn[0] == '/' ? 1 : 0);
            strOut += strIn.substr(0, nNext);
            strIn.erase(0, nNext == std::string::npos ? strIn.size() : nNext);
        }
    }
    return strOut;
}

// A colon counts only after a letter followed by letters, digits, '+', '-' or '.'. In "a/b:c" the
// slash comes first, so it is a relative path.
bool HasScheme(const std::string& str) {
    const size_t nColon = str.find(':');
    if (nColon == std::string::npos || nColon == 0) return false;
    for (size_t i = 0; i < nColon; ++i) {
        const char c = str[i];
        const bool bAlpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!bAlpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return false;
    }
    return true;
}

}  // namespace

std::string ResolveRedirectUrl(const std::string& strBase, const std::string& strRef) {
    if (HasScheme(strRef)) return strRef.size() <= SG_URL_MAX_LEN ? strRef : std::string();
    const size_t nSchemeEnd = strBase.find("://");
    if (nSchemeEnd == std::string::npos) return std::string();
    const size_t nAuthEnd = strBase.find_first_of("/?#", nSchemeEnd + 3);
    const std::string strScheme = strBase.substr(0, nSchemeEnd);
    const std::string strAuthority = strBase.substr(0, nAuthEnd);  // scheme://host[:port]
    std::string strRest = nAuthEnd == std::string::npos ? std::string() : strBase.substr(nAuthEnd);
    // std::min turns npos into the length, since erase throws for a start beyond the end.
    strRest.erase(std::min(strRest.find('#'), strRest.size()));
    const size_t nQuery = strRest.find('?');
    std::string strBasePath = strRest.substr(0, nQuery);
    const std::string strBaseQuery = nQuery == std::string::npos ? "" : strRest.substr(nQuery);
    if (strBasePath.empty()) strBasePath = "/";

    std::string strRefNoFrag = strRef.substr(0, strRef.find('#'));
    std::string strResult;
    if (strRefNoFrag.rfind("//", 0) == 0) {
        strResult = strScheme + ":" + strRefNoFrag;
    } else if (strRefNoFrag.empty()) {
        // An empty reference, or one with just a fragment, keeps the base's path and query.
        strResult = strAuthority + strBasePath + strBaseQuery;
    } else if (strRefNoFrag[0] == '?') {
        strResult = strAuthority + strBasePath + strRefNoFrag;
    } else {
        const size_t nRefQuery = strRefNoFrag.find('?');
        std::string strPath = strRefNoFrag.substr(0, nRefQuery);
        const std::string strQuery =
            nRefQuery == std::string::npos ? "" : strRefNoFrag.substr(nRefQuery);
        // A relative path replaces what follows the last slash of the base path: "../d" against
        // "/a/b/c" gives "/a/b/../d", then "/a/d".
        if (strPath.empty() || strPath[0] != '/')
            strPath = strBasePath.substr(0, strBasePath.rfind('/') + 1) + strPath;
        strResult = strAuthority + RemoveDotSegments(strPath) + strQuery;
    }
    return strResult.size() <= SG_URL_MAX_LEN ? strResult : std::string();
}

CSGHttpLogicConnGroup::CSGHttpLogicConnGroup() = default;

CSGHttpLogicConnGroup::~CSGHttpLogicConnGroup() = default;

int CSGHttpLogicConnGroup::init(const stConnGroupInfo_t& stInfo, ISGConnTask* pTask) {
    const int nRet = CSGLogicConnGroup::init(stInfo, pTask);
    m_pState = GetHttpGroupState(SG_GROUP_STATE_INIT);
    return nRet;
}

void CSGHttpLogicConnGroup::fini() {
    PrintStateChange("Destroyed", nullptr);
    // Connections left at shut-down or after a fatal failure: each request
    // still gets its answer.
    if (m_pConnManager != nullptr) {
        while (m_pHead != nullptr) ReleaseConnection(m_pHead);
    }
    m_pState = GetHttpGroupState(SG_GROUP_STATE_INIT);
    CSGLogicConnGroup::fini();
}

int CSGHttpLogicConnGroup::ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent) {
    if (m_pState == nullptr) return SG_FAIL;
    return m_pState->service(this, uiEventCode, pEvent);
}

CSGLogicConnection* CSGHttpLogicConnGroup::CreateLogicConnection() {
    CSGLogicConnection* pConn = new (std::nothrow) CSGHttpLogicConnection();
    if (pConn == nullptr)
        KH_LOG(LOG_LEVEL_ERR, "%s Http Logic Connection Group cann't create Http connection.",
               m_szIDInfo);
    return pConn;
}

// Returns 0 while there is room and -1 when full. With nMaxConns 4, a fourth connection is let in
// at a count of 3 and a fifth is refused.
int CSGHttpLogicConnGroup::IsConnectionFull() {
    if (m_nConnCount < m_stConnGroupInfo.nMaxConns) return 0;
    KH_LOG(LOG_LEVEL_MSG, "%s find group to max Connections(%d) when want to create new connection!",
           m_szIDInfo, m_stConnGroupInfo.nMaxConns);
    return -1;
}

void CSGHttpLogicConnGroup::AddToGroupLink(CSGLogicConnection* pConn) {
    CSGLogicConnGroup::AddConnection(pConn);
    if (m_stConnGroupInfo.eSubTaskType != SG_SUBTASK_DIRECT)
        KH_LOG(LOG_LEVEL_ERR, "%s find eSubtaskType is invalid in CSGHttpLogicConnGroup::AddToGroupLink!.",
               m_szIDInfo);
}

int CSGHttpLogicConnGroup::RemoveConnection(int32_t nConnID, uint32_t uiConnSeq) {
    return CSGLogicConnGroup::RemoveConnection(nConnID, uiConnSeq);
}

// Passes ownership away. When the task does not accept the request (a non-zero return) or there is
// no task, it is deleted here, so callers must not use it afterwards.
void CSGHttpLogicConnGroup::HandBack(stChechHealthParam_t* pRequest, int32_t nResultCode) {
    if (pRequest == nullptr) return;
    if (nResultCode != 0) pRequest->nResultCode = nResultCode;
    if (m_pBelongTask == nullptr || m_pBelongTask->ProcessGetPageResult(pRequest) != 0)
        delete pRequest;
}

void CSGHttpLogicConnGroup::ReleaseConnection(CSGLogicConnection* pConn) {
    auto* pHttp = static_cast<CSGHttpLogicConnection*>(pConn);
    stChechHealthParam_t* pRequest = pConn->m_stConnInfo.pRequest;
    pConn->m_stConnInfo.pRequest = nullptr;
    // A followed redirect is back in the task's queue; any other request
    // leaving with its connection is answered as failed.
    if (pRequest != nullptr && !pHttp->m_bRedirect) {
        pRequest->FreePage();
        // A code set earlier is kept; a request still at 0 would otherwise look as if nothing had
        // failed.
        HandBack(pRequest, pRequest->nResultCode == 0 ? SG_PAGE_CONNECT_FAILED : 0);
    }
    CSGLogicConnGroup::ReleaseConnection(pConn);
}

// GROUP_PAGE_DONE_CODE and GROUP_RETRIES_USED_CODE end one connection and leave the group running.
// Other codes end the group: the last connection to go returns the code, and earlier ones cause
// the rest to be stopped.
int CSGHttpLogicConnGroup::HandleConnectionStop(CSGLogicConnection* pConn, int nCode) {
    if (nCode == GROUP_PAGE_DONE_CODE || nCode == GROUP_RETRIES_USED_CODE) {
        stChechHealthParam_t* pRequest = pConn != nullptr ? pConn->m_stConnInfo.pRequest : nullptr;
        if (pRequest == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Defence Code Check ,v_pConn->m_stConnInfo.pRequest is null in "
                   "<CSGHttpLogicConnGroup::HandleConnectionStop>",
                   m_szIDInfo);
            return StopAllConnections(SG_FAIL);
        }
        // Read now, because the connection must not be used after its release.
        const bool bRedirect = static_cast<CSGHttpLogicConnection*>(pConn)->m_bRedirect;
        pConn->m_stConnInfo.pRequest = nullptr;
        CSGLogicConnGroup::ReleaseConnection(pConn);
        if (nCode == GROUP_RETRIES_USED_CODE) {
            pRequest->FreePage();
            HandBack(pRequest, SG_PAGE_CONNECT_FAILED);
        } else if (!bRedirect) {
            HandBack(pRequest, 0);
        }
        return GROUP_PAGE_DONE_CODE;
    }
    if (pConn != nullptr) ReleaseConnection(pConn);
    if (m_pHead == nullptr) {
        if (nCode == -2) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Defence Code Check, m_nStopReason is invalid in "
                   "CSGLogicConnGroup::HandleConnectionStop.",
                   m_szIDInfo);
            return SG_FAIL;
        }
        return nCode;
    }
    KH_LOG(LOG_LEVEL_STA, "%s There is still have %d Connections", m_szIDInfo, m_nConnCount);
    DetailReport();
    // The state uses this as the stop code of connections that later return CONN_STOPPED.
    m_nStopReason = nCode;
    if (nCode != SG_FAIL)
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, unexpect v_nGrpStopCode %d in "
               "<CSGHttpLogicConnGroup::HandleConnectionStop>",
               m_szIDInfo, nCode);
    return StopAllConnections(SG_FAIL);
}

// Replaces the connection by a new one for the same request. A replacement that fails to connect
// at once is itself replaced in the next round, and each counted round takes one from
// uiRetryTimes; at 0 the request is answered as failed.
int CSGHttpLogicConnGroup::HandleConnectionRetry(CSGLogicConnection* pConn, bool bCounted) {
    for (;;) {
        // A copy, since it is needed to build the replacement after the old connection is
        // released.
        stConnInfo_t stInfo = pConn->m_stConnInfo;
        if (bCounted && stInfo.uiRetryTimes > 0) {
            KH_LOG(LOG_LEVEL_STA, "%s restart CN%d for download failed, current retrytimes %u",
                   m_szIDInfo, stInfo.nConnID, stInfo.uiRetryTimes);
            --stInfo.uiRetryTimes;
        } else if (bCounted) {
            return HandleConnectionStop(pConn, GROUP_RETRIES_USED_CODE);
        } else {
            KH_LOG(LOG_LEVEL_STA, "%s restart CN%d without count for get info failed", m_szIDInfo,
                   stInfo.nConnID);
        }
        stChechHealthParam_t* pRequest = stInfo.pRequest;
        if (pRequest == nullptr) {
            KH_LOG(LOG_LEVEL_STA, "%s Defence Code Check, CN%d has empty request!", m_szIDInfo,
                   stInfo.nConnID);
            return HandleConnectionStop(pConn, SG_FAIL);
        }
        pRequest->nResultCode = 0;
        pRequest->szHostName[0] = '\0';
        pRequest->szFailInfo[0] = '\0';
        pRequest->FreePage();
        // The request moves to the new connection: the old one leaves without it.
        pConn->m_stConnInfo.pRequest = nullptr;
        // Released before the replacement is made, so that in a group at its maximum the two do
        // not compete for the last place.
        CSGLogicConnGroup::ReleaseConnection(pConn);
        int nResult = 0;
        CSGLogicConnection* pNew = m_pConnManager->CreateConnection(this, stInfo, &nResult);
        if (pNew == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "%s create connection failed in <CSGHttpLogicConnGroup::HandleConnectionRetry>",
                   m_szIDInfo);
            // No connection holds the request at this point, so stopping the others would not
            // answer it.
            HandBack(pRequest, SG_PAGE_CONNECT_FAILED);
            return StopAllConnections(SG_FAIL);
        }
        const int nStart = pNew->ProcessStartEvent();
        if (nStart == 0) return 0;
        if (nStart == CONN_RESULT_CONNECT_FAIL) {
            pConn = pNew;
            continue;
        }
        return HandleConnectionStop(pNew, SG_FAIL);
    }
}

}  // namespace siftery
