// Compiler and matcher of the site-parsing regular-expression engine: the
// documented edge cases, malformed patterns, the scan loop and the limits that
// protect against hostile rule files.

#include "CRegexpObj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CRegexpThrottle.h"
#include "CRegexpWorkBudget.h"
#include "RegexpTestUtil.h"
#include "log/CLogger.h"
#include "support/TempDir.h"

using rxtest::AllMatches;

namespace {

// One-letter aliases keep each row of the table below readable. They are single options joined
// with |, and a row with 0 sets none of them.
constexpr uint32_t F = RX_FOLD_CASE;
constexpr uint32_t B = RX_BACKWARD;
constexpr uint32_t L = RX_LINE_ANCHORS;
constexpr uint32_t S = RX_DOT_NEWLINE;
constexpr uint32_t G = RX_CONTINUE_ANCHOR;
constexpr uint32_t X = RX_FREE_SPACING;

// One row of the table. The expected text lists matches as begin-end byte offsets with the end
// exclusive, joined by "; ". Groups follow as number:begin-end, or number:- when unset, so (a)|(b)
// on "b" gives "0-1 1:- 2:0-1".
struct Case {
    const char* szPattern;
    uint32_t uiFlags;
    std::string strText;
    const char* szExpected;  // every match in scan order
};

// GoogleTest calls this to name the row when a test fails. It must stay in the namespace of Case
// to be found by argument-dependent lookup; otherwise the row is printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << "/" << c.szPattern << "/" << c.uiFlags;
}

class CRegexpTableTest : public ::testing::TestWithParam<Case> {};

TEST_P(CRegexpTableTest, GivesTheDocumentedMatches) {
    const Case& c = GetParam();
    CRegexpObj obj;
    obj.Compile(c.szPattern, c.uiFlags);
    EXPECT_EQ(AllMatches(obj, c.strText), c.szExpected) << "pattern " << c.szPattern;
}

