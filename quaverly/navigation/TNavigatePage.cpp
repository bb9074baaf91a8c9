/*
 * Builds the guide tree and the song list side by side, supplies the icons for both, and switches
 * the list between report and icon layout. The list model gets its icons through TreeImage and
 * LargeTreeImage, which share one cache behind Image. A model reset triggers ApplyViewStyle, which
 * reads the model's view style and changes the view only if its layout differs.
 */
#include "quaverly/navigation/TNavigatePage.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QSplitter>
#include <QTreeView>
#include <QTreeWidget>
#include <map>

#include "quaverly/platform/TReportListModel.h"

namespace {

// Used both for the first layout and to restore column 0 when the list leaves icon view.
const int kCaptionWidth = 44;

// How one image is found: Theme is looked up first, and Colour and Letter are used only when that
// lookup gives a null icon.
struct TImageLook {
    const char* Theme;
    QColor Colour;
    char Letter;
};

// The page's images by index: a theme icon where the desktop has one, else
// a drawn badge of the colour and letter.
const std::map<int32_t, TImageLook>& Looks() {
    // Built once, at the first call. The indexes have gaps, such as 9, 10 and 12; Image gives a
    // null icon for those.
    static const std::map<int32_t, TImageLook> looks = {
        {4, {"go-down", QColor(0x2e, 0x8b, 0x57), 'D'}},           // downloading
        {5, {"dialog-error", QColor(0xc0, 0x39, 0x2b), '!'}},      // failed
        {6, {"media-playback-stop", QColor(0x7f, 0x8c, 0x8d), 'S'}},  // stopped
        {7, {"appointment-soon", QColor(0xe6, 0x7e, 0x22), 'Q'}},  // queued
        {8, {"emblem-default", QColor(0x27, 0xae, 0x60), 'C'}},    // complete
        {11, {"edit-find", QColor(0x34, 0x98, 0xdb), '?'}},        // expanding prompt
        {13, {"network-server", QColor(0x8e, 0x44, 0xad), 'W'}},   // music site
        {14, {"view-sort-descending", QColor(0xd3, 0x54, 0x00), 'T'}},  // chart
        {15, {"audio-x-generic", QColor(0x95, 0xa5, 0xa6), 'M'}},  // song without item
        {16, {"folder", QColor(0xf1, 0xc4, 0x0f), 'F'}},           // category
        {17, {"text-x-generic", QColor(0x16, 0xa0, 0x85), 'L'}},   // lyric
        {18, {"system-search", QColor(0x29, 0x80, 0xb9), 'Q'}},    // search
        {19, {"avatar-default", QColor(0xc0, 0x39, 0x8b), 'P'}},   // singer
        {20, {"drive-removable-media", QColor(0x2c, 0x3e, 0x50), 'U'}},  // on the device
        {21, {"view-refresh", QColor(0x1a, 0xbc, 0x9c), 'R'}},     // being copied
    };
    return looks;
}

QIcon Drawn(const TImageLook& ALook, int ASize) {
    QPixmap pm(ASize, ASize);
    // A new pixmap holds undefined pixels, and the rounded corners and the 1 px margin are not
    // painted over.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ALook.Colour);
    // The shape scales with the size: 16 px gives a 14 px square with corner radius 3.2, 32 px a
    // 30 px square with radius 6.4.
    p.drawRoundedRect(QRectF(1, 1, ASize - 2, ASize - 2), ASize / 5.0, ASize / 5.0);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    // Integer division rounds down: the letter is 10 px high in a 16 px badge and 21 px in a 32 px
    // one.
    f.setPixelSize(ASize * 2 / 3);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, QString(QChar(ALook.Letter)));
    return QIcon(pm);
}

QIcon Image(int32_t AIndex, int ASize) {
    // The size is part of the key because a drawn badge is made for one size. Null icons are
    // cached too, so an unknown index is looked up only once. The map has no lock, so calls must
    // stay on the user-interface thread.
    static std::map<std::pair<int32_t, int>, QIcon> cache;
    const auto key = std::make_pair(AIndex, ASize);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto look = Looks().find(AIndex);
    QIcon icon;
    if (look != Looks().end()) {
        icon = QIcon::fromTheme(QString::fromLatin1(look->second.Theme));
        if (icon.isNull()) icon = Drawn(look->second, ASize);
    }
    cache[key] = icon;
    return icon;
}

}  // namespace

