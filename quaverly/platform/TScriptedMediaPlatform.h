#pragma once
// The playback module's parts for headless runs: scripted players, timers
// fired by hand and bitmaps in memory. Keeps every part it made (not owned)
// so that a test can drive them; they must not be used after their owner
// freed them.

#include <vector>

#include "quaverly/platform/TMediaPlatform.h"
#include "quaverly/platform/TMemoryBitmap.h"
#include "quaverly/platform/TScriptedMediaPlayer.h"

class TScriptedMediaPlatform : public TMediaPlatform {
public:
    std::unique_ptr<TMediaPlayer> CreateMediaPlayer() override;
    std::unique_ptr<TTimer> CreateTimer() override;
    std::unique_ptr<TBitmap> CreateBitmap() override;

    // No player can be made.
    bool NoPlayer = false;
    std::vector<TScriptedMediaPlayer*> Players;
    std::vector<TManualTimer*> Timers;
    std::vector<TMemoryBitmap*> Bitmaps;

    // The player made last; null before the first.
    TScriptedMediaPlayer* Player() const { return Players.empty() ? nullptr : Players.back(); }
};