// Offsets count bytes, so a two-byte GBK character spans 2. Rows record what this engine does,
// even where other engines differ: a{1000} on 150 letters stops at 100, [a-z] ignores case
// folding, and named groups are numbered after the unnamed ones, so in (?<n>x)(y) the y is group
// 1. Some literals are split after a hex escape, as in "\xd6\xd0" "ab_9", because the escape would
// otherwise swallow the following a and b as hex digits.
const Case kCases[] = {
    // Scan loop: following matches, empty matches, direction.
    {"b", 0, "abcb", "1-2; 3-4"},
    {"b", B, "abcb", "3-4; 1-2"},
    {"x*", 0, "ab", "0-0; 1-1; 2-2"},
    {"a*", 0, "ab", "0-1; 1-1; 2-2"},
    {"", 0, "ab", "0-0; 1-1; 2-2"},
    {"(a)|(b)", 0, "b", "0-1 1:- 2:0-1"},
    {"\\Ga", G, "aba", "0-1"},
    {"\\Ga", 0, "aba", "0-1; 2-3"},
    // Malformed patterns and what the compiler makes of them.
    {"ab)cd", 0, "ab)cd", "0-2"},
    {"x**", 0, "xx*x", "0-3"},
    {"x*?y", 0, "xxy", "0-3"},
    {"x*+x", 0, "xxx", ""},
    {"x{2}{3}", 0, "xx{3}", "0-5"},
    {"a{1000}", 0, std::string(150, 'a'), "0-100"},
    {"ba{,5}c", 0, "bc bac", "0-2"},
    {"ba{x}c", 0, "bc", "0-2"},
    {"a{5,2}", 0, "aaaaaa", "0-5"},
    {"a{2,}b", 0, "ab aaab", "3-7"},
    {"a{ 2 , 3 }", 0, "aaaa", "0-3"},
    {"*a", 0, "*a", "0-2"},
    {"a}", 0, "a}", "0-2"},
    {"\\z\\c", 0, "zc", "0-2"},
    {"\\x", 0, "x", "0-1"},
    {"a\\", 0, "a\\", "0-2"},
    {"(ab", 0, "ab", "0-2 1:0-2"},
    {"[ab", 0, "b", "0-1"},
    {"(?#note)ab(?#unclosed", 0, "ab", "0-2"},
    {"[[:foo:]]", 0, "foo:", ""},
    {"[[ab]x]", 0, "ax] [x]", "0-3; 4-7"},
    {"\\k<nope>a", 0, "a", ""},
    {"(?9)a", 0, "a", "0-1"},
    {"(?zq)a", 0, "a", "0-1"},
    // Escapes and quoting.
    {"\\x41\\x{41}\\u0041", 0, "AAA", "0-3"},
    {"\\u4E2D", 0, "-", "0-1"},
    {"\\t\\n\\r\\f\\v\\a\\e", 0, "\t\n\r\f\v\a\x1b", "0-7"},
    {"\\LAB.C\\E", 0, "ab.c abxc", "0-4"},
    {"\\UaB*\\E", 0, "AB*", "0-3"},
    {"\\Qa.b\\E+", 0, "a.bb axb", "0-4"},
    {"[\\b]", 0, "\b", "0-1"},
    // Classes, sets, POSIX names, 8-bit bytes.
    {"[a-z]", F, "A", ""},
    {"abc", F, "ABC", "0-3"},
    {"\\s", 0, "\f", ""},
    {"\\s", B, "\f", "0-1"},
    {"[:digit:]", 0, "d7", "1-2"},
    {"[\\x80-\\xff]+", 0, "a\x80\xc1\xff", "1-4"},
    {"[\\x00-\\xff]+", 0, "a\xff", "0-2"},
    {"[[:^digit:]]", 0, "1a\xb0", "1-2; 2-3"},
    {"[[:alpha:]]", 0, "\xc1\xe1z", "2-3"},
    {"[[:xdigit:][:space:]]+", 0, "zfF0 \tq", "1-6"},
    {"[^\\d\\s]", 0, "1 x", "2-3"},
    {"[a\\-z]", 0, "-b", "0-1"},
    {"[a-]", 0, "-", "0-1"},
    {"\\w+", 0,
     "\xd6\xd0"
     "ab_9\xd6",
     "2-6"},
    {".", 0, "\n", ""},
    {".", S, "\n", "0-1"},
    {"\xd6\x61", F, "\xd6\x41", "0-2"},
    // Case and inline flags.
    {"(?i)a|b", 0, "A B", "0-1; 2-3"},
    {"a(?i:b)c", 0, "aBc aBC", "0-3"},
    {"a(?i)b|c", 0, "C", "0-1"},
    {"(?i)a(?-i)b", 0, "AB Ab", "3-5"},
    {"(?m)^b", 0, "a\nb", "2-3"},
    {"(?s)a.b", 0, "a\nb", "0-3"},
    // Named groups and numbering.
    {"(?<n>x)(y)", 0, "xy", "0-2 1:1-2 2:0-1"},
    {"(?<n>x)|(?<n>y)", 0, "y", "0-1 1:0-1"},
    {"(?'q'a)(?P<r>b)\\k<Q>", 0, "aba", "0-3 1:0-1 2:1-2"},
    {"(?<3>a)b", 0, "ab", "0-2 1:- 2:- 3:0-1"},
    {"((a)(b))", 0, "ab", "0-2 1:0-2 2:0-1 3:1-2"},
    // Anchors in both directions.
    {"\\bab\\b", 0, "x ab y", "2-4"},
    {"\\bab\\b", 0, "xaby", ""},
    {"\\Bb\\B", 0, "abc", "1-2"},
    {"\\Bb\\B", 0, "a b c", ""},
    {"^", L, "a\nb\rc\r\nd", "0-0; 2-2; 4-4; 7-7"},
    {"$", L, "a\nb\rc\r\nd", "1-1; 3-3; 5-5; 8-8"},
    {"$", 0, "a\n", "2-2"},
    {"\\Aa|a\\Z", 0, "aaa", "0-1; 2-3"},
    {"^a", B, "aa", "0-1"},
    {"a$", B, "aa", "1-2"},
    // Greedy, lazy, possessive, atomic.
    {"a*ab", 0, "aaab", "0-4"},
    {"a*?b", 0, "aaab", "0-4"},
    {"a+?a", 0, "aaa", "0-2"},
    {"(?>a*)a", 0, "aaa", ""},
    {"(?>a|ab)c", 0, "abc", ""},
    {"(a|ab)c", 0, "abc", "0-3 1:0-2"},
    {"<b>(.*?)</b>", 0, "<b>x</b><b>y</b>", "0-8 1:3-4; 8-16 1:11-12"},
    {"(a*)*", 0, "b", "0-0 1:-; 1-1 1:-"},
    {"x.*y", 0, "xayby xy", "0-8"},
    {"x(.*?)(y|z)", 0, "xaazby", "0-4 1:1-3 2:3-4"},
    {"<(.*?)>b", F, "<a>c<D>B", "0-8 1:1-6"},
    {"(a|)+b", 0, "aab", "0-3 1:1-2"},
    {"(?:ab|a)*abc", 0, "ababc", "0-5"},
    {"(?:ab|a|bb)*$", 0, "abb", "1-3; 3-3"},
    {"a{2,3}?", 0, "aaaaa", "0-2; 2-4"},
    {"a{2,3}+a", 0, "aaa aaaa", "4-8"},
    {"(?>(\\d)){1,2}\\d", 0, "12", "0-2 1:0-1"},
    {"(?:(a)(?!b))*+a", 0, "aaa", ""},
    {"(?:(a)(?!b)){1,3}+c", 0, "aac", "0-3 1:1-2"},
    // Look-arounds.
    {"(?=(a))a", 0, "a", "0-1 1:0-1"},
    {"(?!(a))b", 0, "b", "0-1 1:-"},
    {"(?<=a)b", 0, "ab cb", "1-2"},
    {"(?<!a)b", 0, "ab cb", "4-5"},
    {"(?<=a+)b", 0, "aaab", "3-4"},
    {"(?<=(\\d+))x", 0, "12x", "2-3 1:0-2"},
    // Back-references.
    {"(a)\\1", 0, "aa", "0-2 1:0-1"},
    {"(a)?\\1", 0, "a", ""},
    {"(?i)(a)\\1", 0, "aA", "0-2 1:0-1"},
    {"(a)\\1", F, "aA", "0-2 1:0-1"},
    {"(a)\\1", 0, "aA", ""},
    {"(\\w+) \\1", 0, "ab ab", "0-5 1:0-2"},
    {"\\1(a)", 0, "aa", ""},
    {"(?<q>['\"])x\\k<q>", 0, "'x\" \"x\"", "4-7 1:4-5"},
    {"(b)(a)\\2", B, "baa", ""},
    {"\\1(a)", B, "aa", "0-2 1:1-2"},
    // Recursion and subpattern calls.
    {"\\((?:[^()]|(?R))*\\)", 0, "x(a(b)c)", "1-8"},
    {"(a|b)(?1)", 0, "ab", "0-2 1:1-2"},
    {"(?<p>a)(?R<p>)", 0, "aa", "0-2 1:1-2"},
    {"(?<p>a)(?R'p')", 0, "aa", "0-2 1:1-2"},
    {"(?<=(b))(?1)", 0, "bb", "0-1 1:0-1; 1-2 1:1-2"},
    // Conditionals.
    {"(?(1)a|b)", 0, "ab", "1-2"},
    {"(?(ab)a|c)", 0, "ab", "0-1"},
    {"(?(ab)a|c)", 0, "cb", "0-1"},
    {"(<)?x(?(1)>|!)", 0, "<x> x!", "0-3 1:0-1; 4-6 1:-"},
    {"(?(?=a)ab|cd)", 0, "ab cd", "0-2; 3-5"},
    {"(?<t>a)?(?(t)b|c)", 0, "ab c", "0-2 1:0-1; 3-4 1:-"},
    {"(?(?!a)b|a|c)", 0, "ac", "0-1"},
    // Backward matching.
    {"(ab)(c)", B, "abc", "0-3 1:0-2 2:2-3"},
    {"a+?", B, "aaa", "2-3; 1-2; 0-1"},
    {"a+", B, "aab", "0-2"},
    {"(?=c)", B, "abc", "2-2"},
    {"(?<=a)b", B, "abab", "3-4; 1-2"},
    // Free spacing.
    {"a b # note\n c", X, "abc", "0-3"},
    {"a\\ b", X, "a b", "0-3"},
    {"[ a#x\n]+", X, "aa", "0-2"},
};

