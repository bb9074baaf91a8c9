#pragma once
// The program's entry block: the uninstall report, the single instance, the
// splash, start-up, the message loop, shut-down and the relaunch.

// The program's home (GBK, ending in '/'): $QUAVERLY_HOME, else the
// executable's folder.
#include <string>
std::string ProgramHome();
int QuaverlyMain(int argc, char** argv);
