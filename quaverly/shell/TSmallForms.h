#pragma once
// The splash, the what's-new window and the about box.

#include <QDialog>
#include <QTimer>
#include <QWidget>

class QProgressBar;
class QPlainTextEdit;

// Borderless splash of 397 x 180 with a progress bar that appears with the
// first progress value.
class TfmLogo : public QWidget {
    Q_OBJECT
public:
    explicit TfmLogo(QWidget* AParent = nullptr);
    QProgressBar* rzProgressBar;
};

void ShowSplash();
void HideSplash();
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
