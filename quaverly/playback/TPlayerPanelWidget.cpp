/*
 * Builds one row of playback controls and passes user actions to the player, while setters called
 * from outside update what the row shows. The transport buttons go through the command object;
 * mute, volume, seeking, lyric resizing and lyric shifting go to the playback module, which is
 * fetched through that object at each use. Nothing is cached, so the commands may be attached
 * after construction, and without them or a module these actions have no effect on playback. The
 * progress bar works both ways: it shows the position it is given, and a mouse release on it
 * becomes a seek.
 */
#include "quaverly/playback/TPlayerPanelWidget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "platform/CodePage.h"
#include "quaverly/platform/TQtPaintBox.h"
#include "quaverly/playback/TPlayMgmtModule.h"
#include "quaverly/playback/TPlayerCommands.h"
#include "quaverly/platform/QtGbk.h"

namespace {

// The hint serves as both tooltip and caption, so a button still names itself when the icon theme
// lacks AIcon. AParent owns the result.
QToolButton* MakeButton(QWidget* AParent, const char* AName, const QString& AHint,
                        const char* AIcon) {
    auto* p = new QToolButton(AParent);
    p->setObjectName(AName);
    p->setToolTip(AHint);
    p->setText(AHint);
    p->setIcon(QIcon::fromTheme(AIcon));
    p->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    p->setAutoRaise(true);
    return p;
}

}  // namespace

// The order of the four build calls is the left-to-right order on screen, since each appends its
// widgets to the same row. The message label sits above that row and takes no space until
// SetHintPanelHeight gets a positive height.
TPlayerPanelWidget::TPlayerPanelWidget(QWidget* AParent) : QWidget(AParent) {
    setObjectName("PlayerPanel");
    auto* pRows = new QVBoxLayout(this);
    pRows->setContentsMargins(4, 2, 4, 2);
    PlayerHintPanel = new QLabel(QStringLiteral("没有可用的播放器，无法播放歌曲"), this);
    PlayerHintPanel->setObjectName("PlayerHintPanel");
    PlayerHintPanel->setFixedHeight(0);
    PlayerHintPanel->setVisible(false);
    pRows->addWidget(PlayerHintPanel);
    auto* pPlayer = new QHBoxLayout();
    pRows->addLayout(pPlayer);

    BuildPlayButtons(pPlayer);
    BuildSongInfo(pPlayer);
    BuildVolume(pPlayer);
    BuildLyricPanel(pPlayer);
}

void TPlayerPanelWidget::BuildPlayButtons(QHBoxLayout* APlayer) {
    dxBarLargeButtonPlay =
        MakeButton(this, "dxBarLargeButtonPlay", QStringLiteral("播放"), "media-playback-start");
    dxBarLargeButtonStop =
        MakeButton(this, "dxBarLargeButtonStop", QStringLiteral("暂停"), "media-playback-pause");
    // Play and pause start as a pair with only play showing. Clicking either one does not swap
    // them here; that happens through SetButtonVisible.
    dxBarLargeButtonStop->setVisible(false);
    dxBarLargeButtonPref =
        MakeButton(this, "dxBarLargeButtonPref", QStringLiteral("上一首"), "media-skip-backward");
    dxBarLargeButtonNext =
        MakeButton(this, "dxBarLargeButtonNext", QStringLiteral("下一首"), "media-skip-forward");
    for (QToolButton* p :
         {dxBarLargeButtonPlay, dxBarLargeButtonStop, dxBarLargeButtonPref, dxBarLargeButtonNext})
        APlayer->addWidget(p);
    // m_pCommands is read when the click arrives, not when the handler is connected, so a later
    // UseCommands takes effect without reconnecting.
    connect(dxBarLargeButtonPlay, &QToolButton::clicked, this, [this] {
        if (m_pCommands != nullptr) m_pCommands->Play();
    });
    connect(dxBarLargeButtonStop, &QToolButton::clicked, this, [this] {
        if (m_pCommands != nullptr) m_pCommands->Pause();
    });
    connect(dxBarLargeButtonPref, &QToolButton::clicked, this, [this] {
        if (m_pCommands != nullptr) m_pCommands->PlayPrevious();
    });
    connect(dxBarLargeButtonNext, &QToolButton::clicked, this, [this] {
        if (m_pCommands != nullptr) m_pCommands->PlayNext();
    });
}

