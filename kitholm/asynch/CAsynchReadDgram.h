#pragma once
// Asynchronous datagram receive on a UDP socket, after ACE's
// ACE_Asynch_Read_Dgram. One receive at a time per object; the handler may
// post the next receive from inside handle_read_dgram.

#include "asynch/CAsynchOperation.h"

class ACE_Message_Block;

namespace kitholm {

class CAsynchReadDgram : public CAsynchOperation {
public:
    // Starts receiving one datagram of up to `nBytes` (at most mb.space();
    // a longer datagram is cut) at mb.wr_ptr(). Completes through
    // handle_read_dgram with the byte count (wr_ptr advanced) and the sender
    // in remote_address(). Return values as CAsynchReadStream::read.
    int recv(ACE_Message_Block* mb, size_t nBytes, const void* act = nullptr);
};

}  // namespace kitholm
