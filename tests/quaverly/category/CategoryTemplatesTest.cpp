// Reading the category templates of "CMConfig.ini".
#include "quaverly/category/TCategoryAutoCfg.h"

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "quaverly/category/CategoryFiles.h"
#include "quaverly/metadata/MetadataFixture.h"
#include "support/TempDir.h"

namespace {

// Each test writes a small template ini into a temporary folder, builds a TCategoryAutoCfg from it
// and compares the resulting records with what the text says. The configuration is read during
// construction, so its records and any logged messages are available at once. Records of sections
// named by the root keys land in RootRecords, and those reached through static children or dynamic
// rules land in OtherRecords, whose order shows the order of the walk. The cases cover flag
// parsing, the order of the walk, circular references, and limits on fan-out and oversized counts.
class TemplatesTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its folder.
    void SetUp() override { ASSERT_TRUE(m_Dir.ok()); }
    // Every call writes the same file name, so a second call in one test replaces the earlier
    // text; the object returned before keeps the records it has already read.
    std::unique_ptr<TCategoryAutoCfg> Read(const std::string& AText) {
        const std::string sFile = m_Dir / "CMConfig.ini";
        qvtest::WriteFile(sFile, AText);
        return std::make_unique<TCategoryAutoCfg>(sFile);
    }
    qvtest::TempDir m_Dir;
};

}  // namespace

TEST_F(TemplatesTest, FlagsChangeOnlyForTheExactWord) {
    auto cfg = Read(
        "[System]\nRootNodeCount=3\nRootNode0=Lower\nRootNode1=Exact\nRootNode2=Missing\n"
        "[Lower]\nCanOwnMI=true\nRemoveIfEmpty=TRUE\nCanPlay=false\nAutoExpand=FALSE\n"
        "[exact]\nCanOwnMI=True\nKeptMIAfterDispatch=True\nRemoveIfEmpty= True \nDeleteMIInstance=True\n"
        "CanOwnChildCategory=True\nCanCreateChildCategoryManually=True\nCanBeDeletedManually=True\n"
        "CanPlay=False\nAutoExpand=False\nSpecialProperty=KeepRecent50\nAutoNodeAcceptMIRule= * \n");
    ASSERT_EQ(cfg->RootRecords.size(), 3u);
    // The text has no Version key, so this is the default for a file that exists; a file that is
    // absent leaves Version empty instead.
    EXPECT_EQ(cfg->Version, "2.0");
    const TCategoryRecord& lower = *cfg->RootRecords[0];
    // The defaults differ by flag: CanOwnMI and RemoveIfEmpty start false, CanPlay and AutoExpand
    // start true. Each is given the opposite word in the wrong case here, so a parser that ignored
    // case would flip all four.
    EXPECT_FALSE(lower.CanOwnMI);
    EXPECT_FALSE(lower.RemoveIfEmpty);
    EXPECT_TRUE(lower.CanPlay);
    EXPECT_TRUE(lower.AutoExpand);
    // Section names match without case, values are trimmed.
    const TCategoryRecord& exact = *cfg->RootRecords[1];
    EXPECT_TRUE(exact.CanOwnMI && exact.KeptMIAfterDispatch && exact.RemoveIfEmpty && exact.DeleteMIInstance &&
                exact.CanOwnChildCategory && exact.CanCreateChildCategoryManually && exact.CanBeDeletedManually);
    EXPECT_FALSE(exact.CanPlay);
    EXPECT_FALSE(exact.AutoExpand);
    // The section doesn't mention this flag, so it keeps its default of false.
    EXPECT_FALSE(exact.DispatchToFirstChildOnly);
    EXPECT_EQ(exact.SpecialProperty, "KeepRecent50");
    EXPECT_EQ(exact.AutoNodeAcceptMIRule, "*");
    // A section that is not there: every default.
    const TCategoryRecord& missing = *cfg->RootRecords[2];
    EXPECT_TRUE(missing.NodeName.empty() && !missing.CanOwnMI && missing.CanPlay && missing.AutoExpand);
}

TEST_F(TemplatesTest, TreeIsReadInPreOrderWithSharedSectionsTwiceAndRulesSplitAtTheFirstComma) {
    auto cfg = Read(
        "[System]\nVersion=3.1\nRootNodeCount=2\nRootNode0=A\n"
        "[A]\nNodeName=a\nStaticChildCount=2\nStaticChild0=Shared\nStaticChild1=B\n"
        "DynamicCreateChildRuleCount=3\nDynamicCreateChildRule0=Dyn,($C[I:1]=1)|($C[S:x,y]=x,y)\n"
        "DynamicCreateChildRule1=NoComma\nDynamicCreateChildRule2=Dyn,*\n"
        "[B]\nNodeName=b\nStaticChildCount=x\nStaticChild0=Unread\nDynamicCreateChildRuleCount=1\n"
        "DynamicCreateChildRule0=Shared,*\n"
        "[Shared]\nNodeName=shared\n[Dyn]\nNodeName=$M[SingerName]\n[Unread]\nNodeName=u\n");
    EXPECT_EQ(cfg->Version, "3.1");
    // The second root key is missing: the section with the empty name, all defaults.
    ASSERT_EQ(cfg->RootRecords.size(), 2u);
    EXPECT_EQ(cfg->RootRecords[1]->NodeName, "");
    const TCategoryRecord& a = *cfg->RootRecords[0];
    EXPECT_EQ(a.StaticChildren, (std::vector<std::string>{"Shared", "B"}));
    // "NoComma" has no comma to split at, so its template name is empty, yet it keeps its slot and
    // the rules after it keep their indexes.
    EXPECT_EQ(a.DynamicChildTemplates, (std::vector<std::string>{"Dyn", "", "Dyn"}));
    EXPECT_EQ(a.DynamicChildRules[0], "($C[I:1]=1)|($C[S:x,y]=x,y)");
    EXPECT_EQ(a.DynamicChildRules[2], "*");
    // Pre-order, statics before dynamics, a section once per referring record
    // (the empty name too); a count that is not a number reads nothing.
    std::vector<std::string> names;
    for (const auto& p : cfg->OtherRecords) names.push_back(p->NodeName);
    // Shared appears twice because both A and B refer to it, the second time beneath B and
    // therefore before A's dynamic children. Dyn appears once although two of A's rules name it.
    // The last, empty name comes from the "NoComma" rule, since the missing second root is in
    // RootRecords.
    EXPECT_EQ(names, (std::vector<std::string>{"shared", "b", "shared", "$M[SingerName]", ""}));
    // A lookup finds the record read last.
    EXPECT_EQ(cfg->FindRecord("Shared"), cfg->OtherRecords[2].get());
    // Lookup by section name respects case, unlike the matching of section names in the ini file.
    EXPECT_EQ(cfg->FindRecord("shared"), nullptr);
    EXPECT_EQ(cfg->FindRecord("Unread"), nullptr);
}

