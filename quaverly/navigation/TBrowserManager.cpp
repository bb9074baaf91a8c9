#include "quaverly/navigation/TBrowserManager.h"

#include <algorithm>

#include "quaverly/engineclient/EngineLog.h"
#include "quaverly/navigation/TAutoExpandingGuideList.h"
#include "quaverly/navigation/TGlobalGuideNode.h"
#include "quaverly/navigation/TGUISGTask.h"
#include "quaverly/navigation/TNavigateBrowser.h"

TBrowserManager::TBrowserManager() : FAutoExpandingList(std::make_unique<TAutoExpandingGuideList>()) {}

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

void TBrowserManager::SetAutoExpandingList(std::unique_ptr<TAutoExpandingGuideList> AList) {
    FAutoExpandingList = std::move(AList);
}

void TBrowserManager::RemoveFromParserToGuideLink(const std::string& ASite, TGlobalGuideNode* ANode) {
    for (auto it = FParserToGuideLink.begin(); it != FParserToGuideLink.end(); ++it) {
        if (it->first != ASite) continue;
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), ANode), list.end());
        if (list.empty()) FParserToGuideLink.erase(it);
        return;
    }
}
