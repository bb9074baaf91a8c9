/*
 * Drives one HTTP download connection as a state machine. The state objects are shared, and what
 * belongs to one connection stays in the CDGHttpLogicConnection passed to each call. A state's
 * service answers an event; to move on it calls the target's transition, which checks the route,
 * does the entry work and sets the new state itself. The usual path is Init, Connecting, an
 * optional SOCKS handshake, ReadHead, ReadHeadOk, then ReadBody or Chunk, and ReadBodyOk, from
 * which START_TASK leads back to Connecting. Reads and writes are asynchronous, so a connection
 * that must end while one is pending waits in Deleting for the completions. An answer of 0 means
 * carry on; other codes go to the caller.
 */
#include "httpconnection/CDGHttpStates.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "connection/CStateTable.h"

namespace {

typedef kitholm::CStateTable<CDGHttpState, CDGHttpStateTable::STATE_COUNT> HttpStateTable;

// Built on first use, so another static initialiser may ask for a state before this unit's own
// statics have run. The number given to Set is the index GetState looks up, so it has to agree
// with the STATE_ constants and with the order of g_szShortName.
const HttpStateTable& Table() {
    static const HttpStateTable table = [] {
        HttpStateTable t;
        t.Set(0, "CDGHttpStateInit", kitholm::StateInstance<CDGHttpStateInit>());
        t.Set(1, "CDGHttpStateConnecting", kitholm::StateInstance<CDGHttpStateConnecting>());
        t.Set(2, "CDGHttpStateReadHead", kitholm::StateInstance<CDGHttpStateReadHead>());
        t.Set(3, "CDGHttpStateReadHeadOk", kitholm::StateInstance<CDGHttpStateReadHeadOk>());
        t.Set(4, "CDGHttpStateReadBody", kitholm::StateInstance<CDGHttpStateReadBody>());
        t.Set(5, "CDGHttpStateReadBodyOk", kitholm::StateInstance<CDGHttpStateReadBodyOk>());
        t.Set(6, "CDGHttpStateDeleting", kitholm::StateInstance<CDGHttpStateDeleting>());
        t.Set(7, "CDGHttpStateSocks4Auth", kitholm::StateInstance<CDGHttpStateSocks4Auth>());
        t.Set(8, "CDGHttpStateSocks5Auth", kitholm::StateInstance<CDGHttpStateSocks5Auth>());
        t.Set(9, "CDGHttpStateChunk", kitholm::StateInstance<CDGHttpStateChunk>());
        return t;
    }();
    return table;
}

// Filled when the library loads, so the first event finds every state.
const bool g_bTableFilled = (Table(), true);

// Names for the state-change log, indexed by state number: index 4 gives "ReadBody", as entry 4 of
// the table is CDGHttpStateReadBody. A new state needs an entry here at the same position.
const char* const g_szShortName[] = {"Init",       "Connecting", "ReadHead", "ReadHeadOk",
                                     "ReadBody",   "ReadBodyOk", "Deleting", "Socks4Auth",
                                     "Socks5Auth", "Chunk"};

// The event body is an untyped pointer, and this cast fits only the socket events (connect, send,
// receive). Callers sort out the event code first and test the result for null before using it.
stEventElement_t* Element(stHttpEvent_t* pEvent) {
    return static_cast<stEventElement_t*>(pEvent->pEventBody);
}

// szText is a format with one %s for the name of the state the caller came from. The transitions
// call this before they change anything, so a refused route leaves the connection in its old
// state.
int Refuse(const char* szText, int nFromIndex) {
    KH_LOG(LOG_LEVEL_ERR, szText, CDGHttpStateTable::GetStateName(nFromIndex));
    return -1;
}

// Restarts the receive countdown. Timer ticks lower it while a read is pending: loaded with 30, it
// reaches 0 after 30 such ticks, and the next tick ends the connection with CONN_RECVRSP_FAIL.
void ReloadCountdown(CDGHttpLogicConnection* p) {
    p->m_uiRecvCountdown = p->m_stConnInfo.uiConnectTimeout;
}

// Counts read bytes against the per-tick budget.
void UseReadBudget(CDGHttpLogicConnection* p, uint32_t uiBytes) {
    // Stops at 0 instead of wrapping the unsigned value: with 1000 left, a read of 4096 gives 0.
    // The flag set below then keeps RecvHead and NotifyStreamRecv from starting reads until it is
    // cleared.
    p->m_uiReadLimitLeft = uiBytes >= p->m_uiReadLimitLeft ? 0 : p->m_uiReadLimitLeft - uiBytes;
    if (p->m_uiReadLimitLeft == 0) p->m_bReadLimited = 1;
}

// Runs the target's transition inside the current event, and its answer becomes the answer to that
// event. Transitions can chain: ReadBody's entry may itself enter ReadBodyOk. After this call the
// connection may be in another state with its TCP connection gone, so callers return the result at
// once.
int Enter(int nTarget, int nFrom, CDGHttpLogicConnection* p) {
    return CDGHttpStateTable::GetState(nTarget)->transition(nFrom, p);
}

// Gives the web server's host for log lines, also when the TCP connection itself runs to a proxy.
const char* PeerHost(CDGHttpLogicConnection* p) {
    return p->m_szHost;
}

}  // namespace

CDGHttpState* CDGHttpStateTable::GetState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* CDGHttpStateTable::GetStateName(int nIndex) {
    return Table().GetName(nIndex);
}

// ---- Init

int CDGHttpStateInit::service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) {
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pConn is null in CDGHttpStateInit::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case START_TASK:
            // The connect is started within this event; its outcome arrives later as ET_CONNECT,
            // which the Connecting state handles.
            return Enter(CDGHttpStateTable::STATE_CONNECTING, CDGHttpStateTable::STATE_INIT, pConn);
        case STOP_TASK:
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http init status.", pEvent->uiCode);
            return -1;
    }
}

// Init is a starting point only: a move into it is refused from every state.
int CDGHttpStateInit::transition(int, CDGHttpLogicConnection*) {
    return -1;
}

// ---- Connecting

