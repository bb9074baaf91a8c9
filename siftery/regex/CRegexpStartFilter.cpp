/*
 * Narrows down where a forward match can start, so that a matcher need not be tried at every text
 * position. The rxpaths functions combine descriptions of how a match may begin: fixed byte sets
 * (the head), then runs of one set with more fixed bytes behind them. Build turns such paths into
 * 256-entry lookup tables and picks one head offset as the anchor. Next then jumps from anchor hit
 * to anchor hit through Find and lets Accepts check each candidate against the paths. Each
 * simplification may only widen what is accepted: a surplus candidate costs time, but a rejected
 * real start would lose a match.
 */
#include "CRegexpStartFilter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------- path algebra

namespace rxpaths {

namespace {

// Collapses too many paths into one: the byte sets common to every head, open.
void Collapse(RxPaths& v) {
    // The merged path takes the union of the sets at each offset, up to the shortest head. Heads
    // "ab" and "cde" become {a,c}{b,d}, which also lets "ad" through but loses neither original.
    if (v.size() <= kMaxPaths) return;
    size_t nMin = SIZE_MAX;
    for (const stRxPath_t& p : v) nMin = std::min(nMin, p.vHead.size());
    stRxPath_t one;
    one.vHead.assign(nMin, RxByteSet());
    for (const stRxPath_t& p : v)
        for (size_t i = 0; i < nMin; ++i) one.vHead[i] |= p.vHead[i];
    one.bOpen = true;
    v.assign(1, one);
}

// Counts fixed bytes only; a run's own length is left out, so kMaxBytes does not limit how long
// runs may be.
size_t ByteCount(const stRxPath_t& p) {
    size_t n = p.vHead.size();
    for (const stRxRun_t& r : p.vRuns) n += r.vAfter.size();
    return n;
}

// Appends fixed bytes after whatever `p` describes so far.
void AddBytes(stRxPath_t& p, const std::vector<RxByteSet>& vSets) {
    std::vector<RxByteSet>& v = p.vRuns.empty() ? p.vHead : p.vRuns.back().vAfter;
    size_t n = ByteCount(p);
    for (const RxByteSet& s : vSets) {
        // The limit is tested only when another set is waiting, so a path holding exactly
        // kMaxBytes sets stays closed. Once one is dropped the path must be open, since what
        // follows is no longer described.
        if (n++ >= kMaxBytes) {
            p.bOpen = true;
            return;
        }
        v.push_back(s);
    }
}

// Expects `a` to be closed. As soon as the result opens, the rest of `b` has to be dropped: adding
// it would place its bytes directly after a gap of unknown content.
stRxPath_t Append(const stRxPath_t& a, const stRxPath_t& b) {
    stRxPath_t c = a;
    AddBytes(c, b.vHead);
    if (c.bOpen) return c;
    for (const stRxRun_t& r : b.vRuns) {
        if (c.vRuns.size() >= kMaxRuns) {
            c.bOpen = true;
            return c;
        }
        c.vRuns.push_back({r.set, r.llMax, {}});
        AddBytes(c, r.vAfter);
        if (c.bOpen) return c;
    }
    c.bOpen = b.bOpen;
    return c;
}

}  // namespace

// One path with no bytes, the neutral start for Then. A list with no paths would instead make Then
// drop every closed path.
RxPaths Empty() {
    return RxPaths(1);
}

RxPaths Unknown() {
    RxPaths v(1);
    v[0].bOpen = true;
    return v;
}

RxPaths Bytes(const std::vector<RxByteSet>& vSets) {
    RxPaths v(1);
    AddBytes(v[0], vSets);
    return v;
}

// For two to five bytes of a set, nMin is 2 and llExtra 3: two sets go into the head and a run of
// at most 3 follows. The cap of kMaxBytes + 1 avoids a huge vector yet still overflows AddBytes,
// which marks the path open.
RxPaths Run(const RxByteSet& set, int32_t nMin, int64_t llExtra) {
    RxPaths v(1);
    // The minimum goes into the fixed bytes, where it can be searched for.
    AddBytes(v[0], std::vector<RxByteSet>(std::min<size_t>(nMin, kMaxBytes + 1), set));
    if (v[0].bOpen || llExtra <= 0) return v;
    v[0].vRuns.push_back({set, llExtra, {}});
    return v;
}

// Sequence: each closed path of `a` is continued by each path of `b`, so 2 and 3 paths give 6
// before Collapse. Open paths stay as they are, because the place where `b` would begin is
// unknown.
void Then(RxPaths& a, const RxPaths& b) {
    RxPaths out;
    for (const stRxPath_t& p : a) {
        if (p.bOpen) {
            out.push_back(p);
            continue;
        }
        for (const stRxPath_t& q : b) out.push_back(Append(p, q));
    }
    a.swap(out);
    Collapse(a);
}

// Alternation. `b` must be a different object from `a`, as its range is inserted into `a`.
void Or(RxPaths& a, const RxPaths& b) {
    a.insert(a.end(), b.begin(), b.end());
    Collapse(a);
}

}  // namespace rxpaths

