/*
 * Compiles a pattern into a tree of elements and scans text with it. Compile reads tokens through
 * a small sliding window, builds the tree by recursive descent from BuildAlternation down to
 * BuildAtom, and only then numbers named groups, links references and derives a start filter.
 * BeginScan ties a text and a position to a context; Match continues from that position and
 * returns the next match, or an empty result when there is none. The elements are owned by
 * m_vElements alone, while scan state lives in the context, so BeginScan has to come before Match.
 */
#include "CRegexpObj.h"

#include <climits>
#include <cstring>

#include "CRegexpElement.h"
#include "CRegexpThrottle.h"
#include "RegexpByteTables.h"
#include "log/CLogger.h"

namespace {

// Reads blanks, at most three decimal digits and blanks from `str` at `i`.
// True when a digit was found; `nValue` is untouched otherwise.
bool ReadDecimal(const std::string& str, size_t& i, int32_t& nValue) {
    // Works on a copy of `i`, so a failed read leaves the caller's position where it was. On " 12
    // ,5" it yields 12 and moves `i` to the comma.
    size_t j = i;
    while (j < str.size() && RxIsBlankSpace(static_cast<uint8_t>(str[j]))) ++j;
    int32_t n = 0;
    int nDigits = 0;
    // Three digits keep the value at 999 or less, so it cannot overflow; a fourth digit stays
    // unread for the caller to see.
    while (nDigits < 3 && j < str.size() && RxIsDigit(static_cast<uint8_t>(str[j]))) {
        n = n * 10 + (str[j] - '0');
        ++j;
        ++nDigits;
    }
    if (nDigits == 0) return false;
    while (j < str.size() && RxIsBlankSpace(static_cast<uint8_t>(str[j]))) ++j;
    i = j;
    nValue = n;
    return true;
}

// True when ReadDecimal reads all of `str`.
bool ReadWholeDecimal(const std::string& str, int32_t& nValue) {
    size_t i = 0;
    int32_t n = 0;
    // "1234" fails here: the read stops after 123 with `i` at 3, short of the size 4. The callers
    // then take such text as a name, not a number.
    if (!ReadDecimal(str, i, n) || i != str.size()) return false;
    nValue = n;
    return true;
}

// Reads up to `nMax` hexadecimal digits at `p`; returns how many were read.
int ReadHex(const uint8_t* p, const uint8_t* pEnd, int nMax, uint32_t& uiValue) {
    int n = 0;
    // Set even when no digit follows, so the value is defined at a count of 0. Eight digits, the
    // largest `nMax` used here, just fill 32 bits. Reading "4G" gives 4 and returns 1.
    uiValue = 0;
    while (n < nMax && p + n < pEnd) {
        uint8_t c = p[n];
        uint32_t d;
        if (RxIsDigit(c))
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        uiValue = uiValue * 16 + d;
        ++n;
    }
    return n;
}

// Case-insensitive name comparison as the engine does it (ASCII only); feeds the throttle.
bool SameName(const std::string& a, const char* b, size_t nLen) {
    // Names of unequal length are rejected before a byte is compared and add nothing to the
    // throttle's count. Otherwise the length of the equal prefix is counted, whether or not the
    // names match.
    if (a.size() != nLen) return false;
    size_t i = 0;
    while (i < nLen &&
           (static_cast<uint8_t>(a[i]) == static_cast<uint8_t>(b[i]) ||
            RxToUpper(static_cast<uint8_t>(a[i])) == RxToUpper(static_cast<uint8_t>(b[i]))))
        ++i;
    CRegexpThrottle::CountEqualBytes(static_cast<uint32_t>(i));
    return i == nLen;
}

bool IsBlankToken(uint8_t c) {
    return c == ' ' || c == '\t';
}

}  // namespace

template <class T, class... Args>
T* CRegexpObj::New(Args&&... args) {
    // The elements of a tree, shared ones included, are created here, which makes m_vElements
    // their owner. The tree, tables and lists hold plain pointers that stay valid until Clear.
    T* p = new T(std::forward<Args>(args)...);
    m_vElements.push_back(p);
    return p;
}

CRegexpObj::CRegexpObj(const char* szPattern, uint32_t uiFlags) {
    if (szPattern != nullptr) Compile(szPattern, uiFlags);
}

CRegexpObj::~CRegexpObj() {
    Clear();
}

// Deletes each element once through the owning list, then drops the borrowed pointers. With
// m_pRoot null, BeginScan and Match return nothing until a later Compile succeeds.
void CRegexpObj::Clear() {
    for (CRegexpElement* p : m_vElements) delete p;
    m_vElements.clear();
    m_vCalls.clear();
    m_vNamedGroups.clear();
    m_vNamedBackRefs.clear();
    m_vNamedConditions.clear();
    m_vGroupTable.clear();
    m_pRoot = nullptr;
    // The shared elements are in m_vElements as well and are already deleted, so a pointer kept
    // here would be handed out again by GetSharedElement.
    for (auto& p : m_apShared) p = nullptr;
    m_startFilter.Clear();
}