void TPlayerPanelWidget::BuildSongInfo(QHBoxLayout* APlayer) {
    auto* pInfo = new QVBoxLayout();
    lbCurplaySongInfo = new QLabel(QStringLiteral("当前播放歌曲"), this);
    lbCurplaySongInfo->setObjectName("lbCurplaySongInfo");
    lbCurPlayTimeInfo = new QLabel(QStringLiteral("歌曲时间"), this);
    lbCurPlayTimeInfo->setObjectName("lbCurPlayTimeInfo");
    const QString sLabelStyle = QStringLiteral("color: rgb(67,120,173);");
    lbCurplaySongInfo->setStyleSheet(sLabelStyle);
    lbCurPlayTimeInfo->setStyleSheet(sLabelStyle);
    tkbarPlayerProgress = new QSlider(Qt::Horizontal, this);
    tkbarPlayerProgress->setObjectName("tkbarPlayerProgress");
    // With an empty range the bar cannot be moved until SetProgressMax supplies a length.
    tkbarPlayerProgress->setMaximum(0);
    // Lets eventFilter see the bar's mouse presses and releases before the bar handles them.
    tkbarPlayerProgress->installEventFilter(this);
    pInfo->addWidget(lbCurplaySongInfo);
    pInfo->addWidget(tkbarPlayerProgress);
    pInfo->addWidget(lbCurPlayTimeInfo);
    APlayer->addLayout(pInfo, 2);
}

void TPlayerPanelWidget::BuildVolume(QHBoxLayout* APlayer) {
    spSkinButtonVoiceEnable =
        MakeButton(this, "spSkinButtonVoiceEnable", QStringLiteral("静音"), "audio-volume-high");
    spSkinButtonVoiceDisable = MakeButton(this, "spSkinButtonVoiceDisable",
                                          QStringLiteral("打开声音"), "audio-volume-muted");
    spSkinButtonVoiceDisable->setVisible(false);
    // The two mute buttons swap even when there is no module; only the SetMute call depends on
    // one.
    connect(spSkinButtonVoiceEnable, &QToolButton::clicked, this, [this] {
        spSkinButtonVoiceEnable->setVisible(false);
        spSkinButtonVoiceDisable->setVisible(true);
        if (TPlayMgmtModule* p = Module()) p->SetMute(true);
    });
    connect(spSkinButtonVoiceDisable, &QToolButton::clicked, this, [this] {
        spSkinButtonVoiceDisable->setVisible(false);
        spSkinButtonVoiceEnable->setVisible(true);
        if (TPlayMgmtModule* p = Module()) p->SetMute(false);
    });
    tkbVolumeCtl = new QSlider(Qt::Horizontal, this);
    tkbVolumeCtl->setObjectName("tkbVolumeCtl");
    tkbVolumeCtl->setRange(0, 100);
    tkbVolumeCtl->setMaximumWidth(100);
    // Runs for changes made in code as well as by the user, so a SetVolumePosition that alters the
    // value also reaches SetVolume and brings back the mute button.
    connect(tkbVolumeCtl, &QSlider::valueChanged, this, [this](int AValue) {
        spSkinButtonVoiceEnable->setVisible(true);
        spSkinButtonVoiceDisable->setVisible(false);
        if (TPlayMgmtModule* p = Module()) p->SetVolume(AValue);
    });
    APlayer->addWidget(spSkinButtonVoiceEnable);
    APlayer->addWidget(spSkinButtonVoiceDisable);
    APlayer->addWidget(tkbVolumeCtl);
}

