// The program's entry block with one setting changed once it runs
// ("RetryTimes" of "Download" becomes 9); "running.txt" in the program's home
// then holds its process id. Tests end it from outside and read the settings
// file back.
//   hang-in-close: the close stops for good once Stop has run, after writing
//     "closing.txt" in the home, as a close that never ends would;
//   close-bound=S: the seconds a start or close may take after the first end
//     signal (the program's own bound otherwise).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"

int main(int argc, char** argv) {
    bool bHang = false;
    unsigned nBound = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "hang-in-close") bHang = true;
        if (a.rfind("close-bound=", 0) == 0)
            nBound = static_cast<unsigned>(std::atoi(a.c_str() + 12));
    }
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.CloseBoundSeconds = nBound;
    hooks.Started = [](TAppManager& AManager, TQuaverlyDownloadMainFrm&) {
        AManager.AppCfg()->MITaskDownloadCfg.RetryTimes = 9;
        std::ofstream(kitholm::GbkToUtf8(ProgramHome()) + "running.txt") << ::getpid() << "\n";
    };
    if (bHang)
        hooks.Stage = [](const char* AStage, TAppManager&) {
            if (std::string(AStage) != "stopped") return;
            std::ofstream(kitholm::GbkToUtf8(ProgramHome()) + "closing.txt") << "closing\n";
            for (;;) ::pause();
        };
    return QuaverlyMain(1, argv, &hooks);
}
