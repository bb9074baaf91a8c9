#pragma once
// Internal to the asynchronous layer: the one event handler that a
// CAsynchIOService registers with its reactor for all its sockets; it hands
// every upcall back to the service, which finds the socket by its handle.
// Runs on the service's I/O thread.

#include <ace/Event_Handler.h>

namespace kitholm {

class CAsynchIOService;

class CAsynchReactorHandler : public ACE_Event_Handler {
public:
    explicit CAsynchReactorHandler(CAsynchIOService& service) : m_service(service) {}

    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_exception(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

private:
    CAsynchIOService& m_service;
};

}  // namespace kitholm