// The order of the stages matters: parsing fills the lists of names and calls, Resolve turns them
// into numbers and targets, and only the linked tree is asked for its start paths and annotated. A
// null pattern leaves the object empty.
void CRegexpObj::Compile(const char* szPattern, uint32_t uiFlags) {
    Clear();
    if (szPattern == nullptr) return;
    m_pPattern = reinterpret_cast<const uint8_t*>(szPattern);
    size_t nLen = std::strlen(szPattern);
    // Positions are held in int32_t, so pattern bytes past INT32_MAX are not read.
    m_nPatternLen = nLen > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nLen);
    m_nPatternPos = 0;
    m_nSetDepth = 0;
    m_nHighestGroup = 0;
    m_nNamedGroupCount = 0;
    m_nGroupFill = 0;
    m_uiFlags = uiFlags;
    m_bQuote = false;
    m_nQuoteCase = 0;
    m_nNesting = 0;
    m_bTooDeep = false;
    for (auto& t : m_aTokens) t = stToken_t{};
    // Slot 0 belongs to the whole pattern, whose root exists only after parsing; Resolve fills it
    // in. Numbered groups start at slot 1.
    m_vGroupTable.assign(1, nullptr);

    // NextToken writes to slot 3, so three calls carry the first token to slot 1, the parser's
    // current token. Slots 2 and 3 then hold the two tokens after it.
    Advance();
    Advance();
    Advance();
    const CRegexpElement* pRoot = BuildAlternation(uiFlags);
    // After Abandon the parser still returns a tree, but one cut short, so it is thrown away and
    // the object ends up empty.
    if (m_bTooDeep) {
        KH_LOG(LOG_LEVEL_ERR,
               "(RX) Pattern nests deeper than %d levels, not compiled<CRegexpObj::Compile>",
               kMaxNesting);
        Clear();
        m_pPattern = nullptr;
        return;
    }
    m_pRoot = pRoot;
    Resolve();
    BuildStartFilter();
    // A called group runs where the call is, so follow sets would not hold.
    if (!(uiFlags & RX_BACKWARD) && m_vCalls.empty())
        const_cast<CRegexpElement*>(m_pRoot)->Annotate(nullptr);
    // The pattern text belongs to the caller and is not read after this.
    m_pPattern = nullptr;
}

// ---------------------------------------------------------------- lexer

void CRegexpObj::Abandon() {
    // Filling the window with end tokens stops the parser's loops, so the recursion unwinds
    // without an error code at each level. Moving the position to the end keeps later Advance
    // calls from bringing real tokens back, and the flag tells Compile what happened.
    m_bTooDeep = true;
    m_nPatternPos = m_nPatternLen;
    for (auto& t : m_aTokens) t = stToken_t{0, true, m_nPatternLen, 0};
}

void CRegexpObj::Advance() {
    m_aTokens[0] = m_aTokens[1];
    m_aTokens[1] = m_aTokens[2];
    m_aTokens[2] = m_aTokens[3];
    // NextToken returns false for text that yields no token, such as a comment or \Q. The loop
    // ends because each skip moves at least one byte forward.
    while (!NextToken()) {
    }
}

bool CRegexpObj::NextToken() {
    // Advance has already shifted the window, so slots 2 and 1 hold the last two tokens read. They
    // let the lexer judge a ':' or '^' by what stands directly before it.
    stToken_t& t = m_aTokens[3];
    const stToken_t& before = m_aTokens[2];
    const stToken_t& before2 = m_aTokens[1];
    const uint8_t* pat = m_pPattern;
    const int32_t len = m_nPatternLen;
    const int32_t p = m_nPatternPos;
    if (p >= len) {
        // Past the end each call produces this same token, so the parser can look ahead or advance
        // there any number of times.
        t = stToken_t{0, true, len, 0};
        return true;
    }
    auto literal = [&](uint8_t c, int32_t n) {
        t = stToken_t{c, false, p, n};
        m_nPatternPos = p + n;
        return true;
    };
    auto meta = [&](uint8_t c, int32_t n) {
        t = stToken_t{c, true, p, n};
        m_nPatternPos = p + n;
        return true;
    };
    auto skip = [&](int32_t n) {
        m_nPatternPos = p + n;
        return false;
    };
    uint8_t c = pat[p];

    // Inside a quote only \E is special and other bytes, backslashes included, are literals: the
    // dot in \Qa.b\E is plain text. After \L or \U the case is changed here as well, so \Uab\E
    // yields A and B.
    if (m_bQuote) {
        if (c == '\\' && p + 1 < len && pat[p + 1] == 'E') {
            m_bQuote = false;
            m_nQuoteCase = 0;
            return skip(2);
        }
        if (m_nQuoteCase == 1)
            c = RxToLower(c);
        else if (m_nQuoteCase == 2)
            c = RxToUpper(c);
        return literal(c, 1);
    }

    // Free spacing comes from the flags given to Compile, so options set inside a group do not
    // change how the text is split into tokens.
    const bool bFree = (m_uiFlags & RX_FREE_SPACING) != 0;
    const bool bInSet = m_nSetDepth > 0;
    const bool bAfterOpen = before.bMeta && before.ucByte == '[';
    switch (c) {
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
        case 32:
            return bFree ? skip(1) : literal(c, 1);
        case '#':
            if (!bFree) return literal(c, 1);
            {
                int32_t q = p;
                while (q < len && pat[q] != '\n' && pat[q] != '\r') ++q;
                // The line break itself is left for the next call, which drops it as a blank.
                return skip(q - p);
            }
        case '$':
        case ')':
        case '*':
        case '+':
        case '.':
        case '?':
        case '{':
        case '|':
        case '}':
            return bInSet ? literal(c, 1) : meta(c, 1);
        case '(':
            // A (?#...) comment runs to the first ')', or to the end of the pattern if none
            // follows. It leaves no token, so ab(?#x)c reaches the parser as the three literals a,
            // b and c.
            if (p + 2 < len && pat[p + 1] == '?' && pat[p + 2] == '#') {
                int32_t q = p + 3;
                while (q < len && pat[q] != ')') ++q;
                return skip(q < len ? q + 1 - p : len - p);
            }
            return bInSet ? literal(c, 1) : meta(c, 1);
        case '-':
            // A '-' can form a range only within a set; BuildClassAtom decides from its neighbours
            // whether it does.
            return bInSet ? meta(c, 1) : literal(c, 1);
        case ':':
            return bAfterOpen ? meta(c, 1) : literal(c, 1);
        case '[':
            // The inner bracket of [[:alpha:]] raises the depth to 2. The first ']' brings it back
            // to 1 and the second to 0, so the lexer stays in set mode for the whole construct.
            ++m_nSetDepth;
            return meta(c, 1);
        case ']':
            if (!bInSet) return literal(c, 1);
            --m_nSetDepth;
            return meta(c, 1);
        case '^':
            // Within a set '^' is special only straight after '[' or '[:'. In [a^] it is an
            // ordinary byte.
            if (!bInSet || bAfterOpen ||
                (before2.bMeta && before2.ucByte == '[' && before.bMeta && before.ucByte == ':'))
                return meta(c, 1);
            return literal(c, 1);
        case '\\':
            break;
        default:
            return literal(c, 1);
    }

    // Escapes.
    if (p + 1 >= len) return literal('\\', 1);
    uint8_t d = pat[p + 1];
    // Only the backslash is consumed. The digits follow as literal tokens, which
    // BuildBackReference gathers into the group number.
    if (RxIsDigit(d)) return meta('\\', 1);
    const uint8_t* pEnd = pat + len;
    switch (d) {
        case 'A':
        case 'B':
        case 'D':
        case 'S':
        case 'W':
        case 'Z':
        case 'd':
        case 'g':
        case 'k':
        case 's':
        case 'w':
            return meta(d, 2);
        case 'b':
            // Within a set \b is the backspace byte, since a word boundary cannot be a member of a
            // set.
            return bInSet ? literal(8, 2) : meta('b', 2);
        case 'G':
            return bInSet ? skip(2) : meta('G', 2);
        case 'a':
            return literal(7, 2);
        case 'e':
            return literal(27, 2);
        case 'f':
            return literal(12, 2);
        case 'n':
            return literal(10, 2);
        case 'r':
            return literal(13, 2);
        case 't':
            return literal(9, 2);
        case 'v':
            return literal(11, 2);
        case 'x':
        case 'u': {
            uint32_t uiValue = 0;
            if (p + 2 < len && pat[p + 2] == '{') {
                // Up to eight digits are read and the text through '}' is consumed, but only the
                // low byte of the value is kept: \x{141} gives 0x41.
                ReadHex(pat + p + 3, pEnd, 8, uiValue);
                int32_t q = p + 3;
                while (q < len && pat[q] != '}') ++q;
                int32_t n = q < len ? q + 1 - p : len - p;
                return literal(static_cast<uint8_t>(uiValue & 0xFF), n);
            }
            int nDigits = ReadHex(pat + p + 2, pEnd, d == 'x' ? 2 : 4, uiValue);
            // Without a hexadecimal digit after it the letter stands for itself, so \xZ is x
            // followed by Z. With digits the token spans them too: \x41 takes four pattern bytes.
            if (nDigits == 0) return literal(d, 2);
            return literal(static_cast<uint8_t>(uiValue & 0xFF), 2 + nDigits);
        }
        case 'Q':
            m_bQuote = true;
            return skip(2);
        case 'L':
        case 'U':
            if (m_nQuoteCase == 0) m_nQuoteCase = d == 'L' ? 1 : 2;
            m_bQuote = true;
            return skip(2);
        case 'E':
            m_bQuote = false;
            m_nQuoteCase = 0;
            return skip(2);
        default:
            return literal(d, 2);
    }
}

