#pragma once
// One HTTP download connection of an HTTP connection group: one TCP
// connection to the web server or the HTTP proxy, one GET request per run of
// contiguous pieces, the response head read into a fixed area and the body
// read straight into the pieces the task hands out. Every event goes to the
// current state (CDGHttpStates.h), which answers a connection return code.
//
// Created, initialised and deleted by the connection manager for its group;
// everything runs on the process thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CDGLogicConnection.h"
#include "connection/SocksWire.h"
#include "http/CHttpResponseHeader.h"
#include "httpconnection/CDGHttpChunkParser.h"

class ACE_Message_Block;
class CDGHttpState;


// The two-word event a state's service receives.
struct stHttpEvent_t {
    uint32_t uiCode;
    void* pEventBody;
};

class CDGHttpLogicConnection : public CDGLogicConnection, private CDGHttpChunkParser::IDataSink {
public:
    enum {
        HEAD_BLOCK_SIZE = 2049,
        HEAD_SPACE = 2048,
        READ_LIMIT_PER_TICK = 20971520,
        CHUNK_BLOCK_SIZE = 20480,
    };

    CDGHttpLogicConnection();
    ~CDGHttpLogicConnection() override;

    // Takes host, path with its query and port from the group's URL. 0, or the
    // base's non-zero result.
    int init(const stConnInfo_t& stConnInfo) override;
    // Closes the TCP connection, hands an unfinished piece back, frees buffers.
    void fini() override;
    // The current state's answer to the event: a connection return code.
    int ProcessEvent(uint32_t uiCode, void* pValue) override;
    int ProcessEvent(uint32_t uiCode) override;
    // False exactly while idle in ReadBodyOk.
    bool IsWorking() override;
    // Clears the counters and renews the per-tick read budget.
    void ResetCounters() override;
    // A full read budget for the tick that begins.
    void RenewReadBudget();
    void DetailReport() override;

    // Builds the GET request for the current piece into the send block. 0/-1.
    int BuildRequest();
    // Builds and starts writing the request: 0, -1, or 603.
    int SendGetRequest();
    // The pieces: connection return codes (0, 607, 608, 609, -1).
    int HandlePieceFinish();
    int HandleCreatePiece(bool bCheckOffset);
    int HandlePieceFinishForChunk(bool bLastPiece);
    int HandleCreatePieceForChunk();
    // Hands an unfinished current piece back as cancelled.
    void CleanPieceRelatedInfo();
    // The code at once when nothing is pending; otherwise stores it, enters
    // Deleting and answers 0 (the code comes when the completions are in).
    int CheckConnAsynStop(int32_t nCode);

    // State bookkeeping for the states.
    void SetState(int nIndex, const char* szStateName);
    int GetStateIndex() const { return m_nStateIndex; }
    bool IsReadPending() const;
    bool IsWritePending() const;
    // Closes and deletes the TCP connection (nothing may be pending).
    void ReleaseTcpConnection();
    // The chunk parser for the Chunk state.
    int RunChunkParser(int& nParseResult);
    // File offset the last request asked for (the range start).
    int64_t GetRequestOffset() const { return m_llRequestOffset; }

    CDGConnection* m_pHttpConn = nullptr;
    uint8_t m_bReadLimited = 0;
    uint32_t m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    ACE_Message_Block* m_pMessageSendHead = nullptr;
    ACE_Message_Block* m_pMessageRecvHead = nullptr;
    uint32_t m_uiHeadSpaceLeft = HEAD_SPACE;
    uint32_t m_uiPieceLeft = 0;
    uint32_t m_uiHeaderLen = 0;
    char m_szHost[1025] = {};
    char m_szPath[1025] = {};
    int32_t m_nPort = 0;
    CDGHttpState* m_pCurState = nullptr;
    char m_szStateName[65] = {};
    CHttpResponseHeader m_Header;
    ACE_Message_Block* m_pChunkRecvBlock = nullptr;
    CDGHttpChunkParser m_ChunkParser;
    // Receive countdown in ticks; loaded at set-up and at every read completion.
    uint32_t m_uiRecvCountdown = 0;
    // The SOCKS handshakes towards the web server; buffers made in init.
    kitholm::CSocksHandshake m_stSocks4Ctx;
    kitholm::CSocksHandshake m_stSocks5Ctx;

private:
    int OnChunkData(const char* pData, size_t nLength) override;

    int m_nStateIndex = 0;
    int64_t m_llRequestOffset = 0;
};
