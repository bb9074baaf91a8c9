#pragma once
// Base of the operation objects (read and write streams, datagram reader and
// writer), shaped after ACE's ACE_Asynch_Operation: bound by open() to a
// handler, a socket and the I/O service that carries its operations.
//
// Threads: operations are started and cancelled from any thread, also
// concurrently (a completion re-posting a receive on the I/O thread while
// another thread cancels). open() is called before that, or again only while
// nothing is pending and no other thread uses the object.
// The layer works on the socket whatever its blocking mode.

#include <atomic>

#include <ace/os_include/os_stddef.h>

namespace kitholm {

class CAsynchHandler;
class CAsynchIOService;
struct CAsynchRequest;

class CAsynchOperation {
public:
    CAsynchOperation();
    virtual ~CAsynchOperation();
    CAsynchOperation(const CAsynchOperation&) = delete;
    CAsynchOperation& operator=(const CAsynchOperation&) = delete;

    // Binds the object; -1 on an invalid handle. Completions go to `handler`.
    int open(CAsynchHandler& handler, ACE_HANDLE handle, CAsynchIOService& service);

    // Ends this object's pending operations on its socket: each completes
    // soon on the I/O thread with success 0 and ECANCELED (an operation that
    // finished first completes normally). 0 when the cancel was posted, -1
    // when the service is not running or the object is not open.
    int cancel();

    ACE_HANDLE handle() const { return m_hHandle; }
    // Operations started and not yet completed (advisory: an owner learns
    // that an operation ended from its completion).
    int pending() const { return m_nPending.load(std::memory_order_acquire); }

protected:
    // Fills the request's owner fields and posts it; on failure deletes it
    // and returns -1 with errno set. `bSingle`: refuse (EBUSY) while another
    // operation of this object is pending.
    int start(CAsynchRequest* pRequest, bool bSingle);

    CAsynchHandler* m_pHandler = nullptr;
    ACE_HANDLE m_hHandle = ACE_INVALID_HANDLE;
    CAsynchIOService* m_pService = nullptr;
    std::atomic<int> m_nPending{0};
};

}  // namespace kitholm
