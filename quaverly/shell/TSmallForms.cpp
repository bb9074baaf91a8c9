/*
 * Builds three small windows in code and controls when they appear and go. The splash is one
 * shared object behind free functions: ShowSplash creates or reuses it, HideSplash only fades it,
 * and FreeSplash alone deletes it. An animation drives its fades through the FadeLevel property,
 * so they need a running event loop. The what's-new window is found again by object name and
 * refilled, while the about box is filled once in its constructor.
 */
#include "quaverly/shell/TSmallForms.h"

#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/CodePage.h"

namespace {
// Null until the first ShowSplash and again after FreeSplash; the functions that use it test for
// that.
TfmLogo* g_pSplash = nullptr;
}

TfmLogo::TfmLogo(QWidget* AParent) : QWidget(AParent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName("fmLogo");
    setFixedSize(397, 180);
    auto* pLayout = new QVBoxLayout(this);
    auto* pPicture = new QLabel(QStringLiteral("Quaverly"), this);
    pPicture->setAlignment(Qt::AlignCenter);
    QFont font = pPicture->font();
    font.setPointSize(28);
    pPicture->setFont(font);
    pLayout->addWidget(pPicture, 1);
    rzProgressBar = new QProgressBar(this);
    rzProgressBar->setObjectName("rzProgressBar");
    rzProgressBar->setTextVisible(false);
    rzProgressBar->setVisible(false);
    pLayout->addWidget(rzProgressBar);
    // Windows without a window system (offscreen) have no opacity.
    const QString sPlatform = QGuiApplication::platformName();
    m_bHasOpacity = sPlatform != QLatin1String("offscreen") && sPlatform != QLatin1String("minimal");
    // The animation writes the property by name, so each step arrives in SetFadeLevel. The name
    // must match the Q_PROPERTY declaration.
    FadeAnimation = new QPropertyAnimation(this, "FadeLevel", this);
    FadeAnimation->setDuration(1000);
    connect(FadeAnimation, &QPropertyAnimation::finished, this, [this] {
        // Both directions end here, and only a fade-out may hide the window. Stopping an animation
        // early does not emit finished, so an interrupted fade-out hides nothing.
        if (m_bFadingOut) hide();
    });
}

void TfmLogo::Fade(bool AIn) {
    // A fade still running must not finish over the new one.
    FadeAnimation->stop();
    m_bFadingOut = !AIn;
    // Fading out starts from the present level: a splash hidden at 0.4 goes from 0.4 to 0, still
    // over the full 1000 ms, instead of jumping to opaque first.
    FadeAnimation->setStartValue(AIn ? 0.0 : m_nFadeLevel);
    FadeAnimation->setEndValue(AIn ? 1.0 : 0.0);
    if (AIn) {
        // Set before show, or the window would flash at its old level.
        SetFadeLevel(0.0);
        show();
    }
    FadeAnimation->start();
}

void TfmLogo::SetFadeLevel(qreal ALevel) {
    // The level is kept even where opacity is not applied, so that a fade-out there still runs its
    // time and then hides the window.
    m_nFadeLevel = ALevel;
    if (m_bHasOpacity) setWindowOpacity(ALevel);
}

TfmLogo* Splash() {
    return g_pSplash;
}

void ShowSplash() {
    if (g_pSplash != nullptr) {
        g_pSplash->FadeAnimation->stop();
        g_pSplash->hide();
    } else {
        g_pSplash = new TfmLogo();
    }
    if (QScreen* pScreen = QGuiApplication::primaryScreen()) {
        QRect area = pScreen->availableGeometry();
        // The area's own offset is added because panels can move its origin. In an area of 1920 x
        // 1040 at 0,0 the splash lands at 761,430.
        g_pSplash->move(area.left() + (area.width() - g_pSplash->width()) / 2,
                        area.top() + (area.height() - g_pSplash->height()) / 2);
    }
    g_pSplash->Fade(true);
}

void HideSplash() {
    // During a fade-out the window still counts as visible, so a second call starts a new 1000 ms
    // fade from the level reached.
    if (g_pSplash != nullptr && g_pSplash->isVisible()) g_pSplash->Fade(false);
}

void FreeSplash() {
    delete g_pSplash;
    // Cleared so that later calls see no splash and ShowSplash can build a new one.
    g_pSplash = nullptr;
}

void SetSplashProgress(int APercent) {
    if (g_pSplash == nullptr) return;
    g_pSplash->rzProgressBar->setVisible(true);
    g_pSplash->rzProgressBar->setValue(APercent);
}

