#pragma once
// Test cabinets, made with gcab from files written for the test.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// Writes each (relative name, content) under AWorkDir and packs them, by
// those names, into ACabFile (absolute). False when gcab fails.
inline bool MakeCabinet(const std::string& AWorkDir, const std::string& ACabFile,
                        const std::vector<std::pair<std::string, std::string>>& AFiles,
                        bool ACompress = true) {
    std::vector<std::string> args{"gcab", "-c"};
    if (ACompress) args.push_back("-z");
    args.push_back(ACabFile);
    for (const auto& f : AFiles) {
        std::filesystem::path p = std::filesystem::path(AWorkDir) / f.first;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << f.second;
        args.push_back(f.first);
    }
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::chdir(AWorkDir.c_str()) == 0) ::execvp("gcab", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replaces the first occurrence of AFrom in the file by ATo (same length):
// member names are not covered by the cabinet's checksums.
inline bool PatchFile(const std::string& AFile, const std::string& AFrom, const std::string& ATo) {
    std::ifstream in(AFile, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = data.find(AFrom);
    if (at == std::string::npos || AFrom.size() != ATo.size()) return false;
    data.replace(at, ATo.size(), ATo);
    std::ofstream(AFile, std::ios::binary | std::ios::trunc) << data;
    return true;
}

}  // namespace qvtest
