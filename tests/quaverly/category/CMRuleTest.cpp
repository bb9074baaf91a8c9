// The rule language of the categories: parsing and evaluation for one song.
#include "quaverly/category/TCMRule.h"

#include <gtest/gtest.h>

#include "CategoryFixture.h"
#include "quaverly/category/TCategory.h"

namespace {

// A category that counts the operands it resolves.
struct TCountingCategory : TCategory {
    using TCategory::TCategory;
    using TCategory::ResolveOperand;
    // Counts the call and then leaves the result to the base, so a rule evaluates just as it would
    // against a plain TCategory.
    TCMValue ResolveOperand(const TCMOperand& AOperand, const TMIKey& AKey) const override {
        ++Resolved;
        return TCategory::ResolveOperand(AOperand, AKey);
    }
    // Mutable because ResolveOperand is const. The count runs on across rules, so a test that
    // reads it sets it back to zero first.
    mutable int Resolved = 0;
};

class RuleTest : public qvtest::CategoryTest {
protected:
    void SetUp() override {
        CategoryTest::SetUp();
        // Opens the manager first: the category below is built on m_Categories. Its name "Jay" is
        // what $P[NodeName] gives in the rules.
        Open();
        m_pCategory = std::make_unique<TCountingCategory>(m_Categories.get(), nullptr, "Jay", true);
    }
    void TearDown() override {
        // The category was built on a raw pointer to the manager, so it goes before the base
        // fixture is torn down.
        m_pCategory.reset();
        CategoryTest::TearDown();
    }
    // Parses into a fresh rule each time, so nothing of an earlier rule carries over; the operands
    // are resolved through m_pCategory, which counts them.
    bool Eval(const std::string& ARule, const TMIKey& AKey) {
        TCMRule rule(m_pCategory.get());
        rule.SetText(ARule, "");
        return rule.Evaluate(AKey);
    }
    std::unique_ptr<TCountingCategory> m_pCategory;
};

}  // namespace

