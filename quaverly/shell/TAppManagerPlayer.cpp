// The application manager's player controls: the panel's buttons, labels and
// progress, the internal or outside player, the play count and report, and
// a song file that goes away while it is in the play list.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "text/GbkPath.h"
#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/navigation/TBrowserManager.h"
#include "quaverly/platform/ProcessStart.h"
#include "quaverly/platform/TBitmap.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/engineclient/UtilityRoutines.h"

namespace {

const int32_t kError = 1;
const int32_t kInfo = 2;
// Stored in m_nPlayReportMark once a play is counted. It lies far above the position in seconds of
// any real song, so OnPlayProgress() finds every further position below the mark.
const int32_t kReportSent = 99999999;

// "yyyymmddhhmmss", local time.
std::string NowText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

// True for empty text and for text of nothing but spaces and control characters. The cast matters:
// where char is signed, GBK bytes from 0x80 up would be negative and a Chinese title would count
// as blank.
bool IsBlank(const std::string& AText) {
    return std::all_of(AText.begin(), AText.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) <= ' '; });
}

// A, "/", B or "*", "/", C or "*".
std::string SongText(const std::string& ASong, const std::string& ASinger,
                     const std::string& AAlbum) {
    return ASong + "/" + (ASinger.empty() ? "*" : ASinger) + "/" + (AAlbum.empty() ? "*" : AAlbum);
}

// Play and option reports through the usage reports of whichever view context the
// browser manager has at the time.
class TADRPlayReportSink : public TPlayReportSink {
public:
    explicit TADRPlayReportSink(TAppManager* AOwner) : FOwner(AOwner) {}
    void ReportPlayInfo(const std::string& AClientId, const std::string& AStartTime, const std::string& AEndTime,
                        const std::string& AMIKeyText, const std::string& ASongName,
                        const std::string& ASingerName) override {
        if (TUserADRReport* report = Report())
            report->ReportPlayInfo({AClientId, AStartTime, AEndTime, AMIKeyText, ASongName, ASingerName});
        else
            WriteLog(kError, "KRSHandleADRReport failed!<TUserADRReport.ReportPlayInfo>");
    }
    void ReportOptionInfo(const std::string& AClientId, const std::string& AStartTime,
                          const std::string& AEndTime) override {
        if (TUserADRReport* report = Report())
            report->ReportOptionInfo({AClientId, AStartTime, AEndTime});
        else
            WriteLog(kError, "KRSHandleADRReport failed!<TUserADRReport.ReportOptionInfo>");
    }

private:
    // Answers null while there is no browser manager or it has no context; the two report methods
    // then log an error and drop the report. The pointer leads into the context itself, so use it
    // at once and do not keep it.
    TUserADRReport* Report() const {
        TBrowserManager* manager = FOwner->BrowserManager();
        TBrowserManagerContext* context = manager ? manager->Context() : nullptr;
        return context ? &context->ADRReport : nullptr;
    }

    TAppManager* FOwner;
};

}  // namespace

// The caller owns the sink, but the sink keeps a bare pointer to this manager and must not be used
// after it.
std::unique_ptr<TPlayReportSink> TAppManager::MakeADRPlayReportSink() {
    return std::make_unique<TADRPlayReportSink>(this);
}

// Creates the player module and wires it to the panel. If the constructor throws, the answer is
// false and no module is set; the other player methods test for that, so the window still works
// without a player. Runs before SetupPlayerPanel(), which does nothing without a module.
bool TAppManager::InitializePlayer(TMetaInfoManager* AStore) {
    try {
        m_pPlayMgmtModule = std::make_unique<TPlayMgmtModule>(AStore, MediaPlatform);
    } catch (const std::exception&) {
        return false;
    }
    TPlayMgmtModule& module = *m_pPlayMgmtModule;
    if (TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr) {
        const bool bPlayer = module.HasMediaPlayer();
        panel->SetHintPanelHeight(bPlayer ? 0 : 15);
        module.IdleText = bPlayer ? Gbk("欢迎使用Quaverly") : std::string();
    }
    // The play list methods here all work on this one list. The id must be set before
    // UpdatePlayButtons() below, which asks for the song count by it.
    m_nCurrentPlayListId = module.CreatePlayList();
    // Both callbacks capture this, so the module must not call them once the manager is gone.
    module.SetCallbackEvent(
        [this](const TMIKey& AKey, const std::string& AFile, int32_t ALength, int32_t APosition) {
            OnPlayProgress(AKey, AFile, ALength, APosition);
        },
        [this](const TMIKey& AKey, const std::string& AFile, const std::string& ATitle,
               const std::string& AArtist, const std::string& AAlbum, const std::string& AText) {
            OnPlaySongChanged(AKey, AFile, ATitle, AArtist, AAlbum, AText);
        });
    WriteLog(kInfo, "(GUI) Play Mgmt Module Create OK <TAppManager.Initialize>!");
    UpdatePlayButtons();
    return true;
}

