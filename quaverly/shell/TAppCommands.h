#pragma once
// What the main window and its small forms ask of the application, beside
// the player; the window holds one over the application manager while the
// manager lives. User-interface thread only; texts GBK.

#include <string>

#include "quaverly/playback/TPlayerCommands.h"

class TAppCfg;
class TBrowserManager;
class TCategoryManager;
class TOptionsDialogIntf;
class TPrompter;
class TPYFastSearchManager;

class TAppCommands : public TPlayerCommands {
public:
    // The settings; null before Initialize and after Finalize.
    virtual TAppCfg* AppCfg() const = 0;
    // Only while the settings are there.
    virtual TPrompter& Prompter() const = 0;
    // Fills the options dialog, runs it and, on OK, applies it.
    virtual void ShowOptions(TOptionsDialogIntf& ADialog) = 0;
    virtual std::string VersionText() const = 0;
    virtual std::string ProgramFolder() const = 0;
    // The navigation (its auto-run), the pinyin index and the library's
    // categories; null while there is none.
    virtual TBrowserManager* BrowserManager() const = 0;
    virtual TPYFastSearchManager* PYFastSearchManager() const = 0;
    virtual TCategoryManager* CategoryManager() const = 0;
};
