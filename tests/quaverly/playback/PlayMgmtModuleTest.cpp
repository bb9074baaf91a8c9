// The playback module with a scripted player, timers fired by hand and
// bitmaps in memory: play order, the end-of-song rules, commands, the
// progress report and the lyric display.
#include "quaverly/playback/TPlayMgmtModule.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "quaverly/metadata/MetadataFixture.h"
#include "quaverly/platform/TPaintBox.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"

namespace {

// Keeps the texts of the last frame drawn.
class TRecordingPaintBox : public TPaintBox {
public:
    int32_t Width() const override { return 300; }
    int32_t Height() const override { return 24; }
    void Draw(TBitmap& ABitmap) override {
        // The cast is unchecked, so this box works only with a platform whose bitmaps are
        // TMemoryBitmap.
        auto& bitmap = static_cast<TMemoryBitmap&>(ABitmap);
        // Clearing first keeps pieces of earlier frames out, so a test can compare Texts with one
        // whole frame.
        Texts.clear();
        for (const auto& text : bitmap.Texts) Texts.push_back(text.Text);
        // Columns 0 and 299 are the outermost of the 300 pixels, where the edge fade is strongest;
        // column 150 lies clear of both fades.
        Left = bitmap.Pixel(0, 10);
        Middle = bitmap.Pixel(150, 20);
        Right = bitmap.Pixel(299, 10);
        ++Frames;
    }
    std::vector<std::string> Texts;
    uint32_t Left = 0, Middle = 0, Right = 0;
    int Frames = 0;
};

class PlayMgmtModuleTest : public qvtest::MetadataTest {
protected:
    void SetUp() override {
        MetadataTest::SetUp();
        m_pModule = std::make_unique<TPlayMgmtModule>(m_Manager.get(), &m_Platform);
        // The helpers below index players and timers by creation order, so these counts must hold
        // before a test body runs.
        ASSERT_EQ(m_Platform.Players.size(), 1u);
        ASSERT_EQ(m_Platform.Timers.size(), 2u);
        m_nList = m_pModule->CreatePlayList();
        m_pModule->SetCallbackEvent(
            [this](const TMIKey&, const std::string& AFile, int32_t ALength, int32_t APosition) {
                // An entry reads file@position/length, for example "1.mp3@4/10".
                Progress.push_back(AFile + "@" + std::to_string(APosition) + "/" +
                                   std::to_string(ALength));
            },
            [this](const TMIKey&, const std::string& AFile, const std::string& ATitle,
                   const std::string&, const std::string&,
                   const std::string&) { Started.push_back(AFile + "|" + ATitle); });
    }
    // The fixture's module created its player first, so index 0 remains right even when a test
    // builds a second module on the same platform.
    TScriptedMediaPlayer& Player() { return *m_Platform.Players[0]; }
    // Timer 0 reports progress and starts a pending song; timer 1 draws the lyric. Nothing happens
    // between ticks, so a test decides exactly when each step runs.
    void TickPlay() { m_Platform.Timers[0]->Fire(); }
    void TickLyric() { m_Platform.Timers[1]->Fire(); }
    void AddSongs(std::initializer_list<const char*> AFiles) {
        for (const char* p : AFiles)
            ASSERT_TRUE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, p, "nolyric", false));
    }
    // The player plays the current song to its end; the play timer starts the next.
    void FinishSong() {
        // The playing report has to come first: a stop report counts as the song's end only after
        // it. The stop merely marks the next start as pending, and the tick carries it out.
        Player().Report(TMediaPlayer::psPlaying);
        Player().Report(TMediaPlayer::psStopped);
        TickPlay();
    }

    // Declared before the module, so it is destroyed after it and the module's platform pointer
    // stays valid throughout.
    TScriptedMediaPlatform m_Platform;
    std::unique_ptr<TPlayMgmtModule> m_pModule;
    int32_t m_nList = -1;
    std::vector<std::string> Progress;
    std::vector<std::string> Started;
};

}  // namespace

