#pragma once
// The 26 states of an FTP logic connection. Each exists once in the process
// (created under a mutex on first use), keeps no data, and serves every FTP
// connection on the process thread. service() answers an event, transition()
// enters the state from the state with the given index; both answer a
// connection return code.

#include "ftpconnection/CDGFtpLogicConnection.h"

class CDGFtpState {
public:
    virtual ~CDGFtpState() = default;
    virtual int service(CDGFtpLogicConnection* pConn, stFtpEvent_t* pEvent) = 0;
    virtual int transition(int nFromIndex, CDGFtpLogicConnection* pConn) = 0;
};

class CDGFtpStateTable {
public:
    enum {
        STATE_INIT = 0,
        STATE_COMMAND_CONNECTING,
        STATE_COMMAND_CONNECTED,
        STATE_USER_REQUEST,
        STATE_USER_RESPONSE,
        STATE_PASS_REQUEST,
        STATE_PASS_RESPONSE,
        STATE_REST_REQUEST,
        STATE_REST_RESPONSE,
        STATE_SIZE_REQUEST,
        STATE_SIZE_RESPONSE,
        STATE_INFO_COMPLETED,
        STATE_TYPE_REQUEST,
        STATE_TYPE_RESPONSE,
        STATE_PASV_REQUEST,
        STATE_PASV_RESPONSE,
        STATE_PORT_REQUEST,
        STATE_PORT_RESPONSE,
        STATE_RETR_REQUEST,
        STATE_RETR_RESPONSE,
        STATE_DATA_CONNECTING,
        STATE_DATA_RECEIVING,
        STATE_DATA_COMPLETED,
        STATE_DELETING,
        STATE_SOCKS4_AUTH,
        STATE_SOCKS5_AUTH,
        STATE_COUNT
    };
    // The instance at nIndex, or null outside 0..25.
    static CDGFtpState* GetState(int nIndex);
    static const char* GetStateName(int nIndex);
    // "STATE_..." as the state-change logs name it ("" for none).
    static const char* GetStateLabel(int nIndex);
};

// What the seven request states share: send the command on entry, move to
// the response state once it is written.
class CDGFtpRequestState : public CDGFtpState {
public:
    int service(CDGFtpLogicConnection* pConn, stFtpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnection* pConn) override;

protected:
    virtual int Index() const = 0;
    virtual bool Allows(int nFromIndex) const = 0;
    virtual int Send(CDGFtpLogicConnection* pConn) = 0;
    virtual const char* StopText() const = 0;
    virtual const char* FinishText() const {
        return "<CDGFtpLogicConnection::HandleWriteStreamImpl>Exit! write stream finish!";
    }
    // A from-label naming all allowed predecessors, or null for the predecessor's own.
    virtual const char* FromLabel() const { return nullptr; }
};

// What the eight response states share: read the reply whole, then decide on its code.
class CDGFtpResponseState : public CDGFtpState {
public:
    int service(CDGFtpLogicConnection* pConn, stFtpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnection* pConn) override;

protected:
    virtual int Index() const = 0;
    virtual bool Allows(int nFromIndex) const = 0;
    virtual const char* StopText() const = 0;
    virtual const char* FromLabel() const { return nullptr; }
    // Decides on a whole reply (code nCode); the text is the reply buffer.
    virtual int Decide(CDGFtpLogicConnection* pConn, int nCode) = 0;
    // Whether the reply buffer now holds what the state can decide on.
    virtual bool IsWhole(CDGFtpLogicConnection* pConn, uint32_t uiBytes, int* pnCode);
    virtual bool EmptiesOnEntry() const { return true; }
};

#define FTP_REQUEST_STATE(Name)                                                   \
    class Name : public CDGFtpRequestState {                                      \
    protected:                                                                    \
        int Index() const override;                                               \
        bool Allows(int nFromIndex) const override;                               \
        int Send(CDGFtpLogicConnection* pConn) override;                          \
        const char* StopText() const override;                                    \
        const char* FinishText() const override;                                  \
        const char* FromLabel() const override;                                   \
    }

