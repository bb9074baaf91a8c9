#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "text/EncodingUtility.h"
#include "platform/CodePage.h"

namespace {
const char kGbkMusic[] = "\xD2\xF4\xC0\xD6";  // "音乐"
const char kUtf8Music[] = "\xE9\x9F\xB3\xE4\xB9\x90";
}  // namespace

TEST(EncodingUtility, ConvertsBothWaysIncludingCp936Euro) {
    char szOut[64];
    char16_t work[4];
    AnsiToUtf8(kGbkMusic, szOut, sizeof(szOut), nullptr, 0);
    EXPECT_STREQ(szOut, kUtf8Music);
    AnsiToUtf8(kGbkMusic, szOut, sizeof(szOut), work, 4);  // a small work buffer is fine too
    EXPECT_STREQ(szOut, kUtf8Music);
    Utf8ToAnsi(kUtf8Music, szOut, sizeof(szOut), nullptr, 0);
    EXPECT_STREQ(szOut, kGbkMusic);
    AnsiToUtf8("\x80", szOut, sizeof(szOut), nullptr, 0);
    EXPECT_STREQ(szOut, "\xE2\x82\xAC");  // CP936 0x80 is U+20AC
    Utf8ToAnsi("\xE2\x82\xAC", szOut, sizeof(szOut), nullptr, 0);
    EXPECT_STREQ(szOut, "\x80");
    // And through UTF-16.
    EXPECT_EQ(kitholm::Utf16ToGbk(kitholm::Utf8ToUtf16(kUtf8Music)), kGbkMusic);
}

TEST(EncodingUtility, TooSmallOutputIsCutAtAWholeCharacterAndTerminated) {
    struct {
        bool bToUtf8;
        const char* szIn;
        size_t nSize;
        const char* szExpect;
    } cases[] = {
        {true, kGbkMusic, 4, "\xE9\x9F\xB3"},  // room for 3 bytes: one character
        {true, kGbkMusic, 6, "\xE9\x9F\xB3"},  // 5 bytes: still only one whole character
        {true, kGbkMusic, 7, kUtf8Music},     {true, "abc", 1, ""},
        {false, kUtf8Music, 4, "\xD2\xF4"},   {false, kUtf8Music, 3, "\xD2\xF4"},
        {false, kUtf8Music, 2, ""},           {false, "a\xE9\x9F\xB3", 3, "a"},
    };
    for (const auto& c : cases) {
        char szOut[16];
        std::memset(szOut, 'Z', sizeof(szOut));
        if (c.bToUtf8)
            AnsiToUtf8(c.szIn, szOut, c.nSize, nullptr, 0);
        else
            Utf8ToAnsi(c.szIn, szOut, c.nSize, nullptr, 0);
        EXPECT_STREQ(szOut, c.szExpect) << c.nSize;
        EXPECT_EQ(szOut[c.nSize], 'Z') << "wrote past the output size " << c.nSize;
    }
}

TEST(EncodingUtility, StrictUtf8Check) {
    struct {
        const char* szText;
        bool bValid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {kUtf8Music, true},
        {"\xF0\x9F\x8E\xB5", true},  // U+1F3B5
        {"\xEF\xBF\xBF", true},      // U+FFFF
        {"\xC4"
         "a",
         false},                      // lead byte then a letter
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},  // overlong, four bytes
        {"\xED\xA0\x80", false},      // lone high surrogate
        {"\xED\xBF\xBF", false},      // lone low surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // stray continuation byte
        {"\xE9\x9F", false},          // cut off at the end
        {kGbkMusic, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUtf8Text(c.szText), c.bValid) << c.szText;
}
