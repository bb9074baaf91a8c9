// The program's entry block as the demo's check drives it: once the guide
// shows every expected caption (or the time is up) it saves a picture of the
// main window and closes the window as a user does. Ends 0 when every
// caption was seen, 3 when not, else the program's own result.
//   quaverly_demo_check --shot <png> --timeout <seconds> --expect <caption>...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QTimer>
#include <QTreeWidget>

#include "platform/CodePage.h"
#include "quaverly/platform/TScriptedPrompter.h"
#include "quaverly/shell/QuaverlyMain.h"
#include "quaverly/shell/TQuaverlyDownloadMainFrm.h"

namespace {

// Opens the branches down to the caption, as the picture shows it.
bool Shows(QTreeWidgetItem* AItem, const QString& ACaption) {
    if (AItem->text(0) == ACaption) {
        for (QTreeWidgetItem* p = AItem->parent(); p != nullptr; p = p->parent()) p->setExpanded(true);
        return true;
    }
    for (int i = 0; i < AItem->childCount(); ++i)
        if (Shows(AItem->child(i), ACaption)) return true;
    return false;
}

// The captions not shown anywhere in the tree.
QStringList Missing(QTreeWidget* ATree, const QStringList& ACaptions) {
    QStringList missing;
    for (const QString& caption : ACaptions) {
        bool shown = false;
        for (int i = 0; i < ATree->topLevelItemCount() && !shown; ++i) shown = Shows(ATree->topLevelItem(i), caption);
        if (!shown) missing << caption;
    }
    return missing;
}

int Usage(const char* AName) {
    std::fprintf(stderr, "usage: %s --shot <png> --timeout <seconds> --expect <caption>...\n", AName);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QString shot;
    int timeoutSeconds = 0;
    QStringList expected;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) return Usage(argv[0]);
        if (std::strcmp(argv[i], "--shot") == 0) shot = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--timeout") == 0) timeoutSeconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--expect") == 0) expected << QString::fromUtf8(argv[++i]);
        else return Usage(argv[0]);
    }
    if (shot.isEmpty() || timeoutSeconds <= 0 || expected.isEmpty()) return Usage(argv[0]);

    TScriptedPrompter prompter(IDOK);
    TMainHooks hooks;
    hooks.Prompter = &prompter;
    bool seen = false;
    hooks.Started = [&](TAppManager&, TQuaverlyDownloadMainFrm& AForm) {
        auto* timer = new QTimer(&AForm);
        auto* clock = new QElapsedTimer;
        clock->start();
        QObject::connect(timer, &QTimer::timeout, &AForm, [&, timer, clock] {
            const QStringList missing = Missing(AForm.tvNavigate, expected);
            const bool late = clock->elapsed() > timeoutSeconds * 1000LL;
            if (!missing.isEmpty() && !late) return;
            timer->stop();
            delete clock;
            seen = missing.isEmpty();
            if (!seen)
                std::fprintf(stderr, "quaverly_demo_check: not in the guide after %d s: %s\n", timeoutSeconds,
                             missing.join(", ").toUtf8().constData());
            if (!AForm.grab().save(shot))
                std::fprintf(stderr, "quaverly_demo_check: cannot write %s\n", shot.toLocal8Bit().constData());
            AForm.close();
        });
        timer->start(100);
    };
    char* args[] = {argv[0], nullptr};
    int count = 1;
    const int result = QuaverlyMain(count, args, &hooks);
    for (const auto& prompt : prompter.Prompts())
        std::fprintf(stderr, "quaverly_demo_check: asked \"%s\" (%s)\n", kitholm::GbkToUtf8(prompt.Text).c_str(),
                     kitholm::GbkToUtf8(prompt.Caption).c_str());
    if (result != 0) return result;
    return seen ? 0 : 3;
}
