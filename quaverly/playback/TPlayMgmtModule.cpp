/*
 * Plays a list of songs one after another on a single media player and scrolls the current lyric
 * line through a paint box. PlaybackList copies a stored list into m_PlayContext and starts a
 * song. When the player reports a stop, OnSongListStateChange moves the finished song, picks the
 * next and sets m_bStartPending; the one-second play timer then loads and starts it. A faster
 * timer draws the lyric from the player's position. PendingSongs, PlayedSongs and Current depend
 * on each other, so a change to one usually needs a matching change to the others.
 */
#include "quaverly/playback/TPlayMgmtModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TBitmap.h"
#include "quaverly/platform/TMediaPlatform.h"
#include "quaverly/platform/TPaintBox.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
// Takes the place of a lyric file name when a song has no usable lyric; LoadCurrentLyric skips it.
const char* const kNoLyric = "nolyric";

// Whole seconds, halves to even, kept inside the int32 range.
int32_t RoundSeconds(double ASeconds) {
    // Infinite, NaN, zero and negative times all count as 0, so callers get a length or position
    // that is never negative.
    if (!std::isfinite(ASeconds) || ASeconds <= 0) return 0;
    double d = std::nearbyint(ASeconds);
    // The limit is tested before the cast, because converting a double outside the int32 range is
    // undefined. With the default rounding mode 2.5 gives 2 and 3.5 gives 4.
    return d >= std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                    : static_cast<int32_t>(d);
}

