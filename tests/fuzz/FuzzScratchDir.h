#pragma once
// One scratch folder per fuzz process under $TMPDIR, removed at exit, for
// parsers that read a file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzscratch {

inline const std::string& Dir() {
    struct Scratch {
        std::string path;
        Scratch() {
            const char* base = std::getenv("TMPDIR");
            std::string tmpl = std::string(base ? base : "/tmp") + "/qvfuzz.XXXXXX";
            if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
        }
        ~Scratch() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static Scratch scratch;
    return scratch.path;
}

inline void WriteFile(const std::string& APath, const void* AData, size_t ALength) {
    FILE* f = std::fopen(APath.c_str(), "wb");
    if (f == nullptr) return;
    if (ALength > 0) std::fwrite(AData, 1, ALength, f);
    std::fclose(f);
}

}  // namespace fuzzscratch
