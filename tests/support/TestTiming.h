#pragma once
// The suite's one bound for "should have happened by now": long enough for a
// loaded 2-core machine under the sanitizers, so that a test fails on a hang
// and never on a slow machine. Tests wait for states, never for fixed times.

#include <chrono>
#include <thread>

namespace qvtest {

constexpr std::chrono::seconds kLoadedBound{30};

// Polls `done` until it holds or `bound` passes; true when it held.
template <class Done>
bool WaitUntil(Done done, std::chrono::steady_clock::duration bound = kLoadedBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qvtest