// ---------------------------------------------------------------- parser

const CRegexpElement* CRegexpObj::GetSharedElement(int nIndex) {
    // Indices 1 to 8 are the class kinds for forward reading and 9 to 16 the same eight for
    // backward reading; 0 and anything out of range give the empty element. \w under RX_BACKWARD
    // asks for 3 + 8 = 11, which is kind 3 again.
    if (nIndex < 0 || nIndex > 16) nIndex = 0;
    if (m_apShared[nIndex] != nullptr) return m_apShared[nIndex];
    const CRegexpElement* pResult;
    if (nIndex == 0) {
        pResult = New<CEmptyElement>();
    } else {
        bool bRtl = nIndex > 8;
        int nKind = bRtl ? nIndex - 8 : nIndex;
        // Odd kinds from 3 on are the negated forms; "." is a negated set too.
        bool bPositive = nKind >= 3 && (nKind % 2) == 1;
        CCharSetElement* pSet = New<CCharSetElement>(bRtl, bPositive);
        // The members of a pair list the same bytes and differ in bPositive: kind 3 accepts the
        // word bytes and kind 4 their complement. Kind 1 lists nothing, and the complement of
        // nothing is every byte.
        switch (nKind) {
            case 2:
                pSet->AddByte('\n');
                break;
            case 3:
            case 4:
                pSet->AddRange('A', 'Z');
                pSet->AddRange('a', 'z');
                pSet->AddRange('0', '9');
                pSet->AddByte('_');
                break;
            case 5:
            case 6:
                pSet->AddByte(' ');
                pSet->AddByte('\t');
                pSet->AddByte('\r');
                pSet->AddByte('\n');
                if (bRtl) {
                    pSet->AddByte('\f');
                    pSet->AddByte('\v');
                }
                break;
            case 7:
            case 8:
                pSet->AddRange('0', '9');
                break;
            default:
                break;
        }
        pSet->Finish();
        pResult = pSet;
    }
    // Kept so that further uses in the same pattern share one object.
    m_apShared[nIndex] = pResult;
    return pResult;
}

// The flags come by value, so an inline change lasts into later alternatives of the same
// alternation but ends with it. In (a(?i)b|c)d the c is matched with RX_FOLD_CASE and the d is
// not.
const CRegexpElement* CRegexpObj::BuildAlternation(uint32_t uiFlags) {
    if (AtEnd()) return GetSharedElement(0);
    const CRegexpElement* pFirst = BuildSequence(uiFlags);
    if (!CurIsMeta('|')) return pFirst;
    CAlternationElement* pAlt = New<CAlternationElement>();
    pAlt->Add(pFirst);
    while (CurIsMeta('|')) {
        Advance();
        pAlt->Add(BuildSequence(uiFlags));
    }
    return pAlt;
}

// Stops in front of '|' or ')' without consuming it, because the caller decides from that token
// how to go on. A single item is returned as it is, without a sequence around it. The flags are
// passed by reference so that (?i) reaches the items after it.
const CRegexpElement* CRegexpObj::BuildSequence(uint32_t& uiFlags) {
    auto atStop = [this] { return AtEnd() || CurIsMeta('|') || CurIsMeta(')'); };
    if (atStop()) return GetSharedElement(0);
    const CRegexpElement* pFirst = BuildQuantified(uiFlags);
    if (atStop()) return pFirst;
    CSequenceElement* pSeq = New<CSequenceElement>((uiFlags & RX_BACKWARD) != 0);
    pSeq->Add(pFirst);
    while (!atStop()) pSeq->Add(BuildQuantified(uiFlags));
    return pSeq;
}

