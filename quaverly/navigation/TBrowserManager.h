#pragma once
// The root of the navigation: the global user tree and the maps that link it
// to Siftery's nodes and to the metadata server, one navigate browser per
// running site task, and the observer the view implements.
//
// So far only the site tasks' side is here: the browsers come and go with
// the tasks. The tree, the maps, opening from the navigation configuration,
// the offline cache, the auto-run list, the upload queue and searches are
// completed with the navigation configuration and its browsers.
//
// User-interface thread only.

#include <memory>
#include <vector>

class TGUISGTask;
class TNavigateBrowser;

class TBrowserManager {
public:
    TBrowserManager();
    ~TBrowserManager();
    TBrowserManager(const TBrowserManager&) = delete;
    TBrowserManager& operator=(const TBrowserManager&) = delete;

    // The task's navigate browser, made once when the task has started;
    // null when none can be made (the task then runs without a view).
    TNavigateBrowser* CreateNavigateBrowserBySGTask(TGUISGTask* ATask);
    // Drops and frees the task's browser when the task has stopped.
    void DestroyNavigateBrowserBySGTask(TGUISGTask* ATask);
    // The browser whose task context belongs to the task, or null.
    TNavigateBrowser* FindNavigateBrowser(TGUISGTask* ATask) const;

private:
    std::vector<std::unique_ptr<TNavigateBrowser>> FNavigateBrowsers;
};