// Each row becomes a test of its own, named by its index, so a row inserted in the middle
// renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(EdgeCases, CRegexpTableTest, ::testing::ValuesIn(kCases));

TEST(CRegexpObjTest, NullPatternLeavesObjectUncompiled) {
    CRegexpObj obj;
    CRegexpContext ctx;
    EXPECT_EQ(obj.BeginScan("abc", -1, &ctx), nullptr);
    obj.Compile(nullptr, 0);
    EXPECT_FALSE(obj.IsCompiled());
    // The context was refused by BeginScan and so never prepared; Match must cope with it in that
    // state.
    EXPECT_FALSE(obj.Match(&ctx).Found());
    obj.Compile("a", 0);
    // Success is reported by handing back the caller's own context. A start of -1 means the
    // natural end for the direction: offset 0 forward, the end of the text backward.
    EXPECT_EQ(obj.BeginScan("abc", -1, &ctx), &ctx);
    obj.Compile(nullptr, 0);  // recompiling discards the earlier tree
    EXPECT_EQ(obj.BeginScan("abc", -1, &ctx), nullptr);
}

TEST(CRegexpObjTest, BeginScanWithoutContextGivesOneToTheCaller) {
    CRegexpObj obj("b+", 0);
    CRegexpContext* pCtx = obj.BeginScan("abba", -1, nullptr);
    // A fatal check, because Match is handed this pointer next.
    ASSERT_NE(pCtx, nullptr);
    CRegexpMatchResult r = obj.Match(pCtx);
    EXPECT_EQ(r.MatchBegin(), 1);
    EXPECT_EQ(r.MatchEnd(), 3);
    // The caller owns a context that BeginScan made. The checks above are non-fatal, so this line
    // is reached even when they fail.
    delete pCtx;
}

TEST(CRegexpObjTest, ExhaustedContextStaysEmptyUntilPreparedAgain) {
    CRegexpObj obj("b", 0);
    CRegexpContext ctx;
    obj.BeginScan("abcb", -1, &ctx);
    EXPECT_TRUE(obj.Match(&ctx).Found());
    EXPECT_TRUE(obj.Match(&ctx).Found());
    // The two matches 1-2 and 3-4 are used up. Repeating the call shows that an exhausted scan
    // does not wrap round to the start of the text.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(obj.Match(&ctx).Found());
    // Starting at 2 skips the b at 1. The result is still counted from the beginning of the text,
    // hence 3 and not 1.
    obj.BeginScan("abcb", 2, &ctx);
    EXPECT_EQ(obj.Match(&ctx).MatchBegin(), 3);
}

TEST(CRegexpObjTest, StartPositionsOutsideTheTextNeverReadOutside) {
    // The cast gives both elements one type, which the braced list needs for deduction.
    for (uint32_t uiFlags : {0u, static_cast<uint32_t>(RX_BACKWARD)}) {
        CRegexpObj obj("a*", uiFlags);
        // Offset 2 is the end of "aa", where a* could still match empty; 3 is the first offset
        // outside. Even a pattern that accepts nothing must find no match there, in either
        // direction.
        EXPECT_EQ(AllMatches(obj, "aa", 3), "") << uiFlags;
        EXPECT_EQ(AllMatches(obj, "aa", 1000000), "") << uiFlags;
    }
    CRegexpObj back("a", RX_BACKWARD);
    // Backward, the start is the end of the first candidate, so the byte at 2 is left out.
    // Forward, the same start makes that byte the first one tried.
    EXPECT_EQ(AllMatches(back, "aaa", 2), "1-2; 0-1");
    CRegexpObj fwd("a", 0);
    EXPECT_EQ(AllMatches(fwd, "aaa", 2), "2-3");
}

