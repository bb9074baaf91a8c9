#pragma once
// The splash, the what's-new window, the about box and the drag object of
// the download views.

#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string>

class QProgressBar;
class QPlainTextEdit;
class QPropertyAnimation;

// Borderless splash of 397 x 180 with a progress bar that appears with the
// first progress value.
class TfmLogo : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal FadeLevel READ FadeLevel WRITE SetFadeLevel)
public:
    explicit TfmLogo(QWidget* AParent = nullptr);
    // Blends the window in (AIn) or out over 1000 ms; fading out ends hidden.
    void Fade(bool AIn);
    // 0 transparent to 1 opaque: the window's opacity where the window
    // system has one.
    qreal FadeLevel() const { return m_nFadeLevel; }
    void SetFadeLevel(qreal ALevel);
    QProgressBar* rzProgressBar;
    QPropertyAnimation* FadeAnimation;

private:
    bool m_bFadingOut = false;
    bool m_bHasOpacity;
    qreal m_nFadeLevel = 1.0;
};

// Shows the splash centred in the screen's work area, fading in; a splash
// already shown is first hidden at once.
void ShowSplash();
// Fades the splash out; it stays allocated until FreeSplash.
void HideSplash();
void FreeSplash();
// Percent of a long metadata load; shown only for loads of 100 items or more.
void SetSplashProgress(int APercent);
void SetSplashLoadProgress(int ACount, int APercent);
TfmLogo* Splash();

class TfmWhatsNew : public QDialog {
    Q_OBJECT
public:
    explicit TfmWhatsNew(QWidget* AParent = nullptr);
    QPlainTextEdit* spSkinMemo21;
    QTimer Timer1;

protected:
    bool event(QEvent* AEvent) override;
};

// Shows the file's lines (GBK text) once per call; nothing without the file
// or with an empty one. The window is owned by AMainForm and reused.
void ShowWhatsNewWindow(QWidget* AMainForm, const QString& AFile);

class TAboutFrm : public QDialog {
    Q_OBJECT
public:
    TAboutFrm(const QString& AVersion, QWidget* AParent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;
};
