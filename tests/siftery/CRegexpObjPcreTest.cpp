// Differential test: this engine against PCRE2 on generated patterns and
// subjects inside the syntax both share. The generator renders each pattern
// twice, once for each engine, so that the documented differences
// (regex_pcre2_differences.md beside this file) are written around rather
// than hidden: "\s" and "." become explicit sets for PCRE2, sets stay
// case-sensitive under case folding, "\Z" is PCRE2's "\z", and forms whose
// results differ by design are not generated.

#include "CRegexpObj.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "CRegexpThrottle.h"
#include "PcreTestUtil.h"

namespace {

// One tree is rendered for both engines, so a construct they write differently is still the same
// node. The kind decides which fields count: GROUP, ATOMIC, LOOK and REPEAT have exactly one kid
// and COND has two, and the functions below index them without checking.
struct Node {
    enum Kind {
        LIT,
        DOT,
        CLASS,
        SET,
        SEQ,
        ALT,
        GROUP,
        REPEAT,
        ATOMIC,
        LOOK,
        BACKREF,
        COND,
        CALL,
        ANCHOR
    };
    Kind eKind = LIT;
    std::string strText;  // literal byte, class letter, set body, anchor, look kind
    std::vector<Node> vKids;
    int nMin = 0, nMax = 0;  // repeat bounds (-1 unbounded)
    char cMode = ' ';        // repeat mode: ' ' greedy, '?' lazy, '+' possessive
    int nGroup = 0;          // group, back-reference, condition or call number
};

// Shortest match length.
int MinLen(const Node& n) {
    switch (n.eKind) {
        case Node::LIT:
        case Node::DOT:
        case Node::CLASS:
        case Node::SET:
            return 1;
        case Node::SEQ: {
            int s = 0;
            for (auto& k : n.vKids) s += MinLen(k);
            return s;
        }
        case Node::ALT: {
            // Starts above any generated length: a sequence has at most 4 parts, each repeated at
            // least 2 times at most, over 4 levels of depth, so 8*8*8*8 = 4096 is the ceiling.
            int m = 1 << 20;
            for (auto& k : n.vKids) m = std::min(m, MinLen(k));
            return m;
        }
        case Node::GROUP:
        case Node::ATOMIC:
            return MinLen(n.vKids[0]);
        case Node::REPEAT:
            // "(ab){2,}" gives 2 * 2 = 4, while "a*" gives 0. A group around "a*" therefore counts
            // as possibly empty, and Quantified will not repeat it.
            return n.nMin * MinLen(n.vKids[0]);
        case Node::COND:
            return std::min(MinLen(n.vKids[0]), MinLen(n.vKids[1]));
        default:
            // A low estimate where the true length is not worked out. Since Quantified leaves
            // atoms of length 0 alone, back-references and calls never get a quantifier of their
            // own.
            return 0;  // look-arounds, anchors, back-references, calls may be empty
    }
}

// Length when every match has the same length, else -1.
int FixedLen(const Node& n) {
    switch (n.eKind) {
        case Node::LIT:
        case Node::DOT:
        case Node::CLASS:
        case Node::SET:
            return 1;
        case Node::ANCHOR:
        case Node::LOOK:
            return 0;
        case Node::SEQ: {
            int s = 0;
            for (auto& k : n.vKids) {
                int f = FixedLen(k);
                // Must return at once: adding the -1 to the sum would turn a length of 2 into 1,
                // which looks like a valid fixed length.
                if (f < 0) return -1;
                s += f;
            }
            return s;
        }
        case Node::ALT: {
            // If the first alternative has no fixed length, f0 is -1, and the result is -1 whether
            // or not the others agree with it.
            int f0 = FixedLen(n.vKids[0]);
            for (auto& k : n.vKids)
                if (FixedLen(k) != f0) return -1;
            return f0;
        }
        case Node::GROUP:
        case Node::ATOMIC:
            return FixedLen(n.vKids[0]);
        case Node::REPEAT: {
            int f = FixedLen(n.vKids[0]);
            // "a{2}" gives 1 * 2 = 2. "a{1,2}" gives -1, as does an exact count of a body whose
            // own length varies.
            return (n.nMin == n.nMax && f >= 0) ? f * n.nMin : -1;
        }
        default:
            // Conditions, back-references and calls count as unfixed, even a condition whose two
            // branches have equal lengths.
            return -1;
    }
}

// True when the node can match in only one way at a given position.
bool OneWay(const Node& n) {
    switch (n.eKind) {
        case Node::ALT:
        case Node::COND:
        case Node::CALL:
            return false;
        case Node::REPEAT:
            // A greedy or lazy range can give back or take more iterations, so "a?" has two ways
            // to match at an "a". A possessive or exact repeat goes on to have its body checked.
            if (n.nMin != n.nMax && n.cMode != '+') return false;
            break;
        case Node::ATOMIC:
        case Node::LOOK:
            // The kids are not looked at: once an atomic group or look-around has matched,
            // backtracking does not go back into it for another way.
            return true;
        default:
            break;
    }
    for (auto& k : n.vKids)
        if (!OneWay(k)) return false;
    return true;
}

// Builds trees and subjects from one seed. While a pattern is built, the members record which
// groups exist so far and which constructs were used, so that every reference names a finished
// group and calls never share a pattern with back-references or conditions. Pattern resets this
// record, and HasCalls describes the latest pattern.
class Generator {
public:
    explicit Generator(uint32_t uiSeed) : m_rng(uiSeed) {}

