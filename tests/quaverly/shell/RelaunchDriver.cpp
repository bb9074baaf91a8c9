// The program's entry block with the message boxes answered OK: on its first
// start the site configuration reports an upgrade, so the user's OK restarts
// the program. Every start that gets running adds its process id to
// "starts.txt" in the program's home.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QTimer>

#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppManager.h"

int main(int argc, char** argv) {
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.Started = [](TAppManager& AManager, TQuaverlyDownloadMainFrm&) {
        std::string sFile = kitholm::GbkToUtf8(ProgramHome()) + "starts.txt";
        bool bFirst = !std::filesystem::exists(sFile);
        std::ofstream(sFile, std::ios::app) << ::getpid() << "\n";
        if (bFirst) QTimer::singleShot(0, [&AManager] { AManager.OnSGSiteCfgFileUpgraded(); });
    };
    return QuaverlyMain(argc, argv, &hooks);
}
