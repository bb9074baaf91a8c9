#pragma once
// The engine-neutral half of an engine's socket-event sink: reserving an event
// element when a socket operation starts (with the failure lines per kind),
// queueing the filled element for the process thread (throttled while that
// thread drains the queue), and the failure paths that must not leak a
// connected socket or a datagram block.
//
// How an engine plugs in: derive a thin sink (CDGSocketEventSink,
// CSGSocketEventSink) that owns the engine's event record and pool and
// implements the element hooks below; call SetQueue at init. The connector
// and the TCP and UDP channels see only this class.
//
// Reserve and Release run on the engine's process thread; Post on the I/O
// thread. The queue and the pool outlive every operation.

#include <cstdint>

#include <ace/Message_Block.h>
#include <ace/Message_Queue.h>
#include <ace/Synch_Traits.h>

#include "connection/CCompletionSink.h"
#include "log/CLogThrottle.h"

namespace kitholm {

class CSocketEventSink : public CCompletionSink {
public:
    using Queue = ACE_Message_Queue<ACE_MT_SYNCH>;

    // Outcome of TakeElement: the same codes in both engines.
    enum { eTaken = 0, ePoolFull = 1, ePoolOverride = 2, eNoData = 3 };

    void* Reserve(SSocketCompletion::EKind eKind) override;
    void Post(void* pToken, const SSocketCompletion& stCompletion) override;
    void Release(void* pToken) override;
    bool CanPostNow() const override;
    void PostNow(void* pToken, const SSocketCompletion& stCompletion) override;

    // A started connect carries its connection's (ID, sequence) in its element
    // until the completion. False when the token holds no element.
    virtual void TagConnect(void* pToken, int32_t nConnID, uint32_t uiConnSeq) = 0;
    virtual bool ConnectTag(const void* pToken, int32_t* pConnID, uint32_t* pConnSeq) const = 0;

protected:
    void SetQueue(Queue* pQueue) { m_pQueue = pQueue; }
    Queue* GetQueue() const { return m_pQueue; }

    // One zeroed element from the engine's pool in *ppmb; one of the codes above.
    virtual int TakeElement(ACE_Message_Block** ppmb) = 0;
    virtual void GiveElement(ACE_Message_Block* pmb) = 0;
    // Writes the completion into the element; false when the block has none.
    // *pCode gets the event code written.
    virtual bool FillElement(ACE_Message_Block* pmb, const SSocketCompletion& stCompletion,
                             uint32_t* pCode) = 0;
    // True while the thread that drains the queue runs; a full queue is
    // waited on only then.
    virtual bool IsDrainerRunning() const { return true; }
    // True on the thread that drains the queue (completions may then be
    // queued from there without a hand-off).
    virtual bool IsDrainerThread() const { return false; }
    // A received datagram whose event is dropped goes back to its pool.
    virtual void GiveDatagramBlock(ACE_Message_Block* /*pBlock*/) {}

private:
    int PutWaiting(ACE_Message_Block* pmb);
    void Put(void* pToken, const SSocketCompletion& stCompletion, bool bNow);

    Queue* m_pQueue = nullptr;
    // A burst of datagrams finds the pool empty once per datagram.
    CLogThrottle m_dgramLines;
};

}  // namespace kitholm
