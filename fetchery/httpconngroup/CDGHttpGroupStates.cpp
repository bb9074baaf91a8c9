#include "httpconngroup/CDGHttpGroupStates.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "CDGConnectionManager.h"
#include "IDGConnTask.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "http/CHttpResponseHeader.h"
#include "connection/CStateTable.h"
#include "httpconnection/CDGHttpLogicConnection.h"

namespace {

typedef kitholm::CStateTable<CDGHttpGroupState, CDGHttpGroupStateTable::STATE_COUNT>
    GroupStateTable;

const GroupStateTable& Table() {
    static const GroupStateTable table = [] {
        GroupStateTable t;
        t.Set(0, "CDGHttpGroupStateInit", kitholm::StateInstance<CDGHttpGroupStateInit>());
        t.Set(1, "CDGHttpGroupStateGetInfo", kitholm::StateInstance<CDGHttpGroupStateGetInfo>());
        t.Set(2, "CDGHttpGroupStateGetInfoOk",
              kitholm::StateInstance<CDGHttpGroupStateGetInfoOk>());
        t.Set(3, "CDGHttpGroupStateGetData", kitholm::StateInstance<CDGHttpGroupStateGetData>());
        t.Set(4, "CDGHttpGroupStateGetDataOk",
              kitholm::StateInstance<CDGHttpGroupStateGetDataOk>());
        return t;
    }();
    return table;
}

const bool g_bTableFilled = (Table(), true);

const char* const g_szShortName[] = {"Init", "GetInfo", "GetInfoOk", "GetData", "GetDataOk"};

// Files of 4 GiB and more do not fit the engine's 32-bit sizes.
const uint64_t FILE_SIZE_LIMIT = 0xFFFFFFFFull;

bool ParseDecimal(const char*& p, uint64_t& ull) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    ull = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (ull > (UINT64_MAX - 9) / 10) return false;
        ull = ull * 10 + static_cast<uint64_t>(*p - '0');
    }
    return true;
}

int Enter(int nTarget, int nFrom, CDGHttpLogicConnGroup* pGroup) {
    return CDGHttpGroupStateTable::GetState(nTarget)->transition(nFrom, pGroup);
}

void LogChange(CDGHttpLogicConnGroup* pGroup, int nFrom, int nTo) {
    pGroup->LogStateChange(g_szShortName[nFrom], g_szShortName[nTo]);
}

int RefuseEvent(const char* szText, uint32_t uiCode) {
    KH_LOG(LOG_LEVEL_ERR, szText, uiCode);
    return -1;
}

}  // namespace

stHttpHeadFacts_t ReadHttpHeadFacts(CHttpResponseHeader& header) {
    stHttpHeadFacts_t st;
    st.nStatus = header.GetResponseCode();
    std::string strValue;
    if (header.GetField("CONTENT-RANGE", strValue)) {
        // "bytes START-END/TOTAL"
        const char* p = strValue.c_str();
        while (*p == ' ') ++p;
        if (std::strncmp(p, "bytes", 5) == 0) p += 5;
        uint64_t ullStart = 0;
        if (ParseDecimal(p, ullStart)) {
            st.bHasRangeStart = true;
            st.ullRangeStart = ullStart;
        }
        const char* pSlash = std::strchr(strValue.c_str(), '/');
        uint64_t ullTotal = 0;
        if (pSlash != nullptr) {
            const char* q = pSlash + 1;
            if (ParseDecimal(q, ullTotal)) {
                st.bHasLength = true;
                st.ullLength = ullTotal;
                return st;
            }
        }
    }
    if (header.GetField("CONTENT-LENGTH", strValue)) {
        const char* p = strValue.c_str();
        uint64_t ull = 0;
        if (ParseDecimal(p, ull)) {
            st.bHasLength = true;
            st.ullLength = ull;
        }
    }
    return st;
}

CDGHttpGroupState* CDGHttpGroupStateTable::GetState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* CDGHttpGroupStateTable::GetStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// ---- Init

