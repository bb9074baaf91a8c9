// Reads arbitrary bytes as a blacklist file ("localblacklist.dat" or
// "systemblacklist.dat"). Every plain entry read must be found again, and a
// list written entry by entry through AppendToFile must read back to as
// many, each found again. The same input, cut at 0x1E into entries and each
// at 0x1F into key, class and URL, gives entries of any bytes (line breaks,
// NUL, '%', ':'), which must read back as well.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "quaverly/download/TMIBlackList.h"

namespace {

struct Entry {
    std::string Key, Class, URL;
};

std::vector<std::string> Split(const std::string& AText, char ASeparator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = AText.find(ASeparator, start);
        parts.push_back(
            AText.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Each append opens the file anew: a few hundred entries meet every form a
// line takes, and keep a large input's run short.
const size_t kMaxWritten = 256;

// Written one by one to a new list, which must read back to the same entries.
void WriteAndReadBack(const std::string& APath, const std::vector<Entry>& AEntries) {
    std::remove(APath.c_str());
    TMIBlackList copy(APath, 263);
    const size_t n = AEntries.size() < kMaxWritten ? AEntries.size() : kMaxWritten;
    int32_t added = 0;
    for (size_t i = 0; i < n; ++i)
        added += copy.Add(AEntries[i].Key, AEntries[i].Class, true, AEntries[i].URL);
    TMIBlackList reread(APath, 263);
    if (!reread.LoadFromFile() || reread.Count() != added) __builtin_trap();
    for (size_t i = 0; i < n; ++i)
        if (!reread.Contains(AEntries[i].Key, AEntries[i].Class, AEntries[i].URL)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzscratch::Dir() + "/list.dat";
    fuzzscratch::WriteFile(path, data, size);
    TMIBlackList list(path, 263);
    if (!list.LoadFromFile()) __builtin_trap();

    // The plain entries as the reader is meant to split them.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<Entry> plain;
    for (std::string line : Split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comments, and escaped lines, whose fields the reader decodes.
        if (line.empty() || line[0] == '#' || line[0] == '%') continue;
        size_t first = line.find("::");
        if (first == std::string::npos) continue;
        size_t second = line.find("::", first + 2);
        if (second == std::string::npos) continue;
        Entry e{line.substr(0, first), line.substr(first + 2, second - first - 2),
                line.substr(second + 2)};
        if (!list.Contains(e.Key, e.Class, e.URL)) __builtin_trap();
        plain.push_back(std::move(e));
    }
    WriteAndReadBack(fuzzscratch::Dir() + "/copy.dat", plain);

    std::vector<Entry> any;
    for (const std::string& record : Split(text, '\x1e')) {
        const std::vector<std::string> fields = Split(record, '\x1f');
        if (fields.size() == 3) any.push_back({fields[0], fields[1], fields[2]});
    }
    WriteAndReadBack(fuzzscratch::Dir() + "/any.dat", any);
    return 0;
}
