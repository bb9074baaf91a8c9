// The application manager's player controls over a scripted player: the
// buttons and labels of the player panel, the play count and report, the
// outside player and a song file that goes away while it plays. The manager
// is initialised on the real engine libraries of the run layout.
#include "quaverly/shell/TAppManager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TPaintBox.h"
#include "quaverly/platform/TQueuedDispatcher.h"
#include "quaverly/platform/TScriptedMediaPlatform.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/shell/TAppCfg.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/TestTiming.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

// Binary mode keeps the "\r\n" pairs of the list files as they are, so a caller can compare exact
// bytes. A file that can't be opened gives an empty string, not an error.
std::string ReadAll(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing file gives an empty vector, which lets a caller poll for a file another process has
// yet to write. A newline at the end of the file adds no empty last line.
std::vector<std::string> Lines(const std::string& APath) {
    std::vector<std::string> lines;
    std::ifstream in(APath);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The main form with its player panel, keeping what it is told.
class TPanelForm : public TAppMainForm, public TPlayerPanel, public TPaintBox {
public:
    // TAppMainForm
    void SetWindowTitle(const std::string& ATitle) override { Caption = ATitle; }
    void HideWebBrowser() override {}
    void SetPlayerPanelVisible(bool AVisible) override { PanelVisible = AVisible; }
    void ShowWhatsNewWindow(const std::string&) override {}
    void TerminateApplication() override {}
    // One object is main form, player panel and paint box at once, so the tests look at a single
    // place for whatever the manager shows.
    TPlayerPanel* PlayerDisplay() override { return this; }
    bool NavigatePageActive() const override { return NavigatePage; }
    // TPlayerPanel
    void SetButtonVisible(TButton AButton, bool AVisible) override {
        // The button's value is used directly as the index into the four-entry Buttons array, so
        // the enumeration must run from 0 to 3 in the order ButtonText expects.
        Buttons[AButton].Visible = AVisible;
    }
    void SetButtonEnabled(TButton AButton, bool AEnabled) override {
        Buttons[AButton].Enabled = AEnabled;
    }
    // Shares Caption with SetWindowTitle, so the field holds whichever of the two was called last.
    void SetCaption(const std::string& ACaption) override { Caption = ACaption; }
    void SetProgressMax(int32_t AMax) override { ProgressMax = AMax; }
    void SetProgressPosition(int32_t APosition) override { ProgressPosition = APosition; }
    bool ProgressDragging() const override { return Dragging; }
    void SetTimeText(const std::string& AText) override { TimeText = AText; }
    void SetSongText(const std::string& AText) override { SongText = AText; }
    void SetInfoHint(const std::string& AHint) override { Hint = AHint; }
    void SetHintPanelHeight(int32_t AHeight) override { HintHeight = AHeight; }
    void SetVolumePosition(int32_t AVolume) override { Volume = AVolume; }
    TPaintBox* LyricPaintBox() override { return this; }
    // TPaintBox
    int32_t Width() const override { return 200; }
    int32_t Height() const override { return 20; }
    void Draw(TBitmap&) override { ++Frames; }

    struct TButtonState {
        bool Visible = true;
        bool Enabled = true;
    };
    // "v"/"-" visible, "e"/"-" enabled, for play, pause, previous, next.
    std::string ButtonText() const {
        // Each button adds two marks and a blank. Play visible but disabled, pause hidden and
        // disabled, and the other two visible but disabled read "v- -- v- v-".
        std::string s;
        for (const TButtonState& b : Buttons)
            s += std::string(b.Visible ? "v" : "-") + (b.Enabled ? "e" : "-") + " ";
        // Drops the blank after the last button. The array has a fixed four entries, so the string
        // is not empty here and the subtraction can't wrap.
        return s.substr(0, s.size() - 1);
    }
    // Buttons start visible and enabled, so a "-" in ButtonText proves that a setter was called.
    TButtonState Buttons[4];
    std::string Caption, TimeText, SongText, Hint;
    // The values start at -1, which no test expects, so a 0 or 50 found later was really set
    // through the panel.
    int32_t ProgressMax = -1, ProgressPosition = -1, HintHeight = -1, Volume = -1;
    bool PanelVisible = false, NavigatePage = false, Dragging = false;
    int Frames = 0;
};

struct TSelection : TPlaySelection {
    // A test switches the answer through Playable. PlaySelection only counts its calls, which
    // shows which of the two selections was asked to play.
    bool CanPlaySelection() override { return Playable; }
    void PlaySelection() override { ++Played; }
    bool Playable = false;
    int Played = 0;
};

struct TReports : TPlayReportSink {
    void ReportPlayInfo(const std::string& AClientId, const std::string& AStart,
                        const std::string& AEnd, const std::string& AKey, const std::string& ASong,
                        const std::string& ASinger) override {
        // Joins the fields with '|' in the order client, start, end, key, song, singer. The tests
        // split on that order, so a change here must be followed there.
        Lines.push_back(AClientId + "|" + AStart + "|" + AEnd + "|" + AKey + "|" + ASong + "|" +
                        ASinger);
    }
    std::vector<std::string> Lines;
};

// Gives SHA1Digest the signature that THost hands to the meta info store.
int32_t TestSHA(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

class AppManagerPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Home.ok());
        // The folder has to exist first, because an output stream creates a file but not its
        // directory.
        std::filesystem::create_directories(m_Home / "cfg");
        // The stream is a temporary that closes at the end of the statement, so the settings are
        // fully on disk before the manager is built. The ports are asked for at run time, not
        // fixed.
        std::ofstream(m_Home / "cfg/AppManager.dat")
            << "[Engine]\r\nRecvUdpPort=" << qvtest::FreeLoopbackUdpPort()
            << "\r\nKRSServerRecvPort=" << qvtest::FreeLoopbackUdpPort() << "\r\n";
        std::ofstream(m_Home / "cfg/CMConfig.ini") << "[Category]\r\n";
        m_pManager = std::make_unique<TAppManager>(7, "*.*", m_Home.path() + "/", m_Prompter,
                                                   m_Dispatcher, &m_Form);
        // The folder, the serial source, the platform, the selections and the report sink are all
        // set before Initialize, so that the scripted versions are already in place when it runs.
        m_pManager->LibraryFolder = QV_PROGRAM_DIR;
        m_pManager->SerialSource = [] { return std::string("ABC123"); };
        m_pManager->MediaPlatform = &m_Platform;
        m_pManager->NavigateSelection = &m_Navigate;
        m_pManager->LibrarySelection = &m_Library;
        m_pManager->PlayReport = &m_Reports;
        ASSERT_EQ(m_pManager->Initialize(), 0);
        // Module() dereferences this pointer unchecked, so SetUp stops here when it is null.
        ASSERT_NE(m_pManager->PlayMgmtModule(), nullptr);
    }
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, possibly before the manager
    // was created, hence the null check.
    void TearDown() override {
        if (m_pManager) {
            // Finalize and the release happen while the store, form and platform still exist,
            // since the manager was given pointers to them.
            m_pManager->Finalize();
            m_pManager.reset();
        }
        SetLogBinding(nullptr);
    }
    TPlayMgmtModule& Module() { return *m_pManager->PlayMgmtModule(); }
    // Gives the player created last, so it needs a player to exist already. Ask again after a step
    // that may create another instead of keeping the reference.
    TScriptedMediaPlayer& Player() { return *m_Platform.Players.back(); }
    // The play timer's tick (the first of the module's two timers).
    void TickPlay() { m_Platform.Timers[m_Platform.Timers.size() - 2]->Fire(); }
    // A store of the test's own, with finished songs in the music folder.
    void UseStore() {
        // Call this before AddSong, which works on m_pStore. The ASSERTs leave only this helper,
        // not the test that called it.
        std::filesystem::create_directories(m_Home / "songs");
        m_pStore = std::make_unique<TMetaInfoManager>(m_Home / "store", &m_Host);
        ASSERT_TRUE(m_pStore->InitAllMetaInfoDefines());
        ASSERT_TRUE(m_pManager->InitializePlayer(m_pStore.get()));
    }
    // The key is computed from song and singer only; the disc is stored but has no part in it.
    // Returns nullptr when the key or the item can't be made, so callers check the result.
    TMIMusic* AddSong(const std::string& ASong, const std::string& ASinger,
                      const std::string& ADisc = "") {
        TMetaInfoDefine* music = m_pStore->GetMetaInfoDefine("MI_Music");
        TMIKey key{};
        if (!music->CalcMIKeyFromValues({ASong, ASinger}, key)) return nullptr;
        auto* item = static_cast<TMIMusic*>(music->CreateMetaInfoWithMIKey(
            key, {"SongName=" + ASong, "SingerName=" + ASinger, "DiscName=" + ADisc}));
        if (item == nullptr) return nullptr;
        // Only the record of the file is made; no mp3 is written. Folder and name together give
        // the path the player is later expected to open, such as songs/two.mp3 for the song "two".
        TMIAttachedFile* file = item->AddAttachedFile("SongDownloadURL");
        file->LocalDir = m_Home / "songs";
        file->FileName = ASong + ".mp3";
        file->State = 2;
        return item;
    }
    // Adds entries by path under the test folder, in the order given, which the outside player
    // test relies on. The files themselves are not created.
    void AddToList(std::initializer_list<const char*> AFiles) {
        for (const char* p : AFiles)
            ASSERT_TRUE(Module().AddSongToPlayList(m_pManager->CurrentPlayListId(), TMIKey{},
                                                   m_Home / p, "nolyric", false));
    }

    // Members are destroyed in reverse order, so the manager goes before the store, and both go
    // before the form, the platform and this folder. Keep m_pManager last.
    qvtest::TempDir m_Home;
    TQueuedDispatcher m_Dispatcher;
    TScriptedPrompter m_Prompter{IDOK};
    TPanelForm m_Form;
    TScriptedMediaPlatform m_Platform;
    TSelection m_Navigate, m_Library;
    TReports m_Reports;
    // The store receives a pointer to this host, so it is declared before m_pStore and outlives
    // it.
    struct THost : TMetaInfoSHAHost {
        THost() : TMetaInfoSHAHost(&TestSHA) {}
    } m_Host;
    std::unique_ptr<TMetaInfoManager> m_pStore;
    std::unique_ptr<TAppManager> m_pManager;
};

}  // namespace

