/*
 * Moves a group of HTTP connections that fetch one file through five states, from first request to
 * last piece. An event enters service() of the current state; in GetInfo and GetData the return
 * code of a connection then reaches ProcessConnectionAnswer, which sends a finished response head
 * to ProcessReadHeadEvent and other codes to ProcessDefaultConnectEventReturn. GetInfo takes the
 * size, or the fact that the body is chunked, from an accepted head and keeps it in the group.
 * GetData holds later heads against those values, so they must be set before it judges one. What
 * the states need to remember is stored in the group, not in the states.
 */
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

// STATE_COUNT sets the size of the table, so a new state needs both a constant before STATE_COUNT
// and a Set call in Table().
typedef kitholm::CStateTable<CDGHttpGroupState, CDGHttpGroupStateTable::STATE_COUNT>
    GroupStateTable;

// Builds the table on the first call and answers the same one afterwards. C++ runs the initializer
// of a local static once, even when several threads arrive together, and the table is const from
// then on.
const GroupStateTable& Table() {
    static const GroupStateTable table = [] {
        GroupStateTable t;
        // The literal indexes must agree with the STATE_ constants, because transitions and
        // look-ups pass those constants. A swapped pair would send events to the wrong state while
        // the log shows the name stored beside it.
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

// Calling Table() from a namespace-scope initializer fills the table during static initialization
// instead of at the first event. The comma operator drops the returned reference and leaves true
// as the value.
const bool g_bTableFilled = (Table(), true);


// Files of 4 GiB and more do not fit the engine's 32-bit sizes.
const uint64_t FILE_SIZE_LIMIT = 0xFFFFFFFFull;

// Reads an unsigned decimal at p after skipping blanks and tabs, and leaves p on the first
// character that is not a digit. What follows the number is not checked, so "100-199" gives 100
// with p on the dash. ull is meaningful only when the answer is true.
bool ParseDecimal(const char*& p, uint64_t& ull) {
    while (*p == ' ' || *p == '\t') ++p;
    // An empty text or one such as "*" ends here with ull untouched, which lets callers tell a
    // missing number from a real 0.
    if (*p < '0' || *p > '9') return false;
    ull = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tests before multiplying, so the product plus a digit of up to 9 cannot wrap. The bound
        // is 1844674407370955160: times 10 plus 9 still fits 64 bits, while a larger value is
        // refused even if its next digit would just have fitted.
        if (ull > (UINT64_MAX - 9) / 10) return false;
        ull = ull * 10 + static_cast<uint64_t>(*p - '0');
    }
    return true;
}

}  // namespace

// Collects the status, the first byte position and the full file size from a head, for both
// GetInfo and GetData. A total in CONTENT-RANGE wins over CONTENT-LENGTH, which in a partial
// answer counts only the part sent. With "bytes 100-199/1000" and a length of 100, the start is
// 100 and the size 1000.
stHttpHeadFacts_t ReadHttpHeadFacts(CHttpResponseHeader& header) {
    stHttpHeadFacts_t st;
    st.nStatus = header.GetResponseCode();
    std::string strValue;
    if (header.GetField("CONTENT-RANGE", strValue)) {
        // "bytes START-END/TOTAL"
        const char* p = strValue.c_str();
        while (*p == ' ') ++p;
        // The unit is optional here: "bytes 100-199/1000" and "100-199/1000" give the same start,
        // since ParseDecimal skips the blank after the unit.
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
                // Returning here keeps CONTENT-LENGTH from overwriting the total just found.
                return st;
            }
        }
    }
    // Reached when CONTENT-RANGE gave no total. A plain 200 with a content length of 5000
    // therefore reports a size of 5000 and no range start.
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
    // pEvent must not be null: the group is tested above, the event is read directly. With no
    // connection working yet, a stop only answers GRP_STOP_REQUEST and a timer event has nothing
    // to do.
    switch (pEvent->uiCode) {
        case START_TASK:
            return StartFlow(pGroup,
                             "Defence Code Check, unexpect flow for p->m_eFlowStatus %d in "
                             "CDGHttpGroupStateInit::service");
        case STOP_TASK:
            return GRP_STOP_REQUEST;
        case ET_TIMER:
            return 0;
        default:
            return RefuseEvent("Unexpect Event %d come in http group init status.", pEvent->uiCode);
    }
}

// Init cannot be entered from another state: each attempt answers -1.
int CDGHttpGroupStateInit::transition(int, CDGHttpLogicConnGroup*) {
    return -1;
}

// ---- shared by GetInfo and GetData

CDGHttpGroupStateWorking::CDGHttpGroupStateWorking()
    : CDGGroupStateWorking(
          "%s Defence Code Check, v_pEvent->pEventBody is null in http group service",
          "%s Defence Code Check, v_pEvent->pEventBody is null in http group tick") {}