TEST_F(PlayMgmtModuleTest, ListOrderFromTheThirdSongPlaysItFirstInEveryPass) {
    AddSongs({"1.mp3", "2.mp3", "3.mp3", "4.mp3"});
    m_pModule->PlaybackList(m_nList, 'e', 'e', "3.mp3");
    EXPECT_EQ(m_pModule->GetPlayState(), TPlayMgmtModule::psPlaying);
    // The first start plus seven finished songs make eight starts, which is two full passes of 3,
    // 1, 2, 4. The start song keeps its lead in the second pass too.
    for (int i = 0; i < 7; ++i) FinishSong();
    EXPECT_EQ(Started, (std::vector<std::string>{"3.mp3|", "1.mp3|", "2.mp3|", "4.mp3|", "3.mp3|",
                                                 "1.mp3|", "2.mp3|", "4.mp3|"}));
    EXPECT_EQ(Player().URL, "4.mp3");
    std::string current;
    std::vector<std::string> played, pending;
    // The song being played is returned on its own and appears in neither list, so pending is
    // empty while 4.mp3 plays.
    ASSERT_TRUE(m_pModule->GetPlayingSongs(current, &played, &pending));
    EXPECT_EQ(current, "4.mp3");
    EXPECT_EQ(played, (std::vector<std::string>{"3.mp3", "1.mp3", "2.mp3"}));
    EXPECT_TRUE(pending.empty());
}

TEST_F(PlayMgmtModuleTest, FirstStopReportAfterAStopCommandIsIgnored) {
    AddSongs({"1.mp3", "2.mp3"});
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    Player().Report(TMediaPlayer::psPlaying);
    m_pModule->StopPlay();
    EXPECT_EQ(m_pModule->GetPlayState(), TPlayMgmtModule::psStopped);
    // Reports of a stopped player are no song's end.
    Player().Report(TMediaPlayer::psStopped);
    EXPECT_FALSE(m_pModule->StartPending());

    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    Player().Report(TMediaPlayer::psStopped);  // the stopped song's report, arriving late
    // Had the late report counted as an end, 1.mp3 would be skipped before it was heard.
    EXPECT_FALSE(m_pModule->StartPending());
    // From here the pair of reports belongs to the new song, so its stop does lead on to 2.mp3.
    Player().Report(TMediaPlayer::psPlaying);
    Player().Report(TMediaPlayer::psStopped);
    EXPECT_TRUE(m_pModule->StartPending());
    TickPlay();
    EXPECT_EQ(Player().URL, "2.mp3");
}

TEST_F(PlayMgmtModuleTest, PreviousSeeksToTheStartUntilASongWasPlayed) {
    AddSongs({"1.mp3", "2.mp3", "3.mp3"});
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    Player().Position = 42;
    // With no song played yet there is nothing to go back to, so the current song restarts by a
    // seek and keeps its URL.
    m_pModule->PlayPrevious();
    EXPECT_EQ(Player().Calls.back(), "seek:0");
    EXPECT_EQ(Player().URL, "1.mp3");

    FinishSong();
    ASSERT_EQ(Player().URL, "2.mp3");
    m_pModule->PlayPrevious();
    EXPECT_EQ(m_pModule->GetPlayState(), TPlayMgmtModule::psPlaying);
    // Going back does not load the song at once: the state stays playing and the start waits for
    // the play timer.
    EXPECT_TRUE(m_pModule->StartPending());
    // This report arrives while the start is pending and must not count as another song's end, or
    // the tick would not load 1.mp3.
    Player().Report(TMediaPlayer::psStopped);  // the stop command's report
    TickPlay();
    EXPECT_EQ(Player().URL, "1.mp3");
    // Song 2 was never finished: it comes next.
    FinishSong();
    EXPECT_EQ(Player().URL, "2.mp3");
}

TEST_F(PlayMgmtModuleTest, NextSeeksToTheEndAndTheReportMovesOn) {
    AddSongs({"1.mp3", "2.mp3"});
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    Player().Length = 180.6;
    m_pModule->PlayNext();
    // The length is rounded to whole seconds, 180.6 to 181. Next itself loads nothing; the
    // player's stop report at the end brings in the following song.
    EXPECT_EQ(Player().Calls.back(), "seek:181");
    FinishSong();
    EXPECT_EQ(Player().URL, "2.mp3");
}

