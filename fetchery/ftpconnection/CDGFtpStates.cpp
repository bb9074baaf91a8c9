/*
 * Drives an FTP download connection as a state machine: an event goes to the current state's
 * service, which checks it and enters the next state through that state's transition. A transition
 * checks where it is entered from, starts the next read, write or connect, and then records the
 * new state. The info path logs in, sends REST and SIZE and waits in InfoCompleted; the data path
 * sends TYPE, PASV and REST, opens the data connection, sends RETR and fills pieces. Working data
 * lives in the connection passed to each call. Failures with operations still pending go through
 * Deleting, which waits for their completions.
 */
#include "ftpconnection/CDGFtpStates.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGPieceData.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "connection/CStateTable.h"
#include "ftpconnection/FtpReply.h"

namespace {

typedef CDGFtpStateTable T;
typedef kitholm::CStateTable<CDGFtpState, CDGFtpStateTable::STATE_COUNT> FtpStateTable;

// The table is a function-local static, so it is built once, on the first call, and does not
// depend on the order in which globals of different files are initialised.
const FtpStateTable& Table() {
    static const FtpStateTable table = [] {
        // The numbers must agree with the T::STATE_ constants and with the order of g_szLabel. A
        // request must also sit directly before its response, because the request service enters
        // Index() + 1: USER is 3 and its response 4, RETR is 18 and its response 19.
        FtpStateTable t;
        t.Set(0, "CDGFtpStateInit", kitholm::StateInstance<CDGFtpStateInit>());
        t.Set(1, "CDGFtpStateCommandConnecting", kitholm::StateInstance<CDGFtpStateCommandConnecting>());
        t.Set(2, "CDGFtpStateCommandConnected", kitholm::StateInstance<CDGFtpStateCommandConnected>());
        t.Set(3, "CDGFtpStateUserRequest", kitholm::StateInstance<CDGFtpStateUserRequest>());
        t.Set(4, "CDGFtpStateUserResponse", kitholm::StateInstance<CDGFtpStateUserResponse>());
        t.Set(5, "CDGFtpStatePassRequest", kitholm::StateInstance<CDGFtpStatePassRequest>());
        t.Set(6, "CDGFtpStatePassResponse", kitholm::StateInstance<CDGFtpStatePassResponse>());
        t.Set(7, "CDGFtpStateRestRequest", kitholm::StateInstance<CDGFtpStateRestRequest>());
        t.Set(8, "CDGFtpStateRestResponse", kitholm::StateInstance<CDGFtpStateRestResponse>());
        t.Set(9, "CDGFtpStateSizeRequest", kitholm::StateInstance<CDGFtpStateSizeRequest>());
        t.Set(10, "CDGFtpStateSizeResponse", kitholm::StateInstance<CDGFtpStateSizeResponse>());
        t.Set(11, "CDGFtpStateInfoCompleted", kitholm::StateInstance<CDGFtpStateInfoCompleted>());
        t.Set(12, "CDGFtpStateTypeRequest", kitholm::StateInstance<CDGFtpStateTypeRequest>());
        t.Set(13, "CDGFtpStateTypeResponse", kitholm::StateInstance<CDGFtpStateTypeResponse>());
        t.Set(14, "CDGFtpStatePasvRequest", kitholm::StateInstance<CDGFtpStatePasvRequest>());
        t.Set(15, "CDGFtpStatePasvResponse", kitholm::StateInstance<CDGFtpStatePasvResponse>());
        t.Set(16, "CDGFtpStatePortRequest", kitholm::StateInstance<CDGFtpStatePortRequest>());
        t.Set(17, "CDGFtpStatePortResponse", kitholm::StateInstance<CDGFtpStatePortResponse>());
        t.Set(18, "CDGFtpStateRetrRequest", kitholm::StateInstance<CDGFtpStateRetrRequest>());
        t.Set(19, "CDGFtpStateRetrResponse", kitholm::StateInstance<CDGFtpStateRetrResponse>());
        t.Set(20, "CDGFtpStateDataConnecting", kitholm::StateInstance<CDGFtpStateDataConnecting>());
        t.Set(21, "CDGFtpStateDataReceiving", kitholm::StateInstance<CDGFtpStateDataReceiving>());
        t.Set(22, "CDGFtpStateDataCompleted", kitholm::StateInstance<CDGFtpStateDataCompleted>());
        t.Set(23, "CDGFtpStateDeleting", kitholm::StateInstance<CDGFtpStateDeleting>());
        t.Set(24, "CDGFtpStateSocks4Auth", kitholm::StateInstance<CDGFtpStateSocks4Auth>());
        t.Set(25, "CDGFtpStateSocks5Auth", kitholm::StateInstance<CDGFtpStateSocks5Auth>());
        return t;
    }();
    return table;
}

// Filled when the library loads, so the first event finds every state.
const bool g_bTableFilled = (Table(), true);

// Indexed by state number, in the same order as the table. Entries 16 and 17, the PORT states, are
// empty but have to stay, or the labels from RETR onwards would shift by two.
const char* const g_szLabel[T::STATE_COUNT] = {
    "STATE_INIT",          "STATE_COMMAND_CONNECTING", "STATE_COMMAND_CONNECTED",
    "STATE_USER_REQUEST",  "STATE_USER_RESPONSE",      "STATE_PASS_REQUEST",
    "STATE_PASS_RESPONSE", "STATE_REST_REQUEST",       "STATE_REST_RESPONSE",
    "STATE_SIZE_REQUEST",  "STATE_SIZE_RESPONSE",      "STATE_INFO_COMPLETED",
    "STATE_TYPE_REQUEST",  "STATE_TYPE_RESPONSE",      "STATE_PASV_REQUEST",
    "STATE_PASV_RESPONSE", "",                         "",
    "STATE_RETR_REQUEST",  "STATE_RETR_RESPONSE",      "STATE_DATA_CONNECTING",
    "STATE_DATA_RECEIVING", "STATE_DATA_COMPLETED",    "STATE_DELETING",
    "STATE_SOCKS4_AUTH",   "STATE_SOCKS5_AUTH"};

// The body may be null. It is passed on unchecked, so a service has to test the result before
// reading from it.
stEventElement_t* Element(stFtpEvent_t* pEvent) {
    return static_cast<stEventElement_t*>(pEvent->pEventBody);
}

// The target's transition checks nFrom and sets the new state itself. The result is a connection
// return code, and a code other than 0 need not be a failure: entering InfoCompleted or
// DataCompleted answers a "done" code.
int Enter(int nTarget, int nFrom, CDGFtpLogicConnection* p) {
    return T::GetState(nTarget)->transition(nFrom, p);
}

// Called last in a transition, once the operation it depends on has started, so that a failed
// start does not leave the connection in a state that waits for an event which never comes.
// Without szFromLabel the log names the real previous state; with it, the log shows a fixed list
// of the possible ones.
void Become(CDGFtpLogicConnection* p, int nIndex, int nFrom, const char* szFromLabel = nullptr) {
    p->LogStateChange(szFromLabel != nullptr ? szFromLabel : T::GetStateLabel(nFrom),
                      T::GetStateLabel(nIndex));
    p->SetState(nIndex);
}

// The format must take exactly two ints, the connection's ID and its sequence number.
void LogStop(const char* szFormat, CDGFtpLogicConnection* p) {
    KH_LOG(LOG_LEVEL_MSG, szFormat, p->GetConnID(), static_cast<int>(p->GetConnSeq()));
}

// The connect timeout also serves as the idle limit for reads. It is counted in timer events,
// since the countdowns loaded from it drop by one per ET_TIMER.
uint32_t Timeout(const CDGFtpLogicConnection* p) {
    return p->m_stConnInfo.uiConnectTimeout;
}

// Shared by the two ways a login can end, 230 after USER or 230 after PASS. Info mode goes on to
// REST and then SIZE; the data modes go on to TYPE, as the file size is not asked for again.
int NextAfterLogin(CDGFtpLogicConnection* p, int nFrom) {
    return Enter(p->m_nFlowMode == CDGFtpLogicConnection::FLOW_GET_INFO ? T::STATE_REST_REQUEST
                                                                       : T::STATE_TYPE_REQUEST,
                 nFrom, p);
}

// Where the reply a PASV response state decides on begins: after a
// discontinued piece the end-of-transfer replies of the dropped data
// connection come first and are passed over. Null while it is not whole.
const char* PasvReply(const CDGFtpLogicConnection* p, size_t& nLength, int& nCode) {
    // The result points into the reply buffer, so it is valid only until that buffer is emptied or
    // read into again. nLength and nCode are meaningful only when the result is not null.
    const ACE_Message_Block* pBlock = p->m_pCommandRecvBlock;
    if (pBlock == nullptr) return nullptr;
    // RETR response moves on after the 150, so the reply that ends the transfer is still unread on
    // the command connection when the next PASV goes out. The buffer may then hold a 226 followed
    // by the 227; judged from its start, the 226 would be taken for the answer to PASV.
    if (p->m_nFlowMode == CDGFtpLogicConnection::FLOW_GET_DATA_DISCONTINUED)
        return FtpSkipTransferEnd(pBlock->rd_ptr(), pBlock->length(), &nLength, &nCode);
    if (FtpReplyLength(pBlock->rd_ptr(), pBlock->length(), &nCode) == 0) return nullptr;
    nLength = pBlock->length();
    return pBlock->rd_ptr();
}

}  // namespace

