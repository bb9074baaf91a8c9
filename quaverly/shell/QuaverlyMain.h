#pragma once
// The program's entry block: the uninstall report, the single instance, the
// splash, start-up, the message loop, shut-down and the relaunch.

#include <functional>
#include <string>

class TAppManager;
class TPrompter;
class TQuaverlyDownloadMainFrm;

// The program's home (GBK, ending in '/'), as ChooseProgramHome finds it.
std::string ProgramHome();

// What a test program built around the entry block may put in: a prompter in
// place of the message boxes, a step run on the user-interface thread once
// start-up succeeded, and a mark at each stage of the start and the close
// ("initialized", "started", "shown", "loop ended", "stopped", "finalized"),
// for timing them; the seconds a start or close may take after the first
// signal that ends the program, before that signal ends it outright (0: the
// program's own bound).
struct TMainHooks {
    TPrompter* Prompter = nullptr;
    unsigned CloseBoundSeconds = 0;
    std::function<void(TAppManager&, TQuaverlyDownloadMainFrm&)> Started;
    std::function<void(const char* AStage, TAppManager&)> Stage;
};

int QuaverlyMain(int argc, char** argv, const TMainHooks* AHooks = nullptr);
