#pragma once
// Starts another program detached from this one: run directly with its
// arguments (never through a shell, so no argument is read as a command),
// in a session of its own, and never waited for. Paths and arguments are the
// operating system's (UTF-8). Thread-safe.

#include <string>
#include <vector>

// True when the program was started; false when it could not be run (its
// errno text in AError).
bool StartDetachedProcess(const std::string& AProgram, const std::vector<std::string>& AArguments,
                          std::string* AError = nullptr);