CDGFtpState* CDGFtpStateTable::GetState(int nIndex) {
    return Table().GetState(nIndex);
}

const char* CDGFtpStateTable::GetStateName(int nIndex) {
    return Table().GetName(nIndex);
}

const char* CDGFtpStateTable::GetStateLabel(int nIndex) {
    // An index outside the table gives an empty label instead of a read past the array.
    if (nIndex < 0 || nIndex >= STATE_COUNT) return "";
    return g_szLabel[nIndex];
}

// ---- request states

int CDGFtpRequestState::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr) return -1;
    // Index() is passed, not nFromIndex, because CheckConnAsynStop may enter Deleting from the
    // given state and Deleting refuses some origins. TYPE can be entered from InfoCompleted, for
    // example, which Deleting does not take, while the request states themselves are accepted.
    if (!Allows(nFromIndex)) return p->CheckConnAsynStop(-1, Index());
    // The reply to this command is collected in the same buffer as the previous one, so the old
    // text has to go before the next response state looks for a whole reply.
    p->EmptyReplyBuffer();
    int nRet = Send(p);
    if (nRet != 0) return p->CheckConnAsynStop(nRet, Index());
    Become(p, Index(), nFromIndex, FromLabel());
    return 0;
}

int CDGFtpRequestState::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop(StopText(), p);
            return p->CheckConnAsynStop(CONN_STOPPED, Index());
        case ET_MESSAGESEND:
            // The response state is the next number in the table. HandleWriteStreamImpl enters it
            // once the whole command has been written; until then the connection stays in this
            // request state.
            return p->HandleWriteStreamImpl(pEvent, Index(), Index() + 1, FinishText());
        case ET_TIMER:
            // Timer events do not count down here; the countdown belongs to reads, which the
            // response state starts.
            return 0;
        default:
            return p->CheckConnAsynStop(-1, Index());
    }
}

// Supplies the members in which the request states differ; transition and service come from
// CDGFtpRequestState. Allowed is an expression over n, the index of the state being left, so the
// parameter name must stay n. A null szFinish selects the base's text, and a null szFromLabel
// makes the log name the real previous state.
#define FTP_REQUEST_STATE_IMPL(Name, nIndex, Allowed, SendCall, szFinish, szFromLabel)   \
    int Name::Index() const { return nIndex; }                                            \
    bool Name::Allows(int n) const { return Allowed; }                                    \
    int Name::Send(CDGFtpLogicConnection* p) { return p->SendCall(); }                    \
    const char* Name::StopText() const {                                                  \
        return #Name "::Connection (%d,%d) receive stop event";                            \
    }                                                                                     \
    const char* Name::FinishText() const {                                                \
        return szFinish != nullptr ? szFinish : CDGFtpRequestState::FinishText();          \
    }                                                                                     \
    const char* Name::FromLabel() const { return szFromLabel; }

// The Allowed expressions fix the order of the commands. REST follows the login in info mode but
// PASV in the data modes, and RETR needs an opened data connection, direct or through a proxy
// handshake. TYPE is reached after a login or from InfoCompleted, and PASV also from
// DataCompleted, which lets a new piece reuse the login.
FTP_REQUEST_STATE_IMPL(CDGFtpStateUserRequest, T::STATE_USER_REQUEST,
                       n == T::STATE_COMMAND_CONNECTED, SendUserRequest,
                       "<CDGFtpStateUserRequest::service>Exit! write stream finish!", nullptr)
FTP_REQUEST_STATE_IMPL(CDGFtpStatePassRequest, T::STATE_PASS_REQUEST, n == T::STATE_USER_RESPONSE,
                       SendPassRequest,
                       "<CDGFtpStatePassRequest::service>Exit! write stream finish!", nullptr)
FTP_REQUEST_STATE_IMPL(CDGFtpStateRestRequest, T::STATE_REST_REQUEST,
                       n == T::STATE_COMMAND_CONNECTED || n == T::STATE_USER_RESPONSE ||
                           n == T::STATE_PASS_RESPONSE || n == T::STATE_PASV_RESPONSE,
                       SendRestRequest,
                       "<CDGFtpStateRestRequest::service>Exit! write stream finish!",
                       "STATE_COMMAND_CONNECTED/STATE_USER_RESPONSE/STATE_PASS_RESPONSE/"
                       "STATE_PASV_RESPONSE")
FTP_REQUEST_STATE_IMPL(CDGFtpStateSizeRequest, T::STATE_SIZE_REQUEST, n == T::STATE_REST_RESPONSE,
                       SendSizeRequest, nullptr, nullptr)
FTP_REQUEST_STATE_IMPL(CDGFtpStateTypeRequest, T::STATE_TYPE_REQUEST,
                       n == T::STATE_COMMAND_CONNECTED || n == T::STATE_USER_RESPONSE ||
                           n == T::STATE_PASS_RESPONSE || n == T::STATE_INFO_COMPLETED,
                       SendTypeRequest, nullptr,
                       "STATE_USER_RESPONSE/STATE_PASS_RESPONSE/STATE_INFO_COMPLETED/"
                       "STATE_COMMAND_CONNECTED")
FTP_REQUEST_STATE_IMPL(CDGFtpStatePasvRequest, T::STATE_PASV_REQUEST,
                       n == T::STATE_TYPE_RESPONSE || n == T::STATE_DATA_COMPLETED,
                       SendPasvRequest, nullptr, "STATE_TYPE_RESPONSE/STATE_DATA_COMPLETED")
FTP_REQUEST_STATE_IMPL(CDGFtpStateRetrRequest, T::STATE_RETR_REQUEST,
                       n == T::STATE_DATA_CONNECTING || n == T::STATE_SOCKS4_AUTH ||
                           n == T::STATE_SOCKS5_AUTH,
                       SendRetrRequest,
                       "<CDGFtpStateRetrRequest::service>Exit! write stream finish!",
                       "STATE_DATA_CONNECTING/STATE_SOCKS4_AUTH/STATE_SOCKS5_AUTH")

// ---- response states