int32_t ClampInt32(int64_t AValue) {
    return static_cast<int32_t>(std::clamp<int64_t>(AValue, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Saturates instead of overflowing: 2147483 seconds still fit as 2147483000, while 2147484 give
// 2147483647. There is no lower limit, because the callers pass seconds that are already 0 or
// more.
int32_t Milliseconds(int32_t ASeconds) {
    int64_t n = int64_t{ASeconds} * 1000;
    return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(n);
}

std::string LowerExtension(const std::string& AFileName) {
    // A drive's ':' ends a name as a separator does.
    const std::string_view ext = kitholm::PathExtension(AFileName);
    if (ext.find(':') != std::string_view::npos) return std::string();
    std::string s(ext);
    // Only the letters A to Z change, whatever the locale, so ".MP3" compares equal to ".mp3".
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

}  // namespace

// Without a platform the module still works as a store of lists, but has no player and no timers;
// the methods test those pointers before use. Both timers run from here on, so their handlers must
// cope with nothing playing and no lyric display set.
TPlayMgmtModule::TPlayMgmtModule(TMetaInfoManager* AMetaInfoManager, TMediaPlatform* APlatform)
    : m_pMetaInfoManager(AMetaInfoManager),
      m_sLyricFontName(kitholm::Utf8ToGbk("楷体_GB2312")),
      m_nHighlightColor(RGBColour(0, 128, 0)),
      m_nNormalColor(RGBColour(0, 0, 255)),
      m_nIdleTextColor(RGBColour(255, 0, 0)),
      m_nBackgroundColor(RGBColour(255, 255, 255)),
      m_pPlatform(APlatform) {
    WriteLog(kInfo, "(PM) Enter <TPlayMgmtModule.Create>!");
    // May stay empty; CanPlayFile then refuses every file, so no song gets into a list.
    if (m_pPlatform != nullptr) m_pMediaPlayer = m_pPlatform->CreateMediaPlayer();
    if (!m_pMediaPlayer)
        WriteLog(kError, "(PM) Create TWindowsMediaPlayer failed <TPlayMgmtModule.Create>!");
    WriteLog(kInfo, "(PM) After Create RealAudio and MediaPlayer <TPlayMgmtModule.Create>!");
    if (m_pPlatform != nullptr) {
        m_pPlayTimer = m_pPlatform->CreateTimer();
        m_pPlayTimer->SetInterval(1000);
        // The handler holds a bare this pointer, so the timer must not outlive the module.
        m_pPlayTimer->OnTimer = [this] { OnPlayTimer(); };
        m_pPlayTimer->SetEnabled(true);
    }
    WriteLog(kInfo, "(PM) Play Timer Created <TPlayMgmtModule.Create>!");
    if (m_pPlatform != nullptr) {
        m_pLyricTimer = m_pPlatform->CreateTimer();
        m_pLyricTimer->SetInterval(100);
        m_pLyricTimer->OnTimer = [this] { OnLyricTimer(); };
        m_pLyricTimer->SetEnabled(true);
    }
    WriteLog(kInfo, "(PM) Lyric Timer Created <TPlayMgmtModule.Create>!");
    WriteLog(kInfo, "(PM) Leave <TPlayMgmtModule.Create>!");
}

// StopPlay comes first, while the player it stops and closes still exists. The bitmaps go before
// the timers, which OnLyricTimer allows for by returning when either bitmap is gone. The paint box
// belongs to the caller and is not freed.
TPlayMgmtModule::~TPlayMgmtModule() {
    StopPlay();
    m_pMediaPlayer.reset();
    WriteLog(kInfo, "(PM) MediaPlayer and RealPlayer Free <TPlayMgmtModule.Destroy>!");
    m_PlayLists.clear();
    WriteLog(kInfo, "(PM) PlayeList Free <TPlayMgmtModule.Destroy>!");
    m_PlayContext.Reset();
    WriteLog(kInfo, "(PM) Context Free <TPlayMgmtModule.Destroy>!");
    m_Lyric.Clear();
    WriteLog(kInfo, "(PM) Lyric Free <TPlayMgmtModule.Destroy>!");
    m_pLyricBitmap.reset();
    m_pEdgeBitmap.reset();
    WriteLog(kInfo, "(PM) Screen Display Blend Free <TPlayMgmtModule.Destroy>!");
    if (m_pPlayTimer) m_pPlayTimer->SetEnabled(false);
    if (m_pLyricTimer) m_pLyricTimer->SetEnabled(false);
    m_pPlayTimer.reset();
    m_pLyricTimer.reset();
    WriteLog(kInfo, "(PM) PlayTimer and LyricTimer Free <TPlayMgmtModule.Destroy>!");
}

void TPlayMgmtModule::SetCallbackEvent(TPlayProgressEvent AProgress,
                                       TSongStartedEvent ASongStarted) {
    m_OnPlayProgress = std::move(AProgress);
    m_OnSongStarted = std::move(ASongStarted);
}

// May be called again to change the look. A null paint box switches the drawing off, since
// OnLyricTimer then returns at once; the font and colours are stored in either case.
void TPlayMgmtModule::SetLyricDisplay(TPaintBox* APaintBox, int32_t AFontSize,
                                      const std::string& AFontName, uint32_t AHighlight,
                                      uint32_t ANormal, uint32_t AIdleText, uint32_t ABackground) {
    m_pLyricPaintBox = APaintBox;
    m_nLyricFontSize = AFontSize;
    m_sLyricFontName = AFontName;
    m_nHighlightColor = AHighlight;
    m_nNormalColor = ANormal;
    m_nIdleTextColor = AIdleText;
    m_nBackgroundColor = ABackground;
    if (m_pPlatform == nullptr || m_pLyricPaintBox == nullptr) return;
    m_pEdgeBitmap = m_pPlatform->CreateBitmap();
    m_pLyricBitmap = m_pPlatform->CreateBitmap();
    ResizeLyricDisplay(m_pLyricPaintBox->Width(), m_pLyricPaintBox->Height());
}

void TPlayMgmtModule::ResizeLyricDisplay(int32_t AWidth, int32_t AHeight) {
    if (!m_pLyricBitmap || !m_pEdgeBitmap) return;
    // The edge bitmap is a strip 5 pixels wide and as high as the frame; DrawLyricFrame draws it
    // repeatedly, side by side, to fade both ends.
    m_pEdgeBitmap->SetSize(5, AHeight);
    m_pLyricBitmap->SetSize(AWidth, AHeight);
    // The views are assigned after both bitmaps have their new size, so that size and pixels
    // agree. A later change of size has to come through here too.
    m_EdgeView.Assign(m_pEdgeBitmap.get());
    m_LyricView.Assign(m_pLyricBitmap.get());
}

int32_t TPlayMgmtModule::CreatePlayList() {
    WriteLog(kInfo, "(PM) Enter Create PlayList <TPlayMgmtModule.CreatePlayList>! ");
    auto list = std::make_unique<TPlayList>();
    // The number is set before the list is stored, so FindPlayList never meets a list without one.
    // Numbers rise by one with each list.
    list->Id = static_cast<uint32_t>(m_nNextPlayListId++);
    m_PlayLists.push_back(std::move(list));
    WriteLogFmt(kInfo, "(PM) Leave Create PlayList %d <TPlayMgmtModule.CreatePlayList>! ",
                m_nNextPlayListId - 1);
    return m_nNextPlayListId - 1;
}

// The returned pointer stays owned by m_PlayLists. It survives the creation of further lists,
// because the vector holds pointers and not the lists themselves.
TPlayList* TPlayMgmtModule::FindPlayList(int32_t AListId) const {
    for (const auto& list : m_PlayLists)
        if (list->Id == static_cast<uint32_t>(AListId)) return list.get();
    return nullptr;
}

bool TPlayMgmtModule::CanPlayFile(const std::string& AFileName) const {
    // RealMedia (".rm", ".rmvb") has no player here.
    if (!m_pMediaPlayer) return false;
    static const char* const kPlayable[] = {".mp3", ".mp2", ".wma", ".wmv",  ".wm",  ".asf", ".avi",
                                            ".wav", ".au",  ".mpg", ".mpeg", ".ogg", ".flac"};
    // The extension alone decides; the file is neither opened nor looked for. "a.FLAC" passes, a
    // name without an extension does not.
    const std::string ext = LowerExtension(AFileName);
    for (const char* p : kPlayable)
        if (ext == p) return true;
    return false;
}

bool TPlayMgmtModule::AddSongToPlayList(int32_t AListId, const TMIKey& AKey,
                                        const std::string& ASongFile, const std::string& ALyricFile,
                                        bool AAsNext) {
    WriteLogFmt(kInfo, "(PM) Add Song %s %s <TPlayMgmtModule.AddSongToPlayList>! ",
                ASongFile.c_str(), ALyricFile.c_str());
    if (!CanPlayFile(ASongFile)) return false;
    TPlayList* list = FindPlayList(AListId);
    if (list == nullptr || !list->AddSong(AKey, ASongFile, ALyricFile)) return false;
    // While a list is playing, the song also joins the running pass. Each set is searched first,
    // so a song already waiting is not queued twice.
    if (m_PlayContext.ListActive) {
        if (m_PlayContext.AllSongs.IndexOf(ASongFile) < 0)
            m_PlayContext.AllSongs.Add(ASongFile, ALyricFile, AKey);
        if (m_PlayContext.PendingSongs.IndexOf(ASongFile) < 0) {
            // Position 2 is right behind the front entry. With A and B pending and A playing,
            // adding C as next gives A, C, B, and in list order C follows A. In random order the
            // position has no influence on the pick.
            if (AAsNext)
                m_PlayContext.PendingSongs.Insert(ASongFile, ALyricFile, 2, AKey);
            else
                m_PlayContext.PendingSongs.Add(ASongFile, ALyricFile, AKey);
        }
    }
    return true;
}

bool TPlayMgmtModule::RemoveSongFromPlayList(int32_t AListId, const std::string& ASongFile) {
    WriteLogFmt(kInfo, "(PM) Remove Song %s <TPlayMgmtModule.RemoveSongFromPlayList>! ",
                ASongFile.c_str());
    TPlayList* list = FindPlayList(AListId);
    if (list == nullptr || !list->RemoveSong(ASongFile)) return false;
    // The sets of the running pass must lose the song too, or it would still come up. The player
    // is left alone: a song removed while it plays goes on, as Current has its own copy of the
    // entry.
    if (m_PlayContext.ListActive) {
        for (TSongSet* set :
             {&m_PlayContext.AllSongs, &m_PlayContext.PendingSongs, &m_PlayContext.PlayedSongs})
            set->Delete(set->IndexOf(ASongFile));
    }
    return true;
}

// Gives two answers: AKnown tells whether the key has an entry at all, the result whether its song
// file can be used. ASongFile and ALyricFile are set only when the result is true. A missing lyric
// does not make the song fail.
bool TPlayMgmtModule::FinishedSongOf(const std::string& AKeyText, TMIKey& AKey,
                                     std::string& ASongFile, std::string& ALyricFile,
                                     bool& AKnown) const {
    AKey = TMIKey{};
    HexStrToMIKey(AKeyText, AKey);
    TMetaInfo* item =
        m_pMetaInfoManager != nullptr ? m_pMetaInfoManager->GetMetaInfoByMIKey(AKey) : nullptr;
    AKnown = item != nullptr;
    if (item == nullptr) return false;
    TMIAttachedFile* song = item->GetAttachedFile("SongDownloadURL");
    if (song == nullptr || song->State != 2) return false;
    ASongFile = song->GetLocalFileName();
    TMIAttachedFile* lyric = item->GetAttachedFile("LyricDownloadURL");
    ALyricFile = lyric != nullptr && lyric->State == 2 ? lyric->GetLocalFileName() : kNoLyric;
    return true;
}

// An empty key list changes nothing; it does not empty the play list.
void TPlayMgmtModule::SetPlayListSongs(int32_t AListId, const std::vector<std::string>& AKeys) {
    if (AKeys.empty()) return;
    if (GetPlayState() != psStopped) StopPlay();
    TPlayList* list = FindPlayList(AListId);
    if (list == nullptr) return;
    // StopPlay has to run before this, because it does nothing once ListActive is false and the
    // player would go on.
    m_PlayContext.Reset();
    list->Clear();
    for (const std::string& keyText : AKeys) {
        TMIKey key;
        std::string song, lyric;
        bool bKnown;
        bool bFinished = FinishedSongOf(keyText, key, song, lyric, bKnown);
        // An unknown key ends the filling, whereas a known song that is not finished is just left
        // out and the next key is tried.
        if (!bKnown) break;
        if (bFinished) AddSongToPlayList(AListId, key, song, lyric, false);
    }
}

// Rebuilds the running pass in the new order without touching the player. Songs ahead of the
// current one count as played, the current one and those after it as pending: with C playing, the
// order A, B, C, D gives A, B played and C, D pending.
void TPlayMgmtModule::ReorderPlayingSongs(int32_t AListId, const std::vector<std::string>& AKeys) {
    if (AKeys.empty() || FindPlayList(AListId) == nullptr || !m_PlayContext.ListActive) return;
    m_PlayContext.AllSongs.Clear();
    m_PlayContext.PlayedSongs.Clear();
    m_PlayContext.PendingSongs.Clear();
    bool bReachedCurrent = false;
    for (const std::string& keyText : AKeys) {
        TMIKey key;
        std::string song, lyric;
        bool bKnown;
        if (!FinishedSongOf(keyText, key, song, lyric, bKnown)) continue;
        if (song == m_PlayContext.Current.SongFile) bReachedCurrent = true;
        m_PlayContext.AllSongs.Add(song, lyric, key);
        (bReachedCurrent ? m_PlayContext.PendingSongs : m_PlayContext.PlayedSongs)
            .Add(song, lyric, key);
    }
}

int32_t TPlayMgmtModule::GetPlayListSongCount(int32_t AListId) const {
    TPlayList* list = FindPlayList(AListId);
    return list != nullptr ? list->SongCount() : 0;
}

void TPlayMgmtModule::GetPlayListSongs(int32_t AListId, std::vector<std::string>& AList) const {
    if (TPlayList* list = FindPlayList(AListId)) list->Songs.AppendSongFiles(AList);
}

// Returns an index into PendingSongs. List order takes the front entry, which works because
// finished songs are deleted from the set. With one song or none the result is 0, which also
// avoids a remainder by zero.
int32_t TPlayMgmtModule::PickNext() {
    // Reseeded from the clock before each pick.
    m_Random.seed(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    const int32_t nCount = m_PlayContext.PendingSongs.Count();
    if (m_PlayContext.OrderMode != 'd' || nCount <= 1) return 0;
    return static_cast<int32_t>(m_Random() % static_cast<uint32_t>(nCount));
}

void TPlayMgmtModule::PlaybackList(int32_t AListId, char AOrderMode, char ARepeatMode,
                                   const std::string& AFirstSong) {
    WriteLogFmt(kInfo, "(PM) playlist <TPlayMgmtModule.PlaybackList>! and givenFirstSong %s",
                AFirstSong.c_str());
    StopPlay();
    TPlayList* list = FindPlayList(AListId);
    if (list == nullptr || list->SongCount() == 0) return;
    // Runs from the end, so a deletion does not shift the entries still to be tested. The stored
    // list itself loses these songs, not just the pass.
    for (int32_t i = list->SongCount() - 1; i >= 0; --i)
        if (!CanPlayFile(list->Songs.Items(i).SongFile)) list->Songs.Delete(i);
    // Nothing is left to play: nothing starts.
    if (list->SongCount() == 0) return;

    TPlayContext& context = m_PlayContext;
    context.Reset();
    context.ListActive = true;
    context.AllSongs.AddFrom(list->Songs);
    context.PendingSongs.AddFrom(list->Songs);
    context.StoppedByUser = false;
    context.Paused = false;
    context.OrderMode = AOrderMode;
    context.RepeatMode = ARepeatMode;
    // An empty or unknown first song gives -1, and PickNext then chooses as it does for later
    // songs.
    const int32_t nFirst = AFirstSong.empty() ? -1 : context.PendingSongs.IndexOf(AFirstSong);
    int32_t n = nFirst >= 0 ? nFirst : PickNext();
    context.PendingSongs.CopyEntry(n, context.Current);
    // PendingSongs keeps its order here. With A, B, C and C as first song, this pass plays C, A,
    // B; AllSongs becomes C, A, B, so a repeated pass runs the same way.
    if (AOrderMode != 'd' && nFirst >= 0) {
        // A pass that starts over starts with the first song too.
        int32_t nAll = context.AllSongs.IndexOf(AFirstSong);
        if (nAll >= 0) {
            TSongAttribute first = context.AllSongs.Items(nAll);
            context.AllSongs.Delete(nAll);
            context.AllSongs.Insert(first.SongFile, first.LyricFile, 1, first.MIKey);
        }
    }
    // LoadCurrentLyric does not clear, so the old lyric must go first, or a song without one would
    // show the lyric of the song before.
    m_Lyric.Clear();
    LoadCurrentLyric();
    if (m_pMediaPlayer)
        m_pMediaPlayer->OnPlayStateChange = [this](int32_t AState) {
            OnSongListStateChange(AState);
        };
    PlayCurrent();
    ResetLyricScroll();
}

void TPlayMgmtModule::LoadCurrentLyric() {
    const std::string& file = m_PlayContext.Current.LyricFile;
    if (!file.empty() && file != kNoLyric && kitholm::FileExists(file)) m_Lyric.LoadFromFile(file);
}

// Title, artist, album and text of the report are taken from m_Lyric, so the song's lyric must be
// loaded before this is called.
void TPlayMgmtModule::PlayCurrent() {
    const TSongAttribute& song = m_PlayContext.Current;
    if (m_pMediaPlayer) {
        m_pMediaPlayer->SetURL(song.SongFile);
        m_pMediaPlayer->Play();
    }
    if (m_OnSongStarted)
        m_OnSongStarted(song.MIKey, song.SongFile, m_Lyric.Title, m_Lyric.Artist, m_Lyric.Album,
                        m_Lyric.GetText());
}

// The emptied m_sShownLine makes the next drawn line count as new, so DrawLyricFrame works out its
// speed again.
void TPlayMgmtModule::ResetLyricScroll() {
    m_nScrollX = 0;
    m_nScrollStep = 0;
    m_sShownLine.clear();
}

// Tells the natural end of a song from a stop by command. StopPlay clears m_bSongArmed, and a stop
// report that arrives late, after a new song was chosen, is used up by setting it again. A playing
// report arms it as well, so the next stop counts as the song's end.
void TPlayMgmtModule::OnSongListStateChange(int32_t AState) {
    if (AState == TMediaPlayer::psPlaying) m_bSongArmed = true;
    if (AState != TMediaPlayer::psStopped) return;
    TPlayContext& context = m_PlayContext;
    if (context.StoppedByUser) return;
    // The first stop report after a stop command belongs to the stopped song.
    if (!m_bSongArmed) {
        m_bSongArmed = true;
        return;
    }
    if (!context.ListActive) return;
    WriteLogFmt(kInfo, "(PM) song finished %s <TPlayMgmtModule.OnSongListStateChange>! ",
                context.Current.SongFile.c_str());
    // Looked up by name, because songs may have been added, removed or reordered since this one
    // started.
    context.PendingSongs.Delete(context.PendingSongs.IndexOf(context.Current.SongFile));
    if (context.PlayedSongs.IndexOf(context.Current.SongFile) < 0)
        context.PlayedSongs.Add(context.Current.SongFile, context.Current.LyricFile,
                                context.Current.MIKey);
    // The pass is over. PlayedSongs is emptied before a new one, so PlayPrevious does not reach
    // back into the old pass.
    if (context.PendingSongs.Count() == 0) {
        context.PlayedSongs.Clear();
        if (context.RepeatMode == 'd') return;
        context.PendingSongs.AddFrom(context.AllSongs);
        // Every song left the list meanwhile: nothing is left to start.
        if (context.PendingSongs.Count() == 0) return;
    }
    context.PendingSongs.CopyEntry(PickNext(), context.Current);
    // Just noted here: the player is not given a new song from inside its own state report. The
    // start follows at the next tick of the play timer, within about a second.
    m_bStartPending = true;
}

void TPlayMgmtModule::OnPlayTimer() {
    // A waiting start is handled before the progress report, so that the report and the player
    // speak of the same song. The flag is cleared first, which gives one start per request.
    if (m_bStartPending) {
        m_bStartPending = false;
        ResetLyricScroll();
        m_Lyric.Clear();
        LoadCurrentLyric();
        PlayCurrent();
    }
    if (m_OnPlayProgress && m_PlayContext.ListActive) {
        int32_t nLength, nPosition;
        GetPlayPosition(nLength, nPosition);
        m_OnPlayProgress(m_PlayContext.Current.MIKey, m_PlayContext.Current.SongFile, nLength,
                         nPosition);
    }
}

// Both values are 0 when no list is active or the player has no media, so callers need no check of
// their own.
void TPlayMgmtModule::GetPlayPosition(int32_t& ALength, int32_t& APosition) const {
    ALength = 0;
    APosition = 0;
    if (!m_PlayContext.ListActive || !m_pMediaPlayer || !m_pMediaPlayer->HasCurrentMedia()) return;
    ALength = RoundSeconds(m_pMediaPlayer->Duration());
    APosition = RoundSeconds(m_pMediaPlayer->CurrentPosition());
}

void TPlayMgmtModule::StopPlay() {
    if (!m_PlayContext.ListActive) return;
    // The flags are set before the player is told to stop, so a report sent during Stop already
    // finds StoppedByUser and is ignored. The sets and Current are kept; PlayPrevious builds on
    // them after calling this.
    m_bSongArmed = false;
    m_PlayContext.StoppedByUser = true;
    m_PlayContext.ListActive = false;
    if (m_pMediaPlayer) {
        m_pMediaPlayer->Stop();
        m_pMediaPlayer->Close();
    }
    ResetLyricScroll();
}

void TPlayMgmtModule::PausePlay() {
    if (!m_PlayContext.ListActive) return;
    m_PlayContext.Paused = true;
    if (m_pMediaPlayer) m_pMediaPlayer->Pause();
}

// Play without a new SetURL goes on with the song already loaded. Nothing happens unless PausePlay
// came before.
void TPlayMgmtModule::ResumePlay() {
    if (!m_PlayContext.Paused) return;
    m_PlayContext.Paused = false;
    if (m_pMediaPlayer) m_pMediaPlayer->Play();
}

// Moves to the end of the song and leaves the rest to the player: its stop report takes the same
// way as a natural end, including the bookkeeping and the choice of the next song.
void TPlayMgmtModule::PlayNext() {
    int32_t nLength, nPosition;
    GetPlayPosition(nLength, nPosition);
    if (m_pMediaPlayer) m_pMediaPlayer->SetCurrentPosition(nLength);
}

void TPlayMgmtModule::PlayPrevious() {
    TPlayContext& context = m_PlayContext;
    // With nothing played in this pass, the current song starts again from its beginning.
    if (context.PlayedSongs.Count() == 0) {
        if (m_pMediaPlayer) m_pMediaPlayer->SetCurrentPosition(0);
        return;
    }
    StopPlay();
    // Undoes what StopPlay has just set, as the list is to go on. m_bSongArmed stays cleared, so a
    // late stop report of the old song does not end the new one.
    context.StoppedByUser = false;
    context.ListActive = true;
    const int32_t nLast = context.PlayedSongs.Count() - 1;
    context.PlayedSongs.CopyEntry(nLast, context.Current);
    context.PlayedSongs.Delete(nLast);
    // The interrupted song stays pending behind the one brought back. With A, B played, C playing
    // and C, D pending, the result is A played, B current and B, C, D pending.
    context.PendingSongs.Insert(context.Current.SongFile, context.Current.LyricFile, 1,
                                context.Current.MIKey);
    m_bStartPending = true;
}

void TPlayMgmtModule::SeekTo(int32_t ASeconds) {
    if (!m_PlayContext.ListActive || !m_pMediaPlayer) return;
    int32_t nLength =
        m_pMediaPlayer->HasCurrentMedia() ? RoundSeconds(m_pMediaPlayer->Duration()) : 0;
    // Kept within the song: at a length of 200 seconds, 250 becomes 200 and -5 becomes 0. Without
    // media the length is 0, and so is the target.
    int32_t s = std::min(std::max(ASeconds, 0), nLength);
    m_pMediaPlayer->SetCurrentPosition(s);
    // The player has moved by now; what follows is for the display only and needs the bitmap to
    // measure text.
    if (!m_pLyricBitmap) return;
    int32_t nDuration = 0;
    m_Lyric.GetLineAt(Milliseconds(s), Milliseconds(nLength), nDuration);
    m_nScrollStep = ScrollStepFor(Milliseconds(s), nDuration, 100);
    // The strip has to jump with the song, since DrawLyricFrame moves it only by small steps from
    // where it was.
    m_nScrollX = m_Lyric.GetScrollStart(Milliseconds(s), *m_pLyricBitmap);
    m_sShownLine.clear();
}

int32_t TPlayMgmtModule::ScrollStepFor(int32_t APosition, int32_t ADuration, int32_t AInterval) {
    // The strip moves by the line's width while the line lasts.
    if (AInterval <= 0 || ADuration <= 0 || ADuration / AInterval == 0) return 0;
    m_pLyricBitmap->SetFont(m_sLyricFontName, m_nLyricFontSize, true);
    // The width the strip measured: a long line is not measured again on every change.
    const int64_t nWidth = m_Lyric.TextWidthAt(APosition, *m_pLyricBitmap);
    return ClampInt32((nWidth + 2) / (ADuration / AInterval) + 1);
}

int32_t TPlayMgmtModule::GetPlayState() const {
    if (!m_PlayContext.ListActive || m_PlayContext.StoppedByUser) return psStopped;
    return m_PlayContext.Paused ? psPaused : psPlaying;
}

// The names are appended to the caller's lists, either of which may be null. When no list is
// active the arguments stay untouched.
bool TPlayMgmtModule::GetPlayingSongs(std::string& ACurrent, std::vector<std::string>* APlayed,
                                      std::vector<std::string>* APending) const {
    if (!m_PlayContext.ListActive) return false;
    ACurrent = m_PlayContext.Current.SongFile;
    if (APlayed != nullptr) m_PlayContext.PlayedSongs.AppendSongFiles(*APlayed);
    if (APending != nullptr) {
        const TSongSet& pending = m_PlayContext.PendingSongs;
        // The current song is itself in PendingSongs until it ends, so it is left out here and
        // reported through ACurrent alone.
        for (int32_t i = 0; i < pending.Count(); ++i)
            if (pending.Items(i).SongFile != ACurrent)
                APending->push_back(pending.Items(i).SongFile);
    }
    return true;
}

void TPlayMgmtModule::SetMute(bool AMute) {
    if (m_pMediaPlayer) m_pMediaPlayer->SetMute(AMute);
}

int32_t TPlayMgmtModule::GetVolume() const {
    return m_pMediaPlayer ? m_pMediaPlayer->Volume() : 0;
}

void TPlayMgmtModule::SetVolume(int32_t AVolume) {
    if (m_pMediaPlayer) m_pMediaPlayer->SetVolume(AVolume);
}

// The line is also empty during a pause, and ADuration is then 0; DrawLyricFrame shows the idle
// text in that case.
std::string TPlayMgmtModule::GetCurrentLyricLine(int32_t APosition, int32_t& ADuration) const {
    ADuration = 0;
    const TPlayContext& context = m_PlayContext;
    if (!context.ListActive || context.StoppedByUser || context.Paused) return std::string();
    int32_t nLength, nPosition;
    GetPlayPosition(nLength, nPosition);
    return m_Lyric.GetLineAt(APosition, Milliseconds(nLength), ADuration);
}

void TPlayMgmtModule::OnLyricTimer() {
    if (m_pLyricPaintBox == nullptr || !m_pLyricBitmap || !m_pEdgeBitmap) return;
    // Raster errors arrive as EGraph64, a std::runtime_error. They are logged here and do not
    // leave the timer's handler, so the next tick tries again.
    try {
        DrawLyricFrame();
    } catch (const std::exception& e) {
        WriteLogFmt(kError, "(PM) Lyric display failed: %s <TPlayMgmtModule.OnLyricTimer>!",
                    e.what());
    }
}

void TPlayMgmtModule::DrawLyricFrame() {
    TBitmap& frame = *m_pLyricBitmap;
    const int32_t w = frame.Width();
    const int32_t h = frame.Height();
    int32_t nLength, nPosition;
    GetPlayPosition(nLength, nPosition);
    m_LyricView.SetDrawMode(TBitmap64::dmBlend);
    int32_t nDuration = 0;
    const std::string line = GetCurrentLyricLine(Milliseconds(nPosition), nDuration);
    frame.FillRect(0, 0, w, h, m_nBackgroundColor);
    frame.SetFont(m_sLyricFontName, m_nLyricFontSize, true);
    // The scroll state is left as it is, so after a pause the same line goes on from its old place
    // at its old speed.
    if (line.empty()) {
        frame.TextOut(10, 5, IdleText, m_nIdleTextColor);
        m_pLyricPaintBox->Draw(frame);
        return;
    }
    // The speed is worked out once per line and not per frame, so the corrections DrawStrip asks
    // for add up while the line lasts.
    if (line != m_sShownLine) {
        m_sShownLine = line;
        m_nScrollStep = ScrollStepFor(Milliseconds(nPosition), nDuration,
                                      m_pLyricTimer ? m_pLyricTimer->Interval() : 0);
    }
    // A strip wider than 2^31 pixels (long lines under many tags) stops at its end.
    m_nScrollX = ClampInt32(int64_t{m_nScrollX} - m_nScrollStep);
    frame.SetFont(m_sLyricFontName, m_nLyricFontSize, true);
    // The result r corrects the speed for the next frame. At step 3 an r of -1 gives 2; at step 0
    // it is dropped, as the step would become negative.
    int32_t r = m_Lyric.DrawStrip(Milliseconds(nPosition), m_nScrollX, frame, m_nHighlightColor,
                                  m_nNormalColor, m_nBackgroundColor, m_nLyricFontSize);
    // One pixel faster while the line runs past the right edge, one slower
    // while it starts left of x 25, never backwards.
    if (r >= 0 || m_nScrollStep + r >= 0) m_nScrollStep = ClampInt32(int64_t{m_nScrollStep} + r);

    // White fading into both edges: the outer 5 pixels white, nothing 130 pixels in.
    m_EdgeView.SetFillMode(TBitmap64::dmCopy);
    // The sides are inclusive, hence the - 1: a strip 5 pixels wide runs from 0 to 4.
    m_EdgeView.FillRect({0, 0, m_EdgeView.Width() - 1, m_EdgeView.Height() - 1},
                        m_EdgeView.MakeColor(255, 255, 255));
    TBlendParam64 param;
    // The view keeps the pointer, not a copy, so changing param in the loop is enough to change
    // the next Draw.
    m_LyricView.SetDrawParam(&param);
    for (int32_t i = 0; i <= 25; ++i) {
        // The two factors add up to 1. At i = 0 they are 1 and 0, pure white at x 0 to 4; at i =
        // 10 they are 0.6 and 0.4 at x 50; at i = 25 they are 0 and 1, which leaves x 125 to 129
        // as drawn.
        param.SourceFactor = static_cast<float>(100 - 4 * i) / 100.0f;
        param.DestinationFactor = 1.0f - param.SourceFactor;
        m_LyricView.Draw(5 * i, 0, m_EdgeView);
        // The mirror image, counted from the right edge: i = 0 covers the last 5 columns. In a
        // frame narrower than 260 pixels the two fades overlap, and parts outside it are clipped.
        m_LyricView.Draw(w - 5 * (i + 1), 0, m_EdgeView);
    }
    // param ends with this method, so the view must not keep pointing to it.
    m_LyricView.SetDrawParam(nullptr);
    m_pLyricPaintBox->Draw(frame);
}
