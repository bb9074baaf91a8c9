/*
 * Checks a stream read, wraps it in a heap request and gives that to start.
 */
#include "asynch/CAsynchReadStream.h"

#include <cerrno>

#include <ace/Message_Block.h>

#include "asynch/CAsynchRequest.h"

namespace kitholm {

int CAsynchReadStream::read(ACE_Message_Block& mb, size_t nBytes, const void* act) {
    // space() counts from wr_ptr, so with 100 bytes free a read of 101 fails.
    if (nBytes == 0 || nBytes > mb.space()) {
        errno = EINVAL;
        return -1;
    }
    auto* pRequest = new CAsynchRequest;
    pRequest->eKind = CAsynchResult::eReadStream;
    pRequest->pBlock = &mb;
    pRequest->nRequested = nBytes;
    pRequest->pAct = act;
    return start(pRequest, true);
}

}  // namespace kitholm
