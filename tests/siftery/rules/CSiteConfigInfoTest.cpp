/*
 * Loads site rule files and checks the resulting tree of node kinds, the site-wide settings, the
 * page helpers and the replacement of a rule file by a downloaded one. The fixture writes rule
 * text into a temporary directory and loads it through CSiteConfigInfo; most of that text comes
 * from Mini, which wraps a few extra keys in the smallest site that loads. Refused files are
 * recognised by result -1 together with a log line, because the result alone does not tell one
 * cause from another. The upgrade tests load a local file, pass a scrambled body to
 * CheckPSRUpgrade and then examine the file on disk, both byte for byte and by loading it into a
 * second site object.
 */
#include "CSiteConfigInfo.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CRuleFileHeap.h"
#include "RuleFileTestUtil.h"
#include "hash/SHA1.h"
#include "support/TempDir.h"

namespace {

const std::string kDataDir = RULES_TEST_DATA_DIR;

// Every field of a kind and its subtree, one line each, for the golden file.
void Describe(const CNodeConfigInfo* p, std::string& out) {
    char szLine[8192];
    auto add = [&](const char* szName, const std::string& strValue) {
        std::snprintf(szLine, sizeof szLine, "  %s=%s\n", szName, strValue.c_str());
        out += szLine;
    };
    auto num = [](long long n) { return std::to_string(n); };
    // Kinds are written parent first and children by index, so moving a child in the rule file
    // changes the golden dump as well.
    out += "[" + p->GetAccessPath() + "]\n";
    add("Depth", num(p->GetDepth()));
    add("NodeGenerateType", num(p->GetNodeGenerateType()));
    add("RuntimeNodeName", p->GetRuntimeNodeName());
    add("RuntimeNodeNameVar", p->GetRuntimeNodeNameVar());
    add("AutoAction", num(p->GetAutoAction()));
    add("RegEx", p->GetRegEx());
    add("Region", num(p->GetRegion()));
    add("GuideURL", p->GetGuideURL());
    add("GuideURLVar", p->GetGuideURLVar());
    add("NextPageRegEx", p->GetNextPageRegEx());
    add("NextPageURL", p->GetNextPageURL());
    add("NextPageURLVar", p->GetNextPageURLVar());
    add("FilterCondition", p->GetFilterCondition());
    add("UniqueVar", p->GetUniqueVar());
    add("UniqueKeyFormat", p->GetUniqueKeyFormat());
    add("Action", num(p->GetAction()));
    // Expression and name share one line with " | " between them, so a comma split in the wrong
    // place shows up in the dump.
    for (uint32_t i = 0; i < p->GetInfoNum(); ++i)
        add(("Info" + num(i)).c_str(), p->GetInfoExpression(i) + " | " + p->GetInfoName(i));
    add("MetaInfoNodeType", num(p->GetNodeMetaInfoType()));
    add("MetaInfoTypeID", p->GetMetaInfoTypeID());
    add("MIDownloadPointIdentify", p->GetMIDownloadPointIdentify());
    for (uint32_t i = 0; i < p->GetMetaInfoRuleNum(); ++i)
        add(("MetaInfoRule" + num(i)).c_str(), p->GetMetaInfoRule(i));
    add("CheckMetaInfoRule", num(p->GetCheckMetaInfoRule()));
    add("AlarmRegexException", num(p->GetAlarmRegexException()));
    add("RegexExceptionLimitTime", num(p->GetRegexExceptionLimitTime()));
    for (uint32_t i = 0; i < p->GetChildCount(); ++i) Describe(p->GetChild(i), out);
}

// Needs a site that has a root node, because Describe reads through the pointer at once; callers
// check GetRootNode() first.
std::string DumpText(const CSiteConfigInfo& site) {
    char* pBuf = nullptr;
    size_t nLen = 0;
    FILE* pOut = open_memstream(&pBuf, &nLen);
    site.Dump(pOut);
    // The stream must be closed before pBuf and nLen are read, since that brings them up to date;
    // the buffer then belongs to the caller and is released with free.
    std::fclose(pOut);
    std::string strText(pBuf, nLen);
    std::free(pBuf);
    Describe(site.GetRootNode(), strText);
    // Paths and values are GBK inside the site, while the golden file is compared as UTF-8, so the
    // whole text is converted once at the end.
    return kitholm::GbkToUtf8(strText);
}

// Visits a kind before its children, the root included.
void ForEachKind(CNodeConfigInfo* p, const std::function<void(CNodeConfigInfo*)>& fn) {
    fn(p);
    for (uint32_t i = 0; i < p->GetChildCount(); ++i) ForEachKind(p->GetChild(i), fn);
}

class SiteConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    // Loads UTF-8 rule text, scrambled in GBK, as a site expecting `szIdentify`.
    std::unique_ptr<CSiteConfigInfo> Load(const std::string& strUtf8, const char* szIdentify,
                                          int* pResult) {
        // The running number gives each load its own file, site0.psr, site1.psr and so on, so a
        // test can load several sites without overwriting one.
        std::string strPath = m_dir / ("site" + std::to_string(m_nFile++) + ".psr");
        EXPECT_TRUE(qvtest::WriteRuleFile(strPath, strUtf8));
        auto pSite = std::make_unique<CSiteConfigInfo>(szIdentify, 0);
        *pResult = pSite->LoadFromFile(strPath.c_str());
        // The site is returned after a failed load too; only *pResult tells whether it may be
        // used.
        return pSite;
    }
    // A failed load is reported but does not stop the test, so a caller that goes on to follow the
    // root node should assert that it exists.
    std::unique_ptr<CSiteConfigInfo> LoadOk(const std::string& strUtf8,
                                            const char* szIdentify = "Mini") {
        int n = -1;
        auto pSite = Load(strUtf8, szIdentify, &n);
        EXPECT_EQ(n, 0) << strUtf8;
        return pSite;
    }
    qvtest::TempDir m_dir;
    int m_nFile = 0;
};

