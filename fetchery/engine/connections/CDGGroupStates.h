#pragma once
// What the states of the HTTP and FTP connection groups share, over the
// protocol's group, its two-word event record, its connection class and its
// state table (a Kind: Group, Event, Conn, Table, State, and RetryConnection,
// the group's counted retry of a failed connection). Each protocol
// derives its named states from these and gives its own log texts; the
// states keep no data and run on the process thread only.

#include <cstdint>

#include "CDGConnectionManager.h"
#include "CDGLogicConnGroup.h"
#include "DGEvent.h"
#include "log/CLogger.h"

// The interface of every state of a group machine.
template <class TGroup, class TEvent>
class CDGGroupState {
public:
    virtual ~CDGGroupState() = default;
    virtual int service(TGroup* pGroup, TEvent* pEvent) = 0;
    virtual int transition(int nFromIndex, TGroup* pGroup) = 0;
};

// The steps every state of a kind's machine takes.
template <class K>
class CDGGroupStateCommon : public K::State {
public:
    typedef typename K::Group Group;
    typedef typename K::Table Table;

    static int Enter(int nTarget, int nFrom, Group* pGroup) {
        return Table::GetState(nTarget)->transition(nFrom, pGroup);
    }
    // Logs the change and makes nTo the group's state.
    static void Arrive(Group* pGroup, int nFrom, int nTo) {
        static const char* const szShortName[] = {"Init", "GetInfo", "GetInfoOk", "GetData",
                                                  "GetDataOk"};
        pGroup->LogStateChange(szShortName[nFrom], szShortName[nTo]);
        pGroup->SetState(nTo);
    }
    static int RefuseEvent(const char* szText, uint32_t uiCode) {
        KH_LOG(LOG_LEVEL_ERR, szText, uiCode);
        return -1;
    }
    // The way into a state entered from one other state only: anything else
    // is refused with szUnexpected (%s: the state's name); else nResult.
    static int ArriveFrom(Group* pGroup, int nFrom, int nExpected, int nTo,
                          const char* szUnexpected, int nResult) {
        if (nFrom != nExpected) {
            KH_LOG(LOG_LEVEL_ERR, szUnexpected, Table::GetStateName(nFrom));
            return -1;
        }
        Arrive(pGroup, nFrom, nTo);
        return nResult;
    }
    // The service of a state that waits with its file information or data:
    // a start enters nStartTarget, a stop stops every connection, a tick
    // passes, anything else is refused with szUnexpected.
    static int ServeWaiting(Group* pGroup, typename K::Event* pEvent, int nStartTarget, int nFrom,
                            const char* szUnexpected) {
        if (pGroup == nullptr) return -1;
        switch (pEvent->uiCode) {
            case START_TASK:
                if (nStartTarget < 0 || nStartTarget >= Table::STATE_COUNT) return -1;
                return Enter(nStartTarget, nFrom, pGroup);
            case STOP_TASK:
                return pGroup->StopAllConnections(GRP_STOP_REQUEST);
            case ET_TIMER:
                return 0;
            default:
                return RefuseEvent(szUnexpected, pEvent->uiCode);
        }
    }
    // Init's answer to a start: the flow the group was made with.
    static int StartFlow(Group* pGroup, const char* szBadFlow) {
        if (pGroup->m_eFlowStatus == 0) return Enter(Table::STATE_GETINFO, Table::STATE_INIT, pGroup);
        if (pGroup->m_eFlowStatus == 1) return Enter(Table::STATE_GETDATA, Table::STATE_INIT, pGroup);
        KH_LOG(LOG_LEVEL_ERR, szBadFlow, pGroup->m_eFlowStatus);
        return -1;
    }
};

// What GetInfo and GetData share: connection events, the tick, the creation
// of connections, the handling of connection return codes common to both
// protocols and the way into GetData.
template <class K>
class CDGGroupStateWorking : public CDGGroupStateCommon<K> {
public:
    typedef typename K::Group Group;
    typedef typename K::Event Event;
    typedef typename K::Conn Conn;
    typedef typename K::Table Table;
    typedef CDGGroupStateCommon<K> Common;

    // What a connection's return code means in this state; uiCode is the
    // event the connection answered.
    virtual int ProcessDefaultConnectEventReturn(Group* pGroup, CDGLogicConnection* pConn, int nRet,
                                                 uint32_t uiCode) = 0;

