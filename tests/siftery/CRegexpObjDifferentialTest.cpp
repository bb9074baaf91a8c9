// The engine against its frozen predecessor (tests/siftery/frozen): random
// patterns of every construct, in every flag combination, over random texts
// and site pages give the same matches and the same captures. A scan that the
// old engine gave up on (work limit) is compared only up to that point, since
// the new engine may finish it.

#include "CRegexpObj.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CRegexpThrottle.h"
#include "frozen/CRegexpObj.h"
#include "frozen/CRegexpThrottle.h"

namespace {

constexpr int64_t kWorkLimit = 20000;

// Obj and Ctx must come from the same engine. The two engines have their own result types, so each
// scan is flattened to text and the texts are compared: a match 0-3 whose group 1 spans 1 to 2
// becomes "0-3 1,2;".
template <class Obj, class Ctx>
std::string Scan(const Obj& obj, const std::string& text, int32_t nStart, bool& bAborted) {
    Ctx ctx;
    ctx.SetWorkLimit(kWorkLimit);
    // Leaves bAborted unwritten, so the caller must set it first. Two patterns that both fail to
    // compile give this same text and so compare equal.
    if (obj.BeginScan(text.c_str(), nStart, &ctx) == nullptr) return "<uncompiled>";
    std::string out;
    // Both engines stop at the same 200 matches, so cutting a long scan short cannot itself cause
    // a difference.
    for (int i = 0; i < 200; ++i) {
        auto r = obj.Match(&ctx);
        if (!r.Found()) break;
        out += std::to_string(r.MatchBegin()) + "-" + std::to_string(r.MatchEnd());
        for (int n = 1; n <= r.HighestGroup(); ++n)
            out += " " + std::to_string(r.GroupBegin(n)) + "," + std::to_string(r.GroupEnd(n));
        // The closing mark keeps the prefix comparison in SameAsFrozen exact: without it "0-1"
        // would pass as the start of "0-12".
        out += ";";
    }
    // Read after the loop so that it also covers the last Match call, which may have found nothing
    // because the limit ran out.
    bAborted = ctx.LimitReached();
    return out;
}

// Compares both engines on one pattern, text and start; true when they agree.
::testing::AssertionResult SameAsFrozen(const std::string& strPattern, uint32_t uiFlags,
                                        const std::string& text, int32_t nStart) {
    CRegexpObj now(strPattern.c_str(), uiFlags);
    rxfrozen::CRegexpObj old(strPattern.c_str(), uiFlags);
    if (now.IsCompiled() != old.IsCompiled() ||
        now.GetHighestGroup() != old.GetHighestGroup() ||
        now.FindNamedGroup("n") != old.FindNamedGroup("n"))
        return ::testing::AssertionFailure() << "compile differs: /" << strPattern << "/";
    bool bNowAborted = false;
    bool bOldAborted = false;
    std::string strNow = Scan<CRegexpObj, CRegexpContext>(now, text, nStart, bNowAborted);
    std::string strOld =
        Scan<rxfrozen::CRegexpObj, rxfrozen::CRegexpContext>(old, text, nStart, bOldAborted);
    // If the old scan was cut off, its text need only be a prefix: old "0-1;" agrees with new
    // "0-1;3-4;", while a new text shorter than the old one fails. If the old scan finished, the
    // texts must be equal and the new engine must not have hit the limit either.
    bool bSame = bOldAborted ? strNow.compare(0, strOld.size(), strOld) == 0
                             : strNow == strOld && !bNowAborted;
    if (bSame) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "/" << strPattern << "/ flags " << uiFlags << " start " << nStart << " text \""
           << text << "\"\n now: " << strNow << (bNowAborted ? " <aborted>" : "")
           << "\n old: " << strOld << (bOldAborted ? " <aborted>" : "");
}

// All draws come from one random source, so adding, removing or moving a Pick call changes the
// cases drawn after it. Patterns need not be valid, since SameAsFrozen also checks that both
// engines refuse the same ones.
class PatternGen {
public:
    explicit PatternGen(uint32_t uiSeed) : m_rng(uiSeed) {}