TEST(CRegexpObjTest, ResultAccessorsGiveDefaultsOutsideTheGroups) {
    CRegexpMatchResult empty;
    EXPECT_EQ(empty.Found(), 0);
    EXPECT_EQ(empty.HighestGroup(), 0);
    EXPECT_EQ(empty.MatchBegin(), -1);
    EXPECT_EQ(empty.GroupEnd(0), -1);

    CRegexpObj obj("(a)(b)?", 0);
    CRegexpContext ctx;
    obj.BeginScan("a", -1, &ctx);
    CRegexpMatchResult r = obj.Match(&ctx);
    ASSERT_EQ(r.Found(), 1);
    // Group 2 took no part in the match but still counts towards the highest number. A caller
    // looping up to HighestGroup must therefore expect -1 for some groups.
    EXPECT_EQ(r.HighestGroup(), 2);
    EXPECT_EQ(r.GroupBegin(0), 0);
    EXPECT_EQ(r.GroupEnd(1), 1);
    EXPECT_EQ(r.GroupBegin(2), -1);
    // Numbers past the last group and negative numbers give -1 like an unset group, so an index
    // need not be checked before the call.
    EXPECT_EQ(r.GroupBegin(3), -1);
    EXPECT_EQ(r.GroupEnd(-1), -1);
    CRegexpMatchResult copy;
    copy = r;
    EXPECT_EQ(copy.GroupEnd(1), 1);
}

TEST(CRegexpObjTest, GroupLeftOpenIsReportedWithNeitherEnd) {
    // A recursive condition inside unclosed groups, backward: the recursion
    // leaves group 2 open. It once came out as -1 to 2, and a caller cutting
    // the text from -1 reads before it.
    CRegexpObj obj("(?0)?(b((?((?0)c", B);
    CRegexpContext ctx;
    obj.BeginScan("cb", -1, &ctx);
    CRegexpMatchResult r = obj.Match(&ctx);
    ASSERT_EQ(r.Found(), 1);
    // The check is on the rule and not on exact offsets: a group has both ends or neither, and no
    // end lies past the two bytes of the text.
    for (int32_t n = 1; n <= r.HighestGroup(); ++n) {
        EXPECT_EQ(r.GroupBegin(n) < 0, r.GroupEnd(n) < 0) << "group " << n;
        EXPECT_LE(r.GroupEnd(n), 2) << "group " << n;
    }
}

TEST(CRegexpObjTest, FindNamedGroupIgnoresAsciiCase) {
    CRegexpObj obj("(x)(?<name>a)(?<Other>b)(?<NAME>c)", 0);
    // The third name differs from the first only in letter case, so both share group 2 and the
    // pattern has three groups, not four. A name that is absent, or only a prefix such as "nam",
    // gives -3.
    EXPECT_EQ(obj.FindNamedGroup("NAME"), 2);
    EXPECT_EQ(obj.FindNamedGroup("name"), 2);
    EXPECT_EQ(obj.FindNamedGroup("other"), 3);
    EXPECT_EQ(obj.FindNamedGroup("nam"), -3);
    EXPECT_EQ(obj.FindNamedGroup("missing"), -3);
    // Group 2 is set twice, by a at 1-2 and then by c at 3-4; the later capture stands.
    EXPECT_EQ(AllMatches(obj, "xabc"), "0-4 1:0-1 2:3-4 3:2-3");
}

TEST(CRegexpObjTest, PatternMayBeFreedAfterCompiling) {
    CRegexpObj obj;
    {
        std::string strPattern = "(?<k>b+)\\k<k>";
        obj.Compile(strPattern.c_str(), 0);
        // Overwrites the characters in place before the string dies. A compiled object still
        // pointing into the pattern would then read z, even if the freed memory were not reused.
        strPattern.assign(strPattern.size(), 'z');
    }
    // The group first takes all four b, then gives back until its copy fits: two for the group at
    // 1-3 and two for the reference.
    EXPECT_EQ(AllMatches(obj, "abbbb"), "1-5 1:1-3");
}

// ---- hostile patterns and subjects ----