// strRoot is placed after the default keys of [Root], and the later of two equal keys wins, so
// "Action=Play" there replaces Action=Expand. strSystem extends [System] in the same way, and
// strMore adds whole sections after [Root].
std::string Mini(const std::string& strRoot, const std::string& strMore = "",
                 const std::string& strSystem = "") {
    return "[System]\nSiteIdentify=Mini\nVersion=1\nRootNode=Root\n" + strSystem +
           "\n[Root]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n" + strRoot +
           "\n" + strMore;
}

// Lines "<head>0<tail>", "<head>1<tail>", ...
std::string Numbered(const std::string& strHead, const std::string& strTail, uint32_t nCount) {
    std::string s;
    for (uint32_t i = 0; i < nCount; ++i) s += strHead + std::to_string(i) + strTail + "\n";
    return s;
}

}  // namespace

TEST_F(SiteConfigTest, FixtureSiteLoadsAndMatchesItsGoldenDump) {
    std::string strIni = qvtest::ReadBytes(kDataDir + "/fixture_site.ini");
    ASSERT_FALSE(strIni.empty());
    // The identity is passed in small letters although the file spells it FixtureMusic, so this
    // load also shows that the two are compared without regard to letter case.
    auto pSite = LoadOk(strIni, "fixturemusic");
    ASSERT_NE(pSite->GetRootNode(), nullptr);
    EXPECT_EQ(pSite->GetSiteIdentify(), "FixtureMusic");  // the file's spelling wins
    EXPECT_EQ(pSite->GetVersion(), 12u);
    EXPECT_EQ(pSite->GetUnifiedPageCharset(), 1);
    EXPECT_EQ(pSite->GetNodeKindCount(), 5u);

    std::string strDump = DumpText(*pSite);
    const std::string strGolden = kDataDir + "/fixture_site.dump";
    // With QV_UPDATE_GOLDEN set, the golden file is overwritten just before it is compared, so
    // such a run passes whatever the dump holds. Read the changed file before keeping it.
    if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) qvtest::WriteBytes(strGolden, strDump);
    EXPECT_EQ(strDump, qvtest::ReadBytes(strGolden));
}

TEST_F(SiteConfigTest, EveryKindIsRegisteredUnderTheSha1OfItsAccessPath) {
    auto pSite = LoadOk(qvtest::ReadBytes(kDataDir + "/fixture_site.ini"), "FixtureMusic");
    ASSERT_NE(pSite->GetRootNode(), nullptr);
    int nKinds = 0;
    ForEachKind(pSite->GetRootNode(), [&](CNodeConfigInfo* p) {
        uint8_t digest[20];
        // The digest covers the path's bytes as stored, in GBK and without a terminator. Hashing a
        // converted path would give another code and the lookup below would miss.
        SHA1Digest(p->GetAccessPath().data(), p->GetAccessPath().size(), digest);
        EXPECT_EQ(std::memcmp(digest, p->GetAccessCode(), 20), 0) << p->GetAccessPath();
        // Compares pointers: the lookup must return the kind in the tree itself, not an equal
        // copy.
        EXPECT_EQ(pSite->FindNodeConfigInfo(digest), p);
        ++nKinds;
    });
    EXPECT_EQ(nKinds, 5);
    const uint8_t unknown[20] = {};
    EXPECT_EQ(pSite->FindNodeConfigInfo(unknown), nullptr);
    // The GBK section name of a child is part of its path.
    EXPECT_EQ(pSite->GetRootNode()->GetChild(0)->GetAccessPath(),
              "Root\\\xc8\xc8\xc3\xc5\xb8\xe8\xc7\xfa");
}

TEST_F(SiteConfigTest, EqualExpressionsAreCompiledOncePerEncoding) {
    auto pSite = LoadOk(qvtest::ReadBytes(kDataDir + "/fixture_site.ini"), "FixtureMusic");
    // SongList and Search share their RegEx: 3 RegEx texts and one NextPageRegEx.
    EXPECT_EQ(pSite->GetCompiledExpressionCount(), 4u);
    const char* szShared = "<li>(?<Title>.*?)</li>";
    ASSERT_NE(pSite->GetGBKRegexpObj(szShared), nullptr);
    ASSERT_NE(pSite->GetUTF8RegexpObj(szShared), nullptr);
    // The text is plain ASCII and so has the same bytes in both encodings, yet each encoding keeps
    // its own compiled object.
    EXPECT_NE(pSite->GetGBKRegexpObj(szShared), pSite->GetUTF8RegexpObj(szShared));
    // The lookup does not compile on demand: a text that no rule uses gives null.
    EXPECT_EQ(pSite->GetGBKRegexpObj("not in the file"), nullptr);
}

