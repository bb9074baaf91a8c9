#pragma once
// The offline cache of the global user tree: a private tree of offline nodes
// with the metadata server's categories and song lists, and the navigate
// browser of the check-health task through which server categories query.
//
// So far only what guide nodes ask of it; loading, saving and rewriting the
// cache are completed with the offline cache.
//
// User-interface thread only.

#include <string>
#include <vector>

#include "quaverly/engineclient/UtilityRoutines.h"
#include "quaverly/navigation/TNotifyTreeView.h"

class TBrowserManager;
class TGlobalGuideNode;
class TNavigateBrowser;

class TOffLineBrowser {
public:
    explicit TOffLineBrowser(TBrowserManager* AManager) : FBrowserManager(AManager) {}

    TBrowserManager* BrowserManager() const { return FBrowserManager; }
    // The check-health task's browser, through which server categories query.
    TNavigateBrowser* ServerQueryBrowser = nullptr;
    // True while a cache is loaded and kept.
    bool Loaded = false;
    TNotifyTreeView& OffLineTree() { return FOffLineTree; }

    // The cached time of the node with the guide node's key, 0 when none.
    TDateTime GetReferOffLineNodeLastUpdateTime(TGlobalGuideNode* ANode);
    // Rewrites a category's cached songs from the server's answer.
    void UpdateOffLineData(const std::string& AKey, const std::vector<std::string>& ASongs, int32_t AChildType,
                           TDateTime AUpdateTime);

private:
    TBrowserManager* FBrowserManager;
    TNotifyTreeView FOffLineTree;
};
