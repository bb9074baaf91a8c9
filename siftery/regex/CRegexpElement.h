#pragma once
// The match elements of a compiled pattern. The compiler (CRegexpObj) creates
// them, links them by plain pointers and frees them all together; they never
// change while matching, so one tree serves several contexts at once.
//
// Match tries to match at the context's position: on success the position is
// at the far end of the match (towards the text's start for right-to-left
// elements) and what Retry needs is on the backtrack stack; on failure the
// position and both stacks are as before the call. Retry is called only while
// this element's latest match is the newest one not undone: it finds a
// different match (true) or undoes the match completely (false).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CRegexpContext.h"
#include "CRegexpStartFilter.h"

// Thrown inside one CRegexpObj::Match when a limit is reached; caught there.
struct stRegexpAbort_t {
    int32_t nReason;
};
enum { RX_ABORT_WORK = 1, RX_ABORT_RECURSION = 2 };

class CGroupMarkElement;

class CRegexpElement {
public:
    virtual ~CRegexpElement() = default;
    virtual bool Match(CRegexpContext& ctx) const = 0;
    virtual bool Retry(CRegexpContext& ctx) const = 0;

    // For elements that test exactly one byte: a 256-entry table, non-zero for
    // the bytes that match. Null for every other element.
    virtual const uint8_t* ByteTable() const { return nullptr; }
    virtual bool RightToLeft() const { return false; }
    // Adds to `pSet` every byte that can be the first byte of a forward match.
    // Returns 0 when every match consumes a first byte, 1 when a match may be
    // empty, -1 when the element cannot tell (back-references, calls, ...).
    virtual int FirstBytes(uint8_t* pSet) const;
    // Compile time, forward patterns without subpattern calls: tells the
    // element which bytes can start whatever must match right after it
    // (`pFollow`, 256 entries), or null when that is unknown or may be empty.
    virtual void Annotate(const uint8_t* pFollow) { (void)pFollow; }
    // Compile time, forward patterns: the ways a match of this element can
    // begin, for the start filter.
    virtual RxPaths StartPaths() const { return rxpaths::Unknown(); }
};

// The follow set of a sequence's items from `k` on, given the set after the
// sequence: the union of their first bytes up to the first one that must
// consume a byte; false when it is unknown or the rest may match empty.
bool RegexpFollowSet(const std::vector<const CRegexpElement*>& vItems, size_t k,
                     const uint8_t* pAfter, uint8_t* pOut);

// Counts one unit of backtracking work; throws when the call's budget is spent.
inline void RegexpCharge(CRegexpContext& ctx) {
    if (++ctx.m_llSteps > ctx.m_llWorkLimit) throw stRegexpAbort_t{RX_ABORT_WORK};
}

// Bytes that cost about the time of a step when a loop tests them without a step each.
constexpr int32_t kRegexpRunUnit = 16;

// Counts a run of bytes that one element tested in one loop, without a step
// each: a single-byte repeat's run taken or given back, a fixed repeat's
// bytes, a back-reference's comparison. One unit per 16 bytes, about the time
// of a step. A repeat that crosses the rest of the text at every attempt
// (".*X" where no X follows) otherwise costs time in the square of the text
// while its work stays that of the attempts.
inline void RegexpChargeRun(CRegexpContext& ctx, int32_t nBytes) {
    if (nBytes < kRegexpRunUnit) return;
    ctx.m_llSteps += nBytes / kRegexpRunUnit;
    if (ctx.m_llSteps > ctx.m_llWorkLimit) throw stRegexpAbort_t{RX_ABORT_WORK};
}

// The work a pause of the case-insensitive throttle is worth: it sleeps 5 ms,
// and a unit is about 20 ns (the page's 50 million are a second or so).
constexpr int64_t kRegexpPauseWork = 250000;

// Counts the throttle's pauses that a comparison whose length comes from the
// text (a back-reference's) brought: at one every 500 equal bytes, they, not
// the comparing, are its time.
inline void RegexpChargePauses(CRegexpContext& ctx, uint32_t uiPauses) {
    if (uiPauses == 0) return;
    ctx.m_llSteps += uiPauses * kRegexpPauseWork;
    if (ctx.m_llSteps > ctx.m_llWorkLimit) throw stRegexpAbort_t{RX_ABORT_WORK};
}

