#pragma once
// The name of the file open as a descriptor, as a sync hook receives it
// (kitholm::SetSyncHook): without its folder, empty when it cannot be told.

#include <unistd.h>

#include <string>

namespace qvtest {

inline std::string FdFileName(int AFd) {
    const std::string link = "/proc/self/fd/" + std::to_string(AFd);
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) return std::string();
    const std::string path(target, static_cast<size_t>(n));
    return path.substr(path.rfind('/') + 1);
}

}  // namespace qvtest