// Drives the manager directly through its song and progress callbacks, with no playback running,
// so each position is exact. The last two arguments of OnPlayProgress are the length and the
// position in seconds.
TEST_F(AppManagerPlayerTest, PlayCountRisesOnceAtTwentyFiveSecondsAndTheReportGoesOutOnce) {
    UseStore();
    TMIMusic* song = AddSong(Gbk("歌"), Gbk("歌手"), "");
    ASSERT_NE(song, nullptr);
    // The name arguments are empty, yet the panel shows song and singer, so they come from the
    // store by key. The empty disc appears as "*".
    m_pManager->OnPlaySongChanged(song->MIKey, m_Home / "songs/x.mp3", "", "", "", "");
    EXPECT_EQ(m_Form.SongText, Gbk("歌/歌手/*"));
    EXPECT_EQ(m_Form.Caption, m_pManager->WindowTitle() + " " + Gbk("[当前播放: 歌/歌手/*]"));
    EXPECT_EQ(m_Form.Hint, Gbk("正在播放: 歌/歌手/*"));

    // One second below the limit. The length of 200 seconds is 3 * 60 + 20 and shows as 03:20, the
    // position as 00:24.
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 24);
    // A song not yet counted has an empty property, not "0".
    EXPECT_EQ(song->GetPropValue("AccessTimes"), "");
    EXPECT_EQ(m_Form.TimeText, Gbk("时间：") + "00:24/03:20");
    EXPECT_EQ(m_Form.ProgressMax, 200);
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 25);
    EXPECT_EQ(song->GetPropValue("AccessTimes"), "1");
    // Seeking back and forth counts nothing more.
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 3);
    // Passes 25 a second time after the jump back to 3. The count stays at 1, so counting is tied
    // to the song change and not to the position alone.
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 120);
    EXPECT_EQ(song->GetPropValue("AccessTimes"), "1");
    ASSERT_EQ(m_Reports.Lines.size(), 1u);
    const std::string& line = m_Reports.Lines[0];
    EXPECT_EQ(line.substr(0, line.find('|')), m_pManager->AppCfg()->ClientId());
    EXPECT_FALSE(m_pManager->AppCfg()->ClientId().empty());
    EXPECT_NE(line.find("|" + song->GetMIKeyText() + "|" + Gbk("歌") + "|" + Gbk("歌手")),
              std::string::npos);
    // The distance between the first two bars, less one, is the length of the start time. With a
    // client id of two characters the bars stand at 2 and 17, and 17 - 2 - 1 = 14.
    EXPECT_EQ(line.find('|', line.find('|') + 1) - line.find('|') - 1, 14u);  // yyyymmddhhmmss

    // The user holds the progress bar: its position stays.
    m_Form.Dragging = true;
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 130);
    // 120 is left from the last call before the drag; the 130 reported during it was not passed
    // on.
    EXPECT_EQ(m_Form.ProgressPosition, 120);
    m_Form.Dragging = false;

    // A new song counts again; a song the store does not know is shown by its names, counted never.
    m_pManager->OnPlaySongChanged(song->MIKey, "", "", "", "", "");
    // The same key was announced again, which is enough to start a new count, and a first position
    // already past the limit counts at once.
    m_pManager->OnPlayProgress(song->MIKey, "", 200, 26);
    EXPECT_EQ(song->GetPropValue("AccessTimes"), "2");
    TMIKey unknown{};
    unknown[0] = 1;
    // With no record in the store, the display uses the arguments as song, singer and disc. The
    // blanks around "T" are kept, and the empty singer becomes "*".
    m_pManager->OnPlaySongChanged(unknown, "/m/a b.mp3", " T ", "", "Al", "");
    EXPECT_EQ(m_Form.SongText, " T /*/Al");
    // A song name of blanks only counts as missing. The file name is then shown alone, and the
    // singer and disc are dropped although they are given.
    m_pManager->OnPlaySongChanged(unknown, "/m/a b.mp3", "  ", "x", "y", "");
    EXPECT_EQ(m_Form.SongText, "a b.mp3");
    // Whole after a character whose second byte is '\' (許淺/誠實.mp3).
    m_pManager->OnPlaySongChanged(unknown, Gbk("/m/許淺/誠實.mp3"), "", "", "", "");
    EXPECT_EQ(m_Form.SongText, Gbk("誠實.mp3"));
    m_pManager->OnPlayProgress(unknown, "", 200, 30);
    // Two reports in all, one for each play of the stored song; the unknown song adds none at 30
    // seconds.
    EXPECT_EQ(m_Reports.Lines.size(), 2u);

    m_pManager->ResetPlayDisplay();
    EXPECT_EQ(m_Form.TimeText, Gbk("歌曲时间"));
    EXPECT_EQ(m_Form.SongText, Gbk("当前播放歌曲"));
    EXPECT_EQ(m_Form.Hint, "");
    EXPECT_EQ(m_Form.Caption, m_pManager->WindowTitle());
}