class CEmptyElement : public CRegexpElement {
public:
    bool Match(CRegexpContext&) const override { return true; }
    bool Retry(CRegexpContext&) const override { return false; }
    int FirstBytes(uint8_t*) const override { return 1; }
    RxPaths StartPaths() const override { return rxpaths::Empty(); }
};

class CAlternationElement : public CRegexpElement {
public:
    void Add(const CRegexpElement* p) { m_vAlternatives.push_back(p); }
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    int FirstBytes(uint8_t* pSet) const override;
    void Annotate(const uint8_t* pFollow) override;
    RxPaths StartPaths() const override;

private:
    bool MatchFrom(CRegexpContext& ctx, size_t i) const;
    std::vector<const CRegexpElement*> m_vAlternatives;
};

class CSequenceElement : public CRegexpElement {
public:
    explicit CSequenceElement(bool bRightToLeft) : m_bRightToLeft(bRightToLeft) {}
    void Add(const CRegexpElement* p);
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    bool RightToLeft() const override { return m_bRightToLeft; }
    int FirstBytes(uint8_t* pSet) const override;
    void Annotate(const uint8_t* pFollow) override;
    RxPaths StartPaths() const override;

private:
    // Matches items k.. onwards, backing up into earlier items when one fails.
    bool Forward(CRegexpContext& ctx, size_t k) const;

    // The items in matching order; single-byte tests and group marks run
    // without a virtual call.
    struct stItem_t {
        const CRegexpElement* p;
        const CGroupMarkElement* pMark;
        const uint8_t* pTable;
        bool bRightToLeft;
        bool bCounted;  // a one-byte comparison that ignores case: feeds the throttle
    };
    std::vector<stItem_t> m_vOrdered;
    std::vector<const CRegexpElement*> m_vItems;  // in pattern order
    bool m_bRightToLeft;
};

// Byte sets: character sets, the shared classes and POSIX named classes.
class CCharSetElement : public CRegexpElement {
public:
    CCharSetElement(bool bRightToLeft, bool bPositive);
    void AddRange(uint8_t ucLow, uint8_t ucHigh) { m_vRanges.push_back({ucLow, ucHigh}); }
    void AddByte(uint8_t uc) { m_vBytes.push_back(uc); }
    // `p` must be a byte-testing element (ByteTable() not null).
    void AddClass(const CRegexpElement* p) { m_vClasses.push_back(p); }
    // Builds the byte table; called once the members are complete.
    void Finish();

    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    const uint8_t* ByteTable() const override { return m_aTable; }
    bool RightToLeft() const override { return m_bRightToLeft; }
    int FirstBytes(uint8_t* pSet) const override;
    RxPaths StartPaths() const override;

private:
    std::vector<std::pair<uint8_t, uint8_t>> m_vRanges;
    std::vector<uint8_t> m_vBytes;
    std::vector<const CRegexpElement*> m_vClasses;
    bool m_bRightToLeft;
    bool m_bPositive;
    uint8_t m_aTable[256];
};

class CNamedClassElement : public CRegexpElement {
public:
    // `szClass` is the class text after the "[": ":alpha:" or ":^digit:".
    CNamedClassElement(const std::string& strClass, bool bRightToLeft);
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    const uint8_t* ByteTable() const override { return m_aTable; }
    bool RightToLeft() const override { return m_bRightToLeft; }
    int FirstBytes(uint8_t* pSet) const override;
    RxPaths StartPaths() const override;
    bool HasClassifier() const { return m_bKnown; }

private:
    bool m_bRightToLeft;
    bool m_bPositive = true;
    bool m_bKnown = false;
    uint8_t m_aTable[256];
};

