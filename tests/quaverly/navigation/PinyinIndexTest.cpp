// The pinyin quick-search index.
#include "quaverly/navigation/TPYFastSearchManager.h"

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Checks a search index that files objects under the initials of their names and finds them by the
// start of those initials. Each test fills its own index with addresses of local ints, which serve
// only as identities, and queries it through a helper that reduces the results to object pointers.
// Comparing those pointer lists checks the number and order of hits as well as which objects were
// found. One-letter and longer queries are both tried after removals, since an entry has to vanish
// from both.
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
    // ASCII passes through beside the converted characters: digits and the space stay, and the
    // lowercase x becomes X.
    EXPECT_EQ(index.ToInitials(Gbk("MP3音乐 x")), "MP3YL X");
    int music = 0, digits = 0, latin = 0;
    index.AddSearchItem(Gbk("音乐"), kPYLibraryCategory, &music);
    index.AddSearchItem("2046", kPYLibrarySong, &digits);
    index.AddSearchItem("abba", kPYLibrarySong, &latin);
    // The empty name shares latin's pointer, so if "A" also matched this entry, the pointer would
    // appear twice and the comparison would fail.
    index.AddSearchItem("", kPYLibrarySong, &latin);
    // Matching starts at the first initial and respects case: 音乐 is filed as YL, so "Y" and "YL"
    // find it while "L", "YX" and "yl" do not. An empty query finds nothing rather than
    // everything.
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
    // One hit means index 1 is past the end, which gives null.
    EXPECT_EQ(results.GetItem(1), nullptr);
}

TEST(PinyinIndex, RarerCharactersTakeTheInitialOfTheirReading) {
    TPYFastSearchManager index;
    // Level-2 characters of GB2312 and characters GBK adds, each with one reading.
    const std::pair<const char*, const char*> cases[] = {
        {"尬", "G"}, {"鑫", "X"}, {"淼", "M"}, {"焱", "Y"}, {"赟", "Y"}, {"冂", "J"},  {"讠", "Y"},
        {"亻", "R"}, {"锕", "A"}, {"鳌", "A"}, {"曌", "Z"}, {"喆", "Z"}, {"犇", "B"},  {"垚", "Y"},
        {"堃", "K"}, {"骉", "B"}, {"尴尬", "GG"}, {"鑫淼9", "XM9"}};
    for (const auto& c : cases) EXPECT_EQ(index.ToInitials(Gbk(c.first)), c.second) << c.first;
    // Unassigned or without a reading, and a lead byte cut off at the end.
    EXPECT_EQ(index.ToInitials("\xA1\xA1"), "!");
    // A lone lead byte still yields one "!", and the A before it is kept.
    EXPECT_EQ(index.ToInitials("A\xB0"), "A!");
}

TEST(PinyinIndex, EachAddIsAnEntryAndARemovalTakesOne) {
    TPYFastSearchManager index;
    int a = 0;
    index.AddSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    index.AddSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    EXPECT_EQ(Find(index, "GS").size(), 2u);
    EXPECT_EQ(Find(index, "G").size(), 2u);
    index.RemoveSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    // Both entries are identical, so one removal must lower the count from 2 to 1, not clear them
    // together.
    EXPECT_EQ(Find(index, "GS").size(), 1u);
    EXPECT_EQ(Find(index, "G").size(), 1u);
    index.RemoveSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
    EXPECT_TRUE(Find(index, "G").empty());
    EXPECT_TRUE(Find(index, "GS").empty());
    EXPECT_EQ(index.Count(), 0u);
    // Nothing left to remove: nothing happens.
    index.RemoveSearchItem(Gbk("歌手"), kPYLibraryCategory, &a);
}

TEST(PinyinIndex, AnObjectRemovedUnderAnotherNameOrKindLeavesBothIndexes) {
    TPYFastSearchManager index;
    int renamed = 0, otherKind = 0, kept = 0;
    index.AddSearchItem(Gbk("音乐"), kPYGuideNode, &renamed);
    index.AddSearchItem(Gbk("歌手"), kPYSongNode, &otherKind);
    index.AddSearchItem(Gbk("音响"), kPYSongNode, &kept);
    // The caller lost the old name, or passes another kind: the object's entry goes all the same.
    index.RemoveSearchItem(Gbk("新歌"), kPYGuideNode, &renamed);
    // Name and object match here; only the kind differs from the one added.
    index.RemoveSearchItem(Gbk("歌手"), kPYLibrarySong, &otherKind);
    // 音乐 (YL) and 音响 (YX) share Y, so this shows that the removal took only the renamed object's
    // entry.
    EXPECT_EQ(Find(index, "Y"), std::vector<void*>{&kept});
    EXPECT_EQ(Find(index, "YX"), std::vector<void*>{&kept});
    EXPECT_TRUE(Find(index, "YL").empty());
    EXPECT_TRUE(Find(index, "G").empty());
    EXPECT_TRUE(Find(index, "GS").empty());
    // Of two entries of one object, the one with the text's initials goes.
    index.AddSearchItem(Gbk("歌手"), kPYSongNode, &kept);
    // The object now has entries under YX and GS. The text gives GS, so the older YX entry must
    // survive.
    index.RemoveSearchItem(Gbk("歌手"), kPYSongNode, &kept);
    EXPECT_EQ(Find(index, "YX"), std::vector<void*>{&kept});
    EXPECT_TRUE(Find(index, "GS").empty());
}