TEST_F(SiteConfigTest, BrokenRuleFilesAreRefusedWithTheirLogLine) {
    struct Case {
        const char* szName;
        std::string strFile;
        const char* szLogLine;
    };
    // For the cases that must lack something Mini always supplies, such as RuntimeNodeName or
    // RootNode.
    const std::string kSys = "[System]\nSiteIdentify=Mini\nVersion=1\nRootNode=Root\n";
    // Each log line is looked for as a part of the log, so several stop before a text that varies,
    // such as a file path or an access code. The cycle case names "root" below "Root", which shows
    // that ancestors are compared without regard to letter case. The alarm and charset cases show
    // that a present but invalid value is refused, not replaced by a default.
    const Case kCases[] = {
        {"bad generate type", Mini("NodeGenerateType=Sometimes"),
         "(PM) item NodeGenerateType=Sometimes in section Root is not "
         "valid<CNodeConfigInfo::GetDataFromSection>"},
        {"bad action", Mini("Action=Play"),
         "(PM) item Action=Play in section Root is not valid<CNodeConfigInfo::GetDataFromSection>"},
        {"bad auto action", Mini("AutoAction=maybe"),
         "(PM) item AutoAction=maybe in section Root is not "
         "valid<CNodeConfigInfo::GetDataFromSection>"},
        {"bad meta type", Mini("MetaInfoNodeType=Song"),
         "(PM) item MetaInfoNodeType=Song in section Root is not "
         "valid<CNodeConfigInfo::GetDataFromSection>"},
        {"empty alarm", Mini("AlarmRegexException="),
         "(PM) item AlarmRegexException= in section Root is not "
         "valid<CNodeConfigInfo::GetDataFromSection>"},
        {"bad unified charset", Mini("", "", "UnifiedPageCharset=Yes"),
         "(PM) item UnifiedPageCharset=Yes in section System is not "
         "valid<CSiteConfigInfo::LoadFromFile>"},
        {"regex without region", Mini("RegEx=<a>"),
         "(PM) can't find item Region in section Root<CNodeConfigInfo::GetDataFromSection>"},
        {"multipage without next-page variable",
         Mini("NodeGenerateType=MultiPage\nNextPageRegEx=x\nNextPageURL=y"),
         "(PM) can't find item NextPageURLVar in section "
         "Root<CNodeConfigInfo::GetDataFromSection>"},
        {"info without comma", Mini("Info0=Title"),
         "(PM) item Info0=Title in section Root, is not "
         "valid<CNodeConfigInfo::GetDataFromSection>"},
        {"missing name", kSys + "[Root]\nNodeGenerateType=Normal\nAction=Expand\n",
         "(PM) can't find item RuntimeNodeName in section "
         "Root<CNodeConfigInfo::GetDataFromSection>"},
        {"duplicate children",
         Mini("Child0=A\nChild1=A",
              "[A]\nRuntimeNodeName=a\nNodeGenerateType=Normal\nAction=Expand\n"),
         "(PM) Already has a node with AccessCode="},
        {"metadata rule without metadata ancestor",
         Mini("Child0=DP",
              "[DP]\nRuntimeNodeName=a\nNodeGenerateType=Normal\nAction=Expand\n"
              "MetaInfoNodeType=MetaDownloadPoint\nMIDownloadPointIdentify=x\nCheckMetaInfoRule="
              "TRUE\n"),
         "(PM) Node DP is a meta property node and need to check meta info rule, but there has no "
         "parent meta info "
         "node<CNodeConfigInfo::GetDataFromSection>"},
        {"child cycle",
         Mini("Child0=A",
              "[A]\nRuntimeNodeName=a\nNodeGenerateType=Normal\nAction=Expand\nChild0=root\n"),
         "(PM) Root\\A names its ancestor root as a child <CNodeConfigInfo::CreateChild>"},
        {"missing child section", Mini("Child0=Nowhere"),
         "(PM) can't open section Nowhere<CNodeConfigInfo::LoadFromFile>"},
        {"other site", "[System]\nSiteIdentify=Other\nVersion=1\nRootNode=Root\n",
         "(PM) the SiteID(Other) in configuration file is not match m_strSiteIdentify=Mini "
         "<CSiteConfigInfo::LoadFromFile>"},
        {"no root node", "[System]\nSiteIdentify=Mini\nVersion=1\n",
         "(PM) can't find RootNode in system section <CSiteConfigInfo::LoadFromFile>"},
        {"no system section", "[Root]\nk=v\n", "(PM) can't find system section in "},
        {"unreadable file", "[System\n", "(PM) can't open "},
        {"too many keys in a section",
         Mini(Numbered("Note", "=x", RULE_FILE_MAX_KEYS_PER_SECTION + 1)),
         "has more than 256 keys <CRuleFileHeap::set_string_value>"},
        {"regex that does not compile",
         Mini("RegEx=" + std::string(250, '(') + "a" + std::string(250, ')') + "\nRegion=1"),
         "(PM) complie GBK regex failed, regex=((("},
    };
    for (const Case& c : kCases) {
        // The capture has to exist before the load, because that is when the lines are written;
        // each case then searches its own log.
        qvtest::LogCapture log(m_dir / "case.log");
        int n = 0;
        auto pSite = Load(c.strFile, "Mini", &n);
        EXPECT_EQ(n, -1) << c.szName;
        EXPECT_NE(log.Text().find(c.szLogLine), std::string::npos) << c.szName << "\n"
                                                                   << log.Text();
    }
}

TEST_F(SiteConfigTest, RuleFilesThatNestWithoutEndAreRefused) {
    // A chain of sections deeper than any site needs.
    std::string strMore;
    // The last section names a child that does not exist, which would also fail the load. Only the
    // log line below proves that the depth limit came first.
    for (int i = 0; i < SG_MAX_NODE_DEPTH + 5; ++i)
        strMore += "[N" + std::to_string(i) +
                   "]\nRuntimeNodeName=a\nNodeGenerateType=Normal\nAction=Expand\nChild0=N" +
                   std::to_string(i + 1) + "\n";
    qvtest::LogCapture log(m_dir / "deep.log");
    int n = 0;
    Load(Mini("Child0=N0", strMore), "Mini", &n);
    EXPECT_EQ(n, -1);
    EXPECT_NE(log.Text().find("deeper than 64 levels"), std::string::npos);

    // Thirty kinds that each name all later ones would multiply into 2^29 paths.
    std::string strWide;
    // The nesting here is at most 30 kinds deep, so the depth limit does not catch it. W0 reaches
    // a separate path for each selection of the 29 later kinds, which makes 2^29, and the load has
    // to give up long before it has built them.
    for (int i = 0; i < 30; ++i) {
        strWide += "[W" + std::to_string(i) +
                   "]\nRuntimeNodeName=a\nNodeGenerateType=Normal\nAction=Expand\n";
        // k starts again at 0 in each section because child keys are numbered from Child0: W0 has
        // Child0=W1 to Child28=W29, and W28 has only Child0=W29.
        for (int j = i + 1, k = 0; j < 30; ++j, ++k)
            strWide += "Child" + std::to_string(k) + "=W" + std::to_string(j) + "\n";
    }
    Load(Mini("Child0=W0", strWide), "Mini", &n);
    EXPECT_EQ(n, -1);
}