int CDGHttpStateConnecting::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateConnecting::transition");
        return -1;
    }
    // Two routes lead here: the first start from Init and a restart from ReadBodyOk. Both share
    // the set-up below; a restart first drops what the previous run left behind.
    const bool bFromInit = nFromIndex == CDGHttpStateTable::STATE_INIT;
    if (!bFromInit && nFromIndex != CDGHttpStateTable::STATE_READBODYOK)
        return Refuse("Unexpect state %s transfer to connecting", nFromIndex);
    if (!bFromInit) {
        // A restart fetches whatever piece the task hands out next.
        p->CleanPieceRelatedInfo();
        // Has to come before the allocation below, which overwrites m_pHttpConn without looking at
        // its old value.
        p->ReleaseTcpConnection();
    }
    p->m_pHttpConn = new (std::nothrow) CDGConnection();
    if (p->m_pHttpConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, bFromInit
                                  ? "Http Logic Connection create the tcp connection failed in "
                                    "CDGHttpStateConnecting::TransitionFromInit!"
                                  : "Http Logic Connection create the tcp connection failed in "
                                    "CDGHttpStateConnecting::TransitionFromReadBodyOk!");
        return -1;
    }
    if (p->m_pHttpConn->init(p) != 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            bFromInit
                ? "Http Connection init fail in CDGHttpStateConnecting::TransitionFromInit"
                : "Http Connection init fail in CDGHttpStateConnecting::TransitionFromReadBodyOk");
        p->ReleaseTcpConnection();
        return -1;
    }
    // The countdown is loaded here but does not run while connecting; the first ticks that count
    // are those with a read pending in a SOCKS state or in ReadHead.
    ReloadCountdown(p);
    p->m_bReadLimited = 0;
    p->m_uiReadLimitLeft = CDGHttpLogicConnection::READ_LIMIT_PER_TICK;
    // Both head blocks are made on the first start and reused on a restart. They hold 2049 bytes
    // while head reads are planned for at most HEAD_SPACE, 2048 in total, so the last byte of the
    // receive block keeps its zero even after a full head.
    ACE_Message_Block** ppBlocks[2] = {&p->m_pMessageSendHead, &p->m_pMessageRecvHead};
    for (ACE_Message_Block** ppBlock : ppBlocks) {
        if (*ppBlock == nullptr) {
            *ppBlock =
                new (std::nothrow) ACE_Message_Block(CDGHttpLogicConnection::HEAD_BLOCK_SIZE);
            // ACE_Message_Block allocates its buffer separately, so the object can exist with a
            // null base. Such a block is released and its pointer cleared, so that a later start
            // does not take it for a usable one.
            if (*ppBlock == nullptr || (*ppBlock)->base() == nullptr) {
                KH_LOG(LOG_LEVEL_ERR, ppBlock == &p->m_pMessageSendHead
                                          ? "Send Message Head create failed in "
                                            "CDGHttpStateConnecting::TransitionFromInit!"
                                          : "Recv Message Head create failed in "
                                            "CDGHttpStateConnecting::TransitionFromInit!");
                if (*ppBlock != nullptr) (*ppBlock)->release();
                *ppBlock = nullptr;
                p->ReleaseTcpConnection();
                return -1;
            }
        }
        // A reused block still holds the previous request or head. The bytes are wiped and reset
        // moves the read and write pointers back to the start, so length() is 0 again.
        std::memset((*ppBlock)->base(), 0, CDGHttpLogicConnection::HEAD_BLOCK_SIZE);
        (*ppBlock)->reset();
    }
    // These counters describe the response about to be read and have to match the emptied receive
    // block.
    p->m_uiHeadSpaceLeft = CDGHttpLogicConnection::HEAD_SPACE;
    p->m_uiHeaderLen = 0;
    p->m_uiPieceLeft = 0;

    const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
    // A profile with type 0 counts as no proxy. With a proxy the TCP connection goes to the
    // proxy's host and port, while m_szHost and m_nPort keep naming the web server for the SOCKS
    // handshake.
    const bool bProxy = pProxy != nullptr && pProxy->nProxyType != 0;
    const char* szHost = bProxy ? pProxy->sProxyServer : p->m_szHost;
    uint16_t usPort = static_cast<uint16_t>(bProxy ? pProxy->uiProxyPort : p->m_nPort);
    // A SOCKS4 request carries the target's address: looked up with the proxy's.
    const char* szSocks4Target = bProxy && pProxy->nProxyType == 8 ? p->m_szHost : nullptr;
    // A result of 0 means that the connect is under way, not that it succeeded.
    if (p->m_pHttpConn->Connect(szHost, usPort, szSocks4Target) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connect failed in CDGHttpStateConnecting::TransitionFromInit!");
        return CONN_CONNECT_FAIL;
    }
    p->LogStateChange(g_szShortName[nFromIndex], "Connecting");
    // Set last, so that each failure above leaves the connection in the state it came from.
    p->SetState(CDGHttpStateTable::STATE_CONNECTING, "STATE_CONNECTING");
    return 0;
}

// Waits for the connect result, opens both streams, and then picks the next state by proxy type. A
// failure is returned directly, as no read or write has been started yet.
int CDGHttpStateConnecting::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateConnecting::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case STOP_TASK:
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        case ET_CONNECT:
            break;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http connecting status.",
                   pEvent->uiCode);
            return -1;
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Defence Code Check, v_pEvent->pEventBody is null in CDGHttpStateConnecting::service");
        return -1;
    }
    // Three outcomes: negative for an event that belongs to another connect, which is ignored with
    // 0; 1 for a failed connect; anything else for success. A missing TCP connection is treated
    // like a foreign event.
    int nTaken = p->m_pHttpConn != nullptr ? p->m_pHttpConn->TakeConnectResult(pElement) : -1;
    if (nTaken < 0) return 0;  // not the connect this connection waits for
    if (nTaken == 1) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) connect %s:%d failed with error %d.",
               p->GetConnID(), static_cast<int>(p->GetConnSeq()), p->m_szHost, p->m_nPort,
               SocketEventErrorNo(pElement));
        return CONN_CONNECT_FAIL;
    }
    // Both streams have to be open before the next state starts its first write and the read that
    // follows it.
    if (p->m_pHttpConn->OpenWriteStream() != 0) {
        KH_LOG(
            LOG_LEVEL_ERR,
            "Http Connection Connect Server failed for open write stream fail! Connection(%d,%d)",
            p->GetConnID(), static_cast<int>(p->GetConnSeq()));
        return CONN_OPENSTREAM_FAIL;
    }
    if (p->m_pHttpConn->OpenReadStream() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               "Http Connection Connect Server failed for open read stream fail! Connection(%d,%d)",
               p->GetConnID(), static_cast<int>(p->GetConnSeq()));
        return CONN_OPENSTREAM_FAIL;
    }
    KH_LOG(LOG_LEVEL_MSG, "Http Connection(%d,%d) Connect server success!", p->GetConnID(),
           static_cast<int>(p->GetConnSeq()));
    const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
    int32_t nProxyType = pProxy != nullptr ? pProxy->nProxyType : 0;
    switch (nProxyType) {
        // Type 0 talks to the web server and type 1 to a proxy that needs no handshake here; in
        // both cases the GET is the first thing sent. Types 8 and 9 run their SOCKS handshake
        // first and reach ReadHead from there.
        case 0:
        case 1:
            return Enter(CDGHttpStateTable::STATE_READHEAD, CDGHttpStateTable::STATE_CONNECTING, p);
        case 8:
            return Enter(CDGHttpStateTable::STATE_SOCKS4AUTH, CDGHttpStateTable::STATE_CONNECTING,
                         p);
        case 9:
            return Enter(CDGHttpStateTable::STATE_SOCKS5AUTH, CDGHttpStateTable::STATE_CONNECTING,
                         p);
        default:
            KH_LOG(LOG_LEVEL_ERR, "HTTP download unsupport proxy type: %d", nProxyType);
            return -1;
    }
}

