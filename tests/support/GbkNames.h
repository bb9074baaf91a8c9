#pragma once
// Names whose GBK bytes hold a character with 0x5C ('\') or 0x7C ('|') as
// its second byte, at the end of the name or inside it: a byte test for a
// separator cuts each of them in two. Given as GBK.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/CodePage.h"

namespace qvtest {

inline const std::vector<std::string>& SecondByteSeparatorNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const char* utf8 : {"祈禱", "誠實的告白", "許淺", "燈籠", "謀略", "診所", "衆人", "棉襖",
                                 "縷", "纜車", "億萬", "亅"})
            v.push_back(kitholm::Utf8ToGbk(utf8));
        return v;
    }();
    return names;
}

// Pairs of UTF-8 names as GBK.
inline std::vector<std::pair<std::string, std::string>> GbkPairs(
    std::initializer_list<std::pair<const char*, const char*>> AUtf8) {
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& [a, b] : AUtf8) v.emplace_back(kitholm::Utf8ToGbk(a), kitholm::Utf8ToGbk(b));
    return v;
}

// Pairs of names that differ only in a second byte, one an ASCII capital
// and the other its small letter (丄 81 41, 乤 81 61): two names each.
inline const std::vector<std::pair<std::string, std::string>>& SecondByteCaseTwins() {
    static const auto pairs = GbkPairs({{"丄", "乤"}, {"華語", "萢語"}, {"爭奪", "爭妟"},
                                        {"Live 狹路", "live 猰路"}, {"酇.MP3", "醓.mp3"}, {"鳽", "鴝"}});
    return pairs;
}

// Pairs that are one name without case: ASCII letters where a character
// starts, beside double-byte characters.
inline const std::vector<std::pair<std::string, std::string>>& AsciiCaseTwins() {
    static const auto pairs = GbkPairs({{"Skin", "SKIN"}, {"華語Mix", "華語mIX"}, {"丄A", "丄a"},
                                        {"周杰伦.Lrc", "周杰伦.lRC"}, {"", ""}});
    return pairs;
}

}  // namespace qvtest
