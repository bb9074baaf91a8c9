/*
 * Carries one HTTP download connection: it owns the TCP connection, the head and chunk buffers and
 * the piece being filled, while the current state object decides how events are handled.
 * ProcessEvent passes each event to that state, and the states use the methods here to send the
 * request and move from piece to piece. A body of known length goes through HandleCreatePiece and
 * HandlePieceFinish; a chunked one goes through RunChunkParser, OnChunkData and the ForChunk
 * variants. Pieces come from the task and go back to it as completed or cancelled. Stops pass
 * through CheckConnAsynStop, which waits for pending reads and writes.
 */
#include "httpconnection/CDGHttpLogicConnection.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <ace/Message_Block.h>

#include "CDGConnection.h"
#include "CDGFileConnection.h"
#include "CDGPieceData.h"
#include "IDGConnTask.h"
#include "log/CLogger.h"
#include "http/HttpUtility.h"
#include "url/url_addr.h"
#include "httpconnection/CDGHttpStates.h"

namespace {

// Cuts text that is too long, terminates the result and turns null into an empty string.
void CopyText(char* szOut, size_t nSize, const char* szIn) {
    std::snprintf(szOut, nSize, "%s", szIn != nullptr ? szIn : "");
}

}  // namespace

CDGHttpLogicConnection::CDGHttpLogicConnection() = default;

// Frees whatever fini() has not already released and set to null. A piece still held is given back
// to the task in fini(), not here.
CDGHttpLogicConnection::~CDGHttpLogicConnection() {
    if (m_pMessageSendHead != nullptr) m_pMessageSendHead->release();
    if (m_pMessageRecvHead != nullptr) m_pMessageRecvHead->release();
    if (m_pChunkRecvBlock != nullptr) m_pChunkRecvBlock->release();
    if (m_pHttpConn != nullptr) {
        m_pHttpConn->Close();
        delete m_pHttpConn;
    }
}

int CDGHttpLogicConnection::init(const stConnInfo_t& stConnInfo) {
    int nRet = CDGLogicConnection::init(stConnInfo);
    if (nRet != 0) return nRet;
    BuildConnIDPrintInfo();
    m_szHost[0] = '\0';
    m_szPath[0] = '\0';
    // The URL is dereferenced without a check, so the connection record must carry one.
    const url_addr* pUrl = m_stConnInfo.pUrlAddress;
    CopyText(m_szHost, sizeof(m_szHost), pUrl->GetHostName());
    // Path and extra part are joined here once, so that BuildRequest can use m_szPath as it
    // stands.
    std::snprintf(m_szPath, sizeof(m_szPath), "%s%s", pUrl->GetUrlPath(), pUrl->GetExtraInfo());
    m_nPort = pUrl->GetPortNumber();
    m_pChunkRecvBlock = nullptr;
    // Drops any parse position from earlier use; a new body has to start at a chunk size line.
    m_ChunkParser.Reset();
    // A failed allocation leaves the handshake without buffers; it refuses then.
    m_stSocks4Ctx.Create();
    m_stSocks5Ctx.Create();
    SetState(CDGHttpStateTable::STATE_INIT, "STATE_INIT");
    m_pCurState = CDGHttpStateTable::GetState(CDGHttpStateTable::STATE_INIT);
    return 0;
}

void CDGHttpLogicConnection::fini() {
    LogStateChange("Destroyed", nullptr);
    // The TCP connection goes first, so nothing can still arrive for the piece and buffers
    // released below.
    ReleaseTcpConnection();
    // Gives an unfinished piece back to the task. It has to run before the base fini, while the
    // connection still knows its task.
    CleanPieceRelatedInfo();
    m_bReadLimited = 0;
    m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    if (m_pMessageSendHead != nullptr) m_pMessageSendHead->release();
    if (m_pMessageRecvHead != nullptr) m_pMessageRecvHead->release();
    // Set to null so that the destructor does not release the blocks a second time.
    m_pMessageSendHead = m_pMessageRecvHead = nullptr;
    m_uiHeadSpaceLeft = HEAD_SPACE;
    m_uiHeaderLen = 0;
    m_uiPieceLeft = 0;
    m_szHost[0] = m_szPath[0] = '\0';
    m_nPort = 0;
    if (m_pChunkRecvBlock != nullptr) m_pChunkRecvBlock->release();
    m_pChunkRecvBlock = nullptr;
    m_stSocks4Ctx.Release();
    m_stSocks5Ctx.Release();
    SetState(CDGHttpStateTable::STATE_INIT, "STATE_INIT");
    CDGLogicConnection::fini();
}