int CDGFtpResponseState::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    // Entered when a command has been written completely or, for CommandConnected, when the
    // connection is open. It loads the idle countdown and starts the first read; later reads for
    // the same reply are started by service.
    if (p == nullptr) return -1;
    if (!Allows(nFromIndex)) return p->CheckConnAsynStop(-1, Index());
    // Replies can arrive in several reads that are appended to one another, so the buffer is
    // emptied on entry at most and not between the reads of one reply.
    if (EmptiesOnEntry()) p->EmptyReplyBuffer();
    p->m_uiCommandCountdown = Timeout(p);
    int nRet = p->ReadReply();
    if (nRet != 0) return p->CheckConnAsynStop(nRet, Index());
    Become(p, Index(), nFromIndex, FromLabel());
    return 0;
}

// Tells whether the buffer holds a whole reply and, if so, stores its code for Decide. A reply
// length of 0 means that more bytes are needed. PasvResponse overrides this because its reply need
// not come first in the buffer.
bool CDGFtpResponseState::IsWhole(CDGFtpLogicConnection* p, uint32_t uiBytes, int* pnCode) {
    if (!p->IsResponseComplete(uiBytes)) return false;
    return FtpReplyLength(p->m_pCommandRecvBlock->rd_ptr(), p->m_pCommandRecvBlock->length(),
                          pnCode) != 0;
}

// Common to the response states: collect bytes until IsWhole accepts them, then let the state's
// Decide choose the next state or an error code. Results pass through CheckConnAsynStop, so a code
// reaches the caller at once when nothing is pending, and otherwise after Deleting has collected
// the completions.
int CDGFtpResponseState::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    const int nIndex = Index();
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop(StopText(), p);
            return p->CheckConnAsynStop(CONN_STOPPED, nIndex);
        case ET_TIMER:
            // The test comes before the decrement. With a timeout of 3, three ticks with a pending
            // read bring the countdown from 3 to 0 and the fourth one fails with
            // CONN_RECVRSP_FAIL.
            if (p->m_uiCommandCountdown == 0) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL, nIndex);
            if (p->m_pCommandConn != nullptr && p->m_pCommandConn->IsReadPending())
                --p->m_uiCommandCountdown;
            return 0;
        case ET_MESSAGERECV:
            break;
        default:
            return p->CheckConnAsynStop(-1, nIndex);
    }
    // The read has completed whatever its outcome. If the flag stayed set, the error paths below
    // would see a pending operation and enter Deleting to wait for a completion that has already
    // been delivered.
    if (p->m_pCommandConn != nullptr) p->m_pCommandConn->ClearReadPending();
    // Any completed read restarts the idle limit, so a slow reply in several parts is not cut off
    // as long as the parts keep coming.
    p->m_uiCommandCountdown = Timeout(p);
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pEvent->pEventBody is null");
        return p->CheckConnAsynStop(-1, nIndex);
    }
    if (!pElement->bSuccess) {
        if (nIndex == T::STATE_USER_RESPONSE)
            KH_LOG(LOG_LEVEL_MSG, "%s recv message failed. <CDGFtpStateUserResponse::service>",
                   p->GetIDText());
        else
            KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) recv message failed",
                   static_cast<int>(pElement->uiID), static_cast<int>(pElement->uiSeq));
        return p->CheckConnAsynStop(CONN_RECVRSP_FAIL, nIndex);
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    // A successful read of 0 bytes on a stream socket means that the peer has closed its side, so
    // waiting for the rest of the reply would be useless.
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_STA, "%s read 0 byte, maybe server reset the connection.",
               p->GetIDText());
        return p->CheckConnAsynStop(CONN_PEER_CLOSED, nIndex);
    }
    p->m_uiRecvProtocolBytes += uiDone;
    // Stops at 0 instead of wrapping round. The space left bounds the next read, and a wrapped
    // value would allow one far beyond the end of the block.
    p->m_uiReplySpaceLeft = uiDone >= p->m_uiReplySpaceLeft ? 0 : p->m_uiReplySpaceLeft - uiDone;
    int nCode = 0;
    // The reply is still incomplete, so another read is started and the state stays as it is. If
    // the read starts, CheckConnAsynStop turns its 0 into 0.
    if (!IsWhole(p, uiDone, &nCode)) return p->CheckConnAsynStop(p->ReadReply(), nIndex);
    if (nIndex != T::STATE_COMMAND_CONNECTED)
        KH_LOG(LOG_LEVEL_MSG, "response: %s", p->m_pCommandRecvBlock->rd_ptr());
    return p->CheckConnAsynStop(Decide(p, nCode), nIndex);
}

// The counterpart for response states. Decide is written out for each state, since the accepted
// reply code and the next step differ. As above, Allowed has to be an expression over n.
#define FTP_RESPONSE_STATE_COMMON(Name, nIndex, Allowed, szFromLabel)                      \
    int Name::Index() const { return nIndex; }                                            \
    bool Name::Allows(int n) const { return Allowed; }                                    \
    const char* Name::StopText() const {                                                  \
        return #Name "::Connection (%d,%d) receive stop event";                            \
    }                                                                                     \
    const char* Name::FromLabel() const { return szFromLabel; }

// CommandConnected is the one response state here without a request before it: an FTP server sends
// its greeting unasked, so it is entered straight from the connect or from a proxy handshake.
FTP_RESPONSE_STATE_COMMON(CDGFtpStateCommandConnected, T::STATE_COMMAND_CONNECTED,
                          n == T::STATE_COMMAND_CONNECTING || n == T::STATE_SOCKS4_AUTH ||
                              n == T::STATE_SOCKS5_AUTH,
                          "STATE_COMMAND_CONNECTING/STATE_SOCKS4_AUTH/STATE_SOCKS5_AUTH")
FTP_RESPONSE_STATE_COMMON(CDGFtpStateUserResponse, T::STATE_USER_RESPONSE,
                          n == T::STATE_USER_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStatePassResponse, T::STATE_PASS_RESPONSE,
                          n == T::STATE_PASS_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStateRestResponse, T::STATE_REST_RESPONSE,
                          n == T::STATE_REST_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStateSizeResponse, T::STATE_SIZE_RESPONSE,
                          n == T::STATE_SIZE_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStateTypeResponse, T::STATE_TYPE_RESPONSE,
                          n == T::STATE_TYPE_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStatePasvResponse, T::STATE_PASV_RESPONSE,
                          n == T::STATE_PASV_REQUEST, nullptr)
FTP_RESPONSE_STATE_COMMON(CDGFtpStateRetrResponse, T::STATE_RETR_RESPONSE,
                          n == T::STATE_RETR_REQUEST, nullptr)

int CDGFtpStateCommandConnected::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode != 220) {
        KH_LOG(LOG_LEVEL_ERR, "FTP server return connection code is: %d", nCode);
        return CONN_UNEXPECTED_REPLY;
    }
    KH_LOG(LOG_LEVEL_MSG, "FTP server return connection message, connect OK.");
    // In the data modes a piece is claimed before the login, so that no login is spent when there
    // is nothing to download. In info mode there are no pieces yet, as the file size is still
    // unknown.
    if (p->m_nFlowMode != CDGFtpLogicConnection::FLOW_GET_INFO) {
        int nRet = p->HandleCreatePiece();
        if (nRet != 0) {
            // Back to Init, where the group can start the connection again.
            p->ReleaseCommandConnection();
            p->SetState(T::STATE_INIT);
            return nRet;
        }
    }
    // Every connection logs in: a URL without a user logs in anonymously.
    return Enter(T::STATE_USER_REQUEST, T::STATE_COMMAND_CONNECTED, p);
}

int CDGFtpStateUserResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode == 331) {
        KH_LOG(LOG_LEVEL_MSG, "Password is needed to login FTP server.");
        return Enter(T::STATE_PASS_REQUEST, T::STATE_USER_RESPONSE, p);
    }
    // 230 means the user name alone was enough. PASS is skipped, which is why REST and TYPE also
    // accept being entered from the USER response.
    if (nCode == 230) {
        KH_LOG(LOG_LEVEL_MSG, "Do not need password to login FTP server.");
        return NextAfterLogin(p, T::STATE_USER_RESPONSE);
    }
    KH_LOG(LOG_LEVEL_ERR, "user is denied by FTP server");
    return CONN_UNEXPECTED_REPLY;
}

int CDGFtpStatePassResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode == 230) return NextAfterLogin(p, T::STATE_PASS_RESPONSE);
    KH_LOG(LOG_LEVEL_ERR, "Password not correct.");
    return CONN_UNEXPECTED_REPLY;
}

int CDGFtpStateRestResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    // 350 says that the server accepts a restart offset. Info mode needs this before the download
    // begins, since pieces start at offsets within the file; in the data modes the offset is now
    // set and the data connection can be opened.
    if (nCode != 350) return CONN_UNEXPECTED_REPLY;
    return Enter(p->m_nFlowMode == CDGFtpLogicConnection::FLOW_GET_INFO ? T::STATE_SIZE_REQUEST
                                                                       : T::STATE_DATA_CONNECTING,
                 T::STATE_REST_RESPONSE, p);
}

int CDGFtpStateSizeResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode != 213) return CONN_UNEXPECTED_REPLY;
    uint64_t ullSize = 0;
    const ACE_Message_Block* pBlock = p->m_pCommandRecvBlock;
    // A 213 whose number cannot be parsed counts as size 0 and still completes the info phase.
    if (!FtpParseSizeReply(pBlock->rd_ptr(), pBlock->length(), &ullSize)) ullSize = 0;
    // Sizes are kept in 32 bits. 4294967295 is still accepted, while 4294967296 is refused here
    // because the cast below would turn it into 0.
    if (ullSize > 0xFFFFFFFFull) {
        KH_LOG(LOG_LEVEL_ERR, "%s file size %llu is 4 GiB or more, which the engine cannot download",
               p->GetIDText(), static_cast<unsigned long long>(ullSize));
        return -1;
    }
    p->m_uiFileSize = static_cast<uint32_t>(ullSize);
    KH_LOG(LOG_LEVEL_MSG, "returned file size is: %u", p->m_uiFileSize);
    // This returns CONN_INFO_DONE when the state is entered. Nothing is pending after the finished
    // read, so CheckConnAsynStop in service hands that code straight to the caller.
    return Enter(T::STATE_INFO_COMPLETED, T::STATE_SIZE_RESPONSE, p);
}

int CDGFtpStateTypeResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode != 200) return CONN_UNEXPECTED_REPLY;
    KH_LOG(LOG_LEVEL_MSG, "Binary Type set OK");
    // The type is set once per login. A later piece that needs a new data connection starts again
    // at PASV, not here.
    return Enter(T::STATE_PASV_REQUEST, T::STATE_TYPE_RESPONSE, p);
}

// Searches with PasvReply, which can pass over transfer-end replies first. It answers false while
// only those have arrived, so service goes on reading until the 227 itself is whole.
bool CDGFtpStatePasvResponse::IsWhole(CDGFtpLogicConnection* p, uint32_t uiBytes, int* pnCode) {
    if (uiBytes == 0) return false;
    size_t n = 0;
    return PasvReply(p, n, *pnCode) != nullptr;
}

int CDGFtpStatePasvResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    if (nCode != 227) return CONN_UNEXPECTED_REPLY;
    KH_LOG(LOG_LEVEL_MSG, "pasv mode set");
    size_t n = 0;
    // The search is repeated because IsWhole hands over only the code, not the position. The
    // buffer has not changed in between, so it finds the same reply.
    const char* pReply = PasvReply(p, n, nCode);
    uint16_t usPort = 0;
    if (pReply == nullptr || !FtpParsePasvPort(pReply, n, &usPort)) {
        KH_LOG(LOG_LEVEL_ERR, "%s the passive-mode reply names no address", p->GetIDText());
        return CONN_UNEXPECTED_REPLY;
    }
    // Only the port is taken from the reply; the host comes from ChooseDataHost. In the
    // passive-mode format the last two numbers carry the port, so 195,80 means 195 * 256 + 80 =
    // 50000.
    p->ChooseDataHost();
    p->m_nDataPort = usPort;
    // PASV goes before REST because FTP expects the restart offset directly before the transfer
    // command. Opening the data connection in between sends nothing on the command connection, so
    // RETR is still the next command after REST.
    return Enter(T::STATE_REST_REQUEST, T::STATE_PASV_RESPONSE, p);
}

int CDGFtpStateRetrResponse::Decide(CDGFtpLogicConnection* p, int nCode) {
    // 150 is a preliminary reply announcing the data. The final reply follows when the transfer
    // ends and is not read in this state, which PasvReply allows for when a discontinued piece
    // follows.
    if (nCode != 150) return CONN_UNEXPECTED_REPLY;
    return Enter(T::STATE_DATA_RECEIVING, T::STATE_RETR_RESPONSE, p);
}

// ---- Init

int CDGFtpStateInit::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK:
            return Enter(T::STATE_COMMAND_CONNECTING, T::STATE_INIT, p);
        case STOP_TASK:
            // Nothing is running in Init, so the stop is answered at once without going through
            // Deleting.
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in STATE_INIT status.", pEvent->uiCode);
            return -1;
    }
}

int CDGFtpStateInit::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    // Reached when a finished connection gets no further piece. Both channels and both command
    // blocks are freed, and CommandConnecting creates them anew if the connection is started
    // again.
    if (p == nullptr || nFromIndex != T::STATE_DATA_COMPLETED) return -1;
    p->ReleaseDataConnection();
    p->ReleaseCommandConnection();
    for (ACE_Message_Block** pp : {&p->m_pCommandSendBlock, &p->m_pCommandRecvBlock}) {
        if (*pp != nullptr) (*pp)->release();
        *pp = nullptr;
    }
    Become(p, T::STATE_INIT, nFromIndex);
    return 0;
}

// ---- connecting

namespace {

ACE_Message_Block* NewCommandBlock() {
    // The nothrow new covers the block object alone. The block allocates its buffer itself, and
    // that can fail separately and leave base() null, so both are tested.
    ACE_Message_Block* p = new (std::nothrow) ACE_Message_Block(CDGFtpLogicConnection::COMMAND_BLOCK_SIZE);
    if (p != nullptr && p->base() == nullptr) {
        p->release();
        return nullptr;
    }
    // Zeroed because replies are logged as C strings. Reads are limited to 1,024 bytes of reply
    // space, one less than the 1,025-byte block, so they cannot reach its last byte.
    if (p != nullptr) std::memset(p->base(), 0, CDGFtpLogicConnection::COMMAND_BLOCK_SIZE);
    return p;
}

// Creates a channel and initialises it for p. Either failure gives null, with a half-made channel
// already deleted, so callers need just one test. On success the caller stores the pointer in the
// connection, whose release functions delete it.
CDGConnection* NewChannel(CDGFtpLogicConnection* p, const char* szCreateFail, const char* szInitFail) {
    CDGConnection* pConn = new (std::nothrow) CDGConnection();
    if (pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s", szCreateFail);
        return nullptr;
    }
    if (pConn->init(p) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "%s", szInitFail);
        delete pConn;
        return nullptr;
    }
    return pConn;
}

