/*
 * Each factory method hands the caller the owning pointer and records the raw one in its list, in
 * creation order; a refused player leaves Players untouched.
 */
#include "quaverly/platform/TScriptedMediaPlatform.h"

std::unique_ptr<TMediaPlayer> TScriptedMediaPlatform::CreateMediaPlayer() {
    if (NoPlayer) return nullptr;
    auto p = std::make_unique<TScriptedMediaPlayer>();
    Players.push_back(p.get());
    return p;
}

std::unique_ptr<TTimer> TScriptedMediaPlatform::CreateTimer() {
    auto p = std::make_unique<TManualTimer>();
    Timers.push_back(p.get());
    return p;
}

std::unique_ptr<TBitmap> TScriptedMediaPlatform::CreateBitmap() {
    auto p = std::make_unique<TMemoryBitmap>();
    Bitmaps.push_back(p.get());
    return p;
}
