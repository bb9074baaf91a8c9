#include "connection/CUdpChannel.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <ace/OS_NS_sys_socket.h>

#include "asynch/CAsynchIOService.h"

namespace kitholm {

CDatagramBlockSource::~CDatagramBlockSource() = default;

CUdpChannel* CUdpChannel::Create(CAsynchIOService& service, CCompletionSink& sink,
                                 CDatagramBlockSource& blocks, size_t nRecvBytes) {
    return new (std::nothrow) CUdpChannel(service, sink, blocks, nRecvBytes);
}

CUdpChannel::CUdpChannel(CAsynchIOService& service, CCompletionSink& sink,
                         CDatagramBlockSource& blocks, size_t nRecvBytes)
    : m_service(service),
      m_sink(sink),
      m_blocks(blocks),
      m_nRecvBytes(nRecvBytes),
      m_scratch(nRecvBytes) {}

CUdpChannel::~CUdpChannel() = default;

int CUdpChannel::Open(const ACE_INET_Addr& local) {
    if (m_hHandle != ACE_INVALID_HANDLE) return -1;
    if (local.get_type() != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    ACE_HANDLE h = ACE_OS::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h == ACE_INVALID_HANDLE) return -1;
    if (ACE_OS::bind(h, static_cast<sockaddr*>(local.get_addr()), local.get_size()) != 0) {
        const int nError = errno;
        ACE_OS::closesocket(h);
        errno = nError;
        return -1;
    }
    if (m_reader.open(*this, h, m_service) != 0 || m_writer.open(*this, h, m_service) != 0) {
        ACE_OS::closesocket(h);
        errno = EBADF;
        return -1;
    }
    m_hHandle = h;
    return 0;
}

int CUdpChannel::GetLocalAddr(ACE_INET_Addr& addr) const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (m_hHandle == ACE_INVALID_HANDLE ||
        ACE_OS::getsockname(m_hHandle, reinterpret_cast<sockaddr*>(&a),
                            reinterpret_cast<int*>(&len)) != 0)
        return -1;
    return addr.set(&a, static_cast<int>(len));
}

void CUdpChannel::AcceptOnlyFrom(const ACE_INET_Addr& sender) {
    m_uiAcceptIP = sender.get_ip_address();
    m_usAcceptPort = sender.get_port_number();
    m_bFilter = true;
}

bool CUdpChannel::IsAccepted(const ACE_INET_Addr& from) const {
    if (!m_bFilter) return true;
    return from.get_type() == AF_INET && from.get_ip_address() == m_uiAcceptIP &&
           from.get_port_number() == m_usAcceptPort;
}

int CUdpChannel::StartReceiving() {
    if (m_hHandle == ACE_INVALID_HANDLE) return -1;
    m_bReceiving.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_recvLock);
    if (PostReceive() == 0) return 0;
    m_bReceiving.store(false, std::memory_order_release);
    return -1;
}

int CUdpChannel::EnsureReceiving() {
    if (!m_bReceiving.load(std::memory_order_acquire) || m_hHandle == ACE_INVALID_HANDLE) return -1;
    std::lock_guard<std::mutex> lock(m_recvLock);
    if (m_reader.pending() > 0) return 0;
    // A receive re-posted by the I/O thread meanwhile makes this one EBUSY:
    // harmless. Only a completion may use the scratch buffer, which it may
    // still be reading.
    return PostReceive(false, false) == 0 || m_reader.pending() > 0 ? 0 : -1;
}

int CUdpChannel::PostReceive(bool bPoolDry, bool bMayScratch) {
    ACE_Message_Block* pBlock = bPoolDry ? nullptr : m_blocks.TakeBlock();
    void* pToken = nullptr;
    if (pBlock != nullptr) {
        pToken = m_sink.Reserve(SSocketCompletion::eRecvDgram);
        if (pToken == nullptr) {
            m_blocks.GiveBlock(pBlock);
            pBlock = nullptr;
        }
    }
    if (pBlock != nullptr) {
        const size_t nBytes = m_nRecvBytes < pBlock->space() ? m_nRecvBytes : pBlock->space();
        m_nRefs.fetch_add(1, std::memory_order_acq_rel);
        if (m_reader.recv(pBlock, nBytes, pToken) == 0) return 0;
        m_nRefs.fetch_sub(1, std::memory_order_acq_rel);
        m_sink.Release(pToken);
        m_blocks.GiveBlock(pBlock);
        // Refused by the socket layer: the scratch buffer would be refused too.
        return -1;
    }
    // Without a block the socket must still be read, or it would never be
    // read again: the next datagram goes into the scratch buffer.
    if (!bMayScratch || m_scratch.data_block() == nullptr || m_scratch.size() == 0) return -1;
    m_scratch.reset();
    m_nRefs.fetch_add(1, std::memory_order_acq_rel);
    if (m_reader.recv(&m_scratch, m_scratch.space(), nullptr) == 0) return 0;
    m_nRefs.fetch_sub(1, std::memory_order_acq_rel);
    return -1;
}

