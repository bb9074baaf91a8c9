// "ad.xml" on any bytes: the reader either reads the whole file or refuses it
// with a reason, the same way twice; what it reads loads into the ad module,
// whose ads then rotate on timers run by hand.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzScratchDir.h"
#include "quaverly/svrfile/TAdMgmtModule.h"
#include "quaverly/svrfile/TAdXmlReader.h"

namespace {

class TManualTimers : public TAdTimerSource {
public:
    class TTimer : public TAdTimer {
    public:
        void SetInterval(int64_t AMs) override {
            if (AMs < 1) std::abort();
            Interval = AMs;
        }
        void SetEnabled(bool AEnabled) override { Enabled = AEnabled; }
        int64_t Interval = 0;
        bool Enabled = false;
    };
    std::unique_ptr<TAdTimer> CreateTimer() override { return std::make_unique<TTimer>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::vector<TAdEntry> ads, again;
    QString sError, sAgain;
    bool bOk = ReadAdXml(bytes, ads, sError);
    if (ReadAdXml(bytes, again, sAgain) != bOk || sError != sAgain || again.size() != ads.size()) std::abort();
    if (bOk != sError.isEmpty() || (!bOk && !ads.empty())) std::abort();
    for (const TAdEntry& ad : ads) {
        if (ad.Type != kAdText && ad.Type != kAdPicture && ad.Type != kAdFlash) std::abort();
        for (const TAdItem& item : ad.Items)
            if (item.Interval != -1 && item.Interval <= 0) std::abort();
    }

    const std::string sDir = fuzzscratch::Dir();
    fuzzscratch::WriteFile(sDir + "/ad.xml", data, size);
    TManualTimers timers;
    TAdMgmtModule module(sDir + "/", nullptr, &timers);
    std::string sOpenError;
    if (module.Open(sDir, sOpenError) != bOk || module.Ads().size() != ads.size()) std::abort();
    for (int round = 0; round < 3; ++round) {
        for (const auto& pAd : module.Ads()) {
            auto* pTimer = static_cast<TManualTimers::TTimer*>(pAd->Timer.get());
            // Without labels only group ads with items run.
            if (pTimer->Enabled != (pAd->IsGroup && !pAd->Items.empty())) std::abort();
            if (pTimer->Enabled) pTimer->OnTimer();
            if (pAd->CurrentIndex >= static_cast<int32_t>(pAd->Items.size())) std::abort();
        }
    }
    return 0;
}