// Index and state object change together, since ProcessEvent uses the object while IsWorking and
// CheckConnAsynStop go by the index. A null name leaves the old text in place.
void CDGHttpLogicConnection::SetState(int nIndex, const char* szStateName) {
    m_nStateIndex = nIndex;
    m_pCurState = CDGHttpStateTable::GetState(nIndex);
    if (szStateName != nullptr) CopyText(m_szStateName, sizeof(m_szStateName), szStateName);
}

int CDGHttpLogicConnection::ProcessEvent(uint32_t uiCode, void* pValue) {
    stHttpEvent_t stEvent{uiCode, pValue};
    // Without a state, before init, an event is answered with -1.
    if (m_pCurState == nullptr) return -1;
    return m_pCurState->service(this, &stEvent);
}

int CDGHttpLogicConnection::ProcessEvent(uint32_t uiCode) {
    return ProcessEvent(uiCode, nullptr);
}

bool CDGHttpLogicConnection::IsWorking() {
    // Every state but READBODYOK counts as working, Init included.
    return m_nStateIndex != CDGHttpStateTable::STATE_READBODYOK;
}

void CDGHttpLogicConnection::ResetCounters() {
    CDGLogicConnection::ResetCounters();
    // The read allowance is renewed together with the counters, which also lifts a read limit that
    // was reached.
    RenewReadBudget();
}

void CDGHttpLogicConnection::RenewReadBudget() {
    m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    m_bReadLimited = 0;
}

void CDGHttpLogicConnection::DetailReport() {
    KH_LOG(LOG_LEVEL_MSG, "--------- Conn(%d) Detail Report Start ---------", GetConnID());
    if (m_pHttpConn != nullptr && m_pHttpConn->IsConnectPending())
        KH_LOG(LOG_LEVEL_MSG, "Operation: Try to Aysn Connect Now");
    if (IsReadPending()) KH_LOG(LOG_LEVEL_MSG, "Operation: Try to Aysn Read Now");
    if (m_bReadLimited)
        KH_LOG(LOG_LEVEL_MSG, "Limitation: Limit to Read");
    else
        KH_LOG(LOG_LEVEL_MSG, "Limitation: Left %d bytes and then limit to read",
               static_cast<int>(m_uiReadLimitLeft));
    KH_LOG(LOG_LEVEL_MSG, "State: %s", m_szStateName);
    KH_LOG(LOG_LEVEL_MSG, "-------- Conn(%d) Detail Report End Task-----------", GetConnID());
}

bool CDGHttpLogicConnection::IsReadPending() const {
    // Without a TCP connection nothing can be pending, so after ReleaseTcpConnection
    // CheckConnAsynStop returns its code at once.
    return m_pHttpConn != nullptr && m_pHttpConn->IsReadPending();
}

bool CDGHttpLogicConnection::IsWritePending() const {
    return m_pHttpConn != nullptr && m_pHttpConn->IsWritePending();
}

void CDGHttpLogicConnection::ReleaseTcpConnection() {
    if (m_pHttpConn == nullptr) return;
    m_pHttpConn->Close();
    delete m_pHttpConn;
    // Makes a second call harmless and lets the pending checks answer false.
    m_pHttpConn = nullptr;
}