TEST_F(SiteConfigTest, NodeKeysFollowTheirDefaultsAndOverrides) {
    struct Case {
        std::string strRoot;
        std::function<void(const CNodeConfigInfo&)> check;
    };
    // Each case adds keys to [Root] and checks the loaded root kind. A Region of "n" in either
    // letter case gives -1, and a number too large for an int stops at 2147483647. UniqueVar makes
    // one "%s," for each name: "a,b" gives "%s,%s,", and a comma at the end changes nothing. An
    // empty name at the front or in the middle, or a name of more than 64 characters, leaves the
    // format empty.
    const Case kCases[] = {
        {"Info0=Nvl(a,b),Title\nInfo1=x,Second\nInfo3=y,Third",
         [](const CNodeConfigInfo& n) {
             // Info2 is missing, so counting ends at two and Info3 is not read. A failed ASSERT
             // leaves only this lambda, but that is enough to guard the indexed reads below.
             ASSERT_EQ(n.GetInfoNum(), 2u);
             // The text is split at its first comma, even one inside parentheses, so the name
             // keeps the rest: "b),Title".
             EXPECT_EQ(n.GetInfoExpression(0), "Nvl(a");
             EXPECT_EQ(n.GetInfoName(0), "b),Title");
             // Names are found without regard to letter case; one that was not loaded gives -1.
             EXPECT_EQ(n.GetInfoVarIndex("SECOND"), 1);
             EXPECT_EQ(n.GetInfoVarIndex("Third"), -1);
         }},
        {"RegEx=a\nRegion=n", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetRegion(), -1); }},
        {"RegEx=a\nRegion=N", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetRegion(), -1); }},
        {"RegEx=a\nRegion=0", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetRegion(), 0); }},
        {"RegEx=a\nRegion=99999999999",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetRegion(), 2147483647); }},
        {"RegEx=\nRegion=7", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetRegion(), 7); }},
        {"",
         [](const CNodeConfigInfo& n) {
             // With none of these keys in the file, these are the defaults.
             EXPECT_EQ(n.GetRegion(), 0);
             EXPECT_EQ(n.GetAutoAction(), 0);
             EXPECT_EQ(n.GetNodeMetaInfoType(), SG_NMT_GUIDE);
             EXPECT_EQ(n.GetRegexExceptionLimitTime(), 1);
         }},
        {"NextPageRegEx=x\nNextPageURL=y\nNextPageURLVar=z",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetNextPageURLVar(), ""); }},
        {"MetaInfoNodeType=link\nAction=CheckHealth\nAutoAction=FALSE",
         [](const CNodeConfigInfo& n) {
             // The link type leaves the action at SG_NA_EXPAND although the file asks for
             // CheckHealth; in the next case, without that type, the same action stands.
             EXPECT_EQ(n.GetAction(), SG_NA_EXPAND);
             EXPECT_EQ(n.GetAutoAction(), 0);
         }},
        {"AutoAction=false\nMetaInfoNodeType=\nAction=checkhealth",
         [](const CNodeConfigInfo& n) {
             EXPECT_EQ(n.GetAutoAction(), 1);
             EXPECT_EQ(n.GetAction(), SG_NA_CHECKHEALTH);
             // An empty type counts as a missing one and gives the default, while an unknown word
             // is refused, as the table of broken files shows.
             EXPECT_EQ(n.GetNodeMetaInfoType(), SG_NMT_GUIDE);
         }},
        {"CheckMetaInfoRule=maybe",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetCheckMetaInfoRule(), 0); }},
        {"UniqueVar=a,b",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), "%s,%s,"); }},
        {"UniqueVar=a,b,",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), "%s,%s,"); }},
        {"UniqueVar=a,,b", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), ""); }},
        {"UniqueVar=,a", [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), ""); }},
        {"UniqueVar=" + std::string(64, 'v'),
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), "%s,"); }},
        {"UniqueVar=" + std::string(65, 'v'),
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetUniqueKeyFormat(), ""); }},
        {"MetaInfoNodeType=MetaInfo\nMIRuleGroupName=G\nMetaInfoRule0=own",
         [](const CNodeConfigInfo& n) {
             EXPECT_EQ(n.GetMetaInfoTypeID(), "");   // missing: logged, load goes on
             EXPECT_EQ(n.GetMetaInfoRuleNum(), 2u);  // the last group named G wins
             EXPECT_EQ(n.GetMetaInfoRule(0), "second");
         }},
        {"MIRuleGroupName=Nobody\nMetaInfoRule0=own",
         [](const CNodeConfigInfo& n) { EXPECT_EQ(n.GetMetaInfoRuleNum(), 0u); }},
    };
    // The two groups are named "g" and "G", which count as one name, and their numbers leave a
    // gap, which does not end the search. A kind that names a group takes its rules from there:
    // MetaInfoRule0=own is dropped, even when no group of that name exists.
    const std::string kGroups =
        "[MetaInfoRuleGroup0]\nGroupName=g\nMetaInfoRule0=first\n"
        "[MetaInfoRuleGroup3]\nGroupName=G\nMetaInfoRule0=second\nMetaInfoRule1=third\n";
    for (const Case& c : kCases) {
        auto pSite = LoadOk(Mini(c.strRoot, kGroups));
        // LoadOk only reports a failed load, so the root is checked before the case's function
        // reads through it.
        ASSERT_NE(pSite->GetRootNode(), nullptr) << c.strRoot;
        SCOPED_TRACE(c.strRoot);
        c.check(*pSite->GetRootNode());
    }
}