int CDGHttpGroupStateInit::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pGroup is null in CDGHttpGroupStateInit::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case START_TASK:
            if (pGroup->m_eFlowStatus == 0)
                return Enter(CDGHttpGroupStateTable::STATE_GETINFO, 0, pGroup);
            if (pGroup->m_eFlowStatus == 1)
                return Enter(CDGHttpGroupStateTable::STATE_GETDATA, 0, pGroup);
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, unexpect flow for p->m_eFlowStatus %d in "
                   "CDGHttpGroupStateInit::service",
                   pGroup->m_eFlowStatus);
            return -1;
        case STOP_TASK:
            return GRP_STOP_REQUEST;
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in http group init status.", pEvent->uiCode);
    }
}

int CDGHttpGroupStateInit::transition(int, CDGHttpLogicConnGroup*) {
    return -1;
}

// ---- shared by GetInfo and GetData

int CDGHttpGroupStateWorking::HandleConnEvent(CDGHttpLogicConnGroup* pGroup,
                                              stHttpGroupEvent_t* pEvent) {
    stEventElement_t* pElement = static_cast<stEventElement_t*>(pEvent->pEventBody);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, v_pEvent->pEventBody is null in http group service",
               pGroup->GetIDText());
        return -1;
    }
    CDGLogicConnection* pConn =
        pGroup->FindConnection(static_cast<int32_t>(pElement->uiID), pElement->uiSeq);
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d, %d) has been destroyed!",
               static_cast<int>(pElement->uiID), static_cast<int>(pElement->uiSeq));
        return 0;
    }
    int nRet = 0;
    switch (pEvent->uiCode) {
        case ET_CONNECT:
            nRet = pConn->ProcessConnectEvent(pElement);
            break;
        case ET_MESSAGESEND:
            nRet = pConn->ProcessSendEvent(pElement);
            break;
        default:
            nRet = pConn->ProcessRecvEvent(pElement);
            break;
    }
    if (nRet == CONN_INFO_DONE)
        return ProcessReadHeadEvent(pGroup, static_cast<CDGHttpLogicConnection*>(pConn));
    return ProcessDefaultConnectEventReturn(pGroup, pConn, nRet, pEvent->uiCode);
}

int CDGHttpGroupStateWorking::HandleTick(CDGHttpLogicConnGroup* pGroup,
                                         stHttpGroupEvent_t* pEvent) {
    if (pEvent->pEventBody == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, v_pEvent->pEventBody is null in http group tick",
               pGroup->GetIDText());
        return -1;
    }
    // Identities first: handling one connection may remove others.
    enum { MAX_WALK = 1000 };
    int32_t nIDs[MAX_WALK];
    uint32_t uiSeqs[MAX_WALK];
    int nCount = 0;
    for (CDGLogicConnection* p = pGroup->m_pConnListHead; p != nullptr && nCount < MAX_WALK;
         p = p->m_pNext) {
        nIDs[nCount] = p->GetConnID();
        uiSeqs[nCount] = p->GetConnSeq();
        ++nCount;
    }
    for (int i = 0; i < nCount; ++i) {
        CDGLogicConnection* pConn = pGroup->FindConnection(nIDs[i], uiSeqs[i]);
        if (pConn == nullptr) continue;
        // Renewed before the pass, so that a connection that spent its budget
        // reads again in this tick rather than a whole tick later.
        static_cast<CDGHttpLogicConnection*>(pConn)->RenewReadBudget();
        int nRet = pConn->ProcessTimerEvent(static_cast<stEventElement_t*>(pEvent->pEventBody));
        nRet = ProcessDefaultConnectEventReturn(pGroup, pConn, nRet, ET_TIMER);
        if (nRet != 0) return nRet;
        pConn = pGroup->FindConnection(nIDs[i], uiSeqs[i]);
        if (pConn != nullptr) {
            pGroup->m_uiSendBytes += pConn->m_uiSendBytes;
            pGroup->m_uiReservedBytes += pConn->m_uiReservedBytes;
            pGroup->m_uiRecvProtocolBytes += pConn->m_uiRecvProtocolBytes;
            pGroup->m_uiRecvDataBytes += pConn->m_uiRecvDataBytes;
            pConn->ResetCounters();
        }
    }
    return 0;
}

