// The search box's keyword dictionaries.
#include "quaverly/navigation/TKeyWordDict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace fs = std::filesystem;

namespace {

class KeyWordDictTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = fs::temp_directory_path() /
                ("kwdict-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    std::string Write(const std::string& AName, const std::string& AData) {
        const std::string path = (m_Dir / AName).string();
        std::ofstream(path, std::ios::binary) << AData;
        return path;
    }

    static std::vector<std::string> Look(const TKeyWordDict& ADict, const std::string& AText) {
        std::vector<std::string> items{"previous"};
        ADict.Lookup(AText, items);
        return items;
    }

    fs::path m_Dir;
};

}  // namespace

TEST_F(KeyWordDictTest, IndexKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"A", "a"},
        {"Ab", "ab"},
        {"ab cd", "ab"},
        {"a1", "a1"},
        {Gbk("音乐"), Gbk("音")},
        {Gbk("a音"), "a"},
        {Gbk("音"), Gbk("音")},
        // A trail byte in the range of the ASCII capitals stays as it is.
        {"\x81\x41x", "\x81\x41"},
        {"\x81", "\x81"},
    };
    for (const auto& c : cases) EXPECT_EQ(TKeyWordDict::GetIndexKey(c.first), c.second) << c.first;
}

TEST_F(KeyWordDictTest, BucketsGrowWithTheFile) {
    for (auto [nLines, nBuckets] : {std::pair{100, 256}, {1282, 256}, {1300, 260}, {2000, 400}}) {
        std::string data;
        for (int i = 0; i < nLines; ++i) data += "w" + std::to_string(i) + "\r\n";
        TKeyWordDict dict("d");
        EXPECT_TRUE(dict.LoadFromFile(Write("n.dic", data)));
        EXPECT_EQ(dict.BucketCount(), nBuckets) << nLines;
    }
}

TEST_F(KeyWordDictTest, CompletionsShortestFirstWithTheTypedTextOnTopUnlessFound) {
    TKeyWordDict dict(Gbk("歌曲名称字典"));
    // CR LF, lone CR and lone LF end lines; blanks and controls are trimmed.
    const std::string path =
        Write("songlist.dic", Gbk("  Love Story\r\nLove\rlove me tender\n\r\n\tLo\x01\r\n月亮代表我的心\r\n月亮\r\n"
                                  "月\r\na月光\r\nab\r\n音\x81\x61\r\n"));
    ASSERT_TRUE(dict.LoadFromFile(path));
    const std::vector<std::string> none;
    struct {
        std::string Text;
        std::vector<std::string> Items;
    } cases[] = {
        // An exact keyword once, shortest first.
        {"Love", {"Love", "Love Story", "love me tender"}},
        // Another case: the typed text heads the list.
        {"LOVE", {"LOVE", "Love", "Love Story", "love me tender"}},
        {"lo", {"lo", "Lo", "Love", "Love Story", "love me tender"}},
        // Longer than every keyword.
        {"Love Story Two", {"Love Story Two"}},
        {Gbk("月亮"), {Gbk("月亮"), Gbk("月亮代表我的心")}},
        {Gbk("月"), {Gbk("月"), Gbk("月亮"), Gbk("月亮代表我的心")}},
        // One letter, or a letter and a double-byte character: the letter's
        // own bucket, where "ab" is not.
        {Gbk("a月"), {Gbk("a月"), Gbk("a月光")}},
        {"A", {"A", Gbk("a月光")}},
        {"", {""}},
        // A trail byte is not a letter: 0x41 and 0x61 are two characters.
        {"\xD2\xF4\x81\x41", {"\xD2\xF4\x81\x41"}},
        {"\xD2\xF4\x81\x61", {"\xD2\xF4\x81\x61"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Look(dict, c.Text), c.Items) << c.Text;
}

TEST_F(KeyWordDictTest, MissingFileAnswersTheTypedTextOnly) {
    TKeyWordDict dict("d");
    // Before any load the items stay as they were.
    EXPECT_EQ(Look(dict, "x"), std::vector<std::string>{"previous"});
    EXPECT_FALSE(dict.LoadFromFile((m_Dir / "none.dic").string()));
    EXPECT_EQ(Look(dict, "x"), std::vector<std::string>{"x"});
}

TEST_F(KeyWordDictTest, ItemsStayWhileLoadingAndAStopWaitsForTheLoader) {
    const std::string fifo = (m_Dir / "slow.dic").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        auto dict = std::make_unique<TKeyWordDict>("d");
        // The loader blocks opening the pipe until the test writes it.
        dict->LoadFromFileAsync(fifo);
        EXPECT_TRUE(dict->Busy());
        EXPECT_EQ(Look(*dict, "ab"), std::vector<std::string>{"previous"});
        // A second load while one runs is ignored.
        dict->LoadFromFileAsync(Write("other.dic", "zz\r\n"));
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "abc\r\nabd\r\n", 10), 10);
        close(fd);
        dict->WaitForLoader();
        EXPECT_FALSE(dict->Busy());
        EXPECT_EQ(Look(*dict, "ab"), (std::vector<std::string>{"ab", "abc", "abd"}));
        EXPECT_EQ(Look(*dict, "zz"), std::vector<std::string>{"zz"});
    }
    {
        // Freed while its loader still reads: the destructor waits.
        auto dict = std::make_unique<TKeyWordDict>("d");
        dict->LoadFromFileAsync(fifo);
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "abc\r\n", 5), 5);
        close(fd);
        dict.reset();
    }
}
