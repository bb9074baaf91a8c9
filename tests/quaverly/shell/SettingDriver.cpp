// The program's entry block with one setting changed once it runs
// ("RetryTimes" of "Download" becomes 9); "running.txt" in the program's home
// then holds its process id. Tests end it from outside and read the settings
// file back.
#include <unistd.h>

#include <fstream>

#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"

int main(int argc, char** argv) {
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.Started = [](TAppManager& AManager, TQuaverlyDownloadMainFrm&) {
        AManager.AppCfg()->MITaskDownloadCfg.RetryTimes = 9;
        std::ofstream(kitholm::GbkToUtf8(ProgramHome()) + "running.txt") << ::getpid() << "\n";
    };
    return QuaverlyMain(argc, argv, &hooks);
}