void TPlayerPanelWidget::BuildLyricPanel(QHBoxLayout* APlayer) {
    LyricPaintBoxPanel = new QWidget(this);
    LyricPaintBoxPanel->setObjectName("LyricPaintBoxPanel");
    auto* pLyricLayout = new QHBoxLayout(LyricPaintBoxPanel);
    pLyricLayout->setContentsMargins(0, 0, 0, 0);
    PaintBox1 = new TQtPaintBox(LyricPaintBoxPanel);
    PaintBox1->setObjectName("PaintBox1");
    PaintBox1->setMinimumSize(240, 28);
    PaintBox1->OnResize = [this](int32_t AWidth, int32_t AHeight) {
        if (TPlayMgmtModule* p = Module()) p->ResizeLyricDisplay(AWidth, AHeight);
    };
    // Makes Qt emit customContextMenuRequested, which opens LyricMenu below.
    PaintBox1->setContextMenuPolicy(Qt::CustomContextMenu);
    LyricMenu = new QMenu(this);
    // Object names and shifts in milliseconds, matched by index with shiftCaptions; both arrays
    // must keep the same order and length as the loop. Negative values bring the lyric forward:
    // N21 passes -4000, so its lines appear four seconds earlier.
    const std::pair<const char*, int32_t> shifts[] = {
        {"N11", -2000}, {"N21", -4000}, {"N22", 2000}, {"N41", 4000}};
    const QString shiftCaptions[] = {
        QStringLiteral("歌词整体加快 2 秒"), QStringLiteral("歌词整体加快 4 秒"),
        QStringLiteral("歌词整体延迟 2 秒"), QStringLiteral("歌词整体延迟 4 秒")};
    for (int i = 0; i < 4; ++i) {
        QAction* p = LyricMenu->addAction(shiftCaptions[i]);
        p->setObjectName(shifts[i].first);
        // Copied for the lambda, which runs long after the local array is gone.
        const int32_t nDelta = shifts[i].second;
        connect(p, &QAction::triggered, this, [this, nDelta] { ShiftLyric(nDelta); });
    }
    // The requested point is relative to the paint box, while popup needs screen coordinates.
    connect(PaintBox1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& AAt) { LyricMenu->popup(PaintBox1->mapToGlobal(AAt)); });
    cxButton1 = MakeButton(LyricPaintBoxPanel, "cxButton1", QStringLiteral("歌词整体加快3秒"),
                           "go-previous");
    cxButton2 =
        MakeButton(LyricPaintBoxPanel, "cxButton2", QStringLiteral("歌词整体延迟3秒"), "go-next");
    // Replaces the text-under-icon style from MakeButton; the caption remains available as the
    // tooltip.
    for (QToolButton* p : {cxButton1, cxButton2}) p->setToolButtonStyle(Qt::ToolButtonIconOnly);
    connect(cxButton1, &QToolButton::clicked, this, [this] { ShiftLyric(-3000); });
    connect(cxButton2, &QToolButton::clicked, this, [this] { ShiftLyric(3000); });
    pLyricLayout->addWidget(cxButton1);
    pLyricLayout->addWidget(PaintBox1, 1);
    pLyricLayout->addWidget(cxButton2);
    // Stretch 3 against 2 for the song information; buttons and volume have none. Of 500 spare
    // pixels the lyric area gets about 300 and the song information 200, minimum sizes permitting.
    APlayer->addWidget(LyricPaintBoxPanel, 3);
}

// Null when no commands are attached or when they have no module, so callers check this one result
// for both cases.
TPlayMgmtModule* TPlayerPanelWidget::Module() const {
    return m_pCommands != nullptr ? m_pCommands->PlayMgmtModule() : nullptr;
}