int CDGHttpGroupStateWorking::CreateAndStart(CDGHttpLogicConnGroup* pGroup,
                                             const char* szFailText) {
    CDGLogicConnection* pConn = pGroup->m_pConnectionManager != nullptr
                                    ? pGroup->m_pConnectionManager->CreateConnection(pGroup)
                                    : nullptr;
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s", szFailText);
        return pGroup->HandleConnectionStop(nullptr, -1);
    }
    return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
}

// ---- GetInfo

int CDGHttpGroupStateGetInfo::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    if (nFromIndex != CDGHttpGroupStateTable::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfo",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    if (pGroup->m_nConnCounts != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_nConnCounts %d is invalid in  "
               "CDGHttpGroupStateGetInfo::TransitionFromInit.",
               pGroup->m_nConnCounts);
        return -1;
    }
    if (pGroup->m_pConnListHead != nullptr || pGroup->m_pConnListTail != nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, m_pConnListHead or m_pConnListTail is invalid in  "
               "CDGHttpGroupStateGetInfo::TransitionFromInit.");
        return -1;
    }
    int nRet = CreateAndStart(pGroup,
                              "Get Http Infor create connection failed in  "
                              "CDGHttpGroupStateGetInfo::TransitionFromInit!");
    if (nRet != 0) return nRet;
    LogChange(pGroup, 0, 1);
    pGroup->SetState(CDGHttpGroupStateTable::STATE_GETINFO);
    return 0;
}

int CDGHttpGroupStateGetInfo::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_CONNECT:
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            return HandleConnEvent(pGroup, pEvent);
        case ET_TIMER:
            return HandleTick(pGroup, pEvent);
        default:
            return RefuseEvent("Unexpect Event %d come in http info status.", pEvent->uiCode);
    }
}

int CDGHttpGroupStateGetInfo::ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup,
                                                               CDGLogicConnection* pConn, int nRet,
                                                               uint32_t) {
    switch (nRet) {
        case 0:
            return 0;
        case CONN_CONNECT_FAIL:
        case CONN_SENDREQ_FAIL:
        case CONN_SENDRSP_FAIL:
        case CONN_RECVREQ_FAIL:
        case CONN_RECVRSP_FAIL:
        case CONN_PEER_CLOSED:
            return pGroup->HandleConnectionRetry(pConn, true);
        case CONN_OPENSTREAM_FAIL:
        case -1:
            return pGroup->HandleConnectionStop(pConn, -1);
        case CONN_FILE_TOO_LARGE:
            KH_LOG(LOG_LEVEL_ERR, "%s body is 4 GiB or more, which the engine cannot download",
                   pConn->GetIDText());
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        case CONN_NO_PIECE: {
            int n = pGroup->HandleNewPieceFail(pConn);
            if (n == GETNEWPIECE_FINISH)
                return Enter(CDGHttpGroupStateTable::STATE_GETDATAOK,
                             CDGHttpGroupStateTable::STATE_GETINFO, pGroup);
            return n;
        }
        case CONN_STOPPED:
            if (pGroup->m_nStopReason == -2) return pGroup->HandleConnectionDone(pConn);
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGHttpGroupStateGetInfo::ProcessDefaultConnectEventReturn!",
                   nRet);
            return pGroup->HandleConnectionStop(pConn, -1);
    }
}

