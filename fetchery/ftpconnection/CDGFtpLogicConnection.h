#pragma once
// One FTP download connection of an FTP connection group: a command
// connection on which it logs in and sends its commands, and a passive-mode
// data connection whose bytes go straight into the pieces the task hands out.
// Every event goes to the current state (CDGFtpStates.h), which answers a
// connection return code; the connection holds the data and the small
// operations the states share.
//
// Created, initialised and deleted by the connection manager for its group;
// everything runs on the process thread.

#include <cstddef>
#include <cstdint>

#include "CDGLogicConnection.h"
#include "connection/SocksWire.h"

class ACE_Message_Block;
class CDGConnection;
class CDGFtpState;

// The two-word event a state's service receives.
struct stFtpEvent_t {
    uint32_t uiCode;
    void* pEventBody;
};

class CDGFtpLogicConnection : public CDGLogicConnection {
public:
    enum {
        COMMAND_BLOCK_SIZE = 1025,
        REPLY_SPACE = 1024,
        READ_LIMIT_PER_TICK = 20971520,
        REST_WITHOUT_PIECE = 10,
    };
    enum { FLOW_GET_INFO = 0, FLOW_GET_DATA = 1, FLOW_GET_DATA_DISCONTINUED = 2 };

    CDGFtpLogicConnection();
    ~CDGFtpLogicConnection() override;

    // Takes host, path with its query, port, user and password from the
    // group's URL (a URL without a user logs in anonymously). 0, or the base's code.
    int init(const stConnInfo_t& stConnInfo) override;
    // Closes both TCP connections, hands an unfinished piece back, frees buffers.
    void fini() override;
    int ProcessEvent(uint32_t uiCode, void* pValue) override;
    int ProcessEvent(uint32_t uiCode) override;
    // False exactly in DataCompleted.
    bool IsWorking() override;
    // Clears the counters and renews the per-tick data budget.
    void ResetCounters() override;
    // A full data budget for the tick that begins.
    void RenewReadBudget();
    void DetailReport() override;

    // Build one command in the command buffer and start writing it: 0, 603
    // when the write cannot start, -1 when an argument would break the line.
    int SendUserRequest();
    int SendPassRequest();
    int SendTypeRequest();
    int SendPasvRequest();
    int SendRestRequest();
    int SendSizeRequest();
    int SendRetrRequest();

    // Empties the reply buffer (reply space back to 1,024 bytes).
    void EmptyReplyBuffer();
    // Starts a read of up to the reply space on the command connection: 0 or 605.
    int ReadReply();
    // Whether the reply buffer now begins with a whole reply.
    bool IsResponseComplete(uint32_t uiBytes) const;
    // The write completion of a request state (index nIndex); on the whole
    // command, the transition to nResponseIndex.
    int HandleWriteStreamImpl(stFtpEvent_t* pEvent, int nIndex, int nResponseIndex,
                              const char* szFinishLog);

    // The pieces: connection return codes (0, 607, 609, -1).
    int HandleCreatePiece();
    int HandlePieceFinish();
    void CleanPieceRelatedInfo();
    // 0 for 0; the code at once when nothing is pending on either channel;
    // otherwise stores it and enters Deleting from nIndex.
    int CheckConnAsynStop(int32_t nCode, int nIndex);

    void SetState(int nIndex);
    int GetStateIndex() const { return m_nStateIndex; }
    bool IsAnythingPending() const;
    // Close and delete one channel (nothing may be pending on it).
    void ReleaseCommandConnection();
    void ReleaseDataConnection();
    // Where the data connection goes: the command connection's peer when
    // direct, the server's host name through a proxy.
    void ChooseDataHost();
    // The proxy type of the task's profile (0 without one).
    int32_t ProxyType() const;

    CDGConnection* m_pCommandConn = nullptr;
    CDGConnection* m_pDataConn = nullptr;
    bool m_bReadLimited = false;
    uint32_t m_uiReadLimitLeft = READ_LIMIT_PER_TICK;
    ACE_Message_Block* m_pCommandSendBlock = nullptr;
    ACE_Message_Block* m_pCommandRecvBlock = nullptr;
    uint32_t m_uiReplySpaceLeft = REPLY_SPACE;
    uint32_t m_uiPieceLeft = 0;
    char m_szHost[1025] = {};
    char m_szPath[1025] = {};
    int32_t m_nPort = 0;
    char m_szUser[65] = {};
    char m_szPassword[65] = {};
    char m_szDataHost[1025] = {};
    int32_t m_nDataPort = 0;
    // Unsigned: files between 2 and 4 GiB are sized and offset correctly.
    uint32_t m_uiFileSize = 0;
    int32_t m_nFlowMode = FLOW_GET_INFO;
    CDGFtpState* m_pCurState = nullptr;
    bool m_bNoPiece = false;
    kitholm::CSocksHandshake m_stSocks4Ctx;
    kitholm::CSocksHandshake m_stSocks5Ctx;
    // The channel a handshake runs on and the state that follows it.
    CDGConnection* m_pSocksConn = nullptr;
    int32_t m_nSocksNextState = 0;
    // Idle ticks left for the pending read of each channel.
    uint32_t m_uiCommandCountdown = 0;
    uint32_t m_uiDataCountdown = 0;

private:
    int SendCommand(const char* szText, const char* szLogFormat, const char* szLogText);

    int m_nStateIndex = 0;
};