std::string Nested(const std::string& open, const std::string& inner, const std::string& close,
                   int n) {
    // Wraps inner in n layers, so n is also the nesting depth: "(?:", "a+", ")+" and 2 give
    // "(?:(?:a+)+)+". With n of 0 the result is inner alone.
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

TEST(CRegexpObjTest, DeepNestingFailsToCompileWithoutCrash) {
    // One opener for each kind of group, since every one of them has to respect the nesting limit.
    for (const char* szOpen : {"(", "(?:", "(?=", "(?(", "(?>", "(?<n>"}) {
        CRegexpObj obj;
        obj.Compile(Nested(szOpen, "a", ")", 100000).c_str(), 0);
        EXPECT_FALSE(obj.IsCompiled()) << szOpen;
        CRegexpContext ctx;
        EXPECT_EQ(obj.BeginScan("a", -1, &ctx), nullptr);
    }
    // No closing bracket ever comes, so the depth has to be noticed on the way in and not when
    // groups are closed.
    CRegexpObj unclosed;
    unclosed.Compile(std::string(100000, '(').c_str(), 0);
    EXPECT_FALSE(unclosed.IsCompiled());
}

TEST(CRegexpObjTest, NestingWithinTheLimitCompilesAndMatches) {
    // Exactly the limit must still work; together with the test above this guards the bound from
    // both sides.
    int n = CRegexpObj::kMaxNesting;
    CRegexpObj obj;
    obj.Compile(Nested("(?:", "a+", ")+", n).c_str(), 0);
    ASSERT_TRUE(obj.IsCompiled());
    EXPECT_EQ(AllMatches(obj, "baaab"), "1-4");
    // Here every layer captures, so the innermost group carries number n. The last checks show
    // that none of those groups is dropped at the limit.
    obj.Compile(Nested("(", "a", ")", n).c_str(), RX_BACKWARD);
    ASSERT_TRUE(obj.IsCompiled());
    CRegexpContext ctx;
    obj.BeginScan("a", -1, &ctx);
    CRegexpMatchResult r = obj.Match(&ctx);
    EXPECT_EQ(r.HighestGroup(), n);
    EXPECT_EQ(r.GroupEnd(n), 1);
}

// Reads the log lines written so far (the logger runs synchronously until it is given a file).
class CRegexpLimitTest : public rxtest::WithPauseHook<> {
protected:
    // The base class goes first, as its part of the fixture has to exist before this one adds to
    // it. A failed directory check is fatal, and GoogleTest then skips the test body.
    void SetUp() override {
        WithPauseHook::SetUp();
        ASSERT_TRUE(m_dir.ok());
        m_strLog = m_dir / "regex.log";
        CLogger::Instance()->SetLogFile(m_strLog.c_str(), 3);
    }
    // Undoes SetUp in reverse order. The logger is released here, while m_dir still exists,
    // because members are destroyed only after TearDown.
    void TearDown() override {
        CLogger::ReleaseInstance();
        WithPauseHook::TearDown();
    }
    // Stops the logger before opening the file, so that lines still waiting to be written are
    // included. The tests call it last, after their scans.
    std::string LogText() {
        CLogger::Instance()->Stop();
        std::ifstream in(m_strLog);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    qvtest::TempDir m_dir;
    std::string m_strLog;
};

TEST_F(CRegexpLimitTest, RecursionWithoutProgressEndsWithNoMatchAndALogLine) {
    // Apart from "(x(?1))", these patterns can call themselves again at the same offset without
    // consuming a byte, so only a limit ends them. "(x(?1))" must take an x first, and the text
    // has none.
    for (const char* szPattern : {"(?R)", "a|(?R)b", "(x(?1))", "(?<r>(?R<r>)x|a)"}) {
        CRegexpObj obj(szPattern, 0);
        CRegexpContext ctx;
        obj.BeginScan("bbbb", -1, &ctx);
        CRegexpMatchResult r = obj.Match(&ctx);
        if (std::string(szPattern) == "(x(?1))") {
            EXPECT_FALSE(r.Found());  // needs endless x: ends by the limit or plain failure
            continue;
        }
        EXPECT_FALSE(r.Found()) << szPattern;
        // Found alone cannot tell an abandoned match from an ordinary miss; this flag can. The
        // call after it shows that an abandoned scan is not resumed at a later start.
        EXPECT_TRUE(ctx.LimitReached()) << szPattern;
        EXPECT_FALSE(obj.Match(&ctx).Found());
    }
    EXPECT_NE(LogText().find("(RX) Match abandoned"), std::string::npos);
}

TEST_F(CRegexpLimitTest, CatastrophicBacktrackingStopsAtTheWorkLimit) {
    std::string text(5000, 'a');
    // No text here can satisfy the tail of these patterns, so every way of splitting the run would
    // be tried. For (a+)+ a run of n letters splits in 2^(n-1) ways, already 524288 for 20
    // letters.
    for (const char* szPattern : {"(a+)+b", "(a|aa)*c", "(?:a*)*b", "(a|a)+$x"}) {
        CRegexpObj obj(szPattern, 0);
        CRegexpContext ctx;
        obj.BeginScan(text.c_str(), -1, &ctx);
        EXPECT_FALSE(obj.Match(&ctx).Found()) << szPattern;
        EXPECT_TRUE(ctx.LimitReached()) << szPattern;
    }
    EXPECT_NE(LogText().find("work limit reached"), std::string::npos);
}

TEST_F(CRegexpLimitTest, WorkLimitIsPerMatchCall) {
    CRegexpObj obj("<a>((?:x|y)*?)</a>", 0);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "<a>" + std::string(100, 'x') + "</a>";
    CRegexpContext ctx;
    // The limit is set before BeginScan and stays in force through it. Each match steps over 100
    // x, so the 200 matches need at least 20000 steps: four times the limit in total, yet each
    // call alone stays below it.
    ctx.SetWorkLimit(5000);
    obj.BeginScan(text.c_str(), -1, &ctx);
    int n = 0;
    while (obj.Match(&ctx).Found()) ++n;
    EXPECT_EQ(n, 200);
    // The call that ended the loop failed because the text ran out, not because of the limit.
    EXPECT_FALSE(ctx.LimitReached());
    // 50 is less than the 100 x inside the very first pair of tags, so now a single call runs out.
    ctx.SetWorkLimit(50);
    obj.BeginScan(text.c_str(), -1, &ctx);
    EXPECT_FALSE(obj.Match(&ctx).Found());
    EXPECT_TRUE(ctx.LimitReached());
}

TEST_F(CRegexpLimitTest, RunsARepeatCrossesAtEveryAttemptCountAsWork) {
    // No "X" after any "<li>": every attempt takes the rest of the text in one
    // run and gives it back, a few steps and a pass over the text each.
    std::string text = "X";
    // Attempt after attempt crosses the rest of 80000 bytes, 40000 on average, which makes some
    // 800 million bytes for 20000 attempts. The X in front of the text means that a search for X
    // in the whole text would not rule the pattern out.
    for (int i = 0; i < 20000; ++i) text += "<li>";
    for (const char* szPattern : {"<li>(.*)X", "<li>(.*?)X"}) {
        CRegexpObj obj(szPattern, RX_DOT_NEWLINE);
        CRegexpContext ctx;
        ctx.SetWorkLimit(1000000);
        obj.BeginScan(text.c_str(), -1, &ctx);
        EXPECT_FALSE(obj.Match(&ctx).Found()) << szPattern;
        EXPECT_TRUE(ctx.LimitReached()) << szPattern;
    }
}

TEST_F(CRegexpLimitTest, BytesABackReferenceComparesOrAFixedRepeatTestsCountAsWork) {
    // With the default limit, each scan takes few steps (under half the
    // limit) but compares or tests hundreds of millions of bytes: a page a
    // thousand times longer held the worker for minutes.
    const std::string strRun(2000, 'a');
    // About 400000 starts with 999 bytes tested at each come to nearly 400 million bytes. For the
    // shorter run, the first attempt alone compares 1000 + 999 + ... + 1 = 500500 bytes, one copy
    // for each length that fits twice.
    const std::string strLong(400000, 'a');
    // The rows hold references to the two strings above, which must outlive the table; the long
    // text is thus not copied for each row.
    const struct {
        const char* szPattern;
        uint32_t uiFlags;
        const std::string& strText;
    } kCases[] = {
        // Each attempt compares the run with its copy, for every length it gives back.
        {"(a*)\\1X", 0, strRun},
        {"(a*)\\1X", RX_FOLD_CASE, strRun},
        {"X\\1(a*)", RX_BACKWARD, strRun},
        {"X\\1(a*)", RX_BACKWARD | RX_FOLD_CASE, strRun},
        // Each attempt tests 999 bytes.
        {"[^<]{999}X", 0, strLong},
        {"X[^<]{999}", RX_BACKWARD, strLong},
    };
    for (const auto& c : kCases) {
        CRegexpObj obj(c.szPattern, c.uiFlags);
        CRegexpContext ctx;
        // No limit is set on the context, since the point is that the default one is enough.
        obj.BeginScan(c.strText.c_str(), -1, &ctx);
        EXPECT_FALSE(obj.Match(&ctx).Found()) << c.szPattern << " " << c.uiFlags;
        EXPECT_TRUE(ctx.LimitReached()) << c.szPattern << " " << c.uiFlags;
    }
    EXPECT_NE(LogText().find("work limit reached"), std::string::npos);
}

// Rule files arrive over plain HTTP: any byte soup must compile and match
// without touching memory outside the text, the pattern or the engine's own.
TEST_F(CRegexpLimitTest, ArbitraryPatternsCompileAndMatchSafely) {
    // Whole syntax fragments and not single random bytes, so that groups, sets, quoting and
    // repeats collide often, many of them cut short.
    static const char* kPieces[] = {
        "(",        ")",    "(?",   "(?<", "(?<=", "(?<!", "(?=", "(?!", "(?>",  "(?(",
        "(?R)",     "(?1)", "(?2)", "(?&", "(?P<", "'",    ">",   "<",   "[",    "]",
        "[^",       "[:",   ":]",   "[:^", "-",    "^",    "$",   "|",   "*",    "+",
        "?",        "{",    "}",    "{2,", "{,3}", "\\",   "\\1", "\\2", "\\k<", "\\g",
        "\\Q",      "\\E",  "\\L",  "\\U", "\\x",  "\\x{", "\\u", "\\b", "\\B",  "\\G",
        "\\w",      "\\s",  "\\d",  "a",   "b",    "A",    "1",   "#",   " ",    "\n",
        "\xd6\xd0", ".",    ",",    "i",   "m",    "s",    "x"};
    const std::string texts[] = {"", "a", "ab1 A\nb",
                                 "\xd6\xd0"
                                 "aab((a))[b]",
                                 std::string(300, 'a') + "b"};
    // The standard fixes the output of mt19937 for a given seed, and the code takes remainders
    // directly instead of using a distribution, whose results vary between libraries. The same
    // patterns therefore come up on every run and a failure can be repeated.
    std::mt19937 rng(2026);
    for (int i = 0; i < 20000; ++i) {
        std::string strPattern;
        int n = 1 + static_cast<int>(rng() % 16);
        for (int k = 0; k < n; ++k)
            strPattern += kPieces[rng() % (sizeof(kPieces) / sizeof(kPieces[0]))];
        // Values 0 to 63 cover every combination of the six lowest flag bits.
        CRegexpObj obj(strPattern.c_str(), rng() % 64);
        // Malformed syntax is no compile error in this engine: it always gets some meaning, so
        // each of these patterns has to yield a tree.
        ASSERT_TRUE(obj.IsCompiled()) << strPattern;
        for (const std::string& text : texts) {
            CRegexpContext ctx;
            // A small limit keeps 20000 patterns on five texts, 100000 scans, within a reasonable
            // time.
            ctx.SetWorkLimit(20000);
            obj.BeginScan(text.c_str(), -1, &ctx);
            // The body is empty because the results are not judged, only that the calls return.
            // The cap of 20 matters for patterns that match empty, which would otherwise report a
            // match at each offset of the 301-byte text.
            for (int m = 0; m < 20 && obj.Match(&ctx).Found(); ++m) {
            }
        }
    }
}

TEST(CRegexpObjTest, LongSubjectsNeedNoDeepStack) {
    std::string text;
    for (int i = 0; i < 500000; ++i) text += "ab";
    // The text is a million bytes, so a matcher that recursed once per repetition would need half
    // a million frames or more. A repeated group keeps its last round: forward (a) ends at
    // 999998-999999, while backward the last round is the first byte, 0-1.
    struct {
        const char* szPattern;
        uint32_t uiFlags;
        std::string strExpected;
    } cases[] = {
        {"^(a|b)*c", 0, ""},
        {"(?:ab)*$", 0, "0-1000000"},
        {"(?:a|b)*?$", 0, "0-1000000"},
        {"(a|b)+", RX_BACKWARD, "0-1000000 1:0-1"},
        {"(?:(a)b)+", 0, "0-1000000 1:999998-999999"},
        {"(?<=^(?:ab)*)", RX_BACKWARD, "1000000-1000000"},
    };
    for (const auto& c : cases) {
        CRegexpObj obj(c.szPattern, c.uiFlags);
        CRegexpContext ctx;
        // Takes the work limit out of play. Otherwise a scan cut short would also give an empty
        // result and pass for the row that expects no match.
        ctx.SetWorkLimit(INT64_MAX);
        obj.BeginScan(text.c_str(), -1, &ctx);
        CRegexpMatchResult r = obj.Match(&ctx);
        // Only the first match is written out, in the form of the table above. Unlike there, an
        // unset group would appear as -1--1, which no row here needs.
        std::string got;
        if (r.Found()) {
            got = std::to_string(r.MatchBegin()) + "-" + std::to_string(r.MatchEnd());
            for (int n = 1; n <= r.HighestGroup(); ++n)
                got += " " + std::to_string(n) + ":" + std::to_string(r.GroupBegin(n)) + "-" +
                       std::to_string(r.GroupEnd(n));
        }
        EXPECT_EQ(got, c.strExpected) << c.szPattern;
    }
}

// ---- throttle ----

std::atomic<int> g_nPauses{0};
// Stands in for the sleep, so that pauses can be counted without waiting for them.
void CountPause() {
    ++g_nPauses;
}

using CRegexpThrottleTest = rxtest::WithPauseHook<>;

TEST_F(CRegexpThrottleTest, PausesOnEveryFiveHundredthEqualCaseInsensitiveByte) {
    UsePauseHook(&CountPause);
    std::string text(2000, 'A');
    CRegexpObj obj(std::string(1000, 'a').c_str(), RX_FOLD_CASE);
    // The counter is shared by the whole process and runs on from earlier tests, so only
    // differences mean anything.
    uint32_t uiBefore = CRegexpThrottle::Count();
    g_nPauses = 0;
    CRegexpContext ctx;
    obj.BeginScan(text.c_str(), -1, &ctx);
    EXPECT_EQ(obj.Match(&ctx).MatchEnd(), 1000);
    uint32_t uiAfter = CRegexpThrottle::Count();
    EXPECT_EQ(uiAfter - uiBefore, 1000u);
    // A pause falls on each multiple of 500 the counter passes, wherever it started. From 300 to
    // 1300 that is 2 - 0 = 2, and from 700 to 1700 it is 3 - 1 = 2.
    EXPECT_EQ(g_nPauses.load(), static_cast<int>(uiAfter / 500 - uiBefore / 500));

    // Exact comparisons and sets are not counted.
    CRegexpObj exact(std::string(1000, 'A').c_str(), 0);
    exact.BeginScan(text.c_str(), -1, &ctx);
    EXPECT_TRUE(exact.Match(&ctx).Found());
    EXPECT_EQ(CRegexpThrottle::Count(), uiAfter);

    // Switched off: nothing is counted and nothing pauses.
    UsePauseHook(nullptr);
    g_nPauses = 0;
    obj.BeginScan(text.c_str(), -1, &ctx);
    EXPECT_TRUE(obj.Match(&ctx).Found());
    EXPECT_EQ(CRegexpThrottle::Count(), uiAfter);
    EXPECT_EQ(g_nPauses.load(), 0);
}

// Start positions that cannot begin a match are never attempted, so a long
// case-insensitive scan counts only the pairs compared inside its matches:
// near misses that differ after a class run, or in a later byte, count nothing.
TEST_F(CRegexpThrottleTest, StartsThatCannotMatchCountNothing) {
    UsePauseHook(&CountPause);
    // Only literal bytes count, letters or not. The first row has 9 for the opening tag up to the
    // quote, 2 for the quote and bracket and 4 for the closing tag, 15 in all; the two sets add
    // nothing. The last row expects one for each byte of "</TR>", so the t of the td alternative
    // must not be counted as well.
    struct {
        const char* szPattern;
        std::string strMiss;  // repeated; never part of a match
        std::string strHit;   // matched once
        uint32_t uiPairs;     // equal pairs the match compares
    } cases[] = {
        {"<a href=\"([^\"]+)\">([^<]+)</a>", "<a href=\"/x\">\n<img src=\"y\">",
         "<A HREF=\"/s\">t</A>", 15},
        {"<a href=\"/song/", "<a href=\"/album/", "<a href=\"/SONG/", 15},
        {"</?(?:td|tr)>", "<th></span><table>", "</TR>", 5},
    };
    for (const auto& c : cases) {
        std::string text;
        for (int i = 0; i < 200; ++i) text += c.strMiss;
        text += c.strHit;
        CRegexpObj obj(c.szPattern, RX_FOLD_CASE | RX_DOT_NEWLINE);
        uint32_t uiBefore = CRegexpThrottle::Count();
        CRegexpContext ctx;
        obj.BeginScan(text.c_str(), -1, &ctx);
        CRegexpMatchResult r = obj.Match(&ctx);
        EXPECT_EQ(r.MatchBegin(), static_cast<int32_t>(text.size() - c.strHit.size()));
        EXPECT_EQ(r.MatchEnd(), static_cast<int32_t>(text.size()));
        EXPECT_FALSE(obj.Match(&ctx).Found());
        // Read after the second, failing call too, so the search past the hit must not have
        // counted anything either.
        EXPECT_EQ(CRegexpThrottle::Count() - uiBefore, c.uiPairs) << c.szPattern;
    }
}

TEST_F(CRegexpThrottleTest, DefaultPauseSleepsAndCountsFromAllThreads) {
    EXPECT_EQ(HookBefore(), &CRegexpThrottle::SleepPause);
    UsePauseHook(&CRegexpThrottle::SleepPause);
    // One compiled object serves all four threads, while each thread has its own context for the
    // position of its scan.
    CRegexpObj obj("(?i)(ab)\\1", 0);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "abAB ";
    uint32_t uiBefore = CRegexpThrottle::Count();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            CRegexpContext ctx;
            obj.BeginScan(text.c_str(), -1, &ctx);
            int n = 0;
            while (obj.Match(&ctx).Found()) ++n;
            EXPECT_EQ(n, 300);
        });
    }
    // The threads hold references to locals of this test, so they must end before the counter is
    // read and before those locals go away.
    for (auto& th : threads) th.join();
    // 4 threads x 300 matches x 4 equal bytes, whatever the interleaving.
    EXPECT_EQ(CRegexpThrottle::Count() - uiBefore, 4800u);
    // Passing 4800 equal bytes brings at least 9 pauses, but those of different threads may
    // overlap. Only the length of a single pause is therefore certain.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5));
}

