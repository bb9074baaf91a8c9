#include "quaverly/navigation/TBrowserManager.h"

#include <algorithm>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TGUISGTask.h"
#include "quaverly/navigation/TNavigateBrowser.h"

TBrowserManager::TBrowserManager() = default;

TBrowserManager::~TBrowserManager() = default;

TNavigateBrowser* TBrowserManager::FindNavigateBrowser(TGUISGTask* ATask) const {
    if (ATask == nullptr) return nullptr;
    for (const auto& browser : FNavigateBrowsers)
        if (browser->TaskContext()->GetGUISGTask() == ATask) return browser.get();
    return nullptr;
}

TNavigateBrowser* TBrowserManager::CreateNavigateBrowserBySGTask(TGUISGTask* ATask) {
    if (ATask == nullptr) return nullptr;
    if (TNavigateBrowser* existing = FindNavigateBrowser(ATask)) return existing;
    auto browser = std::make_unique<TNavigateBrowser>(ATask, this);
    WriteLogFmt(2, "%s Navigate Browser has been Created Success in <TBrowserManager.CreateNavigateBrowserBySGTask>!",
                ATask->Name().c_str());
    FNavigateBrowsers.push_back(std::move(browser));
    return FNavigateBrowsers.back().get();
}

void TBrowserManager::DestroyNavigateBrowserBySGTask(TGUISGTask* ATask) {
    TNavigateBrowser* browser = FindNavigateBrowser(ATask);
    if (browser == nullptr) return;
    FNavigateBrowsers.erase(std::find_if(FNavigateBrowsers.begin(), FNavigateBrowsers.end(),
                                         [&](const auto& p) { return p.get() == browser; }));
}
