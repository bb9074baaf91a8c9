/*
 * Rotates the items of one ad. An Init method sets the type and rewinds the index, AddItem fills
 * the list, and each timer tick calls ShowNext, which picks the item, sets how long it stays and
 * hands it to the controls. The controls are not owned and must outlive the call to ClearControls.
 */
#include "quaverly/svrfile/TAdRecord.h"

#include <QDir>

#include "quaverly/svrfile/TAdControl.h"

TAdRecord::TAdRecord(TAdTimerSource& ATimers, std::function<void(const QString&)> AOpenLink,
                     QString AHome)
    : Timer(ATimers.CreateTimer()), m_OpenLink(std::move(AOpenLink)), m_sHome(std::move(AHome)) {
    Timer->OnTimer = [this] { ShowNext(); };
}

TAdRecord::~TAdRecord() {
    // The callback captures this record, so the timer is stopped and the callback dropped before
    // the members go.
    Timer->SetEnabled(false);
    Timer->OnTimer = nullptr;
}

int64_t TAdRecord::IntervalMs(int32_t AMinutes) {
    // Zero or a negative count would make the timer fire without pause.
    return AMinutes > 0 ? static_cast<int64_t>(AMinutes) * 60000 : kNoIntervalMs;
}

void TAdRecord::InitSingle(uint8_t AType, int32_t ARegion, int32_t AInterval) {
    Type = AType;
    Region = ARegion;
    Interval = AInterval;
    IsGroup = false;
    // Starting at -1 makes the first ShowNext choose item 0.
    CurrentIndex = -1;
    DisplayControl = nullptr;
    Timer->SetInterval(IntervalMs(AInterval));
}

void TAdRecord::InitGroup(uint8_t AType, int32_t AGroup, int32_t AInterval) {
    Type = AType;
    GroupNumber = AGroup;
    Interval = AInterval;
    IsGroup = true;
    GroupControls.clear();
    CurrentIndex = -1;
    DisplayControl = nullptr;
    Timer->SetInterval(IntervalMs(AInterval));
}

void TAdRecord::AddItem(const QString& ADisplay, const QString& ALink, int32_t AInterval) {
    Items.push_back({ADisplay, ALink, AInterval});
}

void TAdRecord::ShowNext() {
    if (Items.empty()) return;
    // With three items the index runs 0, 1, 2 and back to 0.
    CurrentIndex = CurrentIndex + 1 >= static_cast<int32_t>(Items.size()) ? 0 : CurrentIndex + 1;
    const TAdItem& item = Items[static_cast<size_t>(CurrentIndex)];
    // An item without a positive interval of its own stays for the ad's interval.
    Timer->SetInterval(item.Interval > 0 ? IntervalMs(item.Interval) : IntervalMs(Interval));
    if (IsGroup) {
        for (TAdControl* p : GroupControls) ShowOn(p, item);
    } else if (DisplayControl != nullptr) {
        ShowOn(DisplayControl, item);
    }
}

void TAdRecord::ShowOn(TAdControl* AControl, const TAdItem& AItem) {
    if (Type == kAdText)
        AControl->ShowText(AItem.Display, AItem.Link);
    else if (Type == kAdPicture)
        AControl->ShowPicture(PicturePath(AItem.Display), [this] { OnPictureClick(); });
}

QString TAdRecord::PicturePath(const QString& ADisplay) const {
    QString sPath = ADisplay;
    // Separators are changed before the absolute test, so "pics\a.gif" becomes "pics/a.gif" below
    // the home folder.
    sPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::isAbsolutePath(sPath) ? sPath : QDir(m_sHome).filePath(sPath);
}

void TAdRecord::OnPictureClick() {
    // Before the first ShowNext the index is -1, and this test keeps it from reaching Items.
    if (Type != kAdPicture || CurrentIndex < 0 ||
        CurrentIndex >= static_cast<int32_t>(Items.size()))
        return;
    if (m_OpenLink) m_OpenLink(Items[static_cast<size_t>(CurrentIndex)].Link);
}

void TAdRecord::ClearControls() {
    std::vector<TAdControl*> controls =
        IsGroup ? GroupControls : std::vector<TAdControl*>{DisplayControl};
    for (TAdControl* p : controls) {
        // DisplayControl stays null for a single ad that found no label.
        if (p == nullptr) continue;
        if (Type == kAdText)
            p->ClearText();
        else if (Type == kAdPicture)
            p->ClearPicture();
    }
}
