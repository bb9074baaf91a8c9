#include "quaverly/playback/TScreen64.h"

#include "quaverly/platform/TBitmap.h"

void TScreen64::Assign(TBitmap* ABitmap) {
    if (ABitmap == nullptr) throw EGraph64("Can't assign NULL bitmap!");
    uint8_t nFormat;
    switch (ABitmap->PixelFormat()) {
        case TBitmap::pf32bit:
            nFormat = pf32;
            break;
        case TBitmap::pf15bit:
            nFormat = pf15;
            break;
        // Rows of any other layout would be read as 15-bit ones, past their end.
        default:
            m_pBitmap = nullptr;
            m_bAttached = false;
            throw EGraph64("Sorry this pixel format isn't supported!");
    }
    m_nPixelFormat = nFormat;
    m_pBitmap = ABitmap;
    m_nWidth = ABitmap->Width();
    m_nHeight = ABitmap->Height();
    SetClipRect({0, 0, m_nWidth, m_nHeight});
    m_bAttached = true;
}

uint8_t* TScreen64::GetScanLine(int32_t ARow) {
    // A bitmap resized since Assign has rows of another length: nothing is drawn on it.
    if (m_pBitmap == nullptr || m_pBitmap->Width() != m_nWidth ||
        m_pBitmap->Height() != m_nHeight || ARow < 0 || ARow >= m_nHeight)
        return nullptr;
    return m_pBitmap->ScanLine(ARow);
}