TNavigatePage::TNavigatePage(QWidget* AParent) : QWidget(AParent) {
    setObjectName("NavigatePageControls");
    auto* pLayout = new QHBoxLayout(this);
    pLayout->setContentsMargins(0, 0, 0, 0);
    auto* pSplit = new QSplitter(this);
    tvNavigate = new QTreeWidget(pSplit);
    tvNavigate->setObjectName("tvNavigate");
    tvNavigate->setAccessibleName(QStringLiteral("导航树"));
    tvNavigate->setHeaderHidden(true);
    tvNavigate->setIconSize(QSize(16, 16));
    lvNavigate = new QTreeView(pSplit);
    lvNavigate->setObjectName("lvNavigate");
    lvNavigate->setAccessibleName(QStringLiteral("导航列表"));
    lvNavigate->setRootIsDecorated(false);
    lvNavigate->setUniformRowHeights(true);
    lvNavigate->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvNavigate->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvNavigate->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Thirteen captions: column 0 and one for each of the twelve sub-items. The widths below
    // follow the same order, so a new column needs a change in all three places.
    ListModel = new TReportListModel(
        {QStringLiteral("序号"), QStringLiteral("歌曲"), QStringLiteral("歌手"),
         QStringLiteral("专辑"), QStringLiteral("移动乐库"), QStringLiteral("歌词"),
         QStringLiteral("格式"), QStringLiteral("大小"), QStringLiteral("优选"),
         QStringLiteral("百分比"), QStringLiteral("速度"), QStringLiteral("加速度"),
         QStringLiteral("状态")},
        lvNavigate);
    // A fill's rows appear together at its end; a song row's twelve sub-items
    // are there, blank, from its first one on.
    ListModel->SetUpdateBatch(TReportListModel::ubAnnounceAdded);
    ListModel->SetSubItemBlock(12, QStringLiteral(" "));
    ListModel->SetImageLists(&TNavigatePage::TreeImage, &TNavigatePage::LargeTreeImage);
    // The header has no sections until the view has its model, so column widths set before this
    // would be lost.
    lvNavigate->setModel(ListModel);
    const int widths[] = {kCaptionWidth, 160, 100, 120, 65, 40, 50, 70, 50, 60, 70, 50, 70};
    for (int i = 0; i < 13; ++i) lvNavigate->setColumnWidth(i, widths[i]);
    // Connected after setModel, so that the view's own handling of the reset runs before the
    // layout is changed.
    connect(ListModel, &QAbstractItemModel::modelReset, this, &TNavigatePage::ApplyViewStyle);
    // Both widgets already sit in the splitter as its children; adding them again fixes the order,
    // tree at 0 and list at 1, which the stretch factor below relies on.
    pSplit->addWidget(tvNavigate);
    pSplit->addWidget(lvNavigate);
    pSplit->setStretchFactor(1, 3);
    pSplit->setSizes({220, 700});
    pLayout->addWidget(pSplit);
}

void TNavigatePage::ApplyViewStyle() {
    const bool bIcons = ListModel->ViewStyle() == TReportListModel::vsIcon;
    // The hidden header doubles as the record of the layout in force. A reset that keeps the style
    // ends here, so column widths the user has dragged survive it.
    if (bIcons == lvNavigate->isHeaderHidden()) return;
    // The first column stretches over the list while it is the only one.
    if (!bIcons) lvNavigate->setColumnWidth(0, kCaptionWidth);
    // Starts at 1 because column 0 carries the captions in both layouts.
    for (int i = 1; i < ListModel->columnCount(); ++i) lvNavigate->setColumnHidden(i, bIcons);
    lvNavigate->setHeaderHidden(bIcons);
    // The sizes match those drawn by LargeTreeImage and TreeImage.
    lvNavigate->setIconSize(bIcons ? QSize(32, 32) : QSize(16, 16));
    // Set once more now that the other columns are back and column 0 is no longer the stretched
    // last one.
    if (!bIcons) lvNavigate->setColumnWidth(0, kCaptionWidth);
}

QIcon TNavigatePage::TreeImage(int32_t AIndex) {
    return Image(AIndex, 16);
}

QIcon TNavigatePage::LargeTreeImage(int32_t AIndex) {
    return Image(AIndex, 32);
}