void TAppManager::SetupPlayerPanel() {
    TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr;
    if (panel == nullptr || !m_pPlayMgmtModule) return;
    m_pPlayMgmtModule->SetLyricDisplay(panel->LyricPaintBox(), 12, Gbk("楷体_GB2312"),
                                       RGBColour(100, 0, 200), RGBColour(50, 100, 10),
                                       RGBColour(100, 0, 200), RGBColour(253, 225, 225));
    // The slider takes its start from the module's volume, so that the panel shows what the player
    // really uses.
    panel->SetVolumePosition(m_pPlayMgmtModule->GetVolume());
}

// Sets the four buttons from the module's state alone, so it can be called after any change and in
// any order. Play and pause share one place: pause shows while playing, play in every other state.
// Previous and next work while playing or paused.
void TAppManager::UpdatePlayButtons() {
    TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr;
    if (panel == nullptr || !m_pPlayMgmtModule) return;
    for (auto button : {TPlayerPanel::pbPlay, TPlayerPanel::pbPause, TPlayerPanel::pbPrevious,
                        TPlayerPanel::pbNext})
        panel->SetButtonEnabled(button, false);
    const int32_t nState = m_pPlayMgmtModule->GetPlayState();
    const bool bPlaying = nState == TPlayMgmtModule::psPlaying;
    panel->SetButtonVisible(TPlayerPanel::pbPlay, !bPlaying);
    panel->SetButtonEnabled(TPlayerPanel::pbPlay, !bPlaying);
    panel->SetButtonVisible(TPlayerPanel::pbPause, bPlaying);
    panel->SetButtonEnabled(TPlayerPanel::pbPause, bPlaying);
    // Takes the song text that OnPlaySongChanged() added off the window caption.
    if (nState == TPlayMgmtModule::psStopped) panel->SetCaption(m_sWindowTitle);
    const bool bMoves = nState != TPlayMgmtModule::psStopped;
    panel->SetButtonEnabled(TPlayerPanel::pbPrevious, bMoves);
    panel->SetButtonEnabled(TPlayerPanel::pbNext, bMoves);
    // With songs in the list, the button states set above stand. A panel was found, so the main
    // form used below cannot be null.
    if (m_pPlayMgmtModule->GetPlayListSongCount(m_nCurrentPlayListId) >= 1) return;
    // Nothing in the play list: play is for what is selected.
    TPlaySelection* selection =
        m_pMainForm->NavigatePageActive() ? NavigateSelection : LibrarySelection;
    panel->SetButtonEnabled(TPlayerPanel::pbPlay,
                            selection != nullptr && selection->CanPlaySelection());
}

// Resumes when paused. When stopped it starts the play list or, if that is empty, whatever is
// selected on the active page. When already playing it just refreshes the buttons.
void TAppManager::Play() {
    if (!m_pPlayMgmtModule) return;
    TPlayMgmtModule& module = *m_pPlayMgmtModule;
    const int32_t nState = module.GetPlayState();
    if (nState == TPlayMgmtModule::psPaused) {
        module.ResumePlay();
    } else if (nState == TPlayMgmtModule::psStopped) {
        if (module.GetPlayListSongCount(m_nCurrentPlayListId) > 0) {
            PlaySongList(std::string());
        } else {
            const bool bNavigate = m_pMainForm != nullptr && m_pMainForm->NavigatePageActive();
            if (TPlaySelection* selection = bNavigate ? NavigateSelection : LibrarySelection)
                selection->PlaySelection();
        }
    }
    if (TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr) {
        // This swap is provisional. UpdatePlayButtons() sets both buttons again from the real
        // state, so play comes back if nothing was started.
        panel->SetButtonVisible(TPlayerPanel::pbPlay, false);
        panel->SetButtonVisible(TPlayerPanel::pbPause, true);
    }
    UpdatePlayButtons();
}

void TAppManager::Pause() {
    if (TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr) {
        panel->SetButtonVisible(TPlayerPanel::pbPlay, true);
        panel->SetButtonVisible(TPlayerPanel::pbPause, false);
    }
    // Must come before UpdatePlayButtons(), which reads the state this call changes.
    if (m_pPlayMgmtModule) m_pPlayMgmtModule->PausePlay();
    UpdatePlayButtons();
}

void TAppManager::PlayNext() {
    if (m_pPlayMgmtModule) m_pPlayMgmtModule->PlayNext();
}

