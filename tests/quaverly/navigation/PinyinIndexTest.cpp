// The pinyin quick-search index over the common characters.
#include "quaverly/navigation/TPYFastSearchManager.h"

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

std::string Gbk(const char* AUtf8) {
    return kitholm::Utf8ToGbk(AUtf8);
}

std::vector<void*> Find(const TPYFastSearchManager& AIndex, const std::string& AQuery) {
    TPYSearchItemResultList results;
    AIndex.Search(AQuery, results);
    std::vector<void*> out;
    for (int32_t i = 0; i < results.GetCount(); ++i) out.push_back(results.GetItem(i)->Object);
    return out;
}

}  // namespace

TEST(PinyinIndex, NamesAreFoundByTheirInitials) {
    TPYFastSearchManager index;
    EXPECT_EQ(index.ToInitials(Gbk("音乐")), "YL");
    EXPECT_EQ(index.ToInitials(Gbk("MP3音乐 x")), "MP3YL X");
    int music = 0, digits = 0, latin = 0;
    index.AddSearchItem(Gbk("音乐"), kPYLibraryCategory, &music);
    index.AddSearchItem("2046", kPYLibrarySong, &digits);
    index.AddSearchItem("abba", kPYLibrarySong, &latin);
    index.AddSearchItem("", kPYLibrarySong, &latin);
    struct {
        const char* Query;
        std::vector<void*> Found;
    } cases[] = {{"Y", {&music}}, {"YL", {&music}}, {"L", {}},     {"YX", {}},       {"yl", {}},
                 {"Yl", {}},      {"2", {&digits}}, {"20", {&digits}}, {"A", {&latin}}, {"AB", {&latin}},
                 {"", {}}};
    for (const auto& c : cases) EXPECT_EQ(Find(index, c.Query), c.Found) << c.Query;
    TPYSearchItemResultList results;
    index.Search("Y", results);
    EXPECT_EQ(results.GetItem(0)->Kind, kPYLibraryCategory);
    EXPECT_EQ(results.GetItem(1), nullptr);
}

TEST(PinyinIndex, EachAddIsAnEntryAndARemovalTakesOne) {
    TPYFastSearchManager index;
    int a = 0;
    index.AddSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    index.AddSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    EXPECT_EQ(Find(index, "GS").size(), 2u);
    index.RemoveSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    EXPECT_EQ(Find(index, "GS").size(), 1u);
    EXPECT_EQ(Find(index, "G").size(), 1u);
    // Another kind: the first-character list lets go, the two-letter bucket does not.
    index.RemoveSearchItem(Gbk("歌手"), kPYLibrarySong, &a);
    EXPECT_EQ(Find(index, "G").size(), 0u);
    EXPECT_EQ(Find(index, "GS").size(), 1u);
}