// ---------------------------------------------------------------- filter

namespace {

// How often a byte turns up in the pages of music sites, roughly: the
// filter searches for the head offset whose set is rarest.
double ByteWeight(uint8_t c) {
    // Only the relative sizes matter, and they affect speed, never which positions are accepted.
    static const double kLower[26] = {8, 2, 3, 4, 12, 2, 2, 6, 7, 0.2, 1, 4, 3,
                                      7, 8, 2, 0.1, 6, 6, 9, 3, 1, 2, 0.2, 2, 0.1};
    if (c >= 'a' && c <= 'z') return kLower[c - 'a'];
    if (c >= 'A' && c <= 'Z') return kLower[c - 'A'] / 8;
    if (c >= '0' && c <= '9') return 2;
    if (c >= 0x80) return 1.5;
    switch (c) {
        case ' ':
            return 15;
        case '<':
        case '>':
            return 5;
        case '/':
        case '"':
            return 4;
        case '\n':
        case '=':
            return 3;
        case '.':
            return 2;
        default:
            return c < 32 ? 0.1 : 0.5;
    }
}

}  // namespace

void CRegexpStartFilter::Clear() {
    m_vTables.clear();
    m_vPaths.clear();
    m_nMinHead = 0;
    m_nAnchor = 0;
    m_nAnchorBytes = 0;
}

// Returns the index of a 256-byte table, reusing one with identical content; the table starts at
// index * 256 in m_vTables.
uint16_t CRegexpStartFilter::Table(const RxByteSet& set) {
    size_t nTables = m_vTables.size() / 256;
    for (size_t t = 0; t < nTables; ++t) {
        bool bSame = true;
        for (int c = 0; c < 256 && bSame; ++c) bSame = (m_vTables[t * 256 + c] != 0) == set[c];
        if (bSame) return static_cast<uint16_t>(t);
    }
    for (int c = 0; c < 256; ++c) m_vTables.push_back(set[c] ? 1 : 0);
    return static_cast<uint16_t>(nTables);
}

// Returns false with the filter cleared when a path has an empty head, since such a match could
// begin anywhere and no offset would be common to all paths.
bool CRegexpStartFilter::Build(const RxPaths& vPaths) {
    Clear();
    if (vPaths.empty()) return false;
    size_t nMin = SIZE_MAX;
    for (const stRxPath_t& p : vPaths) nMin = std::min(nMin, p.vHead.size());
    if (nMin == 0) return false;
    for (const stRxPath_t& p : vPaths) {
        stPath_t f;
        for (const RxByteSet& s : p.vHead) f.vHead.push_back(Table(s));
        // Accepts takes runs greedily, which is right only if the next fixed byte cannot belong to
        // the run. Digits followed by 'x' end at a definite place; [a-z]* followed by 'b' does
        // not, as the scan would swallow the 'b'. Cutting the path there merely accepts more.
        for (const stRxRun_t& r : p.vRuns) {
            // A run that what follows could continue has no known end: stop there.
            if (r.vAfter.empty() || (r.vAfter[0] & r.set).any()) break;
            stRun_t run;
            run.uiTable = Table(r.set);
            run.llMax = r.llMax;
            for (const RxByteSet& s : r.vAfter) run.vAfter.push_back(Table(s));
            f.vRuns.push_back(run);
        }
        m_vPaths.push_back(f);
    }
    // Search for the rarest offset common to every head.
    double dBest = 0;
    for (size_t i = 0; i < nMin; ++i) {
        RxByteSet u;
        for (const stRxPath_t& p : vPaths) u |= p.vHead[i];
        double d = 0;
        for (int c = 0; c < 256; ++c)
            if (u[c]) d += ByteWeight(static_cast<uint8_t>(c));
        // Sets of up to four bytes are searched for many bytes at a time.
        if (u.count() > 4) d *= 4;
        // For the single head "song" the weights are 6, 8, 7 and 2, so the anchor is offset 3, the
        // 'g'. An empty union weighs 0 and beats any non-empty one.
        if (i == 0 || d < dBest) {
            dBest = d;
            m_nAnchor = static_cast<int32_t>(i);
            m_uiAnchorTable = Table(u);
            // -1 means the set is too large for the byte list and is searched through its table; 0
            // means no byte fits.
            m_nAnchorBytes = u.count() <= 4 ? 0 : -1;
            if (u.count() <= 4)
                for (int c = 0; c < 256; ++c)
                    if (u[c]) m_aAnchorBytes[m_nAnchorBytes++] = static_cast<uint8_t>(c);
        }
    }
    m_nMinHead = static_cast<int32_t>(nMin);
    return true;
}