// Typed operands decide how a comparison is made: 5 is below 10 as integers, but above it as text,
// where "5" is compared with "1". A plain text takes the other side's type, so "5.0" equals the
// integer 5 and "2.5" counts as True. A value that does not convert fails every integer comparison
// tried here, even with itself, as $C[I:abc] shows.
TEST_F(RuleTest, TableOfRules) {
    // The cases point at these keys, so they are kept in locals that outlive the table.
    const TMIKey jay = FinishedSong("s1", Gbk("周杰伦"))->MIKey;
    // A blank singer and " NULL " both resolve to 其他歌手, the name the table expects for them.
    const TMIKey nameless = FinishedSong("s2", " ")->MIKey;
    const TMIKey nulled = FinishedSong("s3", " NULL ")->MIKey;
    TMetaInfo* pending = AddSong("s4", "x");
    const TMIKey unfinished = pending->MIKey;
    struct {
        std::string Rule;
        const TMIKey* Song;
        bool Expected;
    } cases[] = {
        {"*", &jay, true},
        {"  *  ", &jay, true},
        {"None", &jay, false},
        {" None ", &jay, false},
        {"", &jay, false},
        {"no operator", &jay, false},
        {"$M[SingerName]=" + Gbk("周杰伦"), &jay, true},
        {"$M[SingerName] = " + Gbk("其他歌手"), &jay, false},
        {"$M[SingerName]=" + Gbk("其他歌手"), &nameless, true},
        {"$M[SingerName]=" + Gbk("其他歌手"), &nulled, true},
        {"$M[ SingerName ]=$C[S: " + Gbk("周杰伦") + " ]", &jay, true},
        {"$m[SingerName]=", &jay, true},  // the letter keeps its case: unknown, the empty text
        {"$M[AllMAttachedFileReady]=$C[B:True]", &jay, true},
        {"$M[AllMAttachedFileReady]=$C[B:T]", &unfinished, false},
        {"$M[AllMAttachedFileReady]=$C[B:False]", &unfinished, true},
        {"$P[NodeName]=Jay", &jay, true},
        {"$P[NodeName]=jay", &jay, false},
        // "yes" is no Boolean: the empty text, which no Boolean equals.
        {"$C[B:yes]=", &jay, true},
        {"$C[B:yes]=$C[B:True]", &jay, false},
        {"$C[B:yes]!=$C[B:True]", &jay, false},
        {"$C[I:5]<$C[I:10]", &jay, true},
        {"$C[S:5]>$C[S:10]", &jay, true},
        {"$C[S:5]<$C[S:10]", &jay, false},
        {"$C[I:-7]<=$C[I:-7]", &jay, true},
        {"$C[I:5]=5.0", &jay, true},
        {"$C[I:5]>=abc", &jay, false},
        {"$C[I:abc]=$C[I:abc]", &jay, false},
        {"$C[I:99999999999]>0", &jay, false},
        {"$C[B:True]=$C[I:-1]", &jay, true},
        {"$C[B:False]<$C[B:True]", &jay, true},
        {"TRUE=$C[B:T]", &jay, true},
        {"2.5=$C[B:T]", &jay, true},
        {"maybe=$C[B:T]", &jay, false},
        {"$C[X:1]=", &jay, true},
        {"a!=b=c", &jay, true},
        {"a<b", &jay, true},
        {"b>a", &jay, true},
        {"(a=a)|(a=b)", &jay, true},
        {"(a=b)|(a=a)", &jay, true},
        {"(a=b)|(a=c)", &jay, false},
        {"(a=a)&(b=b)&(c=c)", &jay, true},
        {"(a=a)&(a=b)", &jay, false},
        {"((a=a)|(a=b))&(c=c)", &jay, true},
        {"((a=b)|(a=c))&(c=c)", &jay, false},
        // Split at the "&" met last: "a=a)|(a=b" is not a rule.
        {"(a=a)|(a=b)&(c=c)", &jay, false},
        {"(a=a)|(a=a", &jay, false},
        {"(a=a))|((a=a)", &jay, false},
        {"(a=a) |(a=a)", &jay, false},
        {"a=a|b=b", &jay, false},
        {"(a=a)|", &jay, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Eval(c.Rule, *c.Song), c.Expected) << c.Rule;
}

// Parsing alone needs no category, hence the null ones. "!=" is looked for before "=": the other
// way round, "a!=b=c" would split into "a!" and "b=c".
TEST_F(RuleTest, ParseKeepsTheOperatorSearchOrderAndTheSplit) {
    TCMRule rule(nullptr);
    rule.SetText(" a!=b=c ", " Tpl ");
    EXPECT_EQ(rule.Text, "a!=b=c");
    EXPECT_EQ(rule.ChildTemplate, "Tpl");
    EXPECT_EQ(rule.Operator, TCMOperator::NotEqual);
    EXPECT_EQ(rule.LeftOperand, "a");
    EXPECT_EQ(rule.RightOperand, "b=c");

    // The split takes the outer brackets off as well, so the first part keeps an unpaired ")" and
    // "(" from its middle.
    TCMRule mixed(nullptr);
    mixed.SetText("(a=1)|(b=2)&(c=3)", "");
    EXPECT_EQ(mixed.Combinator, TCMCombinator::And);
    ASSERT_EQ(mixed.SubRules.size(), 2u);
    EXPECT_EQ(mixed.SubRules[0]->Text, "a=1)|(b=2");
    EXPECT_EQ(mixed.SubRules[1]->Text, "c=3");

    // A pair of brackets around the whole rule makes one level of its own: a single sub-rule
    // without a combinator, whose text is then split at the "|".
    TCMRule wrapped(nullptr);
    wrapped.SetText("((a=1)|(b=2))", "");
    EXPECT_EQ(wrapped.Combinator, TCMCombinator::Unset);
    ASSERT_EQ(wrapped.SubRules.size(), 1u);
    EXPECT_EQ(wrapped.SubRules[0]->Combinator, TCMCombinator::Or);
    EXPECT_EQ(wrapped.SubRules[0]->SubRules.size(), 2u);
}

// Each comparison resolves two operands, plain texts included, so the count tells how many
// sub-rules were evaluated: 2 means the first one decided, 4 the second, 6 that all three were
// needed.
TEST_F(RuleTest, OrStopsAtTheFirstTrueAndAndAtTheFirstFalse) {
    const TMIKey key = FinishedSong("s", "Jay")->MIKey;
    struct {
        const char* Rule;
        bool Expected;
        int Resolved;
    } cases[] = {
        {"($P[NodeName]=Jay)|($M[SingerName]=x)|(a=b)", true, 2},
        {"($P[NodeName]=x)|($M[SingerName]=Jay)|(a=b)", true, 4},
        {"($P[NodeName]=x)&($M[SingerName]=Jay)&(a=a)", false, 2},
        {"($P[NodeName]=Jay)&($M[SingerName]=Jay)&(a=b)", false, 6},
    };
    for (const auto& c : cases) {
        // The cases share one category, so the count starts anew for each.
        m_pCategory->Resolved = 0;
        EXPECT_EQ(Eval(c.Rule, key), c.Expected) << c.Rule;
        EXPECT_EQ(m_pCategory->Resolved, c.Resolved) << c.Rule;
    }
}

TEST(RuleValues, ConversionsToNames) {
    EXPECT_EQ(CMValueToText(TCMValue::Integer(-12)), "-12");
    EXPECT_EQ(CMValueToText(TCMValue::Boolean(true)), "True");
    EXPECT_EQ(CMValueToText(TCMValue::Text("x")), "x");
    // An invalid value gives the empty text whatever its type, not a zero.
    EXPECT_EQ(CMValueToText(TCMValue::Invalid(TCMValue::kInteger)), "");
}