// pbPause maps to the button named Stop. pbNext is handled by the default branch, so the result is
// not null for any value.
QToolButton* TPlayerPanelWidget::Button(TButton AButton) const {
    switch (AButton) {
        case pbPlay:
            return dxBarLargeButtonPlay;
        case pbPause:
            return dxBarLargeButtonStop;
        case pbPrevious:
            return dxBarLargeButtonPref;
        default:
            return dxBarLargeButtonNext;
    }
}

void TPlayerPanelWidget::SetButtonVisible(TButton AButton, bool AVisible) {
    Button(AButton)->setVisible(AVisible);
}

void TPlayerPanelWidget::SetButtonEnabled(TButton AButton, bool AEnabled) {
    Button(AButton)->setEnabled(AEnabled);
}

// Changes the title of the top-level window that contains the panel.
void TPlayerPanelWidget::SetCaption(const std::string& ACaption) {
    window()->setWindowTitle(FromGbk(ACaption));
}

void TPlayerPanelWidget::SetProgressMax(int32_t AMax) {
    tkbarPlayerProgress->setMaximum(AMax);
}

// The slider clamps to its range, so the maximum must be set first: with a maximum of 0, position
// 30 becomes 0. The bar has no value-changed handler here, so following the song does not trigger
// seeks. A held bar is not checked for; callers can ask ProgressDragging.
void TPlayerPanelWidget::SetProgressPosition(int32_t APosition) {
    tkbarPlayerProgress->setValue(APosition);
}

void TPlayerPanelWidget::SetTimeText(const std::string& AText) {
    lbCurPlayTimeInfo->setText(FromGbk(AText));
}

void TPlayerPanelWidget::SetSongText(const std::string& AText) {
    lbCurplaySongInfo->setText(FromGbk(AText));
}

void TPlayerPanelWidget::SetInfoHint(const std::string& AHint) {
    lbCurPlayTimeInfo->setToolTip(FromGbk(AHint));
    lbCurplaySongInfo->setToolTip(FromGbk(AHint));
}

// Zero and negative heights both hide the label: 24 shows it 24 pixels high, -5 collapses it to 0.
void TPlayerPanelWidget::SetHintPanelHeight(int32_t AHeight) {
    PlayerHintPanel->setFixedHeight(AHeight > 0 ? AHeight : 0);
    PlayerHintPanel->setVisible(AHeight > 0);
}

void TPlayerPanelWidget::SetVolumePosition(int32_t AVolume) {
    tkbVolumeCtl->setValue(AVolume);
}

TPaintBox* TPlayerPanelWidget::LyricPaintBox() {
    return PaintBox1;
}

// Shared by the menu entries and the two arrow buttons, which pass -3000 and 3000. Without a
// module or a loaded lyric the request is dropped.
void TPlayerPanelWidget::ShiftLyric(int32_t ADelta) {
    TPlayMgmtModule* p = Module();
    if (p != nullptr && p->Lyric().HasLyric()) p->Lyric().Shift(ADelta);
}

// Tracks holding through m_nProgressTag, set on press and cleared on release, which
// ProgressDragging reports. Events go on to the base filter, so the slider still performs its
// normal dragging.
bool TPlayerPanelWidget::eventFilter(QObject* AWatched, QEvent* AEvent) {
    // Held, the bar stops following the song; let go, the song follows the bar.
    if (AWatched == tkbarPlayerProgress && AEvent->type() == QEvent::MouseButtonPress)
        m_nProgressTag = 1;
    // The tag test ignores a release that had no matching press on the bar.
    if (AWatched == tkbarPlayerProgress && AEvent->type() == QEvent::MouseButtonRelease &&
        m_nProgressTag != 0) {
        m_nProgressTag = 0;
        // After the bar has taken the release's own move.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Module and value are both read when the queued call runs, so the seek uses the
                // bar's settled position in seconds.
                if (TPlayMgmtModule* p = Module()) p->SeekTo(tkbarPlayerProgress->value());
            },
            Qt::QueuedConnection);
    }
    return QWidget::eventFilter(AWatched, AEvent);
}