// Connects a channel to the proxy when the task names one, else to the host.
int StartConnect(CDGFtpLogicConnection* p, CDGConnection* pConn, const char* szHost, int32_t nPort) {
    const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
    if (pProxy != nullptr && pProxy->nProxyType != 0) {
        // The profile's server name is a fixed-size field that may be filled to its last byte. The
        // copy is one byte longer and zeroed, so it ends with a terminator even then.
        char szProxy[sizeof(pProxy->sProxyServer) + 1] = {};
        std::memcpy(szProxy, pProxy->sProxyServer, sizeof(pProxy->sProxyServer));
        // A SOCKS4 request carries the target's address: looked up with the proxy's.
        return pConn->Connect(szProxy, static_cast<uint16_t>(pProxy->uiProxyPort),
                              pProxy->nProxyType == 8 ? szHost : nullptr);
    }
    return pConn->Connect(szHost, static_cast<uint16_t>(nPort));
}

// Serves both connecting states; bCommand chooses the channel, the log texts and the state that
// follows. Codes are returned without CheckConnAsynStop, as Deleting refuses the two connecting
// states as origins.
int ConnectingService(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent, bool bCommand) {
    if (p == nullptr) return -1;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop(bCommand ? "CDGFtpStateCommandConnecting::Connection (%d,%d) receive stop event"
                             : "CDGFtpStateDataConnecting::Connection (%d,%d) receive stop event",
                    p);
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        case ET_CONNECT:
            break;
        default:
            if (bCommand)
                KH_LOG(LOG_LEVEL_ERR, "Unexpect Event %d come in FTP COMMAND_CONNECTING status.",
                       pEvent->uiCode);
            return -1;
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        if (bCommand)
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Check, v_pEvent->pEventBody is null in "
                   "CDGFtpStateCommandConnecting::service");
        return -1;
    }
    CDGConnection* pConn = bCommand ? p->m_pCommandConn : p->m_pDataConn;
    // Negative means that the event belongs to some other connect, or that there is no channel; it
    // is ignored and the state goes on waiting. 1 means the connect failed, and otherwise the
    // channel is connected.
    const int nTaken = pConn != nullptr ? pConn->TakeConnectResult(pElement) : -1;
    if (nTaken < 0) return 0;  // not the connect this channel waits for
    const int nConnID = p->GetConnID();
    const int nConnSeq = static_cast<int>(p->GetConnSeq());
    if (nTaken == 1) {
        KH_LOG(LOG_LEVEL_MSG, bCommand ? "Connection(%d,%d) Command connect failed"
                                       : "Connection(%d,%d) Data connect failed",
               nConnID, nConnSeq);
        return CONN_CONNECT_FAIL;
    }
    // Both streams must be open before the next state is entered, because its transition starts a
    // read or a write at once.
    if (pConn->OpenWriteStream() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               bCommand ? "FTP Connection Connect Server failed for open write stream fail!ConnID "
                          "%d, ConnSeq %d"
                        : "FTP Data Connection Connect Server failed for open write stream "
                          "fail!ConnID %d, ConnSeq %d",
               nConnID, nConnSeq);
        return CONN_OPENSTREAM_FAIL;
    }
    if (pConn->OpenReadStream() != 0) {
        KH_LOG(LOG_LEVEL_ERR,
               bCommand ? "FTP Connection Connect Server failed for open read stream fail!ConnID "
                          "%d, ConnSeq %d"
                        : "FTP Data Connection Connect Server failed for open read stream "
                          "fail!ConnID %d, ConnSeq %d",
               nConnID, nConnSeq);
        return CONN_OPENSTREAM_FAIL;
    }
    KH_LOG(LOG_LEVEL_MSG,
           bCommand ? "FTP command Connection Connect server success! ConnID %d, ConnSeq %d"
                    : "FTP Data Connection Connect server success! ConnID %d, ConnSeq %d",
           nConnID, nConnSeq);
    const int nFrom = bCommand ? T::STATE_COMMAND_CONNECTING : T::STATE_DATA_CONNECTING;
    // Without a proxy the command channel goes on to read the greeting and the data channel to
    // send RETR. Types 8 and 9 put a SOCKS4 or SOCKS5 handshake in between, which then continues
    // at the same target: with type 9 the command channel goes COMMAND_CONNECTING, SOCKS5_AUTH,
    // COMMAND_CONNECTED.
    switch (p->ProxyType()) {
        case 0:
            return Enter(bCommand ? T::STATE_COMMAND_CONNECTED : T::STATE_RETR_REQUEST, nFrom, p);
        case 8:
            return Enter(T::STATE_SOCKS4_AUTH, nFrom, p);
        case 9:
            return Enter(T::STATE_SOCKS5_AUTH, nFrom, p);
        default:
            KH_LOG(LOG_LEVEL_ERR, "FTP download unsupport proxy type: %d", p->ProxyType());
            return -1;
    }
}

}  // namespace

int CDGFtpStateCommandConnecting::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    // Entered from Init alone. If a step below fails, its code is returned and the state stays
    // Init; whatever was already created remains in the connection and is released or reused by
    // the next attempt.
    if (p == nullptr || nFromIndex != T::STATE_INIT) return -1;
    p->ReleaseDataConnection();
    p->ReleaseCommandConnection();
    p->m_pCommandConn = NewChannel(p, "Ftp Logic Connection create command tcp connection failed!",
                                   "Ftp Command Connection init fail in "
                                   "CDGFtpStateCommandConnecting::transition");
    if (p->m_pCommandConn == nullptr) return -1;
    p->m_uiCommandCountdown = Timeout(p);
    p->m_bReadLimited = false;
    p->m_uiReadLimitLeft = CDGFtpLogicConnection::READ_LIMIT_PER_TICK;
    // A block left from an earlier attempt is used again, since not every way back to Init frees
    // it. EmptyReplyBuffer comes after both blocks exist and drops any old reply text.
    if (p->m_pCommandSendBlock == nullptr) p->m_pCommandSendBlock = NewCommandBlock();
    if (p->m_pCommandSendBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Command request sending buffer create failed for memory limitation!");
        return -1;
    }
    if (p->m_pCommandRecvBlock == nullptr) p->m_pCommandRecvBlock = NewCommandBlock();
    if (p->m_pCommandRecvBlock == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Command response receiving buffer create failed for memory limitation!");
        return -1;
    }
    p->EmptyReplyBuffer();
    // A new login starts without a piece. In the data modes CommandConnected claims one after the
    // greeting; in info mode this waits until InfoCompleted is started.
    p->m_uiPieceLeft = 0;
    p->CleanPieceRelatedInfo();
    if (StartConnect(p, p->m_pCommandConn, p->m_szHost, p->m_nPort) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connect failed in CDGFtpStateCommandConnecting::transition!");
        return CONN_CONNECT_FAIL;
    }
    Become(p, T::STATE_COMMAND_CONNECTING, nFromIndex);
    return 0;
}

int CDGFtpStateCommandConnecting::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    return ConnectingService(p, pEvent, true);
}

int CDGFtpStateDataConnecting::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr || nFromIndex != T::STATE_REST_RESPONSE) return -1;
    p->EmptyReplyBuffer();
    // A data connection serves a single RETR, so any previous one is dropped before the new
    // channel takes its place. The port was stored by the PASV response, which has to come before
    // this state.
    p->ReleaseDataConnection();
    p->m_pDataConn = NewChannel(p, "Ftp Logic Connection create data tcp connection failed!",
                                "Ftp Data Connection init fail in "
                                "CDGFtpStateDataConnecting::transition");
    if (p->m_pDataConn == nullptr) return -1;
    p->m_uiDataCountdown = Timeout(p);
    if (StartConnect(p, p->m_pDataConn, p->m_szDataHost, p->m_nDataPort) != 0) {
        KH_LOG(LOG_LEVEL_ERR, "Tcp Connect failed in CDGFtpStateDataConnecting::transition!");
        return CONN_CONNECT_FAIL;
    }
    Become(p, T::STATE_DATA_CONNECTING, nFromIndex);
    return 0;
}