TEST_F(SiteConfigTest, SiteSectionsFollowTheirRules) {
    auto pSite = LoadOk(Mini("",
                             "[SysHTMLFilter]\nFilterRegex0=a\nFilterRegex2=c\n"
                             "[MetaInfoRuleGroup1]\nMetaInfoRule0=x\n"
                             "[MetaInfoRuleGroup2]\nGroupName=" +
                                 std::string(300, 'g') + "\n",
                             "UnifiedPageCharset=\n"));
    // FilterRegex1 is missing, so reading stops after the first filter and "c" is not taken.
    EXPECT_EQ(pSite->GetHTMLFilter(0), "a");
    EXPECT_EQ(pSite->GetHTMLFilter(1), "");
    EXPECT_EQ(pSite->GetHTMLFilter(2), "");
    // Group 1 has a rule but no GroupName, and so ends up with no rules.
    EXPECT_EQ(pSite->GetMetaInfoRuleGroup(1).uiRuleNum, 0u);
    // The name is 300 bytes in the file and is cut to 256; the load still succeeds.
    EXPECT_EQ(pSite->GetMetaInfoRuleGroup(2).strGroupName.size(), 256u);
    // An empty charset value is accepted and means 0, unlike "Yes", which is refused.
    EXPECT_EQ(pSite->GetUnifiedPageCharset(), 0);
}

TEST_F(SiteConfigTest, LongExpressionsAreConvertedToUtf8Whole) {
    // 400 GBK characters are 1,200 bytes of UTF-8: a cut conversion would drop
    // the tail and match pages the rule does not describe.
    std::string strHan;
    // 0xd6 0xd0 is one GBK character, so the expression is 800 bytes before conversion and grows
    // by half in UTF-8.
    for (int i = 0; i < 400; ++i) strHan += "\xd6\xd0";
    std::string strUtf8Ini = "RegEx=" + kitholm::GbkToUtf8(strHan) + "END\nRegion=1";
    auto pSite = LoadOk(Mini(strUtf8Ini));
    std::string strExpr = strHan + "END";
    // The object that matches UTF-8 pages is still looked up by the expression's GBK text, as the
    // rule file gives it.
    CRegexpObj* pUtf8 = pSite->GetUTF8RegexpObj(strExpr.c_str());
    ASSERT_NE(pUtf8, nullptr);
    CRegexpContext ctx;
    std::string strWithout = kitholm::GbkToUtf8(strHan) + "XYZ";
    std::string strWith = kitholm::GbkToUtf8(strHan) + "END";
    pUtf8->BeginScan(strWithout.c_str(), 0, &ctx);
    // This page has the 400 characters but not the "END". An expression that had lost its tail
    // would match here, so this check finds the cut; the match below only shows that the whole
    // expression works.
    EXPECT_FALSE(pUtf8->Match(&ctx).Found());
    pUtf8->BeginScan(strWith.c_str(), 0, &ctx);
    EXPECT_TRUE(pUtf8->Match(&ctx).Found());
}

TEST_F(SiteConfigTest, HtmlFiltersBlankExactlyWhatTheyMatch) {
    auto pSite = LoadOk(
        Mini("", "[SysHTMLFilter]\nFilterRegex0=x*\nFilterRegex1=<b>\nFilterRegex2=B> +<\n"));
    // A writable array is needed, as the filters change the page in place. They put blanks over a
    // match and do not remove it, so the text keeps its length: "<b>" becomes three blanks.
    char szPage[] = "ab<b>cd<B>ef";
    ASSERT_EQ(pSite->FilterHTMLContentByRegex(szPage), 0);
    // x* matches only empty texts; <b> is case-sensitive; the third filter sees the second's
    // blanks.
    EXPECT_STREQ(szPage, "ab   cd<B>ef");
    char szSecond[] = "B><b><";
    // The filters run in order over the same text. The second turns "B><b><" into "B>   <", and
    // only then can the third, "B> +<", match; it blanks all six characters.
    ASSERT_EQ(pSite->FilterHTMLContentByRegex(szSecond), 0);
    EXPECT_STREQ(szSecond, "      ");
}

TEST_F(SiteConfigTest, OnlyTheFirstLowerCaseMetaTagDecidesTheCharset) {
    auto pSite = LoadOk(Mini(""));
    // "utf-8" is accepted in either letter case, but the tag name is not. The third page declares
    // UTF-8 in its second meta tag; the first one, which has no charset, has already settled the
    // answer.
    const std::pair<const char*, bool> kPages[] = {
        {"<html><meta charset=\"UTF-8\"><body>", true},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", true},
        {"<meta name=\"k\"><meta charset=\"utf-8\">", false},
        {"<META charset=\"utf-8\">", false},
        {"<meta charset=\"gb2312\">", false},
        {"no tags at all, utf-8", false},
    };
    for (const auto& page : kPages)
        EXPECT_EQ(pSite->CheckIfPageIsUTF8(page.first), page.second) << page.first;
}

TEST_F(SiteConfigTest, SongUrlDecodingShiftsLettersAndDigitsOnly) {
    auto pPlain = LoadOk(Mini(""));
    std::string strOut = "unchanged";
    EXPECT_EQ(pPlain->DecodeQuendalSongURL("var f=1;", strOut), -1);

    auto pSite = LoadOk(qvtest::ReadBytes(kDataDir + "/fixture_site.ini"), "FixtureMusic");
    // The three variables are picked out of the text around them. With f=1 each letter or digit
    // becomes the one before it: "ibu0" gives "hatZ", as 'Z' comes before '0' in the sequence
    // used, and "b.1/Z" gives "a.0/Y". Characters such as ':', '/' and '.' stay as they are.
    ASSERT_EQ(pSite->DecodeQuendalSongURL(
                  "x var f=1;var u=\"ibu0://b.1/Z\";var k=0,0,0,0,0,0,0,0,0,0; y", strOut),
              0);
    EXPECT_EQ(strOut, "hatZ://a.0/Y");
    ASSERT_EQ(
        pSite->DecodeQuendalSongURL("var f=0;var u=\"abc\";var k=0,3,1,0,0,0,0,0,0,0;", strOut), 0);
    EXPECT_EQ(strOut, "abc");
    ASSERT_EQ(pSite->DecodeQuendalSongURL("var f=1;var u=\"1\";var k=0,3,1,0,0,0,0,0,0,0;", strOut),
              0);
    EXPECT_EQ(strOut, "Z");  // the triple turns "012" into "120": "1" now comes first
}

