#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qvtest {

class TempDir {
public:
    explicit TempDir(const char* base = nullptr) {
        std::string tmpl = std::string(base ? base : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp")) +
                           "/qvtest.XXXXXX";
        char* p = ::mkdtemp(tmpl.data());
        if (p != nullptr) m_path = p;
    }
    // An engine's log writer may still be writing its last lines into the
    // folder and so re-create a file while it is being removed: removal is
    // repeated until the folder is gone.
    ~TempDir() {
        if (m_path.empty()) return;
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
            if (!std::filesystem::exists(m_path, ec)) return;
            ::usleep(1000);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Every file and folder below AFolder, relative to it, sorted.
inline std::vector<std::string> EntriesBelow(const std::string& AFolder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(AFolder))
        names.push_back(entry.path().lexically_relative(AFolder).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qvtest