// Splits the answers of a connection for both working states. The cast to the HTTP type relies on
// the group holding HTTP connections only, as nothing is checked at run time.
int CDGHttpGroupStateWorking::ProcessConnectionAnswer(CDGHttpLogicConnGroup* pGroup,
                                                      CDGLogicConnection* pConn, int nRet,
                                                      uint32_t uiCode) {
    if (nRet == CONN_INFO_DONE)
        return ProcessReadHeadEvent(pGroup, static_cast<CDGHttpLogicConnection*>(pConn));
    return ProcessDefaultConnectEventReturn(pGroup, pConn, nRet, uiCode);
}

// ---- GetInfo

int CDGHttpGroupStateGetInfo::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    if (nFromIndex != CDGHttpGroupStateTable::STATE_INIT) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetInfo",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    // GetInfo begins with an empty group: the count must be 0 and both list ends null. Going on
    // with leftovers would let an older connection answer beside the one whose head is to describe
    // the file.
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
    // A failed start is passed on before Arrive is called, so the arrival in GetInfo is noted only
    // once a connection has been created and started.
    if (nRet != 0) return nRet;
    Arrive(pGroup, CDGHttpGroupStateTable::STATE_INIT, CDGHttpGroupStateTable::STATE_GETINFO);
    return 0;
}

int CDGHttpGroupStateGetInfo::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    return ServeWorking(pGroup, pEvent, "Unexpect Event %d come in http info status.");
}

int CDGHttpGroupStateGetInfo::ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup,
                                                               CDGLogicConnection* pConn, int nRet,
                                                               uint32_t) {
    int nResult = 0;
    // CommonAnswer gets the first look at the code. When it answers true, the result is already in
    // nResult and the switch must not handle the same connection a second time.
    if (CommonAnswer(pGroup, pConn, nRet, &nResult)) return nResult;
    switch (nRet) {
        case CONN_FILE_TOO_LARGE:
            KH_LOG(LOG_LEVEL_ERR,
                   "%s body without a size reached 4 GiB or the disk's free-space margin, which "
                   "the engine cannot download",
                   pConn->GetIDText());
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        case CONN_NO_PIECE: {
            int n = pGroup->HandleNewPieceFail(pConn);
            // When no piece is left for this connection and the group reports the whole file
            // finished, the group goes straight to GetDataOk without passing GetInfoOk or GetData.
            // Other answers go back unchanged.
            if (n == GETNEWPIECE_FINISH)
                return Enter(CDGHttpGroupStateTable::STATE_GETDATAOK,
                             CDGHttpGroupStateTable::STATE_GETINFO, pGroup);
            return n;
        }
        case CONN_STOPPED:
            // A stop reason of -2 ends the connection through HandleConnectionDone; other reasons
            // are handed on to HandleConnectionStop.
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
    // The order of the tests matters. Fatal and retry codes go first, then a redirect, which has
    // to come before the status test below because a 302 is neither 200 nor 206 and would end as a
    // bad answer instead of being reported with its new address.
    if (header.IsFatalCode()) return pGroup->HandleConnectionStop(pConn, GRP_STOP_BADANSWER);
    if (header.IsRetryCode()) return pGroup->HandleConnectionRetry(pConn, true);
    stConnGroupInfo_t& info = pGroup->m_stConnGroupInfo;
    char szLocation[1025] = {};
    if (header.GetLocation(szLocation, sizeof(szLocation))) {
        std::memcpy(info.sRedirectURL, szLocation, sizeof(info.sRedirectURL));
        // A redirect to the address the task started from would lead round in a circle, so it
        // stops with GRP_STOP_CONFLICT. Without a task there is nothing to compare, and the stop
        // is reported as an ordinary redirect.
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
        // GetData reads this flag later and refuses a chunked head if it is not set.
        pGroup->m_bChunked = 1;
        std::string strName;
        if (header.GetFileName(strName)) {
            info.bFileNameKnown = 1;
            std::snprintf(info.sFileName, sizeof(info.sFileName), "%s", strName.c_str());
        } else {
            info.bFileNameKnown = 0;
        }
        // A chunked body is a single stream with no total stored here, so it cannot be divided
        // into ranges among several connections.
        info.uiMaxConnections = 1;
        return Enter(CDGHttpGroupStateTable::STATE_GETINFOOK, CDGHttpGroupStateTable::STATE_GETINFO,
                     pGroup);
    }
    if (facts.bHasLength) {
        // The largest size accepted is 4294967295 bytes; 4294967296 is refused. This must stay
        // ahead of the cast to 32 bits below, which would turn that size into 0.
        if (facts.ullLength > FILE_SIZE_LIMIT) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s file size %llu is 4 GiB or more, which the engine cannot download",
                   pConn->GetIDText(), static_cast<unsigned long long>(facts.ullLength));
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        }
        // A resumed download asks from its first missing piece.
        const uint64_t ullAsked = static_cast<uint64_t>(pConn->GetRequestOffset());
        // A partial answer has to begin where the request did. If byte 5000 was asked for, "bytes
        // 5000-9999/10000" passes, while a start of 0 or no readable start is refused, as its
        // bytes would be stored at the wrong offset.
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
    // Neither chunked nor with a readable length: there is no size to plan pieces by, so the
    // connection stops.
    return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
}

// ---- GetInfoOk

