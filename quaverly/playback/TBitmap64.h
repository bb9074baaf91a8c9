#pragma once
// A small raster library that fills and combines rows of pixels: plain fill
// and copy, half and weighted blends and a few effects, for 8-bit, 15-bit,
// 16-bit, 24-bit and 32-bit pixels, through one table of row routines.
// TBitmap64 is a raster with its clipping rectangle and selected modes; the
// pixels come from GetScanLine. User-interface thread only. Every error
// throws EGraph64 and leaves the raster as it was.

#include <cstdint>
#include <stdexcept>
#include <string>

class EGraph64 : public std::runtime_error {
public:
    // The message is "Graph64: " followed by AText.
    explicit EGraph64(const std::string& AText) : std::runtime_error("Graph64: " + AText) {}
};

// Inclusive on all four sides.
struct TRect64 {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
};

// Where the row being drawn lies: the requested x and y, the x after
// clipping, the destination row, the source's size.
struct TDrawPosition64 {
    int32_t X = 0;
    int32_t Y = 0;
    int32_t ClippedX = 0;
    int32_t Row = 0;
    int32_t SourceWidth = 0;
    int32_t SourceHeight = 0;
};

class TBitmap64;

// Parameters of the draw modes that take one (SetDrawParam; not owned).
struct TBlendParam64 {  // mode 3
    float SourceFactor = 1;
    float DestinationFactor = 0;
};
struct TPatternParam64 {  // mode 6: an 8-bit raster, repeated
    TBitmap64* Pattern = nullptr;
    uint8_t Threshold = 0;
};
struct TAmountParam64 {  // modes 8 and 9
    uint16_t Red = 0;
    uint16_t Green = 0;
    uint16_t Blue = 0;
};
struct TAxialParam64 {  // mode 13: percent of the destination at top, middle, bottom
    uint8_t Top = 0;
    uint8_t Middle = 0;
    uint8_t Bottom = 0;
};
// Mode 10 takes a uint8_t threshold (0..100), mode 11 a uint32_t pixel value.

class TBitmap64 {
public:
    enum TPixelFormat64 : uint8_t { pf8 = 0, pf15 = 1, pf16 = 2, pf24 = 3, pf32 = 4 };
    enum TMode64 : int32_t {
        dmCopy = 1,
        dmHalfBlend = 2,
        dmBlend = 3,
        dmPatternMask = 6,
        dmGrey = 7,
        dmLighten = 8,
        dmDarken = 9,
        dmDissolve = 10,
        dmColourShade = 11,
        dmAxialBlend = 13,
    };

    TBitmap64() = default;
    virtual ~TBitmap64() = default;
    TBitmap64(const TBitmap64&) = delete;
    TBitmap64& operator=(const TBitmap64&) = delete;

    // First byte of a pixel row, or null when the raster has no pixels.
    virtual uint8_t* GetScanLine(int32_t ARow) = 0;

    // Normalised, then cut to the raster.
    void SetClipRect(const TRect64& ARect);
    const TRect64& ClipRect() const { return m_ClipRect; }
    void SetDrawMode(int32_t AMode);
    void SetFillMode(int32_t AMode);
    // The selected draw mode's parameter (see above); not owned.
    void SetDrawParam(const void* AParam) { m_pDrawParam = AParam; }
    // Source pixels equal to the key are skipped while it is in use.
    void SetTransparentColor(uint32_t AColour, bool AInUse);

    // A pixel value of the raster's format.
    uint32_t MakeColor(uint8_t ARed, uint8_t AGreen, uint8_t ABlue, uint8_t AAlpha = 0) const;
    // Fills the rectangle (any corner order) inside the clip with the fill mode.
    void FillRect(const TRect64& ARect, uint32_t AColour);
    // Draws the whole source with its top left corner at (AX, AY), clipped,
    // with the draw mode. Both rasters have this raster's pixel format.
    void Draw(int32_t AX, int32_t AY, TBitmap64& ASource);

    uint8_t PixelFormat() const { return m_nPixelFormat; }
    int32_t Width() const { return m_nWidth; }
    int32_t Height() const { return m_nHeight; }

protected:
    uint8_t m_nPixelFormat = pf32;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;

private:
    // Throws when the draw mode's own routine would run without its parameter.
    void CheckDrawParam() const;

    TRect64 m_ClipRect;
    const void* m_pDrawParam = nullptr;
    int32_t m_nDrawMode = dmCopy;
    int32_t m_nFillMode = dmCopy;
    uint8_t m_nTransparentFlags = 0;
    uint32_t m_nTransparentColor = 0xFFFFFFFFu;
};
