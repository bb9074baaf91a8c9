#pragma once
// The thread on which socket completions arrive: the engine's own instance of
// the shared completion layer (an epoll reactor of this library, never ACE's
// process-wide one, since the other engine library shares libACE and runs its
// own loop). Sockets of the engine start their operations on this service.

#include "asynch/CAsynchIOService.h"

class CDGProactorThread : public kitholm::CAsynchIOService {
public:
    // Opens the completion layer; IsValid() tells whether that worked.
    CDGProactorThread();
    // Stops the thread if it still runs and frees the reactor.
    ~CDGProactorThread() override;

    bool IsValid() const { return m_bOpened; }
    // Starts the one thread running the event loop. 0 or -1.
    int start();
    // Ends the event loop (pending operations complete as cancelled) and
    // waits for the thread. Safe when never started.
    void stop();
    int fini() override { return 0; }

    // The I/O thread: the event loop, with a line when it ends by a failure.
    int svc() override;

private:
    bool m_bOpened = false;
};
