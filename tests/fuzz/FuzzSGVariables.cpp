// The variable language of site rules over outside input: a rule file's
// variable list or condition, an input variable and a page, with the match of
// one of a few fixed expressions over that page.
//
// Input: byte 0 = mode (bit 0: a condition, else a variable list with a
// format; bit 1: the parent's pages are UTF-8; bit 2: no page URL; bits 4-5:
// which expression), then fields separated by '\n': the list or condition,
// the format, the input variable ("-" for none), and the page (the rest).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "CRegexpObj.h"
#include "CVarEvaluator.h"
#include "FuzzQuietLog.h"

namespace {

class CFuzzAccess : public siftery::IVarNodeAccess {
public:
    bool GetExpandCounters(uint32_t& uiMatch, uint32_t& uiPage) override {
        uiMatch = 7;
        uiPage = 1;
        return true;
    }
    bool GetParentChildCount(uint32_t& uiCount) override {
        uiCount = 6;
        return true;
    }
    const char* GetOwnGuideURL() override { return "http://h.example/own.html"; }
    const char* GetParentNodeInfo(uint32_t, const char*, const char* szName) override {
        return std::string_view(szName) == "Title" ? "T&amp;<b>x</b>" : nullptr;
    }
    const char* GetAnyNodeInfo(uint32_t, const char*, const char* szSection,
                               const char*) override {
        return std::string_view(szSection) == "Cat" ? "42" : nullptr;
    }
    bool ParentPageIsUTF8() override { return m_bUtf8; }
    int DecodeSongURL(const char* szPage, std::string& strOut) override {
        strOut.assign(szPage, std::string_view(szPage).substr(0, 64).size());
        return 0;
    }
    bool m_bUtf8 = false;
};

const char* const kPatterns[] = {
    "<a href=\"([^\"]*)\"[^>]*>(.*?)</a>",
    "(\\w+)=(\\d*)(x)?",
    "^(.*?)\\|(.*)$",
    "(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)(.)",
};

std::string_view NextField(std::string_view& rest) {
    size_t n = rest.find('\n');
    std::string_view field = rest.substr(0, n);
    rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static bool bInit = (fuzzlog::Silence(), true);
    (void)bInit;
    static CRegexpObj* apRegex[4] = {};
    if (apRegex[0] == nullptr)
        for (int i = 0; i < 4; ++i)
            apRegex[i] = new CRegexpObj(kPatterns[i], RX_DOT_NEWLINE | RX_FOLD_CASE);
    static siftery::CVarEvaluator* pEval = new siftery::CVarEvaluator();
    if (nSize < 1) return 0;
    const uint8_t ucMode = pData[0];
    std::string_view rest(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
    std::string strExpr(NextField(rest));
    std::string strFormat(NextField(rest));
    std::string strInput(NextField(rest));
    std::string strPage(rest);
    strPage.resize(strPage.find('\0') == std::string::npos ? strPage.size() : strPage.find('\0'));

    CRegexpContext context;
    context.SetWorkLimit(200000);
    const CRegexpObj* pRegex = apRegex[(ucMode >> 4) & 3];
    CRegexpMatchResult match;
    if (pRegex->BeginScan(strPage.c_str(), 0, &context) != nullptr) match = pRegex->Match(&context);

    CFuzzAccess access;
    access.m_bUtf8 = (ucMode & 2) != 0;
    siftery::stVarScope_t scope;
    scope.pAccess = &access;
    scope.pszInputVar = strInput == "-" ? nullptr : strInput.c_str();
    scope.pRegexMatchResult = &match;
    scope.pNextPageRegexMatchResult = (ucMode & 8) ? &match : nullptr;
    scope.pszPageText = strPage.c_str();
    scope.uiPageTextLen = strPage.size();
    scope.pszPageURL = (ucMode & 4) ? nullptr : "http://user@h.example:8080/a/b/list.php?x=1";
    if (ucMode & 1) {
        pEval->JudgeCondition(strExpr, scope);
    } else {
        char szOut[1025];
        pEval->CalcVarValue(strFormat.c_str(), strExpr.c_str(), scope, szOut, sizeof(szOut));
    }
    return 0;
}
