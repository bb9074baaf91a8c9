/*
 * Carries one FTP download over a command connection for the dialogue and a data connection,
 * driven by a state machine. ProcessEvent hands each event to the current state object from
 * CDGFtpStateTable, while this class supplies the steps: sending a command, collecting its reply,
 * taking a piece from the task and handing it back. A command goes out through one send block, and
 * HandleWriteStreamImpl moves on to the response state once its bytes are written. Failures pass
 * through CheckConnAsynStop, which holds back the end of the connection while socket operations
 * are still outstanding. init must run before any event, and fini gives back the piece, the
 * sockets and the buffers.
 */
#include "ftpconnection/CDGFtpLogicConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGFileConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"
#include "DGSocketEvent.h"
#include "log/CLogger.h"
#include "url/url_addr.h"
#include "ftpconnection/CDGFtpStates.h"
#include "ftpconnection/FtpReply.h"

namespace {

// Anonymous login, as an FTP URL without a user means; the password is the
// customary mailbox-style one.
const char* const ANONYMOUS_USER = "anonymous";
const char* const ANONYMOUS_PASSWORD = "anonymous@";

// A null source gives an empty text, and one longer than the target is cut, so the result is
// terminated in either case.
void CopyText(char* szOut, size_t nSize, const char* szIn) {
    std::snprintf(szOut, nSize, "%s", szIn != nullptr ? szIn : "");
}

// Takes the pointer by reference and nulls it, so releasing the same member again does nothing.
void ReleaseBlock(ACE_Message_Block*& p) {
    if (p != nullptr) p->release();
    p = nullptr;
}

}  // namespace

CDGFtpLogicConnection::CDGFtpLogicConnection() = default;

// Covers an object destroyed without fini; after fini these four pointers are already null and
// nothing is left to do here.
CDGFtpLogicConnection::~CDGFtpLogicConnection() {
    ReleaseBlock(m_pCommandSendBlock);
    ReleaseBlock(m_pCommandRecvBlock);
    for (CDGConnection** pp : {&m_pCommandConn, &m_pDataConn}) {
        if (*pp != nullptr) {
            (*pp)->Close();
            delete *pp;
            *pp = nullptr;
        }
    }
}

int CDGFtpLogicConnection::init(const stConnInfo_t& stConnInfo) {
    // Plain assignment that closes nothing: an object used before must have gone through fini
    // first, or its connections are lost.
    m_pCommandConn = m_pDataConn = nullptr;
    int nRet = CDGLogicConnection::init(stConnInfo);
    if (nRet != 0) return nRet;
    BuildConnIDPrintInfo();
    m_szHost[0] = m_szPath[0] = '\0';
    const url_addr* pUrl = m_stConnInfo.pUrlAddress;
    CopyText(m_szHost, sizeof(m_szHost), pUrl->GetHostName());
    std::snprintf(m_szPath, sizeof(m_szPath), "%s%s", pUrl->GetUrlPath(), pUrl->GetExtraInfo());
    m_nPort = pUrl->GetPortNumber();
    m_szUser[0] = m_szPassword[0] = '\0';
    CopyText(m_szUser, sizeof(m_szUser), pUrl->GetUserName());
    CopyText(m_szPassword, sizeof(m_szPassword), pUrl->GetPassword());
    // The user name alone decides: a URL with a password but no user has that password replaced by
    // the anonymous one.
    if (m_szUser[0] == '\0') {
        CopyText(m_szUser, sizeof(m_szUser), ANONYMOUS_USER);
        CopyText(m_szPassword, sizeof(m_szPassword), ANONYMOUS_PASSWORD);
    }
    KH_LOG(LOG_LEVEL_MSG, "%s Ftp connection initialised for user %s", m_szConnIDPrintInfo,
           m_szUser);
    // A failed allocation leaves the handshake without buffers; it refuses then.
    m_stSocks4Ctx.Create();
    m_stSocks5Ctx.Create();
    m_uiFileSize = 0;
    m_nFlowMode = FLOW_GET_INFO;
    SetState(CDGFtpStateTable::STATE_INIT);
    m_bNoPiece = false;
    return 0;
}

