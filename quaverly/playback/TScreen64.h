#pragma once
// A TBitmap64 that works on the pixels of a bitmap of the user interface
// (not owned): 32-bit bitmaps are format 4, 15-bit ones format 1; every
// other pixel format is refused.

#include "quaverly/playback/TBitmap64.h"

class TBitmap;

class TScreen64 : public TBitmap64 {
public:
    // Takes the bitmap's pixels, size and clip; throws EGraph64 for no bitmap
    // or a pixel format it cannot handle, and is left unattached then.
    // Assign again after the bitmap was resized.
    void Assign(TBitmap* ABitmap);
    uint8_t* GetScanLine(int32_t ARow) override;

    TBitmap* Bitmap() const { return m_pBitmap; }
    bool Attached() const { return m_bAttached; }

private:
    TBitmap* m_pBitmap = nullptr;
    bool m_bAttached = false;
};