TEST_F(AppManagerPlayerTest, OutsidePlayerGetsTheTwoListFilesInTurn) {
    // A player that keeps each argument and the list it names.
    const std::string script = m_Home / "player.sh";
    // The script copies the list before it writes the argument line, so once that line can be read
    // the copy is complete. "$#" records the number of arguments, and "1:" proves the path came as
    // a single one. Both files are appended to, so they keep all three runs.
    std::ofstream(script) << "#!/bin/sh\ncat \"$1\" >> \"" << (m_Home / "lists")
                          << "\"\nprintf '%s\\n' \"$#:$1\" >> \"" << (m_Home / "args") << "\"\n";
    ::chmod(script.c_str(), 0755);
    m_pManager->AppCfg()->UseOtherPlayer = true;
    m_pManager->AppCfg()->OtherPlayerPath = script;
    AddToList({"a.mp3", "b.mp3"});
    const std::string chinese = m_Home / Gbk("歌.mp3");
    ASSERT_TRUE(Module().AddSongToPlayList(m_pManager->CurrentPlayListId(), TMIKey{}, chinese,
                                           "nolyric", false));

    // The two names alternate, and the file of the previous turn must be gone. For i = 2 the
    // expected file is brivexpi.m3u, and (2 + 1) % 2 = 1 picks brivexpo.m3u as the one that may
    // not exist.
    const char* expected[] = {"brivexpi.m3u", "brivexpo.m3u", "brivexpi.m3u"};
    for (int i = 0; i < 3; ++i) {
        // Play hands over the list in its own order, starting with a.mp3. PlaySongList names
        // b.mp3, which then comes first.
        if (i == 0)
            m_pManager->Play();
        else
            m_pManager->PlaySongList(m_Home / "b.mp3");
        // The player is a separate process, so its output is polled for. The ASSERT also keeps the
        // index in the next check within range.
        ASSERT_TRUE(qvtest::WaitUntil(
            [&] { return Lines(m_Home / "args").size() == static_cast<size_t>(i + 1); }));
        EXPECT_EQ(Lines(m_Home / "args")[i], "1:" + (m_Home / expected[i]));
        EXPECT_TRUE(std::filesystem::exists(m_Home / expected[i]));
        EXPECT_FALSE(std::filesystem::exists(m_Home / expected[(i + 1) % 2]));
    }
    // The song was added under its GBK path, but the list file must hold the UTF-8 spelling.
    const std::string utf8 = m_Home / "歌.mp3";
    // Both paths have the same length, so twice one path plus 4 characters for two "\r\n" covers
    // exactly the first two lines.
    EXPECT_EQ(ReadAll(m_Home / "lists").substr(0, (m_Home / "a.mp3").size() * 2 + 4),
              (m_Home / "a.mp3") + "\r\n" + (m_Home / "b.mp3") + "\r\n");
    // The list of the later turns: the chosen b.mp3 moves to the front and the others keep their
    // order behind it.
    EXPECT_NE(ReadAll(m_Home / "lists")
                  .find(m_Home / "b.mp3\r\n" + (m_Home / "a.mp3") + "\r\n" + utf8 + "\r\n"),
              std::string::npos);
    // Nothing played inside.
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psStopped);

    // A player that is not there: the list plays inside.
    m_pManager->AppCfg()->OtherPlayerPath = m_Home / "gone";
    m_pManager->Play();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
}

