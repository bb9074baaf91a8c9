#pragma once
// The "-UNINSTALL" run: one datagram to the maker's DG server saying that this
// installation goes away, then the process ends. Runs before any QApplication
// exists, so it needs no display. Plain C++.

#include <cstdint>
#include <string>

struct TFetcheryLib;

// The DG server named in "cfg/AppManager.dat" under AProgramFolder; false
// when the file does not exist. No host is built in: an empty ServerIP (or a
// port outside 1..65535) names no server.
bool ReadReportServer(const std::string& AProgramFolder, std::string& AHost, int32_t& APort);

// True when the first argument is "-UNINSTALL" in any letter case, whether
// or not the report could be sent; the caller then ends the process. ALib is
// Fetchery's bound table (it builds the DG message); null binds the library
// from the "lib" folder beside the executable.
bool SendUninstallReport(int argc, const char* const* argv, int32_t AChannel,
                         const std::string& AProgramFolder, const TFetcheryLib* ALib = nullptr);