void TAppManager::PlayPrevious() {
    if (m_pPlayMgmtModule) m_pPlayMgmtModule->PlayPrevious();
}

// Plays the list from AFirstSong, inside the program or through an outside player. The outside one
// is used if it is switched on and its file exists; otherwise the internal player takes over
// without a message. For the outside player the list goes into an m3u file, whose path is the
// program's one argument.
void TAppManager::PlaySongList(const std::string& AFirstSong) {
    if (!m_pPlayMgmtModule) return;
    const bool bOutside = m_pAppCfg != nullptr && m_pAppCfg->UseOtherPlayer &&
                          kitholm::FileExists(m_pAppCfg->OtherPlayerPath);
    if (!bOutside) {
        m_pPlayMgmtModule->PlaybackList(m_nCurrentPlayListId, 'e', 'e', AFirstSong);
        UpdatePlayButtons();
        return;
    }
    std::vector<std::string> songs;
    m_pPlayMgmtModule->GetPlayListSongs(m_nCurrentPlayListId, songs);
    // Moves the first song to the front and drops its duplicates: a, b, c, b with b first becomes
    // b, a, c. A song that was not in the list is added. An empty name keeps the order as it is.
    if (!AFirstSong.empty()) {
        songs.erase(std::remove(songs.begin(), songs.end(), AFirstSong), songs.end());
        songs.insert(songs.begin(), AFirstSong);
    }
    // Leaves before any file is written, so an empty list does not start the outside player.
    if (songs.empty()) return;
    // Two files used in turn: the player may still read the last one.
    const std::string sIn = m_sProgramFolder + "brivexpi.m3u";
    const std::string sOut = m_sProgramFolder + "brivexpo.m3u";
    // With neither file there, the first call writes brivexpi.m3u. The second finds it, writes
    // brivexpo.m3u and deletes brivexpi.m3u at the end, so the third writes brivexpi.m3u again.
    const bool bInExists = kitholm::FileExists(sIn);
    const std::string& sList = bInExists ? sOut : sIn;
    const std::string& sOther = bInExists ? sIn : sOut;
    std::string text;
    for (const std::string& song : songs) text += kitholm::NativePath(song) + "\r\n";
    // If the write fails, the player is not started and the previous list stays on disk.
    if (!kitholm::WriteFileAtomic(sList, text.data(), text.size())) {
        WriteLogFmt(kError, "(GUI) AppManager cannot write %s <TAppManager.PlaySongList>!",
                    sList.c_str());
        return;
    }
    std::string sError;
    if (!StartDetachedProcess(kitholm::NativePath(m_pAppCfg->OtherPlayerPath),
                              {kitholm::NativePath(sList)}, &sError))
        WriteLogFmt(kError, "(GUI) AppManager cannot start %s: %s <TAppManager.PlaySongList>!",
                    m_pAppCfg->OtherPlayerPath.c_str(), sError.c_str());
    // This deletion keeps the turn going. With both files left in place, sIn would be found on
    // every call and sOut, perhaps still being read, would be overwritten each time. It also runs
    // when the start failed.
    if (kitholm::FileExists(sOther)) kitholm::DeleteFile(sOther);
}

// Called by the module as a song plays. It updates the panel first and then decides whether the
// play counts. Without a main form neither happens; with a form but no panel the counting still
// works.
void TAppManager::OnPlayProgress(const TMIKey& AKey, const std::string&, int32_t ALength,
                                 int32_t APosition) {
    if (m_pMainForm == nullptr) return;
    if (TPlayerPanel* panel = m_pMainForm->PlayerDisplay()) {
        // The range is set before the position, so that the position is judged against the length
        // of the current song.
        panel->SetProgressMax(ALength);
        // While the user drags the slider its position is left alone, or it would jump back under
        // the mouse.
        if (!panel->ProgressDragging()) panel->SetProgressPosition(APosition);
        panel->SetTimeText(Gbk("时间：") + SecondsToTimeText(APosition) + "/" +
                           SecondsToTimeText(ALength));
    }
    // A new song starts with mark 0. Position 24 is too early, 25 passes and raises the mark to
    // 99999999, and 26 then stops here. Songs shorter than 25 seconds are not counted.
    if (APosition < 25 || APosition <= m_nPlayReportMark) return;
    // One play counted and reported per song.
    m_nPlayReportMark = kReportSent;
    TMetaInfoManager* store = m_pPlayMgmtModule ? m_pPlayMgmtModule->MetaInfoManager() : nullptr;
    TMetaInfo* item = store != nullptr ? store->GetMetaInfoByMIKey(AKey) : nullptr;
    // The cast to TMIMusic below relies on this check of the record's definition.
    if (item == nullptr || item->Define == nullptr || item->Define->DefineID != "MI_Music") return;
    static_cast<TMIMusic*>(item)->IncAccessTimes();
    if (PlayReport != nullptr) {
        const std::string sNow = NowText();
        // Start and end carry the same time: the report marks the moment the play was counted, not
        // how long it lasted.
        PlayReport->ReportPlayInfo(m_pAppCfg != nullptr ? m_pAppCfg->ClientId() : std::string(),
                                   sNow, sNow, item->GetMIKeyText(), item->GetPropValue("SongName"),
                                   item->GetPropValue("SingerName"));
    }
}