    int Rand(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }

    Node Pattern() {
        m_nGroups = 0;
        m_vClosed.clear();
        m_vCallable.clear();
        m_bCalls = m_bBackRefs = m_bConditions = false;
        m_nLookBehind = 0;
        return Alt(3);
    }
    bool HasCalls() const { return m_bCalls; }

    std::string Subject() {
        static const char kBytes[] = "aabbcAB1 -\n";
        int n = Rand(12);
        std::string s;
        for (int i = 0; i < n; ++i) s += kBytes[Rand(sizeof(kBytes) - 1)];
        return s;
    }

private:
    Node Alt(int nDepth) {
        // Without an alternation the result is a bare SEQ, so callers get either kind; the
        // look-behind check in Atom depends on telling them apart.
        if (Rand(4) != 0 || nDepth <= 0) return Seq(nDepth);
        Node n;
        n.eKind = Node::ALT;
        int k = 2 + Rand(2);
        for (int i = 0; i < k; ++i) n.vKids.push_back(Seq(nDepth - 1));
        return n;
    }

    Node Seq(int nDepth) {
        Node n;
        n.eKind = Node::SEQ;
        int k = 1 + Rand(4);
        for (int i = 0; i < k; ++i) n.vKids.push_back(Quantified(nDepth));
        return n;
    }

    Node Quantified(int nDepth) {
        Node atom = Atom(nDepth);
        // Atoms that can match nothing are never repeated, which keeps iterations that consume no
        // input out of the generated patterns.
        if (Rand(3) != 0 || MinLen(atom) == 0) return atom;
        // Groups are left unrepeated here even when they are one byte long. The other one-byte
        // atoms get an exact count of 1 or 2, so the length stays fixed.
        if (m_nLookBehind > 0) {
            // Look-behinds need a fixed length: only counted single bytes.
            if (FixedLen(atom) != 1 || atom.eKind == Node::GROUP) return atom;
            Node r;
            r.eKind = Node::REPEAT;
            r.nMin = r.nMax = 1 + Rand(2);
            r.vKids.push_back(atom);
            return r;
        }
        Node r;
        r.eKind = Node::REPEAT;
        switch (Rand(5)) {
            case 0:
                r.nMin = 0;
                r.nMax = -1;
                break;
            case 1:
                r.nMin = 1;
                r.nMax = -1;
                break;
            case 2:
                r.nMin = 0;
                r.nMax = 1;
                break;
            case 3:
                // The bounds may meet, even at zero: draws of 2 and 1 give "{2,3}", while 0 and 0
                // give "{0}", a repeat that matches nothing.
                r.nMin = Rand(3);
                r.nMax = r.nMin + Rand(3);
                break;
            default:
                r.nMin = Rand(3);
                r.nMax = -1;
                break;
        }
        r.cMode = " ?+"[Rand(3)];
        // A greedy repeat keeps a retried last iteration without trying more
        // after it; PCRE2 tries more. Only one-way bodies agree.
        if (r.cMode == ' ' && r.nMin != r.nMax && !OneWay(atom)) r.cMode = "?+"[Rand(2)];
        r.vKids.push_back(atom);
        return r;
    }

