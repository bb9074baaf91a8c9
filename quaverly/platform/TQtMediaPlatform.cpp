/*
 * Hands out the Qt player, timer and bitmap as their abstract interfaces, each call giving a new
 * object that the caller owns.
 */
#include "quaverly/platform/TQtMediaPlatform.h"

#include "quaverly/platform/TQtBitmap.h"
#include "quaverly/platform/TQtMediaPlayer.h"
#include "quaverly/platform/TQtTimer.h"

std::unique_ptr<TMediaPlayer> TQtMediaPlatform::CreateMediaPlayer() {
    auto p = std::make_unique<TQtMediaPlayer>();
    if (!p->IsAvailable()) return nullptr;
    return p;
}

std::unique_ptr<TTimer> TQtMediaPlatform::CreateTimer() {
    return std::make_unique<TQtTimer>();
}

std::unique_ptr<TBitmap> TQtMediaPlatform::CreateBitmap() {
    return std::make_unique<TQtBitmap>();
}
