#pragma once
// The program's log calls bound to a stand-in for Fetchery's two log
// exports, keeping every line that reaches "Log2File".

#include <string>
#include <vector>

namespace qvtest {

// Binds the log calls to the capture; levels outside AMask are disabled.
void InstallLogCapture(int AMask = 7);
void RemoveLogCapture();
std::vector<std::string> CapturedLines();
// True when some captured line equals AText.
bool LogHas(const std::string& AText);
int NeedLogCalls();
int LogCalls();

}  // namespace qvtest