int CDGFtpStateDataConnecting::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    return ConnectingService(p, pEvent, false);
}

// ---- InfoCompleted

int CDGFtpStateInfoCompleted::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr || nFromIndex != T::STATE_SIZE_RESPONSE) return -1;
    p->EmptyReplyBuffer();
    Become(p, T::STATE_INFO_COMPLETED, nFromIndex);
    return CONN_INFO_DONE;
}

int CDGFtpStateInfoCompleted::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK: {
            // The mode is switched first, so the states that follow take the data path. If no
            // piece is available, the state stays InfoCompleted and a later START_TASK tries
            // again; otherwise the existing login is reused and TYPE is the next command.
            p->m_nFlowMode = CDGFtpLogicConnection::FLOW_GET_DATA;
            int nRet = p->HandleCreatePiece();
            if (nRet != 0) return nRet;
            return Enter(T::STATE_TYPE_REQUEST, T::STATE_INFO_COMPLETED, p);
        }
        case STOP_TASK:
            LogStop("CDGFtpStateInfoCompleted::Connection (%d,%d) receive stop event", p);
            // Deleting does not accept this state as an origin, so a pending operation could not
            // be cancelled and waited for here. It is reported as an error instead of a normal
            // stop.
            if (p->m_pCommandConn != nullptr &&
                (p->m_pCommandConn->IsReadPending() || p->m_pCommandConn->IsWritePending())) {
                KH_LOG(LOG_LEVEL_ERR, "There should be NO Asynch action on Ftp INOF_COMPLETED state");
                return -1;
            }
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            return -1;
    }
}

// ---- PortRequest, PortResponse: never entered (passive mode only)

int CDGFtpStatePortRequest::service(CDGFtpLogicConnection*, stFtpEvent_t*) {
    return 0;
}
int CDGFtpStatePortRequest::transition(int, CDGFtpLogicConnection*) {
    return 0;
}
int CDGFtpStatePortResponse::service(CDGFtpLogicConnection*, stFtpEvent_t*) {
    return 0;
}
int CDGFtpStatePortResponse::transition(int, CDGFtpLogicConnection*) {
    return 0;
}

// ---- DataReceiving

int CDGFtpStateDataReceiving::ReceiveData(CDGFtpLogicConnection* p) {
    if (p->m_pDataConn == nullptr) return CONN_RECVREQ_FAIL;
    // Having no read to start is a normal result. A pending read must finish first, and with the
    // tick's budget used up the connection stays in this state with nothing pending until a timer
    // event comes after ResetCounters.
    if (p->m_pDataConn->IsReadPending() || p->m_bReadLimited) return 0;
    if (p->m_pPieceData == nullptr || p->m_pPieceData->m_pDataBlock == nullptr) return -1;
    // A read is bounded by the piece so that it cannot take bytes belonging to the next one, which
    // may continue on this same data connection. With 65,536 bytes left in the piece and a full
    // budget of 20,971,520, the plan is 65,536.
    const uint32_t uiPlan = std::min(p->m_uiPieceLeft, p->m_uiReadLimitLeft);
    if (uiPlan == 0 || p->m_pDataConn->Read(*p->m_pPieceData->m_pDataBlock, uiPlan) != 0)
        return CONN_RECVREQ_FAIL;
    KH_LOG(LOG_LEVEL_MSG, "STATE_DATA_RECEIVING::ReceiveData exit with success.");
    return 0;
}

int CDGFtpStateDataReceiving::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr) return -1;
    // Coming from the RETR response, a new transfer begins. Coming from DataCompleted, a
    // continuous piece goes on reading the transfer already running, without any command.
    if (nFromIndex != T::STATE_RETR_RESPONSE && nFromIndex != T::STATE_DATA_COMPLETED)
        return p->CheckConnAsynStop(-1, T::STATE_DATA_RECEIVING);
    if (nFromIndex == T::STATE_RETR_RESPONSE) p->EmptyReplyBuffer();
    p->m_uiDataCountdown = Timeout(p);
    int nRet = ReceiveData(p);
    // The state is also entered when ReceiveData returned 0 because the budget is spent; the first
    // read then starts on a later timer event.
    if (nRet == 0) Become(p, T::STATE_DATA_RECEIVING, nFromIndex);
    return p->CheckConnAsynStop(nRet, T::STATE_DATA_RECEIVING);
}

int CDGFtpStateDataReceiving::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    const int nIndex = T::STATE_DATA_RECEIVING;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop("CDGFtpStateDataReceiving::Connection (%d,%d) receive stop event", p);
            return p->CheckConnAsynStop(CONN_STOPPED, nIndex);
        case ET_TIMER:
            // The countdown moves only while a read is pending, so waiting for a new budget does
            // not count as idleness of the server.
            if (p->m_uiDataCountdown == 0) return p->CheckConnAsynStop(CONN_RECVRSP_FAIL, nIndex);
            if (p->m_pDataConn != nullptr && p->m_pDataConn->IsReadPending()) --p->m_uiDataCountdown;
            // Reading goes on once ResetCounters has renewed the budget.
            return p->CheckConnAsynStop(ReceiveData(p), nIndex);
        case ET_MESSAGERECV:
            break;
        default:
            return p->CheckConnAsynStop(-1, nIndex);
    }
    if (p->m_pDataConn != nullptr) p->m_pDataConn->ClearReadPending();
    p->m_uiDataCountdown = Timeout(p);
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pEvent->pEventBody is null");
        return p->CheckConnAsynStop(-1, nIndex);
    }
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) recv message failed",
               static_cast<int>(pElement->uiID), static_cast<int>(pElement->uiSeq));
        return p->CheckConnAsynStop(CONN_RECVRSP_FAIL, nIndex);
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_STA, "%s read 0 byte, maybe server reset the connection.",
               p->GetIDText());
        return p->CheckConnAsynStop(CONN_PEER_CLOSED, nIndex);
    }
    p->m_uiRecvDataBytes += uiDone;
    // After 16,384 bytes of a 65,536-byte piece with a full budget, 20,955,136 of the budget and
    // 49,152 of the piece are left, and the next read asks for 49,152. Both values stop at 0
    // instead of wrapping.
    p->m_uiReadLimitLeft = uiDone >= p->m_uiReadLimitLeft ? 0 : p->m_uiReadLimitLeft - uiDone;
    // Stops further reads for this tick. ReceiveData tests this flag before it plans a size, so a
    // spent budget is a pause, whereas a planned size of 0 would count as a failed request.
    if (p->m_uiReadLimitLeft == 0) p->m_bReadLimited = true;
    p->m_uiPieceLeft = uiDone >= p->m_uiPieceLeft ? 0 : p->m_uiPieceLeft - uiDone;
    // Tested before another read is started: a finished piece must have no read pending on it when
    // it is handed in.
    if (p->m_uiPieceLeft == 0) return Enter(T::STATE_DATA_COMPLETED, nIndex, p);
    return p->CheckConnAsynStop(ReceiveData(p), nIndex);
}

// ---- DataCompleted

int CDGFtpStateDataCompleted::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr || nFromIndex != T::STATE_DATA_RECEIVING) return -1;
    // The piece is handed in before the state changes. If that fails, its code is returned and the
    // state stays DataReceiving; otherwise CONN_PIECE_DONE reports the finished piece to the
    // caller.
    int nRet = p->HandlePieceFinish();
    if (nRet != 0) return nRet;
    Become(p, T::STATE_DATA_COMPLETED, nFromIndex);
    return CONN_PIECE_DONE;
}