    Node Atom(int nDepth) {
        // At depth 0 only the five leaf choices can be drawn, which ends the recursion. Atom(0) is
        // also the fallback when a reference or call is not allowed.
        int nChoice = Rand(nDepth > 0 ? 15 : 5);
        Node n;
        switch (nChoice) {
            case 0:
            case 1: {
                static const char kLits[] = "aabbcAB1 -";
                n.eKind = Node::LIT;
                n.strText = std::string(1, kLits[Rand(sizeof(kLits) - 1)]);
                return n;
            }
            case 2:
                n.eKind = Node::DOT;
                return n;
            case 3: {
                static const char kClasses[] = "dDwWsS";
                n.eKind = Node::CLASS;
                n.strText = std::string(1, kClasses[Rand(6)]);
                return n;
            }
            case 4: {
                static const char* kSets[] = {"ab",  "^ab",   "a-c",  "^a-c1",
                                              "AB1", "b\\- ", "^\\n", "a-cA"};
                n.eKind = Node::SET;
                n.strText = kSets[Rand(8)];
                return n;
            }
            case 5:
            case 6: {
                n.eKind = Node::GROUP;
                // The number is taken before the body is built, because both engines number groups
                // by their opening bracket: in "((a)b)" the outer group is 1 and the inner one 2.
                n.nGroup = ++m_nGroups;
                n.vKids.push_back(Alt(nDepth - 1));
                // Added only once the body is complete, so nothing inside a group can refer to the
                // group itself.
                m_vClosed.push_back(n.nGroup);
                // A group inside a look-behind matches backwards even when called from outside.
                if (m_nLookBehind == 0) m_vCallable.push_back(n.nGroup);
                return n;
            }
            case 7: {
                n.eKind = Node::GROUP;  // non-capturing
                n.nGroup = 0;
                n.vKids.push_back(Alt(nDepth - 1));
                return n;
            }
            case 8:
                n.eKind = Node::ATOMIC;
                n.vKids.push_back(Alt(nDepth - 1));
                return n;
            case 9: {
                n.eKind = Node::LOOK;
                static const char* kLooks[] = {"=", "!", "<=", "<!"};
                n.strText = kLooks[Rand(4)];
                bool bBehind = n.strText[0] == '<';
                int nGroupsBefore = m_nGroups;
                size_t nClosedBefore = m_vClosed.size(), nCallableBefore = m_vCallable.size();
                // A counter rather than a flag, because look-behinds nest: leaving the inner one
                // must not lift the limits that the outer one still needs.
                if (bBehind) ++m_nLookBehind;
                Node body = Alt(nDepth - 1);
                if (bBehind) {
                    --m_nLookBehind;
                    // Each alternative must have a fixed length.
                    bool bOk = body.eKind == Node::ALT ? true : FixedLen(body) >= 0;
                    if (body.eKind == Node::ALT)
                        for (auto& k : body.vKids) bOk = bOk && FixedLen(k) >= 0;
                    if (!bOk) {
                        // Replaced by a plain byte: the groups made inside are gone.
                        Node lit;
                        lit.eKind = Node::LIT;
                        lit.strText = "a";
                        body = lit;
                        // Without this rollback the next group would be numbered 2 where the
                        // engines count it as 1, and later references could name groups that are
                        // not in the pattern. The three flags need no rollback, because
                        // back-references, conditions and calls are not generated inside a
                        // look-behind.
                        m_nGroups = nGroupsBefore;
                        m_vClosed.resize(nClosedBefore);
                        m_vCallable.resize(nCallableBefore);
                    }
                }
                n.vKids.push_back(body);
                return n;
            }
            case 10: {
                static const char* kAnchors[] = {"^", "$", "\\b", "\\B", "\\A", "\\Z"};
                n.eKind = Node::ANCHOR;
                n.strText = kAnchors[Rand(6)];
                return n;
            }
            case 11:
            case 12:
                // Refused once the pattern holds a call. The call case tests the opposite flags,
                // so whichever construct comes first shuts out the other for the rest of the
                // pattern.
                if (!m_vClosed.empty() && !m_bCalls && m_nLookBehind == 0) {
                    n.eKind = Node::BACKREF;
                    n.nGroup = m_vClosed[Rand(static_cast<int>(m_vClosed.size()))];
                    m_bBackRefs = true;
                    return n;
                }
                return Atom(0);
            case 13:
                if (!m_vClosed.empty() && !m_bCalls && m_nLookBehind == 0) {
                    n.eKind = Node::COND;
                    // Set before the branches are built: if it were set after them, a branch could
                    // still generate a call inside the condition.
                    m_bConditions = true;
                    n.nGroup = m_vClosed[Rand(static_cast<int>(m_vClosed.size()))];
                    n.vKids.push_back(Seq(nDepth - 1));
                    n.vKids.push_back(Seq(nDepth - 1));
                    return n;
                }
                return Atom(0);
            default:
                // Captures made by a call stay here and are undone in PCRE2, so
                // nothing that reads captures goes with calls.
                if (!m_vCallable.empty() && !m_bBackRefs && !m_bConditions && m_nLookBehind == 0) {
                    n.eKind = Node::CALL;
                    // Groups join m_vCallable only after their bodies are built, so a call cannot
                    // reach the group it stands in and generated patterns never recurse.
                    n.nGroup = m_vCallable[Rand(static_cast<int>(m_vCallable.size()))];
                    m_bCalls = true;
                    return n;
                }
                return Atom(0);
        }
    }

