#pragma once
// What the playback module is made of on this platform: its player, its
// timers and its off-screen bitmaps. One constructor names the real
// implementation (Qt's, TQtMediaPlatform); headless runs use the scripted
// one. User-interface thread only.

#include <memory>

#include "quaverly/platform/TBitmap.h"
#include "quaverly/platform/TMediaPlayer.h"
#include "quaverly/platform/TTimer.h"

class TMediaPlatform {
public:
    virtual ~TMediaPlatform() = default;
    // A player of the common formats; null when none can be made.
    virtual std::unique_ptr<TMediaPlayer> CreateMediaPlayer() = 0;
    // Disabled, 1000 ms.
    virtual std::unique_ptr<TTimer> CreateTimer() = 0;
    // 32 bits a pixel, 0 x 0.
    virtual std::unique_ptr<TBitmap> CreateBitmap() = 0;
};
