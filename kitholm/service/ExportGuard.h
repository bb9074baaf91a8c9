#pragma once
// What every exported C function of an engine library wraps itself in: no
// exception crosses into the caller, a record of the wrong size is refused
// with the export's own log line, and the library's load and unload set ACE
// up and end the log writer before the library's code goes away.

#include <cstdint>
#include <type_traits>
#include <utility>

namespace kitholm {

// Runs an export's body; whatever it throws becomes `failure`.
template <typename F, typename R = std::decay_t<std::invoke_result_t<F&>>>
R Guarded(F&& fnBody, std::decay_t<std::invoke_result_t<F&>> failure) noexcept {
    try {
        return fnBody();
    } catch (...) {
        return failure;
    }
}

// Guarded bound to one library's failure code, called as Guarded(body).
template <int32_t FAILURE>
struct CExportGuard {
    template <typename F>
    int32_t operator()(F&& fnBody) const noexcept {
        return Guarded(std::forward<F>(fnBody), int32_t{FAILURE});
    }
};

// A caller's record size against the library's: 0 when they match, else
// `failure` after an error line from szFormat (given size, expected size,
// both %u).
int32_t VerifySize(uint32_t uiGiven, uint32_t uiSize, const char* szFormat, int32_t failure);

// One static object per engine library. Loading runs ACE's own set-up and
// nothing else (no thread starts before the service does). Unloading stops
// the log writer, whose thread runs this library's code, when the service
// ever started it, then ends ACE. A static object rather than a destructor
// function: its clean-up runs before ACE's own static clean-up, registered
// earlier, when libACE was loaded.
class CLibraryLifetime {
public:
    CLibraryLifetime();
    ~CLibraryLifetime();
    CLibraryLifetime(const CLibraryLifetime&) = delete;
    CLibraryLifetime& operator=(const CLibraryLifetime&) = delete;

    // The first service start starts the log writer thread.
    void LogWriterStarted() { m_bLogWriterStarted = true; }
    // A service's clean-up ends the log writer, so that no thread of the
    // library outlives it; later lines are written in their callers' threads
    // and a next service start starts a new writer.
    void ServiceCleanedUp();

private:
    bool m_bLogWriterStarted = false;
};

}  // namespace kitholm