int CDGHttpGroupStateGetInfoOk::transition(int nFromIndex, CDGHttpLogicConnGroup* pGroup) {
    return ArriveFrom(pGroup, nFromIndex, CDGHttpGroupStateTable::STATE_GETINFO,
                      CDGHttpGroupStateTable::STATE_GETINFOOK,
                      "Unexpect state %s transfer to GetInfoOk", GRP_STOP_FILEINFO);
}

// The group waits here between learning about the file and fetching it. A start moves it on to
// GetData, and a stop goes to the connections through StopAllConnections.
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
    return EnterGetData(
        nFromIndex, pGroup,
        {"Get Http Infor create connection failed in  "
         "CDGHttpGroupStateGetData::TransitionFromInit!",
         "Get Http Infor create connection failed in  "
         "CDGHttpGroupStateGetData::TransitionFromGetInfoOk!",
         "Defence Code Check, there is %d connections when group in GetInfoOk status!",
         "Unexpect state %s transfer to GetData"});
}

// Sets a connection whose head has already been read to work on its body. The code that Start()
// answers goes through the same switch as later events, so an immediate end such as CONN_NO_PIECE
// is handled like one that comes later.
int CDGHttpGroupStateGetData::RestartInfoConnection(CDGHttpLogicConnGroup* pGroup,
                                                    CDGLogicConnection* pConn) {
    CDGHttpLogicConnection* pHttp = static_cast<CDGHttpLogicConnection*>(pConn);
    // The whole file came for a request from a later offset: its body does
    // not fit the piece, so the piece is asked for again.
    if (pHttp->m_Header.GetResponseCode() == 200 && pHttp->GetRequestOffset() != 0)
        return pGroup->HandleConnectionRetry(pConn, false);
    return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
}

int CDGHttpGroupStateGetData::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    return ServeWorking(pGroup, pEvent, "Unexpect Event %d come in http getdata status.");
}

int CDGHttpGroupStateGetData::ProcessDefaultConnectEventReturn(CDGHttpLogicConnGroup* pGroup,
                                                               CDGLogicConnection* pConn, int nRet,
                                                               uint32_t) {
    int nResult = 0;
    // As in GetInfo, the shared answers come first. The switch differs in that a missing piece and
    // a stop go to shared helpers, and CONN_DISCONTINUE_PIECE, which has no case of its own in
    // GetInfo, makes the connection retry.
    if (CommonAnswer(pGroup, pConn, nRet, &nResult)) return nResult;
    switch (nRet) {
        case CONN_FILE_TOO_LARGE:
            KH_LOG(LOG_LEVEL_ERR,
                   "%s body without a size reached 4 GiB or the disk's free-space margin, which "
                   "the engine cannot download",
                   pConn->GetIDText());
            return pGroup->HandleConnectionStop(pConn, GRP_STOP_NOSIZE);
        case CONN_NO_PIECE:
            return HandleNoPiece(pGroup, pConn);
        case CONN_DISCONTINUE_PIECE:
            return pGroup->HandleConnectionRetry(pConn, false);
        case CONN_STOPPED:
            return HandleStopped(pGroup, pConn);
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
        // With several connections, only the one that got the retry code is stopped and the others
        // carry on. The last one left has to retry, or nobody would be fetching.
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
    // Three answers pass: a 200 for a request from byte 0, a 206 whose start equals the offset
    // asked for, and a chunked 206 without a start for a request from byte 0. A 200 for a request
    // from byte 5000 fails, since its body begins at byte 0.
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
        // The size must equal the one GetInfo stored, or pieces of two different files could be
        // mixed. With 1000 stored, "bytes 500-999/1000" passes and a total of 1200 stops with
        // GRP_STOP_CONFLICT. The stored value is widened to 64 bits for the comparison, so a size
        // of 4 GiB or more cannot match by losing its upper bits.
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
    // Keeps the state the group came from, which service() hands to ServeWaiting as the place a
    // new start returns to.
    pGroup->m_nGetDataOkFrom = nFromIndex;
    if (nFromIndex != CDGHttpGroupStateTable::STATE_GETINFO &&
        nFromIndex != CDGHttpGroupStateTable::STATE_GETDATA) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect state %s transfer to GetDataOk",
               CDGHttpGroupStateTable::GetStateName(nFromIndex));
        return -1;
    }
    Arrive(pGroup, nFromIndex, CDGHttpGroupStateTable::STATE_GETDATAOK);
    // Success answers GETNEWPIECE_FINISH here, not 0 as in GetInfo, so a caller that tests for 0
    // would take this arrival for a failure.
    return GETNEWPIECE_FINISH;
}

// The null test sits in the argument list because the arguments are evaluated before ServeWaiting
// runs, and reading the member of a null group would already fail there.
int CDGHttpGroupStateGetDataOk::service(CDGHttpLogicConnGroup* pGroup, stHttpGroupEvent_t* pEvent) {
    // A start goes back to where the group came from.
    return ServeWaiting(pGroup, pEvent, pGroup != nullptr ? pGroup->m_nGetDataOkFrom : -1,
                        CDGHttpGroupStateTable::STATE_GETDATAOK,
                        "Unexpect Event %d come in http GetDataOk status.");
}
