#pragma once
// A 32-bit bitmap in memory for headless runs: real pixels and fills; text
// is measured as 6 pixels a byte and not drawn, only kept in Texts.

#include <string>
#include <vector>

#include "quaverly/platform/TBitmap.h"

class TMemoryBitmap : public TBitmap {
public:
    struct TText {
        int32_t X;
        int32_t Y;
        std::string Text;
        uint32_t Colour;
    };

    int32_t Width() const override { return m_nWidth; }
    int32_t Height() const override { return m_nHeight; }
    TPixelFormat PixelFormat() const override { return pf32bit; }
    void SetSize(int32_t AWidth, int32_t AHeight) override;
    uint8_t* ScanLine(int32_t ARow) override;
    void SetFont(const std::string& AName, int32_t ASize, bool ABold) override;
    void SetFontSize(int32_t ASize) override { FontSize = ASize; }
    void FillRect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom,
                  uint32_t AColour) override;
    int32_t TextWidth(const std::string& AText) override {
        return 6 * static_cast<int32_t>(AText.size());
    }
    std::string FontKey() const override;
    void TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) override;

    // The pixel at (AX, AY) as 0x00RRGGBB.
    uint32_t Pixel(int32_t AX, int32_t AY) const;

    // Texts drawn since the whole bitmap was last filled.
    std::vector<TText> Texts;
    std::string FontName;
    int32_t FontSize = 0;
    bool FontBold = false;

private:
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
    std::vector<uint32_t> m_Pixels;
};
