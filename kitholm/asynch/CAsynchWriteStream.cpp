/*
 * Checks a stream write against the bytes the block holds and starts it as a request that keeps
 * only the block's address, so the block must outlive the operation.
 */
#include "asynch/CAsynchWriteStream.h"

#include <cerrno>

#include <ace/Message_Block.h>

#include "asynch/CAsynchRequest.h"

namespace kitholm {

int CAsynchWriteStream::write(ACE_Message_Block& mb, size_t nBytes, const void* act) {
    if (nBytes > mb.length()) {
        errno = EINVAL;
        return -1;
    }
    auto* pRequest = new CAsynchRequest;
    pRequest->eKind = CAsynchResult::eWriteStream;
    pRequest->pBlock = &mb;
    pRequest->nRequested = nBytes;
    pRequest->pAct = act;
    return start(pRequest, true);
}

}  // namespace kitholm