int CDGHttpGroupStateGetInfo::ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup,
                                                   CDGHttpLogicConnection* pConn) {
    CHttpResponseHeader& header = pConn->m_Header;
    if (header.IsFatalCode()) return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    if (header.IsRetryCode()) return pGroup->HandleConnectionRetry(pConn, true);
    stConnGroupInfo_t& info = pGroup->m_stConnGroupInfo;
    char szLocation[1025] = {};
    if (header.GetLocation(szLocation, sizeof(szLocation))) {
        std::memcpy(info.sRedirectURL, szLocation, sizeof(info.sRedirectURL));
        IDGConnTask* pTask = pConn->GetBelongTask();
        if (pTask != nullptr && std::strcmp(szLocation, pTask->GetOriginalURL()) == 0)
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_CONFLICT);
        return pGroup->HandleConnectionStop(pConn, GRP_STOP_REDIRECT);
    }
    stHttpHeadFacts_t facts = ReadHttpHeadFacts(header);
    // Only a 200 or 206 carries the file; anything else (a proxy's 407, a 429
    // page) must never be stored as the song.
    if (facts.nStatus != 200 && facts.nStatus != 206) {
        KH_LOG(LOG_LEVEL_ERR, "%s response status %d carries no file data", pConn->GetIDText(),
               facts.nStatus);
        return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    }
    // A chunked body is decoded whatever length the head also names: read as
    // it stands, its framing would be written into the song.
    if (header.IsChunked()) {
        pGroup->m_bChunked = 1;
        std::string strName;
        if (header.GetFileName(strName)) {
            info.bFileNameKnown = 1;
            std::snprintf(info.sFileName, sizeof(info.sFileName), "%s", strName.c_str());
        } else {
            info.bFileNameKnown = 0;
        }
        info.uiMaxConnections = 1;
        return Enter(CDGHttpGroupStateTable::STATE_GETINFOOK, CDGHttpGroupStateTable::STATE_GETINFO,
                     pGroup);
    }
    if (facts.bHasLength) {
        if (facts.ullLength > FILE_SIZE_LIMIT) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s file size %llu is 4 GiB or more, which the engine cannot download",
                   pConn->GetIDText(), static_cast<unsigned long long>(facts.ullLength));
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        }
        // A resumed download asks from its first missing piece.
        const uint64_t ullAsked = static_cast<uint64_t>(pConn->GetRequestOffset());
        if (facts.nStatus == 206 && (!facts.bHasRangeStart || facts.ullRangeStart != ullAsked)) {
            KH_LOG(LOG_LEVEL_ERR, "%s range answer does not start at byte %llu", pConn->GetIDText(),
                   static_cast<unsigned long long>(ullAsked));
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
        }
        info.uiFileSizeB = static_cast<uint32_t>(facts.ullLength);
        info.uiFileSizeGB = 0;
        info.bFileNameKnown = 0;
        if (facts.nStatus == 200) {
            // The server ignores ranges: only one connection may fetch, from byte 0.
            KH_LOG(LOG_LEVEL_STA, "%s server ignores ranges, the group keeps one connection",
                   pConn->GetIDText());
            info.uiMaxConnections = 1;
        }
        return Enter(CDGHttpGroupStateTable::STATE_GETINFOOK, CDGHttpGroupStateTable::STATE_GETINFO,
                     pGroup);
    }
    return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
}

// ---- GetInfoOk

int CDGHttpGroupStateGetInfoOk::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    if (nFromIndex != CDGHttpGroupStateTable::STATE_GETINFO) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfoOk",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    LogChange(pGroup, 1, 2);
    pGroup->SetState(CDGHttpGroupStateTable::STATE_GETINFOOK);
    return GRP_STOP_FILEINFO;
}

int CDGHttpGroupStateGetInfoOk::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(CDGHttpGroupStateTable::STATE_GETDATA,
                         CDGHttpGroupStateTable::STATE_GETINFOOK, pGroup);
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        default:
            return RefuseEvent("Unexpect Event %d come in http getinfoOk status.", pEvent->uiCode);
    }
}

// ---- GetData

