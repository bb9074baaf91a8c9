#pragma once
// The custom cells of the navigation and downloading lists: "加速度" as a
// segmented speed meter, "百分比" as a percentage bar. Each is drawn on an
// off-screen picture of the cell's size and then copied. User-interface
// thread only.

#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>

class QPainter;
class QRect;

// The hidden meter the speed cells take their look from.
struct TMeterStyle {
    int Minimum = 0;
    int Maximum = 100;
    int ZoneCounts[3] = {1, 2, 7};
    QColor ZoneColors[3] = {QColor(0, 122, 196), QColor(0, 122, 196), QColor(0, 122, 196)};
    QColor OffColor = QColor(192, 192, 192);
    int SegmentSpacing = 1;
};

// The hidden percentage bar the percentage cells take their look from.
struct TProgressStyle {
    QColor BarColorStart = QColor(0, 122, 196);
    QColor BarColorStop = QColor(38, 174, 255);
    QColor BackColorStart = QColor(228, 228, 228);
    QColor BackColorStop = QColor(213, 213, 213);
    bool Horizontal = true;
    bool ShowPercent = true;
    QFont Font;
};

const TMeterStyle& RzMeter1();
const TProgressStyle& pgBar();

void DrawSpeedMeterCell(QPainter& ACanvas, const QRect& ARect, const TMeterStyle& AStyle, int AValue);
void DrawProgressCell(QPainter& ACanvas, const QRect& ARect, const TProgressStyle& AStyle, int APercent);

// Draws a list's cells: the speed and percentage columns (found by their
// header captions) custom, every other cell as usual.
class TListCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* APainter, const QStyleOptionViewItem& AOption, const QModelIndex& AIndex) const override;
};
