/*
 * Connects the shared UDP channel to the engine's block pool and event queue. Create configures
 * the sink and block pool before the socket is handed out; after that the channel calls TakeBlock
 * for a buffer, GiveBlock to return one and Refused for a datagram from a foreign sender. Log
 * lines for a dry pool and for refused senders are throttled separately, so a flood of one does
 * not hide the other.
 */
#include "CDGUdpSocket.h"

#include <new>

#include "log/CLogger.h"
#include "memory/CMemoryManager.h"

CDGUdpSocket* CDGUdpSocket::Create(kitholm::CAsynchIOService& service, int nEventPoolID,
                                   DGMessageQueue* pQueue, const IDGEventLoop* pLoop,
                                   int nBlockPoolID, uint32_t uiEventCode, size_t nRecvBytes,
                                   const char* szOwner) {
    CDGUdpSocket* p = new (std::nothrow) CDGUdpSocket(service, nRecvBytes);
    if (p == nullptr) return nullptr;
    p->m_nBlockPoolID = nBlockPoolID;
    // Only the pointer is kept, so the name must outlive the socket; a string literal does.
    p->m_szOwner = szOwner;
    p->m_sink.init(nEventPoolID, pQueue, pLoop, uiEventCode);
    // The sink needs the same pool as TakeBlock, since it returns the block of a datagram whose
    // event is dropped.
    p->m_sink.SetDatagramBlockPool(nBlockPoolID);
    return p;
}

// The base only stores the references; the members are built before any use.
CDGUdpSocket::CDGUdpSocket(kitholm::CAsynchIOService& service, size_t nRecvBytes)
    : kitholm::CUdpChannel(service, m_sink, *this, nRecvBytes) {}

CDGUdpSocket::~CDGUdpSocket() = default;

ACE_Message_Block* CDGUdpSocket::TakeBlock() {
    void* pCell = MemPoolNew(m_nBlockPoolID);
    // A pool cell holds a pointer to the message block, not the block itself, hence the extra
    // dereference.
    ACE_Message_Block* pBlock = pCell ? *static_cast<ACE_Message_Block**>(pCell) : nullptr;
    if (pBlock == nullptr) {
        uint32_t uiCount = 0;
        if (m_dryLines.Admit(&uiCount))
            KH_LOG(LOG_LEVEL_ERR,
                   "(ST)Memory DG message Pool is override<CDGServerTalk::recvDgram> (%u times "
                   "since the last such line)",
                   uiCount);
        return nullptr;
    }
    // A reused block still has the read and write positions of its last datagram; reset moves both
    // back to the start.
    pBlock->reset();
    return pBlock;
}

void CDGUdpSocket::GiveBlock(ACE_Message_Block* pBlock) {
    GiveRecvBlock(pBlock, m_nBlockPoolID);
}

void CDGUdpSocket::Refused(const ACE_INET_Addr& from) {
    uint32_t uiCount = 0;
    if (!m_refusedLines.Admit(&uiCount)) return;
    const uint32_t uiIP = from.get_type() == AF_INET ? from.get_ip_address() : 0;
    const unsigned uPort = from.get_type() == AF_INET ? from.get_port_number() : 0;
    KH_LOG(LOG_LEVEL_ERR,
           "(ST) datagram from %u.%u.%u.%u:%u is not from the server, dropped (%u such since the "
           "last such line)<%s::processRecvEvent>",
           uiIP >> 24, (uiIP >> 16) & 255, (uiIP >> 8) & 255, uiIP & 255, uPort, uiCount,
           m_szOwner);
}

void CDGUdpSocket::GiveRecvBlock(ACE_Message_Block* pBlock, int nBlockPoolID) {
    GiveEventElement(pBlock, nBlockPoolID);
}