class CLiteralElement : public CRegexpElement {
public:
    CLiteralElement(const std::string& strBytes, bool bRightToLeft, bool bFoldCase);
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    const uint8_t* ByteTable() const override { return m_bSingle ? m_aTable : nullptr; }
    // For one byte compared without case: the bytes equal to it, else null.
    const uint8_t* FoldedByteTable() const {
        return m_bFoldCase && m_strBytes.size() == 1 ? m_aTable : nullptr;
    }
    bool RightToLeft() const override { return m_bRightToLeft; }
    int FirstBytes(uint8_t* pSet) const override;
    RxPaths StartPaths() const override;

private:
    std::string m_strBytes;
    std::string m_strCompared;  // upper-cased once when case is ignored
    bool m_bRightToLeft;
    bool m_bFoldCase;
    bool m_bSingle;  // one exact byte: usable as a byte test
    uint8_t m_aTable[256];
};

class CAnchorElement : public CRegexpElement {
public:
    enum Kind { TEXT_START, TEXT_END, LINE_START, LINE_END, WORD_BOUNDARY };
    CAnchorElement(Kind eKind, bool bPositive) : m_eKind(eKind), m_bPositive(bPositive) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext&) const override { return false; }
    int FirstBytes(uint8_t*) const override { return 1; }
    RxPaths StartPaths() const override { return rxpaths::Empty(); }

private:
    Kind m_eKind;
    bool m_bPositive;
};

class CLastMatchEndElement : public CRegexpElement {
public:
    bool Match(CRegexpContext& ctx) const override { return ctx.m_nPos == ctx.m_nLastMatchEnd; }
    bool Retry(CRegexpContext&) const override { return false; }
    int FirstBytes(uint8_t*) const override { return 1; }
    RxPaths StartPaths() const override { return rxpaths::Empty(); }
};

class CBackReferenceElement : public CRegexpElement {
public:
    CBackReferenceElement(int32_t nGroup, const std::string& strName, bool bRightToLeft,
                          bool bFoldCase)
        : m_nGroup(nGroup),
          m_strName(strName),
          m_bRightToLeft(bRightToLeft),
          m_bFoldCase(bFoldCase) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    const std::string& Name() const { return m_strName; }
    void SetGroup(int32_t n) { m_nGroup = n; }

private:
    int32_t m_nGroup;
    std::string m_strName;
    bool m_bRightToLeft;
    bool m_bFoldCase;
};

class CGroupMarkElement : public CRegexpElement {
public:
    CGroupMarkElement(int32_t nGroup, bool bOpening) : m_nGroup(nGroup), m_bOpening(bOpening) {}
    bool Match(CRegexpContext& ctx) const final;
    bool Retry(CRegexpContext& ctx) const final;
    int FirstBytes(uint8_t*) const override { return 1; }
    RxPaths StartPaths() const override { return rxpaths::Empty(); }
    int32_t Group() const { return m_nGroup; }
    bool Opening() const { return m_bOpening; }
    void SetGroup(int32_t n) { m_nGroup = n; }

private:
    int32_t m_nGroup;
    bool m_bOpening;
};

class CLookaroundElement : public CRegexpElement {
public:
    CLookaroundElement(const CRegexpElement* pInner, bool bPositive)
        : m_pInner(pInner), m_bPositive(bPositive) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    int FirstBytes(uint8_t*) const override { return 1; }
    RxPaths StartPaths() const override { return rxpaths::Empty(); }
    void Annotate(const uint8_t*) override {
        const_cast<CRegexpElement*>(m_pInner)->Annotate(nullptr);
    }

private:
    const CRegexpElement* m_pInner;
    bool m_bPositive;
};

class CAtomicGroupElement : public CRegexpElement {
public:
    explicit CAtomicGroupElement(const CRegexpElement* pInner) : m_pInner(pInner) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    int FirstBytes(uint8_t* pSet) const override { return m_pInner->FirstBytes(pSet); }
    RxPaths StartPaths() const override { return m_pInner->StartPaths(); }
    void Annotate(const uint8_t*) override {
        const_cast<CRegexpElement*>(m_pInner)->Annotate(nullptr);
    }

private:
    const CRegexpElement* m_pInner;
};