TEST_F(PlayMgmtModuleTest, RepeatOffEndsWithTheContextActiveAndNothingPlaying) {
    AddSongs({"1.mp3", "2.mp3"});
    // Order 'e' with repeat 'd' gives one pass in list order.
    m_pModule->PlaybackList(m_nList, 'e', 'd', "");
    FinishSong();
    FinishSong();
    EXPECT_FALSE(m_pModule->StartPending());
    // ListActive therefore does not tell whether something is playing; an empty pending set marks
    // the finished pass.
    EXPECT_TRUE(m_pModule->PlayContext().ListActive);
    EXPECT_EQ(m_pModule->PlayContext().PendingSongs.Count(), 0);
    EXPECT_EQ(Started.size(), 2u);
    // A further tick with nothing pending must not start a song again.
    TickPlay();
    EXPECT_EQ(Started.size(), 2u);
}

TEST_F(PlayMgmtModuleTest, RandomOrderPlaysEverySongOncePerPass) {
    AddSongs({"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"});
    // Order 'd' is random, but the named start song still comes first.
    m_pModule->PlaybackList(m_nList, 'd', 'e', "4.mp3");
    EXPECT_EQ(Player().URL, "4.mp3");
    // One start plus four finished songs fill the pass of five. The order cannot be predicted, so
    // the names are sorted before comparing.
    for (int i = 0; i < 4; ++i) FinishSong();
    std::vector<std::string> firstPass;
    // The names are five characters long, so this cuts off the "|" and title.
    for (const std::string& s : Started) firstPass.push_back(s.substr(0, 5));
    std::sort(firstPass.begin(), firstPass.end());
    EXPECT_EQ(firstPass, (std::vector<std::string>{"1.mp3", "2.mp3", "3.mp3", "4.mp3", "5.mp3"}));
    // Repeat 'e' makes the fifth end begin a new pass, giving a sixth start.
    FinishSong();
    EXPECT_EQ(Started.size(), 6u);  // the next pass began
}

TEST_F(PlayMgmtModuleTest, OnlyPlayableFilesEnterAListAndAnEmptyListStartsNothing) {
    EXPECT_FALSE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "a.rm", "nolyric", false));
    EXPECT_FALSE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "a.rmvb", "nolyric", false));
    EXPECT_FALSE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "a.txt", "nolyric", false));
    // An id that no list has is refused like an unplayable file, without touching the existing
    // list.
    EXPECT_FALSE(m_pModule->AddSongToPlayList(m_nList + 1, TMIKey{}, "a.mp3", "nolyric", false));
    EXPECT_EQ(m_pModule->GetPlayListSongCount(m_nList), 0);
    // The extension is matched without regard to case.
    for (const char* name : {"a.MP3", "b.Ogg", "c.flac", "d.wav", "e.wma"})
        EXPECT_TRUE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, name, "nolyric", false))
            << name;
    // The same file is refused a second time, even with another lyric.
    EXPECT_FALSE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "a.MP3", "x.lrc", false));

    // While a list plays, a song added as next comes second.
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    // The last argument asks for the place after the current song: next.mp3 goes ahead of b.Ogg
    // although it was added last.
    EXPECT_TRUE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "next.mp3", "nolyric", true));
    FinishSong();
    EXPECT_EQ(Player().URL, "next.mp3");

    TPlayMgmtModule empty(m_Manager.get(), &m_Platform);
    int32_t nEmpty = empty.CreatePlayList();
    empty.PlaybackList(nEmpty, 'e', 'e', "");
    EXPECT_EQ(empty.GetPlayState(), TPlayMgmtModule::psStopped);
}

TEST_F(PlayMgmtModuleTest, WithoutAPlayerNothingIsPlayable) {
    TScriptedMediaPlatform platform;
    platform.NoPlayer = true;
    TPlayMgmtModule module(nullptr, &platform);
    EXPECT_FALSE(module.HasMediaPlayer());
    int32_t n = module.CreatePlayList();
    // The extension would be accepted with a player present, so playability depends on the player
    // as well as on the name.
    EXPECT_FALSE(module.AddSongToPlayList(n, TMIKey{}, "a.mp3", "nolyric", false));
    EXPECT_EQ(module.GetVolume(), 0);
    TPlayMgmtModule bare(nullptr, nullptr);
    EXPECT_FALSE(bare.HasMediaPlayer());
    // Without a platform there is no timer to fire, so the handler is called directly; it has to
    // return with no player and no display.
    bare.OnLyricTimer();
}

