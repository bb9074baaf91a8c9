#pragma once
// Plays the songs of the music library with synchronised lyrics: numbered
// play lists, one of them playing at a time in list or random order with
// optional repeat; the end of each song is noticed from the player's state
// reports, the position is reported once a second and the current lyric line
// scrolls through the lyric paint box ten times a second.
//
// Everything runs on the user-interface thread: the two timers and the
// player's reports come through its event loop. The player, the timers and
// the bitmaps come from the media platform; without one (or without a
// player) nothing plays and no timer runs, but the lists work.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quaverly/playback/TPlayContext.h"
#include "quaverly/playback/TPlayList.h"
#include "quaverly/playback/TScreen64.h"
#include "quaverly/playback/Tlyric.h"

class TBitmap;
class TMediaPlatform;
class TMediaPlayer;
class TMetaInfoManager;
class TPaintBox;
class TTimer;

class TPlayMgmtModule {
public:
    enum TPlayState { psPlaying = 0, psStopped = 1, psPaused = 2 };
    // (key, song file, length s, position s), every second while a list is active.
    using TPlayProgressEvent =
        std::function<void(const TMIKey&, const std::string&, int32_t, int32_t)>;
    // (key, song file, lyric title, artist, album, lyric text), when a song starts.
    using TSongStartedEvent =
        std::function<void(const TMIKey&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&)>;

    // Neither is owned; both may be null. The store finds the songs of
    // SetPlayListSongs; the platform makes the player, timers and bitmaps.
    TPlayMgmtModule(TMetaInfoManager* AMetaInfoManager, TMediaPlatform* APlatform);
    ~TPlayMgmtModule();
    TPlayMgmtModule(const TPlayMgmtModule&) = delete;
    TPlayMgmtModule& operator=(const TPlayMgmtModule&) = delete;

    bool HasMediaPlayer() const { return m_pMediaPlayer != nullptr; }
    TMetaInfoManager* MetaInfoManager() const { return m_pMetaInfoManager; }
    void SetCallbackEvent(TPlayProgressEvent AProgress, TSongStartedEvent ASongStarted);
    // The paint box is not owned and must outlive the module or be replaced.
    void SetLyricDisplay(TPaintBox* APaintBox, int32_t AFontSize, const std::string& AFontName,
                         uint32_t AHighlight, uint32_t ANormal, uint32_t AIdleText,
                         uint32_t ABackground);
    void ResizeLyricDisplay(int32_t AWidth, int32_t AHeight);

    // Play lists, by number.
    int32_t CreatePlayList();
    // False for a file no player can play, an unknown list, or a song the list has.
    bool AddSongToPlayList(int32_t AListId, const TMIKey& AKey, const std::string& ASongFile,
                           const std::string& ALyricFile, bool AAsNext);
    bool RemoveSongFromPlayList(int32_t AListId, const std::string& ASongFile);
    // Stops playback and fills the list with the finished songs of the keys
    // (40-character hex texts), up to the first key the store does not know.
    void SetPlayListSongs(int32_t AListId, const std::vector<std::string>& AKeys);
    // The playing list's order after the user moved songs (the list stays).
    void ReorderPlayingSongs(int32_t AListId, const std::vector<std::string>& AKeys);
    int32_t GetPlayListSongCount(int32_t AListId) const;
    // Appends the list's song files.
    void GetPlayListSongs(int32_t AListId, std::vector<std::string>& AList) const;
    bool CanPlayFile(const std::string& AFileName) const;

    // Plays the list from AFirstSong (or its head; random order 'd' picks
    // one) after dropping songs no player can play; nothing starts for a list
    // left empty. Repeat 'd' ends after the last song, any other starts over.
    void PlaybackList(int32_t AListId, char AOrderMode, char ARepeatMode,
                      const std::string& AFirstSong);
    void StopPlay();
    void PausePlay();
    void ResumePlay();
    // Seeks to the song's end, so that the player reports it and the next starts.
    void PlayNext();
    // The last song played in this pass, from the next play-timer tick; the
    // current song's start when none was played.
    void PlayPrevious();
    void SeekTo(int32_t ASeconds);
    int32_t GetPlayState() const;
    // Whole seconds, halves to even; both 0 without an active list.
    void GetPlayPosition(int32_t& ALength, int32_t& APosition) const;
    // False without an active list; the played and pending song files (the
    // current one left out) are appended where a list is given.
    bool GetPlayingSongs(std::string& ACurrent, std::vector<std::string>* APlayed = nullptr,
                         std::vector<std::string>* APending = nullptr) const;
    void SetMute(bool AMute);
    int32_t GetVolume() const;
    void SetVolume(int32_t AVolume);
    // The player's state report (TMediaPlayer's numbering).
    void OnSongListStateChange(int32_t AState);

    // The timers' work; the timers call them.
    void OnPlayTimer();
    void OnLyricTimer();

    // Shown when there is no lyric line.
    std::string IdleText;
    Tlyric& Lyric() { return m_Lyric; }
    const TPlayContext& PlayContext() const { return m_PlayContext; }
    bool StartPending() const { return m_bStartPending; }

private:
    TPlayList* FindPlayList(int32_t AListId) const;
    void PlayCurrent();
    void LoadCurrentLyric();
    void ResetLyricScroll();
    int32_t PickNext();
    // The finished song file of the item, with its lyric file or "nolyric".
    bool FinishedSongOf(const std::string& AKeyText, TMIKey& AKey, std::string& ASongFile,
                        std::string& ALyricFile, bool& AKnown) const;
    std::string GetCurrentLyricLine(int32_t APosition, int32_t& ADuration) const;
    // The scroll step for the lyric line at APosition (ms), lasting ADuration.
    int32_t ScrollStepFor(int32_t APosition, int32_t ADuration, int32_t AInterval);
    void DrawLyricFrame();

    TMetaInfoManager* m_pMetaInfoManager;
    TPlayProgressEvent m_OnPlayProgress;
    TSongStartedEvent m_OnSongStarted;
    std::unique_ptr<TMediaPlayer> m_pMediaPlayer;
    std::unique_ptr<TTimer> m_pPlayTimer;
    bool m_bStartPending = false;
    bool m_bSongArmed = true;
    std::vector<std::unique_ptr<TPlayList>> m_PlayLists;
    int32_t m_nNextPlayListId = 0;
    TPlayContext m_PlayContext;
    Tlyric m_Lyric;
    std::unique_ptr<TTimer> m_pLyricTimer;
    std::unique_ptr<TBitmap> m_pLyricBitmap;
    std::unique_ptr<TBitmap> m_pEdgeBitmap;
    TScreen64 m_LyricView;
    TScreen64 m_EdgeView;
    TPaintBox* m_pLyricPaintBox = nullptr;
    std::string m_sShownLine;
    int32_t m_nScrollStep = 0;
    int32_t m_nScrollX = 0;
    int32_t m_nLyricFontSize = 12;
    std::string m_sLyricFontName;
    uint32_t m_nHighlightColor;
    uint32_t m_nNormalColor;
    uint32_t m_nIdleTextColor;
    uint32_t m_nBackgroundColor;
    TMediaPlatform* m_pPlatform;
    std::minstd_rand m_Random;
};
