#include "quaverly/platform/ProcessStart.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

bool StartDetachedProcess(const std::string& AProgram, const std::vector<std::string>& AArguments,
                          std::string* AError) {
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> args;
    args.push_back(AProgram);
    args.insert(args.end(), AArguments.begin(), AArguments.end());
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The exec's errno comes back through a pipe that closes on success.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (AError != nullptr) *AError = std::strerror(errno);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        if (AError != nullptr) *AError = std::strerror(e);
        return false;
    }
    if (pid == 0) {
        // The middle child ends at once, so the program is nobody's child to wait for.
        ::close(fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(argv[0], argv.data());
            int e = errno;
            ssize_t n = ::write(fds[1], &e, sizeof e);
            (void)n;
            ::_exit(127);
        }
        if (grandchild < 0) {
            int e = errno;
            ssize_t n = ::write(fds[1], &e, sizeof e);
            (void)n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        if (AError != nullptr) *AError = std::strerror(e);
        return false;
    }
    return true;
}