TEST_F(SiteConfigTest, DynamicRulesReplaceMetaInfoKindsOfThatTypeOnly) {
    auto pSite = LoadOk(qvtest::ReadBytes(kDataDir + "/fixture_site.ini"), "FixtureMusic");
    // The song list is two levels below the root, and the download point is its child. Both have
    // metadata rules, so the test can show which of them a replacement reaches.
    CNodeConfigInfo* pSongList = pSite->GetRootNode()->GetChild(0)->GetChild(0);
    CNodeConfigInfo* pDownloadPoint = pSongList->GetChild(0);
    ASSERT_EQ(pSongList->GetMetaInfoRuleNum(), 2u);

    stDynamicNodeConfigInfo_t info;
    std::memset(&info, 'Z', sizeof info);  // no terminators: copies must stay bounded
    std::strcpy(info.szMetaInfoTypeID, "SONG");
    // Eleven rules are one more than is accepted. The set is refused as a whole, so the checks
    // below still find the two rules from the file and not a partial copy.
    info.uiMetaInfoRuleNum = 11;
    EXPECT_EQ(pSite->SetDynamicNodeConfigInfo(&info), -1);
    EXPECT_EQ(pSongList->GetMetaInfoRuleNum(), 2u);
    EXPECT_EQ(pSongList->GetMetaInfoRule(0), "*");

    info.uiMetaInfoRuleNum = 10;
    std::strcpy(info.szMetaInfoRules[0], "Singer=X");
    EXPECT_EQ(pSite->SetDynamicNodeConfigInfo(&info), 0);
    EXPECT_EQ(pSongList->GetMetaInfoRuleNum(), 10u);
    EXPECT_EQ(pSongList->GetMetaInfoRule(0), "Singer=X");
    // This entry has no terminator, so the copy takes the 512 bytes of the field and stops there.
    EXPECT_EQ(pSongList->GetMetaInfoRule(9), std::string(512, 'Z'));
    // The download point keeps its single rule, since the new ones go only to metadata kinds of
    // the given type.
    EXPECT_EQ(pDownloadPoint->GetMetaInfoRuleNum(), 1u);
    EXPECT_EQ(pSite->SetDynamicNodeConfigInfo(nullptr), -1);
}

TEST_F(SiteConfigTest, AnUpgradeReplacesTheRuleFileOnlyWithANewerWholeFileOfTheSameSite) {
    const std::string strLocal = Mini("GuideURL=http://old.example/");
    // Builds a server's file from identity, version and extra root keys. It opens with a comment
    // line, so a body need not begin with a section.
    auto Server = [](const char* szId, const char* szVersion, const std::string& strRoot) {
        return std::string("; downloaded\n[System]\nSiteIdentify=") + szId +
               "\nVersion=" + szVersion + "\nRootNode=Root\n\n[Root]\nRuntimeNodeName=r\n" +
               "NodeGenerateType=Normal\nAction=Expand\n" + strRoot + "\n";
    };
    // Names the child Kid without giving its section. strNewKid below adds the section; the
    // truncated case uses this text as it is.
    const std::string strNew = Server("mINI", "2", "GuideURL=http://new.example/\nChild0=Kid");
    const std::string strNewKid = strNew +
                                  "[Kid]\nRuntimeNodeName=k\nNodeGenerateType=Normal\nRegEx=<a>\n"
                                  "Region=n\nAction=Expand\n";
    const std::string strNewScrambled = qvtest::ScrambleText(kitholm::Utf8ToGbk(strNewKid));
    struct Case {
        const char* szName;
        std::string strBody;
        int nResult;
        bool bUpgraded;
    };
    // An offer that is not newer is no error: the result is 0 and the flag stays false. A body
    // that cannot be accepted gives -1. The "too many sections" body adds RULE_FILE_MAX_SECTIONS
    // sections to [System] and [Root], so it is the bound on sections that stops it.
    const Case kCases[] = {
        // An identity that differs only in letter case is the same site.
        {"newer", strNewScrambled, 0, true},
        {"same version", qvtest::ScrambleText(Server("Mini", "1", "GuideURL=http://x/")), 0, false},
        {"older version", qvtest::ScrambleText(Server("Mini", "0", "GuideURL=http://x/")), 0,
         false},
        {"another site", qvtest::ScrambleText(Server("Other", "9", "GuideURL=http://x/")), -1,
         false},
        {"no version", qvtest::ScrambleText("[System]\nSiteIdentify=Mini\nRootNode=Root\n"), -1,
         false},
        {"not scrambled", strNewKid, -1, false},
        {"empty", "", -1, false},
        // Cut after the kid is named but before its section: the file does not load.
        {"truncated", qvtest::ScrambleText(kitholm::Utf8ToGbk(strNew)), -1, false},
        {"broken kind", qvtest::ScrambleText(Server("Mini", "3", "Action=Dance")), -1, false},
        {"too many sections",
         qvtest::ScrambleText(Server("Mini", "3", "") +
                              Numbered("[S", "]", RULE_FILE_MAX_SECTIONS)),
         -1, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        const std::string strPath = m_dir / "mini.psr";
        // The local file is written again for each case, because a successful upgrade replaces it.
        ASSERT_TRUE(qvtest::WriteRuleFile(strPath, strLocal));
        const std::string strBefore = qvtest::ReadBytes(strPath);
        CSiteConfigInfo site("Mini", 0);
        ASSERT_EQ(site.LoadFromFile(strPath.c_str()), 0);
        // Starts as the opposite of the expected answer, so the check below passes only if the
        // call sets the flag, also when it refuses.
        bool bUpgraded = !c.bUpgraded;
        // The length passed includes the terminator, so the empty body is passed as one byte.
        EXPECT_EQ(site.CheckPSRUpgrade(c.strBody.c_str(), c.strBody.size() + 1, bUpgraded),
                  c.nResult);
        EXPECT_EQ(bUpgraded, c.bUpgraded);
        // The running site keeps what it loaded.
        EXPECT_EQ(site.GetVersion(), 1u);
        EXPECT_EQ(site.GetRootNode()->GetGuideURL(), "http://old.example/");
        // Nothing is left beside the rule file.
        std::vector<std::string> vNames;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.path()))
            vNames.push_back(e.path().filename().string());
        // The new file is prepared on disk before it replaces the old one, so a leftover from any
        // outcome would appear in this listing.
        EXPECT_EQ(vNames, std::vector<std::string>{"mini.psr"});
        if (!c.bUpgraded) {
            EXPECT_EQ(qvtest::ReadBytes(strPath), strBefore);
            continue;
        }
        // Rewritten by the exporter from the server's file: its bytes differ,
        // its sections and values are the server's.
        EXPECT_NE(qvtest::ReadBytes(strPath), strNewScrambled);
        // The upgrade changes only the file, so a second site object is needed to see what was
        // installed.
        CSiteConfigInfo again("Mini", 0);
        ASSERT_EQ(again.LoadFromFile(strPath.c_str()), 0);
        EXPECT_EQ(again.GetVersion(), 2u);
        // The server's spelling is now in the file, and it loads for a site that expects "Mini".
        EXPECT_EQ(again.GetSiteIdentify(), "mINI");
        EXPECT_EQ(again.GetRootNode()->GetGuideURL(), "http://new.example/");
        ASSERT_EQ(again.GetRootNode()->GetChildCount(), 1u);
        EXPECT_EQ(again.GetRootNode()->GetChild(0)->GetRegEx(), "<a>");
    }
}