// ---- ReadHead

int CDGHttpStateReadHead::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadHead::transition");
        return -1;
    }
    if (nFromIndex != CDGHttpStateTable::STATE_CONNECTING &&
        nFromIndex != CDGHttpStateTable::STATE_SOCKS4AUTH &&
        nFromIndex != CDGHttpStateTable::STATE_SOCKS5AUTH)
        return Refuse("Unexpect state %s transfer to ReadHead", nFromIndex);
    p->LogStateChange("Connecting", "ReadHead");
    // The GET is built for the current piece, so one must be in hand before the request. If the
    // task has none, nothing is sent and the connection goes straight to ReadBodyOk, without
    // ReadHead ever becoming the current state.
    if (p->m_pPieceData == nullptr) {
        int nRet = p->HandleCreatePiece(false);
        if (nRet == CONN_NO_PIECE)
            return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_READHEAD, p);
        if (nRet != 0) return nRet;
    }
    int nRet = p->SendGetRequest();
    if (nRet != 0) return nRet;
    // Set only once the request's write has been started; a failed start leaves the previous state
    // current.
    p->SetState(CDGHttpStateTable::STATE_READHEAD, "STATE_READHEAD");
    return 0;
}

// Starts the next read of the response head. It is called when the GET is fully sent, when a read
// left the head incomplete, and on timer ticks; with a read pending or the tick's budget spent it
// does nothing and answers 0, and a later tick tries again.
int CDGHttpStateReadHead::RecvHead(CDGHttpLogicConnection* p) {
    if (p->IsReadPending() || p->m_bReadLimited) return 0;
    // Limits the read to what the head area and the budget still allow: after 600 bytes of head
    // the area has 2048 - 600 = 1448 left, so at most 1448 are asked for.
    uint32_t uiPlan = std::min(p->m_uiHeadSpaceLeft, p->m_uiReadLimitLeft);
    // A head that filled its whole area without its empty line is refused here.
    if (uiPlan == 0 || p->m_pHttpConn->Read(*p->m_pMessageRecvHead, uiPlan) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s read stream failed for uiTempPlanRead: %u", p->GetIDText(),
               uiPlan);
        // A timer tick can get here while the GET is still being written, so the error goes
        // through CheckConnAsynStop, which holds it back until that write has completed.
        return p->CheckConnAsynStop(CONN_RECVREQ_FAIL);
    }
    KH_LOG(LOG_LEVEL_MSG, "%s try to read data %d to MessageRecvHead Buffer", p->GetIDText(),
           static_cast<int>(uiPlan));
    return 0;
}

int CDGHttpStateReadHead::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadHead::service");
        return -1;
    }
    const uint32_t uiCode = pEvent->uiCode;
    if (uiCode == STOP_TASK) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv stop message and will stop!", p->GetIDText());
        return p->CheckConnAsynStop(CONN_STOPPED);
    }
    if (uiCode == ET_TIMER) {
        // Tested before the decrement, so the unsigned counter cannot wrap. Ticks without a
        // pending read are not counted; waiting for a new read budget therefore does not use up
        // the timeout.
        if (p->m_uiRecvCountdown == 0) {
            KH_LOG(LOG_LEVEL_STA, "%s recv timeout and will stop!", p->GetIDText());
            return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
        }
        if (p->IsReadPending()) --p->m_uiRecvCountdown;
        return RecvHead(p);
    }
    if (uiCode != ET_MESSAGESEND && uiCode != ET_MESSAGERECV) {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read head status.", uiCode);
        return p->CheckConnAsynStop(-1);
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pEvent->pEventBody is null in CDGHttpStateReadHead::service");
        return p->CheckConnAsynStop(-1);
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    if (uiCode == ET_MESSAGESEND) {
        // The mark is cleared before any check of the result. CheckConnAsynStop decides by these
        // marks, and with a stale one it would wait in Deleting for a completion that has already
        // come.
        p->m_pHttpConn->ClearWritePending();
        if (!pElement->bSuccess) {
            KH_LOG(LOG_LEVEL_MSG,
                   "%s send get message to %s:%d failed(CONN_SENDRSP_FAIL) with error %d",
                   p->GetIDText(), PeerHost(p), p->m_nPort, SocketEventErrorNo(pElement));
            return p->CheckConnAsynStop(CONN_SENDRSP_FAIL);
        }
        p->m_uiSendBytes += uiDone;
        if (uiDone >= SocketEventBytesRequested(pElement)) {
            KH_LOG(LOG_LEVEL_MSG, "%s send get message to %s:%d successful", p->GetIDText(),
                   PeerHost(p), p->m_nPort);
            // Reading the answer at once saves a tick per request.
            return RecvHead(p);
        }
        KH_LOG(LOG_LEVEL_MSG,
               "%s Write stream not finish for Http Get request. plan %d, tranfer %d",
               p->GetIDText(), static_cast<int>(SocketEventBytesRequested(pElement)),
               static_cast<int>(uiDone));
        // A short write is continued with the rest of the block. This relies on the read pointer
        // having moved past the sent bytes: after 200 of 500 bytes length() is 300.
        if (p->m_pHttpConn->Write(*p->m_pMessageSendHead, p->m_pMessageSendHead->length()) != 0) {
            KH_LOG(LOG_LEVEL_MSG,
                   "%s send get message to %s:%d failed(CONN_SENDREQ_FAIL) with error %d",
                   p->GetIDText(), PeerHost(p), p->m_nPort, 0);
            return p->CheckConnAsynStop(CONN_SENDREQ_FAIL);
        }
        return 0;
    }
    p->m_pHttpConn->ClearReadPending();
    // Reloaded at every read completion, so the timeout measures the silence between two reads and
    // not the time for the whole head.
    ReloadCountdown(p);
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
               p->GetIDText(), PeerHost(p), p->m_nPort, SocketEventErrorNo(pElement));
        return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
    }
    // A successful read of 0 bytes means that the peer has closed its side, which gets its own
    // code, distinct from a read error.
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv message with BytesTransfered = 0, connection will restart.",
               p->GetIDText());
        return p->CheckConnAsynStop(CONN_PEER_CLOSED);
    }
    // Counts the whole read, including body bytes that came in behind the head. ReadBody or Chunk
    // adds those to m_uiRecvDataBytes when it takes them over.
    p->m_uiRecvProtocolBytes += uiDone;
    UseReadBudget(p, uiDone);
    ACE_Message_Block* pHead = p->m_pMessageRecvHead;
    // Searches everything received so far and not just the new bytes, because the empty line that
    // ends the head may be split between two reads. A result of 0 means that the head is not
    // complete yet.
    size_t nHeadLen = FindHttpHeadEnd(pHead->rd_ptr(), pHead->length());
    p->m_uiHeadSpaceLeft = uiDone >= p->m_uiHeadSpaceLeft ? 0 : p->m_uiHeadSpaceLeft - uiDone;
    if (nHeadLen == 0) return RecvHead(p);
    // Also the offset at which the body starts in the block. With 900 bytes received and a head of
    // 350, the 550 bytes behind it stay in the block until the body state collects them.
    p->m_uiHeaderLen = static_cast<uint32_t>(nHeadLen);
    KH_LOG(LOG_LEVEL_MSG, "%s dump header:\n%s", p->GetIDText(),
           HttpHeadForLog(pHead->rd_ptr(), nHeadLen).c_str());
    p->m_Header.Parse(pHead->rd_ptr(), nHeadLen);
    return Enter(CDGHttpStateTable::STATE_READHEADOK, CDGHttpStateTable::STATE_READHEAD, p);
}

