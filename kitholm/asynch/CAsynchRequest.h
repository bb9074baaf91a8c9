#pragma once
// Internal to the asynchronous layer: one started operation, from the call
// that started it to its completion. Created by the operation objects, owned
// by the I/O service from the moment it was posted, deleted by the service
// after the handler has returned.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>

#include "asynch/CAsynchResult.h"

namespace kitholm {

class CAsynchHandler;

struct CAsynchRequest {
    CAsynchResult::EKind eKind = CAsynchResult::eReadStream;
    CAsynchHandler* pHandler = nullptr;
    // The operation object that started it; cancel matches on it.
    const void* pOwner = nullptr;
    // The owner's count of pending operations, lowered just before the
    // handler runs so that the handler may start the next one.
    std::atomic<int>* pPending = nullptr;

    ACE_HANDLE hHandle = ACE_INVALID_HANDLE;
    ACE_Message_Block* pBlock = nullptr;
    size_t nRequested = 0;
    size_t nTransferred = 0;
    const void* pAct = nullptr;
    ACE_INET_Addr addr;

    bool bSuccess = false;
    int nError = 0;

    // Connects only: whether the start already decided the outcome (a
    // loopback connect may succeed or be refused at once), and the deadline.
    bool bConnectDecided = false;
    bool bHasDeadline = false;
    std::chrono::steady_clock::time_point deadline;

    // Connects to a name: the name, looked up on the I/O thread before the
    // socket is made (empty: `addr` is given), and a second name looked up
    // alongside for the caller (a SOCKS4 target), whose failure fails
    // nothing. The deadline covers the lookups.
    std::string strHost;
    uint16_t usPort = 0;
    std::string strExtraHost;
    ACE_INET_Addr local;
    int nReuseAddr = 1;
    int nLookups = 0;           // lookups still out
    bool bHostFailed = false;   // strHost did not resolve
    bool bExtraResolved = false;
    ACE_INET_Addr extraAddr;
};

// Makes the non-blocking socket of a connect to request.addr (bound to
// request.local unless that is the any address with port 0, SO_REUSEADDR with
// request.nReuseAddr) and starts connecting it. 0 with request.hHandle set,
// and bConnectDecided with bSuccess or nError when the outcome is known at
// once (the socket is then closed unless it connected); -1 with errno when no
// socket could be made or prepared (EMFILE beyond `nMaxHandles`).
int OpenConnectSocket(CAsynchRequest& request, size_t nMaxHandles);

}  // namespace kitholm