const CRegexpElement* CRegexpObj::BuildQuantified(uint32_t& uiFlags) {
    const CRegexpElement* pAtom = BuildAtom(uiFlags);
    // This is a reference into the window: after an Advance it shows the following token. The
    // switch therefore reads the operator before any branch moves on.
    const stToken_t& t = m_aTokens[1];
    if (!t.bMeta || AtEnd()) return pAtom;
    int32_t nMin;
    int32_t nMax;
    switch (t.ucByte) {
        case '*':
            nMin = 0;
            nMax = INT32_MAX;
            Advance();
            break;
        case '+':
            nMin = 1;
            nMax = INT32_MAX;
            Advance();
            break;
        case '?':
            nMin = 0;
            nMax = 1;
            Advance();
            break;
        case '{': {
            Advance();
            std::string strBounds;
            while (!AtEnd() && !CurIsMeta('}')) {
                strBounds += static_cast<char>(m_aTokens[1].ucByte);
                Advance();
            }
            if (CurIsMeta('}')) Advance();
            size_t i = 0;
            int32_t n = 0;
            if (!ReadDecimal(strBounds, i, n)) {
                nMin = nMax = 0;
            } else if (i < strBounds.size() && strBounds[i] == ',') {
                // {2,5} gives 2 and 5. In {2,} no second number is found, so the upper bound
                // becomes INT32_MAX.
                ++i;
                int32_t m = 0;
                nMin = n;
                nMax = ReadDecimal(strBounds, i, m) ? m : INT32_MAX;
            } else {
                nMin = nMax = n;
            }
            break;
        }
        default:
            return pAtom;
    }
    // {5,2} is treated as {5}, which keeps nMax - nMin from going negative below.
    if (nMax < nMin) nMax = nMin;
    if (nMin == nMax) {
        // A fixed count offers no choice between more and fewer turns, so a lazy or possessive
        // mark would change nothing and is dropped.
        if (CurIsMeta('?') || CurIsMeta('+')) Advance();
        // The atom is left out of the tree but stays owned by m_vElements, and a capture group in
        // it keeps its number and table slot. In (a){0}(?1) the call therefore still has a target.
        if (nMax == 0) return GetSharedElement(0);
        return New<CFixedRepeatElement>(pAtom, nMin);
    }
    if (CurIsMeta('?')) {
        Advance();
        // The repeat elements take the minimum and the number of optional turns beyond it: a{2,5}?
        // passes 2 and 3.
        return New<CLazyRepeatElement>(pAtom, nMin, nMax - nMin);
    }
    if (CurIsMeta('+')) {
        Advance();
        return New<CPossessiveRepeatElement>(pAtom, nMin, nMax - nMin);
    }
    return New<CGreedyRepeatElement>(pAtom, nMin, nMax - nMin);
}

const CRegexpElement* CRegexpObj::BuildAtom(uint32_t& uiFlags) {
    // Gathers neighbouring plain bytes into one literal. In abc* the star applies to c alone, so
    // the first call returns ab, the next returns c, and BuildQuantified then finds the star.
    std::string strRun;
    for (;;) {
        // Copied because Advance overwrites the window while the token is still needed.
        const stToken_t t = m_aTokens[1];
        if (!t.bMeta) {
            const stToken_t& next = m_aTokens[2];
            bool bQuantified = next.bMeta && (next.ucByte == '{' || next.ucByte == '?' ||
                                              next.ucByte == '*' || next.ucByte == '+');
            if (bQuantified) {
                // The quantifier takes the last byte alone.
                if (strRun.empty()) {
                    strRun += static_cast<char>(t.ucByte);
                    Advance();
                }
                break;
            }
            strRun += static_cast<char>(t.ucByte);
            Advance();
            continue;
        }
        // A special token ends a run that has begun and is not consumed; the next call meets it
        // with an empty run.
        if (!strRun.empty() || AtEnd()) break;
        switch (t.ucByte) {
            case '(':
                return BuildGroup(uiFlags);
            case '[':
            case '.':
            case 'w':
            case 'W':
            case 's':
            case 'S':
            case 'd':
            case 'D':
                return BuildClassAtom(uiFlags);
            case '^':
            case '$':
            case 'A':
            case 'Z':
            case 'b':
            case 'B':
            case 'G':
                return BuildAnchor(uiFlags);
            case '\\':
            case 'k':
            case 'g':
                return BuildBackReference(uiFlags);
            case ')':
            case '|':
                break;
            default:
                // An operator with nothing to repeat is taken as text: in *a the star starts the
                // run and the literal becomes "*a".
                strRun += static_cast<char>(t.ucByte);
                Advance();
                continue;
        }
        break;
    }
    if (strRun.empty()) return GetSharedElement(0);
    return New<CLiteralElement>(strRun, (uiFlags & RX_BACKWARD) != 0,
                                (uiFlags & RX_FOLD_CASE) != 0);
}