// ---- ReadHeadOk

int CDGHttpStateReadHeadOk::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadHeadOk::transition");
        return -1;
    }
    if (nFromIndex != CDGHttpStateTable::STATE_READHEAD)
        return Refuse("Unexpect state %s transfer to ReadHeadOk", nFromIndex);
    p->LogStateChange("ReadHead", "ReadHeadOk");
    p->SetState(CDGHttpStateTable::STATE_READHEADOK, "STATE_READHEADOK");
    // Not a failure: it tells the caller that the head is parsed and m_Header can be examined. No
    // read is started here; the connection rests until START_TASK lets the body begin.
    return CONN_INFO_DONE;
}

int CDGHttpStateReadHeadOk::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadHeadOk::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case START_TASK: {
            // Chunked framing is always decoded, whatever length the head names.
            if (p->m_Header.IsChunked())
                return Enter(CDGHttpStateTable::STATE_CHUNK, CDGHttpStateTable::STATE_READHEADOK,
                             p);
            return Enter(CDGHttpStateTable::STATE_READBODY, CDGHttpStateTable::STATE_READHEADOK, p);
        }
        case STOP_TASK:
            return p->CheckConnAsynStop(CONN_STOPPED);
        // A timer tick lands here too and ends the connection, so the caller has to answer
        // CONN_INFO_DONE with START_TASK or STOP_TASK before it passes on the next tick.
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read head ok status.",
                   pEvent->uiCode);
            return p->CheckConnAsynStop(-1);
    }
}

// ---- ReadBody

int CDGHttpStateReadBody::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadBody::transition");
        return -1;
    }
    if (nFromIndex != CDGHttpStateTable::STATE_READHEADOK)
        return Refuse("Unexpect state %s transfer to ReadBody", nFromIndex);
    // Set before the work below, which may move the connection on to ReadBodyOk or Deleting; set
    // afterwards, it would overwrite that newer state.
    p->SetState(CDGHttpStateTable::STATE_READBODY, "STATE_READBODY");
    if (p->m_pPieceData != nullptr) {
        // The piece the GET was built for is normally still held, and none of its bytes has been
        // stored yet, so its full length is missing.
        p->m_uiPieceLeft = p->m_pPieceData->m_uiLength;
    } else {
        // Unlike in ReadHead, bCheckOffset is true here: the response to a request already sent is
        // under way, and its body starts at the offset that request asked for.
        int nRet = p->HandleCreatePiece(true);
        if (nRet == CONN_NO_PIECE)
            return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_READBODY, p);
        if (nRet != 0) return nRet;
    }
    p->LogStateChange("ReadHeadOk", "ReadBody");
    int nRet = NotifyStreamRecv(p);
    if (nRet == CONN_NO_PIECE)
        return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_READBODY, p);
    return nRet;
}

// Keeps the body flowing into the pieces: it first moves body bytes that arrived with the head,
// then starts one read straight into the current piece's block. It runs on entry, on timer ticks
// and after each read. CONN_NO_PIECE means that the task has nothing more to hand out, and callers
// turn it into ReadBodyOk.
int CDGHttpStateReadBody::NotifyStreamRecv(CDGHttpLogicConnection* p) {
    if (p->IsReadPending() || p->m_bReadLimited) return 0;
    if (p->m_pPieceData == nullptr || p->m_pPieceData->m_pDataBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, p->m_pPieceData is null in "
               "CDGHttpStateReadBody::NotifyStreamRecv.");
        return 0;
    }
    ACE_Message_Block* pHead = p->m_pMessageRecvHead;
    // True at most once per response, since the block is emptied and m_uiHeaderLen raised after
    // the copy.
    if (pHead->length() > p->m_uiHeaderLen) {
        size_t nLeft = pHead->length() - p->m_uiHeaderLen;
        const char* pSrc = pHead->rd_ptr() + p->m_uiHeaderLen;
        KH_LOG(
            LOG_LEVEL_MSG,
            "%s find there is %d data left in Header in <CDGHttpStateReadBody::NotifyStreamRecv>",
            p->GetIDText(), static_cast<int>(nLeft));
        int nRet = 0;
        // Spreads the left-over bytes over as many pieces as they cover, relying on
        // HandlePieceFinish to put the next piece and its m_uiPieceLeft in place. With 250 bytes
        // and pieces of 100, two pieces are filled and finished and the third gets 50, leaving
        // m_uiPieceLeft at 50.
        while (nLeft > 0) {
            // Strictly less: bytes that fill the piece exactly take the path below, which finishes
            // it at once. Otherwise a piece with nothing missing would remain and the read plan
            // further down would be 0.
            if (nLeft < p->m_uiPieceLeft) {
                p->m_pPieceData->m_pDataBlock->copy(pSrc, nLeft);
                KH_LOG(
                    LOG_LEVEL_MSG,
                    "%s Copy the last piece in header left data to Body buffer, copied size %d. in "
                    "<CDGHttpStateReadBody::NotifyStreamRecv>",
                    p->GetIDText(), static_cast<int>(nLeft));
                p->m_uiPieceLeft -= static_cast<uint32_t>(nLeft);
                p->m_uiRecvDataBytes += static_cast<uint32_t>(nLeft);
                break;
            }
            size_t nCopy = p->m_uiPieceLeft;
            p->m_pPieceData->m_pDataBlock->copy(pSrc, nCopy);
            pSrc += nCopy;
            nLeft -= nCopy;
            p->m_uiRecvDataBytes += static_cast<uint32_t>(nCopy);
            KH_LOG(
                LOG_LEVEL_MSG,
                "%s Copy a piece in header left data to Body buffer, copied size %d, left %d. in "
                "<CDGHttpStateReadBody::NotifyStreamRecv>",
                p->GetIDText(), static_cast<int>(nCopy), static_cast<int>(nLeft));
            nRet = p->HandlePieceFinish();
            if (nRet != 0) break;
        }
        std::memset(pHead->base(), 0, CDGHttpLogicConnection::HEAD_BLOCK_SIZE);
        pHead->reset();
        // With an empty block and this value the test above stays false, so the same bytes are not
        // stored twice.
        p->m_uiHeaderLen = CDGHttpLogicConnection::HEAD_SPACE;
        // Returned only after the head block is cleared, so bytes that found no piece are dropped
        // and cannot turn up in a later call.
        if (nRet != 0) return nRet;
    }
    // A read stops at the end of the piece, because it goes directly into that piece's block: with
    // 50 bytes missing, 50 are asked for however large the budget is. A plan of 0 is treated as a
    // failed read.
    uint32_t uiPlan = std::min(p->m_uiReadLimitLeft, p->m_uiPieceLeft);
    if (uiPlan == 0 || p->m_pHttpConn->Read(*p->m_pPieceData->m_pDataBlock, uiPlan) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s read data failed in <CDGHttpStateReadBody::NotifyStreamRecv>",
               p->GetIDText());
        return p->CheckConnAsynStop(CONN_RECVREQ_FAIL);
    }
    KH_LOG(LOG_LEVEL_MSG,
           "%s try to read data into Message Body size %d, Body left: %d, limitSize: %d in "
           "<CDGHttpStateReadBody::NotifyStreamRecv>",
           p->GetIDText(), static_cast<int>(uiPlan), static_cast<int>(p->m_uiPieceLeft),
           static_cast<int>(p->m_uiReadLimitLeft));
    return 0;
}

