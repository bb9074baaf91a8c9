#pragma once
// The splash, the what's-new window, the about box and the drag object of
// the download views.

#include <QDialog>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <string>

#include "quaverly/platform/TDragObject.h"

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

// What the download views drag: the dragged object (the widget the drag
// starts from), an index, the dragged category's path for a drag from the
// category tree, and 32 x 32 pictures shown while dragging. A drop looks the
// category up by its path: events run while a drag lasts, and the category
// may be gone by the drop.
class TGUIDragObject : public TDragObject {
    Q_OBJECT
public:
    TGUIDragObject(void* AObject, int32_t AIndex, std::string ACategoryPath = std::string());
    TDragImageList* GetDragImages() override { return &m_Images; }
    void* DraggedObject() const { return m_pObject; }
    int32_t Index() const { return m_nIndex; }
    const std::string& CategoryPath() const { return m_sCategoryPath; }

private:
    void* m_pObject;
    int32_t m_nIndex;
    std::string m_sCategoryPath;
    TDragImageList m_Images{32, 32};
};