// Handles one class or one whole set. For a class within a set it calls itself with the current
// token still on that class, so the Advance at the top fits both uses.
const CRegexpElement* CRegexpObj::BuildClassAtom(uint32_t& uiFlags) {
    const stToken_t t = m_aTokens[1];
    Advance();
    const bool bRtl = (uiFlags & RX_BACKWARD) != 0;
    int nIndex = -1;
    switch (t.ucByte) {
        case '.':
            nIndex = (uiFlags & RX_DOT_NEWLINE) ? 1 : 2;
            break;
        case 'w':
            nIndex = 3;
            break;
        case 'W':
            nIndex = 4;
            break;
        case 's':
            nIndex = 5;
            break;
        case 'S':
            nIndex = 6;
            break;
        case 'd':
            nIndex = 7;
            break;
        case 'D':
            nIndex = 8;
            break;
        default:
            break;
    }
    if (nIndex >= 0) return GetSharedElement(bRtl ? nIndex + 8 : nIndex);

    // "[" : a named class or a set.
    if (CurIsMeta(':')) {
        // The ':' has not been skipped, so [:alpha:] passes on the name ":alpha:" with both
        // colons.
        std::string strClass;
        while (!AtEnd() && !CurIsMeta(']')) {
            strClass += static_cast<char>(m_aTokens[1].ucByte);
            Advance();
        }
        if (CurIsMeta(']')) Advance();
        return New<CNamedClassElement>(strClass, bRtl);
    }
    bool bPositive = true;
    if (CurIsMeta('^')) {
        Advance();
        bPositive = false;
    }
    CCharSetElement* pSet = New<CCharSetElement>(bRtl, bPositive);
    while (!AtEnd() && !CurIsMeta(']')) {
        const stToken_t m = m_aTokens[1];
        if (m.bMeta && (m.ucByte == 'w' || m.ucByte == 'W' || m.ucByte == 's' || m.ucByte == 'S' ||
                        m.ucByte == 'd' || m.ucByte == 'D')) {
            pSet->AddClass(BuildClassAtom(uiFlags));
            continue;
        }
        if (m.bMeta && m.ucByte == '[' && m_aTokens[2].bMeta && m_aTokens[2].ucByte == ':') {
            pSet->AddClass(BuildClassAtom(uiFlags));
            continue;
        }
        const stToken_t& next = m_aTokens[2];
        const stToken_t& after = m_aTokens[3];
        // A range needs a plain byte after the '-'. In [a-z] the three tokens are taken together;
        // in [a-] the token after '-' is the closing bracket, so a and '-' are added one by one.
        if (next.bMeta && next.ucByte == '-' && !after.bMeta) {
            pSet->AddRange(m.ucByte, after.ucByte);
            Advance();
            Advance();
            Advance();
            continue;
        }
        pSet->AddByte(m.ucByte);
        Advance();
    }
    if (CurIsMeta(']')) Advance();
    pSet->Finish();
    return pSet;
}

const CRegexpElement* CRegexpObj::BuildAnchor(uint32_t& uiFlags) {
    const uint8_t c = m_aTokens[1].ucByte;
    Advance();
    const bool bLines = (uiFlags & RX_LINE_ANCHORS) != 0;
    switch (c) {
        case '^':
            return New<CAnchorElement>(
                bLines ? CAnchorElement::LINE_START : CAnchorElement::TEXT_START, true);
        case '$':
            return New<CAnchorElement>(bLines ? CAnchorElement::LINE_END : CAnchorElement::TEXT_END,
                                       true);
        case 'A':
            return New<CAnchorElement>(CAnchorElement::TEXT_START, true);
        case 'Z':
            return New<CAnchorElement>(CAnchorElement::TEXT_END, true);
        case 'b':
            return New<CAnchorElement>(CAnchorElement::WORD_BOUNDARY, true);
        case 'B':
            return New<CAnchorElement>(CAnchorElement::WORD_BOUNDARY, false);
        default:
            // Without RX_CONTINUE_ANCHOR the \G is replaced by the empty element.
            if (uiFlags & RX_CONTINUE_ANCHOR) return New<CLastMatchEndElement>();
            return GetSharedElement(0);
    }
}

std::string CRegexpObj::ReadName(uint8_t ucTerminator) {
    std::string strName;
    // Only the byte is compared, so the terminator ends the name whether its token is special or
    // literal. A name that is never closed takes in the rest of the pattern.
    while (!AtEnd() && m_aTokens[1].ucByte != ucTerminator) {
        strName += static_cast<char>(m_aTokens[1].ucByte);
        Advance();
    }
    if (!AtEnd()) Advance();
    return strName;
}

const CRegexpElement* CRegexpObj::BuildBackReference(uint32_t& uiFlags) {
    Advance();
    const bool bRtl = (uiFlags & RX_BACKWARD) != 0;
    const bool bFold = (uiFlags & RX_FOLD_CASE) != 0;
    const uint8_t c = m_aTokens[1].ucByte;
    if (AtEnd() || (c != '<' && c != '\'')) {
        int32_t n = 0;
        // At most three digits belong to the reference: \1234 is group 123 followed by the literal
        // 4.
        for (int i = 0; i < 3 && !AtEnd() && RxIsDigit(m_aTokens[1].ucByte); ++i) {
            n = n * 10 + (m_aTokens[1].ucByte - '0');
            Advance();
        }
        return New<CBackReferenceElement>(n, std::string(), bRtl, bFold);
    }
    Advance();
    std::string strName = ReadName(c == '<' ? '>' : '\'');
    int32_t n = 0;
    if (ReadWholeDecimal(strName, n))
        return New<CBackReferenceElement>(n, std::string(), bRtl, bFold);
    // The named group may stand further on in the pattern, so the number stays -1 until Resolve
    // looks the name up.
    CBackReferenceElement* pRef = New<CBackReferenceElement>(-1, strName, bRtl, bFold);
    m_vNamedBackRefs.push_back(pRef);
    return pRef;
}

const CRegexpElement* CRegexpObj::BuildCaptureGroup(uint32_t uiFlags, int32_t nNumber, bool bNamed,
                                                    const std::string& strName) {
    const bool bRtl = (uiFlags & RX_BACKWARD) != 0;
    CSequenceElement* pSeq = New<CSequenceElement>(bRtl);
    // The sequence runs backwards under RX_BACKWARD: its last mark then opens.
    CGroupMarkElement* pFirst = New<CGroupMarkElement>(nNumber, !bRtl);
    const CRegexpElement* pContents = BuildAlternation(uiFlags);
    CGroupMarkElement* pLast = New<CGroupMarkElement>(nNumber, bRtl);
    pSeq->Add(pFirst);
    pSeq->Add(pContents);
    pSeq->Add(pLast);
    if (bNamed) {
        // The contents are parsed before this entry is made, so a named group nested in this one
        // is listed first. Resolve hands out numbers in the order of this list.
        m_vNamedGroups.push_back({strName, pSeq, bRtl ? pLast : pFirst, bRtl ? pFirst : pLast});
        ++m_nNamedGroupCount;
    }
    return pSeq;
}