// Handles the stop, the timer and read completions. Each completed read is booked against the
// current piece, a full piece is finished and replaced, and the next read is started within the
// same event.
int CDGHttpStateReadBody::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadBody::service");
        return -1;
    }
    const uint32_t uiCode = pEvent->uiCode;
    int nRet = 0;
    if (uiCode == STOP_TASK) return p->CheckConnAsynStop(CONN_STOPPED);
    if (uiCode == ET_TIMER) {
        if (p->m_uiRecvCountdown == 0) {
            KH_LOG(LOG_LEVEL_STA, "%s recv timeout and will stop!", p->GetIDText());
            return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
        }
        if (p->IsReadPending()) --p->m_uiRecvCountdown;
        // The tick also resumes reading that had paused because the budget was spent.
        nRet = NotifyStreamRecv(p);
    } else if (uiCode == ET_MESSAGERECV) {
        stEventElement_t* pElement = Element(pEvent);
        if (pElement == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, v_pEvent->pEventBody is null in "
                   "CDGHttpStateReadBody::service");
            return p->CheckConnAsynStop(-1);
        }
        p->m_pHttpConn->ClearReadPending();
        ReloadCountdown(p);
        const uint32_t uiDone = SocketEventBytesTransferred(pElement);
        if (!pElement->bSuccess) {
            KH_LOG(LOG_LEVEL_MSG,
                   "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
                   p->GetIDText(), PeerHost(p), p->m_nPort, SocketEventErrorNo(pElement));
            return p->CheckConnAsynStop(CONN_RECVRSP_FAIL);
        }
        if (uiDone == 0) {
            KH_LOG(LOG_LEVEL_MSG,
                   "%s recv message with BytesTransfered = 0, connection will restart.",
                   p->GetIDText());
            return p->CheckConnAsynStop(CONN_PEER_CLOSED);
        }
        p->m_uiRecvDataBytes += uiDone;
        UseReadBudget(p, uiDone);
        p->m_uiPieceLeft = uiDone >= p->m_uiPieceLeft ? 0 : p->m_uiPieceLeft - uiDone;
        if (p->m_uiPieceLeft == 0) {
            // Hands in the full piece and fetches the next one. CONN_NO_PIECE is the normal end of
            // the download; other non-zero codes end the connection.
            nRet = p->HandlePieceFinish();
            if (nRet == CONN_NO_PIECE)
                return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_READBODY,
                             p);
            if (nRet != 0) return p->CheckConnAsynStop(nRet);
        }
        nRet = NotifyStreamRecv(p);
    } else {
        KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read body status.", uiCode);
        return p->CheckConnAsynStop(-1);
    }
    // NotifyStreamRecv can run out of pieces as well, while it spreads the bytes left behind the
    // head, so both the timer and the read path need this check.
    if (nRet == CONN_NO_PIECE)
        return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_READBODY, p);
    return nRet;
}

// ---- ReadBodyOk

int CDGHttpStateReadBodyOk::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadBodyOk::transition");
        return -1;
    }
    // From ReadHead the task had no piece to begin with; from ReadBody and Chunk the pieces or the
    // body have come to an end.
    if (nFromIndex != CDGHttpStateTable::STATE_READHEAD &&
        nFromIndex != CDGHttpStateTable::STATE_READBODY &&
        nFromIndex != CDGHttpStateTable::STATE_CHUNK)
        return Refuse("Unexpect state %s transfer to ReadBodyOk", nFromIndex);
    p->LogStateChange(g_szShortName[nFromIndex], "ReadBodyOk");
    p->SetState(CDGHttpStateTable::STATE_READBODYOK, "STATE_READBODYOK");
    // The routes into this state arrive with no read pending, which deleting the TCP connection
    // requires. A restart therefore opens a new connection and sends a new request.
    p->ReleaseTcpConnection();
    // A successful entry still answers a non-zero code: it tells the caller that this connection
    // is idle and may be restarted with START_TASK or stopped.
    return CONN_NO_PIECE;
}

int CDGHttpStateReadBodyOk::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateReadBodyOk::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case START_TASK:
            KH_LOG(LOG_LEVEL_STA, "%s restart for invalid piece or download unfinish.",
                   p->GetIDText());
            return Enter(CDGHttpStateTable::STATE_CONNECTING, CDGHttpStateTable::STATE_READBODYOK,
                         p);
        case STOP_TASK:
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http read body ok status.",
                   pEvent->uiCode);
            return -1;
    }
}

// ---- Deleting

