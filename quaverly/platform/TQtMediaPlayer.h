#pragma once
// The player on Qt Multimedia (QMediaPlayer with an audio output). Qt's
// signals are turned into the interface's state reports and delivered
// queued, so no report arrives inside a call.

#include <memory>

#include "quaverly/platform/TMediaPlayer.h"

class QAudioOutput;
class QMediaPlayer;

class TQtMediaPlayer : public TMediaPlayer {
public:
    TQtMediaPlayer();
    ~TQtMediaPlayer() override;

    // Qt found a media backend: without one nothing can play.
    bool IsAvailable() const;

    void SetURL(const std::string& AFileName) override;
    void Play() override;
    void Pause() override;
    void Stop() override;
    void Close() override;
    double CurrentPosition() const override;
    void SetCurrentPosition(double ASeconds) override;
    bool HasCurrentMedia() const override;
    double Duration() const override;
    int32_t Volume() const override;
    void SetVolume(int32_t AVolume) override;
    void SetMute(bool AMute) override;

private:
    void Report(int32_t AState);
    void OnPlaybackStateChanged(int AState);
    void OnError();

    std::unique_ptr<QMediaPlayer> m_pPlayer;
    std::unique_ptr<QAudioOutput> m_pOutput;
    // The file's reports so far: an error ends it like a played song.
    bool m_bReportedPlaying = false;
    bool m_bReportedEnd = false;
    // Inside SetURL or Close: Qt's state changes there are not the file's.
    bool m_bSwitching = false;
};
