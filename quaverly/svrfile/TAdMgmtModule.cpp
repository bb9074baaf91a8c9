/*
 * Loads the ad file into TAdRecord objects and runs each single ad on the label registered for its
 * type and region. Open and Reload both go through LoadFromXML and then StartAds, which looks up
 * the labels, so a pair registered later gets its ad only at the next start. Records point at
 * controls owned by m_Controls, and picture handlers on those controls point back at records,
 * which fixes the order of clearing.
 */
#include "quaverly/svrfile/TAdMgmtModule.h"

#include <QFile>
#include <QLabel>

#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/svrfile/TAdControl.h"
#include "quaverly/platform/QtGbk.h"

TAdMgmtModule::TAdMgmtModule(std::string AHome, TOpenLink AOpenLink, TAdTimerSource* ATimers)
    : m_sHome(std::move(AHome)), m_OpenLink(std::move(AOpenLink)), m_pTimers(ATimers) {
    if (m_pTimers == nullptr) {
        m_pOwnTimers = std::make_unique<TQtAdTimerSource>();
        m_pTimers = m_pOwnTimers.get();
    }
}

TAdMgmtModule::~TAdMgmtModule() {
    // The ads go first because ClearControls still uses the controls that the next line frees.
    ClearAds();
    m_Controls.clear();
}

void TAdMgmtModule::OpenLink(const QString& ALink) {
    if (m_OpenLink) m_OpenLink(Gbk(ALink));
}

void TAdMgmtModule::RegisterControl(uint8_t AType, int32_t ARegion, QLabel* ALabel) {
    auto pControl =
        std::make_unique<TAdControl>(ALabel, [this](const QString& ALink) { OpenLink(ALink); });
    int n = FindControl(AType, ARegion);
    if (n >= 0) {
        std::unique_ptr<TAdControl>& held = m_Controls[static_cast<size_t>(n)].Control;
        // Running ads hold raw pointers to the old control, so they are moved to the new one
        // before the assignment below frees it.
        for (const auto& pAd : m_Ads)
            if (pAd->DisplayControl == held.get()) pAd->DisplayControl = pControl.get();
        held = std::move(pControl);
    } else
        m_Controls.push_back({AType, ARegion, std::move(pControl)});
}

int TAdMgmtModule::FindControl(uint8_t AType, int32_t ARegion) const {
    for (size_t i = 0; i < m_Controls.size(); ++i)
        if (m_Controls[i].Type == AType && m_Controls[i].Region == ARegion)
            return static_cast<int>(i);
    return -1;
}

bool TAdMgmtModule::Open(const std::string& AFolder, std::string& AError) {
    m_sAdFolder = AFolder;
    if (!m_sAdFolder.empty() && m_sAdFolder.back() == '/') m_sAdFolder.pop_back();
    // The path is stored before the existence test, so Reload can pick up a file that arrives
    // after Open found none.
    m_sAdFile = m_sAdFolder + "/ad.xml";
    if (!kitholm::FileExists(m_sAdFile)) return true;
    if (!LoadFromXML(AError)) return false;
    StartAds();
    return true;
}

bool TAdMgmtModule::Reload(std::string& AError) {
    if (m_sAdFile.empty() || !kitholm::FileExists(m_sAdFile)) return true;
    // LoadFromXML empties the list but does not touch the labels, so they are cleared here while
    // the records still exist.
    ClearAds();
    if (!LoadFromXML(AError)) return false;
    StartAds();
    return true;
}

bool TAdMgmtModule::LoadFromXML(std::string& AError) {
    m_Ads.clear();
    QFile file(FromGbk(m_sAdFile));
    if (!file.open(QIODevice::ReadOnly)) {
        AError = m_sAdFile + ": " + Gbk(file.errorString());
        return false;
    }
    // Entries are parsed into a local list, and records are built only once the whole file has
    // been accepted.
    std::vector<TAdEntry> ads;
    QString sError;
    // One byte past the limit is enough to refuse the file.
    if (!ReadAdXml(file.read(kMaxAdFileBytes + 1), ads, sError)) {
        AError = m_sAdFile + ":" + Gbk(sError);
        return false;
    }
    const QString sHome = FromGbk(m_sHome);
    for (const TAdEntry& ad : ads) {
        auto pAd = std::make_unique<TAdRecord>(
            *m_pTimers, [this](const QString& ALink) { OpenLink(ALink); }, sHome);
        if (ad.IsGroup)
            pAd->InitGroup(ad.Type, ad.Region, ad.Interval);
        else
            pAd->InitSingle(ad.Type, ad.Region, ad.Interval);
        for (const TAdItem& item : ad.Items) pAd->AddItem(item.Display, item.Link, item.Interval);
        m_Ads.push_back(std::move(pAd));
    }
    return true;
}

void TAdMgmtModule::StartAds() {
    for (const auto& pAd : m_Ads) {
        // An ad with nothing to show never starts.
        if (pAd->Items.empty()) continue;
        if (!pAd->IsGroup) {
            int n = FindControl(pAd->Type, pAd->Region);
            if (n < 0) continue;
            pAd->DisplayControl = m_Controls[static_cast<size_t>(n)].Control.get();
        }
        // The first item is shown at once, and ShowNext sets its interval before the timer is
        // enabled. Ads skipped above keep their timer off.
        pAd->ShowNext();
        pAd->Timer->SetEnabled(true);
    }
}

void TAdMgmtModule::ClearAds() {
    // Picture handlers capture the record, so they must be taken off the controls before the
    // records are freed.
    for (const auto& pAd : m_Ads) pAd->ClearControls();
    m_Ads.clear();
}
