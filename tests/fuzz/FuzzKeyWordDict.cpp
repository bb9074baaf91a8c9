// A keyword dictionary file ("dic/songlist.dic") as it may ship or be
// replaced: the input is the file. Each of its first lines, and each of
// their prefixes cut at a character boundary, is looked up: every
// completion must be a keyword beginning with the text (ASCII letters of
// either case, other bytes exact), shortest first, the text on top unless a
// keyword equals it. The same names go into the pinyin index, are found by
// their initials, and are gone after their removal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "quaverly/navigation/TKeyWordDict.h"
#include "quaverly/navigation/TPYFastSearchManager.h"

namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool Begins(const std::string& ALine, const std::string& AText) {
    if (ALine.size() < AText.size()) return false;
    for (size_t i = 0; i < AText.size(); ++i) {
        if (static_cast<unsigned char>(AText[i]) > 126) {
            if (ALine[i] != AText[i]) return false;
            if (++i < AText.size() && ALine[i] != AText[i]) return false;
        } else if (Lower(ALine[i]) != Lower(AText[i])) {
            return false;
        }
    }
    return true;
}

void Check(bool AOk) {
    if (!AOk) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string file = fuzzscratch::Dir() + "/songlist.dic";
    {
        // A plain write: no sync is needed for a scratch file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(AData), static_cast<std::streamsize>(ASize));
        if (!out) return 0;
    }
    TKeyWordDict dict("fuzz");
    dict.LoadFromFile(file);
    const std::string data(reinterpret_cast<const char*>(AData), ASize);
    // The file's first lines, trimmed as the dictionary trims them.
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t i = 0; i <= data.size() && texts.size() < 8; ++i) {
        if (i < data.size() && data[i] != '\r' && data[i] != '\n') continue;
        std::string line = data.substr(start, i - start);
        while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.pop_back();
        size_t b = 0;
        while (b < line.size() && static_cast<unsigned char>(line[b]) <= 0x20) ++b;
        texts.push_back(line.substr(b));
        start = i + 1;
    }
    std::vector<std::string> items;
    for (const std::string& full : texts) {
        // The prefixes typed one character at a time (the first 32 bytes), then the whole line.
        std::vector<std::string> typed;
        for (size_t len = 0; len < full.size() && len <= 32;
             len += static_cast<unsigned char>(full[len]) > 126 ? 2 : 1)
            typed.push_back(full.substr(0, len));
        typed.push_back(full);
        for (const std::string& text : typed) {
            dict.Lookup(text, items);
            // The text itself is there (on top when no keyword equals it);
            // every entry begins with it; shorter entries come first.
            Check(std::find(items.begin(), items.end(), text) != items.end());
            for (size_t i = 0; i < items.size(); ++i) {
                Check(Begins(items[i], text));
                if (i > 0) Check(items[i - 1].size() <= items[i].size());
            }
        }
    }
    // The pinyin index over the same names; one index for the process (its
    // character table is large), left empty by every run.
    static TPYFastSearchManager index;
    std::vector<int> objects(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) index.AddSearchItem(texts[i], kPYSongNode, &objects[i]);
    TPYSearchItemResultList results;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string initials = index.ToInitials(texts[i]);
        if (initials.empty()) continue;
        index.Search(initials, results);
        bool bFound = false;
        for (int32_t n = 0; n < results.GetCount(); ++n) bFound = bFound || results.GetItem(n)->Object == &objects[i];
        Check(bFound);
    }
    for (size_t i = 0; i < texts.size(); ++i) index.RemoveSearchItem(texts[i], kPYSongNode, &objects[i]);
    Check(index.Count() == 0);
    return 0;
}
