#pragma once
// The variable language of site rules: variables (V, X and P groups, the "%"
// names, Info look-ups, quoted and bare literals), the "$F" functions and the
// conditions, evaluated into ten value slots. It reaches the runtime tree only
// through IVarNodeAccess and the page only through stVarScope_t, so it runs
// the same over real nodes and over a test's stand-ins.
//
// Everything it reads comes from rule files and web pages: every copy is
// bounded, and text beyond a limit is refused (the variable or the condition
// fails) rather than cut, so a value is never silently different.
//
// Threads: one evaluator per parsing worker; an evaluation finishes before the
// next starts. Results do not depend on the process locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "url/url_addr.h"

class CRegexpMatchResult;

namespace siftery {

// What the language needs of the runtime tree for one evaluation: the parent
// node ("pNode"), the configuration being evaluated and the record being built.
class IVarNodeAccess {
public:
    virtual ~IVarNodeAccess() = default;
    // The parent's expansion counters for the configuration; false when there are none.
    virtual bool GetExpandCounters(uint32_t& uiMatchCount, uint32_t& uiPageCount) = 0;
    // Number of the parent's children; false when there is no parent.
    virtual bool GetParentChildCount(uint32_t& uiCount) = 0;
    // The GuideURL already computed for the node being made.
    virtual const char* GetOwnGuideURL() = 0;
    // "parent.info[name]": the parent's Info value, or null (logged).
    virtual const char* GetParentNodeInfo(uint32_t uiIndex, const char* szVarName,
                                          const char* szInfoName) = 0;
    // "[section].Info[name]": an Info value of the node being made (its own
    // section) or of the nearest node of that section upward, or null (logged).
    virtual const char* GetAnyNodeInfo(uint32_t uiIndex, const char* szVarName,
                                       const char* szSection, const char* szInfoName) = 0;
    // True when the parent's pages are matched as UTF-8 (not converted).
    virtual bool ParentPageIsUTF8() = 0;
    // The song URL the site's decoder builds from the page text. 0 or -1.
    virtual int DecodeSongURL(const char* szPageText, std::string& strOut) = 0;
};

// The rest of one evaluation's context.
struct stVarScope_t {
    IVarNodeAccess* pAccess = nullptr;                      // null: no tree, every look-up fails
    const char* pszInputVar = nullptr;                      // may be null
    const CRegexpMatchResult* pRegexMatchResult = nullptr;  // V groups
    const CRegexpMatchResult* pNextPageRegexMatchResult = nullptr;  // X groups
    const char* pszPageText = nullptr;  // the page the matches were taken from
    size_t uiPageTextLen = 0;
    const char* pszPageURL = nullptr;  // null without a current page request (FmtURL)
};

class CVarEvaluator {
public:
    enum : uint32_t {
        VAR_SLOT_NUM = 10,
        VAR_MAX_LEN = 64,          // one variable of a list; a function's name and argument
        VAR_GROUP_MAX_LEN = 1024,  // a match group copied into a value
        VAR_TEXT_MAX_LEN = 1024,   // text functions and FmtURL
        VAR_CASE_MAX_LEN = 512,    // value given to UpperCase or LowerCase
        VAR_INPUT_PART_MAX_LEN = 512,
        VAR_HTTP_MAX_LEN = 4095,  // HttpEncode and HttpDecode
        VAR_SECTION_MAX_LEN = 256,
        VAR_INFO_NAME_MAX_LEN = 16,
        VAR_ANY_INFO_SCAN_LEN = 64,
        COND_MAX_LEN = 127,
        COND_WORD_MAX_LEN = 127,
        COND_WORD_NUM = 5,
        URL_PATH_MAX_LEN = 512,
        UNIQUE_KEY_BUF_SIZE = 4096,
    };

    CVarEvaluator();

    // Evaluates the comma-separated list into slots 0.. and writes the format
    // with each "%s" replaced by the next value ("%%" gives "%"); with an
    // empty list the format itself. Cut to uiOutSize - 1, always terminated. 0 or -1.
    int CalcVarValue(const char* pszFormat, const char* pszVarList, const stVarScope_t& scope,
                     char* pOut, uint32_t uiOutSize);
    // One variable into slot uiIndex. 0 or -1 (logged).
    int FormatVarValueList(uint32_t uiIndex, std::string_view var, const stVarScope_t& scope);
    // A condition "left op right"; false when it cannot be evaluated.
    bool JudgeCondition(std::string_view condition, const stVarScope_t& scope);
    // Finds the operator (first of the fixed order that occurs, at its first
    // occurrence). 0, or -1 with a log line when a side is empty; -2 when no
    // operator occurs (the caller logs).
    static int SplitByOperator(std::string_view condition, std::string_view& op,
                               std::string_view& left, std::string_view& right);
    // Part n (from 1) of an input variable split at '|'. 0 or -1.
    int GetVarFromInputVar(uint32_t uiIndex, std::string_view input, uint32_t n);

    const std::string& GetVarValue(uint32_t uiIndex) const { return m_pstrVarValue[uiIndex]; }
    // The 4096-byte buffer the unique key is built in.
    char* GetKeyBuffer() { return m_szBuffer; }

    // Reads a decimal number (optional sign, fraction, exponent) from the
    // start of the text after leading blanks; 0 when it does not start with one.
    static double ReadNumber(std::string_view text);
    // Helpers of the functions, open for tests.
    static std::string TrimHTMLTags(std::string_view value);
    static std::string TrimBracket(std::string_view value);
    // A size text in kilobytes, six decimals.
    static std::string FKSize(std::string_view value);

private:
    int CallVarFunction(uint32_t uiIndex, std::string_view var, const stVarScope_t& scope);
    int ApplyFunction(std::string_view name, std::string& value, const stVarScope_t& scope);
    int GetGroupValue(uint32_t uiIndex, std::string_view var, const CRegexpMatchResult* pResult,
                      const stVarScope_t& scope, bool bNextPage);
    int GetParentNodeInfoVar(uint32_t uiIndex, std::string_view var, const stVarScope_t& scope);
    int GetParentAnyNodeInfoVar(uint32_t uiIndex, std::string_view var, const stVarScope_t& scope);
    int FmtURL(std::string& value, const stVarScope_t& scope);
    int HttpEncode(std::string& value);
    int HttpDecode(std::string& value);
    bool JudgeWordSet(const std::string& left, const std::string& right);

    std::string m_pstrVarValue[VAR_SLOT_NUM];
    std::string m_pstrSetOperPartAItem[COND_WORD_NUM];
    std::string m_pstrSetOperPartBItem[COND_WORD_NUM];
    char m_szBuffer[UNIQUE_KEY_BUF_SIZE];
    url_addr m_PageURL;
    url_addr m_NewURL;
};

}  // namespace siftery
