#pragma once
// The machinery both UDP server clients share: the socket, the list of
// pending requests with its map by RequestID, sending (cut into MTU packages
// when long), resending, the per-tick walk that resends and times requests
// out, and receiving (only from the server, packages reassembled) up to the point
// where a whole message is handed to the client.
//
// The client's own texts name it in the log lines written here ("<%s::...>").
// Everything runs on the process thread, except Start and Stop at service
// start and stop, which run while that thread does not touch the client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <ace/INET_Addr.h>

#include "CServerTalkMsg.h"
#include "DGEvent.h"
#include "IDGEventLoop.h"

namespace kitholm {
class CAsynchIOService;
}
class CDGUdpSocket;
class CKRSMTUPackageManager;

// Where a client's socket, events and blocks come from; given at init.
struct stServerTalkEnv_t {
    kitholm::CAsynchIOService* pService = nullptr;
    int nEventPoolID = -1;
    DGMessageQueue* pQueue = nullptr;           // the process thread's input queue
    const IDGEventLoop* pLoop = nullptr;    // the thread that drains it (may be null)
    int nMsgPoolID = -1;                        // 5,012-byte message blocks
    int nPkgPoolID = -1;                        // 1,024-byte package blocks
};

class CServerTalkBase {
public:
    enum { MAX_REQUESTS = 256, MSG_BLOCK_SIZE = 5012 };
    // The resend count of a request that is never resent (a heartbeat).
    static constexpr uint32_t NEVER_RESEND = 0xFFFFFFFFu;

    size_t GetRequestCount() const { return m_RequestMsgList.size(); }
    // The address the client's socket is bound to (tests read the port).
    int GetLocalAddr(ACE_INET_Addr& addr) const;

protected:
    // bResendPackages: a resend repeats the MTU packages the request was cut
    // into; otherwise the whole message goes again as one datagram.
    CServerTalkBase(const char* szClassName, uint32_t uiRecvEventCode,
                    bool bResendPackages = false);
    virtual ~CServerTalkBase();
    CServerTalkBase(const CServerTalkBase&) = delete;
    CServerTalkBase& operator=(const CServerTalkBase&) = delete;

    void SetEnv(const stServerTalkEnv_t& stEnv) { m_Env = stEnv; }
    // The server's address; -1 when the text is no IPv4 address or host.
    int SetServerAddr(const char* szServerIP, uint32_t uiServerPort);
    // Opens the socket on any local address and the port: 0, or -1 (errno kept).
    int OpenSocket(uint16_t usPort);
    int StartReceiving();
    // Lets the socket go; its operations are cancelled.
    void CloseSocket();

    // The host's internet IPv4 address in dotted form: the last address its
    // name resolves to. 0 or -1 (logged).
    int GetInternetIPAddress(char* szAddress, size_t nSize);

    // The client's own log texts for the start steps.
    struct stStartTexts_t {
        const char* szNoServer;       // no server address configured
        const char* szServerIP;       // %s: the server address
        const char* szUnresolved;     // %s: the server address
        const char* szNoInternetIP;
        const char* szInternetIP;     // %s: the host's address
        const char* szCannotOpen;     // %u (may be left out): the port
        const char* szLocal;          // %s, %d: the host's address and the port
        const char* szCannotReceive;
    };
    // The start steps both clients take: the server's address, the host's
    // own, the socket on uiRecvPort, BeginTalking (the first heartbeat goes
    // out before the first receive is posted, as its answer may come at
    // once), then receiving. A client without a usable server stays off:
    // 1. 0 when talking, -1 on failure (EndTalking called, nothing pending).
    int StartTalking(const stStartTexts_t& stTexts, const char* szServerIP, uint32_t uiServerPort,
                     uint32_t uiRecvPort);
    // Marks the client started and sends its first heartbeat.
    virtual void BeginTalking() = 0;
    // Marks the client stopped after a start that failed late.
    virtual void EndTalking() = 0;

    // A message block of the pool with its positions at its start, or null.
    ACE_Message_Block* TakeMsgBlock();

    // Sends the built request and keeps it pending under uiRequestID. On -1
    // the request is gone (released), nothing stays pending.
    int SendServerTalkMsg(CServerTalkMsg* pMsg, uint32_t uiRequestID);
    // Sends the request again (see bResendPackages); the result of the last
    // datagram. 0 or -1.
    int ReSendServerTalkMsg(CServerTalkMsg* pMsg);

    // One tick of the pending requests. `uiFirstDue`: ticks before the first
    // resend; `uiResendTimes`: resends before a time-out.
    void TickRequests(uint32_t uiFirstDue, uint32_t uiResendTimes);
    // A request whose resends ran out; it is released after the call.
    virtual void ProcessServerTalkMsgTimeOut(CServerTalkMsg* pMsg) = 0;

    // Event 206/208 (the socket took it only from the server): reassembles
    // packages and hands each whole message to HandleMessage; gives the block back.
    void ReceiveDatagram(stEventElement_t* pElement);
    // A whole message from the server (bytes valid during the call only).
    virtual void HandleMessage(uint8_t* pBytes, uint32_t uiLength) = 0;

    CServerTalkMsg* FindRequest(uint32_t uiRequestID) const;
    // Takes a request out of the list and the map; the caller releases it.
    void RemoveRequest(CServerTalkMsg* pMsg);
    void ReleaseAllRequests();
    // Calls f(pMsg) for every pending request, oldest first; f must not
    // change the list.
    template <class F>
    void ForEachRequest(F f) const {
        for (CServerTalkMsg* pMsg : m_RequestMsgList) f(pMsg);
    }

    const char* m_szClassName;
    stServerTalkEnv_t m_Env;
    ACE_INET_Addr m_ServerAddr;
    std::unique_ptr<CKRSMTUPackageManager> m_pMTUManager;
    uint32_t m_uiOwnIP = 0;  // the host's internet address, set by StartTalking
    uint16_t m_usOwnPort = 0;

private:
    int sendDgram(ACE_Message_Block* pBlock, size_t nBytes);

    const uint32_t m_uiRecvEventCode;
    const bool m_bResendPackages;
    CDGUdpSocket* m_pSocket = nullptr;
    // Send order is kept: the tick walks the requests oldest first.
    std::vector<CServerTalkMsg*> m_RequestMsgList;
    std::unordered_map<uint32_t, CServerTalkMsg*> m_RequestMap;
};
