/*
 * Runs a driver in a forked child whose descriptor 3 is a pipe, collects the pipe's text until
 * every write end is closed, and only then reaps the child for its status and resource usage.
 * Reading first keeps a child with much to say from blocking on a full pipe.
 */
#include "BenchChild.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool RunBenchChild(const std::string& ADriver, const std::string& AHome, const std::string& APreload,
                   bool AQuietErrors, TBenchChild& AChild) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(fds[1], 3);
        if (!APreload.empty()) ::setenv("LD_PRELOAD", APreload.c_str(), 1);
        const int null = AQuietErrors ? ::open("/dev/null", O_WRONLY) : -1;
        if (null >= 0) ::dup2(null, 2);
        ::execl(ADriver.c_str(), ADriver.c_str(), "--run", AHome.c_str(), "3", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        AChild.Text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::wait4(pid, &AChild.Status, 0, &AChild.Usage);
    // True even when the exec failed; that shows as exit status 127.
    return true;
}
