#pragma once
// The main window's player panel: play, pause, previous and next, the
// progress and volume track bars, mute, the now-playing labels and the lyric
// paint box with its offset commands. Its handlers forward to the player
// commands it is handed (none: they do nothing); the application manager
// drives its display through TPlayerPanel.

#include <QWidget>

#include "quaverly/playback/TPlayerPanel.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QSlider;
class QToolButton;
class TPlayMgmtModule;
class TPlayerCommands;
class TQtPaintBox;

class TPlayerPanelWidget : public QWidget, public TPlayerPanel {
public:
    explicit TPlayerPanelWidget(QWidget* AParent = nullptr);
    // The player the buttons command; null: none. Not owned.
    void UseCommands(TPlayerCommands* ACommands) { m_pCommands = ACommands; }

    // TPlayerPanel
    void SetButtonVisible(TButton AButton, bool AVisible) override;
    void SetButtonEnabled(TButton AButton, bool AEnabled) override;
    void SetCaption(const std::string& ACaption) override;
    void SetProgressMax(int32_t AMax) override;
    void SetProgressPosition(int32_t APosition) override;
    bool ProgressDragging() const override { return m_nProgressTag != 0; }
    void SetTimeText(const std::string& AText) override;
    void SetSongText(const std::string& AText) override;
    void SetInfoHint(const std::string& AHint) override;
    void SetHintPanelHeight(int32_t AHeight) override;
    void SetVolumePosition(int32_t AVolume) override;
    TPaintBox* LyricPaintBox() override;

    // Moves the lyric by ADelta milliseconds (negative: earlier) and writes
    // it back, while a song with a lyric plays.
    void ShiftLyric(int32_t ADelta);

    QToolButton* dxBarLargeButtonPlay;
    QToolButton* dxBarLargeButtonStop;
    QToolButton* dxBarLargeButtonPref;
    QToolButton* dxBarLargeButtonNext;
    QSlider* tkbarPlayerProgress;
    QSlider* tkbVolumeCtl;
    QToolButton* spSkinButtonVoiceEnable;
    QToolButton* spSkinButtonVoiceDisable;
    QLabel* lbCurPlayTimeInfo;
    QLabel* lbCurplaySongInfo;
    QLabel* PlayerHintPanel;
    QWidget* LyricPaintBoxPanel;
    TQtPaintBox* PaintBox1;
    QToolButton* cxButton1;
    QToolButton* cxButton2;
    // The lyric area's menu: two and four seconds earlier or later.
    QMenu* LyricMenu;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    // The panel's row, left to right: play, pause, previous and next; the
    // song's labels and progress bar; mute and volume; the lyric area.
    void BuildPlayButtons(QHBoxLayout* APlayer);
    void BuildSongInfo(QHBoxLayout* APlayer);
    void BuildVolume(QHBoxLayout* APlayer);
    void BuildLyricPanel(QHBoxLayout* APlayer);
    QToolButton* Button(TButton AButton) const;
    TPlayMgmtModule* Module() const;

    TPlayerCommands* m_pCommands = nullptr;
    // Non-zero while the user holds the progress track bar.
    int32_t m_nProgressTag = 0;
};