void TAppManager::OnPlaySongChanged(const TMIKey& AKey, const std::string& ASongFile,
                                    const std::string& ATitle, const std::string& AArtist,
                                    const std::string& AAlbum, const std::string&) {
    // Must stay ahead of the panel check, because plays are counted even when there is no panel to
    // update.
    m_nPlayReportMark = 0;
    TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr;
    if (panel == nullptr) return;
    TMetaInfoManager* store = m_pPlayMgmtModule ? m_pPlayMgmtModule->MetaInfoManager() : nullptr;
    TMetaInfo* item = store != nullptr ? store->GetMetaInfoByMIKey(AKey) : nullptr;
    // The song's own record is preferred, then the title, artist and album handed in by the
    // module, and last the bare file name, so that the label is not left blank for an unknown
    // file.
    std::string sSong;
    if (item != nullptr)
        sSong = SongText(item->GetPropValue("SongName"), item->GetPropValue("SingerName"),
                         item->GetPropValue("DiscName"));
    else if (!IsBlank(ATitle))
        sSong = SongText(ATitle, AArtist, AAlbum);
    else
        sSong = std::string(kitholm::PathFileName(ASongFile));
    panel->SetCaption(m_sWindowTitle + " " + Gbk("[当前播放: ") + sSong + "]");
    panel->SetProgressPosition(0);
    panel->SetTimeText(Gbk("时间："));
    panel->SetSongText(sSong);
    panel->SetInfoHint(Gbk("正在播放: ") + sSong);
}

// Undoes what OnPlaySongChanged() and OnPlayProgress() put on the panel. A field added to those
// displays needs its idle value here too.
void TAppManager::ResetPlayDisplay() {
    TPlayerPanel* panel = m_pMainForm != nullptr ? m_pMainForm->PlayerDisplay() : nullptr;
    if (panel == nullptr) return;
    panel->SetCaption(m_sWindowTitle);
    panel->SetProgressPosition(0);
    panel->SetTimeText(Gbk("歌曲时间"));
    panel->SetSongText(Gbk("当前播放歌曲"));
    panel->SetInfoHint(std::string());
}

// Takes the file out of the play list, and out of the player if it is the current song. The filter
// lets through just the SongDownloadURL file of an MI_Music record in state 2; other attached
// files do not touch the player.
void TAppManager::OnPlayerFileDestroyed(TMetaInfo* AItem, TMIAttachedFile* AFile) {
    if (!m_pPlayMgmtModule || AItem == nullptr || AFile == nullptr || AItem->Define == nullptr ||
        AItem->Define->DefineID != "MI_Music" || AFile->State != 2 ||
        !SameTextNoCase(AFile->Name, "SongDownloadURL"))
        return;
    TPlayMgmtModule& module = *m_pPlayMgmtModule;
    const std::string sPath = AFile->GetLocalFileName();
    std::string sCurrent;
    // sCurrent is compared only if GetPlayingSongs() succeeded. A song that is not current simply
    // leaves the list, with no change to playback.
    if (!module.GetPlayingSongs(sCurrent) || sCurrent != sPath) {
        module.RemoveSongFromPlayList(m_nCurrentPlayListId, sPath);
        return;
    }
    const int32_t nState = module.GetPlayState();
    // The song going away is still in the list and counts here, so 2 means that at least one other
    // entry is left to move on to. With a single entry, or when paused, playback stops and the
    // panel goes idle.
    if (nState == TPlayMgmtModule::psPlaying &&
        module.GetPlayListSongCount(m_nCurrentPlayListId) >= 2) {
        module.PlayNext();
    } else if (nState != TPlayMgmtModule::psStopped) {
        module.StopPlay();
        ResetPlayDisplay();
    }
    // Follows the move or stop, since the count above expects the song to be still listed. The
    // buttons come last because a list that has just become empty changes what play is for.
    module.RemoveSongFromPlayList(m_nCurrentPlayListId, sPath);
    UpdatePlayButtons();
}
