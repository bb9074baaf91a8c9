// Arbitrary response bytes through the head and body states of Siftery's
// page connection, delivered in reads of sizes the input chooses, with
// ticks and an early close in between. The socket is a replay: a read
// started by a state is filled from the input and completed as event 204.
// Whatever the bytes, the connection ends with one result, a delivered body
// ends in its NUL and is no larger than the cap or the bytes sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ace/Message_Block.h>

#include "ChechHealthParam.h"
#include "FuzzQuietLog.h"
#include "httpconnection/CSGHttpLogicConnection.h"
#include "httpconnection/CSGHttpStates.h"

namespace {

using namespace siftery;

class CReplayConnection : public CSGHttpLogicConnection {
public:
    int StartConnect(const char*, uint16_t) override { return 0; }
    int StartRead(ACE_Message_Block& mb, size_t nBytes) override {
        if (nBytes == 0 || m_bRead || nBytes > mb.space()) return -1;
        m_pReadBlock = &mb;
        m_nReadAsked = nBytes;
        m_bRead = true;
        return 0;
    }
    int StartWrite(ACE_Message_Block& mb, size_t) override {
        if (m_bWrite) return -1;
        m_pWriteBlock = &mb;
        m_bWrite = true;
        return 0;
    }
    void CancelOperations() override { m_bCancelled = true; }
    bool IsReadPending() const override { return m_bRead; }
    bool IsWritePending() const override { return m_bWrite; }
    bool IsConnectPending() const override { return false; }
    void ClearReadPending() override { m_bRead = false; }
    void ClearWritePending() override { m_bWrite = false; }

    bool m_bRead = false;
    bool m_bWrite = false;
    bool m_bCancelled = false;
    ACE_Message_Block* m_pReadBlock = nullptr;
    size_t m_nReadAsked = 0;
    ACE_Message_Block* m_pWriteBlock = nullptr;
};

stStdEvent_t SocketEvent(uint32_t uiCode, bool bSuccess, size_t nBytes, ACE_Message_Block* pmb) {
    stStdEvent_t ev{};
    ev.uiEventCode = uiCode;
    ev.uiID = 1;
    ev.uiSeq = 1;
    ev.nResult = static_cast<int32_t>(nBytes);
    ev.pData = pmb;
    SetSocketFields(&ev, bSuccess, bSuccess ? 0 : 125, ACE_INVALID_HANDLE);
    return ev;
}

bool IsEnd(int nResult) {
    return nResult != 0 && nResult != CONN_READHEAD_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzlog::Silence();
    return 0;
}

// Byte 0: health check or page fetch, and how often a tick comes; byte 1
// seeds the read sizes; the rest is what the server sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool bHealth = (data[0] & 1) != 0;
    const unsigned uTickEvery = 1 + ((data[0] >> 1) & 7);
    uint32_t uiSplit = 0x9E3779B9u * (data[1] + 1u) | 1;
    const uint8_t* pWire = data + 2;
    const size_t nWire = size - 2;

    stProxyProfile_t stProxy{};
    auto* pRequest = new stChechHealthParam_t();
    pRequest->SetURL("http://127.0.0.1/dir/page.htm");
    pRequest->uiReqFlag = bHealth ? 1 : 0;
    pRequest->szFailInfo[0] = '\0';
    CReplayConnection conn;
    conn.m_stConnInfo.pRequest = pRequest;
    conn.m_stConnInfo.pstProxyInfo = &stProxy;
    conn.m_stConnInfo.nTimeOut = 3;
    conn.m_stConnInfo.nConnID = 1;
    conn.m_stConnInfo.uiConnSeq = 1;
    std::strcpy(conn.m_szHost, "127.0.0.1");
    std::strcpy(conn.m_szRequestURI, "/dir/page.htm");
    conn.m_usPort = 80;
    conn.SetFileName("page.htm");
    if (conn.InitBuffers() != 0) __builtin_trap();
    conn.m_nRecvCountdown = 3;
    conn.SetState(GetHttpState(SG_HTTP_STATE_CONNECTING), "STATE_CONNECTING");

    int nResult = GetHttpState(SG_HTTP_STATE_READHEAD)->transition(SG_HTTP_STATE_CONNECTING, &conn);
    if (nResult == 0 && conn.m_bWrite) {
        // The request goes out whole.
        const size_t nSent = conn.m_pWriteBlock->length();
        conn.m_pWriteBlock->rd_ptr(nSent);
        stStdEvent_t ev = SocketEvent(ET_TCP_MESSAGE_SEND, true, nSent, conn.m_pWriteBlock);
        nResult = conn.ProcessEvent(ET_TCP_MESSAGE_SEND, &ev);
    }
    size_t nPos = 0;
    unsigned uEvents = 0;
    bool bClosed = false;
    for (int nGuard = 0; nGuard < 200000 && !IsEnd(nResult); ++nGuard) {
        if (nResult == CONN_READHEAD_OK) {
            if (bHealth || pRequest->nResultCode != 0 || conn.m_bRedirect) break;
            nResult = conn.ProcessStartEvent();
            continue;
        }
        if (conn.m_bCancelled && conn.m_bRead) {
            stStdEvent_t ev = SocketEvent(ET_TCP_MESSAGE_RECV, false, 0, conn.m_pReadBlock);
            nResult = conn.ProcessEvent(ET_TCP_MESSAGE_RECV, &ev);
            continue;
        }
        if (++uEvents % uTickEvery == 0) {
            nResult = conn.ProcessEvent(ET_SCHEDULE_TIMEUP, nullptr);
            continue;
        }
        if (!conn.m_bRead) {
            // Nothing asked for (a spent read budget never happens here): a tick.
            nResult = conn.ProcessEvent(ET_SCHEDULE_TIMEUP, nullptr);
            continue;
        }
        size_t n = 0;
        if (nPos < nWire) {
            uiSplit ^= uiSplit << 13;
            uiSplit ^= uiSplit >> 17;
            uiSplit ^= uiSplit << 5;
            n = std::min({static_cast<size_t>(1 + uiSplit % 600), nWire - nPos, conn.m_nReadAsked});
            std::memcpy(conn.m_pReadBlock->wr_ptr(), pWire + nPos, n);
            conn.m_pReadBlock->wr_ptr(n);
            nPos += n;
        } else {
            bClosed = true;
        }
        stStdEvent_t ev = SocketEvent(ET_TCP_MESSAGE_RECV, true, n, conn.m_pReadBlock);
        nResult = conn.ProcessEvent(ET_TCP_MESSAGE_RECV, &ev);
        if (bClosed && !IsEnd(nResult) && nResult != CONN_READHEAD_OK && !conn.m_bRead) break;
    }
    if (nResult == CONN_READBODY_OK && pRequest->nResultCode == 0) {
        const ACE_Message_Block* pBody = pRequest->pPageBody;
        if (pBody == nullptr || pBody->length() == 0) __builtin_trap();
        if (pBody->rd_ptr()[pBody->length() - 1] != '\0') __builtin_trap();
        if (pBody->length() > CSGHttpLogicConnection::MAX_PAGE_BYTES + 1) __builtin_trap();
        if (pBody->length() > nWire + 1) __builtin_trap();
    }
    if (pRequest->nResultCode == SG_PAGE_OK && bHealth && nResult == CONN_READHEAD_OK &&
        pRequest->pPageHeader == nullptr && !conn.m_bRedirect)
        __builtin_trap();
    conn.fini();
    delete pRequest;
    return 0;
}