TEST_F(PlayMgmtModuleTest, SetPlayListSongsTakesFinishedSongsUpToTheFirstUnknownKey) {
    // Builds a song with its files in the temporary directory and returns its key text. State 2 is
    // what the module accepts as a finished download; "D" gets state 1.
    auto song = [this](const char* AName, uint8_t AState, bool ALyric) {
        TMIMusic* item = AddSong(AName, "S");
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = m_Dir.path();
        file->FileName = std::string(AName) + ".mp3";
        file->State = AState;
        if (ALyric) {
            TMIAttachedFile* lyric = item->AddAttachedFile("LyricDownloadURL");
            lyric->LocalDir = m_Dir.path();
            lyric->FileName = std::string(AName) + ".lrc";
            lyric->State = 2;
        }
        return item->GetMIKeyText();
    };
    const std::string a = song("A", 2, true), c = song("C", 2, false), d = song("D", 1, false);
    std::string unknown(40, 'F');
    AddSongs({"old.mp3"});
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    // The unfinished D is passed over, A is taken, and the unknown key ends the walk before C is
    // reached. Replacing the playing list's songs also stops playback, and old.mp3 is gone.
    m_pModule->SetPlayListSongs(m_nList, {d, a, unknown, c});
    EXPECT_EQ(m_pModule->GetPlayState(), TPlayMgmtModule::psStopped);
    std::vector<std::string> files;
    m_pModule->GetPlayListSongs(m_nList, files);
    EXPECT_EQ(files, (std::vector<std::string>{m_Dir / "A.mp3"}));

    // Without the unknown key the walk reaches C, and again only D is left out.
    m_pModule->SetPlayListSongs(m_nList, {a, c, d});
    files.clear();
    m_pModule->GetPlayListSongs(m_nList, files);
    EXPECT_EQ(files, (std::vector<std::string>{m_Dir / "A.mp3", m_Dir / "C.mp3"}));

    // Moving songs of the playing list changes what comes next, not the list.
    m_pModule->PlaybackList(m_nList, 'e', 'e', m_Dir / "C.mp3");
    // The new order is split at the current song, C: songs before it count as played, while C and
    // those after it are pending. Here nothing precedes C, so both are pending.
    m_pModule->ReorderPlayingSongs(m_nList, {c, a});
    EXPECT_EQ(m_pModule->PlayContext().PendingSongs.Count(), 2);
    EXPECT_EQ(m_pModule->PlayContext().PlayedSongs.Count(), 0);
    EXPECT_EQ(m_pModule->PlayContext().PendingSongs.Items(1).LyricFile, m_Dir / "A.lrc");
    // Now A stands before C and moves to the played songs, leaving C alone in pending. The current
    // song stays in the context's pending set while it plays.
    m_pModule->ReorderPlayingSongs(m_nList, {a, c});
    EXPECT_EQ(m_pModule->PlayContext().PlayedSongs.Count(), 1);
    EXPECT_EQ(m_pModule->PlayContext().PendingSongs.Count(), 1);
}

