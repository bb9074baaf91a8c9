#pragma once
// Asynchronous read on a connected stream socket, after ACE's
// ACE_Asynch_Read_Stream. One read at a time per object; a read and a write
// (CAsynchWriteStream) may be outstanding on one socket together.

#include "asynch/CAsynchOperation.h"

class ACE_Message_Block;

namespace kitholm {

class CAsynchReadStream : public CAsynchOperation {
public:
    // Starts reading up to `nBytes` (at most mb.space()) at mb.wr_ptr().
    // Completes through handle_read_stream as soon as at least one byte has
    // arrived (wr_ptr advanced by the count), with success and 0 bytes when
    // the peer closed in order, or with the error. 0 when started; -1 with
    // errno EBUSY (a read pending), EINVAL (bad size), EBADF (not open) or
    // ESHUTDOWN (service not running), and then no completion follows.
    int read(ACE_Message_Block& mb, size_t nBytes, const void* act = nullptr);
};

}  // namespace kitholm
