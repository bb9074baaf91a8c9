// The song-record string the server's songs are cached in, and the texts of
// the usage reports.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quaverly/engineclient/LogCapture.h"
#include "quaverly/navigation/TMusicMetaInfoNode.h"
#include "quaverly/navigation/TUserADRReport.h"

namespace qvtest {
namespace {

// Checks two text formats by exact comparison. Song records are built from parallel name and value
// lists, then parsed back into a TMusicAllInfoData; usage reports are compared with whole expected
// strings. The log messages are part of the expected behaviour too, so the tests that look for
// them install a log capture before the calls and remove it at the end. The constants below are
// shared by the tests and never changed.
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF01234567";
// Values are matched to these names by position, yet the record comes out in its own order: {"D",
// "S", "M", "o"} gives key, M, S, D. "Other" does not reach the record.
const std::vector<std::string> kNames{"DiscName", "SingerName", "SongName", "Other"};

TEST(SongRecord, BuiltThenParsedGivesTheFiveFieldsEvenWithDashesInside) {
    struct {
        std::string Song, Singer, Disc;
    } const cases[] = {
        {"Moon", "Singer", "Disc"},
        {"A--B", "C-D-", "--"},     // would shift the fields unescaped
        {"back\\slash", "-", "x\\-y"},
    };
    for (const auto& c : cases) {
        const std::string text =
            TMusicMetaInfoNode::BuildMusicCompressStr(kNames, {c.Disc, c.Singer, c.Song, "o"}, kKey);
        TMusicAllInfoData data;
        TMusicMetaInfoNode::ParseStrToMusicInfo(text, data);
        EXPECT_EQ(data.NodeIdentity, "MI_Music") << text;
        EXPECT_EQ(data.MIKeyStr, kKey) << text;
        EXPECT_EQ(data.SongName, c.Song) << text;
        EXPECT_EQ(data.SingerName, c.Singer) << text;
        EXPECT_EQ(data.DiscName, c.Disc) << text;
    }
    // A plain record of an older cache reads as it did.
    EXPECT_EQ(TMusicMetaInfoNode::BuildMusicCompressStr(kNames, {"D", "S", "M", "o"}, kKey),
              "MI_Music--" + kKey + "--M--S--D");
}

TEST(SongRecord, TheFirstBlankFieldStopsAndLeavesTheLaterOnes) {
    InstallLogCapture();
    TMusicAllInfoData data;
    // Filled beforehand so the test can tell a parser that stops from one that goes on: reading
    // past the blank song would put "New" and "NewDisc" here.
    data.SingerName = "old singer";
    data.DiscName = "old disc";
    TMusicMetaInfoNode::ParseStrToMusicInfo("MI_Music--" + kKey + "-- --New--NewDisc", data);
    EXPECT_EQ(data.MIKeyStr, kKey);
    EXPECT_EQ(data.SongName, "");
    EXPECT_EQ(data.SingerName, "old singer");
    EXPECT_EQ(data.DiscName, "old disc");
    EXPECT_TRUE(LogHas("SongName is null!<TMusicMetaInfoNode.ParseStrToMusicInfo>"));

    TMusicAllInfoData untouched;
    // A record of spaces alone counts as null, so not even NodeIdentity is set.
    TMusicMetaInfoNode::ParseStrToMusicInfo("  ", untouched);
    EXPECT_EQ(untouched.NodeIdentity, "");
    EXPECT_TRUE(LogHas("AMusicCompressStr is null!<TMusicMetaInfoNode.ParseStrToMusicInfo"));
    RemoveLogCapture();
}

TEST(UsageReport, TheSixTextsCarryTheirNumberedFieldsValuesUnchanged) {
    const std::string c = "QV-CLIENT-0000042", t1 = "20261215143005", t2 = "20261215143107";
    TADRExportInfo exportInfo{c, t1, t2, kKey, "Song", "Singer"};
    exportInfo.ExportResult = 2;
    // Field 3 gives the kind of report. Option and black list reports share 3/4 and differ only in
    // field 9. Values are not escaped, so "A,B/C" stays as it is after 7/, and an empty search
    // value keeps its number, as in "8/,".
    const std::pair<std::string, std::string> cases[] = {
        {TUserADRReport::DownloadText({c, t1, t2, kKey, "A,B/C", "D/E", "%%Nav%%Song"}),
         "1/1,2/" + c + ",3/1,4/" + t1 + ",5/" + t2 + ",6/" + kKey + ",7/A,B/C,8/D/E,10/%%Nav%%Song"},
        {TUserADRReport::SearchText({c, t1, t2, "Moon", "", "1"}),
         "1/1,2/" + c + ",3/2,4/" + t1 + ",5/" + t2 + ",7/Moon,8/,11/1"},
        {TUserADRReport::SearchText({c, t1, t2, "", "", ""}),
         "1/1,2/" + c + ",3/2,4/" + t1 + ",5/" + t2 + ",7/,8/,11/"},
        {TUserADRReport::PlayText({c, t1, t2, kKey, "Song", "Singer"}),
         "1/1,2/" + c + ",3/3,4/" + t1 + ",5/" + t2 + ",6/" + kKey + ",7/Song,8/Singer,"},
        {TUserADRReport::OptionText({c, t1, t2}), "1/1,2/" + c + ",3/4,4/" + t1 + ",5/" + t2 + ",9/1"},
        {TUserADRReport::BlackListText({c, t1, t2}), "1/1,2/" + c + ",3/4,4/" + t1 + ",5/" + t2 + ",9/2"},
        {TUserADRReport::ExportText(exportInfo),
         "1/1,2/" + c + ",3/5,4/" + t1 + ",5/" + t2 + ",6/" + kKey + ",7/Song,8/Singer,12/2"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
    // The same length as t1 and t2, whose form is fourteen digits.
    EXPECT_EQ(TUserADRReport::NowText().size(), 14u);
}

TEST(UsageReport, WithoutTheCheckHealthTaskAReportIsLoggedAsFailedAndDropped) {
    InstallLogCapture();
    TUserADRReport report;
    // Nothing is set up for the report to go to, so the failure must show both in the -1 returned
    // and in a log line naming the method called.
    EXPECT_EQ(report.ReportPlayInfo({"c", "t", "t", kKey, "s", "s"}), -1);
    EXPECT_EQ(report.ReportBlackListInfo({"c", "t", "t"}), -1);
    EXPECT_TRUE(LogHas("KRSHandleADRReport failed!<TUserADRReport.ReportPlayInfo>"));
    EXPECT_TRUE(LogHas("KRSHandleADRReport failed!<TUserADRReport.ReportBlackListInfo>"));
    RemoveLogCapture();
}

}  // namespace
}  // namespace qvtest