int CDGHttpStateDeleting::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateDeleting::transition");
        return -1;
    }
    // Lists the states that may have a read or write to wait for, with ReadHeadOk and Deleting
    // itself. Init, Connecting and ReadBodyOk answer a stop directly and are refused here.
    if (nFromIndex != CDGHttpStateTable::STATE_READHEAD &&
        nFromIndex != CDGHttpStateTable::STATE_READBODY &&
        nFromIndex != CDGHttpStateTable::STATE_CHUNK &&
        nFromIndex != CDGHttpStateTable::STATE_SOCKS4AUTH &&
        nFromIndex != CDGHttpStateTable::STATE_SOCKS5AUTH &&
        nFromIndex != CDGHttpStateTable::STATE_READHEADOK &&
        nFromIndex != CDGHttpStateTable::STATE_DELETING)
        return Refuse("Unexpect state %s transfer to Deleting", nFromIndex);
    // Asked again while already deleting: the operations have been cancelled before, so there is
    // nothing to repeat.
    if (nFromIndex == CDGHttpStateTable::STATE_DELETING) return 0;
    // Cancelled operations still report their completion. The TCP connection and the message
    // blocks have to stay alive until then, which is what this state waits for.
    if (p->m_pHttpConn != nullptr) p->m_pHttpConn->CancelOperations();
    p->LogStateChange(g_szShortName[nFromIndex], "Deleting");
    p->SetState(CDGHttpStateTable::STATE_DELETING, "STATE_DELETING");
    return 0;
}

// Collects the outstanding completions and then delivers the stored reason. Whether a completion
// succeeded and how many bytes it moved no longer matters; it just clears its mark.
int CDGHttpStateDeleting::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateDeleting::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case ET_MESSAGESEND:
            if (p->m_pHttpConn != nullptr) p->m_pHttpConn->ClearWritePending();
            break;
        case ET_MESSAGERECV:
            if (p->m_pHttpConn != nullptr) p->m_pHttpConn->ClearReadPending();
            break;
        // A further stop does not replace the stored reason; it goes on to the pending check and
        // gets that reason if nothing is outstanding.
        case STOP_TASK:
            break;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http deleting status.",
                   pEvent->uiCode);
            return -1;
    }
    // With both a read and a write pending, the first completion answers 0 and the second one
    // delivers m_nStopReason.
    if (p->IsReadPending() || p->IsWritePending()) return 0;
    return p->m_nStopReason;
}

// ---- SOCKS

namespace {

// Takes text from a fixed-size field that may be filled to its last byte without a closing zero;
// strnlen keeps the scan inside the field.
std::string ProxyText(const char* sz, size_t nSize) {
    return std::string(sz, strnlen(sz, nSize));
}

// Starts the handshake's read of the reply, or of what is still missing of it.
int ReadSocksReply(CDGHttpLogicConnection* p, kitholm::CSocksHandshake& hs, size_t nBytes,
                   bool bSocks4) {
    if (nBytes == 0 || p->m_pHttpConn->Read(*hs.RecvBlock(), nBytes) != 0) {
        KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "recv response from Socks4 proxy server failed."
                                      : "recv response from Socks5 proxy server failed.");
        return CONN_SENDREQ_FAIL;
    }
    return 0;
}

// Writes whatever the handshake's send block still holds. It serves the first request, the rest
// after a short write, and the follow-up requests of the handshake.
int WriteSocksRequest(CDGHttpLogicConnection* p, kitholm::CSocksHandshake& hs) {
    ACE_Message_Block* pBlock = hs.SendBlock();
    if (p->m_pHttpConn == nullptr || p->m_pHttpConn->Write(*pBlock, pBlock->length()) != 0)
        return CONN_SENDREQ_FAIL;
    return 0;
}

// Common entry for both SOCKS versions: prepares the first request in the version's own handshake
// object, starts writing it, and then makes the handshake the current state. The target named to
// the proxy is the web server, not the proxy.
int SocksTransition(int nFromIndex, CDGHttpLogicConnection* p, bool bSocks4) {
    if (p == nullptr || nFromIndex != CDGHttpStateTable::STATE_CONNECTING) return -1;
    kitholm::CSocksHandshake& hs = bSocks4 ? p->m_stSocks4Ctx : p->m_stSocks5Ctx;
    const uint16_t usPort = static_cast<uint16_t>(p->m_nPort);
    kitholm::CSocksHandshake::EVerdict eVerdict;
    if (bSocks4) {
        // Connecting passed the web server's host to Connect for this purpose, and the address
        // found is picked up here. Without one the host text is handed over instead, and NO_TARGET
        // comes back if that yields no address.
        const char* szTarget = p->m_pHttpConn != nullptr ? p->m_pHttpConn->Socks4TargetAddress()
                                                           : nullptr;
        eVerdict = hs.BeginSocks4(szTarget != nullptr ? szTarget : p->m_szHost, usPort);
        if (eVerdict == kitholm::CSocksHandshake::NO_TARGET)
            KH_LOG(LOG_LEVEL_ERR, "socks4 transition: can not get ip address from origin host:%s",
                   p->m_szHost);
    } else {
        const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
        // Credentials are passed along only for nAuthType 1; otherwise the handshake gets empty
        // strings and bAuth false.
        const bool bAuth = pProxy != nullptr && pProxy->nAuthType == 1;
        eVerdict = hs.BeginSocks5(
            p->m_szHost, usPort, bAuth,
            bAuth ? ProxyText(pProxy->sProxyUser, sizeof(pProxy->sProxyUser)) : std::string(),
            bAuth ? ProxyText(pProxy->sProxyPassword, sizeof(pProxy->sProxyPassword))
                  : std::string());
    }
    if (eVerdict != kitholm::CSocksHandshake::SEND_REQUEST) return -1;
    KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "Auth with Socks4 proxy: \n%s" : "Auth with Socks5 proxy: \n%s",
           hs.RequestForLog().c_str());
    if (WriteSocksRequest(p, hs) != 0) return CONN_SENDREQ_FAIL;
    const int nIndex =
        bSocks4 ? CDGHttpStateTable::STATE_SOCKS4AUTH : CDGHttpStateTable::STATE_SOCKS5AUTH;
    p->LogStateChange("Connecting", g_szShortName[nIndex]);
    p->SetState(nIndex, bSocks4 ? "STATE_SOCKS4AUTH" : "STATE_SOCKS5AUTH");
    return 0;
}

// Stop or time-out: at once when nothing is pending, else through Deleting.
int SocksEnd(CDGHttpLogicConnection* p, int nIndex, int nCode) {
    if (p->IsReadPending() || p->IsWritePending()) {
        // Has to be stored before the move, since the service of Deleting returns this value once
        // the last completion is in.
        p->m_nStopReason = nCode;
        return Enter(CDGHttpStateTable::STATE_DELETING, nIndex, p);
    }
    return nCode;
}

