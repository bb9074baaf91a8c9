/*
 * Forwards reactor upcalls to the service; for input and output the service's own result goes back
 * to the reactor.
 */
#include "asynch/CAsynchReactorHandler.h"

#include "asynch/CAsynchIOService.h"

namespace kitholm {

int CAsynchReactorHandler::handle_input(ACE_HANDLE handle) {
    return m_service.OnInput(handle);
}

int CAsynchReactorHandler::handle_output(ACE_HANDLE handle) {
    return m_service.OnOutput(handle);
}

int CAsynchReactorHandler::handle_exception(ACE_HANDLE) {
    m_service.OnNotify();
    // A -1 here would make ACE call handle_close.
    return 0;
}

int CAsynchReactorHandler::handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
    m_service.OnClose(handle, mask);
    return 0;
}

}  // namespace kitholm