// A download cut short may still load as a site with fewer kinds; only a
// text that ends where a stored line ends is taken, and a refused one leaves
// the rule file as it was.
TEST_F(SiteConfigTest, AnUpgradeCutShortLeavesTheRuleFileByteForByte) {
    const std::string strLocal = Mini("GuideURL=http://old.example/");
    const std::string strServer =
        "[System]\nSiteIdentify=Mini\nVersion=4\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://x.example/\nChild0=Cat\n"
        "[Cat]\nRuntimeNodeName=c\nNodeGenerateType=Normal\nRegEx=<a>\nRegion=n\n"
        "GuideURL=http://x.example/cat\nAction=Expand\n";
    const std::string strWhole = qvtest::ScrambleText(strServer);
    // Where a plain text position starts in the stored text.
    auto StoredAt = [&](const std::string& strText) {
        // Each text searched for occurs once in strServer; one that also occurred earlier would
        // move the cut to another place.
        const size_t nPlain = strServer.find(strText);
        size_t nLines = 0;
        for (size_t i = 0; i < nPlain; ++i) nLines += strServer[i] == '\n';
        // Each plain byte takes eight characters, and each stored line before the position adds
        // its own break. "[System]" and its break are 9 bytes, so the next line starts at 9 * 8 +
        // 1 = 73.
        return nPlain * 8 + nLines;
    };
    const size_t nInGuide = StoredAt("ample/\nChild0");
    const size_t nInCatUrl = StoredAt("/cat\n");
    // The line before this one is "Region=n", so one character less cuts off just the break that
    // ends that stored line.
    const size_t nAfterRegion = StoredAt("GuideURL=http://x.example/cat");
    struct Case {
        const char* szName;
        size_t nCut;
        bool bUpgraded;
    };
    const Case kCases[] = {
        // The root's GuideURL "http://x.e", its child and [Cat] gone.
        {"mid-line", nInGuide, false},
        {"mid-group", nInGuide + 3, false},
        {"mid-section", nInCatUrl, false},
        // The plain line's break is there, the stored line's is not.
        {"at a line's end without its break", nAfterRegion - 1, false},
        {"whole", strWhole.size(), true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        const std::string strPath = m_dir / "mini.psr";
        ASSERT_TRUE(qvtest::WriteRuleFile(strPath, strLocal));
        const std::string strBefore = qvtest::ReadBytes(strPath);
        CSiteConfigInfo site("Mini", 0);
        ASSERT_EQ(site.LoadFromFile(strPath.c_str()), 0);
        const std::string strLog = m_dir / "cut.log";
        std::string strText;
        bool bUpgraded = !c.bUpgraded;
        {
            // The capture has its own block so that it has ended before its file is removed below.
            qvtest::LogCapture log(strLog);
            const std::string strBody = strWhole.substr(0, c.nCut);
            EXPECT_EQ(site.CheckPSRUpgrade(strBody.c_str(), strBody.size() + 1, bUpgraded),
                      c.bUpgraded ? 0 : -1);
            strText = log.Text();
        }
        // Removed so that no case can find its message in the log of the one before.
        std::filesystem::remove(strLog);
        EXPECT_EQ(bUpgraded, c.bUpgraded);
        if (!c.bUpgraded) {
            EXPECT_EQ(qvtest::ReadBytes(strPath), strBefore);
            // The message has to say both that the text was cut and which file stays in use.
            // Result -1 alone would also fit a body that was refused for another reason.
            EXPECT_NE(strText.find("is cut short, " + strPath + " is kept"), std::string::npos)
                << strText;
            continue;
        }
        CSiteConfigInfo again("Mini", 0);
        ASSERT_EQ(again.LoadFromFile(strPath.c_str()), 0);
        EXPECT_EQ(again.GetVersion(), 4u);
        ASSERT_EQ(again.GetRootNode()->GetChildCount(), 1u);
        // The last address in the file is complete, so the uncut body was installed to its end.
        EXPECT_EQ(again.GetRootNode()->GetChild(0)->GetGuideURL(), "http://x.example/cat");
    }
}

TEST_F(SiteConfigTest, AnUpgradeInstallsAFileThatLoadsAgainInTheRuleFilesFormat) {
    // Values the reader trims or unquotes, and a section line ending in '\'
    // (a GBK trail byte): the installed file must carry them as they loaded.
    const std::string strTwoRoots =
        "[System]\nSiteIdentify=Mini\nVersion=2\nRootNode=\" R\"\n"
        "[ R]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=\"http://new.example/\"\n"
        "[R]\nRuntimeNodeName=w\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://wrong.example/\n";
    // The added section ends in '\' and is not named by any kind, so loading a site does not show
    // whether it survived; the end of this test reads it directly.
    const std::string strServer = strTwoRoots + "[\xc0\\]\nName=\"\"\"\n";
    const std::string strPlainServer =
        "[System]\nSiteIdentify=Mini\nVersion=2\nRootNode=Root\n"
        "[Root]\nRuntimeNodeName=r\nNodeGenerateType=Normal\nAction=Expand\n"
        "GuideURL=http://new.example/\n";
    struct Case {
        const char* szFile;
        std::string strServer;
        const char* szRoot;
    };
    const Case kCases[] = {
        {"mini.psr", strServer, " R"},
        // A plain rule file stays plain.
        {"mini.cfg", strPlainServer, "Root"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szFile);
        const std::string strPath = m_dir / c.szFile;
        const std::string strLocal = Mini("GuideURL=http://old.example/");
        // The name decides how the local file must be stored, because the loader picks its reader
        // by the same rule.
        ASSERT_TRUE(IsPlainIniFileName(c.szFile) ? qvtest::WriteBytes(strPath, strLocal)
                                                 : qvtest::WriteRuleFile(strPath, strLocal));
        CSiteConfigInfo site("Mini", 0);
        ASSERT_EQ(site.LoadFromFile(strPath.c_str()), 0);
        // The body is scrambled for both files: the download has one format, whatever format the
        // local rule file has.
        const std::string strBody = qvtest::ScrambleText(c.strServer);
        bool bUpgraded = false;
        EXPECT_EQ(site.CheckPSRUpgrade(strBody.c_str(), strBody.size() + 1, bUpgraded), 0);
        EXPECT_TRUE(bUpgraded);

        CSiteConfigInfo again("Mini", 0);
        ASSERT_EQ(again.LoadFromFile(strPath.c_str()), 0);
        EXPECT_EQ(again.GetVersion(), 2u);
        // The section name with its blank shows that the right root was chosen.
        EXPECT_EQ(again.GetRootNode()->GetSectionNameText(), c.szRoot);
        EXPECT_EQ(again.GetRootNode()->GetGuideURL(), "http://new.example/");
        std::vector<std::string> vNames;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.path()))
            vNames.push_back(e.path().filename().string());
        EXPECT_EQ(vNames, std::vector<std::string>{c.szFile});
        // The next case lists the same directory and expects to find only its own file.
        std::filesystem::remove(strPath);
    }
    // ACE's plain writer would install " R" as "R", another root: such an
    // upgrade of a plain rule file is refused and the file kept.
    const std::string strCfg = m_dir / "raw.cfg";
    ASSERT_TRUE(qvtest::WriteBytes(strCfg, Mini("")));
    {
        CSiteConfigInfo site("Mini", 0);
        ASSERT_EQ(site.LoadFromFile(strCfg.c_str()), 0);
        const std::string strBody = qvtest::ScrambleText(strTwoRoots);
        // Starts true, so the refusal has to clear it.
        bool bUpgraded = true;
        EXPECT_EQ(site.CheckPSRUpgrade(strBody.c_str(), strBody.size() + 1, bUpgraded), -1);
        EXPECT_FALSE(bUpgraded);
        EXPECT_EQ(qvtest::ReadBytes(strCfg), Mini(""));
        // The prepared copy must be gone after the refusal, or it would lie beside the rule file
        // that was kept.
        EXPECT_FALSE(std::filesystem::exists(strCfg + ".new.cfg"));
    }
    // The section ending in '\' came through with its value.
    const std::string strPath = m_dir / "kept.psr";
    ASSERT_TRUE(qvtest::WriteRuleFile(strPath, Mini("")));
    CSiteConfigInfo site("Mini", 0);
    ASSERT_EQ(site.LoadFromFile(strPath.c_str()), 0);
    const std::string strBody = qvtest::ScrambleText(strServer);
    bool bUpgraded = false;
    ASSERT_EQ(site.CheckPSRUpgrade(strBody.c_str(), strBody.size() + 1, bUpgraded), 0);
    ASSERT_TRUE(bUpgraded);
    // Read with the importer into a bare heap, since a site's tree holds only the sections reached
    // from the root kind.
    ACE_Configuration_Heap heap;
    ASSERT_EQ(heap.open(16), 0);
    CEncodedIniImpExp imp(heap);
    ASSERT_EQ(imp.import_config(strPath.c_str()), 0);
    ACE_Configuration_Section_Key key;
    // Opened without creating, so this fails if the export dropped the '\' at the end of the
    // section line.
    ASSERT_EQ(heap.open_section(heap.root_section(), "\xc0\\", 0, key), 0);
    ACE_TString value;
    ASSERT_EQ(heap.get_string_value(key, "Name", value), 0);
    // The server wrote Name as three quotes. Reading takes off the outer pair and leaves one, and
    // the installed file must give that same single quote.
    EXPECT_STREQ(value.c_str(), "\"");
}