int CDGHttpLogicConnection::BuildRequest() {
    IDGConnTask* pTask = GetBelongTask();
    const char* szReferer = nullptr;
    if (pTask != nullptr) szReferer = pTask->GetRefURL();
    // The request starts at the offset of the piece held, or at 0 when there is none, so a piece
    // has to be fetched before the request if the download is to begin elsewhere.
    int64_t llRangeStart = m_pPieceData != nullptr ? m_pPieceData->m_uiOffset : 0;
    const stProxyProfile_t* pProxy = m_stConnInfo.pstProxyInfo;
    int32_t nProxyType = pProxy != nullptr ? pProxy->nProxyType : 0;
    int32_t nAuthType = pProxy != nullptr ? pProxy->nAuthType : 0;
    bool bViaProxy = false;
    bool bProxyAuth = false;
    // These proxy types leave the request as it would be without a proxy. Type 1 is the one that
    // changes its text, with credentials added only for authentication type 1. Any other
    // combination is refused before anything is written.
    if (nProxyType == 0 || nProxyType == 8 || nProxyType == 9) {
    } else if (nProxyType == 1 && (nAuthType == 0 || nAuthType == 1)) {
        bViaProxy = true;
        bProxyAuth = nAuthType == 1;
    } else {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, m_stConnInfo.pstProxyInfo->nProxyType %d or nAuthType %d is "
               "invalid!",
               m_szConnIDPrintInfo, nProxyType, nAuthType);
        return -1;
    }
    ACE_Message_Block* pBlock = m_pMessageSendHead;
    // The block's last byte stays a terminator for the log copy.
    if (!BuildHttpGetRequest(m_szHost, static_cast<uint16_t>(m_nPort), m_szPath, pBlock->wr_ptr(),
                             pBlock->space() - 1, llRangeStart, bViaProxy, bProxyAuth,
                             bProxyAuth ? pProxy->sProxyUser : nullptr,
                             bProxyAuth ? pProxy->sProxyPassword : nullptr, szReferer)) {
        KH_LOG(LOG_LEVEL_ERR, "%s the get request does not fit its %d byte buffer",
               m_szConnIDPrintInfo, static_cast<int>(HEAD_SPACE));
        return -1;
    }
    // Remembers which offset was really asked for, since m_pPieceData may change before the
    // response is read.
    m_llRequestOffset = llRangeStart;
    // The builder wrote plain terminated text behind the block's back; moving the write pointer
    // makes length() cover it.
    pBlock->wr_ptr(std::strlen(pBlock->wr_ptr()));
    return 0;
}

int CDGHttpLogicConnection::SendGetRequest() {
    // The whole block is zeroed and its pointers go back to the base, so a reused block holds
    // nothing of an earlier request and BuildRequest has the full space.
    std::memset(m_pMessageSendHead->base(), 0, HEAD_BLOCK_SIZE);
    m_pMessageSendHead->reset();
    if (BuildRequest() != 0) return -1;
    size_t nLength = m_pMessageSendHead->length();
    KH_LOG(LOG_LEVEL_STA, "%s send get request: \n%s size: %d", m_szConnIDPrintInfo,
           HttpHeadForLog(m_pMessageSendHead->rd_ptr(), nLength).c_str(),
           static_cast<int>(nLength));
    // A failed write has its own code, apart from the -1 for a request that could not be built, so
    // the caller can tell the two cases apart.
    if (m_pHttpConn == nullptr || m_pHttpConn->Write(*m_pMessageSendHead, nLength) != 0)
        return CONN_SENDREQ_FAIL;
    return 0;
}