// The throttle sleeps 5 ms every 500 equal bytes: a back-reference comparing
// the page against itself slept for days within the work limit counted in
// bytes. Its pauses are its work, so one call pauses for under half a second.
TEST_F(CRegexpThrottleTest, ABackReferencesPausesCountAsWork) {
    UsePauseHook(&CountPause);
    const std::string text(2000, 'a');
    for (uint32_t uiFlags : {uint32_t(RX_FOLD_CASE), uint32_t(RX_FOLD_CASE | RX_BACKWARD)}) {
        // A set, unlike a literal, feeds the throttle nothing: the pauses are the reference's.
        CRegexpObj obj(uiFlags & RX_BACKWARD ? "X\\1([a-z]*)" : "([a-z]*)\\1X", uiFlags);
        CRegexpContext ctx;
        obj.BeginScan(text.c_str(), -1, &ctx);
        // Reset for each direction, so that the bound below applies to one call.
        g_nPauses = 0;
        EXPECT_FALSE(obj.Match(&ctx).Found());
        EXPECT_TRUE(ctx.LimitReached());
        // A pause has to use up 250000 units of the limit: a limit of 1000000 would allow 4. The
        // extra one allows for a counter that already stood just short of a multiple of 500.
        EXPECT_LE(g_nPauses.load(), CRegexpContext::kDefaultWorkLimit / 250000 + 1) << uiFlags;
    }

    // Back-references of a few bytes pause as literals do: a page of them,
    // pausing some 300 times, keeps its matches within a page's budget.
    std::string strPairs;
    // 40000 matches of 4 equal bytes are 160000 bytes, or 320 pauses. At 250000 units each they
    // would cost 80 million, more than the 50 million of the page, so short references must not be
    // charged at that price.
    for (int i = 0; i < 40000; ++i) strPairs += "abAB ";
    CRegexpObj obj("(ab)\\1", RX_FOLD_CASE);
    CRegexpContext ctx;
    CRegexpWorkBudget page(50000000);
    obj.BeginScan(strPairs.c_str(), -1, &ctx);
    int n = 0;
    while (page.Match(obj, &ctx).Found()) ++n;
    // Reaching the full count shows that the budget, which spans all calls of the scan, did not
    // run out on the way.
    EXPECT_EQ(n, 40000);
    EXPECT_FALSE(ctx.LimitReached());
}

}  // namespace
