#pragma once
// One page fetch: one HTTP/1.1 GET for one page request over one TCP
// connection, directly, through an HTTP proxy or through a SOCKS4/SOCKS5
// proxy. The connection splits the request's URL, sends the request, judges
// the response head (and, for a health check, the URL's health) and receives
// the body; its states are in CSGHttpStates. Created and deleted by the
// connection manager for its group; process thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "CSGLogicConnection.h"
#include "connection/SocksWire.h"
#include "http/CHttpChunkParser.h"
#include "http/CHttpResponseHeader.h"

class ACE_Message_Block;

namespace siftery {

class CSGConnection;
class CSGHttpState;

class CSGHttpLogicConnection : public CSGLogicConnection {
public:
    enum { SEND_BUFFER_SIZE = 3072, HEAD_BUFFER_SIZE = 3072, CHUNK_BUFFER_SIZE = 5120 };
    enum : int32_t { READ_BUDGET = 20971520 };
    // A page larger than this fails its own request; nothing is allocated
    // beyond it whatever a server announces.
    enum : uint32_t { MAX_PAGE_BYTES = 16 * 1024 * 1024 };
    enum : uint32_t { BODY_STEP = 10240 };
    // A page's own deadline: the receive time-out restarts at every byte, so
    // a page sent a byte at a time would hold its connection for ever. From
    // the request on, after twice the configured time-out, the page must have
    // come at no less than this many bytes a second on average.
    enum : uint32_t { MIN_PAGE_RATE = 1024 };
    enum : uint32_t { HEALTH_MIN_SIZE = 204800, HEALTH_GOOD_SIZE = 1048576 };

    CSGHttpLogicConnection();
    ~CSGHttpLogicConnection() override;

    int init(const stConnInfo_t& stConnInfo) override;
    void fini() override;
    int ProcessEvent(uint32_t uiEventCode, stStdEvent_t* pEvent) override;
    void ResetCounters() override;
    void DetailReport() override;
    bool HasPendingIo() const override { return IsReadPending() || IsWritePending(); }
    void AbandonIo() override;
    void TakeAbandonedCompletion(uint32_t uiEventCode, stStdEvent_t* pEvent) override;

    void ClearUrlFields();
    void ResetReadLimit();
    int ParseHostRestPortByGetPageInfo();
    int InitSendRecv();
    // The request and response buffers alone (InitSendRecv's second half).
    int InitBuffers();
    void FreeSendRecv();
    int BuildRequest();
    int SendHttpGetMessage();
    int CheckConnAsynStop(int nCode);
    bool CheckHealthByExtension(stChechHealthParam_t* pRequest);
    bool CheckHealthByContentType(stChechHealthParam_t* pRequest, bool bHasExtension);
    // Splits a file name into name and upper-cased extension.
    void SetFileName(const char* szFileName);

    // The wire: the states start and cancel operations only through these,
    // so a replay (the fuzz target) can stand in for the socket.
    virtual int StartConnect(const char* szHost, uint16_t usPort);
    virtual int StartRead(ACE_Message_Block& mb, size_t nBytes);
    virtual int StartWrite(ACE_Message_Block& mb, size_t nBytes);
    virtual void CancelOperations();
    virtual bool IsReadPending() const;
    virtual bool IsWritePending() const;
    virtual bool IsConnectPending() const;
    virtual void ClearReadPending();
    virtual void ClearWritePending();
    // The receive countdown of the TCP connection.
    int32_t m_nRecvCountdown = 0;
    // The page's clock starts with its request; every byte received for it
    // (head, body and chunk framing) counts.
    void StartPageClock();
    bool PageOverdue() const;
    std::chrono::steady_clock::time_point m_tpPageStart{};
    uint64_t m_ullPageBytes = 0;

    void SetState(CSGHttpState* pState, const char* szName);
    stChechHealthParam_t* GetRequest() { return m_stConnInfo.pRequest; }
    // True when the read budget of this second has run out.
    void SpendReadBudget(uint32_t uiBytes);

    CSGConnection* m_pHttpConn = nullptr;
    bool m_bReadLimit = false;
    int32_t m_nLeftLimitReadBytes = READ_BUDGET;
    ACE_Message_Block* m_pMessageSendHead = nullptr;
    ACE_Message_Block* m_pMessageRecvHead = nullptr;
    ACE_Message_Block* m_pMessageRecvBody = nullptr;
    uint32_t m_uiHeaderLeftLen = 0;
    uint32_t m_uiHeadLen = 0;
    uint32_t uiContentLen = 0;
    bool m_bCloseDelimited = false;  // no length, not chunked: the close ends the body
    bool m_bZeroLength = false;      // "Content-Length: 0": an empty page, complete at once
    char m_szHost[65] = {};
    char sPath[513] = {};
    char m_szRequestURI[1025] = {};
    char m_szReferer[1025] = {};
    uint16_t m_usPort = 0;
    bool m_bHasExtension = false;
    char m_szFileName[199] = {};
    char m_szExtension[199] = {};
    char m_szContentType[51] = {};
    char m_szRedirectURL[1025] = {};
    bool m_bRedirect = false;
    CSGHttpState* m_pState = nullptr;
    char m_szStateName[65] = {};
    CHttpResponseHeader m_httpHeader;
    ACE_Message_Block* m_pChunkRecvBlock = nullptr;
    int32_t m_chunkExpectMoreData = 0;
    kitholm::CHttpChunkParser m_chunkParser;
    kitholm::CSocksHandshake m_socks;
};

}  // namespace siftery
