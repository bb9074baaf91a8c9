/*
 * Default completion hooks: reads and writes are ignored, and a connected socket is closed so it
 * cannot leak, while a failed connect has none left to close.
 */
#include "asynch/CAsynchHandler.h"

#include <ace/OS_NS_sys_socket.h>

namespace kitholm {

CAsynchHandler::~CAsynchHandler() = default;

void CAsynchHandler::handle_connect(const CAsynchResult& result) {
    if (result.success()) ACE_OS::closesocket(result.connect_handle());
}

void CAsynchHandler::handle_read_stream(const CAsynchResult&) {}
void CAsynchHandler::handle_write_stream(const CAsynchResult&) {}
void CAsynchHandler::handle_read_dgram(const CAsynchResult&) {}
void CAsynchHandler::handle_write_dgram(const CAsynchResult&) {}

}  // namespace kitholm