int CDGHttpGroupStateGetData::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    const uint32_t uiMax = pGroup->m_stConnGroupInfo.uiMaxConnections;
    if (nFromIndex == CDGHttpGroupStateTable::STATE_INIT) {
        for (int n = static_cast<int>(uiMax) - pGroup->m_nConnCounts; n > 0; --n) {
            int nRet = CreateAndStart(pGroup,
                                      "Get Http Infor create connection failed in  "
                                      "CDGHttpGroupStateGetData::TransitionFromInit!");
            if (nRet != 0) return nRet;
        }
    } else if (nFromIndex == CDGHttpGroupStateTable::STATE_GETINFOOK) {
        if (pGroup->m_nConnCounts != 1) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, there is %d connections when group in GetInfoOk status!",
                   pGroup->m_nConnCounts);
            return pGroup->StopAllConnections(-1);
        }
        CDGLogicConnection* pInfo = pGroup->m_pConnListHead;
        const int32_t nInfoID = pInfo->GetConnID();
        const uint32_t uiInfoSeq = pInfo->GetConnSeq();
        for (int n = static_cast<int>(uiMax) - 1; n > 0; --n) {
            int nRet = CreateAndStart(pGroup,
                                      "Get Http Infor create connection failed in  "
                                      "CDGHttpGroupStateGetData::TransitionFromGetInfoOk!");
            if (nRet != 0) return nRet;
        }
        pInfo = pGroup->FindConnection(nInfoID, uiInfoSeq);
        if (pInfo != nullptr) {
            CDGHttpLogicConnection* pHttp = static_cast<CDGHttpLogicConnection*>(pInfo);
            int nRet = 0;
            if (pHttp->m_Header.GetResponseCode() == 200 && pHttp->GetRequestOffset() != 0) {
                // The whole file came for a request from a later offset: its
                // body does not fit the piece, so the piece is asked for again.
                nRet = pGroup->HandleConnectionRetry(pInfo, false);
            } else {
                nRet = ProcessDefaultConnectEventReturn(pGroup, pInfo, pInfo->Start(), START_TASK);
            }
            if (nRet != 0) return nRet;
        }
    } else if (nFromIndex == CDGHttpGroupStateTable::STATE_GETDATAOK) {
        enum { MAX_WALK = 1000 };
        int32_t nIDs[MAX_WALK];
        uint32_t uiSeqs[MAX_WALK];
        int nCount = 0;
        for (CDGLogicConnection* p = pGroup->m_pConnListHead; p != nullptr && nCount < MAX_WALK;
             p = p->m_pNext) {
            nIDs[nCount] = p->GetConnID();
            uiSeqs[nCount] = p->GetConnSeq();
            ++nCount;
        }
        for (int i = 0; i < nCount; ++i) {
            CDGLogicConnection* p = pGroup->FindConnection(nIDs[i], uiSeqs[i]);
            if (p == nullptr) continue;
            int nRet = ProcessDefaultConnectEventReturn(pGroup, p, p->Start(), START_TASK);
            if (nRet != 0) return nRet;
        }
    } else {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetData",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    // A connection's answer may already have moved the group on (all idle).
    if (pGroup->GetCurrentIndex() == nFromIndex ||
        nFromIndex == CDGHttpGroupStateTable::STATE_INIT) {
        LogChange(pGroup, nFromIndex, 3);
        pGroup->SetState(CDGHttpGroupStateTable::STATE_GETDATA);
    }
    return 0;
}

int CDGHttpGroupStateGetData::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_CONNECT:
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            return HandleConnEvent(pGroup, pEvent);
        case ET_TIMER:
            return HandleTick(pGroup, pEvent);
        default:
            return RefuseEvent("Unexpect Event %d come in http getdata status.", pEvent->uiCode);
    }
}

int CDGHttpGroupStateGetData::ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup,
                                                               CDGLogicConnection* pConn, int nRet,
                                                               uint32_t) {
    switch (nRet) {
        case 0:
            return 0;
        case CONN_CONNECT_FAIL:
        case CONN_SENDREQ_FAIL:
        case CONN_SENDRSP_FAIL:
        case CONN_RECVREQ_FAIL:
        case CONN_RECVRSP_FAIL:
        case CONN_PEER_CLOSED:
            return pGroup->HandleConnectionRetry(pConn, true);
        case CONN_OPENSTREAM_FAIL:
        case -1:
            return pGroup->HandleConnectionStop(pConn, -1);
        case CONN_FILE_TOO_LARGE:
            KH_LOG(LOG_LEVEL_ERR, "%s body is 4 GiB or more, which the engine cannot download",
                   pConn->GetIDText());
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        case CONN_NO_PIECE: {
            int n = pGroup->HandleNewPieceFail(pConn);
            if (n == GETNEWPIECE_FINISH)
                return Enter(CDGHttpGroupStateTable::STATE_GETDATAOK,
                             CDGHttpGroupStateTable::STATE_GETDATA, pGroup);
            return n;
        }
        case CONN_DISCONTINUE_PIECE:
            return pGroup->HandleConnectionRetry(pConn, false);
        case CONN_STOPPED:
            if (pGroup->m_nStopReason == -2) {
                int n = pGroup->HandleConnectionDone(pConn);
                if (n == GETNEWPIECE_FINISH)
                    return Enter(CDGHttpGroupStateTable::STATE_GETDATAOK,
                                 CDGHttpGroupStateTable::STATE_GETDATA, pGroup);
                return n;
            }
            return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
        default:
            KH_LOG(LOG_LEVEL_ERR,
                   "Unexpected rtncode %d in "
                   "CDGHttpGroupStateGetData::ProcessDefaultConnectEventReturn!",
                   nRet);
            return pGroup->HandleConnectionStop(pConn, -1);
    }
}

