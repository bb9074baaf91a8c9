#pragma once
// The one QApplication of a Qt test process, made by a suite's set-up and
// kept to the end of the process (a suite's widgets outlive any test), with a
// private runtime folder. The platform is offscreen unless the run names its
// own (screenshot runs under Xvfb do).

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <QApplication>

#include "TempDir.h"

namespace qvtest {

inline void StartTestApplication(const char* AName) {
    static TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static std::string name = AName;
    static int argc = 1;
    static char* argv[] = {name.data(), nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

}  // namespace qvtest
