// The variable language against stand-ins for the runtime tree: a table of
// variables and functions, a table of conditions, the same tables under a
// German locale, and the song-URL decoder of a real site configuration.
#include "CVarEvaluator.h"

#include <clocale>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "CRegexpObj.h"
#include "CSiteConfigInfo.h"
#include "CParsingWorkerContext.h"
#include "CSiteRuntimeInfo.h"
#include "ParsingTestUtil.h"
#include "support/TempDir.h"

using siftery::CVarEvaluator;
using siftery::IVarNodeAccess;
using siftery::stVarScope_t;

namespace {

class CFakeAccess : public IVarNodeAccess {
public:
    bool GetExpandCounters(uint32_t& uiMatch, uint32_t& uiPage) override {
        uiMatch = 3;
        uiPage = 2;
        return m_bCounters;
    }
    bool GetParentChildCount(uint32_t& uiCount) override {
        uiCount = 4;
        return m_bParent;
    }
    const char* GetOwnGuideURL() override { return "http://g.example/own"; }
    const char* GetParentNodeInfo(uint32_t, const char*, const char* szName) override {
        auto it = m_parentInfo.find(szName);
        return it == m_parentInfo.end() ? nullptr : it->second.c_str();
    }
    const char* GetAnyNodeInfo(uint32_t, const char*, const char* szSection,
                               const char* szName) override {
        auto it = m_anyInfo.find(std::string(szSection) + "/" + szName);
        return it == m_anyInfo.end() ? nullptr : it->second.c_str();
    }
    bool ParentPageIsUTF8() override { return m_bUtf8; }
    int DecodeSongURL(const char*, std::string& strOut) override {
        strOut = "http://decoded.example/s.mp3";
        return 0;
    }