// Runs the handshake for both versions as a strict alternation: a request is written completely,
// then its reply is read completely, until the handshake object reports success or refusal. The
// byte rules are in CSocksHandshake; this function moves the data and turns verdicts into
// connection codes.
int SocksService(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent, bool bSocks4) {
    if (p == nullptr) return -1;
    kitholm::CSocksHandshake& hs = bSocks4 ? p->m_stSocks4Ctx : p->m_stSocks5Ctx;
    const int nIndex =
        bSocks4 ? CDGHttpStateTable::STATE_SOCKS4AUTH : CDGHttpStateTable::STATE_SOCKS5AUTH;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            if (bSocks4)
                KH_LOG(LOG_LEVEL_MSG, "%s receive stop event", p->GetIDText());
            else
                KH_LOG(LOG_LEVEL_MSG, "CDGHttpStateSocks5Auth::Connection (%d,%d) receive stop event",
                       p->GetConnID(), static_cast<int>(p->GetConnSeq()));
            return SocksEnd(p, nIndex, CONN_STOPPED);
        case ET_TIMER:
            if (p->m_uiRecvCountdown != 0) {
                if (p->IsReadPending()) --p->m_uiRecvCountdown;
                return 0;
            }
            return SocksEnd(p, nIndex, CONN_RECVRSP_FAIL);
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            break;
        default:
            return -1;
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pEvent->pEventBody is null");
        return -1;
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    if (pEvent->uiCode == ET_MESSAGESEND) {
        p->m_pHttpConn->ClearWritePending();
        if (!pElement->bSuccess) {
            KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) send message failed", p->GetConnID(),
                   static_cast<int>(p->GetConnSeq()));
            // Returned directly, without passing through Deleting: reads and writes alternate
            // here, so after this completion nothing else is pending. The failures further down
            // rely on the same rule.
            return CONN_SENDRSP_FAIL;
        }
        p->m_uiSendBytes += uiDone;
        if (uiDone < SocketEventBytesRequested(pElement)) return WriteSocksRequest(p, hs);
        KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "<CDGHttpStateSocks4Auth::service>Exit! write stream finish!"
                                      : "<CDGHttpStatePassRequest::service>Exit! write stream finish!");
        // BeginReply names the number of bytes to wait for, and no more than that is read.
        return ReadSocksReply(p, hs, hs.BeginReply(), bSocks4);
    }
    p->m_pHttpConn->ClearReadPending();
    ReloadCountdown(p);
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) recv message failed", p->GetConnID(),
               static_cast<int>(p->GetConnSeq()));
        return CONN_RECVRSP_FAIL;
    }
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv message with BytesTransfered = 0, connection will restart.",
               p->GetIDText());
        return CONN_PEER_CLOSED;
    }
    p->m_uiRecvProtocolBytes += uiDone;
    // Remembered before OnReplyBytes, which may advance the handshake; a refusal has to be
    // described by the step its reply belonged to.
    const int nStep = hs.Step();
    // A partly received reply asks for the bytes still missing, an accepted intermediate reply
    // leads to the next request, and success enters ReadHead, which sends the GET over this same
    // TCP connection.
    switch (hs.OnReplyBytes(uiDone)) {
        case kitholm::CSocksHandshake::READ_MORE:
            return ReadSocksReply(p, hs, hs.ReplyBytesLeft(), bSocks4);
        case kitholm::CSocksHandshake::SEND_REQUEST:
            return WriteSocksRequest(p, hs);
        case kitholm::CSocksHandshake::SUCCEEDED:
            KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "Socks4 Proxy Auth success, enter next state."
                                          : "Socks5 Proxy Auth success, enter next state.");
            return Enter(CDGHttpStateTable::STATE_READHEAD, nIndex, p);
        case kitholm::CSocksHandshake::REFUSED:
            KH_LOG(LOG_LEVEL_ERR, "%s", kitholm::SocksRefusalText(nStep));
            return CONN_UNEXPECTED_REPLY;
        case kitholm::CSocksHandshake::NO_TARGET:
            KH_LOG(LOG_LEVEL_ERR, "socks5 transition: can not resolve ip:%s", hs.TargetHost());
            KH_LOG(LOG_LEVEL_ERR, "Can not build DestDomain info.");
            return -1;
        default:
            return -1;
    }
}

}  // namespace

// The four methods below differ only in the flag, which selects the handshake object, the state
// index and the log texts: true for SOCKS4, false for SOCKS5.
int CDGHttpStateSocks4Auth::service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) {
    return SocksService(pConn, pEvent, true);
}
int CDGHttpStateSocks4Auth::transition(int nFromIndex, CDGHttpLogicConnection* pConn) {
    return SocksTransition(nFromIndex, pConn, true);
}
int CDGHttpStateSocks5Auth::service(CDGHttpLogicConnection* pConn, stHttpEvent_t* pEvent) {
    return SocksService(pConn, pEvent, false);
}
int CDGHttpStateSocks5Auth::transition(int nFromIndex, CDGHttpLogicConnection* pConn) {
    return SocksTransition(nFromIndex, pConn, false);
}

// ---- Chunk

int CDGHttpStateChunk::transition(int nFromIndex, CDGHttpLogicConnection* p) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pConn is null in CDGHttpStateChunk::transition");
        return -1;
    }
    if (nFromIndex != CDGHttpStateTable::STATE_READHEADOK)
        return Refuse("Unexpect state %s transfer to CHUNK", nFromIndex);
    // Set before the body bytes at hand are parsed, because a short body can end within this call
    // and move the connection on to ReadBodyOk.
    p->SetState(CDGHttpStateTable::STATE_CHUNK, "STATE_CHUNK");
    if (p->m_pPieceData == nullptr) {
        int nRet = p->HandleCreatePieceForChunk();
        if (nRet != 0) return nRet;
    }
    if (p->m_pPieceData == nullptr || p->m_pPieceData->m_pDataBlock == nullptr) {
        // Chunk data with no piece to hold it would be dropped from the file.
        KH_LOG(LOG_LEVEL_ERR, "%s no piece for a chunked body in <CDGHttpStateChunk::transition>",
               p->GetIDText());
        return -1;
    }
    if (p->m_pChunkRecvBlock == nullptr) {
        p->m_pChunkRecvBlock =
            new (std::nothrow) ACE_Message_Block(CDGHttpLogicConnection::CHUNK_BLOCK_SIZE);
        if (p->m_pChunkRecvBlock == nullptr || p->m_pChunkRecvBlock->base() == nullptr) {
            if (p->m_pChunkRecvBlock != nullptr) p->m_pChunkRecvBlock->release();
            p->m_pChunkRecvBlock = nullptr;
            return -1;
        }
    }
    // Block and parser are reset together, since the parser's progress refers to the bytes in this
    // block and both may stem from an earlier response.
    p->m_pChunkRecvBlock->reset();
    p->m_ChunkParser.Reset();
    ACE_Message_Block* pHead = p->m_pMessageRecvHead;
    if (pHead->length() > p->m_uiHeaderLen) {
        size_t nLeft = pHead->length() - p->m_uiHeaderLen;
        KH_LOG(LOG_LEVEL_MSG, "Header left data len: %d", static_cast<int>(nLeft));
        // The rest always fits: the head area takes at most 2048 bytes and this block holds 20480.
        p->m_pChunkRecvBlock->copy(pHead->rd_ptr() + p->m_uiHeaderLen, nLeft);
        p->m_uiRecvDataBytes += static_cast<uint32_t>(nLeft);
        pHead->reset();
        p->m_uiHeaderLen = CDGHttpLogicConnection::HEAD_SPACE;
    }
    // Parsed at once rather than after the next read. The whole body may have arrived with the
    // head, and then no further data would come to trigger the parsing.
    return HandleChunkData(p);
}