const CRegexpElement* CRegexpObj::BuildGroup(uint32_t& uiFlags) {
    // The parser's nested constructs come back through BuildGroup, so this one counter limits how
    // deep the recursion can go on the native stack.
    if (m_nNesting >= kMaxNesting) {
        Abandon();
        return GetSharedElement(0);
    }
    // The destructor lowers the depth on each way out, so only groups inside one another count and
    // groups side by side do not add up.
    struct NestGuard {
        int& n;
        explicit NestGuard(int& r) : n(r) { ++n; }
        ~NestGuard() { --n; }
    } guard(m_nNesting);

    Advance();  // "("
    if (!CurIsMeta('?')) {
        // Taken before the contents are parsed, so groups count by their opening parenthesis: in
        // ((a)b) the outer group is 1 and the inner one 2.
        int32_t n = ++m_nHighestGroup;
        const CRegexpElement* pGroup = BuildCaptureGroup(uiFlags, n, false, std::string());
        // An inner group has a higher number and is finished first, so the table may already reach
        // past this slot and must not be shortened.
        if (m_vGroupTable.size() < static_cast<size_t>(n) + 1)
            m_vGroupTable.resize(static_cast<size_t>(n) + 1, nullptr);
        m_vGroupTable[n] = pGroup;
        Advance();  // ")"
        return pGroup;
    }
    Advance();  // "?"
    const CRegexpElement* pResult;
    const uint8_t c = m_aTokens[1].ucByte;
    const uint8_t c2 = m_aTokens[2].ucByte;
    // (?R), (?1) and (? 1) call a subpattern; blanks may precede the number.
    bool bCallForm = false;
    if (!AtEnd() && !m_aTokens[1].bMeta) {
        // The window shows three tokens from here, so at most two blanks can come before the
        // digit.
        size_t i = 1;
        while (i < 4 && !m_aTokens[i].bMeta && IsBlankToken(m_aTokens[i].ucByte)) ++i;
        bCallForm = c == 'R' || (i < 4 && !m_aTokens[i].bMeta && RxIsDigit(m_aTokens[i].ucByte));
    }
    if (!AtEnd() && (c == '=' || c == '!')) {
        // The contents of a look-ahead are built for forward reading even when the pattern around
        // it is read backwards.
        Advance();
        pResult = New<CLookaroundElement>(
            BuildAlternation(uiFlags & ~static_cast<uint32_t>(RX_BACKWARD)), c == '=');
    } else if (c == '<' && (c2 == '=' || c2 == '!')) {
        // This form is tested before named groups, which also begin with '<'. Its contents are
        // built for backward reading, starting from the current position.
        Advance();
        Advance();
        pResult = New<CLookaroundElement>(BuildAlternation(uiFlags | RX_BACKWARD), c2 == '=');
    } else if (c == '<' || c == '\'' || (c == 'P' && c2 == '<')) {
        if (c == 'P') Advance();
        Advance();
        std::string strName = ReadName(c == '\'' ? '\'' : '>');
        int32_t n = -1;
        // A number in place of a name, as in (?<5>x), becomes the group's number and the name is
        // dropped. Otherwise -1 leaves the numbering to Resolve.
        if (ReadWholeDecimal(strName, n))
            strName.clear();
        else
            n = -1;
        pResult = BuildCaptureGroup(uiFlags, n, true, strName);
    } else if (c == '>') {
        Advance();
        pResult = New<CAtomicGroupElement>(BuildAlternation(uiFlags));
    } else if (CurIsMeta('(')) {
        pResult = BuildConditional(uiFlags);
    } else if (bCallForm) {
        pResult = BuildCall(uiFlags);
    } else {
        // Options are collected in a copy. (?i:ab) hands the copy to its contents alone, while
        // (?i) writes it back at the end and so changes what follows in the enclosing alternation.
        uint32_t uiNew = uiFlags;
        bool bClear = false;
        while (!AtEnd() && m_aTokens[1].ucByte != ':' && !CurIsMeta(')') && !CurIsMeta('(')) {
            uint32_t uiBit = 0;
            switch (m_aTokens[1].ucByte) {
                case '-':
                    bClear = true;
                    break;
                case 'i':
                case 'I':
                    uiBit = RX_FOLD_CASE;
                    break;
                case 'm':
                case 'M':
                    uiBit = RX_LINE_ANCHORS;
                    break;
                case 's':
                case 'S':
                    uiBit = RX_DOT_NEWLINE;
                    break;
                case 'g':
                case 'G':
                    uiBit = RX_CONTINUE_ANCHOR;
                    break;
                default:
                    break;
            }
            // Letters after a '-' clear their option: (?i-s) sets RX_FOLD_CASE and clears
            // RX_DOT_NEWLINE. For an unknown letter uiBit is 0 and neither branch changes
            // anything.
            if (bClear)
                uiNew &= ~uiBit;
            else
                uiNew |= uiBit;
            Advance();
        }
        if (!AtEnd() && m_aTokens[1].ucByte == ':') {
            Advance();
            pResult = BuildAlternation(uiNew);
        } else if (CurIsMeta('(')) {
            pResult = BuildAlternation(uiNew);
        } else {
            uiFlags = uiNew;
            pResult = GetSharedElement(0);
        }
    }
    Advance();  // ")"
    return pResult;
}

const CRegexpElement* CRegexpObj::BuildCall(uint32_t&) {
    if (m_aTokens[1].ucByte == 'R') Advance();
    while (!AtEnd() && !m_aTokens[1].bMeta && IsBlankToken(m_aTokens[1].ucByte)) Advance();
    const uint8_t c = m_aTokens[1].ucByte;
    CSubpatternCallElement* pCall;
    if (!AtEnd() && (c == '<' || c == '\'')) {
        Advance();
        std::string strName = ReadName(c == '<' ? '>' : '\'');
        // The -3 marks a call by name, to be looked up in Resolve once all the groups are listed.
        pCall = New<CSubpatternCallElement>(-3, strName);
    } else {
        std::string strText;
        while (!AtEnd() && !CurIsMeta(')')) {
            strText += static_cast<char>(m_aTokens[1].ucByte);
            Advance();
        }
        size_t i = 0;
        int32_t n = 0;
        // In (?R) no text is left before the ')', so the read fails and `n` stays 0, the slot that
        // Resolve points at the whole pattern.
        ReadDecimal(strText, i, n);
        pCall = New<CSubpatternCallElement>(n, std::string());
    }
    m_vCalls.push_back(pCall);
    return pCall;
}