int CDGFtpStateDataCompleted::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    switch (pEvent->uiCode) {
        case START_TASK: {
            int nRet = p->HandleCreatePiece();
            // No further piece for this connection. It goes back to Init, which closes both
            // channels, and the piece code is returned so that the caller learns the reason.
            if (nRet != 0) {
                if (Enter(T::STATE_INIT, T::STATE_DATA_COMPLETED, p) != 0) return -1;
                return nRet;
            }
            CDGPieceData* pPiece = p->m_pPieceData;
            // A continuous piece is simply the next part of the running transfer, so the open data
            // connection is read on and no commands are sent.
            if (pPiece->m_bContinuous) {
                p->m_nFlowMode = CDGFtpLogicConnection::FLOW_GET_DATA;
                KH_LOG(LOG_LEVEL_MSG,
                       "Ftp Connection get a continued piece(piece/block: %d/%d) for download!",
                       static_cast<int>(pPiece->m_uiPieceID), static_cast<int>(pPiece->m_uiBlockID));
                return Enter(T::STATE_DATA_RECEIVING, T::STATE_DATA_COMPLETED, p);
            }
            // Set before PASV is sent, because PasvReply looks at the mode to decide whether
            // replies from the dropped transfer must be passed over. The login and the command
            // connection are kept; only the data connection is replaced.
            p->m_nFlowMode = CDGFtpLogicConnection::FLOW_GET_DATA_DISCONTINUED;
            KH_LOG(LOG_LEVEL_MSG,
                   "Ftp Connection get a discontinued piece(piece/block: %d/%d) for download!",
                   static_cast<int>(pPiece->m_uiPieceID), static_cast<int>(pPiece->m_uiBlockID));
            p->ReleaseDataConnection();
            return Enter(T::STATE_PASV_REQUEST, T::STATE_DATA_COMPLETED, p);
        }
        case STOP_TASK:
            LogStop("CDGFtpStateDataCompleted::Connection (%d,%d) receive stop event", p);
            if (p->m_pDataConn != nullptr && p->m_pDataConn->IsReadPending()) {
                KH_LOG(LOG_LEVEL_ERR, "There should be NO Asynch action on Ftp DATA_COMPLETED state");
                return -1;
            }
            return CONN_STOPPED;
        case ET_TIMER:
            return 0;
        default:
            return -1;
    }
}

// ---- Deleting

int CDGFtpStateDeleting::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    if (p == nullptr) return -1;
    // These origins are refused because they have no read or write to cancel: their own services
    // answer a stop directly. Deleting refuses itself too, so a second failure cannot start the
    // cancelling again.
    switch (nFromIndex) {
        case T::STATE_INIT:
        case T::STATE_COMMAND_CONNECTING:
        case T::STATE_INFO_COMPLETED:
        case T::STATE_PORT_REQUEST:
        case T::STATE_PORT_RESPONSE:
        case T::STATE_DATA_CONNECTING:
        case T::STATE_DATA_COMPLETED:
        case T::STATE_DELETING:
            return -1;
        default:
            if (nFromIndex < 0 || nFromIndex >= T::STATE_COUNT) return -1;
    }
    for (CDGConnection* pConn : {p->m_pCommandConn, p->m_pDataConn}) {
        if (pConn == nullptr) continue;
        if (pConn->IsReadPending())
            LogStop("CDGFtpStateDeleting::Connection (%d,%d) cancel read stream", p);
        if (pConn->IsWritePending())
            LogStop("CDGFtpStateDeleting::Connection (%d,%d) cancel write stream", p);
        // Cancelling does not end an operation at once; its completion still arrives as an event.
        // The pending flags therefore stay set here, and service clears them one by one.
        if (pConn->IsReadPending() || pConn->IsWritePending()) pConn->CancelOperations();
    }
    p->LogStateChange("", "STATE_DELETING");
    p->SetState(T::STATE_DELETING);
    return 0;
}

int CDGFtpStateDeleting::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    stEventElement_t* pElement = Element(pEvent);
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop("CDGFtpStateDeleting::Connection (%d,%d) receive stop event", p);
            break;
        case ET_CONNECT:
        // Neither event completes a read or a write, so neither can end the waiting.
        case ET_TIMER:
            return 0;
        case ET_MESSAGESEND: {
            bool bCleared = false;
            // The completion is matched to its channel, and one event clears at most one flag.
            // Clearing more would let the connection be reported as stopped while an operation
            // still uses its buffers. An event that matches no channel gives -1.
            for (CDGConnection* pConn : {p->m_pCommandConn, p->m_pDataConn}) {
                if (!bCleared && pConn != nullptr && pElement != nullptr && pConn->IsWriteFor(pElement)) {
                    pConn->ClearWritePending();
                    bCleared = true;
                }
            }
            if (!bCleared) return -1;
            break;
        }
        case ET_MESSAGERECV: {
            LogStop("CDGFtpStateDeleting::Connection (%d,%d) receive RECV callback", p);
            bool bCleared = false;
            for (CDGConnection* pConn : {p->m_pCommandConn, p->m_pDataConn}) {
                if (!bCleared && pConn != nullptr && pElement != nullptr && pConn->IsReadFor(pElement)) {
                    pConn->ClearReadPending();
                    bCleared = true;
                }
            }
            if (!bCleared) return -1;
            break;
        }
        default:
            return -1;
    }
    // The stop reason is given out after the last completion. If a command write and a data read
    // are both pending, the first completion returns 0 and the second returns the stored code, and
    // the caller can then release the connection.
    return p->IsAnythingPending() ? 0 : p->m_nStopReason;
}

// ---- SOCKS

namespace {

// Profile fields have a fixed size and need not end in a zero byte, so the length is searched for
// within the field alone.
std::string ProxyText(const char* sz, size_t nSize) {
    return std::string(sz, strnlen(sz, nSize));
}

// Returns a reference, so callers can reload or lower the countdown of the channel on which the
// handshake runs. m_pSocksConn must be set beforehand.
uint32_t& SocksCountdown(CDGFtpLogicConnection* p) {
    return p->m_pSocksConn == p->m_pDataConn ? p->m_uiDataCountdown : p->m_uiCommandCountdown;
}

int SocksTransition(int nFromIndex, CDGFtpLogicConnection* p, bool bSocks4) {
    if (p == nullptr) return -1;
    // The state being left tells which channel has just connected to the proxy. From it follow the
    // target host and port to ask the proxy for and the state to enter afterwards.
    const bool bCommand = nFromIndex == T::STATE_COMMAND_CONNECTING;
    if (!bCommand && nFromIndex != T::STATE_DATA_CONNECTING) return -1;
    const int nIndex = bSocks4 ? T::STATE_SOCKS4_AUTH : T::STATE_SOCKS5_AUTH;
    p->m_pSocksConn = bCommand ? p->m_pCommandConn : p->m_pDataConn;
    p->m_nSocksNextState = bCommand ? T::STATE_COMMAND_CONNECTED : T::STATE_RETR_REQUEST;
    const char* szHost = bCommand ? p->m_szHost : p->m_szDataHost;
    const uint16_t usPort = static_cast<uint16_t>(bCommand ? p->m_nPort : p->m_nDataPort);
    kitholm::CSocksHandshake& hs = bSocks4 ? p->m_stSocks4Ctx : p->m_stSocks5Ctx;
    kitholm::CSocksHandshake::EVerdict eVerdict;
    bool bAuth = false;
    if (bSocks4) {
        // SOCKS4 requests carry an address instead of a name, so the one looked up during the
        // connect is preferred and the host text is the fallback. SOCKS5 below is given the host
        // itself.
        const char* szTarget =
            p->m_pSocksConn != nullptr ? p->m_pSocksConn->Socks4TargetAddress() : nullptr;
        eVerdict = hs.BeginSocks4(szTarget != nullptr ? szTarget : szHost, usPort);
        if (eVerdict == kitholm::CSocksHandshake::NO_TARGET)
            KH_LOG(LOG_LEVEL_ERR, "socks4 transition: can not get ip address from origin host:%s",
                   szHost);
    } else {
        const stProxyProfile_t* pProxy = p->m_stConnInfo.pstProxyInfo;
        // User and password are passed on only with authentication type 1; otherwise the handshake
        // gets empty strings and starts without them.
        bAuth = pProxy != nullptr && pProxy->nAuthType == 1;
        eVerdict = hs.BeginSocks5(
            szHost, usPort, bAuth,
            bAuth ? ProxyText(pProxy->sProxyUser, sizeof(pProxy->sProxyUser)) : std::string(),
            bAuth ? ProxyText(pProxy->sProxyPassword, sizeof(pProxy->sProxyPassword))
                  : std::string());
    }
    if (eVerdict != kitholm::CSocksHandshake::SEND_REQUEST || p->m_pSocksConn == nullptr) return -1;
    KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "Auth with Socks4 proxy: \n%s" : "Auth with Socks5 proxy: \n%s",
           hs.RequestForLog().c_str());
    if (p->m_pSocksConn->Write(*hs.SendBlock(), hs.SendBlock()->length()) != 0)
        return CONN_SENDREQ_FAIL;
    SocksCountdown(p) = Timeout(p);
    p->LogStateChange("STATE_COMMAND_CONNECTING/STATE_DATA_CONNECTING",
                      bSocks4 ? "STATE_SOCKS4_AUTH"
                              : (bAuth ? "STATE_SOCKS5_AUTH-ATTEMPT" : "STATE_SOCKS5_AUTH-NON_ATTEMPT"));
    p->SetState(nIndex);
    return 0;
}