// Three references are circular: Top to itself, Mid back to Top, and Mid to itself through a
// dynamic rule. Only the offending entry is dropped, so Mid and Leaf are still read.
TEST_F(TemplatesTest, AReferenceBackToASectionBeingReadIsRefused) {
    // Capture has to be on before Read, because the refusal is logged while the configuration is
    // being constructed.
    qvtest::InstallLogCapture();
    auto cfg = Read(
        "[System]\nRootNodeCount=1\nRootNode0=Top\n"
        "[Top]\nStaticChildCount=2\nStaticChild0=Top\nStaticChild1=Mid\n"
        "[Mid]\nStaticChildCount=1\nStaticChild0=Top\nDynamicCreateChildRuleCount=2\n"
        "DynamicCreateChildRule0=Mid,*\nDynamicCreateChildRule1=Leaf,*\n[Leaf]\nNodeName=leaf\n");
    qvtest::RemoveLogCapture();
    ASSERT_EQ(cfg->RootRecords.size(), 1u);
    EXPECT_EQ(cfg->RootRecords[0]->StaticChildren, std::vector<std::string>{"Mid"});
    ASSERT_EQ(cfg->OtherRecords.size(), 2u);
    const TCategoryRecord& mid = *cfg->OtherRecords[0];
    EXPECT_TRUE(mid.StaticChildren.empty());
    EXPECT_EQ(mid.DynamicChildTemplates, std::vector<std::string>{"Leaf"});
    EXPECT_TRUE(qvtest::LogHas("(GUI) Category template [Mid] refers to [Top] as a static child, which contains "
                               "it: reference ignored <TCategoryAutoCfg.ReadTemplate>"));
}

TEST_F(TemplatesTest, MissingFileGivesNoTemplatesAndFanOutStopsAtTheLimitAndAtTheKeys) {
    TCategoryAutoCfg none(m_Dir / "absent.ini");
    EXPECT_TRUE(none.RootRecords.empty());
    EXPECT_TRUE(none.Version.empty());
    // Each level names both sections of the next: without a limit 2^40 records.
    std::string s = "[System]\nRootNodeCount=1\nRootNode0=L0\n";
    for (int i = 0; i < 40; ++i)
        for (const char* sName : {"L", "M"})
            s += "[" + std::string(sName) + std::to_string(i) + "]\nStaticChildCount=2\nStaticChild0=L" +
                 std::to_string(i + 1) + "\nStaticChild1=M" + std::to_string(i + 1) + "\n";
    auto cfg = Read(s);
    // Roots and other records count together towards the limit, and the equality shows that
    // reading fills it exactly before stopping.
    EXPECT_EQ(cfg->RootRecords.size() + cfg->OtherRecords.size(), static_cast<size_t>(TCategoryAutoCfg::kMaxRecords));
    // A count far beyond the keys names the empty section once, and a child
    // named twice is one child: the record holds what its keys say.
    cfg = Read("[System]\nRootNodeCount=1\nRootNode0=A\n[A]\nStaticChildCount=4000\nStaticChild0=B\n"
               "StaticChild1=B\nDynamicCreateChildRuleCount=4000\nDynamicCreateChildRule0=B,*\n"
               "DynamicCreateChildRule1=B,*\nDynamicCreateChildRule2=B,$M[SingerName]\n");
    ASSERT_EQ(cfg->RootRecords.size(), 1u);
    EXPECT_EQ(cfg->RootRecords[0]->StaticChildren, (std::vector<std::string>{"B", ""}));
    // Duplicates are judged by template and rule together: the second "B,*" is dropped, while B
    // with the singer rule stays as an entry of its own. The thousands of missing keys collapse
    // into one empty pair.
    EXPECT_EQ(cfg->RootRecords[0]->DynamicChildTemplates, (std::vector<std::string>{"B", "B", ""}));
    EXPECT_EQ(cfg->RootRecords[0]->DynamicChildRules, (std::vector<std::string>{"*", "$M[SingerName]", ""}));
    // B and the empty section, for the static children and for the dynamic rules.
    EXPECT_EQ(cfg->OtherRecords.size(), 4u);
}
