#pragma once
// The engine event that carries every piece of work between Siftery's
// threads (stStdEvent_t), and its pool and queue helpers.
//
// An event lives in the data buffer of a "Standard Event Pool" message block.
// It never crosses the library boundary, so it is laid out for this machine:
// the pool's block size is sizeof(stStdEvent_t).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "SifteryApi.h"
#include "queue/EventQueue.h"

namespace siftery {

using SGMessageQueue = kitholm::MessageQueue;

struct stStdEvent_t {
    uint32_t uiEventCode;
    uint32_t uiID;     // task index, or connection id for socket events
    uint32_t uiSeq;    // task or connection sequence number
    uint32_t uiParam;  // program task number, or bytes planned
    int32_t nResult;   // result of an output event, or bytes transferred
    // AccessCode of node commands; socket events keep their success flag in
    // byte 0, the error number in bytes 4..7 and the socket in bytes 8..11.
    uint8_t AccessCode[SG_ACCESS_CODE_LEN];
    void* pData;  // heap payload owned by the event, or a socket event's message block
    uint32_t uiDataLen;
};

// The payload of event 10: two heap texts, freed with the record.
struct stManualCreateChildParam_t {
    char* pszInputVar;
    char* pszChildNodeCfgID;
};

// The socket events' fields that share the AccessCode bytes: the success
// flag (byte 0), the error number (bytes 4..7) and the socket (bytes 8..11);
// a read or write event carries its message block in pData.
inline uint8_t SocketSuccess(const stStdEvent_t* pEvent) { return pEvent->AccessCode[0]; }
inline int32_t SocketErrorNo(const stStdEvent_t* pEvent) {
    int32_t n;
    std::memcpy(&n, pEvent->AccessCode + 4, sizeof(n));
    return n;
}
inline ACE_HANDLE SocketHandle(const stStdEvent_t* pEvent) {
    int32_t n;
    std::memcpy(&n, pEvent->AccessCode + 8, sizeof(n));
    return static_cast<ACE_HANDLE>(n);
}
inline void SetSocketFields(stStdEvent_t* pEvent, bool bSuccess, int32_t nErrorNo,
                            ACE_HANDLE hHandle) {
    pEvent->AccessCode[0] = bSuccess ? 1 : 0;
    std::memcpy(pEvent->AccessCode + 4, &nErrorNo, sizeof(nErrorNo));
    int32_t nHandle = static_cast<int32_t>(hHandle);
    std::memcpy(pEvent->AccessCode + 8, &nHandle, sizeof(nHandle));
}

// Takes one event from the pool, zeroed. Outcome as kitholm::TakePoolBlock.
inline int TakeEvent(int nPoolID, ACE_Message_Block** ppmb) {
    return kitholm::TakePoolBlock(nPoolID, sizeof(stStdEvent_t), ppmb);
}
// The event inside a pool message block, or null when it has no data buffer.
inline stStdEvent_t* EventOf(ACE_Message_Block* pmb) {
    if (pmb == nullptr || pmb->base() == nullptr) return nullptr;
    return reinterpret_cast<stStdEvent_t*>(pmb->base());
}
inline void GiveEvent(ACE_Message_Block* pmb, int nPoolID) {
    kitholm::GivePoolBlock(pmb, nPoolID);
}

// Frees the payload an unhandled event owns (task record copies,
// manual-create parameters, information copies of output events, page
// requests); used when events are discarded.
void FreeEventPayload(stStdEvent_t* pEvent);

// Copies the name of an event code into the buffer (at least 256 bytes, else
// it is left alone); an unknown code or one without a name leaves it empty
// and writes a level-1 line.
void EventCodeToStr(uint32_t uiEventCode, char* szBuffer, uint32_t uiBufferLen);

}  // namespace siftery
