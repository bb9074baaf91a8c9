#pragma once
// Lyric files of just under 1 MiB (the most a lyric may be) in the shapes
// that once took gigabytes or minutes to load and draw: many time tags in
// front of one long text, one tag and a long text, many lines, tiny tags,
// long ID tags, ID tags that never close, many short lines, offset tags
// without a number.

#include <cstdio>
#include <string>
#include <vector>

namespace qvtest {

struct TLyricShape {
    const char* Name;
    std::string Text;
};

// ABytes of GBK text with Chinese and Latin words and no bracket.
inline std::string LyricWords(size_t ABytes) {
    // "la la 我们的歌 " in GBK.
    static const std::string word = "la la \xCE\xD2\xC3\xC7\xB5\xC4\xB8\xE8 ";
    std::string s;
    s.reserve(ABytes + word.size());
    while (s.size() < ABytes) s += word;
    s.resize(ABytes);
    // A whole last character.
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x81) s.back() = 'x';
    return s;
}

inline std::vector<TLyricShape> LyricShapes() {
    const size_t kSize = 1040000;  // under 1 MiB (1,048,576)
    std::vector<TLyricShape> shapes;
    auto repeat = [kSize](const std::string& AUnit, const std::string& ATail = std::string()) {
        std::string s;
        while (s.size() + AUnit.size() + ATail.size() <= kSize) s += AUnit;
        return s + ATail;
    };
    // 10,000 tags, then the text they all show.
    std::string tags;
    for (int i = 0; i < 10000; ++i) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "[%02d:%02d.%02d]", i / 6000, i / 100 % 60, i % 100);
        tags += tag;
    }
    shapes.push_back({"tags_then_long_text", tags + LyricWords(kSize - tags.size()) + "\r\n"});
    shapes.push_back({"one_tag_long_text", "[00:01.00]" + LyricWords(kSize - 12) + "\r\n"});
    // A thousand lines of 50 tags and 500 bytes of text.
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += "[01:00.00]";
    shapes.push_back({"lines_of_fifty_tags", repeat(fifty + LyricWords(498) + "\r\n")});
    std::string lines;
    for (int i = 0; lines.size() < kSize - 64; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "[%02d:%02d.%02d]line %d\r\n", i / 6000 % 100,
                      i / 100 % 60, i % 100, i);
        lines += line;
    }
    shapes.push_back({"many_lines", lines});
    shapes.push_back({"tiny_tags", repeat("[:]", "x")});
    shapes.push_back({"long_id_tags", "[ti:" + LyricWords(kSize / 2 - 8) + "]\r\n[ar:" +
                                          LyricWords(kSize / 2 - 32) + "]\r\n[00:01.00]a\r\n"});
    shapes.push_back({"unclosed_id_tags", repeat("[ar:[ti:[al:[by:[offset:1\r\n")});
    shapes.push_back({"short_lines", repeat("x\n")});
    // Each once had the rest of the line searched for its end.
    shapes.push_back({"offset_tags_without_number", "[00:01.00]a\r\n" + repeat("[offset:")});
    return shapes;
}

}  // namespace qvtest
