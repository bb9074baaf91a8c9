#pragma once
// A kill test's child: the program's own code runs in a forked process that
// is killed (SIGKILL: no destructor, no last save) right before its Nth sync
// through kitholm's sync routines (a file, a folder or a file system; from
// any of its threads), so that the parent finds on the disk what a program
// ended at that step leaves. Walking N from 0 until the child runs out of
// syncs kills it at every step that a sync separates from the next.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "platform/PlatformFile.h"

namespace qvtest {

struct TKilledChild {
    // The set-up ran; false with Error set when it or the fork failed.
    bool Ran = false;
    // Killed at the sync asked for; false when the work ended first (it was
    // killed then).
    bool KilledAtSync = false;
    // Syncs the work asked for, when it ended first.
    int Syncs = 0;
    std::string Error;
};

namespace killatsync {

inline std::atomic<int> g_nSyncs{0};
inline int g_nKillAt = 0;
inline int g_nReport = -1;

inline void Report(const std::string& AText) {
    const char* p = AText.data();
    size_t n = AText.size();
    while (n > 0) {
        const ssize_t w = ::write(g_nReport, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

inline void KillSelf() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

inline void CountSync(int) {
    if (++g_nSyncs == g_nKillAt) {
        Report("k");
        KillSelf();
    }
}

}  // namespace killatsync

// ASetUp runs first in the child (false: it failed, reported as the Error
// "set-up"); then AWork, with the child killed right before its AKillAt-th
// sync (1 the first; 0: before AWork starts), or once AWork has returned.
// The child must not share a running thread's lock with the parent: fork
// with no thread of the test's own running.
inline TKilledChild RunKilledBeforeSync(int AKillAt, const std::function<bool()>& ASetUp,
                                        const std::function<void()>& AWork) {
    TKilledChild result;
    int fds[2];
    if (::pipe(fds) != 0) {
        result.Error = "pipe";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        result.Error = "fork";
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        killatsync::g_nReport = fds[1];
        if (!ASetUp()) {
            killatsync::Report("e");
            ::_exit(2);
        }
        killatsync::Report("r");
        if (AKillAt == 0) {
            killatsync::Report("k");
            killatsync::KillSelf();
        }
        killatsync::g_nKillAt = AKillAt;
        kitholm::SetSyncHook(&killatsync::CountSync);
        AWork();
        kitholm::SetSyncHook(nullptr);
        killatsync::Report("d" + std::to_string(killatsync::g_nSyncs.load()));
        killatsync::KillSelf();
    }
    ::close(fds[1]);
    std::string sReport;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        sReport.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    result.Ran = sReport.rfind("r", 0) == 0;
    if (!result.Ran) {
        result.Error = sReport == "e" ? "set-up" : "child ended before its set-up: " + sReport;
    } else if (sReport == "rk") {
        result.KilledAtSync = true;
    } else if (sReport.size() > 2 && sReport[1] == 'd') {
        result.Syncs = std::stoi(sReport.substr(2));
    } else {
        result.Ran = false;
        result.Error = "child ended in its work: " + sReport;
    }
    return result;
}

}  // namespace qvtest
