#pragma once
// Shows the ads of "ad.xml" on labels of the main window. Labels are
// registered for a (type, region) pair; each single-region ad runs on the
// label of its pair and rotates its items by its own timer, an ad whose
// pair has no label (or that has no items) stays idle. A click on a picture
// ad, or on a text ad's link, hands the item's link to the opener, which
// decides what may be opened. User-interface thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "quaverly/svrfile/TAdModuleIntf.h"
#include "quaverly/svrfile/TAdRecord.h"
#include "quaverly/svrfile/TAdTimer.h"

class QLabel;
class TAdControl;

class TAdMgmtModule : public TAdModuleIntf {
public:
    // Opens a link (GBK text); the opener of the main window.
    using TOpenLink = std::function<void(const std::string&)>;

    // AHome (GBK) is the folder relative picture paths start from. ATimers
    // (not owned) makes the ads' timers; null: Qt timers.
    TAdMgmtModule(std::string AHome, TOpenLink AOpenLink, TAdTimerSource* ATimers = nullptr);
    // Clears the ads, then frees the registrations.
    ~TAdMgmtModule() override;
    TAdMgmtModule(const TAdMgmtModule&) = delete;
    TAdMgmtModule& operator=(const TAdMgmtModule&) = delete;

    // Replaces the label of an existing (type, region) registration, or adds one.
    void RegisterControl(uint8_t AType, int32_t ARegion, QLabel* ALabel);
    void RegisterPictureControl(QLabel* ALabel, int32_t ARegion) {
        RegisterControl(kAdPicture, ARegion, ALabel);
    }

    bool Open(const std::string& AFolder, std::string& AError) override;
    bool Reload(std::string& AError) override;

    // Reads the ad file into the ad list; false, with the list left empty,
    // when it cannot be read.
    bool LoadFromXML(std::string& AError);
    void StartAds();
    void ClearAds();
    // Index of the (type, region) registration, or -1.
    int FindControl(uint8_t AType, int32_t ARegion) const;

    const std::vector<std::unique_ptr<TAdRecord>>& Ads() const { return m_Ads; }
    TAdControl* Control(int AIndex) const {
        return m_Controls[static_cast<size_t>(AIndex)].Control.get();
    }
    const std::string& AdFile() const { return m_sAdFile; }

private:
    struct TRegistration {
        uint8_t Type;
        int32_t Region;
        std::unique_ptr<TAdControl> Control;
    };
    void OpenLink(const QString& ALink);

    std::string m_sHome;
    TOpenLink m_OpenLink;
    std::unique_ptr<TAdTimerSource> m_pOwnTimers;
    TAdTimerSource* m_pTimers;
    std::string m_sAdFolder;
    std::string m_sAdFile;
    std::vector<TRegistration> m_Controls;
    std::vector<std::unique_ptr<TAdRecord>> m_Ads;
};
