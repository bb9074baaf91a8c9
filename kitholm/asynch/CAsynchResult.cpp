/*
 * A read-only view of a request: the accessors read its fields when called, so a result is usable
 * only as long as the request lives.
 */
#include "asynch/CAsynchResult.h"

#include "asynch/CAsynchRequest.h"

namespace kitholm {

CAsynchResult::EKind CAsynchResult::kind() const {
    return m_request.eKind;
}
size_t CAsynchResult::bytes_requested() const {
    return m_request.nRequested;
}
size_t CAsynchResult::bytes_transferred() const {
    return m_request.nTransferred;
}
int CAsynchResult::success() const {
    return m_request.bSuccess ? 1 : 0;
}
int CAsynchResult::error() const {
    return m_request.nError;
}
ACE_HANDLE CAsynchResult::handle() const {
    return m_request.hHandle;
}

ACE_HANDLE CAsynchResult::connect_handle() const {
    // After a failed connect, handle() still gives the old socket number; this hides it, so that a
    // handler does not adopt a closed socket.
    if (m_request.eKind != eConnect || !m_request.bSuccess) return ACE_INVALID_HANDLE;
    return m_request.hHandle;
}

ACE_Message_Block* CAsynchResult::message_block() const {
    return m_request.pBlock;
}
const void* CAsynchResult::act() const {
    return m_request.pAct;
}
const ACE_INET_Addr& CAsynchResult::remote_address() const {
    return m_request.addr;
}
bool CAsynchResult::extra_address(ACE_INET_Addr& addr) const {
    // On false, `addr` keeps what the caller had in it.
    if (m_request.eKind != eConnect || !m_request.bExtraResolved) return false;
    addr = m_request.extraAddr;
    return true;
}

}  // namespace kitholm
