/*
 * Draws two kinds of list column as gauges, a segmented speed meter and a percentage bar, and
 * leaves the other cells to Qt. TListCellDelegate::paint chooses by the column's header caption,
 * turns the cell text into a number and passes it on with a shared style object. Both drawing
 * functions paint into a pixmap of the cell's size and copy it to the canvas in one step, which
 * avoids flicker. They draw nothing for an empty rectangle.
 */
#include "quaverly/shell/TListCellPainter.h"

#include <QApplication>
#include <algorithm>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace {

// A 1-pixel lowered bevel around ARect.
void DrawBevel(QPainter& APainter, const QRect& ARect) {
    // The grey top and left lines go first, so the white ones drawn after them own the two shared
    // corners. The lines run on the rectangle's inclusive edges.
    APainter.setPen(QColor(128, 128, 128));
    APainter.drawLine(ARect.topLeft(), ARect.topRight());
    APainter.drawLine(ARect.topLeft(), ARect.bottomLeft());
    APainter.setPen(Qt::white);
    APainter.drawLine(ARect.bottomLeft(), ARect.bottomRight());
    APainter.drawLine(ARect.topRight(), ARect.bottomRight());
}

}  // namespace

const TMeterStyle& RzMeter1() {
    static const TMeterStyle style;
    return style;
}

const TProgressStyle& pgBar() {
    // Built at the first call and not at program start, because a QFont needs the application
    // object to exist. Later calls share the same style.
    static const TProgressStyle style = [] {
        TProgressStyle s;
        s.Font = QFont(QStringLiteral("SimSun"));
        s.Font.setPointSize(9);
        return s;
    }();
    return style;
}

void DrawSpeedMeterCell(QPainter& ACanvas, const QRect& ARect, const TMeterStyle& AStyle, int AValue) {
    if (ARect.width() <= 0 || ARect.height() <= 0) return;
    QPixmap picture(ARect.size());
    picture.fill(QApplication::palette().color(QPalette::Base));
    {
        // The inner block ends this painter before the pixmap is drawn onto the canvas.
        QPainter painter(&picture);
        QRect r(0, 0, ARect.width(), ARect.height());
        painter.setPen(Qt::white);
        // An outline drawn with a pen reaches one pixel beyond the rectangle's width and height,
        // hence the adjustment by -1.
        painter.drawRect(r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
        DrawBevel(painter, r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
        const int nSpacing = AStyle.SegmentSpacing;
        r.adjust(nSpacing, nSpacing, -nSpacing, -nSpacing);
        const int nTotal = AStyle.ZoneCounts[0] + AStyle.ZoneCounts[1] + AStyle.ZoneCounts[2];
        const int nRange = AStyle.Maximum - AStyle.Minimum;
        if (nTotal > 0 && nRange > 0) {
            int nValue = std::max(AStyle.Minimum, std::min(AValue, AStyle.Maximum));
            // Rounds down: with 10 segments and a range of 0 to 100, both 60 and 69 light 6. The
            // clamp above keeps the result between 0 and nTotal.
            int nLit = nTotal * (nValue - AStyle.Minimum) / nRange;
            int nWidth = (r.width() - (nTotal - 2) * nSpacing) / nTotal;
            int nLeft = r.left();
            int nZone = 0;
            int nInZone = 0;
            for (int i = 0; i < nTotal; ++i) {
                QColor color = AStyle.OffColor;
                if (i < nLit) {
                    // Steps to the next zone once the current one is full. With zones of 3, 2 and
                    // 5, segments 0 to 2 take the first colour, 3 and 4 the second and the rest
                    // the third. It is a loop so that zones with a count of 0 are passed over.
                    while (nZone < 2 && nInZone >= AStyle.ZoneCounts[nZone]) {
                        ++nZone;
                        nInZone = 0;
                    }
                    color = AStyle.ZoneColors[nZone];
                    ++nInZone;
                }
                QRect segment(QPoint(nLeft + 1, r.top() + 1), QPoint(nLeft + nWidth - 1, r.bottom() - 1));
                // Two pixels of each slot go to the margin, so in a very narrow cell the segment
                // has no area and is left out.
                if (segment.isValid()) painter.fillRect(segment, color);
                nLeft += nWidth + nSpacing;
            }
        }
    }
    ACanvas.drawPixmap(ARect.topLeft(), picture);
}

void DrawProgressCell(QPainter& ACanvas, const QRect& ARect, const TProgressStyle& AStyle, int APercent) {
    if (ARect.width() <= 0 || ARect.height() <= 0) return;
    const int nPercent = std::max(0, std::min(APercent, 100));
    QPixmap picture(ARect.size());
    picture.fill(QApplication::palette().color(QPalette::Button));
    {
        QPainter painter(&picture);
        QRect r(0, 0, ARect.width(), ARect.height());
        DrawBevel(painter, r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
        QLinearGradient back(r.topLeft(), AStyle.Horizontal ? r.topRight() : r.bottomLeft());
        back.setColorAt(0, AStyle.BackColorStart);
        back.setColorAt(1, AStyle.BackColorStop);
        painter.fillRect(r, back);
        // A horizontal bar 200 wide at 35 percent becomes 70 wide. A vertical one grows from the
        // bottom: 20 high at 25 percent, its top moves to 5 rows above the lower edge. At 0
        // percent nothing is filled.
        QRect bar = r;
        if (AStyle.Horizontal)
            bar.setWidth(r.width() * nPercent / 100);
        else
            bar.setTop(r.bottom() + 1 - r.height() * nPercent / 100);
        if (bar.width() > 0 && bar.height() > 0) {
            // The gradient spans the whole cell and not the bar, so growth uncovers more of the
            // colours without shifting them.
            QLinearGradient fill(r.topLeft(), AStyle.Horizontal ? r.topRight() : r.bottomLeft());
            fill.setColorAt(0, AStyle.BarColorStart);
            fill.setColorAt(1, AStyle.BarColorStop);
            painter.fillRect(bar, fill);
        }
        if (AStyle.ShowPercent) {
            painter.setFont(AStyle.Font);
            painter.setPen(Qt::black);
            painter.drawText(r, Qt::AlignCenter, QString::number(nPercent) + QLatin1Char('%'));
        }
    }
    ACanvas.drawPixmap(ARect.topLeft(), picture);
}

void TListCellDelegate::paint(QPainter* APainter, const QStyleOptionViewItem& AOption,
                              const QModelIndex& AIndex) const {
    const QString sCaption = AIndex.model()->headerData(AIndex.column(), Qt::Horizontal).toString();
    const QString sText = AIndex.data(Qt::DisplayRole).toString().trimmed();
    if (!sText.isEmpty() && sCaption == QStringLiteral("加速度")) {
        // The meter's value is the cell's number times 20, so a text of 3 gives 60. Text that is
        // no number gives 0, and the drawing clamps larger values to the style's range.
        DrawSpeedMeterCell(*APainter, AOption.rect, RzMeter1(), sText.toInt() * 20);
        return;
    }
    if (!sText.isEmpty() && sCaption == QStringLiteral("百分比")) {
        // The last character is cut off before the conversion, so 45% gives 45. The text must
        // therefore end in a sign; the test for empty text ensures there is a character to cut.
        DrawProgressCell(*APainter, AOption.rect, pgBar(), sText.chopped(1).toInt());
        return;
    }
    QStyledItemDelegate::paint(APainter, AOption, AIndex);
}
