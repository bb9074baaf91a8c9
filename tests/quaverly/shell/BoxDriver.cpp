// The program's entry block with its real message boxes and dialogs. One
// setting is changed as soon as the settings are read ("RetryTimes" of
// "Download" becomes 9), so that a test sees whether they were written back.
// Once the program runs:
//   open=options: the options dialog is opened from its toolbar button;
//   open=close url=U: a song downloading from U is started and, once it
//     runs, the window is closed, which asks first;
//   open=none url=U: a song downloading from U is started; "running.txt" in
//     the home is written once it runs.
// "modal.txt" in the home names the class of the first modal window that is up.
#include <fstream>
#include <string>

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "platform/CodePage.h"
#include "quaverly/metadata/MIMusic.h"
#include "quaverly/metadata/MetaInfoManager.h"
#include "quaverly/mitask/TMITask.h"
#include "quaverly/mitask/TMITaskManager.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TAppCfg.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace {

bool StartDownload(TAppManager& AManager, const std::string& AURL) {
    TMetaInfoDefine* music = AManager.MetaInfoManager()->GetMetaInfoDefine("MI_Music");
    TMIKey key{};
    if (music == nullptr || !music->CalcMIKeyFromValues({"Held", "Singer"}, key)) return false;
    TMetaInfo* song = music->CreateMetaInfoWithMIKey(key, {"SongName=Held", "SingerName=Singer"});
    if (song == nullptr) return false;
    song->SetPropValue("SongDownloadURL", AURL);
    music->CreateAttachedFile(song, "SongDownloadURL");
    TMITask* task = AManager.MITaskManager()->CreateMITask(song, nullptr);
    return task != nullptr && task->Run();
}

}  // namespace

int main(int argc, char** argv) {
    std::string open, url;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("open=", 0) == 0) open = a.substr(5);
        if (a.rfind("url=", 0) == 0) url = a.substr(4);
    }
    const std::string home = kitholm::GbkToUtf8(ProgramHome());

    TMainHooks hooks;
    hooks.Stage = [](const char* AStage, TAppManager& AManager) {
        if (std::string(AStage) == "initialized")
            AManager.AppCfg()->MITaskDownloadCfg.RetryTimes = 9;
    };
    hooks.Started = [&](TAppManager& AManager, TQuaverlyDownloadMainFrm& AForm) {
        auto* watch = new QTimer(&AForm);
        QObject::connect(watch, &QTimer::timeout, watch, [watch, home] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || !modal->isVisible()) return;
            std::ofstream(home + "modal.txt") << modal->metaObject()->className();
            watch->stop();
        });
        watch->start(10);
        if (open == "options") {
            QTimer::singleShot(0, &AForm, [&AForm] {
                if (auto* item = AForm.findChild<QAction*>("dxBarLargeButtonOptions"))
                    item->trigger();
            });
            return;
        }
        if (!StartDownload(AManager, url)) return;
        auto* running = new QTimer(&AForm);
        QObject::connect(running, &QTimer::timeout, running,
                         [running, &AManager, &AForm, open, home] {
                             if (AManager.MITaskManager()->GetUnfinishedRunningTaskCount() == 0)
                                 return;
                             running->stop();
                             if (open == "close")
                                 AForm.close();
                             else
                                 std::ofstream(home + "running.txt") << "running\n";
                         });
        running->start(10);
    };
    return QuaverlyMain(1, argv, &hooks);
}