    bool m_bCounters = true;
    bool m_bParent = true;
    bool m_bUtf8 = false;
    std::map<std::string, std::string> m_parentInfo{{"Title", "Parent Title"}};
    std::map<std::string, std::string> m_anyInfo{{"Cat/Id", "42"}};
};

// A page with one link: group 1 the href, group 2 the padded text, group 3
// never takes part.
const char kPage[] = "<p><a href=\"/list/7.html\">  Song A </a></p>";

struct CFixture {
    CFixture() : m_regex("<a href=\"([^\"]*)\">([^<]*)</a>(x)?", RX_DOT_NEWLINE | RX_FOLD_CASE) {
        m_regex.BeginScan(kPage, 0, &m_context);
        m_match = m_regex.Match(&m_context);
        m_scope.pAccess = &m_access;
        m_scope.pRegexMatchResult = &m_match;
        m_scope.pszPageText = kPage;
        m_scope.uiPageTextLen = std::strlen(kPage);
        m_scope.pszPageURL = "http://h.example/a/b/list.html";
    }
    CRegexpObj m_regex;
    CRegexpContext m_context;
    CRegexpMatchResult m_match;
    CFakeAccess m_access;
    stVarScope_t m_scope;
    CVarEvaluator m_eval;
};

struct VarCase {
    const char* szFormat;
    const char* szList;
    const char* szInput;     // null: no input variable
    const char* szExpected;  // null: the evaluation fails
};

// GBK bytes of two Chinese characters; their second bytes are ASCII letters'
// neighbours in the upper half and must never change case.
#define GBK_ZHONG "\xD6\xD0"
#define GBK_NI "\xC4\xE3"

const VarCase kVarCases[] = {
    // Groups.
    {"%s", "V0", nullptr, "<a href=\"/list/7.html\">  Song A </a>"},
    {"%s", "V", nullptr, "<a href=\"/list/7.html\">  Song A </a>"},
    {"%s", "V1", nullptr, "/list/7.html"},
    {"[%s]", "v2", nullptr, "[Song A]"},
    {"[%s]", "V3", nullptr, "[]"},
    {"[%s]", "V9", nullptr, "[]"},
    {"[%s]", "V99999999999", nullptr, "[]"},
    {"[%s]", "X1", nullptr, "[]"},
    // Lists and formats.
    {"%s|%s", "V1,V2,", nullptr, "/list/7.html|Song A"},
    {"%s|%s", "V1,,V2", nullptr, nullptr},
    {"%s", ",V1", nullptr, nullptr},
    {"%s", "V1,V1,V1,V1,V1,V1,V1,V1,V1,V1,V1", nullptr, nullptr},
    {"%s", "a234567890123456789012345678901234567890123456789012345678901234x", nullptr, nullptr},
    {"http://const/100%%", "", nullptr, "http://const/100%%"},
    {"%s%%", "V2", nullptr, "Song A%"},
    // Input variable parts.
    {"%s", "P2", "abc|def", "def"},
    {"%s", "P3", "abc|def", nullptr},
    {"%s", "P0", "abc|def", nullptr},
    {"[%s]", "P1", nullptr, "[]"},
    {"%s", "P3", "a||c", nullptr},
    {"%s", "P2", "a|", nullptr},
    // Names beginning with "%".
    {"%s", "%MatchCount", nullptr, "3"},
    {"%s", "%pagecount", nullptr, "2"},
    {"%s", "%ChildCount", nullptr, "5"},
    {"%s", "%GuideURL", nullptr, "http://g.example/own"},
    {"%s", "%Other", nullptr, nullptr},
    // Info look-ups.
    {"%s", "parent.info[Title]", nullptr, "Parent Title"},
    {"%s", "PARENT.INFO[Title]", nullptr, "Parent Title"},
    {"%s", "parent.info[Missing]", nullptr, nullptr},
    {"%s", "parent.info[Title", nullptr, nullptr},
    {"%s", "parent.info[]", nullptr, nullptr},
    {"%s", "parent.info[NameOfSeventeenChr]", nullptr, nullptr},
    {"%s", "[Cat].Info[Id]", nullptr, "42"},
    {"%s", "[Cat].info[Id]", nullptr, "42"},
    {"%s", "[Cat]Info[Id]", nullptr, nullptr},
    {"%s", "[].Info[Id]", nullptr, nullptr},
    {"%s", "[Cat].Info[Id", nullptr, nullptr},
    // Literals.
    {"%s", "\"a b\"", nullptr, "a b"},
    {"%s", "\"open", nullptr, nullptr},
    {"%s", "plain", nullptr, "plain"},
    {"%s", "Value", nullptr, "Value"},
    {"%s", "V2x", nullptr, "Song A"},
    // Functions.
    {"%s", "$FTrimHTML(P1)", "<b>Hi</b>&nbsp;there&AMP;co&#65;&lt;", "Hi there&coA&lt;"},
    {"%s", "$FTrimHTML(P1)", "no tags &lt;", "no tags &lt;"},
    {"%s", "$FTrimAllSpace($FTrimHTML(P1))", "<b> a b </b> c", "abc"},
    {"%s", "$fTrimBracket(P1)", "Song (live) (2006)", "Song  "},
    {"%s", "$FTrimBracket(P1)", "a(b(c)d)e)", "ae)"},
    {"%s", "$FTrimAllDot(P1)", "a.b.c", "abc"},
    {"%s", "$FUpperCase(P1)", "ab" GBK_ZHONG GBK_NI "z", "AB" GBK_ZHONG GBK_NI "Z"},
    {"%s", "$FLowerCase(P1)", "AB" GBK_ZHONG "Z", "ab" GBK_ZHONG "z"},
    {"%s", "$FNvl(P1)", nullptr, "NULL"},
    {"%s", "$FNvl(P1)", "x", "x"},
    {"%s", "$FHttpEncode(P1)", "a b/" GBK_ZHONG "%~", "a%20b/%d6%d0%~"},
    {"%s", "$FHttpDecode(P1)", "a%20b%d6%D0", "a b" GBK_ZHONG},
    {"%s", "$FFKSize(P1)", "3.2MB", "3276.800000"},
    {"%s", "$FFKSize(P1)", "2048", "2.000000"},
    {"%s", "$FFKSize(P1)", "1.5g", "1572864.000000"},
    {"%s", "$FFKSize(P1)", "300 K", "300.000000"},
    {"%s", "$FFKSize(P1)", "big", "0.000000"},
    {"%s", "$FTrimUSafeChar(P1)", "  a\tb\x01 c  ", "ab c"},
    {"%s", "$FDecodeQuendalSURL(V0)", nullptr, "http://decoded.example/s.mp3"},
    {"%s", "$FBogus(P1)", "x", nullptr},
    {"%s", "$FTrimHTML", "x", nullptr},
    {"%s", "$FTrimHTML()", "x", nullptr},
    {"%s", "$F(P1)", "x", nullptr},
    {"%s", "$FTrimHTML(P1", "x", nullptr},
    // URLs against the page's URL.
    {"%s", "$FFmtURL(P1)", "c.html", "http://h.example/a/b/c.html"},
    {"%s", "$FFmtURL(P1)", "/d.html", "http://h.example/d.html"},
    {"%s", "$FFmtURL(P1)", "c.php?x=1&amp;y=2", "http://h.example/a/b/c.php?x=1&y=2"},
    {"%s", "$FFmtURL(P1)", "HTTP://other.example/x", "HTTP://other.example/x"},
    {"%s", "$FFmtURL(V1)", nullptr, "http://h.example/list/7.html"},
    {"[%s]", "$FFmtURL(P1)", nullptr, "[]"},
};

std::string Describe(const VarCase& c) {
    return std::string(c.szFormat) + " / " + c.szList + " / " + (c.szInput ? c.szInput : "(none)");
}

void RunVarCases() {
    CFixture f;
    char szOut[1025];
    for (const VarCase& c : kVarCases) {
        f.m_scope.pszInputVar = c.szInput;
        int n = f.m_eval.CalcVarValue(c.szFormat, c.szList, f.m_scope, szOut, sizeof(szOut));
        if (c.szExpected == nullptr) {
            EXPECT_EQ(n, -1) << Describe(c) << " gave " << szOut;
        } else {
            EXPECT_EQ(n, 0) << Describe(c);
            EXPECT_STREQ(szOut, c.szExpected) << Describe(c);
        }
    }
}

struct CondCase {
    const char* szCondition;
    const char* szInput;
    bool bExpected;
};

const CondCase kCondCases[] = {
    {"P1=ABC", "abc", true},
    {"P1!=ABC", "abc", false},
    {"P1!=abd", "abc", true},
    {"P1>=10", "10", true},
    {"P1>9.5", "10", true},
    {"P1<9", "10", false},
    {"P1<=1e1", "10", true},
    {"P1>=\"1,5\"", "1.2", true},  // the comma ends the number: 1.2 >= 1
    {"\" -2.5\"<\"-1\"", nullptr, true},
    {"\"abc\"<1", nullptr, true},  // not a number: 0
    {"\"inf\"<1", nullptr, true},
    {"$FNvl(V3)<<P1", "Jay Chou", true},
    {"P1<<\"Chou-Jay\"", "Jay Chou", true},
    {"\"Ja\"<<P1", "Jay Chou", true},
    {"\"Jx\"<<P1", "Jay Chou", false},
    {"\"f\"<<\"a,b,c,d,e,fff\"", nullptr, false},  // only five words count
    {"\"f\"<<\"a,b,c,d,fff\"", nullptr, true},
    {"P1<<\"abc\"", "", false},
    {"\"it's\"+=\"It s me\"", nullptr, true},
    {"\"abc\"+=\"abcd\"", nullptr, false},
    {"\"abc\"+=\"ABC d\"", nullptr, true},
    {"P1+=\"abc\"", "", false},
    {"\"oU\"*=\"you\"", nullptr, true},
    {"\"ox\"*=\"you\"", nullptr, false},
    {"=abc", nullptr, false},
    {"abc=", nullptr, false},
    {"abc", nullptr, false},
    {"P1=abc", "abc|", true},
    {"$FBogus(P1)=x", "x", false},
    {"P1=" GBK_ZHONG, GBK_ZHONG, true},
    {"P1=" GBK_NI, GBK_ZHONG, false},
};

void RunCondCases() {
    CFixture f;
    for (const CondCase& c : kCondCases) {
        f.m_scope.pszInputVar = c.szInput;
        EXPECT_EQ(f.m_eval.JudgeCondition(c.szCondition, f.m_scope), c.bExpected)
            << c.szCondition << " with " << (c.szInput ? c.szInput : "(none)");
    }
}

class LocaleGuard {
public:
    explicit LocaleGuard(const char* szLocale) {
        m_strOld = std::setlocale(LC_ALL, nullptr);
        m_bSet = std::setlocale(LC_ALL, szLocale) != nullptr;
    }
    ~LocaleGuard() { std::setlocale(LC_ALL, m_strOld.c_str()); }
    bool IsSet() const { return m_bSet; }

private:
    std::string m_strOld;
    bool m_bSet;
};

}  // namespace

