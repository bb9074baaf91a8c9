// Song sets, play lists and the play context.
#include <gtest/gtest.h>

#include "quaverly/playback/TPlayContext.h"
#include "quaverly/playback/TPlayList.h"

namespace {

std::vector<std::string> Files(const TSongSet& ASet) {
    std::vector<std::string> files;
    ASet.AppendSongFiles(files);
    return files;
}

}  // namespace

TEST(PlayListTest, InsertPlacesAtItsPositionOnlyInsideTheSet) {
    const TMIKey key{};
    TSongSet set;
    // Positions count from 1, so position 1 already lies outside an empty set, as 2 does in a set
    // of one; both songs go to the end.
    set.Insert("a", "nolyric", 1, key);
    EXPECT_EQ(Files(set), (std::vector<std::string>{"a"}));
    set.Insert("b", "nolyric", 2, key);
    EXPECT_EQ(Files(set), (std::vector<std::string>{"a", "b"}));
    set.Add("c", "nolyric", key);
    // Position 2 is inside the three songs, so "d" pushes "b" and "c" back. IndexOf counts from 0
    // and gives 1 for it, matching names by exact case.
    set.Insert("d", "d.lrc", 2, key);
    EXPECT_EQ(Files(set), (std::vector<std::string>{"a", "d", "b", "c"}));
    EXPECT_EQ(set.IndexOf("d"), 1);
    EXPECT_EQ(set.IndexOf("D"), -1);
    TSongAttribute song;
    set.CopyEntry(1, song);
    EXPECT_EQ(song.LyricFile, "d.lrc");
    set.Delete(0);
    // An index past the end leaves the set as it is.
    set.Delete(9);
    TSongSet copy;
    copy.AddFrom(set);
    EXPECT_EQ(Files(copy), (std::vector<std::string>{"d", "b", "c"}));
}

TEST(PlayListTest, ListKeepsEachSongFileOnceWithItsFirstLyric) {
    TPlayList list;
    EXPECT_EQ(list.Id, 0xFFFFFFFFu);
    TMIKey key{};
    key[0] = 7;
    EXPECT_TRUE(list.AddSong(key, "x.mp3", "x.lrc"));
    // The song file alone decides what counts as a duplicate: another key and lyric do not make a
    // new entry, nor do they overwrite the first one.
    EXPECT_FALSE(list.AddSong(TMIKey{}, "x.mp3", "other.lrc"));
    ASSERT_EQ(list.SongCount(), 1);
    EXPECT_EQ(list.Songs.Items(0).LyricFile, "x.lrc");
    EXPECT_EQ(list.Songs.Items(0).MIKey, key);
    EXPECT_FALSE(list.RemoveSong("y.mp3"));
    EXPECT_TRUE(list.RemoveSong("x.mp3"));
    EXPECT_EQ(list.SongCount(), 0);
}

TEST(PlayListTest, ResetContextPlaysInListOrderWithoutRepeat) {
    TPlayContext context;
    context.ListActive = true;
    context.Paused = true;
    context.StoppedByUser = true;
    context.AllSongs.Add("a", "nolyric", TMIKey{});
    context.PlayedSongs.Add("a", "nolyric", TMIKey{});
    context.Current = {"a", "a.lrc", TMIKey{}};
    context.Reset();
    EXPECT_FALSE(context.ListActive);
    EXPECT_FALSE(context.Paused);
    EXPECT_FALSE(context.StoppedByUser);
    // Counts cannot be negative, so a sum of 0 means that all three sets are empty.
    EXPECT_EQ(context.AllSongs.Count() + context.PendingSongs.Count() + context.PlayedSongs.Count(),
              0);
    EXPECT_EQ(context.Current.SongFile, "");
    EXPECT_EQ(context.Current.LyricFile, "");
    // These are the letters PlaybackList takes: 'e' as order is list order, 'd' as repeat is off.
    EXPECT_EQ(context.OrderMode, 'e');
    EXPECT_EQ(context.RepeatMode, 'd');
}
