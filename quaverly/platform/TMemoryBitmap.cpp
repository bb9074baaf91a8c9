/*
 * Keeps pixels as one packed array of 32-bit values, row after row, and records text calls in a
 * list instead of drawing them. Resizing and a fill that covers the whole bitmap both empty that
 * list, so it holds what a viewer would still see since the last clearing.
 */
#include "quaverly/platform/TMemoryBitmap.h"

#include <algorithm>
#include <cstddef>

void TMemoryBitmap::SetSize(int32_t AWidth, int32_t AHeight) {
    m_nWidth = std::max(0, AWidth);
    m_nHeight = std::max(0, AHeight);
    m_Pixels.assign(static_cast<size_t>(m_nWidth) * static_cast<size_t>(m_nHeight), 0);
    Texts.clear();
}

uint8_t* TMemoryBitmap::ScanLine(int32_t ARow) {
    // A row outside the bitmap gives null, so callers that compute rows must check.
    if (ARow < 0 || ARow >= m_nHeight) return nullptr;
    return reinterpret_cast<uint8_t*>(m_Pixels.data() +
                                      static_cast<size_t>(ARow) * static_cast<size_t>(m_nWidth));
}

void TMemoryBitmap::SetFont(const std::string& AName, int32_t ASize, bool ABold) {
    FontName = AName;
    FontSize = ASize;
    FontBold = ABold;
}

std::string TMemoryBitmap::FontKey() const {
    return FontName + "/" + std::to_string(FontSize) + (FontBold ? "/bold" : "");
}

void TMemoryBitmap::FillRect(int32_t ALeft, int32_t ATop, int32_t ARight, int32_t ABottom,
                             uint32_t AColour) {
    // Clips to the bitmap: with a width of 10, a fill from -3 to 4 becomes 0 to 4. A reversed
    // range fills nothing.
    const int32_t x1 = std::max(0, ALeft), x2 = std::min(m_nWidth, ARight);
    const int32_t y1 = std::max(0, ATop), y2 = std::min(m_nHeight, ABottom);
    if (x1 <= 0 && y1 <= 0 && x2 >= m_nWidth && y2 >= m_nHeight) Texts.clear();
    for (int32_t y = y1; y < y2; ++y)
        std::fill_n(m_Pixels.begin() + static_cast<std::ptrdiff_t>(y) * m_nWidth + x1,
                    std::max(0, x2 - x1), AColour & 0xFFFFFFu);
}

void TMemoryBitmap::TextOut(int32_t AX, int32_t AY, const std::string& AText, uint32_t AColour) {
    Texts.push_back({AX, AY, AText, AColour});
}

uint32_t TMemoryBitmap::Pixel(int32_t AX, int32_t AY) const {
    if (AX < 0 || AY < 0 || AX >= m_nWidth || AY >= m_nHeight) return 0;
    return m_Pixels[static_cast<size_t>(AY) * static_cast<size_t>(m_nWidth) +
                    static_cast<size_t>(AX)] &
           0xFFFFFFu;
}
