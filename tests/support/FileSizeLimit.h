#pragma once
// A full disk for the files a test's code writes: while it lives, a write
// past ABytes of any file, from any thread of the process, fails with
// EFBIG (SIGXFSZ ignored) and leaves what was written before.

#include <signal.h>
#include <sys/resource.h>

namespace qvtest {

class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t ABytes) {
        m_bSet = ::getrlimit(RLIMIT_FSIZE, &m_Old) == 0;
        if (!m_bSet) return;
        m_pfnOldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = m_Old;
        small.rlim_cur = ABytes;
        m_bSet = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~TFileSizeLimit() {
        if (m_pfnOldHandler == SIG_ERR) return;
        ::setrlimit(RLIMIT_FSIZE, &m_Old);
        ::signal(SIGXFSZ, m_pfnOldHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    // The limit holds.
    bool Set() const { return m_bSet; }

private:
    rlimit m_Old{};
    sighandler_t m_pfnOldHandler = SIG_ERR;
    bool m_bSet = false;
};

}  // namespace qvtest
