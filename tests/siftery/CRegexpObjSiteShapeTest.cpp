// The rule shapes of site files on pages of real size, in GBK and in UTF-8,
// against PCRE2: same matches, same groups, and the throttle reached through
// its hook while case-insensitive rules run.

#include "CRegexpObj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>

#include "CRegexpThrottle.h"
#include "PcreTestUtil.h"

namespace {

enum Encoding { GBK, UTF8 };

// One Chinese character in the page's encoding. GBK second bytes 0x40..0x7E
// include ASCII letters, which case folding treats as letters.
std::string Hanzi(std::mt19937& rng, Encoding e) {
    if (e == GBK) {
        std::string s;
        if (rng() % 4 == 0) {
            s += static_cast<char>(0x81 + rng() % 32);
            uint8_t t = static_cast<uint8_t>(0x40 + rng() % 63);
            s += static_cast<char>(t);
        } else {
            s += static_cast<char>(0xB0 + rng() % 0x48);
            s += static_cast<char>(0xA1 + rng() % 0x5E);
        }
        return s;
    }
    uint32_t cp = 0x4E00 + rng() % (0x9FA5 - 0x4E00);
    std::string s;
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
    return s;
}

std::string Words(std::mt19937& rng, Encoding e, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += rng() % 5 ? Hanzi(rng, e) : std::string(1, static_cast<char>('a' + rng() % 26));
    return s;
}

// A music-site listing page of about `nBytes` bytes: song rows with links in
// varied letter case, singer cells, navigation, scripts and noise.
std::string Page(uint32_t uiSeed, Encoding e, size_t nBytes) {
    std::mt19937 rng(uiSeed);
    std::string s = "<html><head><title>" + Words(rng, e, 6) +
                    "</title><script>var x=\"<a href=\\\"#\\\">\";</script></head>\n<body>\n";
    static const char* kAnchor[] = {"<a href=\"", "<A HREF=\"", "<a HREF=\"", "<a  href=\"",
                                    "<a class=x href=\""};
    static const char* kClose[] = {"</a>", "</A>", "</a >"};
    int nRow = 0;
    while (s.size() < nBytes) {
        switch (rng() % 6) {
            case 0:
            case 1:
            case 2:
                s += "<li class=\"song\">";
                s += kAnchor[rng() % 5];
                s += "/song/" + std::to_string(nRow++) + ".html\">" + Words(rng, e, 1 + rng() % 8) +
                     kClose[rng() % 3];
                s += "\n <span>" + Words(rng, e, 3) + "</span></li>\n";
                break;
            case 3:
                s += "<tr><td class=\"n\">" + Words(rng, e, 4) + "</td>\n  <TD>" +
                     Words(rng, e, 2) + "</td></tr>\n";
                break;
            case 4:
                s += "<div class=\"list\">\n<p>" + Words(rng, e, 20) + "</p>\n<a href=\"/more/" +
                     std::to_string(nRow) + "\">" + Words(rng, e, 2) + "</a></div>\n";
                break;
            default:
                s += "<p>" + Words(rng, e, 40) + " &nbsp; <b>" + Words(rng, e, 3) + "</b></p>\n";
                s += "<script>\nshow(\"" + Words(rng, e, 5) + "\");\n</script>\n";
                break;
        }
    }
    return s + "</body></html>\n";
}

std::atomic<uint32_t> g_uiPauses{0};
void CountPause() {
    ++g_uiPauses;
}

struct Shape {
    const char* szName;
    std::string strPattern;
    uint32_t uiFlags;
};

class CRegexpSiteShapeTest
    : public rxtest::WithPauseHook<::testing::TestWithParam<std::tuple<int, size_t>>> {
protected:
    void SetUp() override {
        WithPauseHook::SetUp();
        UsePauseHook(&CountPause);
    }
};

TEST_P(CRegexpSiteShapeTest, SameMatchesAsPcre2) {
    Encoding e = std::get<0>(GetParam()) == 0 ? GBK : UTF8;
    size_t nBytes = std::get<1>(GetParam());
    std::string page = Page(static_cast<uint32_t>(nBytes) + e, e, nBytes);
    const Shape shapes[] = {
        {"link", "<a href=\"([^\"]+)\">([^<]+)</a>", 9},
        {"lazy row", "<li class=\"song\">(.*?)</li>", 9},
        {"two cells", "<td[^>]*>(.*?)</td>\\s*<td[^>]*>(.*?)</td>", 9},
        {"lazy across tags", "<div class=\"list\">.*?<a href=\"([^\"]*)\"", 9},
        {"filter", "<script>.*?</script>", 1},
        {"named", "<a href=\"/song/(?<id>\\d+)\\.html\">", 9},
    };
    uint32_t uiPausesBefore = g_uiPauses;
    for (const Shape& shape : shapes) {
        CRegexpObj obj;
        obj.Compile(shape.strPattern.c_str(), shape.uiFlags);
        ASSERT_TRUE(obj.IsCompiled()) << shape.szName;
        uint32_t uiOptions = PCRE2_DOLLAR_ENDONLY | PCRE2_DOTALL;
        if (shape.uiFlags & RX_FOLD_CASE) uiOptions |= PCRE2_CASELESS;
        int nError = 0;
        PCRE2_SIZE nOffset = 0;
        pcre2_code* pCode =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(shape.strPattern.c_str()),
                          PCRE2_ZERO_TERMINATED, uiOptions, &nError, &nOffset, nullptr);
        ASSERT_NE(pCode, nullptr) << shape.szName;
        std::string strExpected = rxtest::PcreMatches(pCode, page, false, 1 << 20);
        std::string strGot = rxtest::OwnMatches(obj, page, false, 1 << 20);
        pcre2_code_free(pCode);
        // Every shape finds many matches on every page.
        EXPECT_GT(std::count(strExpected.begin(), strExpected.end(), ';'), 20) << shape.szName;
        EXPECT_TRUE(strGot == strExpected) << shape.szName << ": " << strGot.substr(0, 300)
                                           << "\n vs " << strExpected.substr(0, 300);
    }
    EXPECT_GT(g_uiPauses - uiPausesBefore, 0u) << "case-insensitive rules reach the throttle";
}

INSTANTIATE_TEST_SUITE_P(Pages, CRegexpSiteShapeTest,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::Values(size_t{50 * 1024}, size_t{200 * 1024},
                                                              size_t{500 * 1024})));

// The second byte of a GBK character folds like an ASCII letter: a rule
// written with one character also finds the character that differs from it
// only in the letter case of that byte.
TEST(CRegexpSiteShapeTest, FoldCaseTreatsGbkSecondBytesAsLetters) {
    CRegexpObj obj("\x81\x61<", RX_FOLD_CASE);
    EXPECT_EQ(rxtest::AllMatches(obj, "\x81\x41< \x81\x61< \x81\x62<"), "0-3; 4-7");
}

}  // namespace
