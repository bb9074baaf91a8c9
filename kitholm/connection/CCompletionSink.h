#pragma once
// Where the socket completions of an engine go. Each engine library supplies
// one: it owns the engine's event elements (their layout, pool and queue),
// while the TCP channel and the connector, shared by both engines, only
// reserve an element when an operation starts and hand it back filled when
// the operation ends. Reserving at the start means a full pool refuses the
// operation instead of losing its completion.

#include <cstddef>
#include <cstdint>

#include <ace/Message_Block.h>
#include <ace/os_include/os_stddef.h>

namespace kitholm {

// What one finished socket operation reports to its engine.
struct SSocketCompletion {
    enum EKind { eConnect, eRead, eWrite, eRecvDgram };
    EKind eKind;
    int32_t nConnID;
    uint32_t uiConnSeq;
    size_t nRequested;
    size_t nTransferred;
    bool bSuccess;
    int nError;
    // The socket the operation ran on; for a successful connect the new
    // socket, which travels with the event until someone adopts it.
    // A received datagram: the block it is in, owned by the event.
    ACE_HANDLE hHandle;
    ACE_Message_Block* pBlock;
    // A received datagram: its sender (IPv4 address and port, host order),
    // so a client can drop datagrams that do not come from its server.
    uint32_t uiPeerIP;
    uint16_t usPeerPort;
};

class CCompletionSink {
public:
    virtual ~CCompletionSink();

    // Takes the element that will carry the completion of one operation about
    // to start; null when none is left (the sink has logged why, and the
    // operation must not start). Any thread.
    virtual void* Reserve(SSocketCompletion::EKind eKind) = 0;
    // Fills a reserved element and queues it for the engine's event loop. Owns
    // the element from here on every path; when it cannot be queued it is
    // given back (and a connected socket in it is closed). I/O thread.
    virtual void Post(void* pToken, const SSocketCompletion& stCompletion) = 0;
    // Gives back a reserved element whose operation did not start. Any thread.
    virtual void Release(void* pToken) = 0;

    // Whether an operation may complete on the calling thread, without a
    // round trip through the I/O thread: true only on the thread that drains
    // the sink's queue, while that queue has room. Then PostNow queues the
    // completion from there, never waiting (it would wait for itself).
    virtual bool CanPostNow() const { return false; }
    virtual void PostNow(void* pToken, const SSocketCompletion& stCompletion) {
        Post(pToken, stCompletion);
    }
};

}  // namespace kitholm