    std::mt19937 m_rng;
    int m_nGroups = 0;
    std::vector<int> m_vClosed;
    std::vector<int> m_vCallable;
    bool m_bCalls = false, m_bBackRefs = false, m_bConditions = false;
    int m_nLookBehind = 0;
};

// Renders for this engine (bPcre false) or for PCRE2.
std::string Render(const Node& n, bool bPcre, uint32_t uiFlags) {
    auto kids = [&](const char* szSep) {
        std::string s;
        for (size_t i = 0; i < n.vKids.size(); ++i) {
            if (i) s += szSep;
            s += Render(n.vKids[i], bPcre, uiFlags);
        }
        return s;
    };
    switch (n.eKind) {
        case Node::LIT:
            return n.strText == "\n" ? "\\n" : n.strText;
        case Node::DOT:
            if (!bPcre) return ".";
            return (uiFlags & RX_DOT_NEWLINE) ? "[\\x00-\\xff]" : "[^\\n]";
        case Node::CLASS:
            if (bPcre && n.strText == "s") return "[ \\t\\r\\n]";
            if (bPcre && n.strText == "S") return "[^ \\t\\r\\n]";
            return "\\" + n.strText;
        case Node::SET:
            // Switches folding off for the set alone, so under RX_FOLD_CASE "[ab]" becomes
            // "(?-i:[ab])" and still does not match "A".
            if (bPcre && (uiFlags & RX_FOLD_CASE)) return "(?-i:[" + n.strText + "])";
            return "[" + n.strText + "]";
        case Node::SEQ:
            return kids("");
        case Node::ALT:
            // The brackets keep the bars from splitting the sequence around the node, and let a
            // quantifier cover all the alternatives.
            return "(?:" + kids("|") + ")";
        case Node::GROUP:
            return (n.nGroup ? "(" : "(?:") + kids("") + ")";
        case Node::ATOMIC:
            return "(?>" + kids("") + ")";
        case Node::LOOK: {
            // Top-level alternatives of a look-behind may differ in length; nested ones may not.
            const Node& body = n.vKids[0];
            // An alternation body is joined without the "(?:" that Render would put around it,
            // giving "(?<=a|bc)", where the alternatives stay at the top level.
            if (body.eKind != Node::ALT) return "(?" + n.strText + kids("") + ")";
            std::string s;
            for (size_t i = 0; i < body.vKids.size(); ++i) {
                if (i) s += "|";
                s += Render(body.vKids[i], bPcre, uiFlags);
            }
            return "(?" + n.strText + s + ")";
        }
        case Node::ANCHOR:
            return (bPcre && n.strText == "\\Z") ? "\\z" : n.strText;
        case Node::BACKREF:
            return "\\" + std::to_string(n.nGroup);
        case Node::CALL:
            return "(?" + std::to_string(n.nGroup) + ")";
        case Node::COND:
            return "(?(" + std::to_string(n.nGroup) + ")" + Render(n.vKids[0], bPcre, uiFlags) +
                   "|" + Render(n.vKids[1], bPcre, uiFlags) + ")";
        case Node::REPEAT: {
            std::string strAtom = Render(n.vKids[0], bPcre, uiFlags);
            const Node& k = n.vKids[0];
            // Kinds that already render as one unit. A kind missing from this list gets brackets,
            // since a quantifier after a bare "ab" would repeat only the "b".
            bool bSingle =
                (k.eKind == Node::LIT || k.eKind == Node::DOT || k.eKind == Node::CLASS ||
                 k.eKind == Node::SET || k.eKind == Node::GROUP || k.eKind == Node::ATOMIC ||
                 k.eKind == Node::ALT || k.eKind == Node::BACKREF || k.eKind == Node::CALL ||
                 k.eKind == Node::LOOK || k.eKind == Node::COND);
            if (!bSingle) strAtom = "(?:" + strAtom + ")";
            std::string q;
            if (n.nMin == 0 && n.nMax < 0)
                q = "*";
            else if (n.nMin == 1 && n.nMax < 0)
                q = "+";
            else if (n.nMin == 0 && n.nMax == 1)
                q = "?";
            else if (n.nMax < 0)
                q = "{" + std::to_string(n.nMin) + ",}";
            else if (n.nMin == n.nMax)
                q = "{" + std::to_string(n.nMin) + "}";
            else
                q = "{" + std::to_string(n.nMin) + "," + std::to_string(n.nMax) + "}";
            // An exact count carries no suffix in either pattern, whatever mode was drawn. OneWay
            // follows the same rule by ignoring the mode when both bounds are equal.
            if (n.cMode != ' ' && n.nMin != n.nMax) q += n.cMode;
            return strAtom + q;
        }
    }
    return std::string();
}

class CRegexpPcreDiffTest : public rxtest::WithPauseHook<::testing::TestWithParam<int>> {};

// In all 8 * 2500 = 20,000 patterns, each tried on 6 subjects, which makes 120,000 comparisons.
constexpr int kShards = 8;
constexpr int kPatternsPerShard = 2500;

TEST_P(CRegexpPcreDiffTest, SameMatchesAsPcre2OnGeneratedCases) {
    int nShard = GetParam();
    int nCompared = 0, nMismatches = 0, nRejected = 0;
    for (int i = 0; i < kPatternsPerShard; ++i) {
        // Shards cover separate ranges of seeds: shard 3 with i = 10 uses 7510. A failure prints
        // its seed, and that number alone is enough to rebuild the case.
        uint32_t uiSeed = static_cast<uint32_t>(nShard * kPatternsPerShard + i);
        Generator gen(uiSeed);
        static const uint32_t kFlagSets[] = {0, RX_FOLD_CASE, RX_LINE_ANCHORS, RX_DOT_NEWLINE,
                                             RX_FOLD_CASE | RX_DOT_NEWLINE};
        // Drawn from the same generator before the pattern, so replaying a seed needs this order:
        // flags, pattern, then subjects.
        uint32_t uiFlags = kFlagSets[gen.Rand(5)];
        Node root = gen.Pattern();
        bool bGroup0Only = gen.HasCalls();  // PCRE2 restores captures after a call
        std::string strOwn = Render(root, false, uiFlags);
        std::string strPcre = Render(root, true, uiFlags);

        // Two optimisations of PCRE2 10.42 drop valid matches (auto-possession
        // on -?(?:a)?+-. against "-a-", the start optimisation on
        // (?=-.\D).*?-. against "b- a"); they change nothing else, so they are off.
        uint32_t uiOptions = PCRE2_DOLLAR_ENDONLY | PCRE2_NO_AUTO_POSSESS | PCRE2_NO_START_OPTIMIZE;
        // RX_DOT_NEWLINE has no PCRE2 option here because Render has already written it into the
        // set that stands for the dot.
        if (uiFlags & RX_FOLD_CASE) uiOptions |= PCRE2_CASELESS;
        if (uiFlags & RX_LINE_ANCHORS) uiOptions |= PCRE2_MULTILINE;
        int nError = 0;
        PCRE2_SIZE nErrorOffset = 0;
        pcre2_code* pCode =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(strPcre.c_str()), PCRE2_ZERO_TERMINATED,
                          uiOptions, &nError, &nErrorOffset, nullptr);
        if (pCode == nullptr) {
            ++nRejected;
            ADD_FAILURE() << "PCRE2 rejects generated pattern " << strPcre << " (error " << nError
                          << ")";
            continue;
        }
        CRegexpObj obj(strOwn.c_str(), uiFlags);
        for (int s = 0; s < 6; ++s) {
            std::string text = gen.Subject();
            // PCRE2's multi-line "^" does not match after a final line feed.
            while ((uiFlags & RX_LINE_ANCHORS) && !text.empty() && text.back() == '\n')
                text.pop_back();
            std::string strExpected = rxtest::PcreMatches(pCode, text, bGroup0Only);
            std::string strGot = rxtest::OwnMatches(obj, text, bGroup0Only);
            ++nCompared;
            // Every mismatch is counted for the check at the end, but only the first ten are
            // printed.
            if (strGot != strExpected && ++nMismatches <= 10) {
                ADD_FAILURE() << "seed " << uiSeed << " flags " << uiFlags << "\n  ours: /"
                              << strOwn << "/\n  pcre: /" << strPcre << "/\n  subject: \"" << text
                              << "\"\n  ours gives: " << strGot
                              << "\n  pcre gives: " << strExpected;
            }
        }
        pcre2_code_free(pCode);
    }
    EXPECT_EQ(nMismatches, 0) << "of " << nCompared << " comparisons";
    EXPECT_EQ(nRejected, 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, CRegexpPcreDiffTest, ::testing::Range(0, kShards));

using CRegexpPcreLongScanTest = rxtest::WithPauseHook<>;

// A long scan closes groups billions of times: over 100,000 "<li>" the
// pattern below has closed its group 2^31 times by its 24,468th match. Past
// that, a group whose path was given up must still go unreported, and one
// that took part must still be reported, as PCRE2 reports them.
TEST_F(CRegexpPcreLongScanTest, GroupsAfterTwoBillionClosingsAreStillThoseOfPcre2) {
    const char* kPattern = "<li>(?:(.*)</li>)?";
    int nError = 0;
    PCRE2_SIZE nErrorOffset = 0;
    pcre2_code* pCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                      PCRE2_DOLLAR_ENDONLY, &nError, &nErrorOffset, nullptr);
    ASSERT_NE(pCode, nullptr);
    CRegexpObj obj(kPattern, 0);
    std::string strRun;
    for (int i = 0; i < 40; ++i) strRun += "<li>";
    // In the first text no "</li>" follows, so the 40 tags match one by one with group 1 unset. In
    // the others the greedy ".*" runs to the last "</li>" and one match covers the whole text; in
    // the third, group 1 spans 4 to 161.
    const std::string texts[] = {strRun, "<li>a</li><li>b<li>c</li>" + strRun + "<li>d</li>",
                                 strRun + "x</li>"};
    for (const std::string& text : texts) {
        // Counts at or just below INT32_MAX stand in for the long scan, so that a short text's few
        // closings are enough to pass the limit. The run from 0 is the ordinary case beside them.
        for (int32_t nCount : {0, INT32_MAX - 5, INT32_MAX}) {
            SCOPED_TRACE(std::to_string(nCount) + " " + text);
            EXPECT_EQ(rxtest::AllMatches(obj, text, -1, 100, nCount),
                      rxtest::PcreMatches(pCode, text, false, 100));
        }
    }
    pcre2_code_free(pCode);
}

}  // namespace