// Hands the full piece to the task and asks for the next one. A result of 0 means that the next
// piece follows directly and the current response can be read on; any other outcome goes through
// CheckConnAsynStop.
int CDGHttpLogicConnection::HandlePieceFinish() {
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, GetTask is null in Http HandlePieceFinish",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    CDGPieceData* pPiece = m_pPieceData;
    if (pPiece == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, pPieceData is null in HandlePieceFinish",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    // The identifiers are saved before the piece is handed over, because pPiece must not be read
    // after PieceCompleted.
    m_nLastBlockID = static_cast<int32_t>(pPiece->m_uiBlockID);
    m_nLastPieceID = static_cast<int32_t>(pPiece->m_uiPieceID);
    KH_LOG(LOG_LEVEL_MSG,
           "%s download piece(PID%d, BID%d) finish in HandlePieceFinish! offset:%d, size:%d",
           m_szConnIDPrintInfo, m_nLastPieceID, m_nLastBlockID,
           static_cast<int>(pPiece->m_uiOffset), static_cast<int>(pPiece->m_uiLength));
    // Cleared before the handover, so that a later CleanPieceRelatedInfo cannot cancel a piece
    // already reported as completed.
    m_pPieceData = nullptr;
    m_uiPieceLeft = 0;
    pTask->PieceCompleted(pPiece, this);
    CDGPieceData* pNext = nullptr;
    int nRet = pTask->GetPieceData(this, &pNext);
    if (nRet != 0) return CheckConnAsynStop(nRet);
    if (pNext == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, pPieceData is null in HandlePieceFinish",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    // Stored even when the piece is not continuous: the next request then takes its range start
    // from it.
    m_pPieceData = pNext;
    m_uiPieceLeft = pNext->m_uiLength;
    if (pNext->m_bContinuous) {
        KH_LOG(LOG_LEVEL_MSG, "%s create a new (PID%d, BID%d) in HandlePieceFinish",
               m_szConnIDPrintInfo, static_cast<int>(pNext->m_uiPieceID),
               static_cast<int>(pNext->m_uiBlockID));
        return 0;
    }
    KH_LOG(LOG_LEVEL_STA, "%s get discontinue piece(PID%d, BID%d) in HandlePieceFinish",
           m_szConnIDPrintInfo, static_cast<int>(pNext->m_uiPieceID),
           static_cast<int>(pNext->m_uiBlockID));
    // The open response delivers bytes that do not belong to this piece, so a new request is
    // needed.
    return CheckConnAsynStop(CONN_DISCONTINUE_PIECE);
}

// Fetches the connection's first piece. A return of 0 does not prove that there is one: the task
// may answer 0 with a null piece, so callers have to look at m_pPieceData.
int CDGHttpLogicConnection::HandleCreatePiece(bool bCheckOffset) {
    m_pPieceData = nullptr;
    // With no piece finished yet, -1 marks that there is no predecessor.
    m_nLastBlockID = -1;
    m_nLastPieceID = -1;
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, pTask is null in HandleCreatePiece",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    CDGPieceData* pPiece = nullptr;
    int nRet = pTask->GetPieceData(this, &pPiece);
    if (nRet != 0) return CheckConnAsynStop(nRet);
    if (pPiece == nullptr) {
        KH_LOG(LOG_LEVEL_STA, "%s create new piece but pPieceData is null in HandleCreatePiece",
               m_szConnIDPrintInfo);
        return 0;
    }
    m_pPieceData = pPiece;
    m_uiPieceLeft = pPiece->m_uiLength;
    // With bCheckOffset set, only a piece at the start of the file fits. One at offset 65536, for
    // example, answers CONN_DISCONTINUE_PIECE but stays in m_pPieceData for the request that
    // follows.
    if (bCheckOffset && pPiece->m_uiOffset != 0) {
        KH_LOG(LOG_LEVEL_STA, "%s get continue piece(PID%d, BID:%d) in HandleCreatePiece",
               m_szConnIDPrintInfo, static_cast<int>(pPiece->m_uiPieceID),
               static_cast<int>(pPiece->m_uiBlockID));
        return CheckConnAsynStop(CONN_DISCONTINUE_PIECE);
    }
    KH_LOG(LOG_LEVEL_MSG, "%s create a new (PID%d, BID%d) in HandleCreatePiece",
           m_szConnIDPrintInfo, static_cast<int>(pPiece->m_uiPieceID),
           static_cast<int>(pPiece->m_uiBlockID));
    return 0;
}

int CDGHttpLogicConnection::HandleCreatePieceForChunk() {
    m_pPieceData = nullptr;
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, pTask is null in HandleCreatePieceForChunk",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    CDGPieceData* pPiece = nullptr;
    int nRet = pTask->GetPieceData(this, &pPiece);
    // Stored whatever the code, so m_pPieceData is null if the task gave nothing. OnChunkData
    // checks for that before it copies.
    m_pPieceData = pPiece;
    return nRet;
}

int CDGHttpLogicConnection::HandlePieceFinishForChunk(bool bLastPiece) {
    IDGConnTask* pTask = GetBelongTask();
    if (pTask == nullptr) {
        KH_LOG(LOG_LEVEL_ERR,
               "%s Defence Code Check, GetTask is null in Http HandlePieceFinishForChunk",
               m_szConnIDPrintInfo);
        return CheckConnAsynStop(-1);
    }
    CDGPieceData* pPiece = m_pPieceData;
    // Having no piece is no error here: there is simply nothing to report.
    if (pPiece == nullptr) return 0;
    m_nLastBlockID = static_cast<int32_t>(pPiece->m_uiBlockID);
    m_nLastPieceID = static_cast<int32_t>(pPiece->m_uiPieceID);
    // The total size is not known in advance with chunked data, so the length is set from what was
    // received: a last piece holding 300 bytes in a larger block is reported as 300.
    pPiece->m_uiLength =
        pPiece->m_pDataBlock != nullptr ? static_cast<uint32_t>(pPiece->m_pDataBlock->length()) : 0;
    pPiece->m_bLastPiece = bLastPiece;
    KH_LOG(
        LOG_LEVEL_MSG,
        "%s download piece(PID%d, BID%d) finish in HandlePieceFinishForChunk! size:%d lastpiece:%d",
        m_szConnIDPrintInfo, m_nLastPieceID, m_nLastBlockID, static_cast<int>(pPiece->m_uiLength),
        bLastPiece ? 1 : 0);
    // As in HandlePieceFinish, the connection lets go of the piece before the task takes it.
    m_pPieceData = nullptr;
    pTask->PieceCompleted(pPiece, this);
    return 0;
}

void CDGHttpLogicConnection::CleanPieceRelatedInfo() {
    if (m_pPieceData != nullptr) {
        IDGConnTask* pTask = GetBelongTask(true);
        if (pTask == nullptr) {
            KH_LOG(LOG_LEVEL_ERR,
                   "%s Defence Code Checking! Task Pointer failed in CleanPieceRelatedInfo",
                   m_szConnIDPrintInfo);
            return;
        }
        KH_LOG(LOG_LEVEL_STA, "%s Piece(PID:%d, BID:%d) canceled for connection close",
               m_szConnIDPrintInfo, static_cast<int>(m_pPieceData->m_uiPieceID),
               static_cast<int>(m_pPieceData->m_uiBlockID));
        // Tells the task that the piece was not finished; the pointer is then dropped, so a second
        // call cancels nothing.
        pTask->PieceCanceled(m_pPieceData, this);
        m_pPieceData = nullptr;
    }
    m_nLastBlockID = -1;
    m_nLastPieceID = -1;
}

// Ends the connection with nCode, at once if no read or write is pending. Otherwise the code is
// kept in m_nStopReason and the connection moves to the Deleting state, so that it outlives the
// operations still under way. Callers should pass the result on, since it may then differ from
// nCode.
int CDGHttpLogicConnection::CheckConnAsynStop(int32_t nCode) {
    if (!IsReadPending() && !IsWritePending()) return nCode;
    KH_LOG(LOG_LEVEL_MSG,
           "%s find connection asyn operation and stopreason "
           "%d!<CDGHttpLogicConnection::CheckConnAsynStop>",
           m_szConnIDPrintInfo, nCode);
    m_nStopReason = nCode;
    return CDGHttpStateTable::GetState(CDGHttpStateTable::STATE_DELETING)
        ->transition(m_nStateIndex, this);
}

// Runs the parser until it reports something other than CHUNK_CONTINUE. The outcome is in
// nParseResult; the return value is 0 whatever the parser found. m_pChunkRecvBlock must have been
// allocated, as init() leaves it null.
int CDGHttpLogicConnection::RunChunkParser(int& nParseResult) {
    for (;;) {
        nParseResult = m_ChunkParser.ParseChunkInBuffer(*m_pChunkRecvBlock, *this);
        if (nParseResult != CDGHttpChunkParser::CHUNK_CONTINUE) return 0;
    }
}

// Spreads chunk data over as many pieces as it needs. With 100 bytes of room in each piece, 250
// bytes fill two, which are completed on the way, and leave 50 in a third that stays open.
int CDGHttpLogicConnection::OnChunkData(const char* pData, size_t nLength) {
    while (nLength > 0) {
        if (m_pPieceData == nullptr || m_pPieceData->m_pDataBlock == nullptr) {
            // Bytes with nowhere to go would be lost from the song.
            KH_LOG(LOG_LEVEL_ERR, "%s Defence Code Check, no piece for chunk data",
                   m_szConnIDPrintInfo);
            return -1;
        }
        ACE_Message_Block* pBlock = m_pPieceData->m_pDataBlock;
        size_t nRoom = pBlock->space();
        // Strictly greater: data that fills the block exactly takes the path below, so a full
        // piece is completed at once and the next one is fetched even with no bytes left over.
        if (nRoom > nLength) {
            pBlock->copy(pData, nLength);
            KH_LOG(LOG_LEVEL_MSG, "Write %d bytes to piecedata", static_cast<int>(nLength));
            return 0;
        }
        pBlock->copy(pData, nRoom);
        KH_LOG(LOG_LEVEL_MSG, "Write %d bytes to piecedata", static_cast<int>(nRoom));
        pData += nRoom;
        nLength -= nRoom;
        // False because more body may follow; a full block says nothing about the end of the data.
        int nRet = HandlePieceFinishForChunk(false);
        if (nRet != 0) return nRet;
        nRet = HandleCreatePieceForChunk();
        // Without a new piece the remaining bytes have no place to go, so the task's code ends the
        // copying.
        if (nRet != 0) return nRet;
    }
    return 0;
}
