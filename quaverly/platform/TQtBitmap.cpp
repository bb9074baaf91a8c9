/*
 * Draws on a QImage through a QPainter that is opened on the first drawing call and kept for the
 * following ones. Whatever touches the image directly, such as resizing, row access or handing it
 * out, closes the painter first. Font changes close it too, because the font is applied only when
 * the painter is made. Text measuring shares that font and remembers its results until the font
 * changes.
 */
#include "quaverly/platform/TQtBitmap.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include "platform/CodePage.h"
#include "quaverly/platform/QtGbk.h"

namespace {

}  // namespace

TQtBitmap::TQtBitmap() : m_Format(QImage::Format_RGB32) {}

// The format is read from m_Image after the move, which relies on m_Image being declared before
// m_Format.
TQtBitmap::TQtBitmap(QImage AImage) : m_Image(std::move(AImage)), m_Format(m_Image.format()) {}

TQtBitmap::~TQtBitmap() {
    // The painter must end before the image it draws on is destroyed.
    EndPaint();
}

TBitmap::TPixelFormat TQtBitmap::PixelFormat() const {
    switch (m_Format) {
        case QImage::Format_RGB32:
            return pf32bit;
        case QImage::Format_RGB888:
            return pf24bit;
        case QImage::Format_RGB16:
            return pf16bit;
        case QImage::Format_RGB555:
            return pf15bit;
        case QImage::Format_Indexed8:
        case QImage::Format_Grayscale8:
            return pf8bit;
        default:
            return pfOther;
    }
}

void TQtBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
    EndPaint();
    m_Image = QImage(AWidth < 0 ? 0 : AWidth, AHeight < 0 ? 0 : AHeight, m_Format);
}

uint8_t* TQtBitmap::ScanLine(int32_t ARow) {
    EndPaint();
    if (ARow < 0 || ARow >= m_Image.height()) return nullptr;
    return m_Image.scanLine(ARow);
}

const QImage& TQtBitmap::Image() {
    EndPaint();
    return m_Image;
}

QPainter& TQtBitmap::Painter() {
    if (!m_pPainter) {
        m_pPainter = std::make_unique<QPainter>(&m_Image);
        QFont font(QString::fromStdString(kitholm::GbkToUtf8(m_sFontName)));
        // Point sizes must be positive, so zero or less falls back to 9.
        font.setPointSize(m_nFontSize > 0 ? m_nFontSize : 9);
        font.setBold(m_bFontBold);
        m_pPainter->setFont(font);
    }
    return *m_pPainter;
}

void TQtBitmap::EndPaint() {
    m_pPainter.reset();
}

const QFontMetrics& TQtBitmap::Metrics() {
    // Measuring against the image makes the metrics use its resolution, as the drawing does.
    if (!m_pMetrics) m_pMetrics = std::make_unique<QFontMetrics>(Painter().font(), &m_Image);
    return *m_pMetrics;
}

void TQtBitmap::SetFont(const std::string& AName, int32_t ASize, bool ABold) {
    if (AName == m_sFontName && ASize == m_nFontSize && ABold == m_bFontBold) return;
    m_sFontName = AName;
    m_bFontBold = ABold;
    // Makes the size differ, so that a change of name or weight alone, say at an unchanged 12,
    // still passes the equality test in SetFontSize and drops the metrics, widths and painter.
    m_nFontSize = -1;
    SetFontSize(ASize);
}

void TQtBitmap::SetFontSize(int32_t ASize) {
    if (ASize == m_nFontSize) return;
    m_nFontSize = ASize;
    m_pMetrics.reset();
    m_Widths.clear();
    EndPaint();
}

void TQtBitmap::FillRect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom,
                         uint32_t AColour) {
    if (ARight <= ALeft || ABottom <= ATop) return;
    Painter().fillRect(QRect(ALeft, ATop, ARight - ALeft, ABottom - ATop),
                       QColor::fromRgb(AColour & 0xFFFFFFu));
}

int32_t TQtBitmap::TextWidth(const std::string& AText) {
    auto it = m_Widths.find(AText);
    if (it != m_Widths.end()) return it->second;
    // Bounds the cache: at 4096 texts it is emptied whole and fills again from the texts still in
    // use.
    if (m_Widths.size() >= 4096) m_Widths.clear();
    const int32_t w = Metrics().horizontalAdvance(FromGbk(AText));
    m_Widths.emplace(AText, w);
    return w;
}

std::string TQtBitmap::FontKey() const {
    return m_sFontName + "/" + std::to_string(m_nFontSize) + (m_bFontBold ? "/bold" : "");
}

void TQtBitmap::TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) {
    QPainter& painter = Painter();
    painter.setPen(QColor::fromRgb(AColour & 0xFFFFFFu));
    // drawText takes the baseline, not the top: AY 10 with an ascent of 12 draws at 22.
    painter.drawText(AX, AY + Metrics().ascent(), FromGbk(AText));
}