TEST(CVarEvaluatorTest, VariablesAndFunctions) {
    RunVarCases();
}

TEST(CVarEvaluatorTest, Conditions) {
    RunCondCases();
}

TEST(CVarEvaluatorTest, SameResultsUnderGermanLocale) {
    LocaleGuard guard("de_DE.UTF-8");
    ASSERT_TRUE(guard.IsSet()) << "locale de_DE.UTF-8 missing: run scripts/install-deps.sh";
    RunVarCases();
    RunCondCases();
}

TEST(CVarEvaluatorTest, OperatorOrderAndSplitRefusals) {
    std::string_view op, left, right;
    ASSERT_EQ(CVarEvaluator::SplitByOperator("V1=a<<b", op, left, right), 0);
    EXPECT_EQ(op, "<<");
    EXPECT_EQ(left, "V1=a");
    EXPECT_EQ(right, "b");
    ASSERT_EQ(CVarEvaluator::SplitByOperator("a<=b", op, left, right), 0);
    EXPECT_EQ(op, "<=");
    EXPECT_EQ(CVarEvaluator::SplitByOperator("ab", op, left, right), -2);
    EXPECT_EQ(CVarEvaluator::SplitByOperator("<<b", op, left, right), -1);
}

TEST(CVarEvaluatorTest, PageValuesBeyondTheirLimitsAreRefused) {
    CFixture f;
    char szOut[1025];
    // A condition over 127 characters is false, even when it would hold.
    std::string strLong = "\"" + std::string(130, 'a') + "\"=\"" + std::string(130, 'a') + "\"";
    EXPECT_FALSE(f.m_eval.JudgeCondition(strLong, f.m_scope));
    // A word over 127 characters.
    std::string strWord(128, 'w');
    f.m_scope.pszInputVar = strWord.c_str();
    EXPECT_FALSE(f.m_eval.JudgeCondition("P1<<P1", f.m_scope));
    // An input part over 512 characters.
    std::string strPart(513, 'p');
    f.m_scope.pszInputVar = strPart.c_str();
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "P1", f.m_scope, szOut, sizeof(szOut)), -1);
    strPart.pop_back();
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "P1", f.m_scope, szOut, sizeof(szOut)), 0);
    // Case conversion of more than 512 characters.
    std::string strCase(513, 'c');
    f.m_scope.pszInputVar = strCase.c_str();
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "$FUpperCase(P1)", f.m_scope, szOut, sizeof(szOut)), -1);
    // A group longer than 1024 characters fails; the output is cut to its buffer.
    std::string strPage = "<a href=\"" + std::string(1025, 'u') + "\">t</a>";
    CRegexpContext ctx;
    f.m_regex.BeginScan(strPage.c_str(), 0, &ctx);
    CRegexpMatchResult m = f.m_regex.Match(&ctx);
    f.m_scope.pRegexMatchResult = &m;
    f.m_scope.pszPageText = strPage.c_str();
    f.m_scope.uiPageTextLen = strPage.size();
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "V1", f.m_scope, szOut, sizeof(szOut)), -1);
    char szSmall[5];
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "V2", f.m_scope, szSmall, sizeof(szSmall)), 0);
    EXPECT_STREQ(szSmall, "t");
    EXPECT_EQ(f.m_eval.CalcVarValue("%s-%s-%s", "V2,V2,V2", f.m_scope, szSmall, sizeof(szSmall)),
              0);
    EXPECT_STREQ(szSmall, "t-t-");
    // A match whose spans lie outside the page it is offered with gives nothing.
    f.m_scope.uiPageTextLen = 4;
    EXPECT_EQ(f.m_eval.CalcVarValue("[%s]", "V2", f.m_scope, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "[]");
}

