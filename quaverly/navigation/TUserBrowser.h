#pragma once
// The browser of the navigation configuration: it builds the configured
// categories of the global user tree and passes the view's commands to
// them. So far only what guide nodes keep of it; reading the configuration
// and the commands are completed with the navigation configuration.
//
// User-interface thread only.

class TBrowserManager;

class TUserBrowser {
public:
    explicit TUserBrowser(TBrowserManager* AManager) : FBrowserManager(AManager) {}
    TBrowserManager* BrowserManager() const { return FBrowserManager; }

private:
    TBrowserManager* FBrowserManager;
};