const uint8_t* CRegexpStartFilter::Find(const uint8_t* p, const uint8_t* pEnd) const {
    if (p >= pEnd) return nullptr;
    if (m_nAnchorBytes == 1)
        return static_cast<const uint8_t*>(
            std::memchr(p, m_aAnchorBytes[0], static_cast<size_t>(pEnd - p)));
    if (m_nAnchorBytes == 0) {
        // An empty set: nothing can ever start.
        return nullptr;
    }
#if defined(__SSE2__)
    if (m_nAnchorBytes > 1) {
        const __m128i b0 = _mm_set1_epi8(static_cast<char>(m_aAnchorBytes[0]));
        const __m128i b1 = _mm_set1_epi8(static_cast<char>(m_aAnchorBytes[1]));
        // With fewer than four anchor bytes the spare comparisons repeat the second byte, which
        // adds no false hits.
        const __m128i b2 = _mm_set1_epi8(
            static_cast<char>(m_aAnchorBytes[m_nAnchorBytes > 2 ? 2 : 1]));
        const __m128i b3 = _mm_set1_epi8(
            static_cast<char>(m_aAnchorBytes[m_nAnchorBytes > 3 ? 3 : 1]));
        while (pEnd - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, b2), _mm_cmpeq_epi8(v, b3)));
            int nMask = _mm_movemask_epi8(m);
            // Mask bit i stands for byte i, so the lowest set bit is the earliest hit. Fewer than
            // 16 remaining bytes go to the table loop below, which keeps loads inside the range.
            if (nMask != 0) return p + __builtin_ctz(static_cast<unsigned>(nMask));
            p += 16;
        }
    }
#endif
    const uint8_t* pTable = &m_vTables[static_cast<size_t>(m_uiAnchorTable) * 256];
    while (p < pEnd && !pTable[*p]) ++p;
    return p < pEnd ? p : nullptr;
}

// True means only that some path fits at nPos, not that the pattern matches there.
bool CRegexpStartFilter::Accepts(const uint8_t* pText, int32_t nLen, int32_t nPos) const {
    const uint8_t* pTables = m_vTables.data();
    auto fixed = [&](const std::vector<uint16_t>& vSets, int64_t& i) {
        // Checking the length first lets the loop read without a bounds test; `i` moves past the
        // bytes for the next step.
        if (i + static_cast<int64_t>(vSets.size()) > nLen) return false;
        for (uint16_t t : vSets)
            if (!pTables[t * 256 + pText[i++]]) return false;
        return true;
    };
    for (const stPath_t& f : m_vPaths) {
        int64_t i = nPos;
        bool bOk = fixed(f.vHead, i);
        for (size_t r = 0; bOk && r < f.vRuns.size(); ++r) {
            const stRun_t& run = f.vRuns[r];
            const uint8_t* pRun = pTables + run.uiTable * 256;
            // The longest run from here, but no further than one byte past its maximum.
            int64_t llStop = std::min<int64_t>(nLen, i + run.llMax + 1);
            int64_t j = i;
            while (j < llStop && pRun[pText[j]]) ++j;
            // With llMax 3, four fitting bytes stop the scan at j - i = 4 and reject the path: the
            // byte after three is still in the run's set, so it cannot begin vAfter.
            bOk = j - i <= run.llMax;
            i = j;
            bOk = bOk && fixed(run.vAfter, i);
        }
        if (bOk) return true;
    }
    return false;
}

// Needs a successful Build; a cleared filter finds no start at all.
int32_t CRegexpStartFilter::Next(const uint8_t* pText, int32_t nLen, int32_t nFrom) const {
    // A match begins no later than nLen - m_nMinHead.
    const int64_t llLast = static_cast<int64_t>(nLen) - m_nMinHead;
    int64_t p = nFrom < 0 ? 0 : nFrom;
    while (p <= llLast) {
        // The window is shifted by the anchor offset. With nLen 10, a shortest head of 4 and
        // anchor 3, starts up to 6 are possible and the search covers text bytes p + 3 to 9. The
        // anchor lies below m_nMinHead, so the window never passes the text's end.
        const uint8_t* pHit = Find(pText + p + m_nAnchor, pText + llLast + m_nAnchor + 1);
        if (pHit == nullptr) break;
        int32_t q = static_cast<int32_t>(pHit - pText) - m_nAnchor;
        if (Accepts(pText, nLen, q)) return q;
        p = static_cast<int64_t>(q) + 1;
    }
    // One past nLen, so "no start" cannot be confused with a position at the text's end.
    return nLen + 1;
}
