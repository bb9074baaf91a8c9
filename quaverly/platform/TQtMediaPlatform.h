#pragma once
// The playback module's parts on Qt: QMediaPlayer, QTimer, QImage.

#include "quaverly/platform/TMediaPlatform.h"

class TQtMediaPlatform : public TMediaPlatform {
public:
    // Null when Qt has no media backend.
    std::unique_ptr<TMediaPlayer> CreateMediaPlayer() override;
    std::unique_ptr<TTimer> CreateTimer() override;
    std::unique_ptr<TBitmap> CreateBitmap() override;
};