// Closes both sockets before the piece goes back to the task. The base class is finished last,
// because returning the piece still needs GetBelongTask.
void CDGFtpLogicConnection::fini() {
    LogStateChange("Destroyed", nullptr);
    ReleaseDataConnection();
    ReleaseCommandConnection();
    CleanPieceRelatedInfo();
    m_bReadLimited = false;
    m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    ReleaseBlock(m_pCommandSendBlock);
    ReleaseBlock(m_pCommandRecvBlock);
    m_uiPieceLeft = 0;
    m_szHost[0] = m_szPath[0] = '\0';
    // Clears the whole buffer, where the host and path above only lose their first byte, so the
    // password does not stay in memory.
    std::memset(m_szPassword, 0, sizeof(m_szPassword));
    m_stSocks4Ctx.Release();
    m_stSocks5Ctx.Release();
    CDGLogicConnection::fini();
}

// The index and the state object must change together: ProcessEvent runs the object, while
// IsWorking and DetailReport read the index.
void CDGFtpLogicConnection::SetState(int nIndex) {
    m_nStateIndex = nIndex;
    m_pCurState = CDGFtpStateTable::GetState(nIndex);
}

int CDGFtpLogicConnection::ProcessEvent(uint32_t uiCode, void* pValue) {
    // The event lives on this stack frame, so a state must not keep its address after service
    // returns.
    stFtpEvent_t stEvent{uiCode, pValue};
    if (m_pCurState == nullptr) return -1;
    return m_pCurState->service(this, &stEvent);
}

int CDGFtpLogicConnection::ProcessEvent(uint32_t uiCode) {
    return ProcessEvent(uiCode, nullptr);
}

bool CDGFtpLogicConnection::IsWorking() {
    // True in every state but the completed one, including the initial and the deleting state.
    return m_nStateIndex != CDGFtpStateTable::STATE_DATA_COMPLETED;
}

void CDGFtpLogicConnection::ResetCounters() {
    CDGLogicConnection::ResetCounters();
    RenewReadBudget();
}

void CDGFtpLogicConnection::RenewReadBudget() {
    m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    m_bReadLimited = false;
}

void CDGFtpLogicConnection::DetailReport() {
    KH_LOG(LOG_LEVEL_MSG, "%s state %s, flow %d, no piece %d", m_szConnIDPrintInfo,
           CDGFtpStateTable::GetStateLabel(m_nStateIndex), m_nFlowMode, m_bNoPiece ? 1 : 0);
}

// 0 stands for a direct connection, also when no proxy record was given.
int32_t CDGFtpLogicConnection::ProxyType() const {
    return m_stConnInfo.pstProxyInfo != nullptr ? m_stConnInfo.pstProxyInfo->nProxyType : 0;
}

// Looks at both connections, since a read on the data connection can be outstanding while the
// command connection is idle. CheckConnAsynStop relies on this.
bool CDGFtpLogicConnection::IsAnythingPending() const {
    for (const CDGConnection* p : {m_pCommandConn, m_pDataConn}) {
        if (p != nullptr && (p->IsReadPending() || p->IsWritePending())) return true;
    }
    return false;
}

void CDGFtpLogicConnection::ReleaseCommandConnection() {
    if (m_pCommandConn == nullptr) return;
    m_pCommandConn->Close();
    delete m_pCommandConn;
    m_pCommandConn = nullptr;
}

void CDGFtpLogicConnection::ReleaseDataConnection() {
    if (m_pDataConn == nullptr) return;
    m_pDataConn->Close();
    delete m_pDataConn;
    m_pDataConn = nullptr;
}

void CDGFtpLogicConnection::ChooseDataHost() {
    // Never the address a 227 reply names: a hostile server could aim the
    // client at another host.
    CopyText(m_szDataHost, sizeof(m_szDataHost), m_szHost);
    // Behind a proxy the socket's peer is the proxy and not the FTP server, so the host name from
    // the URL stays.
    if (ProxyType() != 0 || m_pCommandConn == nullptr) return;
    sockaddr_in sa{};
    socklen_t nLen = sizeof(sa);
    char szIP[INET_ADDRSTRLEN] = {};
    // Pins the data connection to the very address the command connection reached, as a host name
    // may resolve to several. If the look-up fails or the peer is not IPv4, the name copied above
    // remains.
    if (::getpeername(m_pCommandConn->GetHandle(), reinterpret_cast<sockaddr*>(&sa), &nLen) == 0 &&
        sa.sin_family == AF_INET && inet_ntop(AF_INET, &sa.sin_addr, szIP, sizeof(szIP)) != nullptr)
        CopyText(m_szDataHost, sizeof(m_szDataHost), szIP);
}

