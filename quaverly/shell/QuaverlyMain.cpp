#include "shell/QuaverlyMain.h"

#include <clocale>
#include <cstdlib>

#include <QApplication>
#include <QProcess>

#include "engineclient/EngineLog.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "platform/TQtDispatcher.h"
#include "platform/TQtPrompter.h"
#include "shell/TAppManager.h"
#include "shell/TQuaverlyDownloadMainFrm.h"
#include "shell/TSingleInstance.h"
#include "shell/TSmallForms.h"
#include "shell/UninstallReport.h"

std::string ProgramHome() {
    const char* pHome = std::getenv("QUAVERLY_HOME");
    std::string s = (pHome != nullptr && *pHome != '\0') ? kitholm::Utf8ToGbk(pHome) : kitholm::ExecutableDirectory();
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

int QuaverlyMain(int argc, char** argv) {
    std::string sHome = ProgramHome();
    // Before any QApplication: an uninstaller runs without a display.
    if (SendUninstallReport(argc, argv, 7, sHome)) return 0;

    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    TQuaverlyDownloadMainFrm form;
    TSingleInstance instance(QString::fromUtf8(kitholm::GbkToUtf8(sHome).c_str()));
    if (instance.Acquire() != TSingleInstance::First) return 0;
    QObject::connect(&instance, &TSingleInstance::RaiseRequested, &form,
                     &TQuaverlyDownloadMainFrm::RaiseFromOtherStart);

    ShowSplash();
    TQtDispatcher dispatcher;
    TQtPrompter prompter(&form);
    int nResult = 0;
    bool bRestart = false;
    {
        TAppManager manager(7, "*.*", sHome, prompter, dispatcher, &form);
        AppManager = &manager;
        form.OnCloseQuery = [&manager] { return manager.ConfirmExit(0); };
        if (manager.Initialize() != 0) {
            manager.Finalize();
            nResult = 1;
        } else if (manager.Start() != 0) {
            manager.Stop();
            manager.Finalize();
            nResult = 1;
        } else {
            HideSplash();
            form.show();
            app.exec();
            form.hide();
            manager.Stop();
            manager.Finalize();
            bRestart = manager.RestartFlag();
        }
        HideSplash();
        AppManager = nullptr;
    }
    SetLogBinding(nullptr);
    if (bRestart) {
        // The new process must find the lock and the socket free.
        instance.Release();
        QProcess::startDetached(QString::fromUtf8(kitholm::GbkToUtf8(kitholm::ExecutablePath()).c_str()), {});
    }
    delete Splash();
    return nResult;
}