bool CUdpChannel::AdoptScratch(const CAsynchResult& result, ACE_Message_Block** ppBlock,
                               void** ppToken) {
    ACE_Message_Block* pBlock = m_blocks.TakeBlock();
    if (pBlock == nullptr) return false;
    void* pToken = m_sink.Reserve(SSocketCompletion::eRecvDgram);
    if (pToken == nullptr) {
        m_blocks.GiveBlock(pBlock);
        return false;
    }
    size_t nBytes = result.bytes_transferred();
    if (nBytes > m_scratch.length()) nBytes = m_scratch.length();
    if (nBytes > pBlock->space()) nBytes = pBlock->space();
    if (nBytes > m_nRecvBytes) nBytes = m_nRecvBytes;
    std::memcpy(pBlock->wr_ptr(), m_scratch.rd_ptr(), nBytes);
    pBlock->wr_ptr(nBytes);
    *ppBlock = pBlock;
    *ppToken = pToken;
    return true;
}

int CUdpChannel::Send(ACE_Message_Block* pBlock, size_t nBytes, const ACE_INET_Addr& remote) {
    if (m_hHandle == ACE_INVALID_HANDLE || pBlock == nullptr) return -1;
    // The send takes its own copy of the bytes: the owner may give its block
    // back to its pool (to be reused) while the send is still queued, and a
    // shared pool block's reference count is not safe between two threads.
    if (nBytes > pBlock->length()) return -1;
    ACE_Message_Block* pCopy = new (std::nothrow) ACE_Message_Block(nBytes);
    if (pCopy == nullptr || pCopy->data_block() == nullptr ||
        pCopy->copy(pBlock->rd_ptr(), nBytes) != 0) {
        if (pCopy != nullptr) pCopy->release();
        return -1;
    }
    m_nRefs.fetch_add(1, std::memory_order_acq_rel);
    if (m_writer.send(pCopy, nBytes, remote) != 0) {
        m_nRefs.fetch_sub(1, std::memory_order_acq_rel);
        pCopy->release();
        return -1;
    }
    return 0;
}

void CUdpChannel::Release() {
    m_bReceiving.store(false, std::memory_order_release);
    if (m_hHandle != ACE_INVALID_HANDLE) {
        // Through the layer: it fails the posted receive with ECANCELED first.
        m_service.CloseHandle(m_hHandle);
        m_hHandle = ACE_INVALID_HANDLE;
    }
    Unref();
}

void CUdpChannel::Unref() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CUdpChannel::handle_read_dgram(const CAsynchResult& result) {
    void* pToken = const_cast<void*>(result.act());
    ACE_Message_Block* pBlock = result.message_block();
    const bool bScratch = pBlock == &m_scratch;
    const bool bReceiving = m_bReceiving.load(std::memory_order_acquire);
    const ACE_INET_Addr& from = result.remote_address();
    size_t nTransferred = result.bytes_transferred();
    if (!bReceiving && !result.success()) {
        // Stopped: nobody waits for this any more.
        if (!bScratch) {
            m_sink.Release(pToken);
            m_blocks.GiveBlock(pBlock);
        }
        Unref();
        return;
    }
    bool bRefused = false;
    {
        std::lock_guard<std::mutex> lock(m_recvLock);
        bool bPoolDry = false;
        if (result.success() && !IsAccepted(from)) {
            // Nobody else may answer: the block goes back at once, so a flood
            // from strangers never holds the pool.
            if (!bScratch) {
                m_sink.Release(pToken);
                m_blocks.GiveBlock(pBlock);
            }
            bRefused = true;
            pBlock = nullptr;
        } else if (bScratch) {
            // A failed scratch receive has nothing to tell; a datagram is
            // kept when a block and an element are free by now.
            pBlock = nullptr;
            if (result.success() && !AdoptScratch(result, &pBlock, &pToken)) bPoolDry = true;
            if (pBlock != nullptr) nTransferred = pBlock->length();
        }
        // The next receive goes out before this one is reported, so no
        // datagram finds the socket without one.
        if (bReceiving) PostReceive(bPoolDry);
    }
    if (bRefused) m_blocks.Refused(from);
    if (pBlock != nullptr) {
        SSocketCompletion stCompletion{};
        stCompletion.eKind = SSocketCompletion::eRecvDgram;
        stCompletion.nRequested = result.bytes_requested();
        stCompletion.nTransferred = nTransferred;
        stCompletion.bSuccess = result.success() != 0;
        stCompletion.nError = result.error();
        stCompletion.hHandle = result.handle();
        stCompletion.pBlock = pBlock;
        if (from.get_type() == AF_INET) {
            stCompletion.uiPeerIP = from.get_ip_address();
            stCompletion.usPeerPort = from.get_port_number();
        }
        m_sink.Post(pToken, stCompletion);
    }
    Unref();
}

void CUdpChannel::handle_write_dgram(const CAsynchResult& result) {
    if (result.message_block() != nullptr) result.message_block()->release();
    Unref();
}

}  // namespace kitholm
