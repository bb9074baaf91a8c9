/*
 * Copies each 32-bit bitmap it is given into a QImage of its own and later paints that image,
 * unscaled, at the widget's top-left corner. Draw stores the frame and asks for a repaint;
 * paintEvent does the showing, so the caller may reuse its bitmap once Draw returns.
 */
#include "quaverly/platform/TQtPaintBox.h"

#include <cstring>

#include <QPainter>
#include <QResizeEvent>

#include "quaverly/platform/TBitmap.h"

TQtPaintBox::TQtPaintBox(QWidget* AParent) : QWidget(AParent) {
    // Promises Qt that every pixel gets painted here, which is why paintEvent fills the background
    // before the frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TQtPaintBox::Draw(TBitmap& ABitmap) {
    if (ABitmap.PixelFormat() != TBitmap::pf32bit) return;
    const int32_t w = ABitmap.Width();
    const int32_t h = ABitmap.Height();
    if (m_Frame.width() != w || m_Frame.height() != h) m_Frame = QImage(w, h, QImage::Format_RGB32);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* src = ABitmap.ScanLine(y);
        auto* dst = reinterpret_cast<uint32_t*>(m_Frame.scanLine(y));
        if (src == nullptr) continue;
        std::memcpy(dst, src, static_cast<size_t>(w) * 4);
        // Blending writes 0 into the unused byte; an RGB32 image wants 0xFF there.
        for (int32_t x = 0; x < w; ++x) dst[x] |= 0xFF000000u;
    }
    update();
}

void TQtPaintBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    if (!m_Frame.isNull()) painter.drawImage(0, 0, m_Frame);
}

void TQtPaintBox::resizeEvent(QResizeEvent* AEvent) {
    QWidget::resizeEvent(AEvent);
    if (OnResize) OnResize(width(), height());
}
