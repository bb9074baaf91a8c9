#pragma once
// A start of a bench driver in a process of its own, as a real start is one:
// `<driver> --run <home> 3`, file descriptor 3 the write end of a pipe whose
// text the parent reads to the child's end.

#include <sys/resource.h>

#include <string>

struct TBenchChild {
    std::string Text;  // what the child wrote to descriptor 3
    int Status = -1;   // as waitpid gives it
    rusage Usage{};    // the child's, from wait4
};

// Runs ADriver with APreload (when not empty) as LD_PRELOAD, its standard
// error to /dev/null when AQuietErrors. False when no child could be started.
bool RunBenchChild(const std::string& ADriver, const std::string& AHome, const std::string& APreload,
                   bool AQuietErrors, TBenchChild& AChild);
