#pragma once
// The bitmap on a QImage, drawn on with QPainter. 32-bit bitmaps are
// Format_RGB32 images. Needs a QGuiApplication for its text calls only.

#include <QImage>
#include <memory>
#include <string>
#include <unordered_map>

#include "quaverly/platform/TBitmap.h"

class QFontMetrics;
class QPainter;

class TQtBitmap : public TBitmap {
public:
    TQtBitmap();
    // Works on a copy of the image, in whatever format it has.
    explicit TQtBitmap(QImage AImage);
    ~TQtBitmap() override;

    int32_t Width() const override { return m_Image.width(); }
    int32_t Height() const override { return m_Image.height(); }
    TPixelFormat PixelFormat() const override;
    void SetSize(int32_t AWidth, int32_t AHeight) override;
    uint8_t* ScanLine(int32_t ARow) override;
    void SetFont(const std::string& AName, int32_t ASize, bool ABold) override;
    void SetFontSize(int32_t ASize) override;
    void FillRect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom,
                  uint32_t AColour) override;
    int32_t TextWidth(const std::string& AText) override;
    std::string FontKey() const override;
    void TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) override;

    // The image with every drawing call finished.
    const QImage& Image();

private:
    QPainter& Painter();
    void EndPaint();
    const QFontMetrics& Metrics();

    QImage m_Image;
    // Kept apart: an image of no pixels has no format.
    QImage::Format m_Format;
    std::unique_ptr<QPainter> m_pPainter;
    std::string m_sFontName;
    int32_t m_nFontSize = 9;
    bool m_bFontBold = false;
    // Made on first use after a font change.
    std::unique_ptr<QFontMetrics> m_pMetrics;
    // Widths measured in the current font: shaping a text costs far more than
    // looking it up, and a scrolling lyric measures the same lines each tick.
    std::unordered_map<std::string, int32_t> m_Widths;
};