int CDGHttpGroupStateGetData::ProcessReadHeadEvent(CDGHttpLogicConnGroup* pGroup,
                                                   CDGHttpLogicConnection* pConn) {
    CHttpResponseHeader& header = pConn->m_Header;
    if (header.IsFatalCode()) return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    if (header.IsRetryCode()) {
        if (pGroup->m_nConnCounts > 1)
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
        return pGroup->HandleConnectionRetry(pConn, true);
    }
    char szLocation[1025] = {};
    if (header.GetLocation(szLocation, sizeof(szLocation))) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Current Page is Redirect, But Group is not Redirect when "
               "GetInfo!<CDGHttpGroupStateGetData::ProcessReadHeadEvent>",
               pConn->GetIDText());
        return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    }
    stHttpHeadFacts_t facts = ReadHttpHeadFacts(header);
    const uint64_t ullAsked = static_cast<uint64_t>(pConn->GetRequestOffset());
    // Bytes from anywhere but the asked offset would land in the wrong place of the file.
    bool bPlaceOk =
        (facts.nStatus == 200 && ullAsked == 0) ||
        (facts.nStatus == 206 && facts.bHasRangeStart && facts.ullRangeStart == ullAsked) ||
        (facts.nStatus == 206 && !facts.bHasRangeStart && header.IsChunked() && ullAsked == 0);
    if (!bPlaceOk) {
        KH_LOG(LOG_LEVEL_ERR, "%s status %d does not answer the range from %llu",
               pConn->GetIDText(), facts.nStatus, static_cast<unsigned long long>(ullAsked));
        return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    }
    if (header.IsChunked()) {
        if (!pGroup->m_bChunked) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Current Page Header is Chunk, But Group is not Chunk when "
                   "GetInfo!<CDGHttpGroupStateGetData::ProcessReadHeadEvent>",
                   pConn->GetIDText());
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
        }
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
    }
    if (facts.bHasLength) {
        if (facts.ullLength != pGroup->m_stConnGroupInfo.uiFileSizeB) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s v_pGroup->m_stConnGroupInfo.uiFileSizeB %u <> uiFinalSize "
                   "%u!<CDGHttpGroupStateGetData::ProcessReadHeadEvent>",
                   pConn->GetIDText(), pGroup->m_stConnGroupInfo.uiFileSizeB,
                   static_cast<unsigned>(facts.ullLength));
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_CONFLICT);
        }
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
    }
    KH_LOG(LOG_LEVEL_ERR,
           "%s No file size for current page Header when group in "
           "GetData!<CDGHttpGroupStateGetData::ProcessReadHeadEvent>",
           pConn->GetIDText());
    return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
}

// ---- GetDataOk

int CDGHttpGroupStateGetDataOk::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    pGroup->m_nGetDataOkFrom = nFromIndex;
    if (nFromIndex != CDGHttpGroupStateTable::STATE_GETINFO &&
        nFromIndex != CDGHttpGroupStateTable::STATE_GETDATA) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetDataOk",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    LogChange(pGroup, nFromIndex, 4);
    pGroup->SetState(CDGHttpGroupStateTable::STATE_GETDATAOK);
    return GETNEWPIECE_FINISH;
}

int CDGHttpGroupStateGetDataOk::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    if (pGroup == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK: {
            int nFrom = pGroup->m_nGetDataOkFrom;
            if (nFrom < 0 || nFrom >= CDGHttpGroupStateTable::STATE_COUNT) return -1;
            return Enter(nFrom, CDGHttpGroupStateTable::STATE_GETDATAOK, pGroup);
        }
        case STOP_TASK:
            return pGroup->StopAllConnections(GRP_STOP_REQUEST);
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in http GetDataOk status.", pEvent->uiCode);
    }
}
