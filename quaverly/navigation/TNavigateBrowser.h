#pragma once
// The navigation's view of one running site task: its task context hears the
// task's node events and metadata-server answers and turns them into nodes
// of the global user tree. So far it only asks for the site's root node when
// it is made; the tree side is completed with the browser manager.
//
// User-interface thread only.

#include <memory>
#include <string>

#include "quaverly/navigation/TGUISGTaskContext.h"

class TBrowserManager;
class TNavigateBrowser;

// The browser's subscriber of its task.
class TNavigateTaskContext : public TGUISGTaskContext {
public:
    TNavigateTaskContext(TGUISGTask* ATask, TNavigateBrowser* ABrowser)
        : TGUISGTaskContext(ATask), FBrowser(ABrowser) {}
    TNavigateBrowser* Browser() const { return FBrowser; }

private:
    TNavigateBrowser* FBrowser;
};

class TNavigateBrowser {
public:
    // Registers its task context and asks for the site's root node (nothing
    // for the check-health task).
    TNavigateBrowser(TGUISGTask* ATask, TBrowserManager* AManager);
    ~TNavigateBrowser();
    TNavigateBrowser(const TNavigateBrowser&) = delete;
    TNavigateBrowser& operator=(const TNavigateBrowser&) = delete;

    TNavigateTaskContext* TaskContext() const { return FTaskContext.get(); }
    TBrowserManager* BrowserManager() const { return FBrowserManager; }
    // The task's display name, empty when the task is gone.
    std::string TaskName() const;

private:
    std::unique_ptr<TNavigateTaskContext> FTaskContext;
    TBrowserManager* FBrowserManager;
};
