// The program's entry block closed by its user as soon as it runs; once the
// block has returned, every thread still alive in the process is listed on
// standard output as "left <tid> <name> <system call>".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <QTimer>

#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

int main(int argc, char** argv) {
    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.Started = [](TAppManager&, TQuaverlyDownloadMainFrm& AForm) {
        QTimer::singleShot(0, &AForm, [&AForm] { AForm.close(); });
    };
    const int result = QuaverlyMain(argc, argv, &hooks);
    std::printf("returned %d\n", result);
    const std::string self = std::to_string(::getpid());
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string tid = entry->d_name;
            if (tid == "." || tid == ".." || tid == self) continue;
            std::string name, call;
            std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), name);
            std::ifstream("/proc/self/task/" + tid + "/syscall") >> call;
            std::printf("left %s %s %s\n", tid.c_str(), name.c_str(), call.c_str());
        }
        ::closedir(dir);
    }
    std::fflush(stdout);
    return result;
}
