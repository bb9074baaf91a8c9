#pragma once
// The thread on which Siftery's socket completions arrive: this library's
// own instance of the shared completion layer (never ACE's process-wide
// proactor: Fetchery shares libACE in the same process and runs its own loop).

#include "asynch/CAsynchIOService.h"

namespace siftery {

class CSGProactorThread : public kitholm::CAsynchIOService {
public:
    // Opens the completion layer; IsValid() tells whether that worked.
    CSGProactorThread();
    ~CSGProactorThread() override;

    bool IsValid() const { return m_bOpened; }
    // Starts the one thread running the event loop. 0 or -1.
    int start();
    // Ends the loop (pending operations complete as cancelled) and waits for
    // the thread. Safe when never started.
    void stop();

    int svc() override;

private:
    bool m_bOpened = false;
};

}  // namespace siftery