TEST(CVarEvaluatorTest, FmtURLAgainstPagesOfOtherShapes) {
    CFixture f;
    char szOut[1025];
    const struct {
        const char* szPage;
        const char* szValue;
        const char* szExpected;
    } cases[] = {
        {"http://h.example/a/b/", "c.html", "http://h.example/a/b/c.html"},
        {"http://h.example", "c.html", "http://h.example/c.html"},
        {"http://h.example:8080/a/list.php?p=2", "c.html", "http://h.example:8080/a/c.html"},
        {"http://h.example/a/", "x\nx.html", "http://h.example/a/xx.html"},
    };
    for (const auto& c : cases) {
        f.m_scope.pszPageURL = c.szPage;
        f.m_scope.pszInputVar = c.szValue;
        ASSERT_EQ(f.m_eval.CalcVarValue("%s", "$FFmtURL(P1)", f.m_scope, szOut, sizeof(szOut)), 0)
            << c.szPage;
        EXPECT_STREQ(szOut, c.szExpected) << c.szPage;
    }
    // A path beyond 512 characters is refused; a page URL that does not parse fails.
    std::string strLong(600, 'p');
    f.m_scope.pszInputVar = strLong.c_str();
    f.m_scope.pszPageURL = "http://h.example/";
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "$FFmtURL(P1)", f.m_scope, szOut, sizeof(szOut)), -1);
    f.m_scope.pszInputVar = "c.html";
    f.m_scope.pszPageURL = "";
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "$FFmtURL(P1)", f.m_scope, szOut, sizeof(szOut)), -1);
}