    std::string Pattern() {
        m_nGroups = 0;
        return Alt(3);
    }
    // nMax counts pieces, not bytes: each round adds one byte or a whole word of up to ten, so the
    // text can be longer than nMax.
    std::string Text(size_t nMax) {
        // The last byte is a plain "a" written as an escape, because a letter a straight after
        // \x81 would be read as another hex digit.
        static const char kAlphabet[] = "aAbBcC<>/\"= \n\r_1209x\xb0\xa1\x81\x61";
        std::string s;
        size_t n = Pick(static_cast<int>(nMax) + 1);
        for (size_t i = 0; i < n; ++i) {
            if (Pick(12) == 0) {
                static const char* kWords[] = {"<a href=\"", "</a>", "<td>", "</TD>", "abc",
                                               "ABC",         "[01:2", "<img src=\""};
                s += kWords[Pick(8)];
            } else {
                s += kAlphabet[Pick(sizeof(kAlphabet) - 1)];
            }
        }
        return s;
    }
    uint32_t Flags() { return static_cast<uint32_t>(Pick(64)); }
    int Pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }

private:
    std::string Alt(int nDepth) {
        std::string s = Seq(nDepth);
        while (Pick(4) == 0) s += "|" + Seq(nDepth);
        return s;
    }
    std::string Seq(int nDepth) {
        std::string s;
        int n = 1 + Pick(5);
        for (int i = 0; i < n; ++i) s += Quantified(nDepth);
        return s;
    }
    std::string Quantified(int nDepth) {
        std::string s = Atom(nDepth);
        static const char* kQuant[] = {"*",  "+",  "?",     "*?",    "+?",   "??",  "*+",
                                       "++", "{2}", "{1,3}", "{0,2}?", "{2,}", "{1,}+"};
        if (Pick(3) == 0) s += kQuant[Pick(13)];
        return s;
    }
    std::string Atom(int nDepth) {
        static const char* kLeaves[] = {"a",     "b",      "<",     ">",      "/",     "\"",
                                        "ab",    "aB",     "<a",    "</a>",   "td",    "\\d",
                                        "\\w",   "\\s",    "\\W",   ".",      "[ab]",  "[^<]",
                                        "[^\"]", "[a-c]",  "[^a-z]", "[[:alpha:]]", "\\b",
                                        "\\B",   "^",      "$",     "\\A",    "\\Z",   "\\G",
                                        "\\x81", "\\xb0\\xa1", "x",  "[<>]",  " ",     "\\n",
                                        "[\\s\\d]", "\\Qa.\\E"};
        int nLeaves = sizeof(kLeaves) / sizeof(kLeaves[0]);
        // Ends the recursion: depth falls by one with each nested Alt, and at 0 only leaves are
        // left. Above 0, three draws in five still give a leaf.
        if (nDepth <= 0 || Pick(5) < 3) return kLeaves[Pick(nLeaves)];
        // Built before the construct is chosen, so its groups are already counted even where a
        // case below drops it. If inner is "(a)", m_nGroups becomes 1, and case 8 may then return
        // "\1" without the "(a)". References to groups that do not exist are therefore part of
        // what is compared.
        std::string inner = Alt(nDepth - 1);
        switch (Pick(12)) {
            case 0:
            case 1:
            case 2:
                ++m_nGroups;
                return "(" + inner + ")";
            case 3:
                return "(?:" + inner + ")";
            case 4:
                ++m_nGroups;
                return "(?<n>" + inner + ")";
            case 5:
                return "(?>" + inner + ")";
            case 6:
                return (Pick(2) ? "(?=" : "(?!") + inner + ")";
            case 7:
                return (Pick(2) ? "(?<=" : "(?<!") + inner + ")";
            case 8:
                if (m_nGroups > 0) return "\\" + std::to_string(1 + Pick(m_nGroups));
                return "(?i:" + inner + ")";
            case 9:
                if (m_nGroups > 0)
                    return "(?(" + std::to_string(1 + Pick(m_nGroups)) + ")" + inner + "|b)";
                return "(?-i:" + inner + ")";
            case 10:
                if (m_nGroups > 0 && Pick(3) == 0) return "(?" + std::to_string(1 + Pick(m_nGroups)) + ")";
                return "(?s:" + inner + ")";
            default:
                return "\\k<n>";
        }
    }

