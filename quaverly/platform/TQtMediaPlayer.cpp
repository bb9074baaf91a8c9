/*
 * Turns QMediaPlayer's state changes and errors into the interface's play states. Both signals end
 * in Report, which notes what the file has reported and queues the callback on the event loop.
 * Those notes keep an error and the state change that may follow it from reporting the end twice.
 * While the source is being switched, signals are ignored.
 */
#include "quaverly/platform/TQtMediaPlayer.h"

#include <cmath>

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

#include "platform/PlatformFile.h"

TQtMediaPlayer::TQtMediaPlayer()
    : m_pPlayer(std::make_unique<QMediaPlayer>()), m_pOutput(std::make_unique<QAudioOutput>()) {
    m_pPlayer->setAudioOutput(m_pOutput.get());
    QObject::connect(
        m_pPlayer.get(), &QMediaPlayer::playbackStateChanged, m_pPlayer.get(),
        [this](QMediaPlayer::PlaybackState AState) { OnPlaybackStateChanged(AState); });
    QObject::connect(m_pPlayer.get(), &QMediaPlayer::errorOccurred, m_pPlayer.get(),
                     [this] { OnError(); });
}

TQtMediaPlayer::~TQtMediaPlayer() {
    // The reports still queued die with the player object, their context.
    m_pPlayer->disconnect();
    // Comes after the disconnect, so stopping here reports nothing.
    m_pPlayer->stop();
    // Destroys the player while its audio output still exists; by member order alone the output
    // would go first.
    m_pPlayer.reset();
}

bool TQtMediaPlayer::IsAvailable() const {
    return m_pPlayer->isAvailable();
}

void TQtMediaPlayer::Report(int32_t AState) {
    // The notes are set when a report is queued, not when it is delivered, so a second signal
    // arriving in between already sees them.
    if (AState == psPlaying) m_bReportedPlaying = true;
    if (AState == psStopped) m_bReportedEnd = true;
    QMetaObject::invokeMethod(
        m_pPlayer.get(),
        [this, AState] {
            // The handler is looked up on delivery, so one set or cleared after queueing is
            // respected.
            if (OnPlayStateChange) OnPlayStateChange(AState);
        },
        Qt::QueuedConnection);
}

void TQtMediaPlayer::OnPlaybackStateChanged(int AState) {
    if (m_bSwitching) return;
    switch (AState) {
        case QMediaPlayer::PlayingState:
            // A new start allows one more end report.
            m_bReportedEnd = false;
            Report(psPlaying);
            break;
        case QMediaPlayer::PausedState:
            Report(psPaused);
            break;
        default:
            if (!m_bReportedEnd) Report(psStopped);
            break;
    }
}

void TQtMediaPlayer::OnError() {
    if (m_bSwitching) return;
    // A file that cannot be played ends like a played song.
    if (!m_bReportedPlaying) Report(psPlaying);
    // An error before any playing queues psPlaying, then psStopped; an error during play queues
    // only psStopped. A later stop from Qt then adds nothing.
    if (!m_bReportedEnd) Report(psStopped);
}

void TQtMediaPlayer::SetURL(const std::string& AFileName) {
    // A player left "playing" by a file it could not play stops when the
    // source changes: that stop belongs to no file and is not reported.
    m_bSwitching = true;
    m_pPlayer->stop();
    m_pPlayer->setSource(
        QUrl::fromLocalFile(QString::fromStdString(kitholm::NativePath(AFileName))));
    m_bSwitching = false;
    m_bReportedPlaying = false;
    m_bReportedEnd = false;
}

void TQtMediaPlayer::Play() {
    // Starting or resuming begins a fresh round of reports. During play the notes stay, so an end
    // already reported is not repeated.
    if (m_pPlayer->playbackState() != QMediaPlayer::PlayingState) {
        m_bReportedPlaying = false;
        m_bReportedEnd = false;
    }
    m_pPlayer->play();
}

void TQtMediaPlayer::Pause() {
    m_pPlayer->pause();
}

void TQtMediaPlayer::Stop() {
    m_pPlayer->stop();
}

void TQtMediaPlayer::Close() {
    m_bSwitching = true;
    m_pPlayer->setSource(QUrl());
    m_bSwitching = false;
}

double TQtMediaPlayer::CurrentPosition() const {
    return static_cast<double>(m_pPlayer->position()) / 1000.0;
}

void TQtMediaPlayer::SetCurrentPosition(double ASeconds) {
    // NaN, infinities and negative values all seek to the start.
    if (!std::isfinite(ASeconds) || ASeconds < 0) ASeconds = 0;
    // The cap keeps the milliseconds within qint64; 2.5 seconds becomes 2500.
    const qint64 nTarget =
        ASeconds >= 1e12 ? qint64{1000000000000000} : std::llround(ASeconds * 1000.0);
    // A duration of 0 means unknown, and the seek then goes straight to the player.
    const qint64 nDuration = m_pPlayer->duration();
    // A seek onto the end does not end the file here: it is ended as at its end.
    if (nDuration > 0 && nTarget >= nDuration &&
        m_pPlayer->playbackState() != QMediaPlayer::StoppedState) {
        // The stop raises a state change, which reports psStopped through the usual path.
        m_pPlayer->stop();
        return;
    }
    m_pPlayer->setPosition(nTarget);
}

bool TQtMediaPlayer::HasCurrentMedia() const {
    return !m_pPlayer->source().isEmpty();
}

double TQtMediaPlayer::Duration() const {
    return static_cast<double>(m_pPlayer->duration()) / 1000.0;
}

int32_t TQtMediaPlayer::Volume() const {
    // Rounds rather than truncates, so the float stored by SetVolume reads back as the same whole
    // number.
    return static_cast<int32_t>(std::lround(m_pOutput->volume() * 100.0f));
}

void TQtMediaPlayer::SetVolume(int32_t AVolume) {
    m_pOutput->setVolume(static_cast<float>(AVolume < 0 ? 0 : (AVolume > 100 ? 100 : AVolume)) /
                         100.0f);
}

void TQtMediaPlayer::SetMute(bool AMute) {
    m_pOutput->setMuted(AMute);
}
