#pragma once
// The INI class lives with the shared routines, below every folder that reads
// an INI file; this name stays for the shell's older includes.
#include "quaverly/engineclient/TIniFile.h"
