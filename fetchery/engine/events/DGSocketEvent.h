#pragma once
// Where the socket completions 201 (connect), 203 (write) and 204 (read) keep
// their data in an event element, and the accessors everybody uses to read
// them: uiID and uiSeq are the connection's (ID, sequence), then bytes
// requested (uiParam), bytes transferred (nValue), success (bSuccess), error
// number (pData), socket handle (uiDataLen) and the message block (uiExtra).
// A connect completion leaves the byte counts and the block at 0. A received
// datagram (206, 208) carries its sender in place of the connection: IPv4
// address in uiID, port in uiSeq, both in host order.

#include <cstdint>

#include <ace/Message_Block.h>
#include <ace/os_include/os_stddef.h>

#include "DGEvent.h"

inline uint32_t SocketEventBytesRequested(const stEventElement_t* p) {
    return p->uiParam;
}
inline uint32_t SocketEventBytesTransferred(const stEventElement_t* p) {
    return static_cast<uint32_t>(p->nValue);
}
inline int32_t SocketEventErrorNo(const stEventElement_t* p) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(p->pData));
}
inline ACE_HANDLE SocketEventHandle(const stEventElement_t* p) {
    return static_cast<ACE_HANDLE>(static_cast<int32_t>(p->uiDataLen));
}
inline ACE_Message_Block* SocketEventBlock(const stEventElement_t* p) {
    return reinterpret_cast<ACE_Message_Block*>(p->uiExtra);
}

inline uint32_t SocketEventPeerIP(const stEventElement_t* p) {
    return p->uiID;
}
inline uint16_t SocketEventPeerPort(const stEventElement_t* p) {
    return static_cast<uint16_t>(p->uiSeq);
}
inline void SetSocketEventPeer(stEventElement_t* p, uint32_t uiIP, uint16_t usPort) {
    p->uiID = uiIP;
    p->uiSeq = usPort;
}

inline void SetSocketEventErrorNo(stEventElement_t* p, int32_t nError) {
    p->pData = reinterpret_cast<void*>(static_cast<intptr_t>(nError));
}
inline void SetSocketEventHandle(stEventElement_t* p, ACE_HANDLE hHandle) {
    p->uiDataLen = static_cast<uint32_t>(static_cast<int32_t>(hHandle));
}
inline void SetSocketEventBlock(stEventElement_t* p, ACE_Message_Block* pBlock) {
    p->uiExtra = reinterpret_cast<uintptr_t>(pBlock);
}

// A successful connect completion carries a socket that belongs to nobody
// until a connection adopts it (which clears the handle in the element).
// Closes it when nobody did, with a log line. Process thread, after the
// element has been handled.
void CloseUnclaimedConnectSocket(stEventElement_t* pElement);