void SetSplashLoadProgress(int ACount, int APercent) {
    if (ACount >= 100) SetSplashProgress(APercent);
}

TfmWhatsNew::TfmWhatsNew(QWidget* AParent) : QDialog(AParent) {
    setObjectName("fmWhatsNew");
    setWindowTitle(QStringLiteral("最新功能"));
    auto* pLayout = new QVBoxLayout(this);
    spSkinMemo21 = new QPlainTextEdit(this);
    spSkinMemo21->setObjectName("spSkinMemo21");
    spSkinMemo21->setReadOnly(true);
    pLayout->addWidget(spSkinMemo21);
    auto* pOk = new QPushButton(QStringLiteral("确 定"), this);
    pOk->setObjectName("spSkinButton1");
    pLayout->addWidget(pOk, 0, Qt::AlignRight);
    // Closing only hides the dialog, as it is not set to delete itself; ShowWhatsNewWindow relies
    // on this to reuse it.
    connect(pOk, &QPushButton::clicked, this, &QDialog::close);
    Timer1.setInterval(3000);
    Timer1.setSingleShot(true);
    connect(&Timer1, &QTimer::timeout, this, &QDialog::close);
    resize(420, 320);
}

bool TfmWhatsNew::event(QEvent* AEvent) {
    // Closes by itself 3 seconds after the user turns to another window.
    if (AEvent->type() == QEvent::WindowActivate) Timer1.stop();
    // A hidden window must not arm the timer, which could then close it soon after it is shown
    // again.
    if (AEvent->type() == QEvent::WindowDeactivate && isVisible()) Timer1.start();
    return QDialog::event(AEvent);
}

void ShowWhatsNewWindow(QWidget* AMainForm, const QString& AFile) {
    QFile file(AFile);
    if (!file.exists()) return;
    TfmWhatsNew* pWindow = AMainForm != nullptr ? AMainForm->findChild<TfmWhatsNew*>("fmWhatsNew") : nullptr;
    if (pWindow == nullptr) pWindow = new TfmWhatsNew(AMainForm);
    // Emptied before reading, so that a file that cannot be opened counts as empty below and no
    // old text is shown as new.
    pWindow->spSkinMemo21->clear();
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray data = file.readAll();
        pWindow->spSkinMemo21->setPlainText(
            QString::fromUtf8(kitholm::GbkToUtf8(std::string(data.constData(), static_cast<size_t>(data.size()))).c_str()));
    }
    if (pWindow->spSkinMemo21->document()->isEmpty()) return;
    pWindow->show();
}

TAboutFrm::TAboutFrm(const QString& AVersion, QWidget* AParent) : QDialog(AParent) {
    setObjectName("AboutFrm");
    setWindowTitle(QStringLiteral("关于我们..."));
    auto* pGrid = new QGridLayout(this);
    auto add = [&](int row, const QString& caption, QWidget* value) {
        pGrid->addWidget(new QLabel(caption, this), row, 0);
        pGrid->addWidget(value, row, 1);
    };
    auto* lblProductName = new QLabel(QStringLiteral("Quaverly"), this);
    lblProductName->setObjectName("lblProductName");
    add(0, QStringLiteral("产品名称："), lblProductName);
    auto* lblVersion = new QLabel(AVersion, this);
    lblVersion->setObjectName("lblVersion");
    add(1, QStringLiteral("产品版本："), lblVersion);
    auto* lblMSN = new QLineEdit(this);
    lblMSN->setObjectName("lblMSN");
    lblMSN->setReadOnly(true);
    add(2, QStringLiteral("MSN和Email地址："), lblMSN);
    auto* pSite = new QLabel(this);
    pSite->setObjectName("lblWebSite");
    add(3, QStringLiteral("官方网站："), pSite);
    auto* lblReleaseTime = new QLabel(QStringLiteral("2009年07月21日"), this);
    lblReleaseTime->setObjectName("lblReleaseTime");
    add(4, QStringLiteral("发布时间："), lblReleaseTime);
    // Row 5 spans both columns, below the caption and value pairs.
    pGrid->addWidget(new QLabel(QStringLiteral("感谢您Quaverly软件的喜爱，请您一定要记得给我们意见哦！"), this), 5, 0, 1, 2);
}

void TAboutFrm::mousePressEvent(QMouseEvent* AEvent) {
    QDialog::mousePressEvent(AEvent);
    // Labels pass a press on to the dialog, so a click on them closes it too; the line edit
    // handles its own clicks, which lets its text be selected.
    close();
}
