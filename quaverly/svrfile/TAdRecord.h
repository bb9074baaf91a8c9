#pragma once
// One ad: its items shown in turn, each for its own time or the ad's, on the
// control of its region (a single-region ad) or on its group's controls.
// User-interface thread only; driven by its own timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quaverly/svrfile/TAdTimer.h"
#include "quaverly/svrfile/TAdXmlReader.h"

class TAdControl;

class TAdRecord {
public:
    // 80,000 minutes: the display time of an ad or item that has none.
    static constexpr int64_t kNoIntervalMs = 80000LL * 60000LL;

    // The timer is made disabled. AOpenLink opens a picture's link; a
    // relative picture path is taken from AHome.
    TAdRecord(TAdTimerSource& ATimers, std::function<void(const QString&)> AOpenLink,
              QString AHome);
    // Stops the timer.
    ~TAdRecord();
    TAdRecord(const TAdRecord&) = delete;
    TAdRecord& operator=(const TAdRecord&) = delete;

    void InitSingle(uint8_t AType, int32_t ARegion, int32_t AInterval);
    void InitGroup(uint8_t AType, int32_t AGroup, int32_t AInterval);
    void AddItem(const QString& ADisplay, const QString& ALink, int32_t AInterval);
    // Shows the next item (the first one at the start) and sets the timer
    // to its display time. The ad has at least one item.
    void ShowNext();
    // Opens the link of the picture on show, when there is one.
    void OnPictureClick();
    // Empties every control of the ad (caption and link, or picture and click).
    void ClearControls();

    // A display time in milliseconds: minutes, or none (any value below 1).
    static int64_t IntervalMs(int32_t AMinutes);

    uint8_t Type = kAdText;
    int32_t Region = 0;
    int32_t Interval = -1;
    std::vector<TAdItem> Items;
    std::unique_ptr<TAdTimer> Timer;
    int32_t CurrentIndex = -1;
    TAdControl* DisplayControl = nullptr;
    bool IsGroup = false;
    int32_t GroupNumber = 0;
    // Nothing adds controls here, so a group ad rotates but shows nothing.
    std::vector<TAdControl*> GroupControls;

private:
    // A picture's file: '\' separates as '/' does.
    QString PicturePath(const QString& ADisplay) const;
    void ShowOn(TAdControl* AControl, const TAdItem& AItem);

    std::function<void(const QString&)> m_OpenLink;
    QString m_sHome;
};
