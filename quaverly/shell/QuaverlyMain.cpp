#include "quaverly/shell/QuaverlyMain.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>

#include "quaverly/engineclient/EngineLog.h"
#include "platform/CodePage.h"
#include "platform/PlatformFile.h"
#include "quaverly/platform/ProgramHome.h"
#include "quaverly/platform/TQtDispatcher.h"
#include "quaverly/platform/TQtMediaPlatform.h"
#include "quaverly/platform/TQtPrompter.h"
#include "quaverly/shell/TAppManager.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"
#include "quaverly/shell/TSingleInstance.h"
#include "quaverly/shell/TSmallForms.h"
#include "quaverly/shell/UninstallReport.h"

std::string ProgramHome() {
    return ChooseProgramHome(kitholm::ExecutableDirectory()).Folder;
}

namespace {

// SIGTERM, SIGINT and SIGHUP end the program as the window's close does,
// without asking: every loop ends, and the shut-down after it stops the
// engines and writes every store and the settings back. The handler only
// notes the request and writes the signal's number to a pipe; the
// user-interface thread reads it in whichever loop runs, the main one or a
// box's. A box or dialog open then is closed as if refused and every later
// box is refused unseen, so a start waiting on a box stops as that answer
// makes it. A signal that comes while the program still starts with no box
// open is kept: the start's long steps stop early, the rest goes on to its
// end and the program then closes at once. A desktop logging out sends
// SIGTERM and SIGHUP at once: a further signal never cuts the close's writes.
// Instead the first one gives the program a bound of its own; a start or close
// still running when it has passed (a hang) ends the way the system ends a
// program, by that signal.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow a close several times over, most on a loaded machine.
constexpr unsigned kCloseBoundSeconds = 60;
#else
constexpr unsigned kCloseBoundSeconds = 10;
#endif

class TEndSignals {
public:
    TEndSignals(TQtPrompter& APrompter, unsigned ABoundSeconds) {
        s_First = 0;
        s_BoundSeconds = ABoundSeconds;
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_nPipeRead = fds[0];
        s_PipeWrite = fds[1];
        m_pNotifier = std::make_unique<QSocketNotifier>(m_nPipeRead, QSocketNotifier::Read);
        QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, [this, &APrompter] {
            unsigned char c = 0;
            while (::read(m_nPipeRead, &c, 1) == 1) {
                if (m_nRead++ == 0)
                    WriteLogFmt(2, "(GUI) Signal %d ends the program <QuaverlyMain>", c);
                else
                    WriteLogFmt(2,
                                "(GUI) Signal %d comes while the program ends; it goes on ending "
                                "<QuaverlyMain>",
                                c);
            }
            APrompter.RefuseFromNow();
            EndEveryLoop();
        });
        struct sigaction sa {};
        sa.sa_handler = &TEndSignals::OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int nSignal : kSignals) ::sigaction(nSignal, &sa, nullptr);
        sa.sa_handler = &TEndSignals::OnBound;
        ::sigaction(SIGALRM, &sa, nullptr);
    }
    // The handlers stay to the process's end: what is left of it is not cut
    // either, and the bound still holds.
    ~TEndSignals() {
        m_pNotifier.reset();
        const int nWrite = s_PipeWrite.exchange(-1);
        // A handler that took the descriptor before writes to it now.
        while (s_InHandler.load() != 0) ::sched_yield();
        for (int fd : {m_nPipeRead, nWrite})
            if (fd >= 0) ::close(fd);
    }
    TEndSignals(const TEndSignals&) = delete;
    TEndSignals& operator=(const TEndSignals&) = delete;

    // A signal asked the program to end. Any thread.
    static bool Requested() { return s_First.load() != 0; }

private:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    static_assert(std::atomic<int>::is_always_lock_free &&
                      std::atomic<unsigned>::is_always_lock_free,
                  "used in a signal handler");

    static void OnSignal(int ASignal) {
        const int nSaved = errno;
        s_InHandler.fetch_add(1);
        int nNone = 0;
        if (s_First.compare_exchange_strong(nNone, ASignal)) ::alarm(s_BoundSeconds.load());
        const int fd = s_PipeWrite.load();
        const unsigned char c = static_cast<unsigned char>(ASignal);
        if (fd >= 0 && ::write(fd, &c, 1) < 0) {
            // A full pipe already holds a wake-up.
        }
        s_InHandler.fetch_sub(1);
        errno = nSaved;
    }
    // The bound has passed: the first signal ends the program as the system ends it.
    static void OnBound(int) {
        const int nSignal = s_First.load();
        if (nSignal == 0) return;
        ::signal(nSignal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, nSignal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(nSignal);
    }
    // A box, dialog or menu open now runs a loop of its own inside the start,
    // the main loop or the close: each is closed as if refused, and every
    // running loop ends. (QApplication::quit asks the windows first, whose
    // close asks the user, and does nothing before the main loop runs.)
    static void EndEveryLoop() {
        while (QWidget* pPopup = QApplication::activePopupWidget()) {
            pPopup->close();
            if (QApplication::activePopupWidget() == pPopup) break;
        }
        QList<QPointer<QDialog>> dialogs;
        for (QWidget* pWidget : QApplication::topLevelWidgets())
            if (auto* pDialog = qobject_cast<QDialog*>(pWidget);
                pDialog != nullptr && pDialog->isVisible())
                dialogs.append(pDialog);
        for (const QPointer<QDialog>& pDialog : dialogs)
            if (pDialog) pDialog->reject();
        QCoreApplication::exit(0);
    }

    static inline std::atomic<int> s_PipeWrite{-1};
    static inline std::atomic<int> s_InHandler{0};
    static inline std::atomic<int> s_First{0};  // the first signal's number
    static inline std::atomic<unsigned> s_BoundSeconds{0};
    int m_nPipeRead = -1;
    int m_nRead = 0;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

// Starts this executable again, detached, without arguments. The caller has
// freed the single-instance lock and socket, so the new process finds them free.
void Relaunch() {
    QString sProgram = QString::fromUtf8(kitholm::GbkToUtf8(kitholm::ExecutablePath()).c_str());
    if (!QProcess::startDetached(sProgram, {}))
        std::fprintf(stderr, "quaverly: the restart of %s failed\n", sProgram.toLocal8Bit().constData());
}

// Another start's request waits until the window is there to be raised:
// shown earlier, it would be a window over a start still loading.
struct TRaiseRequests {
    bool WindowUp = false;
    bool Waiting = false;
};

void ConnectRaiseRequests(TSingleInstance& AInstance, TQuaverlyDownloadMainFrm& AForm,
                          TRaiseRequests& ARaise) {
    QObject::connect(&AInstance, &TSingleInstance::RaiseRequested, &AForm, [&AForm, &ARaise] {
        if (ARaise.WindowUp)
            AForm.RaiseFromOtherStart();
        else
            ARaise.Waiting = true;
    });
}

// The manager's hooks into the window and the splash.
void ConnectManager(TAppManager& AManager, TQuaverlyDownloadMainFrm& AForm) {
    AForm.OnCloseQuery = [&AManager] { return AManager.ConfirmExit(); };
    AManager.OnMetaInfoLoadProgress = [](int32_t APercent) { SetSplashProgress(APercent); };
    AManager.EndRequested = [] { return TEndSignals::Requested(); };
    // A turn at most every 20 ms: the splash stays responsive, and a large
    // store's load does not pay a turn for every song.
    AManager.ProcessPendingMessages = [last = std::chrono::steady_clock::time_point()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(20)) return;
        last = now;
        QCoreApplication::processEvents();
    };
}

// What runs the program once it has started: the window, the hooks and the loop.
struct TMainRun {
    QApplication& App;
    TQuaverlyDownloadMainFrm& Form;
    TAppManager& Manager;
    TEndSignals& EndSignals;
    TRaiseRequests& Raise;
    const TMainHooks* Hooks;

    void Stage(const char* AStage) const {
        if (Hooks != nullptr && Hooks->Stage) Hooks->Stage(AStage, Manager);
    }

    // Shows the window and runs the loop until the program is to end.
    void ShowAndLoop() const {
        if (EndSignals.Requested()) {
            WriteLog(2, "(GUI) A signal came while the program started; it closes <QuaverlyMain>");
            return;
        }
        Form.show();
        WriteLog(2, "(GUI) The main window is shown <QuaverlyMain>");
        Raise.WindowUp = true;
        if (Raise.Waiting) Form.RaiseFromOtherStart();
        Stage("shown");
        if (Hooks != nullptr && Hooks->Started) Hooks->Started(Manager, Form);
        // A signal in the hook (or before the loop runs) must not be lost.
        if (!EndSignals.Requested()) App.exec();
        Stage("loop ended");
    }

