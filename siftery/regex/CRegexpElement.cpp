/*
 * Matches text against a compiled pattern by backtracking through a tree of elements. Match tries
 * an element at the context's position, moves that position and pushes what is needed to undo the
 * step; Retry, called in reverse order of matching, finds another way for the element or undoes it
 * and returns false. A Match that returns false leaves the position and the stacks as they were,
 * so pushes and pops must mirror each other exactly. FirstBytes, StartPaths and Annotate do not
 * touch the context: they describe which bytes can start an element or follow it.
 */
#include "CRegexpElement.h"

#include <cstring>

#include "CRegexpThrottle.h"
#include "RegexpByteTables.h"

namespace {

// Frames a chain of subpattern calls may take before the match is abandoned.
// Pattern nesting is bounded at compile time, so only calls can go deeper.
constexpr ptrdiff_t kMaxCallStackBytes = 256 * 1024;

// The byte a single-byte test looks at, or -1 outside the text.
inline int ByteUnderTest(const CRegexpContext& ctx, bool bRightToLeft) {
    // A right-to-left test looks at the byte before the position: at position 5 it tests byte 4
    // and then moves to 4.
    int32_t i = bRightToLeft ? ctx.m_nPos - 1 : ctx.m_nPos;
    if (i < 0 || i >= ctx.m_nTextLen) return -1;
    return ctx.m_pText[i];
}

// pTable has 256 entries, indexed by the byte. The position changes only on success, so a failed
// test needs no undo.
inline bool TestByte(CRegexpContext& ctx, const uint8_t* pTable, bool bRightToLeft) {
    int c = ByteUnderTest(ctx, bRightToLeft);
    if (c < 0 || !pTable[c]) return false;
    ctx.m_nPos += bRightToLeft ? -1 : 1;
    return true;
}

// Compares `n` text bytes from `pText` with `pWith`, which is upper-cased
// when the comparison ignores case; case-insensitive comparisons feed the
// throttle with the equal pairs they find.
inline bool CompareBytes(CRegexpContext& ctx, const uint8_t* pText, const uint8_t* pWith,
                         int32_t n, bool bFoldCase) {
    if (!bFoldCase) return std::memcmp(pText, pWith, static_cast<size_t>(n)) == 0;
    // A last byte that differs rules the comparison out before any pair is counted.
    if (n > 1 && kRxUpper.a[pText[n - 1]] != pWith[n - 1]) return false;
    int32_t i = 0;
    while (i < n && kRxUpper.a[pText[i]] == pWith[i]) ++i;
    ctx.CountEqual(static_cast<uint32_t>(i));
    return i == n;
}

// How many leading bytes of two runs of `n` bytes are equal.
int32_t EqualPrefix(const uint8_t* a, const uint8_t* b, int32_t n) {
    // Compares eight bytes at a time, through memcpy because the pointers may be unaligned. If the
    // first difference is at 11, block 0 to 7 passes, block 8 to 15 stops the loop and the byte
    // loop finds 11.
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// As CompareBytes, with text on both sides: a back-reference's comparison.
// Its length is the text's, not the pattern's, so the bytes it compares count
// as work, as a run does; so do the throttle's pauses its equal bytes bring,
// which, not the comparing, are its time when it ignores case.
bool CompareText(CRegexpContext& ctx, const uint8_t* pText, const uint8_t* pWith, int32_t n,
                 bool bFoldCase) {
    int32_t i = 0;
    if (!bFoldCase) {
        if (n < kRegexpRunUnit) return std::memcmp(pText, pWith, static_cast<size_t>(n)) == 0;
        i = EqualPrefix(pText, pWith, n);
    } else if (n < kRegexpRunUnit) {
        // Within a step's share of pauses, as a literal's comparison.
        while (i < n && kRxUpper.a[pText[i]] == kRxUpper.a[pWith[i]]) ++i;
        ctx.CountEqual(static_cast<uint32_t>(i));
        return i == n;
    } else {
        // In slices of fewer than 500 bytes, each bringing at most one pause:
        // a comparison cut off by the work limit pauses no further.
        constexpr int32_t kSlice = 256;
        while (i < n) {
            const int32_t nFrom = i;
            // With n at 600 the slices end at 256, 512 and 600.
            const int32_t nEnd = n - i > kSlice ? i + kSlice : n;
            while (i < nEnd && kRxUpper.a[pText[i]] == kRxUpper.a[pWith[i]]) ++i;
            RegexpChargePauses(ctx,
                               CRegexpThrottle::CountEqualBytes(static_cast<uint32_t>(i - nFrom)));
            if (i < nEnd) break;
        }
    }
    // The first unequal pair was compared too.
    RegexpChargeRun(ctx, i < n ? i + 1 : n);
    return i == n;
}

// Matches iterations i..n-1 of `p`, retrying earlier ones (nearest first) when
// one fails. Iterations below `i` are already matched.
bool FixedFrom(const CRegexpElement* p, CRegexpContext& ctx, int32_t i, int32_t n) {
    // i is the first iteration not yet matched. When it fails, the one before is retried; a Retry
    // that returns false has undone itself, so the walk goes one further back. When nothing is
    // left to retry the whole run has been undone.
    while (i < n) {
        RegexpCharge(ctx);
        if (p->Match(ctx)) {
            ++i;
            continue;
        }
        for (;;) {
            if (i == 0) return false;
            --i;
            RegexpCharge(ctx);
            if (p->Retry(ctx)) break;
        }
        ++i;
    }
    return true;
}

// The paths of `n` iterations of `p` in a row.
RxPaths RepeatedPaths(const CRegexpElement* p, int32_t n) {
    RxPaths v = rxpaths::Empty();
    if (n <= 0) return v;
    const RxPaths one = p->StartPaths();
    int32_t i = 0;
    for (; i < n && i <= static_cast<int32_t>(rxpaths::kMaxBytes); ++i) rxpaths::Then(v, one);
    // Iterations beyond the described bytes may still match something.
    if (i < n) rxpaths::Then(v, rxpaths::Unknown());
    return v;
}

RxByteSet TableSet(const uint8_t* pTable) {
    RxByteSet set;
    for (int c = 0; c < 256; ++c)
        if (pTable[c]) set.set(c);
    return set;
}

// A byte test leaves nothing on the stacks, so on failure it is enough to reset the position.
// Other elements may leave entries per iteration and go through FixedFrom.
bool MatchFixed(const CRegexpElement* p, const uint8_t* pTable, CRegexpContext& ctx, int32_t n) {
    if (n <= 0) return true;
    if (pTable != nullptr) {
        bool bRtl = p->RightToLeft();
        int32_t nStart = ctx.m_nPos;
        for (int32_t i = 0; i < n; ++i) {
            if (!TestByte(ctx, pTable, bRtl)) {
                ctx.m_nPos = nStart;
                RegexpChargeRun(ctx, i + 1);
                return false;
            }
        }
        // A count from the pattern can be large ("[^<]{999}"): tested at every
        // start, its bytes are the attempt's work.
        RegexpChargeRun(ctx, n);
        return true;
    }
    return FixedFrom(p, ctx, 0, n);
}

// Works from the last iteration to the first. Once one finds another way, those after it are
// matched afresh, and FixedFrom may go back further if they fail.
bool RetryFixed(const CRegexpElement* p, const uint8_t* pTable, CRegexpContext& ctx, int32_t n) {
    if (n <= 0) return false;
    if (pTable != nullptr) {
        // A byte test has a single way to match: undo all iterations.
        ctx.m_nPos -= p->RightToLeft() ? -n : n;
        return false;
    }
    int32_t i = n;
    while (i > 0) {
        --i;
        RegexpCharge(ctx);
        if (p->Retry(ctx)) return FixedFrom(p, ctx, i + 1, n);
    }
    return false;
}

}  // namespace

// The result is -1 when the first bytes are unknown, 0 when the element must take a byte of the
// set, and 1 when it may match without taking one. Bytes are added to the set, not replaced, and
// after -1 the set may be incomplete.
int CRegexpElement::FirstBytes(uint8_t*) const {
    return -1;
}

// Collects the bytes that can come first from item k on. Items that may be empty let the next one
// through: for "b?" then "c" the set is b and c. If the end can be reached, pAfter is added, and
// without it the answer is unknown.
bool RegexpFollowSet(const std::vector<const CRegexpElement*>& vItems, size_t k,
                     const uint8_t* pAfter, uint8_t* pOut) {
    std::memset(pOut, 0, 256);
    for (; k < vItems.size(); ++k) {
        int n = vItems[k]->FirstBytes(pOut);
        if (n < 0) return false;
        if (n == 0) return true;
    }
    if (pAfter == nullptr) return false;
    for (int c = 0; c < 256; ++c) pOut[c] |= pAfter[c];
    return true;
}

namespace {
// Annotates `p` with the bytes that start an iteration of `pBody` or what follows the repeat.
void AnnotateRepeatBody(const CRegexpElement* pBody, const uint8_t* pFollow) {
    uint8_t aSet[256] = {};
    bool bKnown = pFollow != nullptr && pBody->FirstBytes(aSet) >= 0;
    if (bKnown)
        for (int c = 0; c < 256; ++c) aSet[c] |= pFollow[c];
    const_cast<CRegexpElement*>(pBody)->Annotate(bKnown ? aSet : nullptr);
}
}  // namespace

// ---- alternation ----

bool CAlternationElement::MatchFrom(CRegexpContext& ctx, size_t i) const {
    for (; i < m_vAlternatives.size(); ++i) {
        RegexpCharge(ctx);
        if (m_vAlternatives[i]->Match(ctx)) {
            // The index is pushed after the alternative's own entries, so Retry pops it first and
            // knows which alternative those entries belong to.
            ctx.Push(static_cast<int32_t>(i));
            return true;
        }
    }
    return false;
}

bool CAlternationElement::Match(CRegexpContext& ctx) const {
    if (m_vAlternatives.empty()) {
        // The -1 keeps the stack balanced: Retry pops it, finds no alternative and returns false.
        ctx.Push(-1);
        return true;
    }
    return MatchFrom(ctx, 0);
}

bool CAlternationElement::Retry(CRegexpContext& ctx) const {
    int32_t i = ctx.Pop();
    if (i < 0 || static_cast<size_t>(i) >= m_vAlternatives.size()) return false;
    RegexpCharge(ctx);
    if (m_vAlternatives[i]->Retry(ctx)) {
        ctx.Push(i);
        return true;
    }
    // The failed Retry has undone alternative i and restored the position, so the later ones start
    // from the same place.
    return MatchFrom(ctx, static_cast<size_t>(i) + 1);
}

void CAlternationElement::Annotate(const uint8_t* pFollow) {
    for (const CRegexpElement* p : m_vAlternatives)
        const_cast<CRegexpElement*>(p)->Annotate(pFollow);
}

RxPaths CAlternationElement::StartPaths() const {
    if (m_vAlternatives.empty()) return rxpaths::Empty();
    RxPaths v = m_vAlternatives[0]->StartPaths();
    for (size_t i = 1; i < m_vAlternatives.size(); ++i)
        rxpaths::Or(v, m_vAlternatives[i]->StartPaths());
    return v;
}

int CAlternationElement::FirstBytes(uint8_t* pSet) const {
    int nResult = m_vAlternatives.empty() ? 1 : 0;
    for (const CRegexpElement* p : m_vAlternatives) {
        int n = p->FirstBytes(pSet);
        if (n < 0) return -1;
        if (n > 0) nResult = 1;
    }
    return nResult;
}

// ---- sequence ----

void CSequenceElement::Add(const CRegexpElement* p) {
    // m_vItems keeps the pattern's order for FirstBytes, StartPaths and Annotate; m_vOrdered holds
    // the order in which Forward and Retry run.
    m_vItems.push_back(p);
    // A sequence inside a sequence of the same direction matches and backs
    // up exactly as its items would in its place: take them over.
    auto pInner = dynamic_cast<const CSequenceElement*>(p);
    if (pInner != nullptr && pInner->m_bRightToLeft == m_bRightToLeft) {
        // The inner items are copied as they stand, so the inner sequence must be complete before
        // it is added.
        const std::vector<stItem_t>& v = pInner->m_vOrdered;
        m_vOrdered.insert(m_bRightToLeft ? m_vOrdered.begin() : m_vOrdered.end(), v.begin(),
                          v.end());
        return;
    }
    stItem_t item{p, dynamic_cast<const CGroupMarkElement*>(p), p->ByteTable(), p->RightToLeft(),
                  false};
    if (auto pLiteral = dynamic_cast<const CLiteralElement*>(p)) {
        // A one-byte literal that ignores case can run as a table test, but its match must still
        // be counted for the throttle, which bCounted marks.
        if (const uint8_t* pFolded = pLiteral->FoldedByteTable()) {
            item.pTable = pFolded;
            item.bCounted = true;
        }
    }
    // A right-to-left sequence tries its last item first: for "ab" the order becomes b, a.
    if (m_bRightToLeft)
        m_vOrdered.insert(m_vOrdered.begin(), item);
    else
        m_vOrdered.push_back(item);
}

// Matches items k to the end and backs up on failure. Items before k must already be matched,
// since backing up may go below the starting k, down to the first item.
bool CSequenceElement::Forward(CRegexpContext& ctx, size_t k) const {
    const size_t n = m_vOrdered.size();
    const stItem_t* pItems = m_vOrdered.data();
    while (k < n) {
        RegexpCharge(ctx);
        const stItem_t& item = pItems[k];
        bool bMatched;
        if (item.pTable != nullptr) {
            bMatched = TestByte(ctx, item.pTable, item.bRightToLeft);
            if (bMatched && item.bCounted) ctx.CountEqual(1);
        } else if (item.pMark != nullptr)
            bMatched = item.pMark->CGroupMarkElement::Match(ctx);
        else
            bMatched = item.p->Match(ctx);
        if (bMatched) {
            ++k;
            continue;
        }
        for (;;) {
            if (k == 0) return false;
            --k;
            RegexpCharge(ctx);
            const stItem_t& back = pItems[k];
            if (back.pTable != nullptr) {
                // A byte test has no other match: undo it and back up further.
                ctx.m_nPos -= back.bRightToLeft ? -1 : 1;
                continue;
            }
            // A group mark has no other match either.
            if (back.pMark != nullptr) {
                back.pMark->CGroupMarkElement::Retry(ctx);
                continue;
            }
            if (back.p->Retry(ctx)) break;
        }
        ++k;
    }
    return true;
}

bool CSequenceElement::Match(CRegexpContext& ctx) const {
    return Forward(ctx, 0);
}

bool CSequenceElement::Retry(CRegexpContext& ctx) const {
    size_t k = m_vOrdered.size();
    const stItem_t* pItems = m_vOrdered.data();
    while (k > 0) {
        --k;
        RegexpCharge(ctx);
        const stItem_t& item = pItems[k];
        if (item.pTable != nullptr) {
            ctx.m_nPos -= item.bRightToLeft ? -1 : 1;
            continue;
        }
        if (item.pMark != nullptr) {
            item.pMark->CGroupMarkElement::Retry(ctx);
            continue;
        }
        if (item.p->Retry(ctx)) return Forward(ctx, k + 1);
    }
    return false;
}

// Each item learns what can follow it: the first bytes of the items behind it and, if those may be
// empty, pFollow. In a right-to-left sequence the items get null, meaning unknown.
void CSequenceElement::Annotate(const uint8_t* pFollow) {
    uint8_t aSet[256];
    for (size_t k = 0; k < m_vItems.size(); ++k) {
        bool bKnown = !m_bRightToLeft && RegexpFollowSet(m_vItems, k + 1, pFollow, aSet);
        const_cast<CRegexpElement*>(m_vItems[k])->Annotate(bKnown ? aSet : nullptr);
    }
}

RxPaths CSequenceElement::StartPaths() const {
    if (m_bRightToLeft) return rxpaths::Unknown();
    RxPaths v = rxpaths::Empty();
    for (const CRegexpElement* p : m_vItems) {
        rxpaths::Then(v, p->StartPaths());
        bool bAllOpen = true;
        for (const stRxPath_t& path : v) bAllOpen = bAllOpen && path.bOpen;
        if (bAllOpen) break;
    }
    return v;
}

int CSequenceElement::FirstBytes(uint8_t* pSet) const {
    if (m_bRightToLeft) return -1;
    for (const CRegexpElement* p : m_vItems) {
        int n = p->FirstBytes(pSet);
        // Stops at the first item that must take a byte (0) or is unknown (-1); only items that
        // may be empty let the next one add its bytes.
        if (n <= 0) return n;
    }
    return 1;
}

// ---- byte sets ----

CCharSetElement::CCharSetElement(bool bRightToLeft, bool bPositive)
    : m_bRightToLeft(bRightToLeft), m_bPositive(bPositive) {
    // Until Finish runs, a negated set matches every byte and a positive one none.
    std::memset(m_aTable, m_bPositive ? 0 : 1, sizeof(m_aTable));
}

// Builds the table that Match reads, so it must run after the last range, byte or class is added.
// For [^a], 'a' is a member and true == false gives 0, while 'b' gives 1.
void CCharSetElement::Finish() {
    for (int c = 0; c < 256; ++c) {
        bool bMember = false;
        for (const auto& r : m_vRanges) {
            if (r.first <= c && r.second >= c) {
                bMember = true;
                break;
            }
        }
        for (size_t i = 0; !bMember && i < m_vBytes.size(); ++i) bMember = m_vBytes[i] == c;
        for (size_t i = 0; !bMember && i < m_vClasses.size(); ++i)
            bMember = m_vClasses[i]->ByteTable()[c] != 0;
        m_aTable[c] = bMember == m_bPositive ? 1 : 0;
    }
}

bool CCharSetElement::Match(CRegexpContext& ctx) const {
    return TestByte(ctx, m_aTable, m_bRightToLeft);
}

bool CCharSetElement::Retry(CRegexpContext& ctx) const {
    ctx.m_nPos -= m_bRightToLeft ? -1 : 1;
    return false;
}

RxPaths CCharSetElement::StartPaths() const {
    if (m_bRightToLeft) return rxpaths::Unknown();
    return rxpaths::Bytes({TableSet(m_aTable)});
}

int CCharSetElement::FirstBytes(uint8_t* pSet) const {
    for (int c = 0; c < 256; ++c) pSet[c] |= m_aTable[c];
    return 0;
}

CNamedClassElement::CNamedClassElement(const std::string& strClass, bool bRightToLeft)
    : m_bRightToLeft(bRightToLeft) {
    struct Named {
        const char* szName;
        bool (*pTest)(uint8_t);
    };
    static const Named kNames[] = {
        {"alnum:", [](uint8_t c) { return RxIsAlpha(c) || RxIsDigit(c); }},
        {"alpha:", [](uint8_t c) { return RxIsAlpha(c); }},
        {"ascii:", [](uint8_t c) { return c < 0x80; }},
        {"cntrl:", [](uint8_t c) { return c < 32 || c == 127; }},
        {"digit:", [](uint8_t c) { return RxIsDigit(c); }},
        {"graph:", [](uint8_t c) { return c >= 33 && c <= 126; }},
        {"lower:", [](uint8_t c) { return RxIsLower(c); }},
        {"print:", [](uint8_t c) { return c >= 32 && c <= 126; }},
        {"punct:", [](uint8_t c) { return c >= 33 && c <= 126 && !RxIsAlpha(c) && !RxIsDigit(c); }},
        {"space:", [](uint8_t c) { return RxIsBlankSpace(c); }},
        {"upper:", [](uint8_t c) { return RxIsUpper(c); }},
        {"xdigit:", [](uint8_t c) { return RxIsXDigit(c); }},
        {"blank:", [](uint8_t c) { return c == ' ' || c == '\t'; }},
    };
    // The text is ":name:" or ":^name:".
    size_t i = 0;
    // For ":^digit:" the colon and '^' are skipped, and "digit:" is compared from index 2. The
    // closing colon in the names keeps a longer word such as "digits" from matching.
    if (i < strClass.size() && strClass[i] == ':') ++i;
    if (i < strClass.size() && strClass[i] == '^') {
        m_bPositive = false;
        ++i;
    }
    bool (*pTest)(uint8_t) = nullptr;
    for (const Named& n : kNames) {
        size_t nLen = std::strlen(n.szName);
        if (strClass.compare(i, nLen, n.szName) == 0) {
            pTest = n.pTest;
            break;
        }
    }
    m_bKnown = pTest != nullptr;
    for (int c = 0; c < 256; ++c) {
        // Without a classifier the class matches nothing, negated or not.
        bool bHit = pTest != nullptr && pTest(static_cast<uint8_t>(c)) == m_bPositive;
        m_aTable[c] = bHit ? 1 : 0;
    }
}

bool CNamedClassElement::Match(CRegexpContext& ctx) const {
    return TestByte(ctx, m_aTable, m_bRightToLeft);
}

bool CNamedClassElement::Retry(CRegexpContext& ctx) const {
    ctx.m_nPos -= m_bRightToLeft ? -1 : 1;
    return false;
}

RxPaths CNamedClassElement::StartPaths() const {
    if (m_bRightToLeft) return rxpaths::Unknown();
    return rxpaths::Bytes({TableSet(m_aTable)});
}

int CNamedClassElement::FirstBytes(uint8_t* pSet) const {
    for (int c = 0; c < 256; ++c) pSet[c] |= m_aTable[c];
    return 0;
}

// ---- literal ----

CLiteralElement::CLiteralElement(const std::string& strBytes, bool bRightToLeft, bool bFoldCase)
    : m_strBytes(strBytes), m_bRightToLeft(bRightToLeft), m_bFoldCase(bFoldCase) {
    m_bSingle = m_strBytes.size() == 1 && !m_bFoldCase;
    m_strCompared = m_strBytes;
    if (m_bFoldCase)
        for (char& c : m_strCompared) c = static_cast<char>(kRxUpper.a[static_cast<uint8_t>(c)]);
    std::memset(m_aTable, 0, sizeof(m_aTable));
    if (m_strBytes.size() == 1) {
        uint8_t c = static_cast<uint8_t>(m_strBytes[0]);
        m_aTable[c] = 1;
        if (m_bFoldCase) {
            m_aTable[RxToUpper(c)] = 1;
            m_aTable[RxToLower(c)] = 1;
        }
    }
}

bool CLiteralElement::Match(CRegexpContext& ctx) const {
    int32_t n = static_cast<int32_t>(m_strCompared.size());
    const uint8_t* pWith = reinterpret_cast<const uint8_t*>(m_strCompared.data());
    if (!m_bRightToLeft) {
        // Keeps the comparison inside the text: with 10 bytes and a literal of 3, 7 is the last
        // valid start.
        if (ctx.m_nPos < 0 || ctx.m_nPos > ctx.m_nTextLen - n) return false;
        if (!CompareBytes(ctx, ctx.m_pText + ctx.m_nPos, pWith, n, m_bFoldCase)) return false;
        ctx.m_nPos += n;
    } else {
        // Right to left the literal must end at the position, but its bytes are still compared in
        // text order.
        if (ctx.m_nPos < n || ctx.m_nPos > ctx.m_nTextLen) return false;
        if (!CompareBytes(ctx, ctx.m_pText + ctx.m_nPos - n, pWith, n, m_bFoldCase)) return false;
        ctx.m_nPos -= n;
    }
    return true;
}

bool CLiteralElement::Retry(CRegexpContext& ctx) const {
    int32_t n = static_cast<int32_t>(m_strBytes.size());
    ctx.m_nPos += m_bRightToLeft ? n : -n;
    return false;
}

RxPaths CLiteralElement::StartPaths() const {
    if (m_bRightToLeft) return rxpaths::Unknown();
    std::vector<RxByteSet> vSets;
    for (size_t i = 0; i < m_strBytes.size() && i <= rxpaths::kMaxBytes; ++i) {
        uint8_t c = static_cast<uint8_t>(m_strBytes[i]);
        RxByteSet set;
        set.set(c);
        if (m_bFoldCase) {
            set.set(RxToUpper(c));
            set.set(RxToLower(c));
        }
        vSets.push_back(set);
    }
    return rxpaths::Bytes(vSets);
}

int CLiteralElement::FirstBytes(uint8_t* pSet) const {
    if (m_bRightToLeft) return -1;
    uint8_t c = static_cast<uint8_t>(m_strBytes[0]);
    pSet[c] = 1;
    if (m_bFoldCase) {
        pSet[RxToUpper(c)] = 1;
        pSet[RxToLower(c)] = 1;
    }
    return 0;
}

// ---- anchors ----

bool CAnchorElement::Match(CRegexpContext& ctx) const {
    int32_t p = ctx.m_nPos;
    // Outside the text 0 is used, so the tests below need no further bounds checks.
    uint8_t ucBefore = (p > 0 && p <= ctx.m_nTextLen) ? ctx.m_pText[p - 1] : 0;
    uint8_t ucAt = (p >= 0 && p < ctx.m_nTextLen) ? ctx.m_pText[p] : 0;
    bool b = false;
    switch (m_eKind) {
        case TEXT_START:
            b = p <= 0;
            break;
        case TEXT_END:
            b = p >= ctx.m_nTextLen;
            break;
        case LINE_START:
            // "\r\n" counts as one line break. In "a\r\nb" the first line ends at 1 and the next
            // starts at 3, while position 2, between the two bytes, is neither.
            b = p <= 0 || ucBefore == '\n' || (ucBefore == '\r' && ucAt != '\n');
            break;
        case LINE_END:
            b = p >= ctx.m_nTextLen || ucAt == '\r' || (ucAt == '\n' && ucBefore != '\r');
            break;
        case WORD_BOUNDARY:
            b = RxIsWord(ucBefore) != RxIsWord(ucAt);
            break;
    }
    return b == m_bPositive;
}

// ---- back-reference ----

bool CBackReferenceElement::Match(CRegexpContext& ctx) const {
    // Matches again the text its group holds. A group without a record makes it fail, while an
    // empty capture matches without moving.
    int32_t r = ctx.CurrentRecord(m_nGroup);
    if (r < 0) return false;
    const stRegexpCapture_t& rec = ctx.m_vCaptures[r];
    int32_t a = rec.nStart;
    // Inside its own, still open group the reference covers the text up to the current position.
    int32_t b = rec.nEnd < 0 ? ctx.m_nPos : rec.nEnd;
    // A group matched right to left is recorded with its start after its end.
    if (a > b) std::swap(a, b);
    if (a < 0 || b > ctx.m_nTextLen) return false;
    int32_t n = b - a;
    const uint8_t* pWith = ctx.m_pText + a;
    int32_t nFrom = m_bRightToLeft ? ctx.m_nPos - n : ctx.m_nPos;
    if (nFrom < 0 || nFrom + n > ctx.m_nTextLen) return false;
    if (n > 0 && !CompareText(ctx, ctx.m_pText + nFrom, pWith, n, m_bFoldCase)) return false;
    // The position is saved rather than worked out again, because the length comes from a capture
    // that may differ by the time of Retry.
    ctx.Push(ctx.m_nPos);
    ctx.m_nPos += m_bRightToLeft ? -n : n;
    return true;
}

bool CBackReferenceElement::Retry(CRegexpContext& ctx) const {
    ctx.m_nPos = ctx.Pop();
    return false;
}

// ---- group marks ----

bool CGroupMarkElement::Match(CRegexpContext& ctx) const {
    if (m_nGroup < 0) return false;
    // Opening pushes a record and closing completes it. An older record of the same group stays
    // below the new one, so undoing the opening brings the earlier capture back.
    if (m_bOpening) {
        if (ctx.m_vGroupMap.size() <= static_cast<size_t>(m_nGroup))
            ctx.m_vGroupMap.resize(static_cast<size_t>(m_nGroup) + 1, -1);
        int32_t r = ctx.CurrentRecord(m_nGroup);
        // A closed record means the group is starting anew, for example in the next round of a
        // repeat; an open one means it is re-entered, and then just the depth changes: 0 becomes
        // -1, and the matching close brings it back to 0.
        if (r < 0 || ctx.m_vCaptures[r].nEnd >= 0) {
            ctx.m_vCaptures.push_back({m_nGroup, ctx.m_nPos, -1, 0});
            ctx.m_vGroupMap[m_nGroup] = static_cast<int32_t>(ctx.m_vCaptures.size() - 1);
        } else {
            // Entered again by a subpattern call before it closed.
            --ctx.m_vCaptures[r].nDepth;
        }
        return true;
    }
    int32_t r = ctx.CurrentRecord(m_nGroup);
    if (r < 0) return true;
    stRegexpCapture_t& rec = ctx.m_vCaptures[r];
    if (rec.nDepth >= 0) {
        rec.nEnd = ctx.m_nPos;
        rec.nDepth = ctx.m_nClosingCount++;
    } else {
        ++rec.nDepth;
    }
    return true;
}

bool CGroupMarkElement::Retry(CRegexpContext& ctx) const {
    int32_t r = ctx.CurrentRecord(m_nGroup);
    if (r < 0) return false;
    stRegexpCapture_t& rec = ctx.m_vCaptures[r];
    if (!m_bOpening) {
        if (rec.nDepth >= 0) {
            rec.nEnd = -1;
            rec.nDepth = 0;
        } else {
            --rec.nDepth;
        }
        return false;
    }
    if (rec.nDepth >= 0) {
        // Marks are undone in reverse order, so this group's record is expected on top. The search
        // then finds the group's previous record, or -1.
        ctx.m_vCaptures.pop_back();
        int32_t nPrev = -1;
        for (int32_t i = static_cast<int32_t>(ctx.m_vCaptures.size()) - 1; i >= 0; --i) {
            if (ctx.m_vCaptures[i].nGroup == m_nGroup) {
                nPrev = i;
                break;
            }
        }
        ctx.m_vGroupMap[m_nGroup] = nPrev;
    } else {
        ++rec.nDepth;
    }
    return false;
}

// ---- look-around, atomic group ----

bool CLookaroundElement::Match(CRegexpContext& ctx) const {
    // Tests the inner pattern without moving. Its backtracking entries are dropped, so it gives
    // one answer and is not re-entered for another; captures it made are kept until Retry.
    int32_t nPos = ctx.m_nPos;
    size_t nBacktrack = ctx.m_vBacktrack.size();
    size_t nCaptures = ctx.m_vCaptures.size();
    RegexpCharge(ctx);
    bool bAnswer = m_pInner->Match(ctx) == m_bPositive;
    ctx.m_vBacktrack.resize(nBacktrack);
    ctx.m_nPos = nPos;
    if (!bAnswer) {
        ctx.CutCaptures(nCaptures);
        return false;
    }
    // One number is enough to undo this element: the size the capture stack had before.
    ctx.Push(static_cast<int32_t>(nCaptures));
    return true;
}

bool CLookaroundElement::Retry(CRegexpContext& ctx) const {
    size_t nCaptures = static_cast<size_t>(ctx.Pop());
    ctx.CutCaptures(nCaptures);
    return false;
}

// Keeps the inner pattern's first match and throws its alternatives away, so a later failure
// undoes the group as a whole. The start position is saved, since the dropped entries can no
// longer restore it.
bool CAtomicGroupElement::Match(CRegexpContext& ctx) const {
    int32_t nPos = ctx.m_nPos;
    size_t nBacktrack = ctx.m_vBacktrack.size();
    size_t nCaptures = ctx.m_vCaptures.size();
    RegexpCharge(ctx);
    if (!m_pInner->Match(ctx)) return false;
    ctx.m_vBacktrack.resize(nBacktrack);
    ctx.Push(nPos);
    ctx.Push(static_cast<int32_t>(nCaptures));
    return true;
}

bool CAtomicGroupElement::Retry(CRegexpContext& ctx) const {
    size_t nCaptures = static_cast<size_t>(ctx.Pop());
    ctx.m_nPos = ctx.Pop();
    ctx.CutCaptures(nCaptures);
    return false;
}

// ---- repeats ----

bool CFixedRepeatElement::Match(CRegexpContext& ctx) const {
    return MatchFixed(m_pInner, m_pTable, ctx, m_nCount);
}

bool CFixedRepeatElement::Retry(CRegexpContext& ctx) const {
    return RetryFixed(m_pInner, m_pTable, ctx, m_nCount);
}

void CFixedRepeatElement::Annotate(const uint8_t* pFollow) {
    AnnotateRepeatBody(m_pInner, pFollow);
}

void CVariableRepeatElement::Annotate(const uint8_t* pFollow) {
    // Cleared first, so that a repeated call with an unknown follow set does not leave the old one
    // in use.
    m_vFollow.clear();
    if (pFollow != nullptr && m_pInner->ByteTable() != nullptr && !m_pInner->RightToLeft())
        m_vFollow.assign(pFollow, pFollow + 256);
    AnnotateRepeatBody(m_pInner, pFollow);
}

RxPaths CFixedRepeatElement::StartPaths() const {
    return RepeatedPaths(m_pInner, m_nCount);
}

RxPaths CVariableRepeatElement::StartPaths() const {
    const uint8_t* pTable = m_pInner->ByteTable();
    // A left-to-right byte run is described by its set and counts; other bodies give their
    // minimum, then either one optional iteration or an unknown rest.
    if (pTable != nullptr && !m_pInner->RightToLeft() && m_nExtra > 1)
        return rxpaths::Run(TableSet(pTable), m_nMin, m_nExtra);
    RxPaths v = RepeatedPaths(m_pInner, m_nMin);
    if (m_nExtra == 1) {
        RxPaths vOptional = m_pInner->StartPaths();
        rxpaths::Or(vOptional, rxpaths::Empty());
        rxpaths::Then(v, vOptional);
    } else if (m_nExtra > 1) {
        rxpaths::Then(v, rxpaths::Unknown());
    }
    return v;
}

int CFixedRepeatElement::FirstBytes(uint8_t* pSet) const {
    if (m_nCount <= 0) return 1;
    return m_pInner->FirstBytes(pSet);
}

int CVariableRepeatElement::FirstBytes(uint8_t* pSet) const {
    int n = m_pInner->FirstBytes(pSet);
    if (n < 0) return -1;
    // With no required iteration the repeat may be empty even if its body may not.
    return m_nMin > 0 ? n : 1;
}

// Takes as many iterations beyond the minimum as it can, up to m_nExtra, and returns how many. The
// single-byte paths push nothing; other bodies leave their own entries for each iteration.
int32_t CVariableRepeatElement::TakeExtras(CRegexpContext& ctx) const {
    int32_t k = 0;
    if (const uint8_t* pTable = m_pTable) {
        if (!m_pInner->RightToLeft()) {
            // One pass over the run, bounded by the text and the extra count.
            const int32_t nPos = ctx.m_nPos;
            if (nPos < 0 || nPos >= ctx.m_nTextLen) return 0;
            const uint8_t* p = ctx.m_pText + nPos;
            int32_t nMax = ctx.m_nTextLen - nPos;
            if (m_nExtra < nMax) nMax = m_nExtra;
            while (k < nMax && pTable[p[k]]) ++k;
            ctx.m_nPos = nPos + k;
            RegexpChargeRun(ctx, k);
            return k;
        }
        while (k < m_nExtra && TestByte(ctx, pTable, true)) ++k;
        RegexpChargeRun(ctx, k);
        return k;
    }
    while (k < m_nExtra) {
        int32_t nStart = ctx.m_nPos;
        RegexpCharge(ctx);
        if (!m_pInner->Match(ctx)) break;
        // An iteration must move the position; look for one that does.
        bool bMoved = ctx.m_nPos != nStart;
        while (!bMoved) {
            RegexpCharge(ctx);
            if (!m_pInner->Retry(ctx)) break;
            bMoved = ctx.m_nPos != nStart;
        }
        // The iteration that could not move has been undone by its last Retry and is not counted;
        // without this, an inner pattern that matches empty text would fill the whole extra count
        // without progress.
        if (!bMoved) break;
        ++k;
    }
    return k;
}

bool CGreedyRepeatElement::Match(CRegexpContext& ctx) const {
    if (!MatchFixed(m_pInner, m_pTable, ctx, m_nMin)) return false;
    ctx.Push(TakeExtras(ctx));
    return true;
}

// Gives extras back before touching the minimum. If 5 were taken and FollowFails rejects 4 and 3,
// the loop stops at 2, pushes 2 and charges 3.
bool CGreedyRepeatElement::Retry(CRegexpContext& ctx) const {
    int32_t k = ctx.Pop();
    if (k > 0) {
        if (m_pTable != nullptr) {
            // Give back one byte, and more while stopping there would fail at once.
            const int32_t nTaken = k;
            do {
                ctx.m_nPos -= m_pInner->RightToLeft() ? -1 : 1;
                --k;
            } while (k > 0 && FollowFails(ctx));
            ctx.Push(k);
            RegexpChargeRun(ctx, nTaken - k);
            return true;
        }
        RegexpCharge(ctx);
        // A retried last iteration is kept as it is: no further iterations follow it.
        ctx.Push(m_pInner->Retry(ctx) ? k : k - 1);
        return true;
    }
    // With no extras left, the required part is matched another way and extras are taken afresh
    // from there.
    if (!RetryFixed(m_pInner, m_pTable, ctx, m_nMin)) return false;
    ctx.Push(TakeExtras(ctx));
    return true;
}

// Starts with the minimum and no extras, except that a single-byte body moves on past stops that
// FollowFails rules out. For other bodies the stack holds a start position per extra iteration,
// and the count on top.
bool CLazyRepeatElement::Match(CRegexpContext& ctx) const {
    if (!MatchFixed(m_pInner, m_pTable, ctx, m_nMin)) return false;
    int32_t k = 0;
    if (const uint8_t* pTable = m_pTable) {
        // Skip the stops where what follows cannot start.
        while (k < m_nExtra && FollowFails(ctx) && TestByte(ctx, pTable, false)) ++k;
        RegexpChargeRun(ctx, k);
    }
    ctx.Push(k);
    return true;
}

// First tries one more iteration from where it stands; only when that fails are the earlier ones
// revisited.
bool CLazyRepeatElement::Retry(CRegexpContext& ctx) const {
    int32_t k = ctx.Pop();
    int32_t nStart = ctx.m_nPos;
    const uint8_t* pTable = m_pTable;
    if (pTable != nullptr) {
        // A byte test has one way to match: iterations are only counted.
        const bool bRtl = m_pInner->RightToLeft();
        // One further byte is taken without asking FollowFails, because stopping at the present
        // place has already failed.
        if (k < m_nExtra && TestByte(ctx, pTable, bRtl)) {
            const int32_t nFrom = k;
            ++k;
            while (k < m_nExtra && FollowFails(ctx) && TestByte(ctx, pTable, bRtl)) ++k;
            ctx.Push(k);
            RegexpChargeRun(ctx, k - nFrom);
            return true;
        }
        // Undo the extra iterations, then the fixed part, which has no other way either.
        ctx.m_nPos -= bRtl ? -k : k;
        return RetryFixed(m_pInner, m_pTable, ctx, m_nMin);
    }
    if (k < m_nExtra) {
        RegexpCharge(ctx);
        if (m_pInner->Match(ctx)) {
            bool bMoved = ctx.m_nPos != nStart;
            while (!bMoved) {
                RegexpCharge(ctx);
                if (!m_pInner->Retry(ctx)) break;
                bMoved = ctx.m_nPos != nStart;
            }
            if (bMoved) {
                // The start is kept with the iteration, so a later Retry can tell whether another
                // way still moves the position.
                ctx.Push(nStart);
                ctx.Push(k + 1);
                return true;
            }
        }
    }
    // Revisit the extra iterations, latest first.
    while (k > 0) {
        // Pops this iteration's start; its own entries lie directly below, ready for the Retry.
        int32_t nIterStart = ctx.Pop();
        for (;;) {
            RegexpCharge(ctx);
            if (!m_pInner->Retry(ctx)) break;
            if (ctx.m_nPos != nIterStart) {
                ctx.Push(nIterStart);
                ctx.Push(k);
                return true;
            }
        }
        --k;
    }
    if (!RetryFixed(m_pInner, m_pTable, ctx, m_nMin)) return false;
    ctx.Push(0);
    return true;
}

bool CPossessiveRepeatElement::Match(CRegexpContext& ctx) const {
    int32_t nPos = ctx.m_nPos;
    size_t nBacktrack = ctx.m_vBacktrack.size();
    size_t nCaptures = ctx.m_vCaptures.size();
    if (!MatchFixed(m_pInner, m_pTable, ctx, m_nMin)) return false;
    // The number of extras is not kept, because nothing is given back one by one: Retry undoes the
    // whole repeat to nPos.
    TakeExtras(ctx);
    ctx.m_vBacktrack.resize(nBacktrack);
    ctx.Push(nPos);
    ctx.Push(static_cast<int32_t>(nCaptures));
    return true;
}

bool CPossessiveRepeatElement::Retry(CRegexpContext& ctx) const {
    size_t nCaptures = static_cast<size_t>(ctx.Pop());
    ctx.m_nPos = ctx.Pop();
    ctx.CutCaptures(nCaptures);
    return false;
}

// ---- subpattern call ----

bool CSubpatternCallElement::Match(CRegexpContext& ctx) const {
    // A call without a target matches empty text, and Retry has nothing to undo.
    if (m_pTarget == nullptr) return true;
    const char* pFrame = static_cast<const char*>(__builtin_frame_address(0));
    // Measures how far the machine stack has grown down from m_pStackBase; beyond 256 KiB the
    // match is abandoned instead of overflowing it. Without a base the depth is not checked.
    if (ctx.m_pStackBase != nullptr && ctx.m_pStackBase - pFrame > kMaxCallStackBytes)
        throw stRegexpAbort_t{RX_ABORT_RECURSION};
    RegexpCharge(ctx);
    return m_pTarget->Match(ctx);
}

bool CSubpatternCallElement::Retry(CRegexpContext& ctx) const {
    if (m_pTarget == nullptr) return false;
    RegexpCharge(ctx);
    return m_pTarget->Retry(ctx);
}

// ---- conditional ----

void CConditionalElement::Annotate(const uint8_t* pFollow) {
    if (m_pTest != nullptr) const_cast<CRegexpElement*>(m_pTest)->Annotate(nullptr);
    if (m_pYes != nullptr) const_cast<CRegexpElement*>(m_pYes)->Annotate(pFollow);
    if (m_pNo != nullptr) const_cast<CRegexpElement*>(m_pNo)->Annotate(pFollow);
}

// Chooses a branch by whether a group has a record, or else by a test that takes no text; with
// neither, the yes branch is taken. An open group counts as set.
bool CConditionalElement::Match(CRegexpContext& ctx) const {
    int32_t nPos = ctx.m_nPos;
    size_t nBacktrack = ctx.m_vBacktrack.size();
    size_t nCaptures = ctx.m_vCaptures.size();
    bool bCondition = true;
    if (m_nGroup >= 0) {
        bCondition = ctx.CurrentRecord(m_nGroup) >= 0;
    } else if (m_pTest != nullptr) {
        RegexpCharge(ctx);
        bCondition = m_pTest->Match(ctx);
        // The test is decided once: its entries are dropped and the position put back, but its
        // captures stay for the branch to use.
        ctx.m_vBacktrack.resize(nBacktrack);
        ctx.m_nPos = nPos;
    }
    const CRegexpElement* pBranch = bCondition ? m_pYes : m_pNo;
    RegexpCharge(ctx);
    if (pBranch != nullptr && !pBranch->Match(ctx)) {
        ctx.CutCaptures(nCaptures);
        return false;
    }
    ctx.Push(static_cast<int32_t>(nCaptures));
    // The branch is pushed last and popped first. Retry reads it rather than test the condition
    // again, as the captures may have changed since.
    ctx.Push(bCondition ? 1 : 0);
    return true;
}

bool CConditionalElement::Retry(CRegexpContext& ctx) const {
    int32_t nBranch = ctx.Pop();
    size_t nCaptures = static_cast<size_t>(ctx.Pop());
    const CRegexpElement* pBranch = nBranch ? m_pYes : m_pNo;
    RegexpCharge(ctx);
    if (pBranch != nullptr && pBranch->Retry(ctx)) {
        ctx.Push(static_cast<int32_t>(nCaptures));
        ctx.Push(nBranch);
        return true;
    }
    // Also removes captures made by the test, which lie below those of the branch.
    ctx.CutCaptures(nCaptures);
    return false;
}
