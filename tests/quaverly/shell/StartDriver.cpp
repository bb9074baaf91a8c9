// The program's entry block over a store of many songs, written into its
// home first ("songs=N"). One setting is changed as soon as the settings are
// read ("RetryTimes" of "Download" becomes 9), so that a test sees whether
// they were written back.
//   signal-at=S: SIGTERM (twice) at stage S of the start: "initialized", "loading"
//     (the store's load half done), "started", "shown" or "running" (the loop's first turn);
//   raise-from=P: halfway through the store's load, program P is started as a second start
//     and waited for; "raise.txt" then tells whether the main window showed during the
//     load and once the start was done.
// A start that was not signalled closes its window as soon as it runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "hash/SHA1.h"
#include "platform/CodePage.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace {

int32_t Sha(const void* AData, uint32_t ALength, uint8_t* ADigest) {
    return SHA1Digest(AData, ALength, ADigest);
}

void WriteStore(const std::string& AHome, int ASongs) {
    TMetaInfoSHAHost host(&Sha);
    TMetaInfoManager store(AHome + "MetaInfo", &host);
    store.BackupLibEnabled = false;
    store.InitAllMetaInfoDefines();
    TMetaInfoDefine* music = store.GetMetaInfoDefine("MI_Music");
    for (int i = 0; i < ASongs; ++i) {
        const std::string song = "Song " + std::to_string(i),
                          singer = "Singer " + std::to_string(i % 50);
        TMIKey key{};
        music->CalcMIKeyFromValues({song, singer}, key);
        TMetaInfo* item =
            music->CreateMetaInfoWithMIKey(key, {"SongName=" + song, "SingerName=" + singer});
        if (item == nullptr) continue;
        item->SetPropValue("SongDownloadURL", "http://127.0.0.1:9/" + std::to_string(i) + ".mp3");
        item->SaveToFile();
    }
}

bool MainWindowVisible() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<TQuaverlyDownloadMainFrm*>(w) != nullptr) return w->isVisible();
    return false;
}

void EndSelf() {
    // The second one would end a program that took the first one lightly.
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    std::string signalAt, raiseFrom;
    int songs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("signal-at=", 0) == 0) signalAt = a.substr(10);
        if (a.rfind("raise-from=", 0) == 0) raiseFrom = a.substr(11);
        if (a.rfind("songs=", 0) == 0) songs = std::atoi(a.c_str() + 6);
    }
    const std::string home = ProgramHome();
    if (songs > 0) WriteStore(home, songs);
    std::ofstream raised(kitholm::GbkToUtf8(home) + "raise.txt");

    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    hooks.Stage = [&](const char* AStage, TAppManager& AManager) {
        const std::string stage = AStage;
        if (stage == "initialized") {
            AManager.AppCfg()->MITaskDownloadCfg.RetryTimes = 9;
            auto inner = AManager.OnMetaInfoLoadProgress;
            AManager.OnMetaInfoLoadProgress = [&, inner, bDone = false](int32_t APercent) mutable {
                if (inner) inner(APercent);
                if (APercent < 50 || bDone) return;
                bDone = true;
                if (signalAt == "loading") EndSelf();
                if (raiseFrom.empty()) return;
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::execl(raiseFrom.c_str(), raiseFrom.c_str(), static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                // The second start asks this one, which must answer while it loads.
                int status = 0;
                while (::waitpid(pid, &status, WNOHANG) == 0) QCoreApplication::processEvents();
                for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
                raised << "second start " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
                raised << "during the load " << (MainWindowVisible() ? "shown" : "hidden") << "\n";
            };
        }
        if (stage == signalAt) EndSelf();
    };
    hooks.Started = [&](TAppManager&, TQuaverlyDownloadMainFrm& AForm) {
        raised << "started " << (AForm.isVisible() ? "shown" : "hidden") << "\n";
        raised.flush();
        if (signalAt == "running") {
            QTimer::singleShot(0, &AForm, [] { EndSelf(); });
        } else if (signalAt.empty()) {
            QTimer::singleShot(0, &AForm, [&AForm] { AForm.close(); });
        }
    };
    return QuaverlyMain(1, argv, &hooks);
}
