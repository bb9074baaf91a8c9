// Reads arbitrary bytes as a blacklist file ("localblacklist.dat" or
// "systemblacklist.dat"). Every entry read must be found again, and a list
// written entry by entry through AppendToFile must read back to as many.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "quaverly/download/TMIBlackList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzscratch::Dir() + "/list.dat";
    fuzzscratch::WriteFile(path, data, size);
    TMIBlackList list(path, 263);
    if (!list.LoadFromFile()) __builtin_trap();

    // The entries as the reader is meant to split them, written back one by one.
    const std::string copyPath = fuzzscratch::Dir() + "/copy.dat";
    std::remove(copyPath.c_str());
    TMIBlackList copy(copyPath, 263);
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    int32_t added = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t first = line.find("::");
        if (first == std::string::npos) continue;
        size_t second = line.find("::", first + 2);
        if (second == std::string::npos) continue;
        const std::string key = line.substr(0, first),
                          cls = line.substr(first + 2, second - first - 2),
                          url = line.substr(second + 2);
        if (!list.Contains(key, cls, url)) __builtin_trap();
        // Only entries that a line can carry unchanged: no '\r', and no ':'
        // that would merge with a separator.
        auto bad = [](const std::string& t) { return t.find('\r') != std::string::npos; };
        auto colonEdge = [](const std::string& t) {
            return !t.empty() && (t.front() == ':' || t.back() == ':');
        };
        if (bad(key) || bad(cls) || bad(url) || key.find(':') != std::string::npos ||
            cls.find("::") != std::string::npos || colonEdge(cls) ||
            (!key.empty() && key[0] == '#'))
            continue;
        added += copy.Add(key, cls, true, url);
    }
    TMIBlackList reread(copyPath, 263);
    if (!reread.LoadFromFile() || reread.Count() != added) __builtin_trap();
    return 0;
}