// Parses what the receive block holds and acts on the result: read more, finish the file, or give
// up. It is called with no read pending, so its error codes can be returned directly.
int CDGHttpStateChunk::HandleChunkData(CDGHttpLogicConnection* p) {
    int nResult = 0;
    // The parser delivers the decoded data through the connection's OnChunkData. Only the parse
    // result steers what follows; the call's own return value is not used.
    p->RunChunkParser(nResult);
    switch (nResult) {
        case CDGHttpChunkParser::CHUNK_NEED_MORE: {
            // Reads into the free room behind the bytes already there. A parser that wants more
            // while the block is full cannot get on, so this counts as a failed read.
            size_t nSpace = p->m_pChunkRecvBlock->space();
            if (nSpace == 0 || p->m_pHttpConn->Read(*p->m_pChunkRecvBlock, nSpace) != 0) {
                KH_LOG(LOG_LEVEL_ERR, "%s read stream failed", p->GetIDText());
                return CONN_RECVREQ_FAIL;
            }
            KH_LOG(LOG_LEVEL_MSG, "%s try to read data %d to m_pChunkRecvBlock Buffer",
                   p->GetIDText(), static_cast<int>(nSpace));
            return 0;
        }
        case CDGHttpChunkParser::CHUNK_LAST: {
            IDGConnTask* pTask = p->GetBelongTask();
            if (pTask != nullptr && p->m_pPieceData != nullptr &&
                p->m_pPieceData->m_pDataBlock != nullptr) {
                // The size of a chunked body is known only at its end: the start of the last piece
                // plus the bytes stored in it. A piece at offset 1048576 holding 5000 bytes gives
                // 1053576.
                uint64_t ullSize = static_cast<uint64_t>(p->m_pPieceData->m_uiOffset) +
                                   p->m_pPieceData->m_pDataBlock->length();
                // Reported before the piece is finished below, as the calculation needs the
                // current piece and its data block.
                pTask->SendFileInfoComeEvent(static_cast<uint32_t>(ullSize));
            }
            // The last chunk has been parsed, so the block is no longer needed; the next chunked
            // response makes a new one on entry.
            p->m_pChunkRecvBlock->release();
            p->m_pChunkRecvBlock = nullptr;
            int nRet = p->HandlePieceFinishForChunk(true);
            if (nRet != 0) return nRet;
            return Enter(CDGHttpStateTable::STATE_READBODYOK, CDGHttpStateTable::STATE_CHUNK, p);
        }
        // A connection code that comes through the parse result; it is passed on unchanged, so the
        // caller can tell it from a malformed body, which gives -1.
        case CONN_FILE_TOO_LARGE:
            return nResult;
        default:
            KH_LOG(LOG_LEVEL_ERR, "%s chunked body refused with parse result %d", p->GetIDText(),
                   nResult);
            return -1;
    }
}

// Reacts to stop, timer and read completions. With a read pending, a stop or time-out stores its
// reason and goes through Deleting; otherwise the code is returned at once.
int CDGHttpStateChunk::service(CDGHttpLogicConnection* p, stHttpEvent_t* pEvent) {
    if (p == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pConn is null in CDGHttpStateChunk::service");
        return -1;
    }
    switch (pEvent->uiCode) {
        case STOP_TASK:
            if (p->IsReadPending()) {
                p->m_nStopReason = CONN_STOPPED;
                return Enter(CDGHttpStateTable::STATE_DELETING, CDGHttpStateTable::STATE_CHUNK, p);
            }
            return CONN_STOPPED;
        case ET_TIMER:
            // Unlike in ReadHead and ReadBody, a tick starts no read: HandleChunkData has already
            // started the next one whenever the parser needs more.
            if (p->m_uiRecvCountdown != 0) {
                if (p->IsReadPending()) --p->m_uiRecvCountdown;
                return 0;
            }
            if (p->IsReadPending()) {
                KH_LOG(LOG_LEVEL_STA, "%s recv timeout and waiting for asyn operation stop",
                       p->GetIDText());
                p->m_nStopReason = CONN_RECVRSP_FAIL;
                return Enter(CDGHttpStateTable::STATE_DELETING, CDGHttpStateTable::STATE_CHUNK, p);
            }
            KH_LOG(LOG_LEVEL_MSG, "%s recv timeout without any asyn operation", p->GetIDText());
            return CONN_RECVRSP_FAIL;
        case ET_MESSAGESEND:
            KH_LOG(LOG_LEVEL_ERR, "Invalid Send operation occured on CHUNK state.");
            return -1;
        case ET_MESSAGERECV:
            break;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in http chunk status.", pEvent->uiCode);
            return -1;
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, v_pEvent->pEventBody is null in CDGHttpStateChunk::service");
        return -1;
    }
    // Cleared first, because HandleChunkData may start a new read or enter ReadBodyOk, which
    // deletes the TCP connection.
    p->m_pHttpConn->ClearReadPending();
    ReloadCountdown(p);
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv message from %s:%d failed(CONN_RECVRSP_FAIL) with error %d",
               p->GetIDText(), PeerHost(p), p->m_nPort, SocketEventErrorNo(pElement));
        return CONN_RECVRSP_FAIL;
    }
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_MSG, "%s recv message with BytesTransfered = 0, connection will restart.",
               p->GetIDText());
        return CONN_PEER_CLOSED;
    }
    // Counts the bytes as received, chunk framing included, and does not charge them to the
    // per-tick read budget.
    p->m_uiRecvDataBytes += uiDone;
    return HandleChunkData(p);
}
