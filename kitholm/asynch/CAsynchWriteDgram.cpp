/*
 * Checks a datagram send and packs it into a request for the base class to start.
 */
#include "asynch/CAsynchWriteDgram.h"

#include <cerrno>

#include <ace/INET_Addr.h>
#include <ace/Message_Block.h>

#include "asynch/CAsynchRequest.h"

namespace kitholm {

int CAsynchWriteDgram::send(ACE_Message_Block* mb, size_t nBytes, const ACE_INET_Addr& remote,
                            const void* act) {
    // length() counts the bytes between rd_ptr and wr_ptr, so 0 bytes from an empty block pass as
    // an empty datagram.
    if (mb == nullptr || nBytes > mb->length()) {
        errno = EINVAL;
        return -1;
    }
    if (remote.get_type() != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    auto* pRequest = new CAsynchRequest;
    pRequest->eKind = CAsynchResult::eWriteDgram;
    pRequest->pBlock = mb;
    pRequest->nRequested = nBytes;
    pRequest->pAct = act;
    pRequest->addr = remote;
    return start(pRequest, false);
}

}  // namespace kitholm