// One step of the handshake: a finished write leads to a read of the proxy's reply, and the reply
// leads to more reading, another request, the next state or an error. The services pass the result
// to CheckConnAsynStop, so a stop during a pending read goes through Deleting.
int SocksStep(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent, bool bSocks4) {
    kitholm::CSocksHandshake& hs = bSocks4 ? p->m_stSocks4Ctx : p->m_stSocks5Ctx;
    const int nIndex = bSocks4 ? T::STATE_SOCKS4_AUTH : T::STATE_SOCKS5_AUTH;
    CDGConnection* pConn = p->m_pSocksConn;
    switch (pEvent->uiCode) {
        case STOP_TASK:
            LogStop(bSocks4 ? "CDGFtpStateSocks4Auth::Connection (%d,%d) receive stop event"
                            : "CDGFtpStateSocks5Auth::Connection (%d,%d) receive stop event",
                    p);
            return CONN_STOPPED;
        case ET_TIMER:
            // Same idle rule as in the response states: the countdown drops only while a reply is
            // awaited, and the tick that finds it at 0 fails.
            if (SocksCountdown(p) == 0) return CONN_RECVRSP_FAIL;
            if (pConn != nullptr && pConn->IsReadPending()) --SocksCountdown(p);
            return 0;
        case ET_MESSAGESEND:
        case ET_MESSAGERECV:
            break;
        default:
            return -1;
    }
    stEventElement_t* pElement = Element(pEvent);
    if (pElement == nullptr || pConn == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pEvent->pEventBody is null");
        return -1;
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    const char* szReadFail = bSocks4 ? "recv response from Socks4 proxy server failed."
                                     : "recv response from Socks5 proxy server failed.";
    if (pEvent->uiCode == ET_MESSAGESEND) {
        pConn->ClearWritePending();
        if (!pElement->bSuccess) {
            KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) send message failed", p->GetConnID(),
                   static_cast<int>(p->GetConnSeq()));
            return CONN_SENDRSP_FAIL;
        }
        p->m_uiSendBytes += uiDone;
        // After a short write the rest of the request is sent first. The reply is read for only
        // when the whole request is out.
        if (uiDone < SocketEventBytesRequested(pElement))
            return pConn->Write(*hs.SendBlock(), hs.SendBlock()->length()) != 0 ? CONN_SENDREQ_FAIL
                                                                                : 0;
        KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "<CDGFtpStateSocks4Auth::service>Exit! write stream finish!"
                                      : "<CDGFtpStatePassRequest::service>Exit! write stream finish!");
        SocksCountdown(p) = Timeout(p);
        // The handshake names the number of bytes to read. This matters because whatever follows
        // the proxy's last reply already belongs to the FTP server, such as the greeting that
        // CommandConnected waits for.
        if (pConn->Read(*hs.RecvBlock(), hs.BeginReply()) != 0) {
            KH_LOG(LOG_LEVEL_MSG, "%s", szReadFail);
            return CONN_SENDREQ_FAIL;
        }
        return 0;
    }
    pConn->ClearReadPending();
    SocksCountdown(p) = Timeout(p);
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) recv message failed", p->GetConnID(),
               static_cast<int>(p->GetConnSeq()));
        return CONN_RECVRSP_FAIL;
    }
    if (uiDone == 0) {
        KH_LOG(LOG_LEVEL_STA, "%s read 0 byte, maybe server reset the connection.", p->GetIDText());
        return CONN_PEER_CLOSED;
    }
    p->m_uiRecvProtocolBytes += uiDone;
    // Taken before OnReplyBytes, which may move the handshake on, so that a refusal is logged for
    // the step that was refused.
    const int nStep = hs.Step();
    switch (hs.OnReplyBytes(uiDone)) {
        case kitholm::CSocksHandshake::READ_MORE:
            if (pConn->Read(*hs.RecvBlock(), hs.ReplyBytesLeft()) != 0) {
                KH_LOG(LOG_LEVEL_MSG, "%s", szReadFail);
                return CONN_SENDREQ_FAIL;
            }
            return 0;
        // SOCKS5 takes several rounds, first agreeing on a method and then asking for the target,
        // so an accepted reply can call for another request. Its completion comes back as
        // ET_MESSAGESEND and starts the next read.
        case kitholm::CSocksHandshake::SEND_REQUEST:
            return pConn->Write(*hs.SendBlock(), hs.SendBlock()->length()) != 0 ? CONN_SENDREQ_FAIL
                                                                                : 0;
        case kitholm::CSocksHandshake::SUCCEEDED:
            KH_LOG(LOG_LEVEL_MSG, bSocks4 ? "Socks4 Proxy Auth success, enter next state."
                                          : "Socks5 Proxy Auth success, enter next state.");
            // The tunnel to the target is open and the channel now behaves like a direct one. The
            // next state was chosen in SocksTransition, and both possible targets accept the SOCKS
            // states as origins.
            return Enter(p->m_nSocksNextState, nIndex, p);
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

int CDGFtpStateSocks4Auth::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    return SocksTransition(nFromIndex, p, true);
}
int CDGFtpStateSocks4Auth::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    // The null test has to come first, as SocksStep uses p without checking it.
    if (p == nullptr) return -1;
    return p->CheckConnAsynStop(SocksStep(p, pEvent, true), T::STATE_SOCKS4_AUTH);
}
int CDGFtpStateSocks5Auth::transition(int nFromIndex, CDGFtpLogicConnection* p) {
    return SocksTransition(nFromIndex, p, false);
}
int CDGFtpStateSocks5Auth::service(CDGFtpLogicConnection* p, stFtpEvent_t* pEvent) {
    if (p == nullptr) return -1;
    return p->CheckConnAsynStop(SocksStep(p, pEvent, false), T::STATE_SOCKS5_AUTH);
}