TEST_F(AppManagerPlayerTest, DeletingThePlayingSongStopsAloneAndMovesOnWithOthers) {
    UseStore();
    TMIMusic* one = AddSong("one", "S");
    TMIMusic* two = AddSong("two", "S");
    ASSERT_TRUE(one && two);
    // With a single song there is nothing to move on to, so its deletion must stop playback, reset
    // the display and empty the list.
    Module().SetPlayListSongs(m_pManager->CurrentPlayListId(), {one->GetMIKeyText()});
    m_pManager->Play();
    ASSERT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_EQ(m_Form.SongText, "one/S/*");
    m_pManager->OnPlayerFileDestroyed(one, one->GetAttachedFile("SongDownloadURL"));
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psStopped);
    EXPECT_EQ(m_Form.TimeText, Gbk("歌曲时间"));
    EXPECT_EQ(m_Form.SongText, Gbk("当前播放歌曲"));
    EXPECT_EQ(Module().GetPlayListSongCount(m_pManager->CurrentPlayListId()), 0);

    // The callback took the song off the play list but left its store record, so the same item can
    // be listed again by its key.
    Module().SetPlayListSongs(m_pManager->CurrentPlayListId(),
                              {one->GetMIKeyText(), two->GetMIKeyText()});
    m_pManager->Play();
    // The scripted player is made to report that it is playing, so the deletion meets a song in
    // progress.
    Player().Report(TMediaPlayer::psPlaying);
    m_pManager->OnPlayerFileDestroyed(one, one->GetAttachedFile("SongDownloadURL"));
    EXPECT_EQ(Player().Calls.back(), "seek:0");  // to the end of a song of unknown length
    // The deleted song leaves the list at once, while the move to the next song is checked only
    // after the stop report and the timer tick below.
    EXPECT_EQ(Module().GetPlayListSongCount(m_pManager->CurrentPlayListId()), 1);
    Player().Report(TMediaPlayer::psStopped);
    TickPlay();
    EXPECT_EQ(Player().URL, m_Home / "songs/two.mp3");
    EXPECT_EQ(m_Form.SongText, "two/S/*");

    // Another song's file, or a file that is not the song, only leaves the list (or nothing).
    AddToList({"x.mp3"});
    TMIMusic* three = AddSong("three", "S");
    // Points the song's file at the path just added to the list, so that entry can be found by its
    // path.
    three->GetAttachedFile("SongDownloadURL")->LocalDir = m_Home.path();
    three->GetAttachedFile("SongDownloadURL")->FileName = "x.mp3";
    // The lyric gets the same folder, name and state as the song file, so only the kind of
    // attachment tells them apart. The list must keep both entries for it.
    TMIAttachedFile* lyric = three->AddAttachedFile("LyricDownloadURL");
    lyric->LocalDir = m_Home.path();
    lyric->FileName = "x.mp3";
    lyric->State = 2;
    m_pManager->OnPlayerFileDestroyed(three, lyric);
    EXPECT_EQ(Module().GetPlayListSongCount(m_pManager->CurrentPlayListId()), 2);
    // Now the song file itself: x.mp3 leaves the list, while "two" stays and goes on playing.
    m_pManager->OnPlayerFileDestroyed(three, three->GetAttachedFile("SongDownloadURL"));
    EXPECT_EQ(Module().GetPlayListSongCount(m_pManager->CurrentPlayListId()), 1);
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
}

