#pragma once
// A UDP socket of an engine's server client on the shared completion layer.
// While receiving, one receive is always posted: each datagram arrives in a
// fresh block from the engine's block source and is handed, with the element
// reserved when that receive started and the sender's address, to the
// engine's sink (the block then belongs to the event). Sends complete silently.
// When no block or element is free (a burst holds them all), the receive goes
// into the channel's own scratch buffer instead: the datagram is kept if a
// block and an element can be had by the time it arrives, and dropped if not,
// so a burst costs the datagrams it brings and the socket never goes deaf.
//
// The channel keeps itself alive while operations are pending: the owner lets
// go with Release() and never deletes it. The sink and block source must live
// as long as the channel (members of a derived channel do).
//
// Threads: Create, Open, StartReceiving, Send and Release on the owner's
// thread (the program's thread at service start and stop, or the process
// thread); completions on the I/O thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <ace/INET_Addr.h>

#include "asynch/CAsynchHandler.h"
#include "asynch/CAsynchReadDgram.h"
#include "asynch/CAsynchWriteDgram.h"
#include "connection/CCompletionSink.h"

namespace kitholm {

class CAsynchIOService;

// Where received datagrams are put. Any thread.
class CDatagramBlockSource {
public:
    virtual ~CDatagramBlockSource();
    // A block with room for one datagram, or null (the source has logged why).
    virtual ACE_Message_Block* TakeBlock() = 0;
    virtual void GiveBlock(ACE_Message_Block* pBlock) = 0;
    // A datagram from a sender the channel does not accept was dropped. I/O thread.
    virtual void Refused(const ACE_INET_Addr& /*from*/) {}
};

class CUdpChannel : private CAsynchHandler {
public:
    // Null when memory is short. Datagrams longer than `nRecvBytes` are cut.
    static CUdpChannel* Create(CAsynchIOService& service, CCompletionSink& sink,
                               CDatagramBlockSource& blocks, size_t nRecvBytes);

    // Opens an AF_INET datagram socket bound to `local` (no address reuse).
    // 0 or -1 with errno.
    int Open(const ACE_INET_Addr& local);
    // From now on only datagrams from `sender` (IPv4) are taken; any other is
    // dropped as it arrives, without holding a block or reaching the sink,
    // and reported to the block source. Before StartReceiving.
    void AcceptOnlyFrom(const ACE_INET_Addr& sender);
    // Posts the first receive; later ones are posted as each completes.
    // 0, or -1 when it could not start.
    int StartReceiving();
    // Posts a receive when none is pending (the socket layer refused the
    // last one). 0 when one is posted.
    int EnsureReceiving();
    // Sends `nBytes` from pBlock->rd_ptr() as one datagram to `remote`. The
    // send keeps a copy of the bytes: the owner may reuse its block at once.
    // 0 or -1 (also when the block holds fewer bytes).
    int Send(ACE_Message_Block* pBlock, size_t nBytes, const ACE_INET_Addr& remote);
    // Stops receiving and closes the socket through the layer; the channel
    // deletes itself after its last completion.
    void Release();

    ACE_HANDLE GetHandle() const { return m_hHandle; }
    // The bound address (port chosen by the system for port 0).
    int GetLocalAddr(ACE_INET_Addr& addr) const;

protected:
    // An engine may derive a channel that carries its own sink and block
    // source as members, so that they live exactly as long as the channel.
    CUdpChannel(CAsynchIOService& service, CCompletionSink& sink, CDatagramBlockSource& blocks,
                size_t nRecvBytes);
    ~CUdpChannel() override;

private:
    // A receive into a pool block with a reserved element, or else (when
    // bMayScratch) into the scratch buffer; only that when bPoolDry. Receive
    // lock held.
    int PostReceive(bool bPoolDry = false, bool bMayScratch = true);
    // A datagram read into the scratch buffer, moved into a pool block with
    // an element reserved for it; false when either cannot be had.
    bool AdoptScratch(const CAsynchResult& result, ACE_Message_Block** ppBlock, void** ppToken);
    bool IsAccepted(const ACE_INET_Addr& from) const;
    void Unref();

    void handle_read_dgram(const CAsynchResult& result) override;
    void handle_write_dgram(const CAsynchResult& result) override;

    CAsynchIOService& m_service;
    CCompletionSink& m_sink;
    CDatagramBlockSource& m_blocks;
    const size_t m_nRecvBytes;
    CAsynchReadDgram m_reader;
    CAsynchWriteDgram m_writer;
    ACE_HANDLE m_hHandle = ACE_INVALID_HANDLE;
    std::atomic<bool> m_bReceiving{false};
    // Keeps a receive being posted from another thread off the scratch
    // buffer while a completion still reads it.
    std::mutex m_recvLock;
    ACE_Message_Block m_scratch;
    bool m_bFilter = false;
    uint32_t m_uiAcceptIP = 0;
    uint16_t m_usAcceptPort = 0;
    // The owner's reference plus one per started operation.
    std::atomic<int> m_nRefs{1};
};

}  // namespace kitholm