#define FTP_RESPONSE_STATE(Name)                                                  \
    class Name : public CDGFtpResponseState {                                     \
    protected:                                                                    \
        int Index() const override;                                               \
        bool Allows(int nFromIndex) const override;                               \
        const char* StopText() const override;                                    \
        const char* FromLabel() const override;                                   \
        int Decide(CDGFtpLogicConnection* pConn, int nCode) override;             \
    }

FTP_REQUEST_STATE(CDGFtpStateUserRequest);
FTP_REQUEST_STATE(CDGFtpStatePassRequest);
FTP_REQUEST_STATE(CDGFtpStateRestRequest);
FTP_REQUEST_STATE(CDGFtpStateSizeRequest);
FTP_REQUEST_STATE(CDGFtpStateTypeRequest);
FTP_REQUEST_STATE(CDGFtpStatePasvRequest);
FTP_REQUEST_STATE(CDGFtpStateRetrRequest);

FTP_RESPONSE_STATE(CDGFtpStateUserResponse);
FTP_RESPONSE_STATE(CDGFtpStatePassResponse);
FTP_RESPONSE_STATE(CDGFtpStateRestResponse);
FTP_RESPONSE_STATE(CDGFtpStateSizeResponse);
FTP_RESPONSE_STATE(CDGFtpStateTypeResponse);
FTP_RESPONSE_STATE(CDGFtpStateRetrResponse);

// The greeting: read into a fresh buffer.
class CDGFtpStateCommandConnected : public CDGFtpResponseState {
protected:
    int Index() const override;
    bool Allows(int nFromIndex) const override;
    const char* StopText() const override;
    const char* FromLabel() const override;
    int Decide(CDGFtpLogicConnection* pConn, int nCode) override;
    bool EmptiesOnEntry() const override { return false; }
};

// The 227 reply; after a discontinued piece the end-of-transfer reply of the
// dropped data connection (226, or 426 for a transfer cut short) comes first.
class CDGFtpStatePasvResponse : public CDGFtpResponseState {
protected:
    int Index() const override;
    bool Allows(int nFromIndex) const override;
    const char* StopText() const override;
    const char* FromLabel() const override;
    int Decide(CDGFtpLogicConnection* pConn, int nCode) override;
    bool IsWhole(CDGFtpLogicConnection* pConn, uint32_t uiBytes, int* pnCode) override;
};

#define FTP_PLAIN_STATE(Name)                                                        \
    class Name : public CDGFtpState {                                                \
    public:                                                                          \
        int service(CDGFtpLogicConnection* pConn, stFtpEvent_t* pEvent) override;    \
        int transition(int nFromIndex, CDGFtpLogicConnection* pConn) override;       \
    }

FTP_PLAIN_STATE(CDGFtpStateInit);
FTP_PLAIN_STATE(CDGFtpStateCommandConnecting);
FTP_PLAIN_STATE(CDGFtpStateInfoCompleted);
FTP_PLAIN_STATE(CDGFtpStatePortRequest);
FTP_PLAIN_STATE(CDGFtpStatePortResponse);
FTP_PLAIN_STATE(CDGFtpStateDataConnecting);
FTP_PLAIN_STATE(CDGFtpStateDataCompleted);
FTP_PLAIN_STATE(CDGFtpStateDeleting);
FTP_PLAIN_STATE(CDGFtpStateSocks4Auth);
FTP_PLAIN_STATE(CDGFtpStateSocks5Auth);

class CDGFtpStateDataReceiving : public CDGFtpState {
public:
    int service(CDGFtpLogicConnection* pConn, stFtpEvent_t* pEvent) override;
    int transition(int nFromIndex, CDGFtpLogicConnection* pConn) override;
    // Starts the next data read unless one is pending or the budget is spent.
    static int ReceiveData(CDGFtpLogicConnection* pConn);
};

#undef FTP_REQUEST_STATE
#undef FTP_RESPONSE_STATE
#undef FTP_PLAIN_STATE
