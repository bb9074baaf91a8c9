#pragma once
// Asynchronous write on a connected stream socket, after ACE's
// ACE_Asynch_Write_Stream. One write at a time per object.

#include "asynch/CAsynchOperation.h"

class ACE_Message_Block;

namespace kitholm {

class CAsynchWriteStream : public CAsynchOperation {
public:
    // Starts sending `nBytes` (at most mb.length()) from mb.rd_ptr().
    // Completes through handle_write_stream once all of them are sent (the
    // rd_ptr advanced over them), or on the first error or a cancel with what
    // was sent so far. Return values as CAsynchReadStream::read.
    int write(ACE_Message_Block& mb, size_t nBytes, const void* act = nullptr);
};

}  // namespace kitholm