// 0 means the write was accepted, not that it has finished; completion arrives as an event at
// HandleWriteStreamImpl. Text that does not fit gives -1, a missing buffer or a refused write
// CONN_SENDREQ_FAIL. szLogFormat must take a string and then an int.
int CDGFtpLogicConnection::SendCommand(const char* szText, const char* szLogFormat,
                                       const char* szLogText) {
    if (m_pCommandSendBlock == nullptr || m_pCommandConn == nullptr) return CONN_SENDREQ_FAIL;
    ACE_Message_Block* pBlock = m_pCommandSendBlock;
    // The block is shared by all commands and HandleWriteStreamImpl writes again from it, so a new
    // command may only start once the previous one is fully written.
    std::memset(pBlock->base(), 0, COMMAND_BLOCK_SIZE);
    pBlock->reset();
    const size_t nLength = std::strlen(szText);
    if (nLength >= COMMAND_BLOCK_SIZE) {
        KH_LOG(LOG_LEVEL_ERR, "%s the command does not fit its %d byte buffer", m_szConnIDPrintInfo,
               static_cast<int>(COMMAND_BLOCK_SIZE - 1));
        return -1;
    }
    pBlock->copy(szText, nLength);
    // The log text is separate from the text sent so that PASS can show a masked line.
    KH_LOG(LOG_LEVEL_MSG, szLogFormat, szLogText, static_cast<int>(nLength));
    if (m_pCommandConn->Write(*pBlock, nLength) != 0) return CONN_SENDREQ_FAIL;
    return 0;
}

namespace {

// A URL's text must never add a command of its own.
bool RefuseUnsafe(const CDGFtpLogicConnection* p, const char* szArgument, const char* szWhat) {
    // True means refused: the caller returns -1 before anything reaches the send block.
    if (FtpArgumentIsSafe(szArgument)) return false;
    KH_LOG(LOG_LEVEL_ERR, "%s the URL's %s holds a line break; the command is not sent",
           p->GetIDText(), szWhat);
    return true;
}

}  // namespace

int CDGFtpLogicConnection::SendUserRequest() {
    if (RefuseUnsafe(this, m_szUser, "user name")) return -1;
    // The 16 spare bytes make an overlong argument fail instead of going out shortened: even when
    // snprintf cuts the text, COMMAND_BLOCK_SIZE + 15 characters remain, and SendCommand rejects
    // anything from COMMAND_BLOCK_SIZE up.
    char sz[COMMAND_BLOCK_SIZE + 16];
    std::snprintf(sz, sizeof(sz), "USER %s\r\n", m_szUser);
    return SendCommand(sz, "FTP Connection send USER request: \n%s size: %d", sz);
}

int CDGFtpLogicConnection::SendPassRequest() {
    if (RefuseUnsafe(this, m_szPassword, "password")) return -1;
    char sz[COMMAND_BLOCK_SIZE + 16];
    std::snprintf(sz, sizeof(sz), "PASS %s\r\n", m_szPassword);
    int nRet = SendCommand(sz, "FTP Connection send PASS request: \n%s size: %d", "PASS ****\r\n");
    std::memset(sz, 0, sizeof(sz));
    return nRet;
}

int CDGFtpLogicConnection::SendTypeRequest() {
    return SendCommand("TYPE I\r\n", "FTP Connection send TYPE request: \n%s size: %d",
                       "TYPE I\r\n");
}

int CDGFtpLogicConnection::SendPasvRequest() {
    return SendCommand("PASV \r\n", "FTP Connection send PASV request: \n%s size: %d", "PASV \r\n");
}

// Makes the following RETR begin at the piece's offset: a piece at 1048576 sends "REST 1048576".
// Without a piece the fixed REST_WITHOUT_PIECE is sent.
int CDGFtpLogicConnection::SendRestRequest() {
    const uint32_t uiOffset =
        m_pPieceData != nullptr ? m_pPieceData->m_uiOffset : static_cast<uint32_t>(REST_WITHOUT_PIECE);
    char sz[64];
    std::snprintf(sz, sizeof(sz), "REST %u\r\n", uiOffset);
    return SendCommand(sz, "FTP Connection send REST request: \n%s size: %d", sz);
}