class CFixedRepeatElement : public CRegexpElement {
public:
    CFixedRepeatElement(const CRegexpElement* pInner, int32_t nCount)
        : m_pInner(pInner), m_pTable(pInner->ByteTable()), m_nCount(nCount) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    int FirstBytes(uint8_t* pSet) const override;
    RxPaths StartPaths() const override;
    void Annotate(const uint8_t* pFollow) override;

private:
    const CRegexpElement* m_pInner;
    const uint8_t* m_pTable;  // the inner element's byte table, or null
    int32_t m_nCount;
};

// Base of the greedy, lazy and possessive repeats: the minimum is matched as a
// fixed repeat, then up to `nExtra` further iterations.
class CVariableRepeatElement : public CRegexpElement {
public:
    CVariableRepeatElement(const CRegexpElement* pInner, int32_t nMin, int32_t nExtra)
        : m_pInner(pInner), m_pTable(pInner->ByteTable()), m_nMin(nMin), m_nExtra(nExtra) {}
    int FirstBytes(uint8_t* pSet) const override;
    RxPaths StartPaths() const override;
    void Annotate(const uint8_t* pFollow) override;

protected:
    // Takes extra iterations greedily; every one kept moved the position.
    int32_t TakeExtras(CRegexpContext& ctx) const;
    // True when the byte after a forward single-byte repeat cannot start what
    // follows it, so stopping there would fail at once.
    bool FollowFails(const CRegexpContext& ctx) const {
        return !m_vFollow.empty() && ctx.m_nPos < ctx.m_nTextLen &&
               !m_vFollow[ctx.m_pText[ctx.m_nPos]];
    }
    std::vector<uint8_t> m_vFollow;  // empty: unknown

    const CRegexpElement* m_pInner;
    const uint8_t* m_pTable;  // the inner element's byte table, or null
    int32_t m_nMin;
    int32_t m_nExtra;
};

class CGreedyRepeatElement : public CVariableRepeatElement {
public:
    using CVariableRepeatElement::CVariableRepeatElement;
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
};

class CLazyRepeatElement : public CVariableRepeatElement {
public:
    using CVariableRepeatElement::CVariableRepeatElement;
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
};

class CPossessiveRepeatElement : public CVariableRepeatElement {
public:
    using CVariableRepeatElement::CVariableRepeatElement;
    // Nothing after the repeat can make its body try again.
    void Annotate(const uint8_t*) override { CVariableRepeatElement::Annotate(nullptr); }
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
};

class CSubpatternCallElement : public CRegexpElement {
public:
    CSubpatternCallElement(int32_t nGroup, const std::string& strName)
        : m_nGroup(nGroup), m_strName(strName) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    int32_t Group() const { return m_nGroup; }
    const std::string& Name() const { return m_strName; }
    void SetGroup(int32_t n) { m_nGroup = n; }
    void SetTarget(const CRegexpElement* p) { m_pTarget = p; }

private:
    const CRegexpElement* m_pTarget = nullptr;
    int32_t m_nGroup;
    std::string m_strName;
};

class CConditionalElement : public CRegexpElement {
public:
    CConditionalElement(int32_t nGroup, const std::string& strName, const CRegexpElement* pTest)
        : m_nGroup(nGroup), m_strName(strName), m_pTest(pTest) {}
    bool Match(CRegexpContext& ctx) const override;
    bool Retry(CRegexpContext& ctx) const override;
    void SetBranches(const CRegexpElement* pYes, const CRegexpElement* pNo) {
        m_pYes = pYes;
        m_pNo = pNo;
    }
    const std::string& Name() const { return m_strName; }
    void Annotate(const uint8_t* pFollow) override;
    // A condition resolved to a group number no longer runs its test.
    void SetGroup(int32_t n) {
        m_nGroup = n;
        m_pTest = nullptr;
    }

private:
    int32_t m_nGroup;
    std::string m_strName;
    const CRegexpElement* m_pTest;
    const CRegexpElement* m_pYes = nullptr;
    const CRegexpElement* m_pNo = nullptr;
};
