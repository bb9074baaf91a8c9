#pragma once
// Asynchronous datagram send on a UDP socket, after ACE's
// ACE_Asynch_Write_Dgram. Any number of sends may be outstanding; they leave
// in the order they were started.

#include "asynch/CAsynchOperation.h"

class ACE_INET_Addr;
class ACE_Message_Block;

namespace kitholm {

class CAsynchWriteDgram : public CAsynchOperation {
public:
    // Sends `nBytes` (at most mb->length()) from mb->rd_ptr() as one datagram
    // to `remote` (AF_INET). The block is only read, never moved, so the
    // caller may send it again; it must stay alive until the completion.
    // Completes through handle_write_dgram. -1 with errno EAFNOSUPPORT for a
    // non-IPv4 address, otherwise as CAsynchReadStream::read.
    int send(ACE_Message_Block* mb, size_t nBytes, const ACE_INET_Addr& remote,
             const void* act = nullptr);
};

}  // namespace kitholm