int CDGFtpLogicConnection::SendSizeRequest() {
    if (RefuseUnsafe(this, m_szPath, "path")) return -1;
    char sz[COMMAND_BLOCK_SIZE + 16];
    std::snprintf(sz, sizeof(sz), "SIZE %s\r\n", m_szPath);
    return SendCommand(sz, "FTP Connection send SIZE request: \n%s size: %d", sz);
}

int CDGFtpLogicConnection::SendRetrRequest() {
    if (RefuseUnsafe(this, m_szPath, "path")) return -1;
    char sz[COMMAND_BLOCK_SIZE + 16];
    std::snprintf(sz, sizeof(sz), "RETR %s\r\n", m_szPath);
    return SendCommand(sz, "FTP Connection send RETR request: \n%s size: %d", sz);
}

// Resets the block and the space count together; ReadReply refuses to read once that count is 0.
void CDGFtpLogicConnection::EmptyReplyBuffer() {
    if (m_pCommandRecvBlock != nullptr) {
        std::memset(m_pCommandRecvBlock->base(), 0, COMMAND_BLOCK_SIZE);
        m_pCommandRecvBlock->reset();
    }
    m_uiReplySpaceLeft = REPLY_SPACE;
}

int CDGFtpLogicConnection::ReadReply() {
    // The buffer's last byte stays 0, so the reply is always a terminated text.
    if (m_pCommandConn == nullptr || m_pCommandRecvBlock == nullptr || m_uiReplySpaceLeft == 0 ||
        m_pCommandConn->Read(*m_pCommandRecvBlock, m_uiReplySpaceLeft) != 0)
        return CONN_RECVREQ_FAIL;
    return 0;
}

bool CDGFtpLogicConnection::IsResponseComplete(uint32_t uiBytes) const {
    if (uiBytes == 0 || m_pCommandRecvBlock == nullptr) return false;
    // Judges everything collected in the block, not just the last read, so a reply split over two
    // reads is recognised when its end arrives.
    return FtpReplyComplete(m_pCommandRecvBlock->rd_ptr(), m_pCommandRecvBlock->length());
}

// Shared by the states that send a command: nIndex is the state sending it, nResponseIndex the one
// that awaits the reply. With 20 bytes asked and 20 done it moves on; with 12 done it writes what
// the block still holds and stays in nIndex.
int CDGFtpLogicConnection::HandleWriteStreamImpl(stFtpEvent_t* pEvent, int nIndex,
                                                 int nResponseIndex, const char* szFinishLog) {
    // Must come before the checks below: a write still marked pending would make CheckConnAsynStop
    // wait for a completion that has already arrived.
    if (m_pCommandConn != nullptr) m_pCommandConn->ClearWritePending();
    stEventElement_t* pElement = static_cast<stEventElement_t*>(pEvent->pEventBody);
    if (pElement == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "Defence Code Check, v_pEvent->pEventBody is null");
        return CheckConnAsynStop(-1, nIndex);
    }
    if (!pElement->bSuccess) {
        KH_LOG(LOG_LEVEL_MSG, "Connection(%d,%d) send message failed",
               static_cast<int>(pElement->uiID), static_cast<int>(pElement->uiSeq));
        return CheckConnAsynStop(CONN_SENDRSP_FAIL, nIndex);
    }
    const uint32_t uiDone = SocketEventBytesTransferred(pElement);
    const uint32_t uiAsked = SocketEventBytesRequested(pElement);
    m_uiSendBytes += uiDone;
    if (uiDone >= uiAsked) {
        KH_LOG(LOG_LEVEL_MSG, "%s", szFinishLog);
        return CDGFtpStateTable::GetState(nResponseIndex)->transition(nIndex, this);
    }
    if (nIndex == CDGFtpStateTable::STATE_USER_REQUEST)
        KH_LOG(LOG_LEVEL_MSG,
               "<CDGFtpStateUserRequest::service>Exit! write stream not finish. planed %d, "
               "tranfered %d",
               static_cast<int>(uiAsked), static_cast<int>(uiDone));
    if (m_pCommandConn == nullptr ||
        m_pCommandConn->Write(*m_pCommandSendBlock, m_pCommandSendBlock->length()) != 0)
        return CheckConnAsynStop(CONN_SENDREQ_FAIL, nIndex);
    return 0;
}