    // Start-up, the loop and shut-down; the program's exit code. ARestart:
    // the program asked to be started again.
    int Run(bool& ARestart) const {
        const bool bInitialized = Manager.Initialize() == 0;
        if (bInitialized) Stage("initialized");
        if (!bInitialized) {
            Manager.Finalize();
            return Manager.StartStopped() ? 0 : 1;
        }
        if (EndSignals.Requested()) {
            // Ended before the start: nothing was started that Stop would end.
            WriteLog(2, "(GUI) A signal came while the program started; it closes <QuaverlyMain>");
            Manager.Finalize();
            Stage("finalized");
            return 0;
        }
        if (Manager.Start() != 0) {
            Manager.Stop();
            Manager.Finalize();
            // A start stopped for a signal ended as asked.
            return Manager.StartStopped() ? 0 : 1;
        }
        Stage("started");
        HideSplash();
        ShowAndLoop();
        Raise.WindowUp = false;
        Form.hide();
        Manager.Stop();
        Stage("stopped");
        Manager.Finalize();
        Stage("finalized");
        ARestart = Manager.RestartFlag();
        return 0;
    }
};

}  // namespace

int QuaverlyMain(int argc, char** argv, const TMainHooks* AHooks) {
    const std::string sExecutableFolder = kitholm::ExecutableDirectory();
    const TProgramHome home = ChooseProgramHome(sExecutableFolder);
    const std::string sHome = home.Folder;
    // Before any QApplication: an uninstaller runs without a display.
    if (SendUninstallReport(argc, argv, 7, sHome)) return 0;
    std::string sHomeError;
    const bool bHomeReady = PrepareProgramHome(home, sExecutableFolder, sHomeError);
    // The engines' first log lines, a restart and the programs started from
    // here find the same home. No other thread runs yet.
    ::setenv("QUAVERLY_HOME", kitholm::GbkToUtf8(sHome).c_str(), 1);

    // Qt's other media backend (ffmpeg) crashes without a sound card.
    ::setenv("QT_MEDIA_BACKEND", "gstreamer", 0);
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("quaverly"));
    std::setlocale(LC_NUMERIC, "C");
    TQuaverlyDownloadMainFrm form;
    TQtPrompter qtPrompter(&form);
    qtPrompter.OnShown = [](const std::string& AText, const std::string&) {
        WriteLogFmt(2, "(GUI) A message box waits for an answer: %s <QuaverlyMain>", AText.c_str());
    };
    TEndSignals endSignals(qtPrompter, AHooks != nullptr && AHooks->CloseBoundSeconds != 0
                                           ? AHooks->CloseBoundSeconds
                                           : kCloseBoundSeconds);
    TSingleInstance instance(QString::fromUtf8(kitholm::GbkToUtf8(sHome).c_str()));
    if (instance.Acquire() != TSingleInstance::First) return 0;
    TRaiseRequests raise;
    ConnectRaiseRequests(instance, form, raise);

    ShowSplash();
    TQtDispatcher dispatcher;
    TPrompter& prompter = AHooks != nullptr && AHooks->Prompter != nullptr ? *AHooks->Prompter : qtPrompter;
    if (!bHomeReady) {
        prompter.MessageBox(kitholm::Utf8ToGbk("无法建立程序的数据目录：") + sHomeError, kitholm::Utf8ToGbk("系统"),
                            MB_OK | MB_ICONERROR);
        FreeSplash();
        return 1;
    }
    int nResult = 0;
    bool bRestart = false;
    {
        TQtMediaPlatform mediaPlatform;
        TAppManager manager(7, "*.*", sHome, prompter, dispatcher, &form);
        manager.MediaPlatform = &mediaPlatform;
        ConnectManager(manager, form);
        // The idle turn: the loop is about to wait for the next event.
        const QMetaObject::Connection idle =
            QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &form,
                             [&manager] { manager.OnIdle(); });
        nResult = TMainRun{app, form, manager, endSignals, raise, AHooks}.Run(bRestart);
        QObject::disconnect(idle);
    }
    SetLogBinding(nullptr);
    FreeSplash();
    if (bRestart) {
        instance.Release();
        Relaunch();
    }
    return nResult;
}
