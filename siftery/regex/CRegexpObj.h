#pragma once
// One compiled regular expression of the byte-wise backtracking engine that
// site parsing uses. Text is 8-bit: a GBK double-byte character is two
// independent bytes to every construct.
//
// Compiling never reports a malformed pattern: every non-null pattern yields
// an element tree, except one nested deeper than kMaxNesting, which leaves the
// object uncompiled (BeginScan then returns null, as for a null pattern).
//
// Threads: Compile must not overlap any use of the object; once compiled, the
// object may be matched from several threads, each through its own context.

#include <cstdint>
#include <string>
#include <vector>

#include "CRegexpContext.h"
#include "CRegexpMatchResult.h"
#include "CRegexpStartFilter.h"

class CRegexpElement;
class CGroupMarkElement;
class CSequenceElement;
class CSubpatternCallElement;
class CBackReferenceElement;
class CConditionalElement;

enum : uint32_t {
    RX_DOT_NEWLINE = 1,
    RX_LINE_ANCHORS = 2,
    RX_CONTINUE_ANCHOR = 4,
    RX_FOLD_CASE = 8,
    RX_BACKWARD = 0x10,
    RX_FREE_SPACING = 0x20,
};

class CRegexpObj {
public:
    // Groups, look-arounds and other parenthesised forms nested deeper than
    // this make the pattern fail to compile.
    static constexpr int kMaxNesting = 200;

    // Compiles `szPattern` (NUL-terminated) when it is not null.
    explicit CRegexpObj(const char* szPattern = nullptr, uint32_t uiFlags = 0);
    ~CRegexpObj();
    CRegexpObj(const CRegexpObj&) = delete;
    CRegexpObj& operator=(const CRegexpObj&) = delete;

    // Discards an earlier compilation, then compiles `szPattern` unless it is null.
    void Compile(const char* szPattern, uint32_t uiFlags);
    bool IsCompiled() const { return m_pRoot != nullptr; }

    // Prepares `pContext` (or a new context, then owned by the caller) for a
    // scan of the NUL-terminated `szText` from `nStart`; a negative start is
    // the text's end under RX_BACKWARD and 0 otherwise. Null when the object
    // is not compiled. The text must stay valid while the context is used.
    CRegexpContext* BeginScan(const char* szText, int32_t nStart, CRegexpContext* pContext) const;

    // Finds the next match from the context's position; empty when there is
    // none, and empty for every later call until the context is prepared
    // again. A call that exceeds the context's work limit, or recursion that
    // nests too deep, ends the scan with an empty result and a log line.
    CRegexpMatchResult Match(CRegexpContext* pContext) const;

    // Number of the first named group called `szName` (ASCII case ignored), or -3.
    int32_t FindNamedGroup(const char* szName) const;

    uint32_t GetFlags() const { return m_uiFlags; }
    int32_t GetHighestGroup() const { return m_nHighestGroup; }

private:
    struct stToken_t {
        uint8_t ucByte;
        bool bMeta;
        int32_t nPos;
        int32_t nLen;
    };

    void Clear();
    template <class T, class... Args>
    T* New(Args&&... args);

    // Lexer.
    bool NextToken();
    void Advance();
    bool AtEnd() const {
        return m_aTokens[1].bMeta && m_aTokens[1].ucByte == 0 && m_aTokens[1].nLen == 0;
    }
    bool CurIsMeta(uint8_t c) const {
        return m_aTokens[1].bMeta && m_aTokens[1].ucByte == c && !AtEnd();
    }
    void Abandon();

    // Parser.
    const CRegexpElement* BuildAlternation(uint32_t uiFlags);
    const CRegexpElement* BuildSequence(uint32_t& uiFlags);
    const CRegexpElement* BuildQuantified(uint32_t& uiFlags);
    const CRegexpElement* BuildAtom(uint32_t& uiFlags);
    const CRegexpElement* BuildClassAtom(uint32_t& uiFlags);
    const CRegexpElement* BuildAnchor(uint32_t& uiFlags);
    const CRegexpElement* BuildBackReference(uint32_t& uiFlags);
    const CRegexpElement* BuildGroup(uint32_t& uiFlags);
    const CRegexpElement* BuildCaptureGroup(uint32_t uiFlags, int32_t nNumber, bool bNamed,
                                            const std::string& strName);
    const CRegexpElement* BuildConditional(uint32_t& uiFlags);
    const CRegexpElement* BuildCall(uint32_t& uiFlags);
    const CRegexpElement* GetSharedElement(int nIndex);
    std::string ReadName(uint8_t ucTerminator);
    void Resolve();
    int32_t LookupName(const std::string& strName) const;

    void BuildStartFilter();

    // Compiled object.
    const CRegexpElement* m_pRoot = nullptr;
    uint32_t m_uiFlags = 0;
    int32_t m_nHighestGroup = 0;
    int32_t m_nNamedGroupCount = 0;
    int32_t m_nGroupFill = 0;
    std::vector<CRegexpElement*> m_vElements;
    std::vector<const CRegexpElement*> m_vGroupTable;
    std::vector<CSubpatternCallElement*> m_vCalls;
    struct stNamedGroup_t {
        std::string strName;
        const CSequenceElement* pGroup;
        CGroupMarkElement* pOpen;
        CGroupMarkElement* pClose;
    };
    std::vector<stNamedGroup_t> m_vNamedGroups;
    std::vector<CBackReferenceElement*> m_vNamedBackRefs;
    std::vector<CConditionalElement*> m_vNamedConditions;

    // Lexer state.
    const uint8_t* m_pPattern = nullptr;
    int32_t m_nPatternLen = 0;
    int32_t m_nPatternPos = 0;
    int32_t m_nSetDepth = 0;
    bool m_bQuote = false;
    int m_nQuoteCase = 0;  // 0 none, 1 to lower, 2 to upper
    stToken_t m_aTokens[4] = {};
    int m_nNesting = 0;
    bool m_bTooDeep = false;

    const CRegexpElement* m_apShared[17] = {};

    // Rules out start positions of forward matches; inactive when unknown.
    CRegexpStartFilter m_startFilter;
};
