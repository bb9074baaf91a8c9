// The preferred-file rules and the candidate table of a download point.
#include "quaverly/mitask/TMIDPSelectRule.h"
#include "quaverly/mitask/TMITaskDPSelectTable.h"

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

TMIKey Code(uint8_t AByte) {
    TMIKey key{};
    key.fill(AByte);
    return key;
}

const char* const kHighMP3 =
    "$Ffksize([SongMirror].Info[FileSize])>=3072,$Ffksize([SongMirror].Info[FileSize])<=8192,"
    "[SongMirror].Info[FileFormat]=MP3";

TEST(MIDPSelectRule, ConditionsOnSizeAndFormat) {
    struct Case {
        const char* Rule;
        uint32_t Size;
        const char* Format;
        bool Matches;
    } cases[] = {
        {"$Ffksize([SongMirror].Info[FileSize])>=1024,$Ffksize([SongMirror].Info[FileSize])<3072",
         1024, "mp3", true},
        {"$Ffksize([SongMirror].Info[FileSize])>=1024,$Ffksize([SongMirror].Info[FileSize])<3072",
         3071, "wma", true},
        {"$Ffksize([SongMirror].Info[FileSize])>=1024,$Ffksize([SongMirror].Info[FileSize])<3072",
         3072, "mp3", false},
        {"$Ffksize([SongMirror].Info[FileSize])>=1024,$Ffksize([SongMirror].Info[FileSize])<3072",
         1023, "mp3", false},
        {"$Ffksize([SongMirror].Info[FileSize])<1024", 0, "mp3", true},
        // Lower case, a bare ">": an exclusive lower bound.
        {"filesize>100", 100, "mp3", false},
        {"filesize>100", 101, "mp3", true},
        // Format only: any size, any letter case.
        {"[SongMirror].Info[FileFormat]=MP3", 0, "mp3", true},
        {"[SongMirror].Info[FileFormat]=MP3", 4000000000u, "Mp3", true},
        {"[SongMirror].Info[FileFormat]=MP3", 10, "wma", false},
        {kHighMP3, 8192, "MP3", true},
        {kHighMP3, 8193, "MP3", false},
        {kHighMP3, 5000, "rm", false},
    };
    for (const Case& c : cases) {
        TMIDPSelectRule rule(0);
        ASSERT_TRUE(rule.ParseRule(c.Rule)) << c.Rule;
        EXPECT_EQ(rule.Matches(c.Size, c.Format), c.Matches)
            << c.Rule << " " << c.Size << " " << c.Format;
    }
    for (const char* bad : {"[SongMirror].Info[Bitrate]=128", "", "filesize>=12k", "filesize<=-5",
                            "filesize>99999999999"}) {
        TMIDPSelectRule rule(0);
        EXPECT_FALSE(rule.ParseRule(bad)) << bad;
    }
}

TEST(MIDPSelectRuleList, FirstMatchingRuleGivesThePriority) {
    TMIDPSelectRuleList list;
    // Names of the program's rule table, in the user's order; unknown names add nothing.
    ASSERT_TRUE(list.LoadFromRuleNames({kitholm::Utf8ToGbk("高质量的MP3文件"), "no such rule",
                                        kitholm::Utf8ToGbk("任意质量WMA文件")}));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetMatchedRuleIndex(4000, "mp3"), 0);
    EXPECT_EQ(list.GetMatchedRuleIndex(100, "WMA"), 1);
    EXPECT_EQ(list.GetMatchedRuleIndex(100, "mp3"), -1);

    // The second text does not parse: the first stays, the load fails.
    EXPECT_FALSE(
        list.LoadFromRuleTexts({kHighMP3, "nothing to see", "[SongMirror].Info[FileFormat]=RM"}));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetMatchedRuleIndex(100, "rm"), -1);

    // No names: no rules, every candidate -1.
    EXPECT_TRUE(list.LoadFromRuleNames({}));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.GetMatchedRuleIndex(4000, "mp3"), -1);
}

struct MITaskDPSelectTableTest : ::testing::Test {
    TMITaskDPSelectTable table{nullptr};
    std::vector<int> Priorities(const std::vector<std::unique_ptr<TMIDPSelectRecord>>& AList) {
        std::vector<int> v;
        for (const auto& r : AList) v.push_back(r->Priority);
        return v;
    }
};

TEST_F(MITaskDPSelectTableTest, SortsByPriorityThenSeedWithUnmatchedLast) {
    const int32_t prio[] = {1, -1, 0, 1};
    const int32_t seed[] = {5, 7, 9, 2};
    for (int i = 0; i < 4; ++i)
        table.AddDPSelectRecord(Code(static_cast<uint8_t>(i + 1)), prio[i], "mp3", 10)->RandomSeed =
            seed[i];
    EXPECT_EQ(table.TotalCount, 4);
    table.Sort();
    ASSERT_EQ(Priorities(table.Records), (std::vector<int>{0, 1, 1, -1}));
    // The two of priority 1 by seed: 2 (the fourth) before 5 (the first).
    EXPECT_EQ(table.Records[1]->DPAccessCode, Code(4));
    EXPECT_EQ(table.Records[2]->DPAccessCode, Code(1));
    for (const auto& r : table.Records) EXPECT_EQ(r->RandomSeed, 0);
    EXPECT_EQ(table.GetProgressText(), "0/4");
}

