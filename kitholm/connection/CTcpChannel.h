#pragma once
// One connected TCP socket of an engine connection with its read and write
// streams on the shared completion layer. Every started operation reserves
// its completion element from the engine's sink first and delivers exactly one
// completion through it, tagged with the connection's (ID, sequence) pair.
//
// The channel keeps itself alive while operations are pending: the owner lets
// go with Release() and never deletes it, so a connection freed with a read
// still outstanding cannot leave the I/O thread writing into freed memory.
// Such late completions still reach the engine, where their stale pair is
// dropped.
//
// Threads: Create, Attach, OpenRead/OpenWrite, Read, Write, Cancel, Close and
// Release are called by the owner's thread (the engine's process thread);
// completions are posted on the I/O thread, except a read whose bytes are
// already there when the sink's queue is drained by the calling thread: that
// one is completed by Read itself and its completion queued like any other.

#include <atomic>
#include <cstdint>

#include "asynch/CAsynchHandler.h"
#include "asynch/CAsynchReadStream.h"
#include "asynch/CAsynchWriteStream.h"
#include "connection/CCompletionSink.h"

namespace kitholm {

class CAsynchIOService;

class CTcpChannel : private CAsynchHandler {
public:
    // A channel without a socket, or null when memory is short.
    static CTcpChannel* Create(CAsynchIOService& service, CCompletionSink& sink, int32_t nConnID,
                               uint32_t uiConnSeq);

    // Adopts a connected socket (from a connect completion). -1 when the
    // channel already has one or the handle is invalid.
    int Attach(ACE_HANDLE hHandle);
    // Open the streams on the adopted socket. 0 or -1.
    int OpenWrite();
    int OpenRead();

    // Start one read of up to `nBytes` at mb.wr_ptr() / one write of `nBytes`
    // from mb.rd_ptr(). 0 when started: one completion follows. -1 when it
    // could not start (no element left, stream not open, socket closed, one
    // already pending, service stopped): nothing follows.
    int Read(ACE_Message_Block& mb, size_t nBytes);
    int Write(ACE_Message_Block& mb, size_t nBytes);

    // Ends the pending read and write: each completes with failure
    // (ECANCELED) unless it finished first. 0 when posted or nothing pending.
    int Cancel();
    // Closes the socket through the layer, which fails pending operations
    // with ECANCELED; their completions still come.
    void Close();
    // Close, then the owner's reference is gone: the channel deletes itself
    // once its last completion has been posted (at once when none pends).
    void Release();

    ACE_HANDLE GetHandle() const { return m_hHandle; }
    // True while an operation started here has not yet delivered its completion.
    bool IsBusy() const { return m_nRefs.load(std::memory_order_acquire) > 1; }

private:
    CTcpChannel(CAsynchIOService& service, CCompletionSink& sink, int32_t nConnID,
                uint32_t uiConnSeq);
    ~CTcpChannel() override;

    int Start(bool bRead, ACE_Message_Block& mb, size_t nBytes);
    // Completes the read at once when bytes (or the end, or an error) are
    // already there and the sink may queue from this thread. False: start it.
    bool ReadNow(ACE_Message_Block& mb, size_t nBytes, void* pToken);
    void Deliver(const CAsynchResult& result, SSocketCompletion::EKind eKind);
    void Unref();

    void handle_read_stream(const CAsynchResult& result) override;
    void handle_write_stream(const CAsynchResult& result) override;

    CAsynchIOService& m_service;
    CCompletionSink& m_sink;
    const int32_t m_nConnID;
    const uint32_t m_uiConnSeq;
    CAsynchReadStream m_readStream;
    CAsynchWriteStream m_writeStream;
    bool m_bReadOpen = false;
    bool m_bWriteOpen = false;
    ACE_HANDLE m_hHandle = ACE_INVALID_HANDLE;
    // The owner's reference plus one per started operation.
    std::atomic<int> m_nRefs{1};
};

}  // namespace kitholm