TEST(CVarEvaluatorTest, TrimHTMLConvertsUtf8PagesToGbk) {
    CFixture f;
    char szOut[1025];
    f.m_access.m_bUtf8 = true;
    f.m_scope.pszInputVar =
        "<i>\xE4\xB8\xAD</i>&#20013;";  // UTF-8 and a reference to the same character
    ASSERT_EQ(f.m_eval.CalcVarValue("%s", "$FTrimHTML(P1)", f.m_scope, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, GBK_ZHONG GBK_ZHONG);
}

TEST(CVarEvaluatorTest, WithoutTreeLookupsFailAndCountersAreEmpty) {
    CFixture f;
    char szOut[1025];
    f.m_scope.pAccess = nullptr;
    EXPECT_EQ(f.m_eval.CalcVarValue("[%s]", "%MatchCount", f.m_scope, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "[]");
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "%ChildCount", f.m_scope, szOut, sizeof(szOut)), -1);
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "parent.info[Title]", f.m_scope, szOut, sizeof(szOut)),
              -1);
    EXPECT_EQ(f.m_eval.CalcVarValue("%s", "[Cat].Info[Id]", f.m_scope, szOut, sizeof(szOut)), -1);
}

// The decoder of the site's encoded song URLs, reached through the function
// of the real tree: every letter or digit of EncodeUrl moves back by Factor
// within the order that the three (S, P, Q) triples and C make of
// "0-9a-zA-Z" (here the triple 0,10,1 turns the digits one place left, so "a" gives "0",
// where the plain order would give "9").
TEST(CVarEvaluatorTest, DecodeQuendalSURLDecodesTheSitesEncodedURL) {
    qvtest::TempDir dir;
    std::string strRules =
        "[System]\nSiteIdentify=Dec\nVersion=1\nRootNode=Root\n"
        "[DecodeQuendalURL]\nRegEx=var f=(?<Factor>\\d+);var u=\"(?<EncodeUrl>[^\"]*)\";"
        "s=(?<S1>\\d+),(?<P1>\\d+),(?<Q1>\\d+),(?<S2>\\d+),(?<P2>\\d+),(?<Q2>\\d+),"
        "(?<S3>\\d+),(?<P3>\\d+),(?<Q3>\\d+);c=(?<C>\\d+)\n"
        "[Root]\nRuntimeNodeName=root\nNodeGenerateType=Normal\nAction=Expand\n";
    auto pSite = qvtest::LoadSite(dir.path(), strRules, "Dec");
    ASSERT_TRUE(pSite);
    const char szPage[] =
        "<script>var f=1;var u=\"iuuq://xxx.fybnqmf.dpn/tpoh/a.nq4\";s=0,10,1,0,0,0,0,0,0;c=0"
        "</script>";
    siftery::CSiteRuntimeInfo tree(nullptr, pSite.get(), nullptr);
    siftery::CParsingWorkerContext worker;
    worker.m_pszCurPageText = szPage;
    worker.m_uiCurPageTextLen = sizeof(szPage) - 1;
    siftery::CalcVarValueContext ctx = {nullptr, pSite->GetRootNode(), nullptr, nullptr, nullptr,
                                        &worker};
    char szOut[1025];
    ASSERT_EQ(tree.CalcVarValue("%s", "$FDecodeQuendalSURL(V0)", &ctx, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "http://www.example.com/song/0.mp3");
    // Without a decoding expression the function fails.
    auto pPlain = qvtest::LoadSite(dir.path(), qvtest::TreeSiteRules());
    ASSERT_TRUE(pPlain);
    ctx.pConfigInfo = pPlain->GetRootNode();
    EXPECT_EQ(tree.CalcVarValue("%s", "$FDecodeQuendalSURL(V0)", &ctx, szOut, sizeof(szOut)), -1);
}
