#include "connection/CTcpChannel.h"

#include <cerrno>
#include <new>

#include <sys/socket.h>

#include "asynch/CAsynchIOService.h"

namespace kitholm {

CCompletionSink::~CCompletionSink() = default;

CTcpChannel* CTcpChannel::Create(CAsynchIOService& service, CCompletionSink& sink, int32_t nConnID,
                                 uint32_t uiConnSeq) {
    return new (std::nothrow) CTcpChannel(service, sink, nConnID, uiConnSeq);
}

CTcpChannel::CTcpChannel(CAsynchIOService& service, CCompletionSink& sink, int32_t nConnID,
                         uint32_t uiConnSeq)
    : m_service(service), m_sink(sink), m_nConnID(nConnID), m_uiConnSeq(uiConnSeq) {}

CTcpChannel::~CTcpChannel() = default;

int CTcpChannel::Attach(ACE_HANDLE hHandle) {
    if (hHandle == ACE_INVALID_HANDLE || m_hHandle != ACE_INVALID_HANDLE) return -1;
    m_hHandle = hHandle;
    m_bReadOpen = false;
    m_bWriteOpen = false;
    return 0;
}

int CTcpChannel::OpenWrite() {
    if (m_hHandle == ACE_INVALID_HANDLE || IsBusy()) return -1;
    if (m_writeStream.open(*this, m_hHandle, m_service) != 0) return -1;
    m_bWriteOpen = true;
    return 0;
}

int CTcpChannel::OpenRead() {
    if (m_hHandle == ACE_INVALID_HANDLE || IsBusy()) return -1;
    if (m_readStream.open(*this, m_hHandle, m_service) != 0) return -1;
    m_bReadOpen = true;
    return 0;
}

int CTcpChannel::Start(bool bRead, ACE_Message_Block& mb, size_t nBytes) {
    if (m_hHandle == ACE_INVALID_HANDLE || !(bRead ? m_bReadOpen : m_bWriteOpen)) return -1;
    void* pToken = m_sink.Reserve(bRead ? SSocketCompletion::eRead : SSocketCompletion::eWrite);
    if (pToken == nullptr) return -1;
    if (bRead && ReadNow(mb, nBytes, pToken)) return 0;
    m_nRefs.fetch_add(1, std::memory_order_acq_rel);
    const int nRet =
        bRead ? m_readStream.read(mb, nBytes, pToken) : m_writeStream.write(mb, nBytes, pToken);
    if (nRet != 0) {
        // The owner still holds its reference, so this never frees the channel.
        m_nRefs.fetch_sub(1, std::memory_order_acq_rel);
        m_sink.Release(pToken);
        return -1;
    }
    return 0;
}

bool CTcpChannel::ReadNow(ACE_Message_Block& mb, size_t nBytes, void* pToken) {
    // Bytes already waiting are taken here, on the engine's own loop: a round
    // trip through the I/O thread would cost two wake-ups and carry nothing
    // more. Only with nothing pending on the socket, so the I/O thread never
    // reads it at the same time and completions keep their order.
    if (IsBusy() || nBytes == 0 || nBytes > mb.space() || !m_sink.CanPostNow()) return false;
    ssize_t n;
    do {
        n = ::recv(m_hHandle, mb.wr_ptr(), nBytes, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    SSocketCompletion stCompletion{};
    stCompletion.eKind = SSocketCompletion::eRead;
    stCompletion.nConnID = m_nConnID;
    stCompletion.uiConnSeq = m_uiConnSeq;
    stCompletion.nRequested = nBytes;
    stCompletion.bSuccess = n >= 0;
    stCompletion.nError = n < 0 ? errno : 0;
    if (n > 0) {
        mb.wr_ptr(static_cast<size_t>(n));
        stCompletion.nTransferred = static_cast<size_t>(n);
    }
    stCompletion.hHandle = m_hHandle;
    stCompletion.pBlock = &mb;
    m_sink.PostNow(pToken, stCompletion);
    return true;
}

int CTcpChannel::Read(ACE_Message_Block& mb, size_t nBytes) {
    return Start(true, mb, nBytes);
}

int CTcpChannel::Write(ACE_Message_Block& mb, size_t nBytes) {
    return Start(false, mb, nBytes);
}

int CTcpChannel::Cancel() {
    if (!IsBusy()) return 0;
    int nRet = 0;
    if (m_bReadOpen && m_readStream.pending() > 0 && m_readStream.cancel() != 0) nRet = -1;
    if (m_bWriteOpen && m_writeStream.pending() > 0 && m_writeStream.cancel() != 0) nRet = -1;
    return nRet;
}

void CTcpChannel::Close() {
    if (m_hHandle == ACE_INVALID_HANDLE) return;
    // Always through the layer, even with nothing pending: right after a
    // completion the reactor may still hold the descriptor, and it cancels
    // what is pending before it closes.
    m_service.CloseHandle(m_hHandle);
    m_hHandle = ACE_INVALID_HANDLE;
    m_bReadOpen = false;
    m_bWriteOpen = false;
}

void CTcpChannel::Release() {
    Close();
    Unref();
}

void CTcpChannel::Unref() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CTcpChannel::Deliver(const CAsynchResult& result, SSocketCompletion::EKind eKind) {
    SSocketCompletion stCompletion{};
    stCompletion.eKind = eKind;
    stCompletion.nConnID = m_nConnID;
    stCompletion.uiConnSeq = m_uiConnSeq;
    stCompletion.nRequested = result.bytes_requested();
    stCompletion.nTransferred = result.bytes_transferred();
    stCompletion.bSuccess = result.success() != 0;
    stCompletion.nError = result.error();
    stCompletion.hHandle = result.handle();
    stCompletion.pBlock = result.message_block();
    m_sink.Post(const_cast<void*>(result.act()), stCompletion);
    // Last touch of this object on the I/O thread.
    Unref();
}

void CTcpChannel::handle_read_stream(const CAsynchResult& result) {
    Deliver(result, SSocketCompletion::eRead);
}

void CTcpChannel::handle_write_stream(const CAsynchResult& result) {
    Deliver(result, SSocketCompletion::eWrite);
}

}  // namespace kitholm