TEST_F(AppManagerPlayerTest, ButtonsFollowThePlayStateAndAnEmptyListFollowsTheSelection) {
    // These first checks see what SetUp alone has produced, since no control has been used yet.
    EXPECT_EQ(m_Form.HintHeight, 0);
    EXPECT_EQ(Module().IdleText, Gbk("欢迎使用Quaverly"));
    EXPECT_EQ(m_Form.Volume, 50);
    // An empty list: play only for a playable selection of the page showing.
    EXPECT_EQ(m_Form.ButtonText(), "v- -- v- v-");
    m_Library.Playable = true;
    // Playable is a plain field that notifies nobody, so the buttons have to be refreshed by hand
    // after it changes.
    m_pManager->UpdatePlayButtons();
    EXPECT_EQ(m_Form.ButtonText(), "ve -- v- v-");
    // With the other page showing, the navigate selection decides. It is not playable yet, so play
    // is disabled again although the library still could play.
    m_Form.NavigatePage = true;
    m_pManager->UpdatePlayButtons();
    EXPECT_EQ(m_Form.ButtonText(), "v- -- v- v-");
    m_Navigate.Playable = true;
    // No refresh comes between the new Playable value and this call, so Play asks the selection
    // itself instead of relying on the button state.
    m_pManager->Play();
    EXPECT_EQ(m_Navigate.Played, 1);
    EXPECT_EQ(m_Library.Played, 0);

    AddToList({"a.mp3", "b.mp3"});
    // The navigate selection is still playable, but a list with songs takes precedence and the
    // module plays it.
    m_pManager->Play();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_EQ(m_Form.ButtonText(), "-- ve ve ve");
    m_pManager->Pause();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPaused);
    EXPECT_EQ(m_Form.ButtonText(), "ve -- ve ve");
    // From the paused state, Play resumes; the last call the player saw is "play".
    m_pManager->Play();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psPlaying);
    EXPECT_EQ(Player().Calls.back(), "play");
    m_pManager->PlayNext();
    m_pManager->PlayPrevious();
    EXPECT_EQ(Player().Calls.back(), "seek:0");
    // Stop ends playback with the program.
    m_pManager->Stop();
    EXPECT_EQ(Module().GetPlayState(), TPlayMgmtModule::psStopped);
}
