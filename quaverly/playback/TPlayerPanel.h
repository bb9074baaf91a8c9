#pragma once
// What the player controls of the application manager need of the main
// window's player panel, of the views whose selected song can be played and
// of the usage report. Implemented by the windows and views; user-interface
// thread only; texts GBK.

#include <cstdint>
#include <string>

class TPaintBox;

class TPlayerPanel {
public:
    enum TButton { pbPlay, pbPause, pbPrevious, pbNext };

    virtual ~TPlayerPanel() = default;
    virtual void SetButtonVisible(TButton AButton, bool AVisible) = 0;
    virtual void SetButtonEnabled(TButton AButton, bool AEnabled) = 0;
    // The main form's caption only (the application's title stays).
    virtual void SetCaption(const std::string& ACaption) = 0;
    // The progress track bar, in seconds.
    virtual void SetProgressMax(int32_t AMax) = 0;
    virtual void SetProgressPosition(int32_t APosition) = 0;
    // The user holds the progress track bar.
    virtual bool ProgressDragging() const = 0;
    // The time label (lbCurPlayTimeInfo), the song label (lbCurplaySongInfo)
    // and the hint both labels show.
    virtual void SetTimeText(const std::string& AText) = 0;
    virtual void SetSongText(const std::string& AText) = 0;
    virtual void SetInfoHint(const std::string& AHint) = 0;
    // The hint panel that tells no player is available; height 0 hides it.
    virtual void SetHintPanelHeight(int32_t AHeight) = 0;
    virtual void SetVolumePosition(int32_t AVolume) = 0;
    // Where the lyric scrolls.
    virtual TPaintBox* LyricPaintBox() = 0;
};

// A view whose selected song the play button plays while the play list is
// empty (the navigation list, the library list).
class TPlaySelection {
public:
    virtual ~TPlaySelection() = default;
    virtual bool CanPlaySelection() = 0;
    // Puts the selected songs into the play list and plays them.
    virtual void PlaySelection() = 0;
};

// The usage report of a song played for 25 seconds (the navigation's report
// object sends it to the metadata server). Times are "yyyymmddhhmmss".
class TPlayReportSink {
public:
    virtual ~TPlayReportSink() = default;
    virtual void ReportPlayInfo(const std::string& AClientId, const std::string& AStartTime,
                                const std::string& AEndTime, const std::string& AMIKeyText,
                                const std::string& ASongName, const std::string& ASingerName) = 0;
    // The options dialog was confirmed; the times span its showing.
    virtual void ReportOptionInfo(const std::string& /*AClientId*/,
                                  const std::string& /*AStartTime*/,
                                  const std::string& /*AEndTime*/) {}
};
