#pragma once
// Fetchery's end of the shared TCP layer: reserves event elements from the
// "Standard Event Pool" when a socket operation starts and puts the filled
// element (201, 203 or 204; 206 or 208 for a server client's datagram) on the
// process thread's input queue when it completes. The queueing and its
// failure paths are kitholm's; this class knows the element.
//
// Reserve and Release run on the process thread; Post on the proactor thread.
// The pool, queue and loop are fixed at init and outlive every operation.

#include "DGEvent.h"
#include "connection/CSocketEventSink.h"
#include "IDGEventLoop.h"

class CDGSocketEventSink : public kitholm::CSocketEventSink {
public:
    // `pLoop` (may be null) is the thread that drains `pQueue`: a completion
    // that finds the queue full waits for room while that thread runs, and is
    // dropped once it has ended. Without a loop it waits for room.
    // `uiDgramCode` is the event a received datagram becomes (206 or 208).
    void init(int nEventPoolID, DGMessageQueue* pQueue, const IDGEventLoop* pLoop,
              uint32_t uiDgramCode = 0);

    // The pool received datagram blocks go back to when their event is dropped.
    void SetDatagramBlockPool(int nPoolID) { m_nDgramBlockPoolID = nPoolID; }

    void TagConnect(void* pToken, int32_t nConnID, uint32_t uiConnSeq) override;
    bool ConnectTag(const void* pToken, int32_t* pConnID, uint32_t* pConnSeq) const override;

    int GetEventPoolID() const { return m_nEventPoolID; }

protected:
    int TakeElement(ACE_Message_Block** ppmb) override;
    void GiveElement(ACE_Message_Block* pmb) override;
    bool FillElement(ACE_Message_Block* pmb, const kitholm::SSocketCompletion& stCompletion,
                     uint32_t* pCode) override;
    bool IsDrainerRunning() const override;
    bool IsDrainerThread() const override;
    void GiveDatagramBlock(ACE_Message_Block* pBlock) override;

private:
    int m_nEventPoolID = -1;
    const IDGEventLoop* m_pLoop = nullptr;
    uint32_t m_uiDgramCode = 0;
    int m_nDgramBlockPoolID = -1;
};
