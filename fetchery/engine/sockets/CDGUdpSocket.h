#pragma once
// The UDP socket of a server client (DG server: event 206; metadata server:
// event 208). While receiving, one receive is always posted; each datagram
// arrives in a block of the client's message pool and reaches the process
// thread as one event whose element was reserved when the receive started.
// The handler of that event gives the block back (GiveRecvBlock). Sends make
// no event.
//
// Made with Create and let go with Release, never deleted: it lives on until
// its last completion. Open, StartReceiving, Send and Release on the thread
// that owns the client; completions on the proactor thread.

#include <cstdint>

#include <ace/INET_Addr.h>

#include "CDGSocketEventSink.h"
#include "connection/CUdpChannel.h"
#include "log/CLogThrottle.h"
#include "IDGEventLoop.h"

class CDGUdpSocket : public kitholm::CUdpChannel, private kitholm::CDatagramBlockSource {
public:
    // `uiEventCode` ET_DG_UDPMESSAGERECV or ET_KRS_UDPMESSAGERECV; received
    // datagrams go into blocks of `nBlockPoolID` (message-block pool), cut at
    // `nRecvBytes`. `szOwner` names the client in the lines about refused
    // senders. Null when memory is short.
    static CDGUdpSocket* Create(kitholm::CAsynchIOService& service, int nEventPoolID,
                                DGMessageQueue* pQueue, const IDGEventLoop* pLoop, int nBlockPoolID,
                                uint32_t uiEventCode, size_t nRecvBytes,
                                const char* szOwner = "CDGServerTalk");

    // Gives a received block (from an event 206/208) back to its pool. Any thread.
    static void GiveRecvBlock(ACE_Message_Block* pBlock, int nBlockPoolID);

private:
    CDGUdpSocket(kitholm::CAsynchIOService& service, size_t nRecvBytes);
    ~CDGUdpSocket() override;

    ACE_Message_Block* TakeBlock() override;
    void GiveBlock(ACE_Message_Block* pBlock) override;
    void Refused(const ACE_INET_Addr& from) override;

    CDGSocketEventSink m_sink;
    int m_nBlockPoolID = -1;
    const char* m_szOwner = "CDGServerTalk";
    // Anyone can send datagrams, and a burst keeps the pool dry for every
    // one of them: their lines are counted, not written one by one.
    kitholm::CLogThrottle m_refusedLines;
    kitholm::CLogThrottle m_dryLines;
};