const CRegexpElement* CRegexpObj::BuildConditional(uint32_t& uiFlags) {
    CConditionalElement* pCond;
    if (m_aTokens[2].bMeta && m_aTokens[2].ucByte == '?') {
        // (?(?=...)yes|no): the condition is a whole group, normally a look-around.
        const CRegexpElement* pTest = BuildGroup(uiFlags);
        pCond = New<CConditionalElement>(-1, std::string(), pTest);
    } else {
        Advance();  // inner "("
        // The condition is parsed as a pattern and also kept as written, because it is not yet
        // known whether it names a group. Token positions are offsets into the pattern, so these
        // two enclose the raw text between the parentheses.
        int32_t nFrom = m_aTokens[1].nPos;
        const CRegexpElement* pInner = BuildAlternation(uiFlags);
        int32_t nTo = m_aTokens[1].nPos;
        std::string strName;
        if (m_pPattern != nullptr && nTo > nFrom)
            strName.assign(reinterpret_cast<const char*>(m_pPattern) + nFrom,
                           static_cast<size_t>(nTo - nFrom));
        Advance();  // the condition's ")"
        int32_t n = 0;
        if (ReadWholeDecimal(strName, n)) {
            pCond = New<CConditionalElement>(n, strName, nullptr);
        } else {
            // A name stays open until Resolve. If a group has that name, the condition gets its
            // number; otherwise this look-ahead remains the test.
            pCond = New<CConditionalElement>(-1, strName, New<CLookaroundElement>(pInner, true));
            m_vNamedConditions.push_back(pCond);
        }
    }
    // The copy keeps an inline option in the yes branch from reaching the no branch. BuildSequence
    // stops at the first '|' and BuildAlternation takes the later ones, so (?(1)a|b|c) has the
    // branches a and b|c.
    uint32_t uiYesFlags = uiFlags;
    const CRegexpElement* pYes = BuildSequence(uiYesFlags);
    const CRegexpElement* pNo = nullptr;
    if (CurIsMeta('|')) {
        Advance();
        pNo = BuildAlternation(uiFlags);
    }
    pCond->SetBranches(pYes, pNo);
    return pCond;
}

// ---------------------------------------------------------------- resolution

int32_t CRegexpObj::LookupName(const std::string& strName) const {
    // The first group listed under the name decides. While Resolve is still numbering, that group
    // may be at -1, so a negative result means either not numbered yet or, at -3, not found.
    for (const stNamedGroup_t& g : m_vNamedGroups) {
        if (SameName(g.strName, strName.data(), strName.size())) return g.pOpen->Group();
    }
    return -3;
}

int32_t CRegexpObj::FindNamedGroup(const char* szName) const {
    if (szName == nullptr) return -3;
    return LookupName(std::string(szName));
}

void CRegexpObj::Resolve() {
    m_vGroupTable[0] = m_pRoot;
    const size_t nNumberedEnd = m_vGroupTable.size();
    m_nGroupFill = static_cast<int32_t>(nNumberedEnd);
    // Named groups take the slots after the numbered ones, wherever they stand in the pattern: in
    // (?<x>a)(b) the group b is 1 and x becomes 2.
    m_vGroupTable.resize(nNumberedEnd + m_vNamedGroups.size(), nullptr);
    for (stNamedGroup_t& g : m_vNamedGroups) {
        m_vGroupTable[m_nGroupFill++] = g.pGroup;
        if (g.pOpen->Group() >= 0) continue;  // its name was a number
        // The first group of a name finds itself here, still at -1, and gets a new number. A later
        // group of the same name finds the first one and shares its number.
        int32_t n = LookupName(g.strName);
        if (n < 0) n = ++m_nHighestGroup;
        g.pOpen->SetGroup(n);
        g.pClose->SetGroup(n);
    }
    // The highest number on any group's opening mark.
    m_nHighestGroup = static_cast<int32_t>(nNumberedEnd) - 1;
    for (const stNamedGroup_t& g : m_vNamedGroups)
        if (g.pOpen->Group() > m_nHighestGroup) m_nHighestGroup = g.pOpen->Group();

    for (CSubpatternCallElement* pCall : m_vCalls) {
        if (pCall->Group() == -3 && !pCall->Name().empty())
            pCall->SetGroup(LookupName(pCall->Name()));
        // A name that was not found gives -3 and a number can lie past the table; in both cases no
        // target is set here.
        int32_t n = pCall->Group();
        if (n >= 0 && static_cast<size_t>(n) < m_vGroupTable.size())
            pCall->SetTarget(m_vGroupTable[n]);
    }
    for (CBackReferenceElement* pRef : m_vNamedBackRefs) pRef->SetGroup(LookupName(pRef->Name()));
    for (CConditionalElement* pCond : m_vNamedConditions) {
        int32_t n = LookupName(pCond->Name());
        if (n >= 0) pCond->SetGroup(n);
    }
}

void CRegexpObj::BuildStartFilter() {
    // Match uses the filter to jump forward to the next possible start, which does not suit a scan
    // that moves towards the beginning.
    if (m_uiFlags & RX_BACKWARD) return;
    if (m_startFilter.Build(m_pRoot->StartPaths())) return;
    // Failing that, the bytes every match begins with.
    uint8_t aSet[256] = {};
    if (m_pRoot->FirstBytes(aSet) != 0) return;
    // The set is expressed as one path with a single byte position, so the same Build serves both
    // attempts.
    stRxPath_t path;
    path.vHead.resize(1);
    for (int c = 0; c < 256; ++c)
        if (aSet[c]) path.vHead[0].set(c);
    path.bOpen = true;
    m_startFilter.Build(RxPaths(1, path));
}

// ---------------------------------------------------------------- scanning

