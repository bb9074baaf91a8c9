#pragma once
// An off-screen bitmap with its canvas, the program's stand-in for the class
// library's bitmap: pixel rows for the blending views, and the few drawing
// calls the lyric display makes. User-interface thread only. Colours are
// 0x00RRGGBB; texts are GBK.

#include <cstdint>
#include <string>

class TBitmap {
public:
    // How the pixels of a row are laid out.
    enum TPixelFormat {
        pf32bit,  // blue, green, red bytes, then an unused byte
        pf24bit,
        pf16bit,  // red 5, green 6, blue 5 bits, little-endian
        pf15bit,  // bit 15 unused, red 5, green 5, blue 5 bits, little-endian
        pf8bit,
        pfOther,
    };

    virtual ~TBitmap() = default;

    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    virtual TPixelFormat PixelFormat() const = 0;
    // Resizes; the pixels are undefined afterwards. Negative sizes count as 0.
    virtual void SetSize(int32_t AWidth, int32_t AHeight) = 0;
    // First byte of a row (0 <= ARow < Height). Drawing of the canvas calls
    // before it is finished; the address holds until the next SetSize.
    virtual uint8_t* ScanLine(int32_t ARow) = 0;

    // Canvas. The font applies to TextWidth and TextOut from here on.
    virtual void SetFont(const std::string& AName, int32_t ASize, bool ABold) = 0;
    virtual void SetFontSize(int32_t ASize) = 0;
    // Fills the rectangle (right and bottom exclusive) with the colour.
    virtual void FillRect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom,
                          uint32_t AColour) = 0;
    virtual int32_t TextWidth(const std::string& AText) = 0;
    // Names the font TextWidth measures in: texts measure alike under equal names.
    virtual std::string FontKey() const = 0;
    // Draws the text with its top left corner at (AX, AY), background left as it is.
    virtual void TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) = 0;
};

inline constexpr uint32_t RGBColour(uint8_t ARed, uint8_t AGreen, uint8_t ABlue) {
    return (uint32_t{ARed} << 16) | (uint32_t{AGreen} << 8) | ABlue;
}
