#pragma once
// Siftery's end of the shared TCP layer: reserves events from the "Standard
// Event Pool" when a socket operation starts and puts the filled event (201,
// 203 or 204) on the process thread's input queue when it completes. The
// queueing and its failure paths are kitholm's; this class knows the event.
//
// Reserve and Release run on the process thread; Post on the proactor thread.

#include "ISGEventLoop.h"
#include "SGEvent.h"
#include "connection/CSocketEventSink.h"

namespace siftery {

class CSGSocketEventSink : public kitholm::CSocketEventSink {
public:
    // `pLoop` drains `pQueue`: a completion that finds the queue full waits
    // for room while that thread runs and is dropped once it has ended.
    void init(int nEventPoolID, SGMessageQueue* pQueue, const ISGEventLoop* pLoop);

    void TagConnect(void* pToken, int32_t nConnID, uint32_t uiConnSeq) override;
    bool ConnectTag(const void* pToken, int32_t* pConnID, uint32_t* pConnSeq) const override;

protected:
    int TakeElement(ACE_Message_Block** ppmb) override;
    void GiveElement(ACE_Message_Block* pmb) override;
    bool FillElement(ACE_Message_Block* pmb, const kitholm::SSocketCompletion& stCompletion,
                     uint32_t* pCode) override;
    bool IsDrainerRunning() const override;

private:
    int m_nEventPoolID = -1;
    const ISGEventLoop* m_pLoop = nullptr;
};

}  // namespace siftery
