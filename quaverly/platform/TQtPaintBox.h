#pragma once
// A widget that shows the bitmaps drawn for it (the lyric paint box).

#include <QImage>
#include <QWidget>
#include <functional>

#include "quaverly/platform/TPaintBox.h"

class TQtPaintBox : public QWidget, public TPaintBox {
public:
    explicit TQtPaintBox(QWidget* AParent = nullptr);

    int32_t Width() const override { return width(); }
    int32_t Height() const override { return height(); }
    void Draw(TBitmap& ABitmap) override;

    // The frame shown now.
    const QImage& Frame() const { return m_Frame; }
    // Called after every resize with the new size.
    std::function<void(int32_t, int32_t)> OnResize;

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    QImage m_Frame;
};