TEST_F(PlayMgmtModuleTest, PausingShowsTheIdleTextWhileProgressKeepsTheFrozenPosition) {
    const std::string lyricFile = m_Dir / "1.lrc";
    std::ofstream(lyricFile, std::ios::binary)
        << "[ti:One]\r\n[00:01.00]first line\r\n[00:04.00]second line\r\n";
    ASSERT_TRUE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "1.mp3", lyricFile, false));
    TRecordingPaintBox box;
    const uint32_t back = RGBColour(253, 225, 225);
    m_pModule->SetLyricDisplay(&box, 12, "Kai", RGBColour(100, 0, 200), RGBColour(50, 100, 10),
                               RGBColour(100, 0, 200), back);
    m_pModule->IdleText = "welcome";
    // With nothing playing, a lyric tick draws only the idle text.
    TickLyric();
    EXPECT_EQ(box.Texts, (std::vector<std::string>{"welcome"}));

    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    // The title comes from the lyric's [ti:] tag, as the song has an all-default key and no other
    // details.
    EXPECT_EQ(Started, (std::vector<std::string>{"1.mp3|One"}));
    Player().Report(TMediaPlayer::psPlaying);
    Player().Length = 10;
    // At 4.4 seconds the second line, tagged 4.00, has begun; progress shows the position as 4.
    Player().Position = 4.4;
    TickLyric();
    ASSERT_EQ(box.Texts.size(), 3u);
    // Two blanks are added after the line to separate the pieces of the strip.
    EXPECT_EQ(box.Texts[2], "second line  ");
    // Both edges fade to white; the middle keeps the background.
    EXPECT_EQ(box.Left, 0xFFFFFFu);
    EXPECT_EQ(box.Right, 0xFFFFFFu);
    EXPECT_EQ(box.Middle, back);
    TickPlay();

    m_pModule->PausePlay();
    EXPECT_EQ(m_pModule->GetPlayState(), TPlayMgmtModule::psPaused);
    TickLyric();
    EXPECT_EQ(box.Texts, (std::vector<std::string>{"welcome"}));
    // Pausing does not silence the progress report: these two ticks repeat the frozen position,
    // making three entries with the one before the pause.
    TickPlay();
    TickPlay();
    EXPECT_EQ(Progress, (std::vector<std::string>{"1.mp3@4/10", "1.mp3@4/10", "1.mp3@4/10"}));

    // Resuming continues the same song with a plain play command, and the next lyric tick brings
    // the strip back.
    m_pModule->ResumePlay();
    EXPECT_EQ(Player().Calls.back(), "play");
    TickLyric();
    EXPECT_EQ(box.Texts.size(), 3u);
    m_pModule->StopPlay();
    TickLyric();
    EXPECT_EQ(box.Texts, (std::vector<std::string>{"welcome"}));
    // Unlike a pause, a stop ends the reports, so the count stays at 3.
    TickPlay();
    EXPECT_EQ(Progress.size(), 3u);
}

// 2,000 tags (a second apart) of one 200,000-byte text: at 6 pixels a
// byte the strip is 2.4e12 pixels long, far past where a start x can lie.
// Seeking near the end and ticking keeps the scroll inside its range, and a
// frame draws pieces of the long line, not the line.
TEST_F(PlayMgmtModuleTest, AStripPastTheIntRangeScrollsToItsEndAndDrawsPiecesOfALongLine) {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        char tag[16];
        // Index 1999 gives [33:19.00]. All tags stand before the one text, so it is repeated at
        // each of the 2,000 times.
        std::snprintf(tag, sizeof tag, "[%02d:%02d.00]", i / 60, i % 60);
        text += tag;
    }
    text += std::string(200000, 'w') + "\r\n";
    const std::string lyricFile = m_Dir / "long.lrc";
    std::ofstream(lyricFile, std::ios::binary) << text;
    ASSERT_TRUE(m_pModule->AddSongToPlayList(m_nList, TMIKey{}, "1.mp3", lyricFile, false));
    TRecordingPaintBox box;
    m_pModule->SetLyricDisplay(&box, 12, "Kai", 1, 2, 3, 4);
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    // A seek is held inside the song's length, so the length must be set before seeking to 1900.
    Player().Length = 3000;
    m_pModule->SeekTo(1900);
    for (int nTick = 0; nTick < 3; ++nTick) {
        TickLyric();
        ASSERT_FALSE(box.Texts.empty());
        // No single draw call gets more than 1,024 of the line's 200,000 bytes.
        for (const std::string& drawn : box.Texts) EXPECT_LE(drawn.size(), 1024u);
    }
}

TEST_F(PlayMgmtModuleTest, SeekStaysInsideTheSongAndVolumeReachesThePlayer) {
    AddSongs({"1.mp3"});
    m_pModule->SeekTo(5);
    // Before a list plays, a seek is dropped and sends nothing to the player.
    EXPECT_TRUE(Player().Calls.empty());
    m_pModule->PlaybackList(m_nList, 'e', 'e', "");
    Player().Length = 100.4;
    // Targets are held between 0 and the rounded length: -3 becomes 0, and 500 becomes 100 for a
    // length of 100.4.
    m_pModule->SeekTo(-3);
    EXPECT_EQ(Player().Calls.back(), "seek:0");
    m_pModule->SeekTo(500);
    EXPECT_EQ(Player().Calls.back(), "seek:100");
    m_pModule->SetVolume(30);
    EXPECT_EQ(m_pModule->GetVolume(), 30);
    m_pModule->SetMute(true);
    EXPECT_TRUE(Player().Muted);
}