int CDGFtpLogicConnection::HandleCreatePiece() {
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, pTask is null in Ftp HandleCreatePiece.Conn(%d, %d), TaskID(%d)",
               GetConnID(), static_cast<int>(GetConnSeq()), m_stConnInfo.stParent.nTaskID);
        return -1;
    }
    CDGPieceData* pPiece = nullptr;
    int nRet = pTask->GetPieceData(this, &pPiece);
    // The task's own code is passed on unchanged, so the caller can tell it from the -1 used here
    // for a missing task or piece.
    if (nRet != 0) return nRet;
    if (pPiece == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, pPieceData is null in Ftp HandleCreatePiece.Conn(%d, %d), "
               "TaskID(%d)",
               GetConnID(), static_cast<int>(GetConnSeq()), m_stConnInfo.stParent.nTaskID);
        return -1;
    }
    // From here the connection holds the piece until HandlePieceFinish reports it completed or
    // CleanPieceRelatedInfo cancels it.
    m_pPieceData = pPiece;
    m_uiPieceLeft = pPiece->m_uiLength;
    KH_LOG(LOG_LEVEL_MSG,
           "Ftp Conn(%d, %d) create a new (piece %d, Block %d) in HandleCreatePiece. TaskID(%d)!",
           GetConnID(), static_cast<int>(GetConnSeq()), static_cast<int>(pPiece->m_uiPieceID),
           static_cast<int>(pPiece->m_uiBlockID), m_stConnInfo.stParent.nTaskID);
    return 0;
}

int CDGFtpLogicConnection::HandlePieceFinish() {
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "Defence Code Check, GetTask is null in Ftp HandlePieceFinish.Conn(%d, %d), Task(%d)",
               GetConnID(), static_cast<int>(GetConnSeq()), m_stConnInfo.stParent.nTaskID);
        return -1;
    }
    CDGPieceData* pPiece = m_pPieceData;
    if (pPiece == nullptr) return -1;
    // The numbers are kept because the piece itself is handed to the task below and is not touched
    // afterwards.
    m_nLastBlockID = static_cast<int32_t>(pPiece->m_uiBlockID);
    m_nLastPieceID = static_cast<int32_t>(pPiece->m_uiPieceID);
    KH_LOG(LOG_LEVEL_MSG, "Ftp Conn(%d, %d) download piece finish! PieceID: %d, BlockID: %d.TaskID(%d)",
           GetConnID(), static_cast<int>(GetConnSeq()), m_nLastPieceID, m_nLastBlockID,
           m_stConnInfo.stParent.nTaskID);
    // Cleared before PieceCompleted, so whatever the task does in that call finds no current piece
    // here, and a later clean-up cannot cancel a finished one.
    m_pPieceData = nullptr;
    m_uiPieceLeft = 0;
    pTask->PieceCompleted(pPiece, this);
    return 0;
}

// Gives an unfinished piece back to the task. After HandlePieceFinish there is none, and only the
// remembered numbers go back to -1.
void CDGFtpLogicConnection::CleanPieceRelatedInfo() {
    if (m_pPieceData != nullptr) {
        IDGConnTask* pTask = GetBelongTask(true);
        if (pTask == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "Defence Code Checking! Task Pointer failed in CleanPieceRelatedInfo.");
            return;
        }
        pTask->PieceCanceled(m_pPieceData, this);
        m_pPieceData = nullptr;
        KH_LOG(LOG_LEVEL_MSG, "Piece Canceled when connection close!");
    }
    m_nLastBlockID = -1;
    m_nLastPieceID = -1;
}

// Decides how a failure ends. With nothing outstanding the code is returned for the caller to act
// on; otherwise the connection goes to the deleting state, since a completion still to come refers
// to it. For example, -1 during a pending data read is stored as the stop reason, and the result
// is that of the transition.
int CDGFtpLogicConnection::CheckConnAsynStop(int32_t nCode, int nIndex) {
    if (nCode == 0) return 0;
    if (!IsAnythingPending()) return nCode;
    KH_LOG(LOG_LEVEL_ERR,
           "%s find connection asyn operation and stopreason "
           "%d!<CDGFtpLogicConnection::CheckConnAsynStop>",
           m_szConnIDPrintInfo, nCode);
    // Stored before the transition, whose result replaces nCode as the return value; otherwise the
    // reason would be lost.
    m_nStopReason = nCode;
    return CDGFtpStateTable::GetState(CDGFtpStateTable::STATE_DELETING)->transition(nIndex, this);
}
