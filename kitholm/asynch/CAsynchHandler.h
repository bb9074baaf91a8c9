#pragma once
// Receiver of asynchronous completions, shaped after ACE's ACE_Handler.
//
// Every hook runs on the I/O thread of the CAsynchIOService that carried the
// operation, never inline in the thread that started it. Exactly one hook call
// is made per started operation. A hook may start further operations (they
// are carried out after it returns) but must not Stop or Close the service.
// Exceptions thrown by a hook are swallowed.
//
// Lifetime: a handler (and the operation objects it uses) must outlive its
// pending operations. After the hook call of its last pending operation has
// returned, the layer never touches it again.

#include "asynch/CAsynchResult.h"

namespace kitholm {

class CAsynchHandler {
public:
    virtual ~CAsynchHandler();

    // A connect finished. On success the handler owns connect_handle(). The
    // default closes a connected socket that nobody takes.
    virtual void handle_connect(const CAsynchResult& result);
    virtual void handle_read_stream(const CAsynchResult& result);
    virtual void handle_write_stream(const CAsynchResult& result);
    virtual void handle_read_dgram(const CAsynchResult& result);
    virtual void handle_write_dgram(const CAsynchResult& result);
};

}  // namespace kitholm