TEST_F(MITaskDPSelectTableTest,
       FurtherDownloadURLsBecomeDuplicatesInCheckRightAfterTheirCandidate) {
    table.AddDPSelectRecord(Code(1), 0, "mp3", 10);
    table.AddDPSelectRecord(Code(2), 0, "mp3", 20);
    table.AddDPSelectRecord(Code(1), Code(0xA1));
    ASSERT_EQ(table.GetRecordCount(), 2);
    EXPECT_TRUE(table.Records[0]->HasDLAccessCode);
    EXPECT_EQ(table.Records[0]->DPDLAccessCode, Code(0xA1));
    table.AddDPSelectRecord(Code(1), Code(0xA2));
    table.AddDPSelectRecord(Code(1), Code(0xA3));
    ASSERT_EQ(table.GetRecordCount(), 4);
    // Primary first, then its duplicates newest first, then the next candidate.
    EXPECT_EQ(table.Records[1]->DPDLAccessCode, Code(0xA3));
    EXPECT_EQ(table.Records[2]->DPDLAccessCode, Code(0xA2));
    EXPECT_EQ(table.Records[3]->DPAccessCode, Code(2));
    EXPECT_FALSE(table.Records[1]->Primary);
    EXPECT_TRUE(table.Records[1]->Checking);
    EXPECT_EQ(table.Records[1]->DPInfo.SizeKB, 10u);
    EXPECT_EQ(table.WorkingDPCount, 2);
    EXPECT_EQ(table.TotalCount, 4);
    // A code nobody has changes nothing.
    table.AddDPSelectRecord(Code(9), Code(0xA4));
    EXPECT_EQ(table.GetRecordCount(), 4);
}

TEST_F(MITaskDPSelectTableTest, HealthyRecordsStayOrderedAndDegradedOnesGoBehindEveryRankedOne) {
    table.AddDPSelectRecord(Code(1), 2, "mp3", 10);
    table.AddDPSelectRecord(Code(2), 0, "mp3", 10);
    table.AddDPSelectRecord(Code(3), 1, "mp3", 10);
    table.AddDPSelectRecord(Code(4), -1, "mp3", 10);
    table.Sort();
    for (int i = 0; i < 4; ++i) ASSERT_NE(table.GetNextUncheckedRecord(), nullptr);
    EXPECT_EQ(table.GetNextUncheckedRecord(), nullptr);
    EXPECT_EQ(table.WorkingDPCount, 4);
    // Priority 0 answers degraded, then 2, then the unranked one, then 1.
    table.MoveToHealthOkRecords(Code(2), TMIKey{}, "http://a/0", true);
    table.MoveToHealthOkRecords(Code(1), TMIKey{}, "http://a/2", false);
    table.MoveToHealthOkRecords(Code(4), TMIKey{}, "http://a/u", false);
    table.MoveToHealthOkRecords(Code(3), TMIKey{}, "http://a/1", false);
    EXPECT_EQ(table.WorkingDPCount, 0);
    EXPECT_EQ(table.GetRecordCount(), 0);
    ASSERT_EQ(table.GetHealthOkCount(), 4);
    std::vector<std::string> urls;
    for (const auto& r : table.HealthOkRecords) urls.push_back(r->DPInfo.URL);
    // Sorted records carry seed 0: equal priorities keep their answer order.
    EXPECT_EQ(urls,
              (std::vector<std::string>{"http://a/1", "http://a/2", "http://a/0", "http://a/u"}));
    EXPECT_EQ(table.GetProgressText(), "4/4");
}

TEST_F(MITaskDPSelectTableTest, RemovingAFailedCandidateKeepsTheDuplicatesThatHaveADownloadURL) {
    table.AddDPSelectRecord(Code(1), 0, "mp3", 10);
    table.AddDPSelectRecord(Code(2), 0, "mp3", 10);
    ASSERT_NE(table.GetNextUncheckedRecord(), nullptr);  // Code(1) in check
    // A duplicate with its own download URL, made while the primary has none.
    table.Records[0]->HasDLAccessCode = true;
    table.AddDPSelectRecord(Code(1), Code(0xB1));
    table.Records[0]->HasDLAccessCode = false;
    ASSERT_EQ(table.GetRecordCount(), 3);
    EXPECT_EQ(table.WorkingDPCount, 2);
    // The candidate failed before any download URL was known.
    table.RemoveDPSelectRecord(Code(1), Code(1));
    ASSERT_EQ(table.GetRecordCount(), 2);
    EXPECT_EQ(table.Records[0]->DPDLAccessCode, Code(0xB1));
    EXPECT_EQ(table.Records[1]->DPAccessCode, Code(2));
    EXPECT_EQ(table.WorkingDPCount, 1);
    // Both codes name the duplicate exactly: it goes alone.
    table.RemoveDPSelectRecord(Code(1), Code(0xB1));
    ASSERT_EQ(table.GetRecordCount(), 1);
    EXPECT_EQ(table.WorkingDPCount, 0);
    // Unknown codes change nothing; the total never falls.
    table.RemoveDPSelectRecord(Code(7), Code(7));
    EXPECT_EQ(table.GetRecordCount(), 1);
    EXPECT_EQ(table.TotalCount, 3);
}

}  // namespace
