#pragma once
// What a thread of this process is doing, as the kernel sees it: lets a test
// wait until another thread really sleeps on a lock instead of guessing with
// a sleep.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qvtest {

// The calling thread's kernel id, for a thread to hand to the test.
inline pid_t CurrentTid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True while thread `tid` of this process sleeps in a futex wait: a mutex,
// a condition variable or a semaphore.
inline bool IsBlockedInFutex(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nCall = -1;
    if (!(in >> nCall)) return false;  // "running", or the thread is gone
    return nCall == SYS_futex;
}

}  // namespace qvtest