    // Creates and starts one connection; its start result through the
    // return mapping. szFailText is logged when none can be created.
    int CreateAndStart(Group* pGroup, const char* szFailText) {
        CDGLogicConnection* pConn = pGroup->m_pConnectionManager != nullptr
                                        ? pGroup->m_pConnectionManager->CreateConnection(pGroup)
                                        : nullptr;
        if (pConn == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, "%s", szFailText);
            return pGroup->HandleConnectionStop(nullptr, -1);
        }
        PrepareConnection(static_cast<Conn*>(pConn));
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
    }

protected:
    // The protocol's texts for an event that lost its body; szNoTickBody null
    // passes a tick without a body on to the connections.
    CDGGroupStateWorking(const char* szNoEventBody, const char* szNoTickBody)
        : m_szNoEventBody(szNoEventBody), m_szNoTickBody(szNoTickBody) {}

    // A connection's answer to a socket event; by default the return mapping.
    virtual int ProcessConnectionAnswer(Group* pGroup, CDGLogicConnection* pConn, int nRet,
                                        uint32_t uiCode) {
        return ProcessDefaultConnectEventReturn(pGroup, pConn, nRet, uiCode);
    }
    // Fits a connection this state created to the state before its start.
    virtual void PrepareConnection(Conn*) {}
    // Starts the connection that learned the file information again, for data.
    virtual int RestartInfoConnection(Group* pGroup, CDGLogicConnection* pConn) {
        return ProcessDefaultConnectEventReturn(pGroup, pConn, pConn->Start(), START_TASK);
    }

    // The service of a working state; szUnexpected for any other event.
    int ServeWorking(Group* pGroup, Event* pEvent, const char* szUnexpected) {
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
                return Common::RefuseEvent(szUnexpected, pEvent->uiCode);
        }
    }

    int HandleConnEvent(Group* pGroup, Event* pEvent) {
        stEventElement_t* pElement = static_cast<stEventElement_t*>(pEvent->pEventBody);
        if (pElement == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, m_szNoEventBody, pGroup->GetIDText());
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
        return ProcessConnectionAnswer(pGroup, pConn, nRet, pEvent->uiCode);
    }

    int HandleTick(Group* pGroup, Event* pEvent) {
        if (m_szNoTickBody != nullptr && pEvent->pEventBody == nullptr) {
            KH_LOG(LOG_LEVEL_ERR, m_szNoTickBody, pGroup->GetIDText());
            return -1;
        }
        ConnWalk walk(pGroup);
        for (int i = 0; i < walk.nCount; ++i) {
            CDGLogicConnection* pConn = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
            if (pConn == nullptr) continue;
            // Renewed before the pass, so that a connection that spent its budget
            // reads again in this tick rather than a whole tick later.
            static_cast<Conn*>(pConn)->RenewReadBudget();
            int nRet = pConn->ProcessTimerEvent(static_cast<stEventElement_t*>(pEvent->pEventBody));
            nRet = ProcessDefaultConnectEventReturn(pGroup, pConn, nRet, ET_TIMER);
            if (nRet != 0) return nRet;
            pConn = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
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

    // The answers to a connection's return code that both protocols' working
    // states give alike: 0 goes on, a failed exchange is retried (within the
    // group's budget), a failed file stream or an internal failure stops the
    // connection. false for a code the state decides itself.
    static bool CommonAnswer(Group* pGroup, CDGLogicConnection* pConn, int nRet, int* pnResult) {
        switch (nRet) {
            case 0:
                *pnResult = 0;
                return true;
            case CONN_CONNECT_FAIL:
            case CONN_SENDREQ_FAIL:
            case CONN_SENDRSP_FAIL:
            case CONN_RECVREQ_FAIL:
            case CONN_RECVRSP_FAIL:
            case CONN_PEER_CLOSED:
                *pnResult = K::RetryConnection(pGroup, pConn);
                return true;
            case CONN_OPENSTREAM_FAIL:
            case -1:
                *pnResult = pGroup->HandleConnectionStop(pConn, -1);
                return true;
            default:
                return false;
        }
    }
    // Connection 607: GetDataOk once no connection has a piece left.
    int HandleNoPiece(Group* pGroup, CDGLogicConnection* pConn) {
        int n = pGroup->HandleNewPieceFail(pConn);
        if (n == GETNEWPIECE_FINISH)
            return Common::Enter(Table::STATE_GETDATAOK, Table::STATE_GETDATA, pGroup);
        return n;
    }
    // Connection 609: done when the group asked nothing of it (the file is
    // complete), else it leaves with the group's stop reason.
    int HandleStopped(Group* pGroup, CDGLogicConnection* pConn) {
        if (pGroup->m_nStopReason == -2) {
            int n = pGroup->HandleConnectionDone(pConn);
            if (n == GETNEWPIECE_FINISH)
                return Common::Enter(Table::STATE_GETDATAOK, Table::STATE_GETDATA, pGroup);
            return n;
        }
        return pGroup->HandleConnectionStop(pConn, pGroup->m_nStopReason);
    }

    // The texts GetData's way in logs, in the protocol's words.
    struct stGetDataTexts_t {
        const char* szInitFail;      // no connection could be created, from Init
        const char* szInfoOkFail;    // the same, from GetInfoOk
        const char* szInfoOkCount;   // GetInfoOk with other than one connection (%d)
        const char* szUnexpected;    // from any other state (%s)
    };
    // GetData's way in: from Init the group opens its connections; from
    // GetInfoOk it adds them to the one that learned the file information
    // and restarts that one; from GetDataOk it restarts every connection.
    int EnterGetData(int nFromIndex, Group* pGroup, const stGetDataTexts_t& texts) {
        const uint32_t uiMax = pGroup->m_stConnGroupInfo.uiMaxConnections;
        if (nFromIndex == Table::STATE_INIT) {
            for (int n = static_cast<int>(uiMax) - pGroup->m_nConnCounts; n > 0; --n) {
                int nRet = CreateAndStart(pGroup, texts.szInitFail);
                if (nRet != 0) return nRet;
            }
        } else if (nFromIndex == Table::STATE_GETINFOOK) {
            if (pGroup->m_nConnCounts != 1) {
                KH_LOG(LOG_LEVEL_ERR, texts.szInfoOkCount, pGroup->m_nConnCounts);
                return pGroup->StopAllConnections(-1);
            }
            CDGLogicConnection* pInfo = pGroup->m_pConnListHead;
            const int32_t nInfoID = pInfo->GetConnID();
            const uint32_t uiInfoSeq = pInfo->GetConnSeq();
            for (int n = static_cast<int>(uiMax) - 1; n > 0; --n) {
                int nRet = CreateAndStart(pGroup, texts.szInfoOkFail);
                if (nRet != 0) return nRet;
            }
            pInfo = pGroup->FindConnection(nInfoID, uiInfoSeq);
            if (pInfo != nullptr) {
                int nRet = RestartInfoConnection(pGroup, pInfo);
                if (nRet != 0) return nRet;
            }
        } else if (nFromIndex == Table::STATE_GETDATAOK) {
            ConnWalk walk(pGroup);
            for (int i = 0; i < walk.nCount; ++i) {
                CDGLogicConnection* p = pGroup->FindConnection(walk.nIDs[i], walk.uiSeqs[i]);
                if (p == nullptr) continue;
                int nRet = ProcessDefaultConnectEventReturn(pGroup, p, p->Start(), START_TASK);
                if (nRet != 0) return nRet;
            }
        } else {
            KH_LOG(LOG_LEVEL_ERR, texts.szUnexpected, Table::GetStateName(nFromIndex));
            return -1;
        }
        // A connection's answer may already have moved the group on (all
        // without a piece).
        if (pGroup->GetCurrentIndex() == nFromIndex || nFromIndex == Table::STATE_INIT)
            Common::Arrive(pGroup, nFromIndex, Table::STATE_GETDATA);
        return 0;
    }

private:
    // Identities first: handling one connection may remove others.
    struct ConnWalk {
        enum { MAX_WALK = 1000 };
        int32_t nIDs[MAX_WALK];
        uint32_t uiSeqs[MAX_WALK];
        int nCount = 0;
        explicit ConnWalk(const Group* pGroup) {
            for (CDGLogicConnection* p = pGroup->m_pConnListHead; p != nullptr && nCount < MAX_WALK;
                 p = p->m_pNext) {
                nIDs[nCount] = p->GetConnID();
                uiSeqs[nCount] = p->GetConnSeq();
                ++nCount;
            }
        }
    };

    const char* m_szNoEventBody;
    const char* m_szNoTickBody;
};