CRegexpContext* CRegexpObj::BeginScan(const char* szText, int32_t nStart,
                                      CRegexpContext* pContext) const {
    if (m_pRoot == nullptr) return nullptr;
    // Without a context from the caller a new one is allocated and returned. The object keeps no
    // pointer to it, so releasing it is up to the caller.
    if (pContext == nullptr) pContext = new CRegexpContext();
    size_t nLen = szText != nullptr ? std::strlen(szText) : 0;
    // The text is not copied here; it must stay in place and unchanged for as long as Match is
    // called with this context.
    pContext->m_pText = reinterpret_cast<const uint8_t*>(szText != nullptr ? szText : "");
    pContext->m_nTextLen = nLen > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nLen);
    pContext->m_nPrevMatchEnd = -1;
    // With -1 here and the start position as the last end, the two differ, so an empty match at
    // the very start is not taken for a repeat.
    pContext->m_nLastMatchStart = -1;
    pContext->m_nAbortReason = 0;
    // A negative start means the natural end to begin from: the end of the text for a backward
    // scan, otherwise 0. A start beyond the text is kept, and Match then returns an empty result.
    if (nStart < 0) nStart = (m_uiFlags & RX_BACKWARD) ? pContext->m_nTextLen : 0;
    pContext->m_nLastMatchEnd = nStart;
    pContext->m_nPos = nStart;
    return pContext;
}

// Tries the pattern at one start after another and returns the first match it accepts. The
// position is left in the context, so repeated calls walk through the text.
CRegexpMatchResult CRegexpObj::Match(CRegexpContext* pContext) const {
    CRegexpMatchResult result;
    if (m_pRoot == nullptr || pContext == nullptr) return result;
    CRegexpContext& ctx = *pContext;
    const bool bBackward = (m_uiFlags & RX_BACKWARD) != 0;
    const int32_t nStep = bBackward ? -1 : 1;
    const int32_t nLen = ctx.m_nTextLen;
    const int32_t nStop = bBackward ? -1 : nLen + 1;
    // The step count starts anew, so steps spent by earlier calls on this context are not carried
    // over.
    ctx.m_llSteps = 0;
    ctx.m_nAbortReason = 0;
    ctx.m_pStackBase = static_cast<const char*>(__builtin_frame_address(0));
    const size_t nGroups = static_cast<size_t>(m_nHighestGroup) + 1;
    // Entries left by an earlier attempt never name a record of their own
    // group in a later one (every push of a record sets its group's entry,
    // and each attempt starts with an empty capture stack), so the map is
    // only ever lengthened, never refilled.
    if (ctx.m_vGroupMap.size() < nGroups) ctx.m_vGroupMap.resize(nGroups, -1);
    try {
        while (ctx.m_nPos >= 0 && ctx.m_nPos <= nLen) {
            if (m_startFilter.Active()) {
                // Starts that the filter rules out are passed over without running the tree. A
                // position beyond the text means that no candidate is left.
                ctx.m_nPos = m_startFilter.Next(ctx.m_pText, nLen, ctx.m_nPos);
                if (ctx.m_nPos > nLen) break;
            }
            const int32_t nStart = ctx.m_nPos;
            ctx.m_vBacktrack.clear();
            ctx.m_vCaptures.clear();
            // Only the sign of a closed group's depth counts, within one
            // attempt (bounded by the work limit); counted over the whole
            // scan, a long page took it past INT32_MAX, and a negative depth
            // left an abandoned group looking closed.
            ctx.m_nClosingCount = 0;
            // Record 0 is the whole match. Its start is known now, and its end is filled in only
            // after the tree has matched.
            ctx.m_vGroupMap[0] = 0;
            ctx.m_vCaptures.push_back({0, nStart, -1, -1});
            if (!m_pRoot->Match(ctx)) {
                // The next try is counted from nStart, because the attempt may have moved m_nPos.
                ctx.m_nPos = nStart + nStep;
                continue;
            }
            const int32_t nEnd = ctx.m_nPos;
            // The same empty match is not returned twice in a row.
            if (nEnd == nStart && nEnd == ctx.m_nLastMatchEnd &&
                ctx.m_nLastMatchStart == ctx.m_nLastMatchEnd) {
                // With a* on "b", the first call returns the empty match at 0. The second finds it
                // again, steps to 1 and returns the empty match there; the third steps to 2, past
                // the text, and ends the scan.
                ctx.m_nPos = nStart + nStep;
                continue;
            }
            ctx.m_nPrevMatchEnd = ctx.m_nLastMatchEnd;
            ctx.m_nLastMatchEnd = nEnd;
            ctx.m_nLastMatchStart = nStart;
            // A call into a look-behind's group can end a match behind its
            // start; scanning on from there would find the same match forever.
            if (bBackward ? nEnd > nStart : nEnd < nStart) ctx.m_nPos = nStart + nStep;
            ctx.m_vCaptures[0].nEnd = nEnd;
            // Reset sets the spans to -1, so the groups skipped by the loop below read as having
            // taken no part.
            result.Reset(m_nHighestGroup);
            for (int32_t n = 0; n <= m_nHighestGroup; ++n) {
                int32_t r = ctx.CurrentRecord(n);
                if (r < 0) continue;
                int32_t a = ctx.m_vCaptures[r].nStart;
                int32_t b = ctx.m_vCaptures[r].nEnd;
                // A group left open (one end still -1) took no part: callers
                // cut the text at both ends.
                if (a < 0 || b < 0) continue;
                // Backward matching can record a span from its right end to its left, such as 7 to
                // 3; it is stored as 3 to 7.
                result.SetGroup(n, a < b ? a : b, a < b ? b : a);
            }
            // Needed here as well, because a successful match returns before the call after the
            // loop.
            ctx.FlushEqual();
            return result;
        }
    } catch (const stRegexpAbort_t& abort) {
        // An abandoned scan and one that found nothing both return an empty result; the reason
        // kept in the context tells them apart.
        ctx.m_nAbortReason = abort.nReason;
        KH_LOG(LOG_LEVEL_ERR,
               "(RX) Match abandoned at position %d of %d: %s limit reached<CRegexpObj::Match>",
               ctx.m_nPos, nLen, abort.nReason == RX_ABORT_WORK ? "work" : "recursion");
    }
    ctx.FlushEqual();
    // Puts the position just outside the text on the side the scan was heading for, so further
    // calls return an empty result at once until BeginScan sets a new position.
    ctx.m_nPos = nStop;
    return result;
}