    std::mt19937 m_rng;
    int m_nGroups = 0;
};

class CRegexpDifferentialTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pOldHook = CRegexpThrottle::SetPauseHook(nullptr);
        rxfrozen::CRegexpThrottle::SetPauseHook(nullptr);
    }
    void TearDown() override { CRegexpThrottle::SetPauseHook(m_pOldHook); }
    CRegexpThrottle::PauseHook m_pOldHook = nullptr;
};

TEST_F(CRegexpDifferentialTest, RandomPatternsMatchAsBefore) {
    PatternGen gen(20261214);
    int nFailures = 0;
    for (int i = 0; i < 4000 && nFailures < 5; ++i) {
        std::string strPattern = gen.Pattern();
        uint32_t uiFlags = gen.Flags();
        for (int t = 0; t < 3; ++t) {
            std::string text = gen.Text(40);
            // Three draws in four pass -1; the rest give a start from 0 to one past the text's
            // end, so a start outside the text is tried too.
            int32_t nStart = gen.Pick(4) ? -1 : gen.Pick(static_cast<int>(text.size()) + 2);
            auto r = SameAsFrozen(strPattern, uiFlags, text, nStart);
            // The cap of 5 is tested only between patterns, so a run can report up to 7 failures:
            // 4 before the last pattern and 3 from its texts.
            if (!r) ++nFailures;
            EXPECT_TRUE(r);
        }
    }
}

// Raw bytes as patterns reach the lexer's odd corners (unclosed groups and
// sets, stray quantifiers, escapes at the end).
TEST_F(CRegexpDifferentialTest, RandomBytePatternsMatchAsBefore) {
    PatternGen gen(7);
    static const char kBytes[] = "ab<>\"()[]{}|*+?.^$\\-:=!#0123,ABdswbBGkQE \n";
    int nFailures = 0;
    for (int i = 0; i < 20000 && nFailures < 5; ++i) {
        std::string strPattern;
        int n = 1 + gen.Pick(14);
        for (int k = 0; k < n; ++k) strPattern += kBytes[gen.Pick(sizeof(kBytes) - 1)];
        std::string text = gen.Text(30);
        auto r = SameAsFrozen(strPattern, gen.Flags(), text, gen.Pick(5) ? -1 : gen.Pick(8));
        if (!r) ++nFailures;
        EXPECT_TRUE(r);
    }
}

// Site rules over page-like text, long enough for the start filter's scans.
TEST_F(CRegexpDifferentialTest, SiteRulesOverPagesMatchAsBefore) {
    PatternGen gen(99);
    std::string page;
    while (page.size() < 20000) page += gen.Text(200);
    // Each rule is compared under six flag sets on the same page. Scan's cap of 200 matches and
    // its work limit apply here too, so a rule that matches often is compared only over the front
    // of the page.
    const char* kRules[] = {
        "<a href=\"([^\"]+)\">([^<]+)</a>",
        "<a href=\"(?<url>[^\"]*)\"[^>]*>(?<name>.*?)</a>",
        "</?(?:td|tr|a|img)>",
        "<td>\\s*([^<]*)</td>",
        "<a href=\"([^\"]+)\">\\s*<img src=\"([^\"]+)\"",
        "\\[(\\d\\d):(\\d)",
        ">([^<>]+)<",
        "(?:abc|ABD)\\w",
        "[ab]c<",
        "a{2,3}b",
        "\\b(ab|ac)\\b",
        "(?=<)<(a|td)",
        "<(?!a)\\w+",
        "x?<a",
        "(<)(a)\\2",
        "\\xb0\\xa1[^\\x81]+\\x81",
        "[<>][^<>]{0,3}[<>]",
        "c\"?\\s+",
    };
    for (const char* szRule : kRules)
        for (uint32_t uiFlags : {0u, 1u, 8u, 9u, 10u, 13u})
            EXPECT_TRUE(SameAsFrozen(szRule, uiFlags, page, -1));
}

}  // namespace
