#pragma once
// A window area that shows a bitmap painted elsewhere (the lyric display).
// User-interface thread only.

#include <cstdint>

class TBitmap;

class TPaintBox {
public:
    virtual ~TPaintBox() = default;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    // Copies the bitmap to the area at (0, 0) and shows it.
    virtual void Draw(TBitmap& ABitmap) = 0;
};
